// The reference work listing: the works under "references" found by their metadata ids,
// the work-path rule, the walk of a work's chapter files and the names and numbers read
// from chapter file names.
#include "reference_files/work_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/data_error.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/utf8.h"
#include "file_write/relative_path.h"
#include "reference_files/work_metadata.h"

namespace data::references {
namespace {

namespace fs = std::filesystem;

// The key of a name without a usable number. It is far above ordinary chapter numbers, so such
// names come last in ascending order and first in descending order.
constexpr double kUnnumbered = 9007199254740991.0;

std::string_view last_segment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Unlike is_markdown_file_name this accepts a hidden name such as ".md"; the walk below skips
// hidden names before it asks.
bool ends_with_md(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] | 0x20) == 'm' && (tail[2] | 0x20) == 'd';
}

DataError read_failed(const std::error_code& error) { return DataError::from_io_error("reference_read_failed", error); }
DataError not_utf8() { return DataError::with_message("reference_read_failed", "reference_path_not_utf8"); }

}  // namespace

// None means that nothing is there, which includes a path that runs through a plain file
// (ENOTDIR). A link is reported as itself, even when its target is missing. Other failures, such
// as a refused permission, are errors and must not be read as absence.
Result<std::optional<struct stat>> lstat_reference_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return fail(DataError::from_io_error(error_codes::kIoFailed, errno));
}

bool is_safe_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment covers "a//b" and "a/", where the last segment starts at the end of the
    // path. The leading dot covers ".", ".." and hidden names at once.
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The result is relative to the project: "<id>/x/a.md" gives "references/<folder>/x/a.md", and a
// bare id gives the folder. The path rule is checked first because the rest is joined as it
// stands, and a ".." in it would lead out of the work. Nothing here looks at the disk.
Result<std::string> resolve_reference_work_dir(std::string_view work_path, const std::vector<ReferenceWork>& works) {
  if (!is_safe_relative_path(work_path)) return fail(std::string("reference_invalid_path"));
  size_t slash = work_path.find('/');
  std::string_view id = work_path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : work_path.substr(slash + 1);
  for (const ReferenceWork& work : works) {
    if (work.source_work_id != id) continue;
    std::string out = "references/" + work.folder_name;
    if (!rest.empty()) out += "/" + std::string(rest);
    return out;
  }
  return fail(std::string("reference_work_not_found"));
}

// Paths are appended in the order the folder lists them, so a caller that needs a fixed order must
// sort. Links and special entries are passed over without an error, unlike in the walk of
// collect_chapter_files, which refuses links.
Result<void> walk_reference_tree(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(read_failed(std::error_code(errno, std::generic_category())));
  struct Entry {
    std::string name;
    unsigned char type;
  };
  // The whole folder is read and closed before any subfolder is entered, so a deep tree holds only
  // one folder open at a time.
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back(Entry{std::string(name), entry->d_type});
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in the loop may have set it.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(read_failed(std::error_code(error, std::generic_category())));
  for (Entry& entry : entries) {
    // Comes before the hidden test, so even a hidden entry whose name is not UTF-8 fails the walk.
    if (!utf8::is_valid(entry.name)) return fail(not_utf8());
    if (entry.name.starts_with('.')) continue;
    // The listing's type when it gives one; lstat otherwise. Links are never followed.
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((folder / entry.name).c_str(), &st) != 0)
        return fail(read_failed(std::error_code(errno, std::generic_category())));
      // What is neither a folder nor a regular file stays DT_UNKNOWN and matches neither branch
      // below.
      entry.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.type == DT_REG) {
      if (ends_with_md(entry.name)) out.push_back(std::move(relative));
    } else if (entry.type == DT_DIR) {
      TRY(walk_reference_tree(folder / entry.name, relative, out));
    }
  }
  return {};
}

// Puts the work's id, not its folder name, in front: "x/001-a.md" becomes "<id>/x/001-a.md", the
// form that resolve_reference_work_dir turns back into a path.
Result<std::vector<std::string>> collect_work_file_paths(const ReferenceWork& work) {
  std::vector<std::string> relative;
  TRY(walk_reference_tree(work.path, "", relative));
  for (std::string& path : relative) path = work.source_work_id + "/" + path;
  return relative;
}

Result<std::string> require_listed_work(const std::string& project_root, std::string_view source_work_id) {
  // Checked before the listing, so another spelling is reported as invalid and not as a work that
  // was not found, and costs no disk read.
  if (!is_canonical_uuid(source_work_id)) return fail(std::string("reference_invalid_path"));
  for (const ReferenceWork& work : TRY(list_reference_works(project_root)))
    if (work.source_work_id == source_work_id) return work.path;
  return fail(std::string("reference_not_found"));
}

