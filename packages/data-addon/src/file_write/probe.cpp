// File identity, probing and bounded reads. Folder chains are walked with openat from "/"
// (never following a link), and files are opened relative to the verified parent folder, so a
// component swapped for a symbolic link between a check and its use is refused, not followed.
#include "file_write/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/data_error.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/internal.h"
#include "json/reader.h"
#include "base/shared_names.h"

namespace data {

using namespace file_write;
using namespace file_write::detail;

FileIdentity FileIdentity::from_stat(const struct stat& st) noexcept {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void FileIdentity::write_json(std::string& out) const {
  out += "{\"device\":";
  out += std::to_string(device);
  out += ",\"inode\":";
  out += std::to_string(inode);
  out += '}';
}

std::string FileIdentity::to_json_text() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

json::Value FileIdentity::to_value() const {
  json::Object o;
  o.insert("device", json::Value(device));
  o.insert("inode", json::Value(inode));
  return json::Value(std::move(o));
}

namespace {


std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case json::Type::Number:
      if (auto u = v.as_u64()) return "integer `" + std::to_string(*u) + "`";
      if (auto i = v.as_i64()) return "integer `" + std::to_string(*i) + "`";
      {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, *v.as_f64());
        return "floating point `" + std::string(buf, r.ptr) + "`";
      }
    case json::Type::String: return "string \"" + *v.as_string() + "\"";
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  return "value";
}

Result<uint64_t> read_u64(const json::Value& v) {
  if (auto u = v.as_u64()) return *u;
  if (v.is_integer()) return fail(error_codes::kInvalidJson, "invalid value: " + describe(v) + ", expected u64");
  return fail(error_codes::kInvalidJson, "invalid type: " + describe(v) + ", expected u64");
}

}  // namespace

Result<FileIdentity> FileIdentity::from_json_value(const json::Value& value) {
  FileIdentity id;
  if (const auto* arr = value.as_array()) {
    if (arr->size() != 2)
      return fail(error_codes::kInvalidJson,
                  "invalid length " + std::to_string(arr->size()) + ", expected struct FileIdentity with 2 elements");
    id.device = TRY(read_u64((*arr)[0]));
    id.inode = TRY(read_u64((*arr)[1]));
    return id;
  }
  const auto* obj = value.as_object();
  if (!obj) return fail(error_codes::kInvalidJson, "invalid type: " + describe(value) + ", expected struct FileIdentity");
  bool has_device = false, has_inode = false;
  for (const auto& m : *obj) {
    if (m.key == "device") {
      id.device = TRY(read_u64(m.value));
      has_device = true;
    } else if (m.key == "inode") {
      id.inode = TRY(read_u64(m.value));
      has_inode = true;
    } else {
      return fail(error_codes::kInvalidJson, "unknown field `" + m.key + "`, expected `device` or `inode`");
    }
  }
  if (!has_device) return fail(error_codes::kInvalidJson, "missing field `device`");
  if (!has_inode) return fail(error_codes::kInvalidJson, "missing field `inode`");
  return id;
}

Result<FileIdentity> FileIdentity::from_json_text(std::string_view text) {
  auto value = json::parse(text, json::ReadOptions{json::DuplicateKeys::Refuse});
  if (!value) return fail(DataError::from_json_error(error_codes::kInvalidJson, value.error()));
  return from_json_value(*value);
}

std::string FileIdentity::debug_text() const {
  return "FileIdentity { device: " + std::to_string(device) + ", inode: " + std::to_string(inode) + " }";
}

double file_mtime_ms(const struct stat& st) noexcept {
  const int64_t sec = st.st_mtim.tv_sec;
  const int64_t nsec = st.st_mtim.tv_nsec;
  if (sec >= 0) return 1000.0 * (static_cast<double>(sec) + static_cast<double>(nsec) / 1e9);
  // Before the epoch: the distance is |sec| seconds less the nanoseconds already counted.
  const int64_t abs_sec = nsec > 0 ? -(sec + 1) : -sec;
  const int64_t abs_nsec = nsec > 0 ? 1'000'000'000 - nsec : 0;
  return -1000.0 * (static_cast<double>(abs_sec) + static_cast<double>(abs_nsec) / 1e9);
}

