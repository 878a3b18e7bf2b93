// Normalization of front matter into DocumentFields. Nothing here fails: a value that does
// not fit its rule becomes null, its default, or is left out.
#include "formats/document_fields.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "formats/text.h"

namespace data::markdown {

namespace {

constexpr size_t kLabelUnits = 80;

const json::Value* lookup(const json::Value& fm, std::string_view key) { return fm.get(key); }

std::optional<std::string> trimmed_text(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->as_string();
  if (s == nullptr) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

json::Value text_or_null(const json::Value* v) {
  auto t = trimmed_text(v);
  return t ? json::Value(std::move(*t)) : json::Value();
}

// A number with no fractional part (never NaN or an infinity).
std::optional<double> integral(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = *v->as_f64();
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  return d;
}

long long clamped(const json::Value* v, double lo, double hi, long long fallback) {
  auto d = integral(v);
  if (!d) return fallback;
  return static_cast<long long>(std::clamp(*d, lo, hi));
}

json::Value text_items(const json::Value* v) {
  if (v == nullptr || !v->is_array()) return json::Value();
  json::Array out;
  for (const json::Value& item : *v->as_array()) {
    if (item.is_string()) out.push_back(item);
  }
  return json::Value(std::move(out));
}

json::Value birth_story_date(const json::Value* v) {
  if (v == nullptr || !(v->is_object() || v->is_array())) return json::Value();
  json::Object o;
  o.insert("year", json::Value(clamped(v->get("year"), -999999, 999999, 0)));
  o.insert("month", json::Value(clamped(v->get("month"), 1, 12, 1)));
  o.insert("day", json::Value(clamped(v->get("day"), 1, 31, 1)));
  json::Value precision = allowed_text_or_null(v->get("precision"), {"day", "month", "year"});
  o.insert("precision", precision.is_null() ? json::Value("day") : std::move(precision));
  json::Value label;
  if (auto t = trimmed_text(v->get("displayLabel"))) {
    std::string cut = text::truncate_utf16(*t, kLabelUnits);
    if (!cut.empty()) label = json::Value(std::move(cut));
  }
  o.insert("displayLabel", std::move(label));
  return json::Value(std::move(o));
}

json::Value age(const yaml::YamlValue& front_matter, const json::Value* converted) {
  if (const yaml::YamlValue* raw = front_matter.get("age")) {
    if (const double* n = raw->as_number()) return json::Value(yaml::format_float(*n));
  }
  return text_or_null(converted);
}

json::Value category(const json::Value* v) {
  auto t = trimmed_text(v);
  if (!t) return json::Value();
  return json::Value(text::truncate_utf16(*t, kLabelUnits));
}

json::Value unit_interval(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return json::Value();
  double d = *v->as_f64();
  if (!(d >= 0 && d <= 1)) return json::Value();
  return json::Value(d);
}

json::Value label_text(const json::Value* v) {
  if (v != nullptr && v->is_string()) return json::Value(std::string(text::trim(*v->as_string())));
  return json::Value("");
}

json::Value relationships(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array()->empty()) return json::Value();
  json::Array out;
  for (const json::Value& item : *v->as_array()) {
    auto target = trimmed_text(item.get("target"));
    if (!target) continue;
    json::Object o;
    o.insert("target", json::Value(std::move(*target)));
    o.insert("label", label_text(item.get("label")));
    for (const char* key : {"note", "periodStart", "periodEnd", "startBeatId", "endBeatId"}) {
      if (auto t = trimmed_text(item.get(key))) o.insert(key, json::Value(std::move(*t)));
    }
    json::Value source = allowed_text_or_null(
        item.get("source"),
        {"manualRelation", "fieldReference", "bodyMention", "backlink", "mapPin", "aiCandidate"});
    if (!source.is_null()) o.insert("source", std::move(source));
    out.push_back(json::Value(std::move(o)));
  }
  if (out.empty()) return json::Value();
  return json::Value(std::move(out));
}

json::Value properties(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array()->empty()) return json::Value();
  json::Array out;
  for (const json::Value& item : *v->as_array()) {
    auto key = trimmed_text(item.get("key"));
    if (!key) continue;
    json::Object o;
    o.insert("key", json::Value(std::move(*key)));
    o.insert("value", label_text(item.get("value")));
    json::Value kind = allowed_text_or_null(
        item.get("kind"), {"shortText", "longText", "singleSelect", "multiSelect", "relation"});
    if (!kind.is_null()) o.insert("kind", std::move(kind));
    for (const char* flag : {"pinned", "custom"}) {
      const json::Value* f = item.get(flag);
      if (f != nullptr && f->as_bool() == std::optional<bool>(true)) o.insert(flag, json::Value(true));
    }
    out.push_back(json::Value(std::move(o)));
  }
  if (out.empty()) return json::Value();
  return json::Value(std::move(out));
}

}  // namespace

