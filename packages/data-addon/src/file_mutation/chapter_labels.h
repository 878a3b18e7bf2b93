// The localized chapter labels the document writers use: the separator between a chapter's
// number label and its title (from the project language in "settings/.novel.json"), the
// chapter heading and the chapter file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"

namespace data::file_mutation {

struct Numbering {
  std::string_view volume;
  std::string_view chapter;
  std::string_view separator;
};

// The string "language" of "settings/.novel.json"; none when the file, the key or a string
// value is missing; "project_file_damaged" for an unreadable or malformed file.
Result<std::optional<std::string>> read_project_language(std::string_view root);
// Never fails: an unreadable settings file gives the English labels.
Numbering localized_volume_chapter_labels(std::string_view root);
std::string format_number_label(std::string_view label, uint64_t n);

// "number", the separator and the title when the front matter holds a non-empty string
// "number"; the title alone otherwise.
std::string chapter_heading(std::string_view root, const json::Value& front_matter, std::string_view title);
// The same with the labels already read, for a caller that writes many headings at once.
std::string chapter_heading(const Numbering& labels, const json::Value& front_matter, std::string_view title);
// ("number" " ")? title, sanitized to at most 80 UTF-16 units ("_" when empty), then ".md".
std::string chapter_file_name(const json::Value& front_matter, std::string_view title);

}  // namespace data::file_mutation
