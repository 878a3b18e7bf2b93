// File identity, probing and bounded reads: the inspection primitives every file access of
// the addon rests on. They never follow a symbolic link at the last component, accept no link
// anywhere on a directory chain they verify (every folder from "/" down must be a real
// folder), accept only regular files with exactly one hard link, and compare a file's
// identity, size and modification time before and after every read.
//
// All paths are absolute and already built by the caller (as a rule from the canonical
// project root and a path checked by relative_path.h). Failures are values; the codes are
// those of errors.h, and which code a caller sees follows the order of the checks below.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"

namespace data {

// Device and inode of a file-system entry, read without following a final symbolic link.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;

  static FileIdentity from_stat(const struct stat& st) noexcept;

  // Compact JSON {"device":D,"inode":I}, keys in that order, no spaces.
  void write_json(std::string& out) const;
  std::string to_json_text() const;
  json::Value to_value() const;
  // Reads the object form (both keys, no other key, no key twice) or the array form
  // [device, inode]; both numbers unsigned integers. Refusals: "local_data_invalid_json" with
  // the reader's text. A parsed value can no longer show a repeated key; records read from
  // text use from_json_text or a reader that refuses duplicates.
  static Result<FileIdentity> from_json_text(std::string_view text);
  static Result<FileIdentity> from_json_value(const json::Value& value);
  // "FileIdentity { device: D, inode: I }", the debug rendering stored in health records.
  std::string debug_text() const;
};

// Milliseconds since the epoch of a status record's modification time, negative before the
// epoch (1.5 s before gives -1500.0). Every time is representable on this platform.
double file_mtime_ms(const struct stat& st) noexcept;

// directory_exists: false when nothing is at the path, true for a real directory reached
// through real directories; a file or symbolic link there is "local_data_path_invalid".
Result<bool> directory_exists(std::string_view path);

}  // namespace data

namespace data::file_write {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// An absolute path cut into its parent folder and last component. Empty and "." components
// are dropped, so "/a//b/./c/" is parent "/a/b", name "c".
struct ParentAndName {
  std::string parent;
  std::string name;
};
// "invalid_project_relative_path" when the path is not absolute, "project_file_not_regular"
// when it has no last component ("/"), "local_data_path_invalid" when that component is "..".
Result<ParentAndName> split_parent(std::string_view path);

// The platform's full flush of an open file or folder to stable storage, retried while
// interrupted by a signal. "local_data_io_failed" on failure.
Result<void> full_flush(int fd);
// full_flush of every descriptor, several at a time on a few threads of their own. A journaling
// file system commits the flushes that wait together in one go, where flushes issued one after
// another wait for a commit each: a batch of new files is made durable in a few commits. Every
// descriptor is flushed whatever the others answer; the first failure in the order given is
// the answer.
Result<void> full_flush_all(std::span<const int> fds);
// Flushes a file's bytes and its size, not the rest of its metadata (times, permission bits):
// enough for a file whose only changes are appended bytes. Where the platform has the full
// flush, that one is used, since the ordinary flush there does not reach stable storage.
Result<void> data_flush(int fd);
// data_flush of every descriptor, several at a time, as full_flush_all does for full_flush.
Result<void> data_flush_all(std::span<const int> fds);

// Names in the open folder, "." and ".." left out, in the order the listing gives.
// "local_data_io_failed" when it cannot be read.
Result<std::vector<std::string>> list_directory(int dir_fd);

// Writes all the bytes at the descriptor's position, continuing after short writes and
// signals. "local_data_io_failed" on failure (the bytes before it may have been written).
Result<void> write_all(int fd, std::string_view bytes);

// The identity of the entry at the path. None when nothing exists there;
// "project_database_file_invalid" when the entry is not a regular file with exactly one hard
// link (a folder, a symbolic link, a file with two or more links); other status failures are
// "local_data_io_failed". Changes nothing.
Result<std::optional<FileIdentity>> regular_file_identity(std::string_view path);
// The same for the entry `name` inside the open folder `dir_fd`.
Result<std::optional<FileIdentity>> regular_file_identity_at(int dir_fd, std::string_view name);
// regular_file_identity's checks, answering the whole status of the one read they rest on.
Result<std::optional<struct stat>> regular_file_status(std::string_view path);

// Verifies (and with `create`, creates) the folder chain of an absolute path, from "/" down,
// one component at a time: missing folders are created with mode 0700 (before the umask),
// each one's parent flushed right after it is made (a new name is durable once its folder is
// flushed; a folder that was already there costs no flush), and every component must then be
// a real folder examined without following links.
// "local_data_path_invalid": not absolute, a ".." component, or a component that is a file or
// a symbolic link. "local_data_io_failed": a status that cannot be read (a missing folder when
// `create` is off included) or a creation failure other than "already exists".
Result<void> create_private_dirs(std::string_view path, bool create);
// The same walk, done with openat from "/" so that no component can be swapped for a link
// between check and use; returns a close-on-exec descriptor of the last folder that serves as
// the folder of *at calls (openat, fstatat, renameat...), not for reading or flushing. File
// operations that follow are made relative to it.
Result<UniqueFd> open_private_dirs(std::string_view path, bool create);

// While one is alive on this thread (one save, under the project's command lock), the walks
// of open_private_dirs for paths under `root` start from the root's folder, walked and
// checked once when the scope opened, instead of from "/": every file of the operation
// reuses that one check of the folders above and of the root itself. Without a usable root
// (missing, a link on the way) nothing is held and walks start from "/" as always. Scopes
// nest; only the outermost one holds a root.
class RootWalkScope {
 public:
  explicit RootWalkScope(std::string_view root);
  // The same hold on a descriptor of the root's folder that the caller checked just now as the
  // walk from "/" would (the folder is at `root`, reached through real folders only), so that
  // the scope costs no walk of its own. An inner scope drops the descriptor and holds nothing.
  RootWalkScope(std::string_view root, UniqueFd checked_dir);
  ~RootWalkScope();
  RootWalkScope(const RootWalkScope&) = delete;
  RootWalkScope& operator=(const RootWalkScope&) = delete;

