// documentInspect over a text the host holds: only the requested facts computed (hash, id,
// title, front matter, trimmed body, typed data, text after the front matter). No file access.
#include "documents/document_inspect.h"

#include <algorithm>

#include "formats/document_file.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "formats/yaml.h"

namespace data::document {

namespace {

// An exact, case-sensitive match over a list that holds at most a few names. Repeats in the list
// change nothing, because only presence is tested.
bool has(std::span<const std::string> include, std::string_view name) {
  return std::find(include.begin(), include.end(), name) != include.end();
}

}  // namespace

// The hash covers the raw text exactly as given, front matter included, and needs no parsing. When
// nothing else is asked for, the reply ends there without a "parsed" key. Names in `include` that
// are not known facts are ignored here; decode_inspect_fields is what refuses them.
Result<json::Value> inspect_document_file(std::string_view raw, std::span<const std::string> include) {
  json::Object out;
  if (has(include, "hash")) out.insert("hash", json::Value(sha256_hex(raw)));
  bool id = has(include, "id");
  bool title = has(include, "title");
  bool frontmatter = has(include, "frontmatter");
  bool body = has(include, "markdown");
  bool data = has(include, "data");
  bool content = has(include, "content");
  if (!(id || title || frontmatter || body || data || content)) return json::Value(std::move(out));
  auto split = markdown::split_front_matter(raw);
  if (!split) {
    // Only unreadable front matter becomes a null "parsed", and a requested hash is still reported
    // beside it. Any other error code fails the whole call.
    if (split.error().error_code != yaml::kFrontMatterInvalid) return fail(std::move(split).error());
    out.insert("parsed", json::Value());
    return json::Value(std::move(out));
  }
  // This second parse runs only for the three facts that read `parsed`. The dereferences below
  // rely on the same three flags, so a new fact that uses `parsed` must be added to this
  // condition.
  std::optional<markdown::ParsedDocument> parsed;
  if (title || frontmatter || body) parsed = TRY(markdown::parse_document(raw));
  json::Object facts;
  if (id) {
    // Stays null when the front matter is not a mapping, has no "id" key, or holds an id that is
    // neither text nor the merge marker. A number is therefore reported as null, not converted.
    json::Value value;
    if (const yaml::Mapping* mapping = split->front_matter.as_mapping()) {
      for (const yaml::MappingEntry& entry : *mapping) {
        if (entry.key != "id") continue;
        if (const std::string* text = entry.value.as_text()) value = json::Value(*text);
        else if (entry.value.kind() == yaml::Kind::Merge) value = json::Value("<<");
        // The first "id" entry decides, even when its value gave null.
        break;
      }
    }
    facts.insert("id", std::move(value));
  }
  if (title) facts.insert("title", json::Value(parsed->title));
  if (frontmatter) facts.insert("frontmatter", parsed->fields);
  if (body) facts.insert("markdown", json::Value(std::string(text::trim(parsed->body))));
  if (data) facts.insert("data", format_write::describe_yaml_value(split->front_matter));
  // Reads the split front matter directly, so asking only for "data", "id" or "content" skips
  // parse_document. "content" is likewise the split body untrimmed, unlike "markdown".
  if (content) facts.insert("content", json::Value(split->body));
  out.insert("parsed", json::Value(std::move(facts)));
  return json::Value(std::move(out));
}

decode::Status decode_inspect_fields(const json::Value& value, std::vector<std::string>& out) {
  const json::Array* a = value.as_array();
  if (a == nullptr) return decode::refuse(decode::invalid_type(value, "a sequence"));
  // Replaces whatever `out` held. If a later element is refused, the names accepted before it
  // remain in `out`, so the caller must look at the status first.
  out.clear();
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto name = decode::adjacent_tag_name(e);
    if (!name) return std::unexpected(std::move(name).error());
    bool known = false;
    for (std::string_view f : kInspectFields) known = known || f == *name;
    if (!known) return decode::refuse(decode::unknown_variant(*name, kInspectFields));
    out.push_back(std::move(*name));
  }
  return {};
}

}  // namespace data::document