Result<bool> directory_exists(std::string_view path) {
  auto id = TRY(file_write::probe_identity(path));
  return id.has_value();
}

}  // namespace data

namespace data::file_write {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- helpers shared by the file primitives (internal.h) ----

namespace detail {

Result<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(kIoFailed, "file name contained an unexpected NUL byte");
  return std::string(path);
}

PathComponents absolute_components(std::string_view path) {
  PathComponents out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

std::string join_components(const PathComponents& comps, size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += '/';
    out += comps[i];
  }
  return out;
}

Result<std::optional<struct stat>> lstat_optional(std::string_view path) {
  const std::string p = TRY(c_path(path));
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail_errno();
}

Result<std::optional<struct stat>> lstat_at_optional(int dir_fd, std::string_view name) {
  const std::string n = TRY(c_path(name));
  struct stat st;
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail_errno();
}

Result<struct stat> fstat_checked(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno();
  return st;
}

bool same_size_and_mtime(const struct stat& a, const struct stat& b) noexcept {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace detail

Result<std::vector<std::string>> list_directory(int dir_fd) {
  const UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  // The entries straight from the kernel, in the order a directory stream reads them, without
  // the status and flag calls that setting one up makes.
  alignas(dirent64) char buffer[32768];
  std::vector<std::string> names;
  for (;;) {
    const ssize_t got = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A folder removed while it is read ends there, as a directory stream ends it.
      if (errno == ENOENT) break;
      return fail_errno();
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  return names;
}

using namespace detail;

// ---- public operations ----

Result<ParentAndName> split_parent(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(kInvalidRelativePath);
  const PathComponents comps = absolute_components(path);
  if (comps.empty()) return fail(kNotRegular);
  if (comps.back() == "..") return fail(kPathInvalid);
  return ParentAndName{join_components(comps, comps.size() - 1), comps.back()};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> full_flush(int fd) {
#ifdef F_FULLFSYNC
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno != EINTR) break;
  }
  // Some file systems do not support the full flush; fall back to the ordinary one.
#endif
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail_errno();
  }
}

namespace {

// Flushes waiting at once on each thread: enough for the file system to gather them into
// shared commits, few enough not to crowd a busy machine.
constexpr size_t kFlushThreads = 8;

// `flush` of every descriptor, up to kFlushThreads at a time; the first failure in descriptor
// order is the answer.
Result<void> flush_each(std::span<const int> fds, Result<void> (*flush)(int)) {
  if (fds.size() <= 1) {
    for (int fd : fds) TRY(flush(fd));
    return {};
  }
  std::vector<std::optional<DataError>> failures(fds.size());
  detail::run_together(fds.size(), kFlushThreads, [&](size_t i) {
    if (auto flushed = flush(fds[i]); !flushed) failures[i] = std::move(flushed).error();
  });
  for (auto& failure : failures)
    if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace

Result<void> full_flush_all(std::span<const int> fds) { return flush_each(fds, full_flush); }

Result<void> data_flush(int fd) {
#ifdef F_FULLFSYNC
  return full_flush(fd);
#else
  for (;;) {
    if (::fdatasync(fd) == 0) return {};
    if (errno != EINTR) return fail_errno();
  }
#endif
}

Result<void> data_flush_all(std::span<const int> fds) { return flush_each(fds, data_flush); }

namespace {

// A status read while another process renames a file over the path can describe the inode
// being replaced, whose link count has just dropped to 0. That is a replacement in progress,
// not a multiply linked file: read the status again to see the file that took its place.
constexpr int kUnlinkedRereads = 8;

template <class Stat>
Result<std::optional<struct stat>> status_from(Stat&& read_status) {
  auto st = TRY(read_status());
  for (int i = 0; i < kUnlinkedRereads && st && S_ISREG(st->st_mode) && st->st_nlink == 0; ++i)
    st = TRY(read_status());
  if (!st) return std::optional<struct stat>();
  // Still unlinked after the rereads: the path keeps being replaced; that is a change.
  if (S_ISREG(st->st_mode) && st->st_nlink == 0) return fail(kFileChanged);
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(kFileInvalid);
  return st;
}

template <typename Stat>
Result<std::optional<FileIdentity>> identity_from(Stat&& read_status) {
  auto st = TRY(status_from(std::forward<Stat>(read_status)));
  if (!st) return std::optional<FileIdentity>();
  return std::optional<FileIdentity>(FileIdentity::from_stat(*st));
}

}  // namespace

Result<std::optional<FileIdentity>> regular_file_identity(std::string_view path) {
  return identity_from([&] { return lstat_optional(path); });
}

Result<std::optional<struct stat>> regular_file_status(std::string_view path) {
  return status_from([&] { return lstat_optional(path); });
}

Result<std::optional<FileIdentity>> regular_file_identity_at(int dir_fd, std::string_view name) {
  return identity_from([&] { return lstat_at_optional(dir_fd, name); });
}

Result<std::optional<FileIdentity>> detail::regular_file_identity_from(std::string_view path,
                                                                       const struct stat& taken) {
  bool first = true;
  return identity_from([&]() -> Result<std::optional<struct stat>> {
    if (!first) return lstat_optional(path);
    first = false;
    return std::optional<struct stat>(taken);
  });
}

namespace {

// The root a RootWalkScope holds on this thread: its components and its folder, opened by a
// walk from "/".
struct HeldRoot {
  PathComponents comps;
  UniqueFd dir;
};
thread_local HeldRoot* held_root = nullptr;

// The folders FolderWalkScopes of this thread hold, innermost first.
struct HeldFolder {
  PathComponents comps;
  int dir = -1;
  HeldFolder* outer = nullptr;
};
thread_local HeldFolder* held_folders = nullptr;

// The folders a WalkedFolderScope of this thread keeps, by their absolute path.
struct WalkedFolders {
  std::unordered_map<std::string, UniqueFd> open;
};
thread_local WalkedFolders* walked_folders = nullptr;
// Enough for the folders of one operation; past it nothing more is kept.
constexpr size_t kMaxWalkedFolders = 64;

void keep_walked_folder(const PathComponents& comps, size_t count, int fd) {
  if (walked_folders == nullptr || walked_folders->open.size() >= kMaxWalkedFolders) return;
  std::string key = join_components(comps, count);
  if (walked_folders->open.contains(key)) return;
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy) walked_folders->open.emplace(std::move(key), std::move(copy));
}

// The deepest kept folder on the way to `comps` below its first `from` components (the
// path itself included), with its depth; -1 when none is kept.
int walked_start(const PathComponents& comps, size_t from, size_t& depth) {
  if (walked_folders == nullptr || walked_folders->open.empty()) return -1;
  for (size_t n = comps.size(); n > from; --n) {
    auto it = walked_folders->open.find(join_components(comps, n));
    if (it == walked_folders->open.end()) continue;
    depth = n;
    return it->second.get();
  }
  return -1;
}

bool holds(const PathComponents& held, const PathComponents& comps) {
  return comps.size() >= held.size() && std::equal(held.begin(), held.end(), comps.begin());
}

// Where a walk of `comps` starts: a held folder's or the held root's folder when the path lies
// under it (a new descriptor of its own), else "/". `skipped` is the number of components
// already walked.
Result<UniqueFd> walk_start(const PathComponents& comps, size_t& skipped) {
  skipped = 0;
  for (const HeldFolder* f = held_folders; f != nullptr; f = f->outer) {
    if (!holds(f->comps, comps)) continue;
    UniqueFd dir(::openat(f->dir, ".", kDirAnchorFlags | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
      skipped = f->comps.size();
      return dir;
    }
    break;
  }
  if (held_root != nullptr && comps.size() >= held_root->comps.size() &&
      std::equal(held_root->comps.begin(), held_root->comps.end(), comps.begin())) {
    UniqueFd dir(::openat(held_root->dir.get(), ".", kDirAnchorFlags | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
      skipped = held_root->comps.size();
      return dir;
    }
  }
  UniqueFd dir(::open("/", kDirAnchorFlags | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno();
  return dir;
}

// The held folder (or the held root's folder) walk_start would start a walk of `comps` from,
// borrowed rather than copied; -1 when there is none. `skipped` as for walk_start.
int held_walk_start(const PathComponents& comps, size_t& skipped) {
  skipped = 0;
  for (const HeldFolder* f = held_folders; f != nullptr; f = f->outer) {
    if (!holds(f->comps, comps)) continue;
    skipped = f->comps.size();
    return f->dir;
  }
  if (held_root != nullptr && holds(held_root->comps, comps)) {
    skipped = held_root->comps.size();
    return held_root->dir.get();
  }
  return -1;
}

}  // namespace

namespace {

// Flushes the entries of the folder `dir_fd` names (a descriptor for *at calls only, so the
// folder is opened again for reading). As with sync_directory, a failure is not reported: a
// folder flush makes a step durable, it is never a reason to refuse the step.
void flush_folder_entries(int dir_fd) noexcept {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)full_flush(fd);
  ::close(fd);
}

}  // namespace

Result<UniqueFd> open_private_dirs(std::string_view path, bool create) {
  if (path.empty() || path.front() != '/') return fail(kPathInvalid);
  const PathComponents comps = absolute_components(path);
  // A ".." anywhere is refused before anything is created.
  for (const auto& c : comps)
    if (c == "..") return fail(kPathInvalid);
  for (const auto& c : comps)
    if (c.find('\0') != std::string::npos) return fail(kIoFailed, "file name contained an unexpected NUL byte");
  size_t skipped = 0;
  UniqueFd dir;
  // Below a held folder the first step is taken from its descriptor itself: a copy of it is
  // needed only when the path is the held folder.
  int from = held_walk_start(comps, skipped);
  // A kept folder was reached by such a walk, each step refusing links, and stays open: it
  // stands for the steps down to it.
  size_t kept_depth = 0;
  if (const int kept = walked_start(comps, from < 0 ? 0 : skipped, kept_depth); kept >= 0) {
    from = kept;
    skipped = kept_depth;
  }
  if (from < 0 || skipped == comps.size()) {
    if (from >= 0 && kept_depth == comps.size()) {
      dir.reset(::fcntl(from, F_DUPFD_CLOEXEC, 0));
      if (!dir) return fail_errno();
      return dir;
    }
    dir = TRY(walk_start(comps, skipped));
    from = dir.get();
  }
  for (size_t i = skipped; i < comps.size(); ++i) {
    const std::string& name = comps[i];
    if (create) {
      if (::mkdirat(from, name.c_str(), 0700) == 0) {
        // Flush: the new folder's name, before anything is made inside it. A file flushed in a
        // folder whose own entry a power loss drops is lost with it, so a caller that flushes
        // what it writes relies on every folder above it too. Once per folder made, never
        // for one that was there.
        flush_folder_entries(from);
      } else if (errno != EEXIST) {
        return fail_errno();
      }
    }
    // O_DIRECTORY with O_NOFOLLOW opens a folder and nothing else: a link (to a folder or
    // not), a file or a pipe in its place fails with ELOOP or ENOTDIR.
    const int fd = ::openat(from, name.c_str(), kDirAnchorFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(kPathInvalid);
      return fail_errno();
    }
    dir.reset(fd);
    from = fd;
    keep_walked_folder(comps, i + 1, fd);
  }
  return dir;
}

WalkedFolderScope::WalkedFolderScope() {
  if (walked_folders != nullptr) return;
  walked_folders = new WalkedFolders();
  owner_ = true;
}

WalkedFolderScope::~WalkedFolderScope() {
  if (!owner_) return;
  delete walked_folders;
  walked_folders = nullptr;
}

void forget_walked_folders() noexcept {
  if (walked_folders != nullptr) walked_folders->open.clear();
}

int walked_folder_descriptor(std::string_view path) {
  if (walked_folders == nullptr || walked_folders->open.empty()) return -1;
  auto it = walked_folders->open.find(std::string(path));
  return it == walked_folders->open.end() ? -1 : it->second.get();
}

RootWalkScope::RootWalkScope(std::string_view root) {
  if (held_root != nullptr || root.empty() || root.front() != '/') return;
  auto dir = open_private_dirs(root, false);
  if (!dir) return;
  held_root = new HeldRoot{absolute_components(root), std::move(*dir)};
  owner_ = true;
}

RootWalkScope::RootWalkScope(std::string_view root, UniqueFd checked_dir) {
  if (held_root != nullptr || root.empty() || root.front() != '/' || !checked_dir) return;
  held_root = new HeldRoot{absolute_components(root), std::move(checked_dir)};
  owner_ = true;
}

RootWalkScope::~RootWalkScope() {
  if (owner_) {
    delete held_root;
    held_root = nullptr;
  }
}

struct FolderWalkScope::Held : HeldFolder {};

FolderWalkScope::FolderWalkScope(std::string_view folder, const UniqueFd* dir) {
  if (dir == nullptr || !*dir || folder.empty() || folder.front() != '/') return;
  held_ = new Held{{absolute_components(folder), dir->get(), held_folders}};
  held_folders = held_;
}

FolderWalkScope::~FolderWalkScope() {
  if (held_ == nullptr) return;
  // Scopes end in the reverse order of their start.
  held_folders = held_->outer;
  delete held_;
}

std::optional<std::string> held_root_path(std::string_view path) {
  if (held_root == nullptr || held_root->comps.empty() || path.empty() || path.front() != '/') return std::nullopt;
  if (absolute_components(path) != held_root->comps) return std::nullopt;
  return join_components(held_root->comps, held_root->comps.size());
}

int held_root_descriptor(std::string_view path) {
  if (held_root == nullptr || held_root->comps.empty() || path.empty() || path.front() != '/') return -1;
  if (absolute_components(path) != held_root->comps) return -1;
  return held_root->dir.get();
}

Result<void> create_private_dirs(std::string_view path, bool create) {
  // A held folder itself was opened by a checked walk when its scope began and is held open
  // since: a copy of its descriptor, which is all open_private_dirs would make, proves nothing.
  if (!path.empty() && path.front() == '/') {
    const PathComponents comps = absolute_components(path);
    size_t skipped = 0;
    if (held_walk_start(comps, skipped) >= 0 && skipped == comps.size()) return {};
  }
  TRY(open_private_dirs(path, create));
  return {};
}

Result<void> ensure_parent_directories(std::string_view path, bool create) {
  const ParentAndName split = TRY(split_parent(path));
  return create_private_dirs(split.parent, create);
}

namespace {

// check_ancestors, handing back the verified parent folder open when the whole chain exists,
// so that a caller about to work in that folder does not walk the chain a second time.
Result<std::optional<UniqueFd>> open_existing_parent(std::string_view path) {
  const ParentAndName split = TRY(split_parent(path));
  // The usual case first: the whole chain is there and opens, which is what the walk below
  // would find and hand back. Anything else takes the walk, for its answer and its error.
  if (auto whole = open_private_dirs(split.parent, false)) return std::optional<UniqueFd>(std::move(*whole));
  const PathComponents comps = absolute_components(split.parent);
  size_t depth = comps.size();
  for (;;) {
    const std::string prefix = join_components(comps, depth);
    const auto st = TRY(lstat_optional(prefix));
    if (st) {
      UniqueFd dir = TRY(open_private_dirs(prefix, false));
      if (depth != comps.size()) return std::optional<UniqueFd>();
      return std::optional<UniqueFd>(std::move(dir));
    }
    if (depth == 0) return fail(kNotRegular);
    --depth;
  }
}

}  // namespace

Result<bool> check_ancestors(std::string_view path) { return TRY(open_existing_parent(path)).has_value(); }

Result<bool> probe_path(std::string_view path) {
  if (!TRY(check_ancestors(path))) return false;
  const auto st = TRY(lstat_optional(path));
  if (!st) return false;
  if (S_ISDIR(st->st_mode)) {
    TRY(create_private_dirs(path, false));
    return true;
  }
  if (!S_ISREG(st->st_mode)) return fail(kNotRegular);
  return TRY(regular_file_identity(path)).has_value();
}

Result<std::optional<FileIdentity>> probe_identity(std::string_view path) {
  const auto st = TRY(lstat_optional(path));
  if (!st) return std::optional<FileIdentity>();
  TRY(create_private_dirs(path, false));
  return std::optional<FileIdentity>(FileIdentity::from_stat(*st));
}

namespace {

Result<void> ensure_tree_regular_at(int dir_fd) {
  const auto names = TRY(list_directory(dir_fd));
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    if (S_ISREG(st.st_mode)) {
      if (!TRY(regular_file_identity_at(dir_fd, name))) return fail(kNotRegular);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir_fd, name.c_str(), kDirAnchorFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(kPathInvalid);
        return fail_errno();
      }
      TRY(ensure_tree_regular_at(sub.get()));
    } else {
      return fail(kNotRegular);
    }
  }
  return {};
}

}  // namespace

Result<void> ensure_tree_regular(std::string_view path) {
  const UniqueFd dir = TRY(open_private_dirs(path, false));
  return ensure_tree_regular_at(dir.get());
}

Result<UniqueFd> detail::open_regular_at(int dir_fd, std::string_view name, const FileIdentity& before,
                                         struct stat* opened, bool keep_nonblocking) {
  const std::string n = TRY(c_path(name));
  // O_NONBLOCK keeps a pipe that took the file's place from blocking the open; the status
  // check below refuses it, and regular files ignore the flag.
  UniqueFd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail_errno();
  const struct stat st = TRY(fstat_checked(fd.get()));
  // No link left: the file was replaced or removed after the open.
  if (S_ISREG(st.st_mode) && st.st_nlink == 0) return fail(kFileChanged);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kNotRegular);
  // Of the status flags F_SETFL can change, the open set only O_NONBLOCK: clearing them all
  // clears just that one, without asking for the current flags first.
  if (!keep_nonblocking) ::fcntl(fd.get(), F_SETFL, 0);
  const auto after = TRY(regular_file_identity_at(dir_fd, name));
  if (!after || *after != before) return fail(kFileChanged);
  if (opened != nullptr) *opened = st;
  return fd;
}

namespace {

// open_regular_file, also answering the status taken of the file at the open; for a caller
// that reads the file to its end and closes it, non-blocking as opened.
Result<std::optional<UniqueFd>> open_regular_noting(std::string_view path, struct stat* opened,
                                                    bool keep_nonblocking) {
  const std::optional<UniqueFd> parent_dir = TRY(open_existing_parent(path));
  if (!parent_dir) return std::optional<UniqueFd>();
  const UniqueFd& parent = *parent_dir;
  const ParentAndName split = TRY(split_parent(path));
  const auto before = TRY(regular_file_identity_at(parent.get(), split.name));
  if (!before) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(TRY(open_regular_at(parent.get(), split.name, *before, opened, keep_nonblocking)));
}

}  // namespace

Result<std::optional<UniqueFd>> open_regular_file(std::string_view path) {
  return open_regular_noting(path, nullptr, false);
}

namespace {

constexpr size_t kChunk = 65536;

Result<std::string> read_bounded(int fd, uint64_t size_hint, std::optional<uint64_t> limit) {
  // Never read more than limit + 1 bytes: one byte past the limit proves the file too large.
  const uint64_t cap = limit ? *limit + 1 : std::numeric_limits<uint64_t>::max();
  std::string buf;
  buf.resize(static_cast<size_t>(std::min<uint64_t>(size_hint + 1, cap)));
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got >= cap) break;
      buf.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(buf.size()) * 2 + kChunk, cap)));
    }
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    // The size the status gave is read: the caller's status check after the read tells a
    // file that grew or shrank meanwhile, so the read that would only find the end is saved.
    if (size_hint > 0 && got == size_hint && got < cap) break;
  }
  buf.resize(got);
  return buf;
}

