// The staged store check; see staged_vector_store.h.
#include "models/staged_vector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_write/errors.h"
#include "file_write/probe.h"

namespace data::project_vectors {
namespace {

using file_write::UniqueFd;

// The real folder `name` in `dir_fd`; an empty descriptor when it is missing or not a folder.
Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A symbolic link refused by O_NOFOLLOW can surface as ENOTDIR or ELOOP, so both count as absent
  // along with ENOENT; other errors, such as EACCES, are real failures.
  if (!fd && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return file_write::fail_errno();
  return fd;
}

// The strict size test keeps the subtraction from wrapping and demands something before the
// suffix: "1.manifest" (10 bytes against 9) passes, a bare ".manifest" does not.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Result<bool> staged_chunk_table_present(const std::string& store) {
  UniqueFd folder = TRY(file_write::open_private_dirs(store, false));
  // Each level is opened relative to the descriptor above it, so a folder renamed meanwhile cannot
  // mix two stores in one answer.
  UniqueFd table = TRY(open_folder_at(folder.get(), std::string(kChunkTableName) + ".lance"));
  if (!table) return false;
  UniqueFd versions = TRY(open_folder_at(table.get(), "_versions"));
  if (!versions) return false;
  for (const std::string& name : TRY(file_write::list_directory(versions.get()))) {
    if (!ends_with(name, ".manifest")) continue;
    struct stat st;
    if (::fstatat(versions.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between the listing and this call; another manifest may still count.
      if (errno == ENOENT) continue;
      return file_write::fail_errno();
    }
    if (S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace data::project_vectors
