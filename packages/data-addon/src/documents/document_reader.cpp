// The project document reader: section folders, relative paths checked and resolved (folders
// kept open, bounded in number), files read as UTF-8 with their times, parsed and hashed,
// and trimmed bodies kept for listings while a file's settled status is unchanged.
#include "documents/document_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/settled_status.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_fields.h"
#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"
#include "formats/word_count.h"

namespace data::document {

namespace {

struct SectionFolder {
  std::string_view section;
  std::string_view folder;
};
constexpr SectionFolder kFolders[] = {{"chapters", "chapters"},
                                      {"characters", "characters"},
                                      {"scene", "scenes"},
                                      {"worldview", "worldviews"},
                                      {"settings", "settings"}};

size_t first_invalid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8::sequence_length(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

// The birth time of the file just read, when the file system records one and the entry is
// still the one that was read.
double birth_time_ms(const std::string& path, const struct stat& read_status) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) != 0) return 0.0;
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0.0;
  if (sx.stx_ino != read_status.st_ino) return 0.0;
  return static_cast<double>(sx.stx_btime.tv_sec) * 1000.0 + static_cast<double>(sx.stx_btime.tv_nsec) / 1e6;
}

double birth_time_ms_at(int dir_fd, const std::string& name, const struct stat& read_status) {
  struct statx sx {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) != 0) return 0.0;
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0.0;
  if (sx.stx_ino != read_status.st_ino) return 0.0;
  return static_cast<double>(sx.stx_btime.tv_sec) * 1000.0 + static_cast<double>(sx.stx_btime.tv_nsec) / 1e6;
}

DataError with_path_details(DataError error, std::string_view path) {
  json::Object details;
  details.insert("path", json::Value(std::string(path)));
  error.details = json::Value(std::move(details));
  return error;
}

// A file read (by path or relative to its folder) as a document file: its errors as the
// document reader names them, its text checked as UTF-8, its times.
template <class BirthTime>
Result<std::optional<DocumentFile>> document_file_of(Result<std::optional<file_write::FileBytes>> read,
                                                     const std::string& absolute_path, BirthTime birth_time) {
  if (!read) {
    const std::string& code = read.error().error_code;
    if (code == "project_database_file_invalid" || code == "project_file_not_regular")
      return fail(DataError::rewrap(kDocumentFileInvalid, std::move(read).error()));
    return fail(std::move(read).error());
  }
  if (!*read) return std::optional<DocumentFile>();
  DocumentFile out;
  out.text = std::move((*read)->bytes);
  if (!utf8::is_valid(out.text)) {
    std::string message = "invalid utf-8 sequence from index " + std::to_string(first_invalid_utf8(out.text));
    std::string shown;
    utf8::append_lossy(shown, absolute_path);
    return fail(with_path_details(DataError(std::string(kDocumentEncodingInvalid), std::move(message)), shown));
  }
  out.mtime_ms = file_mtime_ms((*read)->status);
  out.birth_ms = birth_time((*read)->status);
  return std::optional<DocumentFile>(std::move(out));
}

// ---- Trimmed bodies kept between listings ----------------------------------------------
// A listing shows every document's body excerpt, and reading thousands of unchanged files on
// every listing costs far more than the rest of it. The trimmed body is a function of the
// file's bytes alone, so it is kept with the status those bytes were checked against and
// answered again while the file's status is exactly that one, when that status was settled
// at the read (base/settled_status.h).
struct KeptBody {
  struct stat status;
  std::string body;
};
constexpr size_t kMaxKeptBodies = 16384;
constexpr size_t kMaxKeptBodyBytes = size_t{32} << 20;
std::mutex kept_bodies_mutex;
std::unordered_map<std::string, KeptBody> kept_bodies;
size_t kept_body_bytes = 0;

std::optional<std::string> kept_body_for(const std::string& absolute, const struct stat& status) {
  std::lock_guard lock(kept_bodies_mutex);
  auto it = kept_bodies.find(absolute);
  if (it == kept_bodies.end() || !same_status(it->second.status, status)) return std::nullopt;
  return it->second.body;
}

