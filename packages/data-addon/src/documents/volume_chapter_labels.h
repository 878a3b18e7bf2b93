// Localized volume and chapter labels: the label templates of the project language (read from
// "settings/.novel.json", key "language"), the number put into a template, and the chapter
// heading and file name that every chapter writer derives from a chapter's number label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data::labels {

struct Numbering {
  std::string_view volume;     // holds "{}" where the volume number goes
  std::string_view chapter;    // holds "{}" where the chapter number goes
  std::string_view separator;  // between a chapter's number label and its title
};

// The "language" string of the settings file, as stored; none when the file, the key or a
// string value is missing. "project_file_damaged" (details {"path": "settings/.novel.json"})
// when the file cannot be read or is not JSON.
Result<std::optional<std::string>> read_project_language(std::string_view project_root);

// The row of a language: exact code (ASCII case ignored), else the first row with the same
// primary subtag, else English.
Numbering numbering_for_language(std::string_view language);

// The project's labels; any failure to read the language gives English.
Numbering localized_volume_chapter_labels(std::string_view project_root);

// Every "{}" of the template replaced by n in decimal.
std::string format_number_label(std::string_view template_text, uint64_t n);

// "number", the project's separator and the title when the front matter holds a non-empty
// "number" text; else the title.
std::string chapter_heading(std::string_view project_root, const json::Value& front_matter, std::string_view title);

// The sanitized "number title" (or the title alone), at most 80 UTF-16 code units, plus ".md".
std::string chapter_file_name(const json::Value& front_matter, std::string_view title);

}  // namespace data::labels
