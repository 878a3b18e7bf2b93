// SQLite reaches a store's files only inside the folder we verified. Our folder walks refuse
// symbolic links, but SQLite opens the database, "-wal", "-shm" and "-journal" by full path,
// at open time and later whenever it needs them; a folder swapped for a link in between
// would send those opens (and writes) into another folder. So the verified folder's
// descriptor is held, and a small VFS shim over the default one makes every open, status,
// access and delete of a name in that folder go through openat, fstatat, faccessat and
// unlinkat on the held descriptor. The shim also keeps the file name SQLite was given as it
// is: the default VFS would expand symbolic links in it first.
//
// A held folder lives as long as it is needed: while a FolderHold of it exists (each
// connection keeps one from before its open until it is closed) or SQLite still has a file
// open that it reached through it (a connection closed with statements alive finishes its
// close, "-wal" removal included, only later). Then its descriptor is closed.
//
// The shim also sees every descriptor SQLite opens and closes in this process, so it can
// tell whether SQLite has a given file open; store_kept_files.h relies on that to close its
// own descriptors without dropping SQLite's record locks. And it sees SQLite's positioned
// writes: every few megabytes written to a file it has the disk start writing them, so that a
// large commit or checkpoint does not wait in its flush for all of its bytes at once (only
// the moment changes; what is durable, and when, is still decided by SQLite's flushes), and
// it gathers a bulk hand-off's page writes into runs (GatheredWrites).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/data_error.h"

namespace data::sqlite::folder_vfs {

// The name of the shim VFS, for sqlite3_open_v2.
inline constexpr const char* kName = "fablewick-folder";

// A pin on a held folder; moves only. The folder's descriptor is closed when its last pin
// has gone and SQLite has no file open through it.
class FolderHold {
 public:
  FolderHold() = default;
  explicit FolderHold(std::string key) : key_(std::move(key)) {}
  FolderHold(FolderHold&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  FolderHold& operator=(FolderHold&& other) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold();

 private:
  void release() noexcept;
  std::string key_;
};

struct HeldName {
  std::string name;  // the SQLite file name, to open with the VFS kName
  FolderHold hold;   // keep it until the connection opened with `name` is closed
};

// The SQLite file name of `name` in the folder `folder` (an absolute path), reached from
// now on through `dir_fd`, a descriptor of that folder obtained by the verified folder walk.
// Registers the shim on first use and records the folder (a later call with a descriptor of
// another folder at the same path replaces the earlier one). Open the returned name with the
// VFS kName while holding the returned pin. "local_data_path_invalid" for a folder that is
// not absolute or is "/"; "local_data_io_failed" when the descriptor cannot be kept.
Result<HeldName> hold_folder(const std::string& folder, int dir_fd, const std::string& name);

// Registers the shim (once per process); "local_data_io_failed" when that is impossible.
// From then on every descriptor that SQLite opens in this process is seen.
Result<void> install();

// A file's identity: device and inode.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

// Closes every descriptor in `fds` (all of them descriptors of the file `file`) unless
// SQLite has a descriptor of that file open in this process; true when they were closed.
// Atomic with respect to SQLite's opens: a file SQLite opens meanwhile is locked by it only
// after the descriptors are gone. Only meaningful after install().
bool close_unless_sqlite_has(const FileId& file, std::span<const int> fds);

// Called, with no lock held, each time SQLite closes its last descriptor of a file.
using LastCloseListener = void (*)(const FileId& file);
void set_last_close_listener(LastCloseListener listener);

// Gathers, while alive, the positioned writes this thread makes to one file (through SQLite's
// descriptors of it open at the start): SQLite writes a page a call, and the kernel took about
// half as long again for tens of megabytes handed to it 16 KiB at a time as for the same bytes
// in runs of a few hundred kilobytes (runs of megabytes were slower again on this machine's
// kernel: it then takes large page-cache folios, zeroed as they are allocated). A write that
// continues the gathered run is copied into it; the run is written by one call when a write
// goes elsewhere (in this file or any other, so writes reach the files in the order they were
// made), when it would pass the run's size, when its descriptor is read, sized, truncated or
// closed, and at finish(). A page thus reaches the file later, never earlier, but no flush of
// the file made directly (SQLite's own) waits for the run: gather only around calls that write
// a file without flushing it, such as sqlite3_db_cacheflush of a database in a rollback
// journal, whose only flushes are the journal's. One gather per thread; a second one, or one
// for a file SQLite has not open, passes every write through.
class GatheredWrites {
 public:
  explicit GatheredWrites(const FileId& file);
  GatheredWrites(const GatheredWrites&) = delete;
  GatheredWrites& operator=(const GatheredWrites&) = delete;
  ~GatheredWrites();  // finish(), its error lost

  // Writes the gathered run and ends the gather: 0, or the errno of the write that failed
  // (ENOSPC for one that wrote nothing, as SQLite counts a short write).
  int finish();

 private:
  bool owner_ = false;
};

// How many gathered runs were written in this process (tests).
uint64_t gathered_runs();

// How many folders are held (tests).
size_t held_count();

// How many times the writeback of a file was started after its bytes written reached the
// threshold, in this process (tests).
uint64_t writeback_starts();

}  // namespace data::sqlite::folder_vfs
