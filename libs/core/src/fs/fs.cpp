// Descriptor-relative file primitives; see fs.h for the rules every caller relies on.
#include "fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace fw::fs {
namespace {

// O_NOFOLLOW guards only the last component of a path, so the walks below open one name at a time
// with these flags. O_DIRECTORY makes anything that is not a folder fail at open.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<Fd> open_root() {
  int fd;
  do fd = ::open("/", kDirFlags); while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Kind::io, errno);
  return Fd(fd);
}

// On Linux a symlink opened with both O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, the same
// error a plain file gives. This lookup tells the two apart; a failed stat counts as "not a link".
bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The link text of dir/name when it is one of the allowed top-level links (only at the
// root folder), else empty.
std::vector<std::string> allowed_link_target(int dir, bool at_root, const std::string& name,
                                             const WalkOptions& options) {
  if (!at_root) return {};
  for (const auto& [top, text] : options.allowed_top_links) {
    if (top != name) continue;
    char buf[4096];
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
    // readlinkat cuts long text silently and adds no terminator, so a completely filled buffer is
    // treated as possibly cut and refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    // Compared component by component: "private//tmp/" equals "private/tmp".
    auto want = split_absolute("/" + text);
    auto got = split_absolute("/" + std::string(buf, static_cast<size_t>(n)));
    // The slash added above only satisfies split_absolute, so a link whose own text is absolute
    // must be refused here. A ".." in either text makes the split fail and ends here too.
    if (buf[0] == '/' || !want || !got || *want != *got) return {};
    return *got;
  }
  return {};
}

// One step of the walk: opens dir/name as a folder (creating it when asked). Allowed top
// links are entered through their fixed text, itself walked without following links.
Result<Fd> step(int dir, bool at_root, const std::string& name, const WalkOptions& options, bool create,
                mode_t mode) {
  // Each round either returns or has just seen the folder missing and made it. The bound ends the
  // loop when someone else keeps deleting the folder between mkdirat and openat; the caller then
  // gets EAGAIN.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd;
    do fd = ::openat(dir, name.c_str(), kDirFlags); while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Fd(fd);
    const int e = errno;
    if (e == ENOENT) {
      if (!create) return fail(Kind::not_found, e);
      // EEXIST means another creator won the race. The next round opens the entry with the same
      // flags, so a link or a file put there is still caught.
      if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return fail(Kind::io, errno);
      continue;  // open what now exists (ours or a concurrent creator's)
    }
    if (e == ELOOP || (e == ENOTDIR && is_link_at(dir, name))) {
      auto target = allowed_link_target(dir, at_root, name, options);
      if (target.empty()) return fail(Kind::unsafe_path, e);
      Fd cur;
      int base = dir;
      for (const auto& part : target) {
        // Passing at_root as false means a link inside the target is refused rather than expanded,
        // so the recursion goes one level deep. Passing create as false means a missing target is
        // reported as not_found, not made.
        auto next = step(base, false, part, options, false, mode);
        if (!next) return next;
        // The next folder is already open when the assignment closes the previous one, so base
        // never refers to a closed descriptor while in use. The caller's dir is only borrowed and
        // stays open.
        cur = std::move(*next);
        base = cur.get();
      }
      return cur;
    }
    return fail(Kind::io, e);
  }
  return fail(Kind::io, EAGAIN);
}

}  // namespace

// Closes the descriptor held so far, then leaves the source at -1 so that exactly one object
// closes each descriptor. Without the self-check, a self-move would close the descriptor and keep
// its number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Works on text alone, without touching the disk. Empty parts and "." are dropped, so "/a//./b/"
// gives {"a", "b"} and "/" gives an empty list. ".." is an error instead of being resolved, since
// its meaning depends on what the earlier parts are on disk.
Result<std::vector<std::string>> split_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(Kind::unsafe_path);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part == "..") return fail(Kind::unsafe_path);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// Holds one folder at a time and opens each part relative to it, so renaming an ancestor during
// the walk cannot redirect the later steps. "/" returns the root itself. With create set, folders
// made before a failure stay in place.
Result<Fd> open_dir(std::string_view path, const WalkOptions& options, bool create, mode_t mode) {
  auto parts = split_absolute(path);
  if (!parts) return std::unexpected(parts.error());
  auto cur = open_root();
  if (!cur) return cur;
  bool at_root = true;
  for (const auto& part : *parts) {
    auto next = step(cur->get(), at_root, part, options, create, mode);
    if (!next) return next;
    *cur = std::move(*next);
    at_root = false;
  }
  return cur;
}

