// Opens the project root's folder for one request: in one openat2 lookup that refuses every
// link where the kernel has it, else (and for a root holding "..") by the file primitives'
// folder walk. None when the root does not pass.
#include "session/root_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace data {

std::optional<file_write::UniqueFd> checked_root_folder(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) return std::nullopt;
  // A ".." could step back over a checked folder; such a root gets the full walk (which refuses it).
  for (size_t at = root.find(".."); at != std::string_view::npos; at = root.find("..", at + 1)) {
    const bool starts = root[at - 1] == '/';
    const bool ends = at + 2 == root.size() || root[at + 2] == '/';
    if (starts && ends) return std::nullopt;
  }
#if defined(__linux__) && defined(SYS_openat2)
  // No link anywhere on the way, the magic links of /proc included; mount points are crossed
  // as the walk crosses them.
  static bool unavailable = false;
  if (!unavailable) {
    const std::string path(root);
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
      if (fd >= 0) return file_write::UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS || errno == EPERM) unavailable = true;  // an older kernel, or a sandbox's filter
      break;
    }
  }
#endif
  auto walked = file_write::open_private_dirs(root, false);
  if (!walked) return std::nullopt;
  return std::move(*walked);
}

}  // namespace data