void keep_body(const std::string& absolute, const struct stat& status, const std::string& body, int64_t read_began) {
  if (!status_settled(status, read_began)) return;
  const size_t bytes = absolute.size() + body.size();
  if (bytes > kMaxKeptBodyBytes) return;
  std::lock_guard lock(kept_bodies_mutex);
  auto it = kept_bodies.find(absolute);
  if (it != kept_bodies.end()) {
    kept_body_bytes -= absolute.size() + it->second.body.size();
    kept_bodies.erase(it);
  }
  // Bounded: past the limits it starts over.
  if (kept_bodies.size() >= kMaxKeptBodies || kept_body_bytes + bytes > kMaxKeptBodyBytes) {
    kept_bodies.clear();
    kept_body_bytes = 0;
  }
  kept_bodies.emplace(absolute, KeptBody{status, body});
  kept_body_bytes += bytes;
}

// ---- Listing facts kept between listings ------------------------------------------------
// The chapter listing shows every chapter's id, title and content hash, all functions of the
// file's bytes, and is the first call a host makes after open: they are kept by the same
// settled-status rule as the bodies above, with what the update time is looked up from.
struct KeptFacts {
  struct stat status;
  std::optional<std::string> id;
  std::string title, hash, body_hash;
  double mtime_ms = 0, birth_ms = 0;
};
constexpr size_t kMaxKeptFacts = 16384;
std::mutex kept_facts_mutex;
std::unordered_map<std::string, KeptFacts> kept_facts;
uint64_t kept_facts_epoch = 0;

// What `take` makes of the facts kept for the file at `absolute` while its status is still
// `status`; none otherwise. Taken under the lock, so a caller copies only what it shows.
template <class Take>
auto kept_facts_for(const std::string& absolute, const struct stat& status, Take take)
    -> std::optional<decltype(take(std::declval<const KeptFacts&>()))> {
  std::lock_guard lock(kept_facts_mutex);
  auto it = kept_facts.find(absolute);
  if (it == kept_facts.end() || !same_status(it->second.status, status)) return std::nullopt;
  return take(it->second);
}

void keep_facts(const std::string& absolute, const KeptFacts& facts, int64_t read_began) {
  if (!status_settled(facts.status, read_began)) return;
  std::lock_guard lock(kept_facts_mutex);
  // Bounded: past the limit it starts over.
  if (kept_facts.size() >= kMaxKeptFacts && !kept_facts.contains(absolute)) kept_facts.clear();
  kept_facts.insert_or_assign(absolute, facts);
}

// The path of a document of the section: "\" read as "/", in the section's folder with a
// further component after it.
Result<std::string> section_relative_path(std::string_view relative_path, std::string_view section) {
  std::string_view folder = TRY(section_folder(section));
  std::string normalized = normalize_relative_path(relative_path);
  size_t slash = normalized.find('/');
  if (slash == std::string::npos || std::string_view(normalized).substr(0, slash) != folder)
    return fail(std::string(error_codes::kInvalidProjectRelativePath));
  return normalized;
}

Result<std::optional<PathAndFile>> relative_path_checked(std::string_view project_root, std::string normalized,
                                                         FolderPaths* folders, bool birth_time,
                                                         std::optional<struct stat>* checked, std::string* read_path);

struct Located {
  PathFacts facts;
  std::string raw;
  markdown::ParsedDocument parsed;
};