// Succeeds when nothing on the path is a forbidden link; the path need not exist. For "/a/b/c" it
// walks a and b, then looks at c without opening it. The answer holds only for the moment of the
// call, as no descriptor is kept.
Status check_path(std::string_view path, const WalkOptions& options) {
  auto parts = split_absolute(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return {};
  auto cur = open_root();
  if (!cur) return std::unexpected(cur.error());
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = step(cur->get(), i == 0, (*parts)[i], options, false, 0700);
    if (!next) {
      // Nothing can exist below a missing folder, so there is no link left to find.
      if (next.error().kind == Kind::not_found) return {};
      return std::unexpected(next.error());
    }
    *cur = std::move(*next);
  }
  const std::string& leaf = parts->back();
  struct stat st;
  if (::fstatat(cur->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Kind::io, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    // An allowed link counts only directly under the root, which for the leaf means a path of a
    // single part.
    if (parts->size() == 1 && !allowed_link_target(cur->get(), true, leaf, options).empty()) return {};
    return fail(Kind::unsafe_path);
  }
  return {};
}

// For "/a/b/c" returns b opened and the leaf "c", which is neither checked nor required to exist.
// "/" has no leaf and is refused. The caller passes both to the *_at functions, so the path is not
// resolved a second time.
Result<Parent> open_parent(std::string_view path, const WalkOptions& options, bool create, mode_t mode) {
  auto parts = split_absolute(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return fail(Kind::unsafe_path);
  std::string leaf = parts->back();
  parts->pop_back();
  auto cur = open_root();
  if (!cur) return std::unexpected(cur.error());
  bool at_root = true;
  for (const auto& part : *parts) {
    auto next = step(cur->get(), at_root, part, options, create, mode);
    if (!next) return std::unexpected(next.error());
    *cur = std::move(*next);
    at_root = false;
  }
  return Parent{std::move(*cur), std::move(leaf)};
}

Result<struct stat> stat_at(int dir, const std::string& name, bool follow) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno == ENOENT ? Kind::not_found : Kind::io, errno);
  }
  return st;
}

Result<Fd> open_regular_at(int dir, const std::string& name) {
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check that
  // rejects it can only run once the open has returned.
  do fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return fail(Kind::unsafe_path, e);
    return fail(e == ENOENT ? Kind::not_found : Kind::io, e);
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Kind::io, errno);
  if (!S_ISREG(st.st_mode)) return fail(Kind::not_regular);
  // A second hard link would let the same content be reached and changed under another name. A
  // count of 0, a file unlinked since the open, fails here as well.
  if (st.st_nlink != 1) return fail(Kind::multiple_links);
  return file;
}

// Unlike open_regular_at, lets the kernel resolve links and ".." anywhere in the path and accepts
// any number of hard links. Only the absolute form and the regular type are enforced.
Result<Fd> open_regular_following(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(Kind::unsafe_path);
  const std::string p(path);
  int fd;
  do fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    return fail(e == ENOENT ? Kind::not_found : Kind::io, e);
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Kind::io, errno);
  if (!S_ISREG(st.st_mode)) return fail(Kind::not_regular);
  return file;
}

// Returns the content only if size and modification time are the same before and after the read.
// Reading starts at the descriptor's current offset, so pass one at the start of the file;
// otherwise the byte count falls short of the size and gives changed.
Result<std::string> read_limited(int fd, size_t limit) {
  struct stat before;
  if (::fstat(fd, &before) != 0) return fail(Kind::io, errno);
  if (static_cast<unsigned long long>(before.st_size) > limit) return fail(Kind::too_large);
  std::string out;
  // The spare byte lets end of file show without growing the buffer: a 10-byte file gets 11 bytes,
  // the first read returns 10 and the next returns 0.
  out.resize(std::min<size_t>(static_cast<size_t>(before.st_size), limit) + 1);
  size_t got = 0;
  while (got < limit + 1) {
    if (got == out.size()) out.resize(std::min(limit + 1, out.size() * 2 + 4096));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::io, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  struct stat after;
  if (::fstat(fd, &after) != 0) return fail(Kind::io, errno);
  const bool same_time = after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  if (got != static_cast<size_t>(before.st_size) || after.st_size != before.st_size || !same_time) {
    return fail(Kind::changed);
  }
  return out;
}

// Needs no size beforehand, so it also suits pipes. The limit is tested before appending: exactly
// limit bytes pass, one more gives too_large.
Result<std::string> read_to_end(int fd, size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::io, errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return fail(Kind::too_large);
    out.append(buffer, static_cast<size_t>(n));
  }
}