// The hash of what is left to read from `fd`, a regular file of `size` bytes by its status.
Result<std::string> stream_sha256(int fd, uint64_t size) {
  // While a save's hash memory is alive, a file it keeps is read whole and hashed through it:
  // the save has usually hashed the same bytes already (the text it read or wrote), and a hit
  // is a full comparison of the bytes. Read as read_bounded reads, the end is not read again;
  // the caller's status check after the read tells a file that changed size meanwhile.
  if (hash_memo_active() && size <= kHashMemoLargest) {
    const std::string bytes = TRY(read_bounded(fd, size, std::nullopt));
    return content_sha256_hex(bytes);
  }
  Sha256 sha;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    const ssize_t r = ::read(fd, buf.get(), kChunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (r == 0) break;
    sha.update(buf.get(), static_cast<size_t>(r));
  }
  const auto digest = sha.finish();
  return hex_lower(digest);
}

Result<void> check_unchanged_after_read(int fd, const struct stat& s1) {
  const struct stat s2 = TRY(fstat_checked(fd));
  if (!same_size_and_mtime(s1, s2)) return fail(kFileChanged);
  return {};
}

}  // namespace

Result<std::optional<FileBytes>> read_file_limited(std::string_view path, std::optional<uint64_t> limit) {
  const auto before = TRY(regular_file_identity(path));
  // The status taken at the open is the one the read is checked against.
  struct stat s1 {};
  auto fd = TRY(open_regular_noting(path, &s1, true));
  if (!fd) return std::optional<FileBytes>();
  const auto size = static_cast<uint64_t>(s1.st_size);
  if (limit && size > *limit) return fail(kFileTooLarge);
  std::string bytes = TRY(read_bounded(fd->get(), size, limit));
  if (limit && bytes.size() > *limit) return fail(kFileTooLarge);
  TRY(check_unchanged_after_read(fd->get(), s1));
  if (TRY(regular_file_identity(path)) != before) return fail(kFileChanged);
  return std::optional<FileBytes>(FileBytes{std::move(bytes), s1});
}

