// Taking and comparing a reference folder's listing fingerprint: entries read with getdents64,
// statuses taken relative to the open folder (side by side in a large folder), links never
// followed; a listing that differs after a read fails the read that took it.
#include "references/listing_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "base/utf8.h"
#include "base/spread.h"

namespace data {
namespace {

namespace fs = std::filesystem;

std::unexpected<DataError> io_failed(int error) { return fail(DataError::from_io_error(error_codes::kIoFailed, error)); }

// Below this many statuses in one folder the threads cost more than they save.
constexpr size_t kSpreadStatuses = 512;
constexpr size_t kStatusesPerThread = 256;

bool is_metadata_name(std::string_view name) {
  return name == project_files::kReferenceWorkName || name == project_files::kReferenceCatalogName;
}

bool counted(std::string_view name) {
  if (is_metadata_name(name)) return true;
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] | 0x20) == 'm' && (tail[2] | 0x20) == 'd';
}

// `folder / name` as std::filesystem::path joins them (a separator unless the folder is empty
// or already ends with one).
std::string joined(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

struct ListedEntry {
  std::string_view name;
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not say
};

// The entries of the open folder ("." and ".." left out), read with getdents64 in large
// chunks; the names live in `names`, which must outlive the entries.
Result<std::vector<ListedEntry>> read_folder(int dir_fd, std::string& names, std::vector<char>& chunk) {
  struct Placed {
    size_t offset;
    size_t size;
    unsigned char type;
  };
  std::vector<Placed> placed;
  for (;;) {
    ssize_t got = ::getdents64(dir_fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failed(errno);
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(chunk.data() + at);
      at += record->d_reclen;
      std::string_view name(record->d_name);
      if (name == "." || name == "..") continue;
      placed.push_back(Placed{names.size(), name.size(), record->d_type});
      names.append(name);
    }
  }
  std::vector<ListedEntry> entries;
  entries.reserve(placed.size());
  for (const Placed& p : placed) entries.push_back(ListedEntry{std::string_view(names).substr(p.offset, p.size), p.type});
  return entries;
}

Result<void> stamp_folder(int dir_fd, const std::string& folder, std::vector<char>& chunk, ListingFingerprint& out);

Result<void> stamp_child_folder(int dir_fd, std::string_view name, const std::string& folder, std::vector<char>& chunk,
                                ListingFingerprint& out) {
  const std::string child_name(name);
  int child = ::openat(dir_fd, child_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return io_failed(errno);
  auto stamped = stamp_folder(child, joined(folder, name), chunk, out);
  ::close(child);
  return stamped;
}

// The folder's entries are examined relative to its open descriptor, so each status costs one
// name lookup rather than a walk of the whole path; the listing's types spare the status of
// folders, links and files that are not counted.
Result<void> stamp_folder(int dir_fd, const std::string& folder, std::vector<char>& chunk, ListingFingerprint& out) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return io_failed(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string("reference_read_failed"));
  out.directories.push_back(DirectoryStamp{folder, static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  std::string names;
  std::vector<ListedEntry> entries = TRY(read_folder(dir_fd, names, chunk));
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  // The statuses the loop below takes, taken first and side by side in a folder of many
  // chapters; the loop then meets each in order, failing at the first that failed.
  struct Status {
    struct stat st;
    int error;
  };
  std::vector<size_t> wanted;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListedEntry& listed = entries[i];
    if (listed.name.front() == '.' && !is_metadata_name(listed.name)) continue;
    if (listed.type == DT_UNKNOWN || (listed.type == DT_REG && counted(listed.name))) wanted.push_back(i);
  }
  if (size_t needed = out.files.size() + wanted.size(); needed > out.files.capacity())
    out.files.reserve(std::max(needed, 2 * out.files.capacity()));
  std::vector<Status> taken;
  std::vector<uint32_t> taken_at;  // entry index -> place in `taken` + 1; 0 when not taken
  if (wanted.size() >= kSpreadStatuses) {
    taken.resize(wanted.size());
    taken_at.assign(entries.size(), 0);
    for (size_t k = 0; k < wanted.size(); ++k) taken_at[wanted[k]] = static_cast<uint32_t>(k + 1);
    spread(wanted.size(), kStatusesPerThread, [&](size_t k) {
      const std::string entry_name(entries[wanted[k]].name);
      Status& status = taken[k];
      status.error = ::fstatat(dir_fd, entry_name.c_str(), &status.st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
    });
  }
  for (size_t index = 0; index < entries.size(); ++index) {
    const ListedEntry& listed = entries[index];
    const std::string_view name = listed.name;
    if (!utf8::is_valid(name)) return fail(std::string("reference_read_failed"));
    if (name.front() == '.' && !is_metadata_name(name)) continue;
    if (listed.type == DT_LNK) return fail(std::string("reference_read_failed"));
    if (listed.type == DT_DIR) {
      TRY(stamp_child_folder(dir_fd, name, folder, chunk, out));
      continue;
    }
    if (listed.type != DT_UNKNOWN && (listed.type != DT_REG || !counted(name))) continue;
    // A counted file, or an entry of a type the listing did not give.
    struct stat entry {};
    if (!taken_at.empty() && taken_at[index] != 0) {
      const Status& status = taken[taken_at[index] - 1];
      if (status.error != 0) return io_failed(status.error);
      entry = status.st;
    } else {
      const std::string entry_name(name);
      if (::fstatat(dir_fd, entry_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return io_failed(errno);
    }
    if (S_ISLNK(entry.st_mode)) return fail(std::string("reference_read_failed"));
    if (S_ISDIR(entry.st_mode)) {
      TRY(stamp_child_folder(dir_fd, name, folder, chunk, out));
    } else if (S_ISREG(entry.st_mode) && counted(name)) {
      if (entry.st_nlink != 1) return fail(DataError::with_message("reference_read_failed", "project_database_file_invalid"));
      out.files.push_back(FileStamp{joined(folder, name), static_cast<int32_t>(entry.st_dev),
                                    static_cast<uint64_t>(entry.st_ino), static_cast<uint64_t>(entry.st_size),
                                    static_cast<int64_t>(entry.st_mtim.tv_sec),
                                    static_cast<uint32_t>(entry.st_mtim.tv_nsec),
                                    static_cast<int64_t>(entry.st_ctim.tv_sec),
                                    static_cast<uint32_t>(entry.st_ctim.tv_nsec)});
    }
  }
  return {};
}

}  // namespace

struct stat FileStamp::status() const noexcept {
  struct stat st {};
  st.st_mode = S_IFREG;
  st.st_nlink = 1;
  // The kernel hands device numbers out in 32 bits, so the stamp's narrowing loses nothing.
  st.st_dev = static_cast<dev_t>(static_cast<uint32_t>(device));
  st.st_ino = static_cast<ino_t>(inode);
  st.st_size = static_cast<off_t>(size);
  st.st_mtim.tv_sec = static_cast<time_t>(modified_seconds);
  st.st_mtim.tv_nsec = static_cast<long>(modified_nanoseconds);
  st.st_ctim.tv_sec = static_cast<time_t>(changed_seconds);
  st.st_ctim.tv_nsec = static_cast<long>(changed_nanoseconds);
  return st;
}

Result<ListingFingerprint> listing_fingerprint(const fs::path& folder) {
  ListingFingerprint out;
  // The folder itself must not be a link.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return io_failed(errno);
  if (!S_ISDIR(st.st_mode)) return fail(std::string("reference_read_failed"));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_failed(errno);
  std::vector<char> chunk(size_t{256} << 10);
  auto stamped = stamp_folder(fd, folder.native(), chunk, out);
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
