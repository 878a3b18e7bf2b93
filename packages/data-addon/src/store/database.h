// The store database files themselves: the identity-guarded open that hands over a
// connection only when the file opened is provably the file that was checked, and the
// durable-write helpers used around them. Inspection, preservation and the health audit of
// the project database are in database_recovery.h.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "base/data_error.h"
#include "file_write/probe.h"
#include "sqlite/sqlite.h"

namespace data::database {

// Flags of every store connection: read-write, never creating the file (creation is ours,
// exclusive and mode 0600), no SQLite mutex (one thread uses a connection at a time),
// refusing a symbolic link as the database file.
inline constexpr int kStoreOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
inline constexpr int kStoreBusyTimeoutMs = 5000;

// Opens the store file at `path` (a regular file with exactly one hard link, not a
// symbolic link), creating it empty first when it is missing and `create_if_missing` is
// set. Fails with "project_database_file_missing", "project_database_file_invalid",
// "project_database_recovery_source_changed" (the file changed identity while it was being
// opened), "local_data_io_failed" or "local_data_sqlite_failed". The connection has
// defensive mode on and a busy timeout of 5 seconds.
Result<sqlite::Connection> check_project_database_file(const std::filesystem::path& path, bool create_if_missing);

// The store file and its "-wal", "-shm" and "-journal" companions, in that order: each may
// be missing, but one that exists must be a regular file with exactly one link
// ("project_database_file_invalid"). The first error is returned.
Result<void> check_database_companions(const std::filesystem::path& path);
// The same checks, answering the store file's identity when it is there (none when it or its
// folder is missing).
Result<std::optional<FileIdentity>> check_database_companions_and_identity(const std::filesystem::path& path);
// The same, with `held_dir` a descriptor of the folder at the path's parent that the caller
// holds for the request, reached from "/" through real folders only (the held root of a
// file_write::RootWalkScope, which the walk of the path would start from anyway): the checks
// are made in it directly, without a copy of the descriptor. When the parent is not the
// folder held (file_write::held_root_path), the walk is made as above.
Result<std::optional<FileIdentity>> check_database_companions_and_identity(const std::filesystem::path& path,
                                                                           int held_dir);

// Deletes the store file and its companions (after the companion check); a missing file is
// skipped, any other failure is "local_data_io_failed".
Result<void> remove_database_files(const std::filesystem::path& path);

// Flushes `path` (a folder, as a rule) to stable storage, so that a rename or creation in
// it is durable. "local_data_io_failed" on failure.
Result<void> sync_path(const std::filesystem::path& path);

}  // namespace data::database
