// Project-relative paths: segments separated by "/" (a backslash counts as "/"), relative to
// the folder that holds the project database. Turning one into an absolute path guarantees
// that the result cannot leave the canonical project root, neither by ".." nor by a symbolic
// link. The result is only as good as the moment of the check: writers go through the
// identity-comparing operations of atomic.h, which refuse links again when they write.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "base/data_error.h"

namespace data {

// The "/"-separated segments of a path as written, empty ones included ("a//b/" gives
// "a", "", "b", ""); the views point into `path`.
std::vector<std::string_view> split_path_segments(std::string_view path);

// A single file or folder name: not empty, not "." or "..", without NUL, "/" or backslash.
bool is_valid_path_segment(std::string_view segment) noexcept;

// The canonical project root joined with the path's segments, exactly as written.
// "invalid_project_relative_path": a leading "/" (or backslash), an empty, "." or ".."
// segment, or a colon as second character (drive letters and the like).
// "project_path_symlink_escape": with `reject_symlinks`, any existing component below the root
// that is a symbolic link; without it, an existing component whose resolved form leaves the
// root. Components below the first missing one are not examined.
// "local_data_io_failed": the root cannot be resolved, or a status or resolution fails.
Result<std::string> resolve_project_relative_path(std::string_view project_root, std::string_view relative_path,
                                                  bool reject_symlinks);

// The project root with every link, "." and ".." resolved: the form publications are opened
// on. "local_data_io_failed" with the system's text when it cannot be resolved.
Result<std::string> canonical_project_root(std::string_view project_root);

}  // namespace data

namespace data::file_write {

// Validates an absolute path that should lie under the canonical root and returns the root
// joined with its validated rest. The path may reach the root through links above it (a
// system folder that is a link), never through links below it. The root itself gives the
// root. "invalid_project_relative_path": not absolute, a ".." component, outside the root, a
// rest that is not UTF-8 or not a valid relative path; "project_path_symlink_escape";
// "project_file_not_regular" for a special file at the result; "project_database_file_invalid"
// for a multiply linked file; "local_data_path_invalid"; "local_data_io_failed".
Result<std::string> resolve_path_under_root(std::string_view canonical_root, std::string_view path);

}  // namespace data::file_write
