#include "references/listing_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/utf8.h"

namespace data {
namespace {

namespace fs = std::filesystem;

std::unexpected<DataError> io_failed(int error) { return fail(DataError::from_io_error("local_data_io_failed", error)); }

bool counted(const std::string& name) {
  return name == ".reference-work.json" || name == ".reference-catalog.json" ||
         (name.size() >= 3 && name.ends_with(".md"));
}

// `folder / name` as std::filesystem::path joins them (a separator unless the folder is empty
// or already ends with one).
std::string joined(const std::string& folder, const std::string& name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The folder is opened once and its entries examined relative to it, so each status costs
// one name lookup rather than a walk of the whole path.
Result<void> stamp_folder(int dir_fd, const std::string& folder, ListingFingerprint& out) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return io_failed(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string("reference_read_failed"));
  out.directories.push_back(DirectoryStamp{folder, static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return io_failed(errno);
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(listing_fd);
    return io_failed(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return io_failed(error);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!utf8::is_valid(name)) return fail(std::string("reference_read_failed"));
    if (name.front() == '.' && name != ".reference-work.json" && name != ".reference-catalog.json") continue;
    struct stat entry {};
    if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return io_failed(errno);
    if (S_ISLNK(entry.st_mode)) return fail(std::string("reference_read_failed"));
    if (S_ISDIR(entry.st_mode)) {
      int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return io_failed(errno);
      auto stamped = stamp_folder(child, joined(folder, name), out);
      ::close(child);
      TRY(std::move(stamped));
    } else if (S_ISREG(entry.st_mode) && counted(name)) {
      if (entry.st_nlink != 1) return fail(DataError::with_message("reference_read_failed", "project_database_file_invalid"));
      out.files.push_back(FileStamp{joined(folder, name), static_cast<int32_t>(entry.st_dev), static_cast<uint64_t>(entry.st_ino),
                                    static_cast<uint64_t>(entry.st_size), static_cast<int64_t>(entry.st_mtim.tv_sec),
                                    static_cast<uint32_t>(entry.st_mtim.tv_nsec)});
    }
  }
  return {};
}

}  // namespace

Result<ListingFingerprint> listing_fingerprint(const fs::path& folder) {
  ListingFingerprint out;
  // The folder itself must not be a link.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return io_failed(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string("reference_read_failed"));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_failed(errno);
  auto stamped = stamp_folder(fd, folder.native(), out);
  ::close(fd);
  TRY(std::move(stamped));
  return out;
}

}  // namespace data

namespace data::reference_list {

Result<void> verify_listing_unchanged(const std::filesystem::path& folder, const ListingFingerprint& earlier) {
  ListingFingerprint now = TRY(listing_fingerprint(folder));
  if (now != earlier) return fail(std::string("reference_listing_changed_during_metadata_read"));
  return {};
}

}  // namespace data::reference_list
