// See write_leftovers.h. The folder is reached through the verified folder walk and every
// entry is examined and removed relative to it, never following a link.
#include "file_write/write_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::file_write {
namespace {

constexpr size_t kRandomLength = 6;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_write_leftover_name(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + kRandomLength || !name.starts_with(kTempFilePrefix)) return false;
  for (char c : name.substr(kTempFilePrefix.size()))
    if (!is_alnum(c)) return false;
  return true;
}

Result<void> remove_write_leftovers_beside(const std::filesystem::path& root, std::string_view relative_path) {
  std::string folder_relative = std::filesystem::path(std::string(relative_path)).parent_path().string();
  std::string folder = folder_relative.empty()
                           ? root.string()
                           : TRY(resolve_project_relative_path(root.string(), folder_relative, /*reject_symlinks=*/true));
  if (!TRY(probe_identity(folder))) return {};
  UniqueFd anchor = TRY(open_private_dirs(folder, false));
  UniqueFd dir(::openat(anchor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno();
  bool removed = false;
  for (const std::string& name : TRY(list_directory(dir.get()))) {
    if (!is_write_leftover_name(name)) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno();
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
    removed = true;
  }
  if (removed) TRY(full_flush(dir.get()));
  return {};
}

}  // namespace data::file_write
