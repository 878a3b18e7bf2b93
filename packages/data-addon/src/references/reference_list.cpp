// The reference list's reading and writing: a listing taken consistent by two folder
// fingerprints, chapters reused from the list cache or read side by side and then taken in list
// order (so the first failure is the one in that order), and each changed cache written last.
#include "references/reference_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <future>
#include <limits>
#include <unordered_set>

#include "base/content_hash.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/shared_read_mode.h"
#include "base/utf8.h"
#include "file_mutation/document_read.h"
#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "publication/publication.h"
#include "reference_files/work_files.h"
#include "references/catalog.h"
#include "references/listing_fingerprint.h"
#include "base/spread.h"
#include "reference_files/work_metadata.h"

namespace data::reference_list {
namespace {

namespace fs = std::filesystem;
using references::ReferenceWork;

std::unexpected<DataError> io_failed(int error) { return fail(DataError::from_io_error(error_codes::kIoFailed, error)); }
std::unexpected<DataError> read_failed() { return fail(std::string("reference_read_failed")); }

double ctime_ms(const struct stat& st) {
  struct stat changed = st;
  changed.st_mtim = st.st_ctim;
  return data::file_mtime_ms(changed);
}

struct FolderEntry {
  std::string name;
  unsigned char type;  // DT_* from the listing; DT_UNKNOWN when the file system does not say
};
// The entries of a folder in listing order ("." and ".." left out); with `keep`, only those it
// keeps (a folder of thousands of chapters then yields its few subfolders without a string per
// chapter).
Result<std::vector<FolderEntry>> folder_entries(const fs::path& folder,
                                                bool (*keep)(std::string_view name, unsigned char type) = nullptr) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return io_failed(errno);
  std::vector<FolderEntry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && (keep == nullptr || keep(name, entry->d_type)))
      entries.push_back(FolderEntry{std::string(name), entry->d_type});
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return io_failed(error);
  return entries;
}

// The entry's type without following a link: the listing's when it gives one, else lstat's.
Result<unsigned char> entry_type(const fs::path& folder, const FolderEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st {};
  if (::lstat((folder / entry.name).c_str(), &st) != 0) return io_failed(errno);
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  return static_cast<unsigned char>(DT_UNKNOWN);
}

const json::Value* member(const json::Value* object, std::string_view key) {
  return object && object->is_object() ? object->get(key) : nullptr;
}

bool whole_non_negative(const json::Value* v) { return v && v->is_integer() && v->as_u64().has_value(); }