 private:
  bool owner_ = false;
};

// While one is alive on this thread, walks of open_private_dirs for paths under `folder` start
// from `dir` (a descriptor of that folder the caller opened by such a walk and keeps open for
// the scope's life) instead of walking the folders above it again. For a private folder the
// caller made and nobody else renames: a publication's own folder, whose every file is
// reached by a walk. Scopes nest; the innermost one whose folder holds the path serves it, and
// a held root serves what lies outside it. A null `dir` holds nothing.
class FolderWalkScope {
 public:
  FolderWalkScope(std::string_view folder, const UniqueFd* dir);
  ~FolderWalkScope();
  FolderWalkScope(const FolderWalkScope&) = delete;
  FolderWalkScope& operator=(const FolderWalkScope&) = delete;

 private:
  struct Held;
  Held* held_ = nullptr;
};

// While one is alive on this thread, every folder below "/" that a walk of open_private_dirs
// opens stays open, and a later walk to it or below it starts there instead of walking and
// checking the folders above it again; resolve_project_relative_path takes a folder kept so
// for the real folder its walk found. For one operation over many files of a few folders (a
// renumbering, a publication's changes and its clean-up): the folders are checked once, as
// a held root is. A rename or removal of a folder this process makes through the file
// primitives or a publication forgets every folder kept (forget_walked_folders), so that no
// kept descriptor stands for a path that now names another folder or none. Scopes nest; only
// the outermost one keeps folders.
class WalkedFolderScope {
 public:
  WalkedFolderScope();
  ~WalkedFolderScope();
  WalkedFolderScope(const WalkedFolderScope&) = delete;
  WalkedFolderScope& operator=(const WalkedFolderScope&) = delete;