Result<std::vector<ReferenceWork>> list_reference_works(const std::string& project_root) {
  auto resolved = resolve_project_relative_path(project_root, "references", true);
  if (!resolved) return fail(DataError::rewrap("reference_read_failed", std::move(resolved).error()));
  const std::string& folder = *resolved;
  // A project without a "references" folder has no works; that is an empty list and not an error.
  if (!TRY(lstat_reference_entry(folder))) return std::vector<ReferenceWork>();
  std::vector<ReferenceWork> works;
  std::unordered_set<std::string> seen;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(read_failed(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(read_failed(error));
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) return fail(not_utf8());
    if (!name.empty() && name.front() == '.') continue;
    fs::file_status status = it->symlink_status(error);
    if (error) return fail(read_failed(error));
    // The status is that of the entry itself, so a link to a folder is no directory here and is
    // skipped.
    if (!fs::is_directory(status)) continue;
    auto work_dir = resolve_project_relative_path(project_root, "references/" + name, false);
    if (!work_dir) return fail(DataError::rewrap("reference_read_failed", std::move(work_dir).error()));
    fs::path work_path(*work_dir);
    // A folder counts as a candidate when it has the metadata file or the catalog. One with
    // neither is passed over before the metadata read.
    if (!TRY(lstat_reference_entry((work_path / reference_list::kMetadataFileName).string())) &&
        !TRY(lstat_reference_entry((work_path / project_files::kReferenceCatalogName).string())))
      continue;
    auto metadata = reference_list::read_work_metadata(project_root, work_path);
    if (!metadata) {
      // Invalid metadata drops just this work from the list; any other failure ends the listing,
      // so that a work that could not be read is not taken for one that does not exist.
      if (metadata.error().error_code == reference_list::kMetadataInvalid) continue;
      return fail(std::move(metadata).error());
    }
    // Depends on read_work_metadata succeeding only with a string "id"; that rule must hold there,
    // as it is not tested here.
    std::string id = *metadata->get("id")->as_string();
    // Lookups take the first work with a matching id, so two folders with one id would make the
    // result depend on the listing order. The whole listing fails instead.
    if (!seen.insert(id).second)
      return fail(DataError::with_message("reference_read_failed", "invalid_or_duplicate_reference_source_work_id"));
    works.push_back(ReferenceWork{std::move(id), std::move(name), std::move(*work_dir)});
  }
  if (error) return fail(read_failed(error));
  return works;
}

Result<std::string> resolve_reference_work(const std::string& project_root, std::string_view file_name) {
  // A name without a slash has no work part and fails here before the disk is read. listed_work_of
  // repeats the test for its direct callers.
  if (file_name.find('/') == std::string_view::npos) return fail(std::string("reference_work_not_found"));
  return listed_work_of(TRY(list_reference_works(project_root)), file_name);
}

// Returns the id, not the folder, and compares only the part before the first slash; the rest of
// the name is not checked.
Result<std::string> listed_work_of(const std::vector<ReferenceWork>& works, std::string_view file_name) {
  size_t slash = file_name.find('/');
  if (slash == std::string_view::npos) return fail(std::string("reference_work_not_found"));
  std::string_view id = file_name.substr(0, slash);
  for (const ReferenceWork& work : works)
    if (work.source_work_id == id) return work.source_work_id;
  return fail(std::string("reference_work_not_found"));
}

// The prefix goes only when it is all digits and text follows the dash: "x/012-The-End.md" gives
// "The-End" and "12-a.md" gives "a", but "v2-a.md" gives "v2-a" and "001-.md" gives "001-".
std::string title_from_file_name(std::string_view path) {
  std::string_view rest = last_segment(path);
  if (ends_with_md(rest)) rest.remove_suffix(3);
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos && dash > 0 && dash + 1 < rest.size() &&
      std::all_of(rest.begin(), rest.begin() + dash, [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(rest.substr(dash + 1));
  return std::string(rest);
}

// Needs at least three digits before the first dash, the width numbered_chapter_file_name pads to:
// "012-a.md" gives 12, while "12-a.md" counts as unnumbered although title_from_file_name drops
// its prefix. Summing in a double keeps a long run of digits from wrapping round to a small
// number.
double chapter_number_key(std::string_view entry) {
  std::string_view segment = last_segment(entry);
  size_t dash = segment.find('-');
  if (dash == std::string_view::npos || dash < 3) return kUnnumbered;
  std::string_view digits = segment.substr(0, dash);
  double value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kUnnumbered;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace data::references
