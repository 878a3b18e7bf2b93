// See write_leftovers.h. The folder is reached through the verified folder walk and every
// entry is examined and removed relative to it, never following a link.
#include "file_write/write_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/project_files.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"

namespace data::file_write {

bool is_write_leftover_name(std::string_view name) { return project_files::parse_write_temp_name(name).has_value(); }

namespace {

struct LeftoverFolder {
  std::string relative;  // "" for the root
  UniqueFd dir;          // absent when the folder is missing
  std::vector<std::string> names;
};

// The folder of `relative_path` and the names in it that are provably an atomic write's own.
Result<LeftoverFolder> leftovers_in_folder(const std::filesystem::path& root, std::string_view relative_path,
                                           std::span<const std::string> journaled) {
  LeftoverFolder out;
  out.relative = std::filesystem::path(std::string(relative_path)).parent_path().string();
  std::string folder = out.relative.empty()
                           ? root.string()
                           : TRY(resolve_project_relative_path(root.string(), out.relative, /*reject_symlinks=*/true));
  if (!TRY(probe_identity(folder))) return out;
  UniqueFd anchor = TRY(open_private_dirs(folder, false));
  out.dir.reset(::openat(anchor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir) return fail_errno();
  for (const std::string& name : TRY(list_directory(out.dir.get()))) {
    if (!is_write_leftover_name(name)) continue;
    struct stat st;
    if (::fstatat(out.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno();
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 07777) != 0600) {
      if (journaled.empty()) continue;
      auto digest = TRY(hash_file_at(out.dir.get(), name));
      if (!digest || std::find(journaled.begin(), journaled.end(), digest->sha256_hex) == journaled.end()) continue;
    }
    out.names.push_back(name);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace

Result<void> remove_write_leftovers_beside(const std::filesystem::path& root, std::string_view relative_path,
                                           std::span<const std::string> journaled) {
  LeftoverFolder found = TRY(leftovers_in_folder(root, relative_path, journaled));
  if (found.names.empty()) return {};
  for (const std::string& name : found.names)
    if (::unlinkat(found.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
  TRY(full_flush(found.dir.get()));
  return {};
}

Result<std::vector<std::string>> list_write_leftovers_beside(const std::filesystem::path& root,
                                                             std::string_view relative_path) {
  LeftoverFolder found = TRY(leftovers_in_folder(root, relative_path, {}));
  std::vector<std::string> paths;
  for (const std::string& name : found.names) paths.push_back(found.relative.empty() ? name : found.relative + "/" + name);
  return paths;
}

}  // namespace data::file_write
