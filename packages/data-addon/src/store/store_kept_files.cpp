// One kept descriptor per store file identity; see store_kept_files.h. An entry counts its
// borrowers; the folder shim (sqlite_folder_vfs.h) knows whether SQLite has the file open
// and reports when SQLite closes its last descriptor of a file. The entry is closed at the
// later of the two ends, under the shim's lock, so SQLite cannot lock the file in between.
#include "store/store_kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/data_error.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "store/sqlite_folder_vfs.h"

namespace data::database::kept_files {
namespace {

using Key = Borrowed::Id;

struct Entry {
  int fd = -1;
  size_t borrows = 0;
  // Further descriptors of the same file (opened in a race with a replacement of the file
  // while SQLite had it open): closed together with `fd`.
  std::vector<int> spare;
};

struct Registry {
  std::mutex mutex;
  std::map<Key, Entry> by_identity;
  // Descriptors whose file could not be identified: no one can tell whether closing them
  // would drop SQLite's locks, so they stay open for the life of the process.
  std::vector<int> unknown;
};

void on_last_sqlite_close(const sqlite::folder_vfs::FileId& file);

Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry;  // never destroyed: the descriptors outlive every user
    sqlite::folder_vfs::set_last_close_listener(&on_last_sqlite_close);
    return created;
  }();
  return *r;
}

// Closes an entry nobody borrows, unless SQLite has its file open. Registry lock held.
void close_if_unused(Registry& r, std::map<Key, Entry>::iterator entry) {
  if (entry->second.borrows != 0) return;
  std::vector<int> fds = entry->second.spare;
  fds.push_back(entry->second.fd);
  if (sqlite::folder_vfs::close_unless_sqlite_has(entry->first, fds)) r.by_identity.erase(entry);
}

void on_last_sqlite_close(const sqlite::folder_vfs::FileId& file) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.by_identity.find(file); found != r.by_identity.end()) close_if_unused(r, found);
}

Key key_of(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

DataError invalid() { return DataError(std::string(file_write::kFileInvalid)); }

}  // namespace

Borrowed& Borrowed::operator=(Borrowed&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Borrowed::~Borrowed() { release(); }

void Borrowed::release() noexcept {
  if (fd_ < 0) return;
  fd_ = -1;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.by_identity.find(id_);
  if (found == r.by_identity.end()) return;
  --found->second.borrows;
  close_if_unused(r, found);
}

Result<std::optional<Borrowed>> descriptor_at(int dir_fd, const std::string& name) {
  // The shim must see SQLite's descriptors before any kept descriptor may be closed.
  TRY(sqlite::folder_vfs::install());
  struct stat seen;
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Borrowed>();
    return file_write::fail_errno();
  }
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return fail(invalid());

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.by_identity.find(key_of(seen)); found != r.by_identity.end()) {
    ++found->second.borrows;
    return std::optional<Borrowed>(std::in_place, found->first, found->second.fd);
  }
  // O_NONBLOCK: a FIFO planted at the name since the status was read cannot block the open.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Borrowed>();
    if (errno == ELOOP) return fail(invalid());
    return file_write::fail_errno();
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    int error_number = errno;
    r.unknown.push_back(fd);
    return fail(file_write::io_error(error_number));
  }
  if (!S_ISREG(opened.st_mode)) {
    // Not a file SQLite could hold a record lock on through this path: safe to close.
    ::close(fd);
    return fail(invalid());
  }
  auto [slot, inserted] = r.by_identity.emplace(key_of(opened), Entry{fd, 0, {}});
  if (!inserted && !sqlite::folder_vfs::close_unless_sqlite_has(slot->first, std::span<const int>(&fd, 1))) {
    slot->second.spare.push_back(fd);
  }
  if (opened.st_nlink != 1) {
    close_if_unused(r, slot);
    return fail(invalid());
  }
  ++slot->second.borrows;
  return std::optional<Borrowed>(std::in_place, slot->first, slot->second.fd);
}

Result<std::optional<Borrowed>> descriptor(const std::string& path) {
  if (!TRY(file_write::check_ancestors(path))) return std::optional<Borrowed>();
  std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  std::string name = p.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return fail(error_codes::kScopeInvalid);
  file_write::UniqueFd dir = TRY(file_write::open_private_dirs(parent, false));
  return descriptor_at(dir.get(), name);
}

size_t kept_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  size_t n = r.unknown.size();
  for (const auto& [key, entry] : r.by_identity) n += 1 + entry.spare.size();
  return n;
}

}  // namespace data::database::kept_files