bool hex64(const json::Value* v) {
  if (!v || !v->as_string() || v->as_string()->size() != 64) return false;
  return std::all_of(v->as_string()->begin(), v->as_string()->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool number_equals(const json::Value* v, double expected) {
  return v && v->is_number() && *v->as_f64() == expected;
}

// An entry still describes the file only while all four stamps agree: a file rewritten in
// place with its old size and time put back has a new change time.
bool entry_matches(const json::Value& entry, const struct stat& st) {
  const json::Value* size = entry.get("size");
  const json::Value* ino = entry.get("ino");
  const json::Value* blank = entry.get("blank");
  return number_equals(entry.get("mtimeMs"), data::file_mtime_ms(st)) && whole_non_negative(size) &&
         *size->as_u64() == static_cast<uint64_t>(st.st_size) && whole_non_negative(entry.get("wordCount")) &&
         blank && blank->is_bool() && hex64(entry.get("contentHash")) && whole_non_negative(ino) &&
         *ino->as_u64() == static_cast<uint64_t>(st.st_ino) && number_equals(entry.get("ctimeMs"), ctime_ms(st));
}

json::Value stats_of_text(std::string_view text, double mtime, const struct stat& st) {
  json::Object o;
  o.append_new("mtimeMs", json::Value(mtime));
  o.append_new("size", json::Value(static_cast<uint64_t>(st.st_size)));
  o.append_new("wordCount", json::Value(static_cast<uint64_t>(utf16_len(text))));
  o.append_new("contentHash", json::Value(sha256_hex(text)));
  o.append_new("blank", json::Value(text::trim(text).empty()));
  o.append_new("ino", json::Value(static_cast<uint64_t>(st.st_ino)));
  o.append_new("ctimeMs", json::Value(ctime_ms(st)));
  return json::Value(std::move(o));
}

json::Value empty_cache() {
  json::Object o;
  o.insert("entries", json::Value::object());
  return json::Value(std::move(o));
}

std::string error_text(const DataError& e) {
  return e.message ? e.error_code + ":" + *e.message : e.error_code;
}

double number_or(const json::Value* v, double fallback) { return v && v->is_number() ? *v->as_f64() : fallback; }

// The chapter of the reply, members in the order the host reads them (each key once, so
// appended without a lookup).
json::Value listed_chapter(const std::string& path, const json::Value& stats, const ReferenceWork& work,
                           const json::Value& listing, const json::Value* download) {
  size_t last = path.rfind('/');
  std::string folder = path.substr(0, last);
  const std::string& hash = *stats.get("contentHash")->as_string();
  json::Object c;
  c.reserve(18);
  c.append_new("fileName", json::Value(path));
  c.append_new("title", json::Value(references::title_from_file_name(path)));
  c.append_new("wordCount", *stats.get("wordCount"));
  c.append_new("updatedAt", *stats.get("mtimeMs"));
  c.append_new("volumePath", json::Value(folder));
  c.append_new("sourceHash", json::Value(hash.substr(0, 16)));
  c.append_new("contentHash", json::Value(hash));
  c.append_new("localPath", json::Value(path));
  const json::Value* method = member(download, "downloadMethod");
  c.append_new("downloadMethod", method ? *method : json::Value("manual"));
  c.append_new("snapshotState", json::Value("fresh"));
  if (const json::Value* blank = stats.get("blank"); blank && blank->as_bool().value_or(false))
    c.append_new("blank", json::Value(true));
  c.append_new("sourceWorkId", json::Value(work.source_work_id));
  c.append_new("sourceWorkTitle", *listing.get("title"));
  if (folder.size() > work.source_work_id.size())
    c.append_new("sourceWorkVolumePath", json::Value(folder.substr(work.source_work_id.size() + 1)));
  else
    c.append_new("sourceWorkVolumePath", json::Value());
  for (std::string_view key : {"originalUrl", "downloadedAt", "provider"})
    if (const json::Value* v = member(download, key)) c.append_new(std::string(key), *v);
  return json::Value(std::move(c));
}

json::Value work_summary(const ReferenceWork& work, const json::Value& listing, uint64_t chapters, uint64_t words,
                         double updated, json::Value imported) {
  json::Object s;
  s.insert("id", json::Value(work.source_work_id));
  s.insert("title", *listing.get("title"));
  s.insert("rootPath", json::Value(work.folder_name));
  s.insert("chapterCount", json::Value(chapters));
  s.insert("wordCount", json::Value(words));
  s.insert("updatedAt", json::Value(updated));
  s.insert("importedFiles", std::move(imported));
  std::optional<std::string> url = source_url_of(*listing.get("metadata"));
  if (!url) url = source_url_of(*listing.get("catalog"));
  if (url) s.insert("sourceUrl", json::Value(std::move(*url)));
  return json::Value(std::move(s));
}

struct WorkState {
  json::Value old_cache;
  size_t old_entry_count = 0;
  bool old_has_more = false;  // members besides "entries"
  bool changed = false;       // an entry read afresh
  json::Value new_cache = empty_cache();
  std::unordered_map<std::string, json::Value> downloads;
  uint64_t chapter_count = 0;
  uint64_t word_count = 0;
  double updated = 0;
};

// Works, their listings and their list caches, retaken once when the tree changed while they
// were read.
struct ConsistentListing {
  std::vector<ReferenceWork> works;
  std::map<std::string, json::Value> listings;
  std::unordered_map<std::string, json::Value> caches;  // by sourceWorkId
  ListingFingerprint after;
};

bool is_chapter_stamp(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name != kMetadataFileName && name != catalog::kCatalogFileName;
}

// Whether some cache surely changes: a work whose cache holds other members than "entries", or
// not as many entries as the fingerprint found chapters (a first listing finds none). It only
// decides whether a run under shared read gives up before its second fingerprint instead of
// at its first changed entry; either way the exclusive run that follows lists everything.
bool some_cache_must_change(const fs::path& refs, const ListingFingerprint& taken,
                            const std::vector<ReferenceWork>& works,
                            const std::unordered_map<std::string, json::Value>& caches) {
  // Chapters per work folder: stamps are "<refs>/<folder>/.../<name>", joined as the works'
  // paths are.
  std::string prefix = refs.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::unordered_map<std::string_view, size_t> chapters;
  for (const FileStamp& stamp : taken.files) {
    std::string_view path = stamp.path;
    if (!path.starts_with(prefix) || !is_chapter_stamp(path)) continue;
    std::string_view inside = path.substr(prefix.size());
    size_t slash = inside.find('/');
    if (slash != std::string_view::npos) ++chapters[inside.substr(0, slash)];
  }
  for (const ReferenceWork& work : works) {
    const json::Value& cache = caches.at(work.source_work_id);
    if (cache.as_object()->size() != 1) return true;
    auto found = chapters.find(work.folder_name);
    size_t count = found == chapters.end() ? 0 : found->second;
    if (count != cache.get("entries")->as_object()->size()) return true;
  }
  return false;
}

Result<void> read_caches(const std::vector<ReferenceWork>& works, ConsistentListing& out) {
  out.caches.clear();
  for (const ReferenceWork& work : works) out.caches.insert_or_assign(work.source_work_id, TRY(read_list_cache(work.path)));
  return {};
}

// Whether the folder holds a chapter file somewhere below it (hidden entries skipped, as the
// chapter walk skips them). Stops at the first one; a folder it cannot read counts as holding
// one, since the answer only decides whether a run under shared read gives up early.
bool holds_a_chapter(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return true;
  std::vector<std::string> folders;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      found = true;  // no type without a status call; the full listing decides
      break;
    }
    if (type == DT_REG && is_markdown_file_name(name)) {
      found = true;
      break;
    }
    if (type == DT_DIR) folders.emplace_back(name);
  }
  ::closedir(dir);
  if (found) return true;
  for (const std::string& name : folders)
    if (holds_a_chapter(folder + "/" + name)) return true;
  return false;
}

bool same_works(const std::vector<ReferenceWork>& a, const std::vector<ReferenceWork>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ReferenceWork& x, const ReferenceWork& y) {
    return x.source_work_id == y.source_work_id && x.folder_name == y.folder_name && x.path == y.path;
  });
}

