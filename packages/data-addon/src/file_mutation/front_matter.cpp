#include "file_mutation/front_matter.h"

#include <cstdio>
#include <limits>

#include "formats/yaml.h"

namespace data::file_mutation {
namespace {

const std::string* nonempty_string(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  if (v == nullptr) return nullptr;
  const std::string* s = v->as_string();
  return s != nullptr && !s->empty() ? s : nullptr;
}

// The "id" line: plain when the YAML reader gives the same string back, else quoted.
std::string id_line(const std::string& id) {
  std::string line = "id: " + id;
  auto parsed = yaml::parse_front_matter_yaml(line);
  if (parsed) {
    if (const yaml::YamlValue* v = parsed->get("id")) {
      if (const std::string* text = v->as_text(); text != nullptr && *text == id) return line;
    }
  }
  return "id: " + yaml::single_quoted(id);
}

void quoted_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  if (const std::string* s = nonempty_string(fields, key)) lines.push_back(std::string(key) + ": " + yaml::single_quoted(*s));
}

void plain_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  if (const std::string* s = nonempty_string(fields, key)) lines.push_back(std::string(key) + ": " + *s);
}

void flow_list_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  auto items = quoted_string_list(fields, key);
  if (!items) return;
  std::string line = std::string(key) + ": [";
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) line += ", ";
    line += (*items)[i];
  }
  line += "]";
  lines.push_back(std::move(line));
}

std::string quoted_or_empty(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return yaml::single_quoted(s ? *s : std::string());
}

void birth_story_date(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("birthStoryDate");
  if (v == nullptr || v->is_null()) return;
  lines.push_back("birthStoryDate:");
  if (!v->is_object()) return;
  for (std::string_view key : {"year", "month", "day", "precision"}) {
    const json::Value* sub = v->get(key);
    if (sub == nullptr) continue;
    std::string text = sub->as_string() ? *sub->as_string() : sub->dump();
    lines.push_back("  " + std::string(key) + ": " + text);
  }
  if (const std::string* label = nonempty_string(*v, "displayLabel"))
    lines.push_back("  displayLabel: " + yaml::single_quoted(*label));
}

void relationships(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("relationships");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return;
  lines.push_back("relationships:");
  static const json::Value kEmpty = json::Value::object();
  for (const json::Value& item : *items) {
    const json::Value& rel = item.is_object() ? item : kEmpty;
    lines.push_back("  - target: " + quoted_or_empty(rel, "target"));
    lines.push_back("    label: " + quoted_or_empty(rel, "label"));
    for (std::string_view key : {"note", "periodStart", "periodEnd", "startBeatId", "endBeatId"})
      if (const std::string* s = nonempty_string(rel, key)) lines.push_back("    " + std::string(key) + ": " + yaml::single_quoted(*s));
    if (const std::string* s = nonempty_string(rel, "source")) lines.push_back("    source: " + *s);
  }
}

void properties(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("properties");
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return;
  lines.push_back("properties:");
  static const json::Value kEmpty = json::Value::object();
  for (const json::Value& item : *items) {
    const json::Value& prop = item.is_object() ? item : kEmpty;
    lines.push_back("  - key: " + quoted_or_empty(prop, "key"));
    lines.push_back("    value: " + quoted_or_empty(prop, "value"));
    if (const std::string* kind = nonempty_string(prop, "kind")) lines.push_back("    kind: " + *kind);
    for (std::string_view flag : {"pinned", "custom"}) {
      const json::Value* f = prop.get(flag);
      if (f != nullptr && f->as_bool() == std::optional<bool>(true)) lines.push_back("    " + std::string(flag) + ": true");
    }
  }
}

void size_line(std::vector<std::string>& lines, const json::Value& fields) {
  const json::Value* v = fields.get("size");
  if (v == nullptr || !v->is_integer()) return;
  if (auto i = v->as_i64()) {
    lines.push_back("size: " + std::to_string(*i));
    return;
  }
  if (auto u = v->as_u64(); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    lines.push_back("size: " + std::to_string(*u));
}

void pin_line(std::vector<std::string>& lines, const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  if (v == nullptr || !v->is_number()) return;
  lines.push_back(std::string(key) + ": " + format_pin_coordinate(*v->as_f64()));
}

}  // namespace

std::string format_pin_coordinate(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text(buffer);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::optional<std::vector<std::string>> quoted_string_list(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.get(key);
  const json::Array* items = v ? v->as_array() : nullptr;
  if (items == nullptr || items->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : *items)
    if (const std::string* s = item.as_string()) out.push_back(yaml::single_quoted(*s));
  return out;
}

Result<std::string> write_front_matter_fields(const json::Value& fields, std::string_view title,
                                              std::string_view body) {
  const std::string* id = nonempty_string(fields, "id");
  if (id == nullptr) return fail(std::string(kFieldIdentityMismatch));
  std::vector<std::string> lines;
  lines.push_back("---");
  lines.push_back(id_line(*id));
  quoted_line(lines, fields, "number");
  plain_line(lines, fields, "status");
  quoted_line(lines, fields, "anchorBeatId");
  quoted_line(lines, fields, "avatar");
  quoted_line(lines, fields, "oneliner");
  quoted_line(lines, fields, "summary");
  flow_list_line(lines, fields, "tags");
  quoted_line(lines, fields, "color");
  quoted_line(lines, fields, "icon");
  plain_line(lines, fields, "role");
  flow_list_line(lines, fields, "aliases");
  plain_line(lines, fields, "gender");
  birth_story_date(lines, fields);
  quoted_line(lines, fields, "age");
  quoted_line(lines, fields, "faction");
  relationships(lines, fields);
  plain_line(lines, fields, "category");
  quoted_line(lines, fields, "mapImage");
  quoted_line(lines, fields, "parentLocation");
  size_line(lines, fields);
  pin_line(lines, fields, "pinX");
  pin_line(lines, fields, "pinY");
  properties(lines, fields);
  lines.push_back("---");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  text += "\n\n# ";
  text += title;
  text += "\n\n";
  text += body;
  text += '\n';
  return text;
}

}  // namespace data::file_mutation
