// SQLite reaches a store's files only inside the folder we verified. Our folder walks refuse
// symbolic links, but SQLite opens the database, "-wal", "-shm" and "-journal" by full path,
// at open time and later whenever it needs them; a folder swapped for a link in between
// would send those opens (and writes) into another folder. So the verified folder's
// descriptor is held, and a small VFS shim over the default one makes every open, status,
// access and delete of a name in that folder go through openat, fstatat, faccessat and
// unlinkat on the held descriptor. The shim also keeps the file name SQLite was given as it
// is: the default VFS would expand symbolic links in it first.
#pragma once

#include <string>

#include "base/data_error.h"

namespace data::sqlite::folder_vfs {

// The name of the shim VFS, for sqlite3_open_v2.
inline constexpr const char* kName = "fablewick-folder";

// The SQLite file name of `name` in the folder `folder` (an absolute path), reached from
// now on through `dir_fd`, a descriptor of that folder obtained by the verified folder walk.
// Registers the shim on first use and records the folder (a later call with a descriptor of
// another folder at the same path replaces the earlier one). Open the returned name with the
// VFS kName. "local_data_path_invalid" for a folder that is not absolute or is "/";
// "local_data_io_failed" when the descriptor cannot be kept.
Result<std::string> hold_folder(const std::string& folder, int dir_fd, const std::string& name);

}  // namespace data::sqlite::folder_vfs
