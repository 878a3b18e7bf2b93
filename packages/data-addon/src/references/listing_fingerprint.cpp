#include "references/listing_fingerprint.h"

#include <dirent.h>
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

Result<void> stamp_folder(const fs::path& folder, ListingFingerprint& out) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return io_failed(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string("reference_read_failed"));
  out.directories.push_back(DirectoryStamp{folder, static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return io_failed(errno);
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
    fs::path path = folder / name;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return io_failed(errno);
    if (S_ISLNK(entry.st_mode)) return fail(std::string("reference_read_failed"));
    if (S_ISDIR(entry.st_mode)) {
      TRY(stamp_folder(path, out));
    } else if (S_ISREG(entry.st_mode) && counted(name)) {
      if (entry.st_nlink != 1) return fail(DataError::with_message("reference_read_failed", "project_database_file_invalid"));
      out.files.push_back(FileStamp{path, static_cast<int32_t>(entry.st_dev), static_cast<uint64_t>(entry.st_ino),
                                    static_cast<uint64_t>(entry.st_size), static_cast<int64_t>(entry.st_mtim.tv_sec),
                                    static_cast<uint32_t>(entry.st_mtim.tv_nsec)});
    }
  }
  return {};
}

}  // namespace

Result<ListingFingerprint> listing_fingerprint(const fs::path& folder) {
  ListingFingerprint out;
  TRY(stamp_folder(folder, out));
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
