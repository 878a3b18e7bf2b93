// Descriptor-relative file primitives: every path is walked from "/" one component at a
// time with O_NOFOLLOW, so a symbolic link planted anywhere on the way is met as a link
// and never silently followed (no check-then-reopen window). Folders are created 0700,
// files exclusively and synced; a replacement is a synced temporary file renamed over the
// target, then the folder is synced. Failures are values (fs::Error), nothing throws.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fw::fs {

enum class Kind {
  unsafe_path,     // ".." component, a symbolic link on the way, a relative path
  not_found,       // the entry does not exist
  exists,          // an exclusive create met an existing entry
  not_regular,     // not a regular file
  multiple_links,  // a regular file with more than one hard link
  too_large,       // a read limit was exceeded
  changed,         // the file changed while it was read
  busy,            // a lock stayed held past the wait bound
  io,              // any other system failure (errno kept)
};

struct Error {
  Kind kind;
  int sys = 0;  // errno when there was one
};

template <class T>
using Result = fw::Expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Kind kind, int sys = 0) { return std::unexpected(Error{kind, sys}); }

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Links that the walk may pass although they are links: each pair is a top-level name
// ("tmp") and the exact link text it must hold ("private/tmp"). Empty by default.
struct WalkOptions {
  std::vector<std::pair<std::string, std::string>> allowed_top_links;
};

// The components of an absolute path ("/a//b/./c" -> a, b, c). Refuses an empty or
// relative path and any ".." component with unsafe_path.
Result<std::vector<std::string>> split_absolute(std::string_view path);

// Opens the directory at an absolute path, walking from "/" without following links.
// With create, missing folders are made with `mode` (a folder that another process makes
// at the same moment is fine). Errors: unsafe_path (link, ".."), not_found (without
// create), io (a non-directory on the way, permission, ...).
Result<Fd> open_dir(std::string_view path, const WalkOptions& options, bool create, mode_t mode = 0700);

// The path-safety check without opening the final entry: walks the existing part of the
// path; a missing component ends the walk successfully (the rest may be created later).
// The final entry may be anything but a symbolic link. Errors: unsafe_path, io.
Status check_path(std::string_view path, const WalkOptions& options);

// The opened parent folder of an absolute path and the final name inside it.
struct Parent {
  Fd dir;
  std::string name;
};
Result<Parent> open_parent(std::string_view path, const WalkOptions& options, bool create, mode_t mode = 0700);

// Status of dir/name; follow decides whether a final link is followed.
Result<struct stat> stat_at(int dir, const std::string& name, bool follow);

// Opens dir/name read-only without following a final link and without blocking on special
// files; it must be a regular file with exactly one link.
Result<Fd> open_regular_at(int dir, const std::string& name);

// Opens an absolute path read-only without blocking on special files (a FIFO never waits
// for a writer), following links on the way and at the end; what it opens must be a
// regular file (a folder, a FIFO or a device is not_regular). Only for inputs the user
// names outright whose folders are commonly links into a store, such as model folders a
// hub fills with links to its blobs; project files go through the walk above.
Result<Fd> open_regular_following(std::string_view path);

// Reads an open regular file whole, refusing it when its size exceeds limit (too_large)
// and when its size or modification time changes during the read (changed).
Result<std::string> read_limited(int fd, size_t limit);

// Reads an open descriptor to its end, refusing more than limit bytes (too_large). For
// files whose size says nothing (/proc, pipes): no size or change check.
Result<std::string> read_to_end(int fd, size_t limit);

// Creates dir/name exclusively (never over an existing entry, a link included), writes
// all bytes and syncs the file. A partly written file stays on failure.
Status write_new_at(int dir, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// Replaces dir/name by a synced temporary file dir/temp_name renamed over it, then syncs
// the folder. The temporary file is removed on every failure.
Status replace_at(int dir, const std::string& name, const std::string& temp_name, std::string_view bytes,
                  mode_t mode = 0600);

// Requests stable storage for an open file or folder; failures are ignored.
void sync_fd(int fd) noexcept;

// Makes every missing folder of the relative path rel below dir (mode), without following
// links, and returns the innermost one.
Result<Fd> make_dirs_at(int dir, std::string_view rel, mode_t mode = 0700);

// Names in a folder, without "." and "..", in the order the file system gives them.
Result<std::vector<std::string>> list_dir(int dir);

// Removes dir/name and, for a folder, everything inside it; links are removed, never
// followed. A missing entry is not an error.
Status remove_tree_at(int dir, const std::string& name);

Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Whether the open descriptor is still the entry dir/name (same device and inode, the name
// not followed): changed when the name now points elsewhere, not_found when it is gone.
Status check_same_entry(int fd, int dir, const std::string& name);

// Takes an exclusive whole-file lock (flock) on an open file, waiting at most `bound` for
// another holder; past it the lock is refused with busy instead of blocking for ever.
Status lock_exclusive(int fd, std::chrono::milliseconds bound);

// Random bytes from the system's generator.
Status random_bytes(void* out, size_t size);
// A random version 4 UUID in lower-case hyphenated 8-4-4-4-12 form.
Result<std::string> random_uuid_v4();

}  // namespace fw::fs
