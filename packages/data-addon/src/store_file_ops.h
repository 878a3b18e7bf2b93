// The few by-path file calls the store layer makes on database files and their copies.
// They stand in one place so that they can be switched over to the file primitives module
// as a whole; nothing here follows a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "data_error.h"

namespace data::database::file_ops {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// None when nothing exists at `path`; the identity of a regular file with exactly one hard
// link; "project_database_file_invalid" for anything else (a symbolic link, a folder, a file
// with several links); "local_data_io_failed" when the status cannot be read.
Result<std::optional<FileIdentity>> regular_file_identity(const std::filesystem::path& path);

// Creates an empty file exclusively (it must not exist), mode 0600, not following a
// symbolic link. An existing entry fails with "local_data_io_failed" (errno EEXIST is kept
// in `already_exists` when given).
Result<void> create_new_file(const std::filesystem::path& path, bool* already_exists = nullptr);

// Flushes a file or folder to stable storage (full sync where the system has one).
Result<void> sync_entry(const std::filesystem::path& path);

// Removes a file; a missing file is not an error.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace data::database::file_ops