Result<ConsistentListing> take_listing(const std::string& project_root, const fs::path& refs,
                                       bool refuse_cache_writes) {
  ConsistentListing out;
  std::vector<ReferenceWork> early;
  ListingFingerprint before;
  if (refuse_cache_writes) {
    // Before any fingerprint: a cache with other members, or none at all for a work that has
    // chapters (its first listing), surely changes. The caches read here serve the listing
    // when it finds the same works (entries are checked against each file anyway). The first
    // fingerprint is taken beside them: only what is read after it must fall between the two.
    early = TRY(references::list_reference_works(project_root));
    // A work with chapters and no cache at all (its first listing) is refused before the
    // fingerprint is started; the exclusive run that follows answers any failure to read the
    // other caches, as this run would have.
    for (const ReferenceWork& work : early) {
      struct stat st {};
      if (::lstat((fs::path(work.path) / kListCacheFileName).c_str(), &st) != 0 && errno == ENOENT &&
          holds_a_chapter(work.path))
        return fail(std::string(file_write::kSharedReadWriteRefused));
    }
    auto first = beside<Result<ListingFingerprint>>([&] { return listing_fingerprint(refs); });
    TRY(read_caches(early, out));
    for (const ReferenceWork& work : early) {
      const json::Value& cache = out.caches.at(work.source_work_id);
      if (cache.as_object()->size() != 1 ||
          (cache.get("entries")->as_object()->empty() && holds_a_chapter(work.path)))
        return fail(std::string(file_write::kSharedReadWriteRefused));
    }
    before = TRY(first.get());
  } else {
    before = TRY(listing_fingerprint(refs));
  }
  out.works = TRY(references::list_reference_works(project_root));
  out.listings = TRY(load_work_listings(project_root, out.works));
  if (!refuse_cache_writes || !same_works(early, out.works)) {
    // The works and their listings are read; the caches may be read beside the second
    // fingerprint, since each entry is checked against the stamp that fingerprint takes.
    auto second = beside<Result<ListingFingerprint>>([&] { return listing_fingerprint(refs); });
    TRY(read_caches(out.works, out));
    if (refuse_cache_writes && some_cache_must_change(refs, before, out.works, out.caches))
      return fail(std::string(file_write::kSharedReadWriteRefused));
    out.after = TRY(second.get());
  } else {
    if (some_cache_must_change(refs, before, out.works, out.caches))
      return fail(std::string(file_write::kSharedReadWriteRefused));
    out.after = TRY(listing_fingerprint(refs));
  }
  if (out.after != before) {
    out.works = TRY(references::list_reference_works(project_root));
    out.listings = TRY(load_work_listings(project_root, out.works));
    TRY(read_caches(out.works, out));
  }
  return out;
}

}  // namespace

Result<double> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0.0;
    return io_failed(errno);
  }
  return data::file_mtime_ms(st);
}

Result<LocaleCollator> build_locale_collator(std::string_view locale) {
  Collator collator = TRY(locale_collator(locale));
  return LocaleCollator{std::move(collator), std::string(locale)};
}

Result<std::map<std::string, json::Value>> load_work_listings(const std::string& project_root,
                                                              const std::vector<ReferenceWork>& works) {
  std::map<std::string, json::Value> out;
  for (const ReferenceWork& work : works) {
    json::Value metadata = TRY(read_work_metadata(project_root, work.path));
    std::optional<json::Value> catalog = TRY(catalog::load_catalog_for_work(project_root, work.folder_name));
    double updated = std::max(TRY(file_mtime_ms(fs::path(work.path) / kMetadataFileName)),
                              TRY(file_mtime_ms(fs::path(work.path) / catalog::kCatalogFileName)));
    updated = std::max(updated, number_or(member(catalog ? &*catalog : nullptr, "updatedAt"), 0));
    json::Object listing;
    json::Value title = *metadata.get("title");
    listing.insert("metadata", std::move(metadata));
    listing.insert("catalog", catalog ? std::move(*catalog) : json::Value());
    listing.insert("title", std::move(title));
    listing.insert("updated", json::Value(updated));
    out.insert_or_assign(work.source_work_id, json::Value(std::move(listing)));
  }
  return out;
}

void sort_works(std::vector<ReferenceWork>& works, const std::map<std::string, json::Value>& listings,
                const Collator& collator) {
  auto keys = [&](const ReferenceWork& w) {
    const json::Value& listing = listings.at(w.source_work_id);
    const json::Value* metadata = listing.get("metadata");
    double created = number_or(member(metadata, "createdAt"), number_or(listing.get("updated"), 0));
    double order = number_or(member(metadata, "order"), std::numeric_limits<double>::max());
    return std::pair(created, order);
  };
  std::stable_sort(works.begin(), works.end(), [&](const ReferenceWork& a, const ReferenceWork& b) {
    auto [ca, oa] = keys(a);
    auto [cb, ob] = keys(b);
    if (auto c = std::strong_order(ca, cb); c != 0) return c < 0;
    if (auto c = std::strong_order(oa, ob); c != 0) return c < 0;
    return collator.compare(a.folder_name, b.folder_name) < 0;
  });
}

Result<std::vector<ReferenceWork>> list_works_for_locale(const std::string& project_root, std::string_view locale) {
  std::vector<ReferenceWork> works = TRY(references::list_reference_works(project_root));
  auto listings = TRY(load_work_listings(project_root, works));
  LocaleCollator collator = TRY(build_locale_collator(locale));
  sort_works(works, listings, collator.collator);
  return works;
}

