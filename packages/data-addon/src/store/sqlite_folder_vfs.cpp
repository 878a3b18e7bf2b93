// The folder shim (see sqlite_folder_vfs.h). The default unix VFS makes its system calls
// through a replaceable table; the shim replaces open, access, stat, lstat and unlink with
// versions that, for a path whose folder is one we hold, act relative to the held descriptor
// (never following a link at the last component), and pass every other path through to the
// original call. Held folders are keyed by the exact folder text we gave SQLite, so only the
// names built by hold_folder (and the "-wal", "-shm" and "-journal" names SQLite derives
// from them by appending a suffix) are affected.
#include "store/sqlite_folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "file_write/errors.h"

namespace data::sqlite::folder_vfs {
namespace {

using OpenFn = int (*)(const char*, int, int);
using AccessFn = int (*)(const char*, int);
using StatFn = int (*)(const char*, struct stat*);
using UnlinkFn = int (*)(const char*);

struct HeldFolder {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

struct State {
  std::shared_mutex mu;
  std::map<std::string, HeldFolder, std::less<>> folders;
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs shim{};
  OpenFn real_open = nullptr;
  AccessFn real_access = nullptr;
  StatFn real_stat = nullptr;
  StatFn real_lstat = nullptr;
  UnlinkFn real_unlink = nullptr;
  int registered = SQLITE_ERROR;
};

State& state() {
  static State* s = new State;  // never destroyed: connections may outlive static teardown
  return *s;
}

// A path split at its last "/": the held folder's descriptor and the last component, or
// the folder itself (empty name) when the path is a held folder.
struct Resolved {
  std::shared_lock<std::shared_mutex> lock;
  int fd = -1;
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
    out.name.clear();
    out.lock = std::move(lock);
    return true;
  }
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == p.size()) return false;
  auto found = s.folders.find(p.substr(0, slash));
  if (found == s.folders.end()) return false;
  out.fd = found->second.fd;
  out.name.assign(p.substr(slash + 1));
  out.lock = std::move(lock);
  return true;
}

int held_open(const char* path, int flags, int mode) {
  Resolved r;
  if (!resolve(path, r)) return state().real_open(path, flags, mode);
  if (r.name.empty()) return ::openat(r.fd, ".", flags, mode);
  return ::openat(r.fd, r.name.c_str(), flags | O_NOFOLLOW, mode);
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

int register_shim() {
  State& s = state();
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 3 || base->xGetSystemCall == nullptr) return SQLITE_ERROR;
  s.base = base;
  s.real_open = reinterpret_cast<OpenFn>(base->xGetSystemCall(base, "open"));
  s.real_access = reinterpret_cast<AccessFn>(base->xGetSystemCall(base, "access"));
  s.real_stat = reinterpret_cast<StatFn>(base->xGetSystemCall(base, "stat"));
  s.real_lstat = reinterpret_cast<StatFn>(base->xGetSystemCall(base, "lstat"));
  s.real_unlink = reinterpret_cast<UnlinkFn>(base->xGetSystemCall(base, "unlink"));
  if (!s.real_open || !s.real_access || !s.real_stat || !s.real_lstat || !s.real_unlink) return SQLITE_ERROR;
  bool replaced = replace_call(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&held_open)) &&
                  replace_call(base, "access", reinterpret_cast<sqlite3_syscall_ptr>(&held_access)) &&
                  replace_call(base, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&held_stat)) &&
                  replace_call(base, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&held_lstat)) &&
                  replace_call(base, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&held_unlink));
  if (!replaced) return SQLITE_ERROR;
  s.shim = *base;
  s.shim.pNext = nullptr;
  s.shim.zName = kName;
  s.shim.xFullPathname = &held_full_pathname;
  return sqlite3_vfs_register(&s.shim, 0);
}

}  // namespace

Result<std::string> hold_folder(const std::string& folder, int dir_fd, const std::string& name) {
  static std::once_flag once;
  State& s = state();
  std::call_once(once, [&] { s.registered = register_shim(); });
  if (s.registered != SQLITE_OK) return fail(file_write::kIoFailed, "the SQLite folder shim could not be registered");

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
        // Another folder now stands at this path: names there resolve to it from now on.
        ::close(found->second.fd);
        found->second = HeldFolder{kept, st.st_dev, st.st_ino};
      } else {
        s.folders.emplace(key, HeldFolder{kept, st.st_dev, st.st_ino});
      }
    }
  }
  return key + "/" + name;
}

}  // namespace data::sqlite::folder_vfs