// O_EXCL ensures an existing entry is never opened or overwritten; it gives exists. A failure
// after the open leaves the partial file behind for the caller to remove, as replace_at does.
Status write_new_at(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno == EEXIST ? Kind::exists : Kind::io, errno);
  Fd file(fd);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::io, errno);
    }
    done += static_cast<size_t>(n);
  }
  int rc;
  do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Kind::io, errno);
  // release() gives up ownership first, so the destructor does not close the number again, and
  // close can report its own error.
  if (::close(file.release()) != 0) return fail(Kind::io, errno);
  return {};
}

// Readers of name see the old content or the new, never a part, because the bytes are synced under
// temp_name before the rename within the same folder.
Status replace_at(int dir, const std::string& name, const std::string& temp_name, std::string_view bytes,
                  mode_t mode) {
  auto written = write_new_at(dir, temp_name, bytes, mode);
  if (!written) {
    // With exists, the temp file was there before this call and may belong to another writer, so
    // it is left alone.
    if (written.error().kind != Kind::exists) ::unlinkat(dir, temp_name.c_str(), 0);
    return written;
  }
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    return fail(Kind::io, e);
  }
  // Syncing the folder makes the rename itself last through a crash. Its result is not reported,
  // since the new content is already in place.
  sync_fd(dir);
  return {};
}

void sync_fd(int fd) noexcept {
  int rc;
  do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
}

// Opening "." yields a descriptor of its own, so dir stays the caller's and an empty rel simply
// returns the same folder again. A leading slash is ignored, and default options with at_root
// false mean no link is entered. Parts are checked as they are reached, so folders made before a
// failure remain.
Result<Fd> make_dirs_at(int dir, std::string_view rel, mode_t mode) {
  int fd;
  do fd = ::openat(dir, ".", kDirFlags); while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Kind::io, errno);
  Fd cur(fd);
  size_t i = 0;
  while (i <= rel.size()) {
    const size_t j = rel.find('/', i);
    const std::string part(rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (part == "..") return fail(Kind::unsafe_path);
    if (!part.empty() && part != ".") {
      auto next = step(cur.get(), false, part, WalkOptions{}, true, mode);
      if (!next) return next;
      cur = std::move(*next);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return cur;
}

Result<std::vector<std::string>> list_dir(int dir) {
  int fd;
  // A fresh open has its own read position, so the listing starts at the first entry, and closedir
  // can close it without touching the caller's dir.
  do fd = ::openat(dir, ".", kDirFlags); while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Kind::io, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return fail(Kind::io, e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return fail(Kind::io, e);
      return names;
    }
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

// Removes a file, a link itself (not its target) or a whole folder, and treats an entry already
// gone as success. It stops at the first error, leaving the rest in place. Each level of nesting
// keeps one descriptor open.
Status remove_tree_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Kind::io, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd;
    // If the folder was swapped for a link since the stat, O_NOFOLLOW makes this open fail, so
    // nothing behind the link is deleted.
    do fd = ::openat(dir, name.c_str(), kDirFlags); while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Kind::io, errno);
    Fd sub(fd);
    auto names = list_dir(sub.get());
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = remove_tree_at(sub.get(), n); !r) return r;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Kind::io, errno);
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Kind::io, errno);
  return {};
}

// Follows renameat: an existing file at the target is replaced, and a move between file systems
// fails as io. The folders are not synced here.
Status rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    return fail(errno == ENOENT ? Kind::not_found : Kind::io, errno);
  }
  return {};
}

// Device and inode together identify a file, so this detects that name was replaced after fd was
// opened. A link now standing at name also counts as changed.
Status check_same_entry(int fd, int dir, const std::string& name) {
  struct stat open_st, named_st;
  if (::fstat(fd, &open_st) != 0) return fail(Kind::io, errno);
  if (::fstatat(dir, name.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno == ENOENT ? Kind::not_found : Kind::io, errno);
  }
  if (open_st.st_dev != named_st.st_dev || open_st.st_ino != named_st.st_ino) return fail(Kind::changed);
  return {};
}

// Polls, because a blocking flock has no timeout. Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, the
// last cut to the time left, after which one more try is made. A bound of zero tries once. The
// lock belongs to the open file, so closing its last descriptor releases it.
Status lock_exclusive(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(Kind::io, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(Kind::busy, EWOULDBLOCK);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Kind::io, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> random_uuid_v4() {
  unsigned char b[16];
  if (auto r = random_bytes(b, sizeof b); !r) return std::unexpected(r.error());
  // Sets the version digit to 4 and, on the next line, the two variant bits to 10: 0xAB becomes
  // 0x4B, 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator that snprintf writes.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

}  // namespace fw::fs
