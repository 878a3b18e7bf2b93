// One kept descriptor per store file identity; see store_kept_files.h. The registry only
// grows: an entry is never closed, because no one here can know whether a connection of this
// process still holds a lock on that file.
#include "store/store_kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "file_write/errors.h"
#include "file_write/probe.h"

namespace data::database::kept_files {
namespace {

using Key = std::pair<uint64_t, uint64_t>;  // device, inode

struct Registry {
  std::mutex mutex;
  std::map<Key, int> by_identity;
  // A second descriptor of an identity already kept (opened in a race with a replacement of
  // the file): kept open as well, for the same reason.
  std::vector<int> spare;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the descriptors outlive every user
  return *r;
}

Key key_of(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

DataError invalid() { return DataError(std::string(file_write::kFileInvalid)); }

}  // namespace

Result<std::optional<int>> descriptor_at(int dir_fd, const std::string& name) {
  struct stat seen;
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<int>();
    return file_write::fail_errno();
  }
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return fail(invalid());

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.by_identity.find(key_of(seen)); found != r.by_identity.end()) {
    return std::optional<int>(found->second);
  }
  // O_NONBLOCK: a FIFO planted at the name since the status was read cannot block the open.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<int>();
    if (errno == ELOOP) return fail(invalid());
    return file_write::fail_errno();
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    int error_number = errno;
    r.spare.push_back(fd);
    return fail(file_write::io_error(error_number));
  }
  if (!S_ISREG(opened.st_mode)) {
    // Not a file SQLite could hold a record lock on through this path: safe to close.
    ::close(fd);
    return fail(invalid());
  }
  auto [slot, inserted] = r.by_identity.emplace(key_of(opened), fd);
  if (!inserted) r.spare.push_back(fd);
  if (opened.st_nlink != 1) return fail(invalid());
  return std::optional<int>(slot->second);
}

Result<std::optional<int>> descriptor(const std::string& path) {
  if (!TRY(file_write::check_ancestors(path))) return std::optional<int>();
  std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  std::string name = p.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return fail("local_data_scope_invalid");
  file_write::UniqueFd dir = TRY(file_write::open_private_dirs(parent, false));
  return descriptor_at(dir.get(), name);
}

size_t kept_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.by_identity.size() + r.spare.size();
}

}  // namespace data::database::kept_files
