// Reading a manuscript document file: an optional byte-order mark, an optional front-matter
// block between "---" fence lines (YAML, or JSON after "---json"), a "# " title heading and
// the Markdown body. LF and CRLF read alike; the writer keeps line ends by working on raw
// lines instead (format_write).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "formats/yaml.h"

namespace data::markdown {

struct FrontMatterSplit {
  yaml::YamlValue front_matter;  // an empty mapping when there is none
  std::string body;
};

// A split whose body is a view into the text split.
struct FrontMatterView {
  yaml::YamlValue front_matter;
  std::string_view body;
};

struct ParsedDocument {
  std::string title;   // without the chapter-number label; "Untitled" when none
  std::string body;    // the Markdown after the title heading line
  json::Value fields;  // DocumentFields
};

// The title heading of a body: the raw title text (trimmed, number label still in front)
// and where the body after it begins.
struct TitleHeading {
  std::string title;
  size_t body_start = 0;
};

Result<FrontMatterSplit> split_front_matter(std::string_view text);
// split_front_matter without copying the body out of the text.
Result<FrontMatterView> split_front_matter_view(std::string_view text);
Result<ParsedDocument> parse_document(std::string_view text);
// parse_document that also hands back the front matter as split_front_matter reads it (before
// the fields are normalized), for a caller that needs both.
Result<ParsedDocument> parse_document(std::string_view text, yaml::YamlValue& front_matter);
// parse_document of a text already split (the front matter handed back when asked for).
ParsedDocument parse_split_document(FrontMatterView split, yaml::YamlValue* front_matter = nullptr);
// parse_document with the body trimmed of the trim set.
Result<ParsedDocument> parse_document_fields(std::string_view text);

// The first title heading of a body, if any.
std::optional<TitleHeading> find_title_heading(std::string_view body);
// A heading title as the document shows it: the number label and its separator removed
// when number is given, "Untitled" when nothing is left.
std::string display_title(std::string_view raw_title, const json::Value* number);

yaml::YamlValue json_to_yaml_value(const json::Value& value);

}  // namespace data::markdown
