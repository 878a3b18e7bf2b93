// Reading store files (a database and its "-wal", "-shm" and "-journal" companions) outside
// SQLite without breaking SQLite's locks. POSIX record locks belong to the process and the
// file: closing any descriptor of a file drops every lock the process holds on it, SQLite's
// included, and another process may then believe it is alone and checkpoint and delete the
// "-wal" and "-shm" that a connection of ours still writes to. So such a file is opened at
// most once per file identity (device, inode), shared by every session, and read with pread;
// callers borrow the descriptor and never close it themselves. It is closed when its last
// borrower is done and SQLite has no descriptor of that file open in this process (then no
// connection of ours holds a lock on it): whichever of the two ends last closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/data_error.h"

namespace data::database::kept_files {

// A borrowed kept descriptor; moves only. Read it with pread while the borrow lives.
class Borrowed {
 public:
  using Id = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  Borrowed(Id id, int fd) : id_(id), fd_(fd) {}
  Borrowed(Borrowed&& other) noexcept : id_(other.id_), fd_(std::exchange(other.fd_, -1)) {}
  Borrowed& operator=(Borrowed&& other) noexcept;
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed();

  int get() const noexcept { return fd_; }
  // The file's identity, as the descriptor was kept under.
  Id id() const noexcept { return id_; }

 private:
  void release() noexcept;
  Id id_;
  int fd_;
};

// The kept read-only descriptor of the entry `name` in the folder `dir_fd` (a descriptor of
// the verified folder), opened on first use. None when nothing is at the name.
// "project_database_file_invalid" when the entry is a symbolic link, not a regular file or a
// file with more than one hard link; "local_data_io_failed" when it cannot be examined or
// opened.
Result<std::optional<Borrowed>> descriptor_at(int dir_fd, const std::string& name);

// The same for an absolute path, reached through real folders only (the verified folder
// walk); none also when the parent folder is missing.
Result<std::optional<Borrowed>> descriptor(const std::string& path);

// How many descriptors are kept (tests).
size_t kept_count();

}  // namespace data::database::kept_files
