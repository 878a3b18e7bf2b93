// The localized volume and chapter labels, the one place every writer and the outline take
// them from: the label templates and the separator of the project language (key "language"
// of "settings/.novel.json"), the number put into a template, and the chapter heading and
// file name made from a chapter's number label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"

namespace data::file_mutation {

struct Numbering {
  std::string_view volume;     // holds "{}" where the volume number goes
  std::string_view chapter;    // holds "{}" where the chapter number goes
  std::string_view separator;  // between a chapter's number label and its title
};

// The string "language" of "settings/.novel.json"; none when the file, the key or a string
// value is missing; "project_file_damaged" for an unreadable or malformed file.
Result<std::optional<std::string>> read_project_language(std::string_view root);
// The row of a language: exact code (ASCII case ignored), else the first row with the same
// primary subtag, else English.
Numbering numbering_for_language(std::string_view language);
// Never fails: an unreadable settings file gives the English labels.
Numbering localized_volume_chapter_labels(std::string_view root);
// Every "{}" of the template replaced by n in decimal.
std::string format_number_label(std::string_view label, uint64_t n);

// "number", the separator and the title when the front matter holds a non-empty string
// "number"; the title alone otherwise.
std::string chapter_heading(std::string_view root, const json::Value& front_matter, std::string_view title);
// The same with the labels already read, for a caller that writes many headings at once.
std::string chapter_heading(const Numbering& labels, const json::Value& front_matter, std::string_view title);
// ("number" " ")? title, sanitized to at most 80 UTF-16 units ("_" when empty), then ".md".
std::string chapter_file_name(const json::Value& front_matter, std::string_view title);

}  // namespace data::file_mutation