Result<std::optional<Located>> locate(std::string_view project_root, std::string_view relative_path,
                                      std::string_view section, const document_times::TimesMap* times,
                                      FolderPaths* folders = nullptr) {
  auto found = TRY(relative_path_of(project_root, relative_path, section, folders));
  if (!found) return std::optional<Located>();
  Located out;
  out.parsed = TRY(markdown::parse_document(found->file.text));
  std::string_view body = text::trim(out.parsed.body);
  out.facts.body_hash = title_body_hash(out.parsed.title, body);
  const json::Value* id_value = out.parsed.fields.get("id");
  const std::string* id = id_value ? id_value->as_string() : nullptr;
  document_times::Times t = document_times::lookup_entry(times, id, out.facts.body_hash, found->file.mtime_ms,
                                                         found->file.birth_ms);
  out.facts.created_at = t.created_at;
  out.facts.updated_at = t.updated_at;
  out.facts.mtime = found->file.mtime_ms;
  out.facts.hash = sha256_hex(found->file.text);
  const std::string& path = found->relative_path;
  size_t last = path.rfind('/');
  out.facts.filename = path.substr(last + 1);
  size_t first = path.find('/');
  if (first != last) out.facts.volume_path = path.substr(first + 1, last - first - 1);
  out.facts.relative_path = std::move(found->relative_path);
  out.raw = std::move(found->file.text);
  return std::optional<Located>(std::move(out));
}

void write_facts_head(json::Object& out, const PathFacts& facts) {
  out.insert("relativePath", json::Value(facts.relative_path));
  out.insert("filename", json::Value(facts.filename));
  out.insert("volumePath", facts.volume_path ? json::Value(*facts.volume_path) : json::Value());
}

void write_facts_tail(json::Object& out, const PathFacts& facts) {
  out.insert("mtime", json::Value(facts.mtime));
  out.insert("createdAt", json::Value(facts.created_at));
  out.insert("updatedAt", json::Value(facts.updated_at));
  out.insert("hash", json::Value(facts.hash));
  out.insert("bodyHash", json::Value(facts.body_hash));
}

}  // namespace

Result<std::string_view> section_folder(std::string_view section) {
  for (const SectionFolder& f : kFolders)
    if (f.section == section) return f.folder;
  return fail(std::string(kInvalidProjectSection));
}

Result<std::optional<DocumentFile>> read_document_file(const std::string& absolute_path, bool birth_time) {
  return document_file_of(file_write::read_file_limited(absolute_path, std::nullopt), absolute_path,
                          [&](const struct stat& status) { return birth_time ? birth_time_ms(absolute_path, status) : 0.0; });
}

