// The small pieces the reference modules share: a work's folder by id, the reference file
// path, the name-ordered walk of a work (each file opened once, so a swap is refused),
// chapter file names and numbers, and the work's JSON record reads and staged writes.
#include "reference_files/work_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/data_error.h"
#include "base/ids.h"
#include "base/project_files.h"
#include "base/utf8.h"
#include "file_write/probe.h"
#include "formats/text.h"
#include "file_write/relative_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "reference_files/work_listing.h"
#include "reference_files/work_metadata.h"

namespace data::reference_work {

Result<std::string> require_work(const std::string& project_root, std::string_view source_work_id) {
  return references::require_listed_work(project_root, source_work_id);
}

// The id before the first slash picks the listed work, and the rest is joined to that work's real
// folder name: "<id>/a.md" becomes "references/<folder>/a.md" and then an absolute path. An id
// with nothing after it gives the work's folder itself. The works are listed from disk on each
// call, so a listing failure is returned here too.
Result<std::string> reference_file_path(const std::string& project_root, std::string_view file_name) {
  std::vector<references::ReferenceWork> works = TRY(references::list_reference_works(project_root));
  std::string relative = TRY(references::resolve_reference_work_dir(file_name, works));
  return resolve_project_relative_path(project_root, relative, true);
}

}  // namespace data::reference_work

namespace data {
namespace {

namespace fs = std::filesystem;

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// The record files of a work, collected by the clearing walk wherever they lie.
constexpr std::string_view kWorkRecordFiles[] = {
    project_files::kReferenceWorkName,          project_files::kReferenceUsageName,
    project_files::kReferenceCatalogName,       project_files::kReferenceProfileName,
    project_files::kReferenceListCacheName,     project_files::kReferenceIdentitiesName,
    project_files::kReferenceSourceCacheName,   project_files::kReferenceProfileRunStateName,
    project_files::kReferenceIdentityRunStateName,
};

DataError walk_failed(const std::error_code& error) { return DataError::from_io_error(error_codes::kIoFailed, error); }

// Passed unchanged through the recursion, so each level appends to the same `folders` list. That
// list belongs to the caller and must outlive the walk; null means that folders are not reported.
struct WalkRules {
  bool records = false;        // collect the work record files too
  bool hidden_folders = false; // enter folders whose name begins with "."
  std::vector<std::string>* folders = nullptr;
};

// Goes depth first and appends as it goes, so after a failure `files` and `folders` may hold part
// of the result. `prefix` must be empty for the work's own folder, because that is how the top
// level is told from a nested one.
Result<void> walk_work(const fs::path& folder, const std::string& prefix, const WalkRules& rules,
                       std::vector<std::string>& files) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(walk_failed(error));
  // The entries by name: the order a folder lists them in differs between file systems (and
  // on some changes as files are replaced), and the lists made here reach replies.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(walk_failed(error));
    entries.push_back(*it);
  }
  // A failed increment makes the iterator equal to the end, which leaves the loop before the test
  // inside it runs. Without this test a listing cut short would pass as complete.
  if (error) return fail(walk_failed(error));
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // symlink_status does not follow a link, so the link shows as itself. The link test comes
    // before the folder and name tests, so a link is refused even when its name is hidden or is no
    // chapter name.
    fs::file_status status = entry.symlink_status(error);
    if (error) return fail(walk_failed(error));
    if (fs::is_symlink(status)) return fail(std::string("reference_invalid_path"));
    if (fs::is_directory(status)) {
      if (name.starts_with('.') && !rules.hidden_folders) continue;
      TRY(walk_work(entry.path(), relative, rules, files));
      // Added after the recursion, so "a/b" comes before "a" and a caller that removes folders in
      // list order meets the inner one first. The move is also possible only now, since the
      // recursion uses the name as its prefix.
      if (rules.folders) rules.folders->push_back(std::move(relative));
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    bool wanted = is_markdown_file_name(name);
    if (!wanted && rules.records) {
      bool record = std::find(std::begin(kWorkRecordFiles), std::end(kWorkRecordFiles), name) != std::end(kWorkRecordFiles);
      // At the top these two names are the work's own records and stay out of the list. The same
      // names in a subfolder are collected like the other records.
      bool own_copy = prefix.empty() && (name == project_files::kReferenceWorkName || name == project_files::kReferenceUsageName);
      wanted = record && !own_copy;
    }
    if (!wanted) continue;
    // Opened once so a file swapped for something else under the walk is refused.
    TRY(file_write::open_regular_file(entry.path().string()));
    files.push_back(std::move(relative));
  }
  return {};
}

