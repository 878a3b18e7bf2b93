// The folder shim (see sqlite_folder_vfs.h). The default unix VFS makes its system calls
// through a replaceable table; the shim replaces open, access, stat, lstat and unlink with
// versions that, for a path whose folder is one we hold, act relative to the held descriptor
// (never following a link at the last component), and pass every other path through to the
// original call. Held folders are keyed by the exact folder text we gave SQLite, so only the
// names built by hold_folder (and the "-wal", "-shm" and "-journal" names SQLite derives
// from them by appending a suffix) are affected. It also replaces close, and notes for every
// descriptor SQLite opens which file it is and which held folder it came through, so that a
// folder is kept while SQLite still has files open through it and a kept read descriptor
// (store_kept_files.h) is closed only when SQLite has no descriptor of its file. Its positioned
// write starts the writeback of a file every few megabytes (see kWritebackStart), and gathers
// the writes of a GatheredWrites into runs (reads, status and truncation of a file write its
// gathered run first).
#include "store/sqlite_folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "file_write/errors.h"

namespace data::sqlite::folder_vfs {
namespace {

using OpenFn = int (*)(const char*, int, int);
using CloseFn = int (*)(int);
using AccessFn = int (*)(const char*, int);
using StatFn = int (*)(const char*, struct stat*);
using UnlinkFn = int (*)(const char*);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using FstatFn = int (*)(int, struct stat*);
using FtruncateFn = int (*)(int, off_t);

// Early writeback. A large transaction writes megabytes to the log, its checkpoint as many to
// the database, and each then waits in one flush for the disk to take all of them. Once a
// descriptor has had this many bytes written since the last start, the disk is told to start
// writing the file's dirty pages (sync_file_range with SYNC_FILE_RANGE_WRITE alone: it neither
// waits nor reads or clears a write error), so it works while SQLite builds the next pages and
// the flush finds most of them written. That is what the kernel's own flusher may do to any
// dirty page at any moment; durability still comes only from the flushes SQLite makes.
constexpr uint64_t kWritebackStart = 8u << 20;
constexpr int kWritebackFds = 4096;  // descriptors above this are left to the kernel
std::atomic<uint64_t> unstarted_bytes[kWritebackFds];
std::atomic<uint64_t> writeback_starts_made{0};

void forget_written(int fd) {
  if (fd >= 0 && fd < kWritebackFds) unstarted_bytes[fd].store(0, std::memory_order_relaxed);
}

struct HeldFolder {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  size_t pins = 0;   // FolderHolds alive
  size_t files = 0;  // descriptors SQLite opened through this folder and has not closed
};

// A descriptor SQLite opened: its file and, when it was reached through a held folder, that
// folder's key.
struct OpenFile {
  std::optional<FileId> file;
  std::string folder;
};

struct State {
  std::shared_mutex mu;
  std::map<std::string, HeldFolder, std::less<>> folders;
  std::map<int, OpenFile> open_files;    // by descriptor
  std::map<FileId, size_t> open_counts;  // SQLite's open descriptors per file
  std::atomic<LastCloseListener> listener{nullptr};
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs shim{};
  OpenFn real_open = nullptr;
  CloseFn real_close = nullptr;
  AccessFn real_access = nullptr;
  StatFn real_stat = nullptr;
  StatFn real_lstat = nullptr;
  UnlinkFn real_unlink = nullptr;
  PwriteFn real_pwrite = nullptr;
  PreadFn real_pread = nullptr;
  FstatFn real_fstat = nullptr;
  FtruncateFn real_ftruncate = nullptr;
  int registered = SQLITE_ERROR;
};

State& state() {
  static State* s = new State;  // never destroyed: connections may outlive static teardown
  return *s;
}

FileId id_of(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// Closes and forgets a held folder nobody needs any more. Called with the lock held.
void drop_if_unused(State& s, std::map<std::string, HeldFolder, std::less<>>::iterator found) {
  if (found->second.pins != 0 || found->second.files != 0) return;
  ::close(found->second.fd);
  s.folders.erase(found);
}

// A path split at its last "/": the held folder's descriptor and the last component, or
// the folder itself (empty name) when the path is a held folder.
struct Resolved {
  std::shared_lock<std::shared_mutex> lock;
  int fd = -1;
  const std::string* key = nullptr;
  std::string name;
};

bool resolve(const char* path, Resolved& out) {
  if (path == nullptr) return false;
  State& s = state();
  std::string_view p(path);
  std::shared_lock lock(s.mu);
  if (s.folders.empty()) return false;
  if (auto whole = s.folders.find(p); whole != s.folders.end()) {
    out.fd = whole->second.fd;
    out.key = &whole->first;
    out.name.clear();
    out.lock = std::move(lock);
    return true;
  }
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == p.size()) return false;
  auto found = s.folders.find(p.substr(0, slash));
  if (found == s.folders.end()) return false;
  out.fd = found->second.fd;
  out.key = &found->first;
  out.name.assign(p.substr(slash + 1));
  out.lock = std::move(lock);
  return true;
}

// Takes note of a descriptor SQLite has just opened, before SQLite can lock anything
// through it.
void note_open(int fd, std::string folder) {
  State& s = state();
  std::optional<FileId> file;
  struct stat st;
  if (::fstat(fd, &st) == 0) file = id_of(st);
  std::unique_lock lock(s.mu);
  if (!folder.empty()) {
    auto held = s.folders.find(folder);
    if (held != s.folders.end()) ++held->second.files;
    else folder.clear();
  }
  if (file) ++s.open_counts[*file];
  // A number still listed belongs to a descriptor closed behind SQLite's back; it is
  // forgotten (its counts stay, which only keeps things open longer).
  s.open_files.insert_or_assign(fd, OpenFile{file, std::move(folder)});
}

int held_open(const char* path, int flags, int mode) {
  int fd;
  std::string folder;
  {
    Resolved r;
    if (!resolve(path, r)) {
      fd = state().real_open(path, flags, mode);
    } else {
      fd = r.name.empty() ? ::openat(r.fd, ".", flags, mode) : ::openat(r.fd, r.name.c_str(), flags | O_NOFOLLOW, mode);
      if (fd >= 0) folder = *r.key;
    }
  }
  if (fd >= 0) {
    forget_written(fd);
    note_open(fd, std::move(folder));
  }
  return fd;
}

ssize_t counted_pwrite(int fd, const void* data, size_t size, off_t offset) {
  ssize_t written = state().real_pwrite(fd, data, size, offset);
  if (written > 0 && fd >= 0 && fd < kWritebackFds) {
    auto& unstarted = unstarted_bytes[fd];
    const auto bytes = static_cast<uint64_t>(written);
    if (unstarted.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kWritebackStart) {
      unstarted.store(0, std::memory_order_relaxed);
      int saved = errno;
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      writeback_starts_made.fetch_add(1, std::memory_order_relaxed);
      errno = saved;
    }
  }
  return written;
}

// The gather of this thread (GatheredWrites): SQLite's descriptors of the gathered file, and
// the run of bytes copied for one of them and not yet written. The buffer is kept for the
// thread's next gather (a host loading a store gathers once a batch).
constexpr size_t kGatherBytes = size_t{256} << 10;
struct Gather {
  bool active = false;
  std::vector<int> fds;
  std::unique_ptr<uint8_t[]> buffer;
  int fd = -1;
  off_t start = 0;
  size_t used = 0;
  int error = 0;  // the first write of a run that failed, for finish()
};
thread_local Gather t_gather;
std::atomic<uint64_t> gathered_runs_written{0};

// Writes the gathered run whole; 0 or the errno of the write that failed (nothing written
// counts as a full disk, as SQLite counts a short write), which finish() reports too, even
// when the call that wrote the run could not (a close). The run is dropped either way.
int write_run(Gather& g) {
  size_t done = 0;
  int error = 0;
  while (done < g.used) {
    ssize_t n = counted_pwrite(g.fd, g.buffer.get() + done, g.used - done, g.start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  g.used = 0;
  g.fd = -1;
  gathered_runs_written.fetch_add(1, std::memory_order_relaxed);
  if (error != 0 && g.error == 0) g.error = error;
  return error;
}

// Before any other call on a descriptor with a gathered run, the run is written; false with
// errno set when that failed (the call then fails with it).
bool settle_run(int fd) {
  Gather& g = t_gather;
  if (g.used == 0 || g.fd != fd) return true;
  if (int e = write_run(g); e != 0) {
    errno = e;
    return false;
  }
  return true;
}

ssize_t held_pwrite(int fd, const void* data, size_t size, off_t offset) {
  Gather& g = t_gather;
  if (!g.active || std::find(g.fds.begin(), g.fds.end(), fd) == g.fds.end()) {
    // A write elsewhere goes after the gathered run, as it came after it.
    if (g.used != 0) {
      if (int e = write_run(g); e != 0) {
        errno = e;
        return -1;
      }
    }
    return counted_pwrite(fd, data, size, offset);
  }
  if (g.used != 0 && fd == g.fd && offset == g.start + static_cast<off_t>(g.used) && size <= kGatherBytes - g.used) {
    std::memcpy(g.buffer.get() + g.used, data, size);
    g.used += size;
    return static_cast<ssize_t>(size);
  }
  if (g.used != 0) {
    if (int e = write_run(g); e != 0) {
      errno = e;
      return -1;
    }
  }
  if (size >= kGatherBytes) return counted_pwrite(fd, data, size, offset);
  std::memcpy(g.buffer.get(), data, size);
  g.fd = fd;
  g.start = offset;
  g.used = size;
  return static_cast<ssize_t>(size);
}

ssize_t held_pread(int fd, void* data, size_t size, off_t offset) {
  if (!settle_run(fd)) return -1;
  return state().real_pread(fd, data, size, offset);
}

int held_fstat(int fd, struct stat* st) {
  if (!settle_run(fd)) return -1;
  return state().real_fstat(fd, st);
}

int held_ftruncate(int fd, off_t size) {
  if (!settle_run(fd)) return -1;
  return state().real_ftruncate(fd, size);
}

int held_close(int fd) {
  (void)settle_run(fd);
  State& s = state();
  std::optional<FileId> last;
  {
    std::unique_lock lock(s.mu);
    if (auto found = s.open_files.find(fd); found != s.open_files.end()) {
      if (found->second.file) {
        auto count = s.open_counts.find(*found->second.file);
        if (count != s.open_counts.end() && --count->second == 0) {
          last = count->first;
          s.open_counts.erase(count);
        }
      }
      if (!found->second.folder.empty()) {
        if (auto held = s.folders.find(found->second.folder); held != s.folders.end()) {
          --held->second.files;
          drop_if_unused(s, held);
        }
      }
      s.open_files.erase(found);
    }
  }
  forget_written(fd);
  int rc = s.real_close(fd);
  if (last) {
    if (LastCloseListener listener = s.listener.load()) listener(*last);
  }
  return rc;
}

int held_access(const char* path, int mode) {
  Resolved r;
  if (!resolve(path, r)) return state().real_access(path, mode);
  return ::faccessat(r.fd, r.name.empty() ? "." : r.name.c_str(), mode, 0);
}

int held_status(const char* path, struct stat* st, StatFn real) {
  Resolved r;
  if (!resolve(path, r)) return real(path, st);
  if (r.name.empty()) return ::fstatat(r.fd, "", st, AT_EMPTY_PATH);
  return ::fstatat(r.fd, r.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int held_stat(const char* path, struct stat* st) { return held_status(path, st, state().real_stat); }
int held_lstat(const char* path, struct stat* st) { return held_status(path, st, state().real_lstat); }

int held_unlink(const char* path) {
  Resolved r;
  if (!resolve(path, r)) return state().real_unlink(path);
  if (r.name.empty()) {
    errno = EISDIR;
    return -1;
  }
  return ::unlinkat(r.fd, r.name.c_str(), 0);
}

// A name in a held folder is already absolute and free of links below the folder: it is
// used as it stands, so that the system calls above recognise it.
int held_full_pathname(sqlite3_vfs*, const char* name, int n_out, char* out) {
  Resolved r;
  if (resolve(name, r)) {
    size_t length = std::strlen(name);
    if (length + 1 > static_cast<size_t>(n_out)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  sqlite3_vfs* base = state().base;
  return base->xFullPathname(base, name, n_out, out);
}

bool replace_call(sqlite3_vfs* base, const char* name, sqlite3_syscall_ptr replacement) {
  return base->xSetSystemCall(base, name, replacement) == SQLITE_OK;
}

// Puts `hook` in place of the first of `names` that this build of SQLite makes, keeping the
// real call in `real` (left unset where it makes none of them). False only when a call it makes
// could not be replaced.
template <typename Fn>
bool hook_first_of(sqlite3_vfs* base, std::initializer_list<const char*> names, Fn& real, Fn hook) {
  for (const char* name : names) {
    auto found = reinterpret_cast<Fn>(base->xGetSystemCall(base, name));
    if (found == nullptr) continue;
    real = found;
    return replace_call(base, name, reinterpret_cast<sqlite3_syscall_ptr>(hook));
  }
  return true;
}

int register_shim() {
  State& s = state();
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 3 || base->xGetSystemCall == nullptr) return SQLITE_ERROR;
  s.base = base;
  s.real_open = reinterpret_cast<OpenFn>(base->xGetSystemCall(base, "open"));
  s.real_close = reinterpret_cast<CloseFn>(base->xGetSystemCall(base, "close"));
  s.real_access = reinterpret_cast<AccessFn>(base->xGetSystemCall(base, "access"));
  s.real_stat = reinterpret_cast<StatFn>(base->xGetSystemCall(base, "stat"));
  s.real_lstat = reinterpret_cast<StatFn>(base->xGetSystemCall(base, "lstat"));
  s.real_unlink = reinterpret_cast<UnlinkFn>(base->xGetSystemCall(base, "unlink"));
  if (!s.real_open || !s.real_close || !s.real_access || !s.real_stat || !s.real_lstat || !s.real_unlink) {
    return SQLITE_ERROR;
  }
  // close before open: a descriptor opened through the shim is always seen closing.
  bool replaced = replace_call(base, "close", reinterpret_cast<sqlite3_syscall_ptr>(&held_close)) &&
                  replace_call(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&held_open)) &&
                  replace_call(base, "access", reinterpret_cast<sqlite3_syscall_ptr>(&held_access)) &&
                  replace_call(base, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&held_stat)) &&
                  replace_call(base, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&held_lstat)) &&
                  replace_call(base, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&held_unlink));
  if (!replaced) return SQLITE_ERROR;
  // SQLite writes at an offset through one of these, whichever its build uses (none: it seeks
  // and writes, and the writeback is left to the kernel). Reads, status and truncation write a
  // gathered run of their descriptor first; a build without one of these calls cannot gather:
  // GatheredWrites then passes every write through.
  if (!hook_first_of(base, {"pwrite64", "pwrite"}, s.real_pwrite, &held_pwrite) ||
      !hook_first_of(base, {"pread64", "pread"}, s.real_pread, &held_pread) ||
      !hook_first_of(base, {"fstat"}, s.real_fstat, &held_fstat) ||
      !hook_first_of(base, {"ftruncate"}, s.real_ftruncate, &held_ftruncate))
    return SQLITE_ERROR;
  s.shim = *base;
  s.shim.pNext = nullptr;
  s.shim.zName = kName;
  s.shim.xFullPathname = &held_full_pathname;
  return sqlite3_vfs_register(&s.shim, 0);
}

}  // namespace

Result<void> install() {
  static std::once_flag once;
  State& s = state();
  std::call_once(once, [&] { s.registered = register_shim(); });
  if (s.registered != SQLITE_OK) return fail(file_write::kIoFailed, "the SQLite folder shim could not be registered");
  return {};
}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

FolderHold::~FolderHold() { release(); }

void FolderHold::release() noexcept {
  if (key_.empty()) return;
  State& s = state();
  std::unique_lock lock(s.mu);
  if (auto found = s.folders.find(key_); found != s.folders.end()) {
    --found->second.pins;
    drop_if_unused(s, found);
  }
  key_.clear();
}

Result<HeldName> hold_folder(const std::string& folder, int dir_fd, const std::string& name) {
  TRY(install());
  State& s = state();

  std::string key = std::filesystem::path(folder).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key.empty() || key.front() != '/' || key == "/") return fail(file_write::kPathInvalid);
  if (name.empty() || name.find('/') != std::string::npos) return fail(file_write::kPathInvalid);

  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return file_write::fail_errno();
  {
    std::unique_lock lock(s.mu);
    auto found = s.folders.find(key);
    if (found == s.folders.end() || found->second.device != st.st_dev || found->second.inode != st.st_ino) {
      int kept = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
      if (kept < 0) return file_write::fail_errno();
      if (found != s.folders.end()) {
        // Another folder now stands at this path: names there resolve to it from now on,
        // for the connections that already hold the path as well.
        ::close(found->second.fd);
        found->second.fd = kept;
        found->second.device = st.st_dev;
        found->second.inode = st.st_ino;
      } else {
        found = s.folders.emplace(key, HeldFolder{kept, st.st_dev, st.st_ino}).first;
      }
    }
    ++found->second.pins;
  }
  return HeldName{key + "/" + name, FolderHold(key)};
}

bool close_unless_sqlite_has(const FileId& file, std::span<const int> fds) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.open_counts.contains(file)) return false;
  for (int fd : fds) ::close(fd);
  return true;
}