Result<json::Value> list_imported_files(const fs::path& work_folder) {
  fs::path folder = work_folder / kImportedFilesFolder;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return json::Value::array();
  json::Array index;
  if (auto read = file_write::read_file_limited((folder / kImportedFilesIndex).string(), kImportedFilesIndexLimit);
      read && *read)
    if (auto parsed = json::parse((*read)->bytes); parsed && parsed->is_array()) index = *parsed->as_array();
  struct Listed {
    size_t position;
    std::string name;
    json::Value record;
  };
  std::vector<Listed> listed;
  for (FolderEntry& listed_entry : TRY(folder_entries(folder))) {
    std::string& name = listed_entry.name;
    if (!utf8::is_valid(name)) continue;
    struct stat entry {};
    if (::lstat((folder / name).c_str(), &entry) != 0) return io_failed(errno);
    if (!S_ISREG(entry.st_mode) || name.starts_with('.')) continue;
    size_t position = index.size();
    for (size_t i = 0; i < index.size(); ++i)
      if (const json::Value* n = member(&index[i], "name"); n && n->as_string() && *n->as_string() == name) {
        position = i;
        break;
      }
    const json::Value* from = position < index.size() ? &index[position] : nullptr;
    json::Object record;
    record.insert("name", json::Value(name));
    record.insert("size", json::Value(static_cast<uint64_t>(entry.st_size)));
    for (std::string_view key : {"importedAt", "chapterCount"}) {
      const json::Value* v = member(from, key);
      record.insert(std::string(key), whole_non_negative(v) ? *v : json::Value());
    }
    if (const json::Value* images = member(from, "images"); whole_non_negative(images) && *images->as_u64() > 0)
      record.insert("images", *images);
    listed.push_back(Listed{position, std::move(name), json::Value(std::move(record))});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.position != b.position ? a.position < b.position : a.name < b.name;
  });
  json::Array out;
  for (Listed& l : listed) out.push_back(std::move(l.record));
  return json::Value(std::move(out));
}

Result<json::Value> read_list_cache(const fs::path& work_folder) {
  auto read = TRY(file_write::read_file_limited((work_folder / kListCacheFileName).string(), kReferenceFileLimit));
  if (!read) return empty_cache();
  auto parsed = json::parse(read->bytes);
  if (!parsed || !parsed->is_object()) return empty_cache();
  const json::Value* entries = parsed->get("entries");
  if (entries == nullptr || !entries->is_object()) return empty_cache();
  return std::move(*parsed);
}

namespace {

// Fewer chapters to read for each thread and the threads cost more than they save.
constexpr size_t kReadsPerThread = 32;
constexpr size_t kChaptersPerThread = 512;

// The statistics of the entry `name` of the open folder `dir_fd` (`file_path()` gives the path
// that names it in failures, built only when the file is read). A previous entry that still
// matches is handed back (moved out when `take` is set, so the caller's old cache then lacks
// it); `reused` says whether it was.
// `stamped`, when given, is the file's status from the listing's fingerprint, which the final
// fingerprint confirms, standing in for a status call of its own.
template <typename FilePath>
Result<json::Value> chapter_stats_at(int dir_fd, const std::string& name, const FilePath& file_path,
                                     const FileStamp* stamped, json::Value* previous, bool take, bool& reused) {
  struct stat st {};
  if (stamped != nullptr)
    st = stamped->status();
  else if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return io_failed(errno);
  reused = previous && previous->is_object() && entry_matches(*previous, st);
  if (reused) return take ? std::move(*previous) : *previous;
  auto read = TRY(file_mutation::read_document_file_at(dir_fd, name, file_path(), st));
  if (!read) return read_failed();
  return stats_of_text(read->text, read->mtime_ms, st);
}

// Open work folders by their path inside the work ("" for the work folder), each walked and
// checked once per listing.
class FolderHandles {
 public:
  Result<int> at(std::string_view work, std::string_view inner_folder) {
    // Chapters in list order mostly follow each other within one folder.
    if (last_fd_ >= 0 && last_work_ == work && last_inner_ == inner_folder) return last_fd_;
    std::string key = std::string(work) + '\0' + std::string(inner_folder);
    auto found = open_.find(key);
    if (found == open_.end()) {
      fs::path folder = inner_folder.empty() ? fs::path(work) : fs::path(work) / inner_folder;
      file_write::UniqueFd fd = TRY(file_write::open_private_dirs(folder.string(), false));
      found = open_.emplace(std::move(key), std::move(fd)).first;
    }
    last_work_ = work;
    last_inner_ = inner_folder;
    last_fd_ = found->second.get();
    return last_fd_;
  }

 private:
  std::unordered_map<std::string, file_write::UniqueFd> open_;
  std::string last_work_;
  std::string last_inner_;
  int last_fd_ = -1;
};

}  // namespace

Result<json::Value> chapter_file_stats(const fs::path& file, const json::Value* previous) {
  file_write::UniqueFd folder = TRY(file_write::open_private_dirs(file.parent_path().string(), false));
  bool reused = false;
  return chapter_stats_at(
      folder.get(), file.filename().string(), [&] { return file.string(); }, nullptr,
      const_cast<json::Value*>(previous), false, reused);
}

