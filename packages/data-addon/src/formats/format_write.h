// Rewriting a document text in place: the id, front-matter values and the title heading
// change on their own lines only, and everything else (byte-order mark, line ends, key
// order, comments, quoting, the body) stays byte for byte. Every rewrite is read back and
// compared; a change that cannot be made this way yields nothing and the caller decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "formats/document_file.h"
#include "formats/yaml.h"

namespace data::format_write {

inline constexpr std::string_view kDocumentFieldsInvalid = "document_fields_invalid";

// The raw front-matter block of a text; joining the fields in order gives the text back.
struct FrontMatterLayout {
  std::string bom;            // "\xEF\xBB\xBF" or empty
  std::string newline;        // line end of the opening fence: "\r\n" or "\n"
  std::string opening_fence;  // with its line end
  std::vector<std::string> lines;  // between the fences, each with its line end
  std::string closing_fence;  // with its line end when it has one
  std::string rest;           // everything after the closing fence line
};

// Only a plain "---" opening fence (no format word) and a later "---" line give a layout.
std::optional<FrontMatterLayout> split_front_matter_layout(std::string_view text);
std::string join_front_matter_layout(const FrontMatterLayout& layout);

// Whether a front-matter line starts, in column 0, with key (bare, single- or
// double-quoted), optional blanks and a colon.
bool key_line_matches(std::string_view line, std::string_view key);

// Replaces line i and its continuation lines (those starting with a space or a tab).
void replace_key_block(FrontMatterLayout& layout, size_t i, std::vector<std::string> new_lines);

// The text with its front-matter "id" set; nothing when the result would not read back as
// the same document with that id.
std::optional<std::string> render_front_matter(std::string_view text, std::string_view id);

// The text with the id set, the patch applied (an object of text, signed 64-bit integer
// or null values; null removes the key) and the title heading set. Nothing when the change
// cannot be made line by line and read back exactly; "document_fields_invalid" for a patch
// value of another kind; reading errors of the text as they come. With `read_back`, a text
// returned is also handed back as markdown::parse_document reads it.
Result<std::optional<std::string>> render_document(std::string_view text, std::string_view id,
                                                   std::optional<std::string_view> title,
                                                   const json::Value* patch,
                                                   markdown::ParsedDocument* read_back = nullptr);

// Typed description for inspection: {"kind", "value"}.
json::Value describe_yaml_value(const yaml::YamlValue& value);

// A mapping without the top-level entries named in keys; other values unchanged.
yaml::YamlValue value_without_keys(const yaml::YamlValue& value,
                                   const std::vector<std::string>& keys);
yaml::YamlValue value_without_id(const yaml::YamlValue& value);
// The value of key in a mapping, null when absent.
yaml::YamlValue mapping_get(const yaml::YamlValue& value, std::string_view key);

DataError document_fields_invalid_error();

}  // namespace data::format_write