// The digits after `base` and one white-space character, trimmed: the number, else none.
std::optional<uint64_t> number_after(std::string_view title, std::string_view base) {
  // A title equal to `base` is left to the caller, which counts it separately. Past this line
  // `rest` holds at least one byte to decode.
  if (!title.starts_with(base) || title.size() == base.size()) return std::nullopt;
  std::string_view rest = title.substr(base.size());
  utf8::Decoded first = utf8::decode(rest, 0);
  // The separator is required: with base "Part", "Part 12" gives 12 but "Part12" gives none.
  if (!text::is_trim_char(first.cp)) return std::nullopt;
  std::string_view digits = text::trim_white_space(rest);
  // At most 15 digits keeps the sum below 10^15, so it cannot overflow; a longer run counts as no
  // number.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string chapter_file_title(std::string_view title) {
  std::string kept;
  for (size_t at = 0; at < title.size();) {
    utf8::Decoded d = utf8::decode(title, at);
    char32_t c = d.cp;
    // Drops the control characters below 32 and from 127 to 159 and copies the others with their
    // bytes unchanged.
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.append(title.substr(at, d.len));
    at += d.len;
  }
  // An empty result tells the caller that no title is left, before the cleaning can put a name of
  // its own in place.
  if (text::trim(kept).empty()) return {};
  return text::sanitize_file_name(kept, 60, "");
}

std::string visible_file_title(std::string_view text) {
  // For a text of dots only, find_first_not_of gives npos; the min turns that into the full
  // length, so the whole text is erased.
  auto drop_leading_dots = [](std::string& s) { s.erase(0, std::min(s.find_first_not_of('.'), s.size())); };
  // Dots go before the cleaning too, which would otherwise name a dots-only text "untitled".
  std::string name(text);
  drop_leading_dots(name);
  if (name.empty()) return name;
  name = chapter_file_title(name);
  // Needed again because dropping a control character can bring a dot to the front: the first pass
  // does not touch a dot that stands behind one.
  drop_leading_dots(name);
  return name;
}

std::string work_folder_name(std::string_view title, std::string_view suffix) {
  std::string base = visible_file_title(title);
  // The fallback is set before the suffix is added, so the title "..." with " (2)" gives "untitled
  // (2)" and not a name made of the suffix alone.
  if (base.empty()) base = "untitled";
  if (suffix.empty()) return base;
  return visible_file_title(base + std::string(suffix));
}

// NaN, infinities and numbers below 1 all become 1. So 2.9 gives "002-", 0 gives "001-" and 1234
// keeps its four digits. An empty cleaned title still gives a name, "001-.md".
std::string numbered_chapter_file_name(std::string_view title, double number) {
  double n = std::isnan(number) ? 1 : std::max(std::floor(number), 1.0);
  // "%.0f" writes the largest finite double with 309 digits, which fits.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::isinf(n) ? 1.0 : n);
  std::string digits(buffer);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits + "-" + chapter_file_title(title) + ".md";
}

bool is_markdown_file_name(std::string_view name) noexcept {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  // Setting bit 0x20 turns an ASCII capital into its small letter, so ".MD" and ".Md" match as
  // well.
  if (!(tail[0] == '.' && (tail[1] | 0x20) == 'm' && (tail[2] | 0x20) == 'd')) return false;
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the last segment is judged: "a/.md" is refused, while ".x/a.md" passes. Whether hidden
  // folders are entered is up to the walk.
  return !last.starts_with('.');
}