void set_last_close_listener(LastCloseListener listener) { state().listener.store(listener); }

size_t held_count() {
  std::shared_lock lock(state().mu);
  return state().folders.size();
}

GatheredWrites::GatheredWrites(const FileId& file) {
  State& s = state();
  Gather& g = t_gather;
  if (g.active || !s.real_pwrite || !s.real_pread || !s.real_fstat || !s.real_ftruncate) return;
  g.fds.clear();
  {
    std::shared_lock lock(s.mu);
    for (const auto& [fd, open] : s.open_files)
      if (open.file == file) g.fds.push_back(fd);
  }
  if (g.fds.empty()) return;
  g.error = 0;
  if (!g.buffer) g.buffer = std::make_unique_for_overwrite<uint8_t[]>(kGatherBytes);
  g.active = true;
  owner_ = true;
}

int GatheredWrites::finish() {
  if (!owner_) return 0;
  owner_ = false;
  Gather& g = t_gather;
  g.active = false;
  g.fds.clear();
  if (g.used != 0) (void)write_run(g);
  return std::exchange(g.error, 0);
}

GatheredWrites::~GatheredWrites() { (void)finish(); }

uint64_t gathered_runs() { return gathered_runs_written.load(std::memory_order_relaxed); }

uint64_t writeback_starts() { return writeback_starts_made.load(std::memory_order_relaxed); }

}  // namespace data::sqlite::folder_vfs
