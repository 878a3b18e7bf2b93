// By-path file calls of the store layer (see store_file_ops.h). Each failure carries the
// operating system's text.
#include "store/store_file_ops.h"

#include "file_write/errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace data::database::file_ops {

namespace {

DataError io_error(int error_number) {
  return DataError::from_io_error(error_codes::kIoFailed, error_number);
}

}  // namespace

Result<std::optional<FileIdentity>> regular_file_identity(const std::filesystem::path& path) {
  return file_write::regular_file_identity(path.string());
}

Result<FolderAndName> split_folder(const std::filesystem::path& given) {
  // A trailing slash leaves no filename, so it is dropped first: "/a/b/" becomes "/a/b" and splits
  // into "/a" and "b", the same as without the slash.
  std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  FolderAndName out{path.parent_path().string(), path.filename().string()};
  // A bare "x.db" has no folder and "/" has no name, so both fail here, as does a last component
  // that would lead to another folder.
  if (out.folder.empty() || out.name.empty() || out.name == "." || out.name == "..") {
    return fail(file_write::kPathInvalid);
  }
  return out;
}

Result<void> create_new_file_at(int dir_fd, const std::string& name, bool* already_exists) {
  if (already_exists != nullptr) *already_exists = false;
  // O_EXCL makes the existence check and the creation one step, so two callers racing for a name
  // cannot both succeed.
  int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error_number = errno;
    if (already_exists != nullptr && error_number == EEXIST) *already_exists = true;
    return fail(io_error(error_number));
  }
  if (::close(fd) != 0) return fail(io_error(errno));
  return {};
}

Result<void> create_new_file(const std::filesystem::path& path, bool* already_exists) {
  // Cleared here as well, because a failure in the next two steps returns before
  // create_new_file_at can reset it.
  if (already_exists != nullptr) *already_exists = false;
  FolderAndName split = TRY(split_folder(path));
  file_write::UniqueFd dir = TRY(file_write::open_private_dirs(split.folder, false));
  return create_new_file_at(dir.get(), split.name, already_exists);
}

Result<void> sync_entry(const std::filesystem::path& path) {
  FolderAndName split = TRY(split_folder(path));
  file_write::UniqueFd dir = TRY(file_write::open_private_dirs(split.folder, false));
  // Read-only, since a folder cannot be opened for writing.
  file_write::UniqueFd fd(::openat(dir.get(), split.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(io_error(errno));
  return file_write::full_flush(fd.get());
}

Result<void> remove_file(const std::filesystem::path& path) {
  FolderAndName split = TRY(split_folder(path));
  auto dir = file_write::open_private_dirs(split.folder, false);
  if (!dir) {
    // A false answer turns the failed open into success; otherwise the error of the open itself is
    // reported.
    if (!TRY(file_write::check_ancestors(path.string()))) return {};  // the folder is gone
    return fail(std::move(dir).error());
  }
  // With flags 0 a folder is refused, and a symbolic link is removed itself, not its target.
  if (::unlinkat(dir->get(), split.name.c_str(), 0) != 0 && errno != ENOENT) return fail(io_error(errno));
  return {};
}

}  // namespace data::database::file_ops