Result<void> collect_chapter_stats(const fs::path& folder, const std::string& prefix, const json::Value& previous_cache,
                                   json::Value& new_cache, uint64_t& chapter_count, uint64_t& word_count,
                                   double& updated_at) {
  const json::Value* old_entries = previous_cache.get("entries");
  for (const FolderEntry& listed : TRY(folder_entries(folder))) {
    const std::string& name = listed.name;
    if (!utf8::is_valid(name)) return read_failed();
    if (name.starts_with('.')) continue;
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    unsigned char type = TRY(entry_type(folder, listed));
    if (type == DT_DIR) {
      TRY(collect_chapter_stats(folder / name, path, previous_cache, new_cache, chapter_count, word_count, updated_at));
    } else if (type == DT_LNK) {
      return read_failed();
    } else if (type == DT_REG && is_markdown_file_name(name)) {
      json::Value entry = TRY(chapter_file_stats(folder / name, member(old_entries, path)));
      ++chapter_count;
      word_count += *entry.get("wordCount")->as_u64();
      updated_at = std::max(updated_at, *entry.get("mtimeMs")->as_f64());
      new_cache.as_object()->find("entries")->as_object()->insert(path, std::move(entry));
    }
  }
  return {};
}

Result<std::optional<json::Value>> read_source_work_summary(const std::string& project_root,
                                                            std::string_view source_work_id) {
  std::vector<ReferenceWork> works = TRY(references::list_reference_works(project_root));
  auto work = std::find_if(works.begin(), works.end(),
                           [&](const ReferenceWork& w) { return w.source_work_id == source_work_id; });
  if (work == works.end()) return std::optional<json::Value>();
  auto listings = TRY(load_work_listings(project_root, {*work}));
  const json::Value& listing = listings.begin()->second;
  json::Value previous = TRY(read_list_cache(work->path));
  json::Value fresh = empty_cache();
  uint64_t chapters = 0, words = 0;
  double updated = *listing.get("updated")->as_f64();
  TRY(collect_chapter_stats(work->path, "", previous, fresh, chapters, words, updated));
  json::Value imported = TRY(list_imported_files(work->path));
  return std::optional<json::Value>(work_summary(*work, listing, chapters, words, updated, std::move(imported)));
}

Result<void> list_volumes(const std::string& project_root, const fs::path& folder, const std::string& parent_volume_path,
                          const ReferenceWork& work, const Collator& collator, json::Array& out) {
  struct Kept {
    std::string name;
    unsigned __int128 key;
  };
  // What the loop below refuses or may take as a volume; every other entry is a visible file.
  auto may_matter = [](std::string_view name, unsigned char type) {
    return !utf8::is_valid(name) ||
           (!name.starts_with('.') && (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN));
  };
  std::vector<Kept> kept;
  for (FolderEntry& listed : TRY(folder_entries(folder, may_matter))) {
    if (!utf8::is_valid(listed.name)) return read_failed();
    if (listed.name.starts_with('.')) continue;
    unsigned char type = TRY(entry_type(folder, listed));
    if (type == DT_LNK) return read_failed();
    if (type != DT_DIR) continue;
    unsigned __int128 key = references::volume_creation_key(folder / listed.name);
    kept.push_back(Kept{std::move(listed.name), key});
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
    return references::volume_precedes(collator, a.name, a.key, b.name, b.key);
  });
  for (const Kept& k : kept) {
    std::string volume_path = parent_volume_path + "/" + k.name;
    std::string inner = volume_path.substr(work.source_work_id.size() + 1);
    TRY(resolve_project_relative_path(project_root, "references/" + work.folder_name + "/" + inner, true));
    json::Object v;
    v.insert("volumePath", json::Value(volume_path));
    v.insert("name", json::Value(k.name));
    v.insert("sourceWorkId", json::Value(work.source_work_id));
    v.insert("sourceWorkVolumePath", json::Value(inner));
    out.push_back(json::Value(std::move(v)));
    TRY(list_volumes(project_root, folder / k.name, volume_path, work, collator, out));
  }
  return {};
}

std::unordered_map<std::string, json::Value> chapter_download_table(const json::Value* catalog,
                                                                    std::string_view source_work_id) {
  std::unordered_map<std::string, json::Value> table;
  const json::Value* mode = member(member(catalog, "downloadPlan"), "mode");
  if (!mode || !mode->as_string()) mode = member(catalog, "downloadMode");
  std::string_view text = mode && mode->as_string() ? std::string_view(*mode->as_string()) : std::string_view();
  std::string_view method = text == "browser" ? "browser" : text == "local" ? "local" : "manual";
  const json::Value* chapters = member(catalog, "chapters");
  if (!chapters || !chapters->is_array()) return table;
  std::string prefix = std::string(source_work_id) + "/";
  for (const json::Value& entry : *chapters->as_array()) {
    const json::Value* file = member(&entry, "fileName");
    if (!file || !file->as_string()) continue;
    std::string_view name = text::trim_white_space(*file->as_string());
    if (name.empty() || !name.starts_with(prefix)) continue;
    json::Object d;
    d.insert("downloadMethod", json::Value(method));
    if (method == "browser") d.insert("provider", json::Value("browser"));
    if (method == "local") d.insert("provider", json::Value("direct"));
    if (const json::Value* v = entry.get("order")) d.insert("order", *v);
    if (const json::Value* v = entry.get("url")) d.insert("originalUrl", *v);
    if (const json::Value* v = entry.get("downloadedAt")) d.insert("downloadedAt", *v);
    table.insert_or_assign(std::string(name), json::Value(std::move(d)));
  }
  return table;
}

