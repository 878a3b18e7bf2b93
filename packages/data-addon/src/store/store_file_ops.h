// The few by-path file calls the store layer makes on database files and their copies, on
// top of the file primitives (file_write/); nothing here follows a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/data_error.h"
#include "file_write/probe.h"

namespace data::database::file_ops {

using data::FileIdentity;

// None when nothing exists at `path`; the identity of a regular file with exactly one hard
// link; "project_database_file_invalid" for anything else (a symbolic link, a folder, a file
// with several links); "local_data_io_failed" when the status cannot be read.
Result<std::optional<FileIdentity>> regular_file_identity(const std::filesystem::path& path);

// Creates an empty file exclusively (it must not exist), mode 0600, not following a
// symbolic link, in its parent folder reached through real folders only. An existing entry
// fails with "local_data_io_failed" (errno EEXIST is kept in `already_exists` when given).
Result<void> create_new_file(const std::filesystem::path& path, bool* already_exists = nullptr);
// The same for the entry `name` of the open folder `dir_fd`.
Result<void> create_new_file_at(int dir_fd, const std::string& name, bool* already_exists = nullptr);

// The folder and last component of an absolute path; "local_data_path_invalid" without them.
struct FolderAndName {
  std::string folder;
  std::string name;
};
Result<FolderAndName> split_folder(const std::filesystem::path& path);

// Flushes a file or folder to stable storage (full sync where the system has one); reached
// through real folders only.
Result<void> sync_entry(const std::filesystem::path& path);

// Removes a file (through its verified folder); a missing file or folder is not an error.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace data::database::file_ops
