// Reads a section's files in reconciled manifest order and each document with its times; an
// invalid file, or a body the renderer refuses, reads as no document rather than failing the
// section.
#include "scanner/documents.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_content.h"
#include "formats/document_fields.h"
#include "formats/html.h"
#include "formats/document_file.h"
#include "formats/text.h"
#include "json/reader.h"
#include "manifest/manifest_write.h"

namespace data::scanner {
namespace {

double birth_time_ms(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<double>(sx.stx_btime.tv_sec) * 1000.0 + static_cast<double>(sx.stx_btime.tv_nsec) / 1e6;
}

void walk_tree(const manifest::Entries& level, const std::string& section_dir, std::vector<std::string>& stack,
               std::vector<SectionFile>& out) {
  for (const manifest::Node& node : level) {
    if (!node.is_file()) {
      stack.push_back(node.name);
      walk_tree(node.children, section_dir, stack, out);
      stack.pop_back();
      continue;
    }
    std::string folders;
    for (const std::string& s : stack) folders += (folders.empty() ? "" : "/") + s;
    SectionFile file;
    file.relative_path = section_dir + "/" + (folders.empty() ? "" : folders + "/") + node.name;
    file.file_name = node.name;
    if (!folders.empty()) file.folder_path = std::move(folders);
    file.position = out.size();
    out.push_back(std::move(file));
  }
}

}  // namespace

Result<std::vector<SectionFile>> list_section_files(const manifest::Entries& tree, std::string_view section) {
  std::string folder(TRY(manifest::section_kind(section)));
  std::vector<SectionFile> out;
  std::vector<std::string> stack;
  walk_tree(tree, folder, stack, out);
  return out;
}

Result<std::vector<SectionFile>> reconcile_section_files(const std::string& root, std::string_view section,
                                                         bool throw_on_write_failed, std::string_view locale,
                                                         publication::Publication& pub) {
  manifest::Entries tree =
      TRY(manifest::write_after_scan(root, section, manifest::RenameHints{}, throw_on_write_failed, locale, pub));
  return list_section_files(tree, section);
}

Result<DocumentTimesMap> read_document_times(const std::string& root, std::string_view section) {
  TRY(manifest::section_kind(section));
  auto checked = TRY(file_mutation::read_times_checked(root, section));
  return checked ? std::move(checked->map) : DocumentTimesMap{};
}

FileTimes file_times_of(const std::string& absolute, const struct stat& status) {
  return FileTimes{file_mtime_ms(status), birth_time_ms(absolute)};
}

ResolvedTimes lookup_times(const DocumentTimesMap* times, const std::optional<std::string>& id,
                           std::string_view body_hash, const FileTimes& file) {
  file_mutation::ResolvedTimes t = file_mutation::lookup_entry(times, id, body_hash, file.mtime, file.birth);
  return {t.created_at, t.updated_at};
}

Result<std::optional<ScannedDocument>> read_project_document(const std::string& root, std::string_view relative_path,
                                                             std::string_view section, const DocumentTimesMap& times,
                                                             const markdown::RenderedText* known,
                                                             const file_mutation::WrittenDocument* written) {
  std::string absolute = TRY(resolve_project_relative_path(root, relative_path, true));
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<ScannedDocument>();
    return std::unexpected(DataError::from_io_error(error_codes::kIoFailed, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kDocumentFileInvalid));
  ScannedDocument doc;
  struct stat status = st;
  const bool as_written = written != nullptr && st.st_nlink == 1 &&
                          static_cast<uint64_t>(st.st_size) == written->text.size() &&
                          st.st_mtim.tv_sec == written->modified.tv_sec &&
                          st.st_mtim.tv_nsec == written->modified.tv_nsec;
  if (as_written) {
    doc.raw = std::string(written->text);
  } else {
    auto bytes = file_write::read_file_limited(absolute, std::nullopt);
    if (!bytes) {
      const std::string& code = bytes.error().error_code;
      if (code == "project_file_not_regular" || code == "project_database_file_invalid")
        return fail(std::string(kDocumentFileInvalid));
      return std::unexpected(std::move(bytes).error());
    }
    if (!*bytes) return std::optional<ScannedDocument>();
    doc.raw = std::move((*bytes)->bytes);
    status = (*bytes)->status;
  }
  if (!utf8::is_valid(doc.raw)) return fail(std::string(kDocumentEncodingInvalid));
  yaml::YamlValue front_matter;
  auto content = markdown::parse_document_with_text(doc.raw, known, front_matter);
  if (!content) return std::unexpected(std::move(content).error());
  (void)section;

  doc.relative_path = std::string(relative_path);
  size_t slash = doc.relative_path.rfind('/');
  doc.file_name = slash == std::string::npos ? doc.relative_path : doc.relative_path.substr(slash + 1);
  size_t first = doc.relative_path.find('/');
  if (first != std::string::npos && slash != std::string::npos && slash > first)
    doc.volume_path = doc.relative_path.substr(first + 1, slash - first - 1);
  doc.title = std::move(content->title);
  doc.body = std::move(content->markdown);
  doc.html = std::move(content->html);
  doc.plain_text = std::move(content->plain_text);
  doc.word_count = content->word_count;
  doc.front_matter = markdown::fields_json_value(front_matter);
  if (!doc.front_matter.is_object()) doc.front_matter = json::Value(json::Object{});
  // The writer's hashes of the text taken from it, where they are over the same bytes.
  doc.content_hash = as_written && !written->content_hash.empty() ? std::string(written->content_hash)
                                                                 : file_write::content_sha256_hex(doc.raw);
  const std::string_view hashed_body = text::trim_white_space(doc.body);
  if (as_written && !written->body_hash.empty() && written->body_hash_title == doc.title &&
      written->body_hash_body == hashed_body)
    doc.body_hash = std::string(written->body_hash);
  else
    doc.body_hash = file_write::content_sha256_hex(doc.title + "\n" + std::string(hashed_body));
  FileTimes file{file_mtime_ms(status), birth_time_ms(absolute)};
  doc.mtime = file.mtime;
  ResolvedTimes resolved = lookup_times(&times, doc.id(), doc.body_hash, file);
  doc.created_at = static_cast<int64_t>(std::min<uint64_t>(resolved.created_at, INT64_MAX));
  doc.updated_at = static_cast<int64_t>(std::min<uint64_t>(resolved.updated_at, INT64_MAX));
  return std::optional<ScannedDocument>(std::move(doc));
}

Result<std::optional<ScannedDocument>> read_document_if_valid(const std::string& root,
                                                              std::string_view relative_path,
                                                              std::string_view section,
                                                              const DocumentTimesMap& times,
                                                              const markdown::RenderedText* known,
                                                              std::optional<std::string>* skipped,
                                                              const file_mutation::WrittenDocument* written) {
  auto doc = read_project_document(root, relative_path, section, times, known, written);
  if (doc) return doc;
  const std::string& code = doc.error().error_code;
  if (code == kDocumentFileInvalid || code == kDocumentEncodingInvalid || code == kDocumentFrontmatterInvalid)
    return std::optional<ScannedDocument>();
  // A hand-edited body the renderer refuses (nested too deep, too large for its size or
  // memory caps, an element with too many attributes) is one bad document, not a reason to
  // refuse the whole section.
  if (code == kDocumentNestingTooDeep || code == html::kTextTooLargeCode || code == html::kTooManyAttributesCode) {
    if (skipped != nullptr) *skipped = code;
    return std::optional<ScannedDocument>();
  }
  return doc;
}

}  // namespace data::scanner