Result<std::optional<FileBytes>> read_file_limited_at(int dir_fd, std::string_view name, std::optional<uint64_t> limit) {
  const auto before = TRY(regular_file_identity_at(dir_fd, name));
  if (!before) return std::optional<FileBytes>();
  // The status taken at the open is the one the read is checked against.
  struct stat s1 {};
  const UniqueFd fd = TRY(open_regular_at(dir_fd, name, *before, &s1, true));
  const auto size = static_cast<uint64_t>(s1.st_size);
  if (limit && size > *limit) return fail(kFileTooLarge);
  std::string bytes = TRY(read_bounded(fd.get(), size, limit));
  if (limit && bytes.size() > *limit) return fail(kFileTooLarge);
  TRY(check_unchanged_after_read(fd.get(), s1));
  if (TRY(regular_file_identity_at(dir_fd, name)) != before) return fail(kFileChanged);
  return std::optional<FileBytes>(FileBytes{std::move(bytes), s1});
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Everything a status says of a file's bytes: which file, its size, and the times every write
// moves (one that puts the modification time back still moves the change time).
bool same_file_state(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

Result<std::optional<FileBytes>> read_listed_file_at(int dir_fd, std::string_view name, const struct stat& listed,
                                                     std::optional<uint64_t> limit) {
  if (S_ISREG(listed.st_mode) && listed.st_nlink == 0) return fail(kFileChanged);
  if (!S_ISREG(listed.st_mode) || listed.st_nlink != 1) return fail(kFileInvalid);
  const std::string n = TRY(c_path(name));
  // O_NONBLOCK keeps a pipe that took the file's place from blocking the open; the status
  // check refuses it, and reads of a regular file ignore the flag, so it stays set.
  UniqueFd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // Gone since it was listed: missing, as a status taken now would have found it.
    if (errno == ENOENT) return std::optional<FileBytes>();
    return fail_errno();
  }
  const struct stat s1 = TRY(fstat_checked(fd.get()));
  if (S_ISREG(s1.st_mode) && s1.st_nlink == 0) return fail(kFileChanged);
  if (!S_ISREG(s1.st_mode) || s1.st_nlink != 1) return fail(kNotRegular);
  // Another file in its place, or this one written since it was listed: the caller would
  // file these bytes under the listed status.
  if (!same_file_state(s1, listed)) return fail(kFileChanged);
  const auto size = static_cast<uint64_t>(s1.st_size);
  if (limit && size > *limit) return fail(kFileTooLarge);
  std::string bytes = TRY(read_bounded(fd.get(), size, limit));
  if (limit && bytes.size() > *limit) return fail(kFileTooLarge);
  const struct stat s2 = TRY(fstat_checked(fd.get()));
  if (!same_file_state(s1, s2) || bytes.size() != size) return fail(kFileChanged);
  return std::optional<FileBytes>(FileBytes{std::move(bytes), s1});
}

Result<std::optional<bool>> file_equals_checked(std::string_view path, std::string_view expected) {
  const auto before = TRY(regular_file_identity(path));
  struct stat s1 {};
  auto fd = TRY(open_regular_noting(path, &s1, true));
  if (!fd) return std::optional<bool>();
  if (static_cast<uint64_t>(s1.st_size) != expected.size()) return std::optional<bool>(false);
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  size_t at = 0;
  bool equal = true;
  for (;;) {
    const ssize_t r = ::read(fd->get(), buf.get(), kChunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (r == 0) break;
    const auto got = static_cast<size_t>(r);
    if (got > expected.size() - at || std::memcmp(buf.get(), expected.data() + at, got) != 0) {
      equal = false;
      break;
    }
    at += got;
  }
  if (!equal) return std::optional<bool>(false);
  TRY(check_unchanged_after_read(fd->get(), s1));
  if (TRY(regular_file_identity(path)) != before) return fail(kFileChanged);
  return std::optional<bool>(at == expected.size());
}

Result<std::optional<FileDigest>> hash_file_checked(std::string_view path) {
  const auto before = TRY(regular_file_identity(path));
  struct stat s1 {};
  auto fd = TRY(open_regular_noting(path, &s1, true));
  if (!fd) return std::optional<FileDigest>();
  std::string hex = TRY(stream_sha256(fd->get(), static_cast<uint64_t>(s1.st_size)));
  TRY(check_unchanged_after_read(fd->get(), s1));
  if (TRY(regular_file_identity(path)) != before) return fail(kFileChanged);
  return std::optional<FileDigest>(FileDigest{std::move(hex), s1});
}

Result<std::optional<FileDigest>> hash_file_at(int dir_fd, std::string_view name) {
  const auto before = TRY(regular_file_identity_at(dir_fd, name));
  if (!before) return std::optional<FileDigest>();
  struct stat s1 {};
  const UniqueFd fd = TRY(open_regular_at(dir_fd, name, *before, &s1, true));
  std::string hex = TRY(stream_sha256(fd.get(), static_cast<uint64_t>(s1.st_size)));
  TRY(check_unchanged_after_read(fd.get(), s1));
  if (TRY(regular_file_identity_at(dir_fd, name)) != before) return fail(kFileChanged);
  return std::optional<FileDigest>(FileDigest{std::move(hex), s1});
}

Result<void> verify_file_hash(std::string_view path, std::string_view expected_sha256_hex) {
  const auto digest = TRY(hash_file_checked(path));
  if (!digest || digest->sha256_hex != expected_sha256_hex) return fail(kSourceChanged);
  return {};
}

}  // namespace data::file_write