namespace {

// Each work's pieces by its id, looked up per chapter without building the id.
struct WorkPieces {
  const ReferenceWork* work;
  WorkState* state;
  const json::Value* listing;
  json::Object* old_entries;
  json::Object* new_entries;
};

// Where a chapter is and what the listing and the old cache hold of it.
struct Located {
  const WorkPieces* piece;
  std::string_view inner;
  std::string name;
  int dir_fd;
  std::string file_path;  // as the fingerprint joins its paths (and as a path object would)
  const FileStamp* stamp;
  json::Value* old_entry;
};

// A chapter's statistics read afresh, in its own slot.
struct Fresh {
  std::optional<Result<json::Value>> stats;
  bool reused = false;
};

// One listing's state from the consistent listing to the reply: the works' states, the
// chapters located in list order, what was read of them, and the reply's parts as they are
// taken. run_action takes the steps below in order; what runs beside them (volumes and
// imported files, chapter reads, the reply's chapters) writes only slots of its own.
struct ListingRun {
  ListingRun(const std::string& root, bool refuse_shared, bool refuse_cache, ConsistentListing& taken,
             const LocaleCollator& locale_collator)
      : project_root(root),
        refuse_shared_read_writes(refuse_shared),
        refuse_cache_writes(refuse_cache),
        listing(taken),
        collator(locale_collator) {}

  const std::string& project_root;
  const bool refuse_shared_read_writes;
  const bool refuse_cache_writes;
  ConsistentListing& listing;
  const LocaleCollator& collator;
  std::vector<ReferenceWork>& works = listing.works;

  std::unordered_map<std::string, WorkState> states;
  // Volumes and imported files, listed beside the chapter walk and reads.
  json::Array volumes;
  Result<void> volumes_listed;
  std::vector<json::Value> imported;
  std::optional<DataError> imported_failure;

  std::vector<std::string> paths;
  // Each chapter's status as the last fingerprint took it, by its path.
  std::unordered_map<std::string_view, const FileStamp*> stamps;
  json::Array chapters;
  FolderHandles folders;
  std::unordered_map<std::string, std::string> first_of_hash;
  std::unordered_map<std::string_view, WorkPieces> pieces;
  std::vector<Located> located;
  std::optional<DataError> folder_failure;
  std::vector<char> matched;  // the old cache's entry still describes the chapter
  std::vector<Fresh> fresh;
  bool all_read = false;

  // Each work's download table, old cache and counts as the listing gives them.
  void start_work_states() {
    for (const ReferenceWork& work : works) {
      WorkState& state = states[work.source_work_id];
      const json::Value* catalog = listing.listings.at(work.source_work_id).get("catalog");
      state.downloads =
          chapter_download_table(catalog && catalog->is_object() ? catalog : nullptr, work.source_work_id);
      state.old_cache = std::move(listing.caches.at(work.source_work_id));
      state.old_entry_count = state.old_cache.get("entries")->as_object()->size();
      state.old_has_more = state.old_cache.as_object()->size() != 1;
      state.updated = *listing.listings.at(work.source_work_id).get("updated")->as_f64();
    }
  }

  // Volumes and imported files, listed beside the chapter walk and reads (every one of them
  // falls between the listing's fingerprint and the final one) and kept to be answered in
  // their place after the chapters. The caller keeps the future until they are answered.
  std::future<Result<void>> list_volumes_and_imports_beside() {
    return beside<Result<void>>([this]() -> Result<void> {
      file_write::RootWalkScope scope(project_root);
      volumes_listed = [&]() -> Result<void> {
        for (const ReferenceWork& work : works)
          TRY(list_volumes(project_root, work.path, work.source_work_id, work, collator.collator, volumes));
        return {};
      }();
      for (const ReferenceWork& work : works) {
        auto files = list_imported_files(work.path);
        if (!files) {
          imported_failure = std::move(files).error();
          break;
        }
        imported.push_back(std::move(*files));
      }
      return {};
    });
  }

  // The chapters in list order, each with its folder open, its stamp and its old entry.
  // Stops at the first folder that cannot be opened: the chapters are taken up to there and
  // that failure is answered in its place.
  Result<void> locate_chapters() {
    paths = TRY(references::list_reference_chapters_with_catalogs(project_root, works, listing.listings,
                                                                   collator.locale));

    // The final fingerprint checks that no counted file changed since the last one, so a
    // status call per chapter would only repeat it.
    stamps.reserve(listing.after.files.size());
    for (const FileStamp& stamp : listing.after.files) stamps.emplace(stamp.path, &stamp);

    chapters.reserve(paths.size());
    first_of_hash.reserve(paths.size());
    for (const ReferenceWork& work : works) {
      WorkState& state = states.at(work.source_work_id);
      pieces.emplace(work.source_work_id,
                     WorkPieces{&work, &state, &listing.listings.at(work.source_work_id),
                                state.old_cache.as_object()->find("entries")->as_object(),
                                state.new_cache.as_object()->find("entries")->as_object()});
    }
    located.reserve(paths.size());
    for (const std::string& path : paths) {
      size_t slash = path.find('/');
      std::string_view id = std::string_view(path).substr(0, slash);
      std::string_view inner = std::string_view(path).substr(slash + 1);
      const WorkPieces& piece = pieces.at(id);
      size_t last = inner.rfind('/');
      std::string_view inner_folder = last == std::string_view::npos ? std::string_view() : inner.substr(0, last);
      auto dir_fd = folders.at(piece.work->path, inner_folder);
      if (!dir_fd) {
        folder_failure = std::move(dir_fd).error();
        break;
      }
      std::string file_path = piece.work->path;
      if (!file_path.empty() && file_path.back() != '/') file_path += '/';
      file_path += inner;
      auto stamp = stamps.find(file_path);
      located.push_back(Located{&piece, inner, std::string(inner.substr(last + 1)), *dir_fd, std::move(file_path),
                                stamp == stamps.end() ? nullptr : stamp->second, piece.old_entries->find(inner)});
    }

    std::unordered_map<const WorkPieces*, size_t> listed;
    for (const Located& at : located) ++listed[at.piece];
    for (auto& [piece, count] : listed) piece->new_entries->reserve(count);
    return {};
  }

