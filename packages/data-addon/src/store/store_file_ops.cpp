// By-path file calls of the store layer (see store_file_ops.h). Each failure carries the
// operating system's text.
#include "store/store_file_ops.h"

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

Result<void> create_new_file(const std::filesystem::path& path, bool* already_exists) {
  if (already_exists != nullptr) *already_exists = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error_number = errno;
    if (already_exists != nullptr && error_number == EEXIST) *already_exists = true;
    return fail(io_error(error_number));
  }
  if (::close(fd) != 0) return fail(io_error(errno));
  return {};
}

Result<void> sync_entry(const std::filesystem::path& path) {
  file_write::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(io_error(errno));
  return file_write::full_flush(fd.get());
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(errno));
  return {};
}

}  // namespace data::database::file_ops
