// Reading store files (a database and its "-wal", "-shm" and "-journal" companions) outside
// SQLite without breaking SQLite's locks. POSIX record locks belong to the process and the
// file: closing any descriptor of a file drops every lock the process holds on it, SQLite's
// included, and another process may then believe it is alone and checkpoint and delete the
// "-wal" and "-shm" that a connection of ours still writes to. So such a file is opened at
// most once per file identity (device, inode), and that descriptor stays open for the life
// of the process, shared by every session; callers read it with pread and never close it.
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"

namespace data::database::kept_files {

// The kept read-only descriptor of the entry `name` in the folder `dir_fd` (a descriptor of
// the verified folder), opened on first use. None when nothing is at the name.
// "project_database_file_invalid" when the entry is a symbolic link, not a regular file or a
// file with more than one hard link; "local_data_io_failed" when it cannot be examined or
// opened. The descriptor is borrowed: never close it, and read it only with pread.
Result<std::optional<int>> descriptor_at(int dir_fd, const std::string& name);

// The same for an absolute path, reached through real folders only (the verified folder
// walk); none also when the parent folder is missing.
Result<std::optional<int>> descriptor(const std::string& path);

// How many descriptors are kept (tests).
size_t kept_count();

}  // namespace data::database::kept_files