  // Entries the old cache still describes (the listing's stamp and all its own agree) are
  // moved over as they are; the other chapters are read and measured side by side, each into
  // its own slot. The chapters are taken in list order afterwards, so the failure answered is
  // the first in that order, as if they had been read one by one. A run that must refuse to
  // write the cache stops at its first changed entry, so it reads them in turn there.
  void read_changed_chapters() {
    matched.assign(located.size(), 0);
    std::vector<size_t> unread;
    for (size_t i = 0; i < located.size(); ++i) {
      const Located& at = located[i];
      matched[i] = at.stamp != nullptr && at.old_entry != nullptr && at.old_entry->is_object() &&
                   entry_matches(*at.old_entry, at.stamp->status());
      if (!matched[i]) unread.push_back(i);
    }
    fresh.resize(located.size());
    all_read = unread.empty();
    if (!refuse_cache_writes && !unread.empty()) {
      spread(unread.size(), kReadsPerThread, [&](size_t k) {
        Located& at = located[unread[k]];
        Fresh& slot = fresh[unread[k]];
        slot.stats = chapter_stats_at(
            at.dir_fd, at.name, [&] { return at.file_path; }, at.stamp, at.old_entry, true, slot.reused);
      });
      all_read = std::all_of(unread.begin(), unread.end(), [&](size_t i) { return fresh[i].stats->has_value(); });
    }
  }

  // Nothing below can fail or touch the disk any more: every chapter measured, every folder
  // open, volumes and imported files listed.
  bool nothing_left_to_fail() const { return all_read && !folder_failure && volumes_listed && !imported_failure; }

  json::Value chapter_of(size_t i, const json::Value& stats) const {
    const Located& at = located[i];
    const WorkState& state = *at.piece->state;
    auto download = state.downloads.find(paths[i]);
    return listed_chapter(paths[i], stats, *at.piece->work, *at.piece->listing,
                          download == state.downloads.end() ? nullptr : &download->second);
  }

  // What depends on list order: the changed flag, duplicates, counts and the new cache.
  Result<void> take(size_t i, json::Value stats, json::Value chapter, bool reused) {
    const Located& at = located[i];
    WorkState& state = *at.piece->state;
    state.changed = state.changed || !reused;
    // This cache will change, and a run under shared read that must refuse to write it is
    // refused as soon as that is certain rather than after every chapter has been read: the
    // exclusive run that follows repeats the listing anyway.
    if (state.changed && refuse_cache_writes) return fail(std::string(file_write::kSharedReadWriteRefused));
    const std::string& hash = *stats.get("contentHash")->as_string();
    if (auto [first, fresh_hash] = first_of_hash.try_emplace(hash, paths[i]); !fresh_hash)
      chapter.as_object()->insert("duplicateOf", json::Value(first->second));
    ++state.chapter_count;
    state.word_count += *stats.get("wordCount")->as_u64();
    state.updated = std::max(state.updated, *stats.get("mtimeMs")->as_f64());
    // Each listed path once: appended without a lookup.
    at.piece->new_entries->append_new(std::string(at.inner), std::move(stats));
    chapters.push_back(std::move(chapter));
    return {};
  }

  // Every chapter's statistics are at hand and nothing can fail: the reply's chapters are put
  // together side by side, then taken in list order.
  Result<void> take_chapters_built_beside() {
    std::vector<const json::Value*> stats_of(located.size());
    for (size_t i = 0; i < located.size(); ++i) stats_of[i] = matched[i] ? located[i].old_entry : &**fresh[i].stats;
    json::Array built(located.size());
    spread(located.size(), kChaptersPerThread, [&](size_t i) { built[i] = chapter_of(i, *stats_of[i]); });
    for (size_t i = 0; i < located.size(); ++i) {
      json::Value stats = matched[i] ? std::move(*located[i].old_entry) : std::move(**fresh[i].stats);
      TRY(take(i, std::move(stats), std::move(built[i]), matched[i] || fresh[i].reused));
    }
    return {};
  }

  // The chapters taken in list order, each read here when it was not read beside; the first
  // failure in that order is answered.
  Result<void> take_chapters_in_turn() {
    for (size_t i = 0; i < located.size(); ++i) {
      Located& at = located[i];
      bool reused = false;
      json::Value stats;
      if (matched[i]) {
        reused = true;
        stats = std::move(*at.old_entry);
      } else if (fresh[i].stats) {
        reused = fresh[i].reused;
        stats = TRY(std::move(*fresh[i].stats));
      } else {
        stats = TRY(chapter_stats_at(
            at.dir_fd, at.name, [&] { return at.file_path; }, at.stamp, at.old_entry, true, reused));
      }
      json::Value chapter = chapter_of(i, stats);
      TRY(take(i, std::move(stats), std::move(chapter), reused));
    }
    return {};
  }

  // The failures met on the way, after the chapters before them: a folder that did not open,
  // then the volumes, then the imported files.
  Result<void> failures_kept_aside() {
    if (folder_failure) return fail(std::move(*folder_failure));
    TRY(std::move(volumes_listed));
    if (imported_failure) return fail(std::move(*imported_failure));
    return {};
  }