 private:
  bool owner_ = false;
};
void forget_walked_folders() noexcept;
// The descriptor of the folder at `path` (an absolute path spelled without "." or empty
// components) when a WalkedFolderScope of this thread keeps it, borrowed for *at calls while
// the scope lives; -1 otherwise.
int walked_folder_descriptor(std::string_view path);

// The held root's own path when `path` names exactly the folder a RootWalkScope of this thread
// holds (spelled with extra "/" or "." or not): that folder was reached from "/" through real
// folders only, so this text is what resolving `path` through the system would give, and the
// scope's one check stands in for it. None otherwise.
std::optional<std::string> held_root_path(std::string_view path);
// The descriptor of that held folder when `path` names it as held_root_path says, borrowed for
// *at calls made in it while the scope lives (never closed by the caller); -1 otherwise.
int held_root_descriptor(std::string_view path);

// create_private_dirs on the path's parent. "invalid_project_relative_path" when the path is
// not absolute, "project_file_not_regular" when it has no parent.
Result<void> ensure_parent_directories(std::string_view path, bool create);

// Whether the path's parent folder exists: walks up to the nearest existing ancestor, which
// must be (with everything above it) a real folder chain. Errors as ensure_parent_directories
// plus "local_data_path_invalid" and "local_data_io_failed".
Result<bool> check_ancestors(std::string_view path);

// Whether an entry exists at the path (the check before writes): false when it or its parent
// is missing; true for a real folder or a regular single-link file. A symbolic link or other
// special file is "project_file_not_regular"; a file with several links
// "project_database_file_invalid"; a linked ancestor "local_data_path_invalid".
Result<bool> probe_path(std::string_view path);

// The identity of a real folder reached through real folders; none when nothing is there;
// "local_data_path_invalid" for anything else.
Result<std::optional<FileIdentity>> probe_identity(std::string_view path);

// Before a folder tree is moved or deleted: every entry below it must be a real folder or a
// regular single-link file ("project_file_not_regular" for links and special files,
// "project_database_file_invalid" for multiply linked files).
Result<void> ensure_tree_regular(std::string_view path);

// Opens a regular single-link file read-only, close-on-exec, without following links; the
// caller owns the descriptor. None when the file or its parent folder is missing.
// "project_file_changed" when the entry at the path changed while it was being opened.
Result<std::optional<UniqueFd>> open_regular_file(std::string_view path);

// The bytes of a file and its status taken on the open file before reading.
struct FileBytes {
  std::string bytes;
  struct stat status;
};
// Reads a whole file, refusing one larger than `limit` bytes ("project_file_too_large"; a size
// equal to the limit is read) and never reading more than limit + 1 bytes. None when missing.
// "project_file_changed" when the identity, size or modification time changed during the read.
Result<std::optional<FileBytes>> read_file_limited(std::string_view path, std::optional<uint64_t> limit);
// The same for the entry `name` of the open folder `dir_fd` (readers of many files in one
// folder check the folder chain once, when they open the folder).
Result<std::optional<FileBytes>> read_file_limited_at(int dir_fd, std::string_view name, std::optional<uint64_t> limit);
// The entry `name` of the open folder `dir_fd` as one step of a listing that took its status
// without following a link (`listed`) and checks the folder tree again once done (a
// fingerprint taken before and after). The file opened must be the one listed, unchanged
// (device, inode, size, modification and change time), and stay so while read:
// "project_file_changed" otherwise; none when it is gone. A listed status that is not a
// regular single-link file is "project_database_file_invalid". The name is not looked up
// again after the open: the caller's later check sees a file put in its place, and a
// listing of thousands of files saves those lookups.
Result<std::optional<FileBytes>> read_listed_file_at(int dir_fd, std::string_view name, const struct stat& listed,
                                                     std::optional<uint64_t> limit);

// Whether a file holds exactly `expected`, compared through one 64 KiB buffer with the checks
// of read_file_limited (a file of another size is not read at all). None when missing. For a
// reader that keeps the bytes of a large file it read before: an equal file is not read into
// a copy of its own.
Result<std::optional<bool>> file_equals_checked(std::string_view path, std::string_view expected);

// The SHA-256 of a file (64 lower-case hex digits), streamed through one 64 KiB buffer, with
// the checks of read_file_limited (without a size limit). None when missing.
struct FileDigest {
  std::string sha256_hex;
  struct stat status;
};
Result<std::optional<FileDigest>> hash_file_checked(std::string_view path);
// The same for the entry `name` of the open folder `dir_fd` (used by tree walks).
Result<std::optional<FileDigest>> hash_file_at(int dir_fd, std::string_view name);

// The file's content must have exactly this digest (compared byte for byte, so upper-case hex
// never matches); a missing file or another digest is "project_source_changed".
Result<void> verify_file_hash(std::string_view path, std::string_view expected_sha256_hex);

}  // namespace data::file_write