// `bytes` tells the two empty cases apart: unset for a missing file, set for one that does not
// hold a JSON object. A failed read is still returned as an error. The bytes keep a leading byte
// order mark, which is skipped only for the parse, and they are moved out only after the parser
// has read them.
Result<JsonObjectFile> read_json_object_file(const std::string& path) {
  auto read = TRY(file_write::read_file_limited(path, reference_list::kReferenceFileLimit));
  JsonObjectFile out{json::Value::object(), std::nullopt};
  if (!read) return out;
  if (auto parsed = json::parse(without_bom(read->bytes)); parsed && parsed->is_object()) out.object = std::move(*parsed);
  out.bytes = std::move(read->bytes);
  return out;
}

// Accepts any JSON value, not just an object, so the caller must check the kind. The bytes go to
// the parser as read, without the byte order mark step of read_json_object_file.
Result<std::optional<json::Value>> read_optional_json_file(const std::string& path) {
  auto read = TRY(file_write::read_file_limited(path, reference_list::kReferenceFileLimit));
  if (!read) return std::optional<json::Value>();
  auto parsed = json::parse(read->bytes);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  return std::optional<json::Value>(std::move(*parsed));
}

Result<void> publish_json_file(publication::Publication& pub, const fs::path& path, const json::Value& value) {
  std::string bytes;
  json::write_pretty(value, bytes);
  bytes += '\n';
  TRY(pub.write_file(path, bytes, false));
  return {};
}

Result<void> collect_work_entries(const fs::path& folder, const std::string& prefix, std::vector<std::string>& files,
                                  std::vector<std::string>& folders) {
  return walk_work(folder, prefix, WalkRules{.records = true, .hidden_folders = false, .folders = &folders}, files);
}

// Hidden folders are entered, but a hidden file is still left out, because is_markdown_file_name
// refuses its name.
Result<void> collect_chapter_files(const fs::path& folder, const std::string& prefix, std::vector<std::string>& files) {
  return walk_work(folder, prefix, WalkRules{.records = false, .hidden_folders = true, .folders = nullptr}, files);
}

// Reads the names directly in `folder` and does not enter subfolders. With base "Part", the titles
// "Part" and "Part 4" give "Part 5"; two files titled "Part" give "Part 3", as the count of 2
// exceeds the highest number 1; no match gives "Part 1".
Result<std::string> next_numbered_title(const fs::path& folder, std::string_view base) {
  uint64_t count = 0, highest = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(walk_failed(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(walk_failed(error));
    std::string name = it->path().filename().string();
    if (!is_markdown_file_name(name)) continue;
    std::string full = references::title_from_file_name(name);
    std::string_view title = text::trim(full);
    if (title == base) {
      ++count;
      highest = std::max<uint64_t>(highest, 1);
    } else if (auto n = number_after(title, base)) {
      highest = std::max(highest, *n);
    }
  }
  if (error) return fail(walk_failed(error));
  return std::string(base) + " " + std::to_string(std::max(highest, count) + 1);
}

// An entry goes when either its id or, with `by_file`, its file name matches. A missing or
// non-string field matches nothing, so such an entry is kept unless the other field matches.
bool keep_catalog_chapter(const std::unordered_set<std::string>& deleted_ids, bool by_file,
                          const std::unordered_set<std::string>& deleted_file_names, const json::Value& entry) {
  const json::Value* id = entry.get("id");
  if (id && id->as_string() && deleted_ids.contains(*id->as_string())) return false;
  const json::Value* file = entry.get("fileName");
  if (by_file && file && file->as_string() && deleted_file_names.contains(*file->as_string())) return false;
  return true;
}

// Names without a number have the key kUnnumbered and so come before ordinary numbered ones. Equal
// keys compare false both ways, so their order holds only under a stable sort.
bool compare_chapter_numbers_descending(std::string_view a, std::string_view b) {
  return references::chapter_number_key(a) > references::chapter_number_key(b);
}

}  // namespace data