  json::Array work_summaries() {
    json::Array summaries;
    for (size_t w = 0; w < works.size(); ++w) {
      const ReferenceWork& work = works[w];
      const WorkState& state = states.at(work.source_work_id);
      summaries.push_back(work_summary(work, listing.listings.at(work.source_work_id), state.chapter_count,
                                       state.word_count, state.updated, std::move(imported[w])));
    }
    return summaries;
  }

  // Each work's cache written where it changed; a failed write is a warning of the reply.
  Result<std::vector<std::string>> write_changed_caches() {
    std::vector<std::string> warnings;
    for (const ReferenceWork& work : works) {
      const WorkState& state = states.at(work.source_work_id);
      // Equal to what was read exactly when every listed entry was reused (moved over
      // unchanged) and the file held those entries only: a re-read entry always differs in a
      // checked member.
      size_t listed = state.new_cache.get("entries")->as_object()->size();
      if (!state.changed && !state.old_has_more && listed == state.old_entry_count) continue;
      if (shared_read_mode()) {
        if (refuse_shared_read_writes) return fail(std::string(file_write::kSharedReadWriteRefused));
        continue;
      }
      std::string bytes;
      bytes.reserve(listed * 320);  // about what an entry takes, so the text grows once or twice
      json::write_pretty(state.new_cache, bytes);
      bytes += '\n';
      if (auto written = file_write::write_file_atomic((fs::path(work.path) / kListCacheFileName).string(), bytes);
          !written)
        warnings.push_back(error_text(written.error()));
    }
    return warnings;
  }

  json::Value reply(json::Array summaries, std::vector<std::string> warnings) {
    json::Object reply;
    reply.insert("chapters", json::Value(std::move(chapters)));
    reply.insert("sourceWorks", json::Value(std::move(summaries)));
    reply.insert("volumes", json::Value(std::move(volumes)));
    if (!warnings.empty()) {
      json::Array list;
      for (std::string& w : warnings) list.push_back(json::Value(std::move(w)));
      reply.insert("warnings", json::Value(std::move(list)));
    }
    return json::Value(std::move(reply));
  }
};

}  // namespace

Result<json::Value> run_action(const std::string& project_root, std::string_view locale,
                               bool refuse_shared_read_writes) {
  fs::path refs = TRY(resolve_project_relative_path(project_root, "references", true));
  if (!TRY(file_write::probe_path(refs.string()))) {
    json::Object empty;
    for (const char* key : {"chapters", "sourceWorks", "volumes"}) empty.insert(key, json::Value::array());
    return json::Value(std::move(empty));
  }
  // Every chapter read checks the folders above the project once, not once per file.
  file_write::RootWalkScope walk_scope(project_root);
  const bool refuse_cache_writes = refuse_shared_read_writes && shared_read_mode();
  ConsistentListing listing = TRY(take_listing(project_root, refs, refuse_cache_writes));
  LocaleCollator collator = TRY(build_locale_collator(locale));
  sort_works(listing.works, listing.listings, collator.collator);

  // Declared before the futures below, which use it: theirs wait for their tasks.
  ListingRun run(project_root, refuse_shared_read_writes, refuse_cache_writes, listing, collator);
  run.start_work_states();
  auto kept_aside = run.list_volumes_and_imports_beside();
  TRY(run.locate_chapters());
  run.read_changed_chapters();

  // Volumes and imported files, answered in their place after the chapters.
  TRY(kept_aside.get());

  // When nothing below can fail or touch the disk any more, the final fingerprint is taken
  // while the reply is put together; otherwise after it, as the failures come first.
  const bool verify_beside = run.nothing_left_to_fail();
  std::future<Result<void>> final_check;
  if (verify_beside) {
    FABLEWICK_FAILPOINT("reference_list.before_final_check");
    final_check = beside<Result<void>>([&] { return verify_listing_unchanged(refs, listing.after); });
  }
  TRY(verify_beside ? run.take_chapters_built_beside() : run.take_chapters_in_turn());
  TRY(run.failures_kept_aside());
  json::Array summaries = run.work_summaries();

  if (verify_beside) {
    TRY(final_check.get());
  } else {
    FABLEWICK_FAILPOINT("reference_list.before_final_check");
    TRY(verify_listing_unchanged(refs, listing.after));
  }

  std::vector<std::string> warnings = TRY(run.write_changed_caches());
  return run.reply(std::move(summaries), std::move(warnings));
}

const source::OperationRules kSourceRules{source::Operation::ReferenceList, source::rule::never, source::rule::never,
                                          source::rule::always, source::rule::never, source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &source::decode_reference_list_input,
    .without_store_route = {
        .run = [](const std::string& root, const source::SourceAction& action, const source::OperationSlots&) {
          return source::run_reference_list(source::list_reference_works_service().get(),
                                            source::read_work_metadata_service().get(), root, *action.nested());
        },
        .filled = [](const source::SourceAction&, const source::OperationSlots&) {
          return source::list_reference_works_service().get() && source::read_work_metadata_service().get();
        },
    },
};

void install_reads(source::ListReferenceWorks& list, source::ReadWorkMetadata& read_metadata) {
  if (!list)
    list = [](const std::string& root, const std::string& locale) { return run_action(root, locale, true); };
  if (!read_metadata)
    read_metadata = [](const std::string& root, const std::string& folder) -> Result<json::Value> {
      return read_work_metadata(root, folder);
    };
}

}  // namespace data::reference_list
