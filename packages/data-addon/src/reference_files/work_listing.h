// The project's reference works as folders under "references", each identified by the
// canonical UUID in its metadata file rather than by its folder name: the work listing, the
// path rule for work paths ("<id>/<path inside the work>"), the walk that finds a work's
// chapter files and the names and numbers read from a chapter's file name.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"

namespace data::references {

struct ReferenceWork {
  std::string source_work_id;
  std::string folder_name;
  std::string path;  // the work folder resolved under the project root
};

// lstat of a path, no link followed: none when nothing is there.
Result<std::optional<struct stat>> lstat_reference_entry(const std::string& path);

// A work path or a path inside a work: non-empty, not absolute, no NUL or "\", no empty
// segment (so no "//" and no trailing "/"), no segment beginning with ".".
bool is_safe_relative_path(std::string_view path) noexcept;

// "references/<folderName>[/<rest>]" for a work path of a listed work (first match wins).
Result<std::string> resolve_reference_work_dir(std::string_view work_path, const std::vector<ReferenceWork>& works);

// Appends the chapter files (".md", any letter case) below `folder`, depth first in listing
// order, as "/"-joined paths after `prefix`. Hidden entries and links are skipped.
Result<void> walk_reference_tree(const std::filesystem::path& folder, const std::string& prefix,
                                 std::vector<std::string>& out);
// Every chapter file of one work as "<sourceWorkId>/<path>".
Result<std::vector<std::string>> collect_work_file_paths(const ReferenceWork& work);

// The works of the project in the order the file system lists "references"; each work's
// metadata is read (and repaired or removed) on the way.
Result<std::vector<ReferenceWork>> list_reference_works(const std::string& project_root);
// The folder of the listed work with that canonical identifier: "reference_invalid_path" for
// another spelling, "reference_not_found" when no listed work has it.
Result<std::string> require_listed_work(const std::string& project_root, std::string_view source_work_id);
// The identifier of the listed work a "<id>/..." path belongs to: "reference_work_not_found"
// for a path without "/" or of no listed work.
Result<std::string> resolve_reference_work(const std::string& project_root, std::string_view file_name);
// The same against works already listed.
Result<std::string> listed_work_of(const std::vector<ReferenceWork>& works, std::string_view file_name);

// A chapter's display title from its file name: "0001-The Storm.md" -> "The Storm".
std::string title_from_file_name(std::string_view path);

// The number of a "NNN-..." chapter entry (at least three digits before the first "-"), else
// 2^53 - 1, so numbered chapters come before the others.
double chapter_number_key(std::string_view entry);

}  // namespace data::references
