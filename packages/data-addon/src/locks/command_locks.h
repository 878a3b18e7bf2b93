// Advisory whole-file locks (the flock kind) on small lock files: the one primitive behind
// store locks, command locks and task leases. A held lock is an open descriptor; closing it
// releases the lock, and releasing never deletes the file. Lock files are created 0600 and
// never followed through a symbolic link; the file's identity is read before and after
// locking, so a lock taken on a file that was replaced meanwhile is refused.
//
// File locks belong to open descriptors, so two descriptors of this process on one file
// conflict like two processes do. A lock held by another thread of this process (kept by a
// process-wide registry or not) is waited for, and its release wakes the waiter. Only a wait
// for a lock that the calling thread itself holds would never end; it fails at once with
// "local_data_command_lock_failed" instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_write/probe.h"

namespace data::command_locks {

enum class LockMode {
  Exclusive,     // exclusive; waits while held elsewhere
  TryExclusive,  // exclusive without waiting: "not acquired" when held elsewhere
  Shared,        // shared; waits while an exclusive lock is held elsewhere
  TryShared,     // shared without waiting: "not acquired" while an exclusive lock is held elsewhere
};

// A held lock. Move-only; dropping it closes the descriptor and so releases the lock.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const noexcept { return fd_.get(); }
  const FileIdentity& identity() const noexcept { return identity_; }
  bool exclusive() const noexcept { return exclusive_; }

 private:
  friend Result<std::optional<LockFile>> lock_file(std::string_view path, LockMode mode);
  friend Result<std::optional<LockFile>> lock_file_kept_open(std::string_view path, LockMode mode);
  LockFile(file_write::UniqueFd fd, FileIdentity identity, bool exclusive, uint64_t token) noexcept;
  void release() noexcept;

  file_write::UniqueFd fd_;
  FileIdentity identity_;
  bool exclusive_ = false;
  uint64_t token_ = 0;  // this lock's entry in the process's table of held locks
  std::string kept_path_;  // lock_file_kept_open: the path the descriptor is kept for
  uint64_t kept_round_ = 0;  // and the round of kept files it belongs to
};

// Creates the lock file when missing (0600, never through a link), checks that it is a
// regular single-link file, opens it and locks it in the mode. Returns the held lock, or none
// ("not acquired") only for TryExclusive when the lock is held elsewhere, this process
// included. Refusals: "local_data_io_failed" (creating or opening), "project_database_file_invalid"
// (a link, folder or multiply linked file at the path), "local_data_command_lock_failed" (the
// lock call failed, or waiting would never end because the calling thread holds the lock),
// "local_data_command_lock_changed" (the file at the path was replaced or removed meanwhile).
Result<std::optional<LockFile>> lock_file(std::string_view path, LockMode mode);

// lock_file for a lock file taken again and again (a project's store lock), whose folder the
// caller has checked for this request through a held root (file_write::RootWalkScope). On
// release the descriptor is unlocked and kept instead of closed; the next lock of the same
// path takes it (one user at a time), locks it and then checks that the folder is a real
// folder and that the file at the path is still that descriptor's regular single-link file.
// When any of that fails, or nothing is kept, it is lock_file itself. Same answers.
Result<std::optional<LockFile>> lock_file_kept_open(std::string_view path, LockMode mode);
// Closes every kept descriptor (a project closed: nothing of it stays open).
void close_kept_lock_files() noexcept;

}  // namespace data::command_locks
