// Small operations the reference modules share: finding a work's folder by its identifier,
// naming numbered chapter files, reading a work's JSON records and ordering chapter names by
// their numbers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "publication/publication.h"

namespace data::reference_work {

// The folder of the listed work with that canonical identifier: "reference_invalid_path" for
// another spelling, "reference_not_found" when no listed work has it.
Result<std::string> require_work(const std::string& project_root, std::string_view source_work_id);

// The absolute path of a reference file name ("<sourceWorkId>/<path inside the work>") of a
// listed work; symbolic links on the way are refused.
Result<std::string> reference_file_path(const std::string& project_root, std::string_view file_name);

}  // namespace data::reference_work

namespace data {

// "NNN-<file-safe title>.md": the number floored, at least 1, padded to three digits.
std::string numbered_chapter_file_name(std::string_view title, double number);
// The title without control characters, made safe as a file name and cut to 60 units.
std::string chapter_file_title(std::string_view title);
// The file-safe name of a text that must not make a hidden entry: leading dots dropped before
// and after the cleaning of chapter_file_title; empty when nothing is left.
std::string visible_file_title(std::string_view text);
// The folder name of a work's title (the title itself is kept as written): its visible file
// title, "untitled" when nothing is left, with `suffix` (" (2)", " <ms>") added before the
// cleaning so that the cut to 60 units applies to both.
std::string work_folder_name(std::string_view title, std::string_view suffix = {});
// A ".md" name (any letter case) whose last segment is not hidden.
bool is_markdown_file_name(std::string_view name) noexcept;

struct JsonObjectFile {
  json::Value object;                // an empty object unless the file holds an object
  std::optional<std::string> bytes;  // the bytes read, none when the file is missing
};
// A work record read leniently: missing, unparsable or non-object content gives {}.
Result<JsonObjectFile> read_json_object_file(const std::string& path);
// A work record read strictly: none when missing, "local_data_invalid_json" when unparsable.
Result<std::optional<json::Value>> read_optional_json_file(const std::string& path);

// Writes the value as two-space indented JSON and one line feed through the caller's
// publication, replacing an existing file.
Result<void> publish_json_file(publication::Publication& pub, const std::filesystem::path& path,
                               const json::Value& value);

// Fills `files` with the chapter files and work record files below `folder` ("/"-joined names
// after `prefix`, empty at the top) and `folders` with the visible folders, inner ones before
// the outer ones. The work's own metadata and usage files at the top are not collected, hidden
// folders are not entered, and a symbolic link anywhere fails "reference_invalid_path".
Result<void> collect_work_entries(const std::filesystem::path& folder, const std::string& prefix,
                                  std::vector<std::string>& files, std::vector<std::string>& folders);
// The chapter files below `folder` with every folder entered; links fail as above.
Result<void> collect_chapter_files(const std::filesystem::path& folder, const std::string& prefix,
                                   std::vector<std::string>& files);

// "<base> <n>": one past the highest number already used after `base` by a chapter title in
// the folder (or past the count of chapters titled exactly `base`).
Result<std::string> next_numbered_title(const std::filesystem::path& folder, std::string_view base);

// Whether a catalog chapter entry survives a deletion of the given ids (and, when the deletion
// names files, of the given file names).
bool keep_catalog_chapter(const std::unordered_set<std::string>& deleted_ids, bool by_file,
                          const std::unordered_set<std::string>& deleted_file_names, const json::Value& entry);

// Renumbering order: names with the greater chapter number key first (stable).
bool compare_chapter_numbers_descending(std::string_view a, std::string_view b);

}  // namespace data
