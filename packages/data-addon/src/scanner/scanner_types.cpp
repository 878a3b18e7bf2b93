// The section names and their checks, the JSON forms of cache rows, identity issues and
// coverage rows (integer columns take JSON integers only), and the scanner input decoder.
#include "scanner/scanner_types.h"

#include <algorithm>
#include <any>

#include "decode/alternatives.h"

namespace data::scanner {

// Turns section names into enum values and back, and carries cache rows, identity issues and
// coverage rows between C++ structs and JSON. The enum value doubles as the position in
// kIndexSectionNames, so the two must keep the same order. Cache rows go both ways, and the writer
// and cache_row_decode have to agree on key names. Requests take a separate path, in which an
// operation number picks the struct that the JSON input is decoded into. Nothing here keeps state
// between calls.
std::string_view index_section_name(IndexSection section) { return kIndexSectionNames[static_cast<size_t>(section)]; }

std::string_view cache_section_name(IndexSection section) {
  return section == IndexSection::Chapter ? std::string_view("chapters") : index_section_name(section);
}

decode::Status decode_index_section(const json::Value& value, IndexSection& out) {
  return decode::enum_by_name(value, kIndexSectionNames, out);
}

Result<IndexSection> parse_index_section(std::string_view section) {
  // Both "chapter" and "chapters" end up as Chapter, because the plural is folded before the
  // search.
  std::string_view name = section == "chapters" ? std::string_view("chapter") : section;
  // The position found is cast straight to the enum: "scene" sits at 3, which is
  // IndexSection::Scene.
  for (size_t i = 0; i < std::size(kIndexSectionNames); ++i)
    if (kIndexSectionNames[i] == name) return static_cast<IndexSection>(i);
  return std::unexpected(DataError::from_json_error(error_codes::kInvalidJson,
                                                    decode::unknown_variant(name, kIndexSectionNames)));
}

std::vector<IndexSection> normalize_index_sections(const std::optional<std::vector<IndexSection>>& sections) {
  // An empty list means the same as no list, so a caller cannot ask for zero sections this way,
  // and the result holds at least one section.
  if (!sections || sections->empty()) return {std::begin(kAllIndexSections), std::end(kAllIndexSections)};
  std::vector<IndexSection> out;
  // A linear search is enough, since the output cannot grow past the four enum values. {Scene,
  // Chapter, Scene} gives {Scene, Chapter}.
  for (IndexSection s : *sections)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

Result<void> validate_project_section(std::string_view section) {
  // Cache names are the ones accepted, so "chapter" is refused here although parse_index_section
  // takes it.
  if (section == "chapters" || section == "worldview" || section == "characters" || section == "scene") return {};
  return fail(std::string(kInvalidProjectSection));
}

namespace {

// Absent text becomes JSON null, so the key is still written to the object.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

json::Value cache_row_to_value(const CacheRow& row) {
  json::Object o;
  o.insert("id", json::Value(row.id));
  o.insert("filename", json::Value(row.filename));
  o.insert("title", json::Value(row.title));
  o.insert("word_count", json::Value(static_cast<long long>(row.word_count)));
  o.insert("sort_order", json::Value(row.sort_order));
  o.insert("volume_name", optional_text(row.volume_name));
  o.insert("file_mtime", json::Value(row.file_mtime));
  o.insert("content_hash", json::Value(row.content_hash));
  o.insert("created_at", json::Value(static_cast<long long>(row.created_at)));
  o.insert("updated_at", json::Value(static_cast<long long>(row.updated_at)));
  // Each extra has two levels: the outer optional says whether the key is written, the inner value
  // may itself be null. Merging the two would lose the difference between a section without the
  // column and an empty column.
  const std::pair<const char*, const std::optional<json::Value>*> extras[] = {
      {"body_excerpt", &row.body_excerpt}, {"anchor_beat_id", &row.anchor_beat_id},
      {"avatar", &row.avatar},             {"color", &row.color},
      {"relationships", &row.relationships}, {"parent_location", &row.parent_location},
      {"size", &row.size}};
  for (const auto& [name, value] : extras)
    if (value->has_value()) o.insert(name, **value);
  return json::Value(std::move(o));
}

namespace {

// The order is a contract: the case numbers in row_field, the positions of the array form and the
// seen flags all index this list. A key moved here has to move there too.
constexpr std::string_view kRowKeys[] = {"id",           "filename",     "title",         "word_count",
                                         "sort_order",   "volume_name",  "file_mtime",    "content_hash",
                                         "created_at",   "updated_at",   "body_excerpt",  "anchor_beat_id",
                                         "avatar",       "color",        "relationships", "parent_location",
                                         "size"};
// Keys from this position on are optional extras; "color" at 13 becomes slot 3 of the extras array
// in row_field.
constexpr size_t kRequiredKeys = 10;

decode::Status row_text(const json::Value& v, std::string& out) {
  const std::string* text = v.as_string();
  if (text == nullptr) return decode::refuse(decode::invalid_type(v, "a string"));
  out = *text;
  return {};
}
decode::Status row_integer(const json::Value& v, int64_t& out) {
  // Integer columns take JSON integers only: 12.0 is refused.
  return decode::decode_value(v, out, "i64");
}

decode::Status row_field(size_t index, const json::Value& v, CacheRow& row) {
  switch (index) {
    case 0: return row_text(v, row.id);
    case 1: return row_text(v, row.filename);
    case 2: return row_text(v, row.title);
    case 3: return row_integer(v, row.word_count);
    case 4: return decode::decode_value(v, row.sort_order, "f64");
    // This is the one common column that takes null.
    case 5: {
      if (v.is_null()) {
        row.volume_name.reset();
        return {};
      }
      std::string text;
      if (auto r = row_text(v, text); !r) return r;
      row.volume_name = std::move(text);
      return {};
    }
    case 6: return decode::decode_value(v, row.file_mtime, "f64");
    case 7: return row_text(v, row.content_hash);
    case 8: return row_integer(v, row.created_at);
    case 9: return row_integer(v, row.updated_at);
    default: break;
  }
  // Same order as kRowKeys from position 10 on, so "size" at 16 lands in slot 6. An index past 16
  // would run off the array; cache_row_decode bounds the list length before it calls this with a
  // position.
  std::optional<json::Value>* extras[] = {&row.body_excerpt, &row.anchor_beat_id, &row.avatar, &row.color,
                                          &row.relationships, &row.parent_location, &row.size};
  *extras[index - kRequiredKeys] = decode::collapse_repeated(v);
  return {};
}

}  // namespace

decode::Status cache_row_decode(const json::Value& value, CacheRow& out) {
  // Fields are collected in a local row and moved to the output at the end, so a failed decode
  // leaves the caller's row as it was.
  CacheRow row;
  if (const json::Array* list = value.as_array()) {
    // In the array form a missing tail means absent extras: 12 values fill body_excerpt and
    // anchor_beat_id and leave the other five absent.
    if (list->size() < kRequiredKeys)
      return decode::refuse(decode::invalid_length(list->size(), decode::with_elements("struct CacheRow", std::size(kRowKeys))));
    if (list->size() > std::size(kRowKeys))
      return decode::refuse(decode::invalid_length(list->size(), decode::elements_in_sequence(std::size(kRowKeys))));
    for (size_t i = 0; i < list->size(); ++i)
      if (auto r = row_field(i, (*list)[i], row); !r) return r;
    out = std::move(row);
    return {};
  }
  const json::Object* object = value.as_object();
  if (object == nullptr) return decode::refuse(decode::invalid_type(value, "struct CacheRow"));
  bool seen[std::size(kRowKeys)] = {};
  for (const auto& member : *object) {
    auto index = decode::field_index(member.key, kRowKeys);
    if (!index) return std::unexpected(std::move(index).error());
    // The check comes before the value is read, so a repeated key is refused instead of
    // overwriting the first one.
    if (seen[*index]) return decode::refuse(decode::duplicate_field(member.key));
    seen[*index] = true;
    if (auto r = row_field(*index, member.value, row); !r) return r;
  }
  // Position 5 is volume_name, which may be left out and then stays absent. The array form has no
  // such gap, since its first ten positions must be there.
  for (size_t i = 0; i < kRequiredKeys; ++i)
    if (!seen[i] && i != 5) return decode::refuse(decode::missing_field(kRowKeys[i]));
  out = std::move(row);
  return {};
}

json::Value cache_rows_to_value(const std::vector<CacheRow>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const CacheRow& row : rows) out.push_back(cache_row_to_value(row));
  return json::Value(std::move(out));
}

json::Value identity_issue_list_to_value(const std::vector<IdentityIssue>& issues) {
  json::Array out;
  out.reserve(issues.size());
  for (const IdentityIssue& issue : issues) {
    json::Object o;
    o.insert("relativePath", json::Value(issue.relative_path));
    o.insert("reason", json::Value(issue.reason));
    o.insert("previousId", optional_text(issue.previous_id));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value coverage_row_to_value(const CoverageRow& row) {
  json::Object o;
  o.insert("section", json::Value(index_section_name(row.section)));
  o.insert("docId", json::Value(row.doc_id));
  o.insert("relativePath", json::Value(row.relative_path));
  o.insert("sourceHash", json::Value(row.source_hash));
  // Unlike previousId above, an absent version drops the key instead of writing null.
  if (row.projection_version) o.insert("projectionVersion", json::Value(*row.projection_version));
  return json::Value(std::move(o));
}

namespace {

template <class T>
decode::DecodeResult<std::any> decoded_action(const json::Value* input) {
  // A missing input is decoded as JSON null, so the decoder of T decides what that means and words
  // the error.
  return decode::as_any(decode::as<Action, T>(input != nullptr ? *input : json::Value()));
}

}  // namespace

decode::DecodeResult<std::any> decode_scanner_input(size_t index, const json::Value* input) {
  // These numbers count request operations, not positions in the Action variant, which also holds
  // internal steps: 3 is RemoveAction here but LookupIdAction is at position 3 of the variant. The
  // two must not be interchanged.
  switch (index) {
    case 0: return decoded_action<IndexJobAction>(input);
    case 1: return decoded_action<ListAction>(input);
    case 2: return decoded_action<GetAction>(input);
    case 3: return decoded_action<RemoveAction>(input);
    case 4: return decoded_action<CoverageAction>(input);
    case 5: return decoded_action<RebuildSearchAction>(input);
    case 6: return decoded_action<ReconcileAction>(input);
    case 7: return decoded_action<SyncInlineAction>(input);
    case 8: return decoded_action<SyncIdentitiesAction>(input);
    default: return decode::refuse(decode::custom("unknown scanner operation"));
  }
}

}  // namespace data::scanner