std::string normalize_relative_path(std::string_view relative_path) {
  std::string out(relative_path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

FolderPaths::~FolderPaths() {
  for (auto& [name, folder] : folders_)
    if (folder.fd >= 0) ::close(folder.fd);
}

FolderPaths::Folder* FolderPaths::folder_of(std::string_view normalized) {
  const size_t slash = normalized.rfind('/');
  const bool drive = normalized.size() > 1 && normalized[1] == ':';
  if (slash == std::string_view::npos || slash == 0 || drive || !is_valid_path_segment(normalized.substr(slash + 1)))
    return nullptr;
  auto [at, fresh] = folders_.try_emplace(std::string(normalized.substr(0, slash)));
  if (fresh) {
    // The folder's own resolution (every component checked, the root's real path first), kept
    // only when it is a folder reached through no link; it is opened then, and kept open only
    // when the folder opened is the one resolved.
    auto resolved = resolve_project_relative_path(root_, at->first, false);
    struct stat st;
    if (resolved && ::lstat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (char* real = ::realpath(resolved->c_str(), nullptr)) {
        if (*resolved == real) at->second.path = std::move(*resolved);
        std::free(real);
      }
    }
    // A bounded number stays open, so a pass over many folders never runs the process out of
    // descriptors; the folders beyond it are read by path.
    if (at->second.path && open_folders_ < kMaxOpenFolders) {
      const int fd = ::open(at->second.path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened;
      if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
        at->second.fd = fd;
        ++open_folders_;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  return &at->second;
}

Result<std::string> FolderPaths::resolve(std::string_view normalized) {
  const Folder* folder = folder_of(normalized);
  if (folder != nullptr && folder->path) {
    std::string path = *folder->path;
    path += '/';
    path += normalized.substr(normalized.rfind('/') + 1);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT) return path;
  }
  return resolve_project_relative_path(root_, normalized, false);
}

Result<std::optional<DocumentFile>> FolderPaths::read(std::string_view normalized, std::string& absolute,
                                                      bool birth_time, std::optional<struct stat>* checked) {
  const Folder* folder = folder_of(normalized);
  if (folder != nullptr && folder->fd >= 0) {
    const std::string name(normalized.substr(normalized.rfind('/') + 1));
    struct stat st;
    const bool listed = ::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (listed ? S_ISREG(st.st_mode) : errno == ENOENT) {
      absolute = *folder->path + '/' + name;
      if (!listed) return std::optional<DocumentFile>();
      auto bytes = file_write::read_listed_file_at(folder->fd, name, st, std::nullopt);
      if (checked != nullptr && bytes && *bytes) *checked = (*bytes)->status;
      return document_file_of(std::move(bytes), absolute, [&](const struct stat& status) {
        return birth_time ? birth_time_ms_at(folder->fd, name, status) : 0.0;
      });
    }
  }
  absolute = TRY(resolve(normalized));
  return read_document_file(absolute, birth_time);
}

std::optional<std::string> FolderPaths::listed_status(std::string_view normalized, struct stat& status) {
  const Folder* folder = folder_of(normalized);
  if (folder == nullptr || folder->fd < 0) return std::nullopt;
  const std::string name(normalized.substr(normalized.rfind('/') + 1));
  // Only a file the read would take as it is: regular and singly linked (a kept status says
  // both, so anything else differs from it anyway).
  if (::fstatat(folder->fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return *folder->path + '/' + name;
}

std::optional<std::string> FolderPaths::kept_trimmed_body(std::string_view normalized) {
  struct stat st;
  auto absolute = listed_status(normalized, st);
  if (!absolute) return std::nullopt;
  return kept_body_for(*absolute, st);
}

Result<std::optional<PathAndFile>> relative_path_of(std::string_view project_root, std::string_view relative_path,
                                                    std::string_view section, FolderPaths* folders, bool birth_time) {
  return relative_path_checked(project_root, TRY(section_relative_path(relative_path, section)), folders, birth_time,
                               nullptr, nullptr);
}

namespace {

Result<std::optional<PathAndFile>> relative_path_checked(std::string_view project_root, std::string normalized,
                                                         FolderPaths* folders, bool birth_time,
                                                         std::optional<struct stat>* checked, std::string* read_path) {
  std::string absolute;
  auto file = folders != nullptr ? folders->read(normalized, absolute, birth_time, checked)
                                 : [&]() -> Result<std::optional<DocumentFile>> {
    absolute = TRY(resolve_project_relative_path(project_root, normalized, false));
    return read_document_file(absolute, birth_time);
  }();
  if (!file) {
    DataError error = std::move(file).error();
    if (error.error_code == kDocumentEncodingInvalid) error = with_path_details(std::move(error), normalized);
    return fail(std::move(error));
  }
  if (!*file) return std::optional<PathAndFile>();
  if (read_path != nullptr) *read_path = std::move(absolute);
  return std::optional<PathAndFile>(PathAndFile{std::move(normalized), std::move(**file)});
}

}  // namespace

std::string title_body_hash(std::string_view title, std::string_view trimmed_body) {
  std::string text(title);
  text += '\n';
  text += trimmed_body;
  return sha256_hex(text);
}

Result<std::optional<LocatedDocument>> read_project_document(std::string_view project_root,
                                                             std::string_view relative_path, std::string_view section,
                                                             const document_times::TimesMap* times) {
  auto located = TRY(locate(project_root, relative_path, section, times));
  if (!located) return std::optional<LocatedDocument>();
  LocatedDocument out;
  out.parsed.html = TRY(markdown::render_html(located->parsed.body));
  out.parsed.plain_text = TRY(html_markdown::html_to_plain_text(out.parsed.html));
  out.parsed.word_count = markdown::count_words(out.parsed.plain_text);
  out.parsed.markdown = std::string(text::trim(located->parsed.body));
  out.parsed.title = std::move(located->parsed.title);
  out.parsed.frontmatter = std::move(located->parsed.fields);
  out.raw = std::move(located->raw);
  out.facts = std::move(located->facts);
  return std::optional<LocatedDocument>(std::move(out));
}

Result<std::optional<LocatedDocumentSource>> read_located(std::string_view project_root, std::string_view relative_path,
                                                          std::string_view section,
                                                          const document_times::TimesMap* times, FolderPaths* folders) {
  auto located = TRY(locate(project_root, relative_path, section, times, folders));
  if (!located) return std::optional<LocatedDocumentSource>();
  LocatedDocumentSource out;
  out.parsed.markdown = std::string(text::trim(located->parsed.body));
  out.parsed.title = std::move(located->parsed.title);
  out.parsed.frontmatter = std::move(located->parsed.fields);
  out.facts = std::move(located->facts);
  return std::optional<LocatedDocumentSource>(std::move(out));
}

Result<std::optional<std::string>> read_trimmed_body(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section, FolderPaths* folders) {
  // locate's reads and checks (the only steps of it that can fail), without what it adds.
  std::string normalized = TRY(section_relative_path(relative_path, section));
  if (folders != nullptr)
    if (auto kept = folders->kept_trimmed_body(normalized)) return std::optional<std::string>(std::move(*kept));
  // Taken before the read, so that a write during it counts as recent.
  const int64_t read_began = folders != nullptr ? look_began_ns() : 0;
  std::optional<struct stat> checked;
  std::string read_path;
  auto found = TRY(relative_path_checked(project_root, std::move(normalized), folders, false, &checked, &read_path));
  if (!found) return std::optional<std::string>();
  markdown::ParsedDocument parsed = TRY(markdown::parse_document(found->file.text));
  std::string body(text::trim(parsed.body));
  if (checked) keep_body(read_path, *checked, body, read_began);
  return std::optional<std::string>(std::move(body));
}

Result<std::optional<json::Value>> read_front_matter(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section, FolderPaths* folders) {
  // locate's reads and checks (the only steps of it that can fail), without what it adds.
  auto found = TRY(relative_path_of(project_root, relative_path, section, folders, false));
  if (!found) return std::optional<json::Value>();
  // The fields parse_document gives, without the title and body it would also take out.
  markdown::FrontMatterView split = TRY(markdown::split_front_matter_view(found->file.text));
  return std::optional<json::Value>(markdown::normalize_document_fields(split.front_matter));
}

namespace {
ListingFacts listing_facts_of(const KeptFacts& kept, const document_times::TimesMap* times) {
  ListingFacts out;
  out.id = kept.id;
  out.title = kept.title;
  out.hash = kept.hash;
  out.updated_at = document_times::lookup_entry(times, kept.id ? &*kept.id : nullptr, kept.body_hash, kept.mtime_ms,
                                                kept.birth_ms)
                       .updated_at;
  return out;
}

// The facts kept for the section's file at `normalized`, one status read through `folders`;
// without `whole`, only its id and title.
std::optional<ListingFacts> kept_listing_facts_at(const std::string& normalized, const document_times::TimesMap* times,
                                                  FolderPaths& folders, bool whole) {
  struct stat st;
  auto absolute = folders.listed_status(normalized, st);
  if (!absolute) return std::nullopt;
  if (whole) return kept_facts_for(*absolute, st, [&](const KeptFacts& kept) { return listing_facts_of(kept, times); });
  return kept_facts_for(*absolute, st, [](const KeptFacts& kept) {
    ListingFacts out;
    out.id = kept.id;
    out.title = kept.title;
    return out;
  });
}
}  // namespace

Result<std::optional<ListingFacts>> read_listing_facts(std::string_view project_root, std::string_view relative_path,
                                                       std::string_view section,
                                                       const document_times::TimesMap* times, FolderPaths* folders) {
  std::string normalized = TRY(section_relative_path(relative_path, section));
  if (folders != nullptr)
    if (auto kept = kept_listing_facts_at(normalized, times, *folders, true)) return kept;
  // Taken before the read, so that a write during it counts as recent.
  const int64_t read_began = folders != nullptr ? look_began_ns() : 0;
  std::optional<struct stat> checked;
  std::string read_path;
  auto found = TRY(relative_path_checked(project_root, std::move(normalized), folders, true, &checked, &read_path));
  if (!found) return std::optional<ListingFacts>();
  // locate's facts, without what the listing does not show.
  markdown::ParsedDocument parsed = TRY(markdown::parse_document(found->file.text));
  KeptFacts kept;
  const json::Value* id = parsed.fields.get("id");
  if (id != nullptr && id->is_string()) kept.id = *id->as_string();
  kept.body_hash = title_body_hash(parsed.title, text::trim(parsed.body));
  kept.hash = sha256_hex(found->file.text);
  kept.title = std::move(parsed.title);
  kept.mtime_ms = found->file.mtime_ms;
  kept.birth_ms = found->file.birth_ms;
  if (checked) {
    kept.status = *checked;
    keep_facts(read_path, kept, read_began);
  }
  return std::optional<ListingFacts>(listing_facts_of(kept, times));
}

std::optional<ListingFacts> kept_listing_facts(std::string_view relative_path, std::string_view section,
                                               const document_times::TimesMap* times, FolderPaths& folders,
                                               bool whole) {
  auto normalized = section_relative_path(relative_path, section);
  if (!normalized) return std::nullopt;
  return kept_listing_facts_at(*normalized, times, folders, whole);
}

void forget_kept_listing_facts() {
  std::lock_guard lock(kept_facts_mutex);
  kept_facts.clear();
  ++kept_facts_epoch;
}

uint64_t kept_listing_facts_epoch() {
  std::lock_guard lock(kept_facts_mutex);
  return kept_facts_epoch;
}

size_t kept_listing_facts_count() {
  std::lock_guard lock(kept_facts_mutex);
  return kept_facts.size();
}

void forget_kept_trimmed_bodies() {
  std::lock_guard lock(kept_bodies_mutex);
  kept_bodies.clear();
  kept_body_bytes = 0;
}

size_t kept_trimmed_body_count() {
  std::lock_guard lock(kept_bodies_mutex);
  return kept_bodies.size();
}

Result<std::optional<LocatedDocument>> read_document(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section) {
  document_times::TimesMap times = TRY(document_times::read(project_root, section));
  return read_project_document(project_root, relative_path, section, &times);
}

Result<std::optional<LocatedDocumentSource>> read_document_source(std::string_view project_root,
                                                                  std::string_view relative_path,
                                                                  std::string_view section) {
  document_times::TimesMap times = TRY(document_times::read(project_root, section));
  return read_located(project_root, relative_path, section, &times);
}

json::Value parsed_chapter_to_value(const ParsedChapter& parsed) {
  json::Object out;
  out.insert("frontmatter", parsed.frontmatter.is_object() ? parsed.frontmatter : json::Value(json::Object{}));
  out.insert("title", json::Value(parsed.title));
  out.insert("markdown", json::Value(parsed.markdown));
  out.insert("html", json::Value(parsed.html));
  out.insert("plainText", json::Value(parsed.plain_text));
  out.insert("wordCount", json::Value(parsed.word_count));
  return json::Value(std::move(out));
}

json::Value parsed_chapter_source_to_value(const ParsedChapterSource& parsed) {
  json::Object out;
  out.insert("frontmatter", parsed.frontmatter.is_object() ? parsed.frontmatter : json::Value(json::Object{}));
  out.insert("title", json::Value(parsed.title));
  out.insert("markdown", json::Value(parsed.markdown));
  return json::Value(std::move(out));
}

json::Value located_document_to_value(const std::optional<LocatedDocument>& document) {
  if (!document) return json::Value();
  json::Object out;
  out.insert("raw", json::Value(document->raw));
  write_facts_head(out, document->facts);
  out.insert("parsed", parsed_chapter_to_value(document->parsed));
  write_facts_tail(out, document->facts);
  return json::Value(std::move(out));
}

json::Value located_source_to_value(const std::optional<LocatedDocumentSource>& document) {
  if (!document) return json::Value();
  json::Object out;
  write_facts_head(out, document->facts);
  out.insert("parsed", parsed_chapter_source_to_value(document->parsed));
  write_facts_tail(out, document->facts);
  return json::Value(std::move(out));
}

}  // namespace data::document