json::Value fields_json_value(const yaml::YamlValue& value) {
  switch (value.kind()) {
    case yaml::Kind::Timestamp:
      return json::Value::object();
    case yaml::Kind::Sequence: {
      json::Array a;
      a.reserve(value.as_sequence()->size());
      for (const yaml::YamlValue& item : *value.as_sequence()) a.push_back(fields_json_value(item));
      return json::Value(std::move(a));
    }
    case yaml::Kind::Mapping: {
      json::Object o;
      o.reserve(value.as_mapping()->size());
      for (const yaml::MappingEntry& e : *value.as_mapping()) o.insert(e.key, fields_json_value(e.value));
      return json::Value(std::move(o));
    }
    default:
      return yaml::to_json_value(value);
  }
}

json::Value allowed_text_or_null(const json::Value* value,
                                 std::initializer_list<std::string_view> allowed) {
  if (value == nullptr || !value->is_string()) return json::Value();
  const std::string& s = *value->as_string();
  for (std::string_view word : allowed) {
    if (s == word) return json::Value(s);
  }
  return json::Value();
}

json::Value normalize_document_fields(const yaml::YamlValue& front_matter) {
  // Lookups in anything but a mapping find nothing.
  const json::Value fm = front_matter.as_mapping() != nullptr ? fields_json_value(front_matter)
                                                              : json::Value::object();
  // Fixed keys, each once: the members are appended without a lookup into room made for all.
  json::Object out;
  out.reserve(24);
  for (const char* key : {"id", "anchorBeatId", "avatar", "oneliner", "summary", "color", "icon",
                          "faction", "mapImage", "parentLocation"}) {
    out.append_new(key, text_or_null(lookup(fm, key)));
  }
  if (auto number = trimmed_text(lookup(fm, "number"))) out.append_new("number", json::Value(std::move(*number)));
  out.append_new("status", allowed_text_or_null(lookup(fm, "status"), {"active", "draft", "archived", "ignored"}));
  out.append_new("role", allowed_text_or_null(lookup(fm, "role"),
                                              {"protagonist", "antagonist", "ally", "enemy", "supporting", "extra"}));
  out.append_new("gender", allowed_text_or_null(lookup(fm, "gender"), {"female", "male", "other"}));
  json::Value size;
  if (auto d = integral(lookup(fm, "size")); d && *d >= 20 && *d <= 160) {
    size = json::Value(static_cast<long long>(*d));
  }
  out.append_new("size", std::move(size));
  out.append_new("tags", text_items(lookup(fm, "tags")));
  out.append_new("aliases", text_items(lookup(fm, "aliases")));
  out.append_new("birthStoryDate", birth_story_date(lookup(fm, "birthStoryDate")));
  out.append_new("age", age(front_matter, lookup(fm, "age")));
  out.append_new("category", category(lookup(fm, "category")));
  out.append_new("pinX", unit_interval(lookup(fm, "pinX")));
  out.append_new("pinY", unit_interval(lookup(fm, "pinY")));
  out.append_new("relationships", relationships(lookup(fm, "relationships")));
  out.append_new("properties", properties(lookup(fm, "properties")));
  return json::Value(std::move(out));
}

}  // namespace data::markdown
