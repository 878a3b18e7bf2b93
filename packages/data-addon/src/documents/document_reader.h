// The one reader of project documents: a section name mapped to its folder, a document's
// project-relative path checked and resolved inside the project, the file read as UTF-8 with
// its modification and birth times, parsed, timed from the section's document-times store
// and hashed. Nothing here writes a project file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "documents/document_times.h"

namespace data::document {

inline constexpr std::string_view kInvalidProjectSection = "invalid_project_section";
inline constexpr std::string_view kDocumentFileInvalid = "document_file_invalid";
inline constexpr std::string_view kDocumentEncodingInvalid = "document_encoding_invalid";

// "chapters", "characters", "scene" -> "scenes", "worldview" -> "worldviews", "settings";
// any other name: "invalid_project_section".
Result<std::string_view> section_folder(std::string_view section);

struct DocumentFile {
  std::string text;
  double mtime_ms = 0;  // negative before the epoch
  double birth_ms = 0;  // 0 when the file system cannot tell
};

// The whole file as UTF-8 text; none when missing. A link, folder or multiply linked file:
// "document_file_invalid"; bytes that are not UTF-8: "document_encoding_invalid" with details
// {"path": the path given}. Without `birth_time` the creation time is not asked for (0).
Result<std::optional<DocumentFile>> read_document_file(const std::string& absolute_path, bool birth_time = true);

// The path with "\" read as "/".
std::string normalize_relative_path(std::string_view relative_path);

struct PathAndFile {
  std::string relative_path;  // normalized
  DocumentFile file;
};

// The folders of one project resolved once, for a pass that reads many of its documents. A
// document in a folder resolved before, with no link from the project root down (the folder's
// real path is the path itself), that is a regular file or missing, resolves with one status
// read of its own; every other path (a link, a folder, a folder not resolved, a status failure)
// takes the whole resolution, whose answer or error is the one given. A pass holds one of
// these for its own duration only.
// Such a folder is also opened once, and its documents are read relative to it (the folder
// chain was checked when it was opened), with the answers and errors of a read by path.
class FolderPaths {
 public:
  explicit FolderPaths(std::string_view project_root) : root_(project_root) {}
  FolderPaths(const FolderPaths&) = delete;
  FolderPaths& operator=(const FolderPaths&) = delete;
  ~FolderPaths();
  // What resolve_project_relative_path(root, normalized, false) answers.
  Result<std::string> resolve(std::string_view normalized);
  // What read_document_file(resolve(normalized)) answers; `absolute` receives the path.
  // Without `birth_time` the file's birth time is not asked for (left 0). `checked`, when
  // given, receives the status the bytes were checked against when they were read relative to
  // the open folder (and is left empty otherwise).
  Result<std::optional<DocumentFile>> read(std::string_view normalized, std::string& absolute,
                                           bool birth_time = true, std::optional<struct stat>* checked = nullptr);
  // The trimmed body kept from an earlier read of the file now at `normalized`, when the file
  // is in a plain open folder and its status is still the one those bytes were read under.
  std::optional<std::string> kept_trimmed_body(std::string_view normalized);
  // The path and status of the regular file now at `normalized` when it lies in a plain open
  // folder (the files whose status can witness what was learnt from them); none otherwise.
  std::optional<std::string> listed_status(std::string_view normalized, struct stat& status);

 private:
  struct Folder {
    std::optional<std::string> path;  // its path when plain
    int fd = -1;                      // the folder opened, when plain
  };
  // The folder part of `normalized` when the fast path may apply, with its state.
  Folder* folder_of(std::string_view normalized);

  static constexpr size_t kMaxOpenFolders = 64;
  std::string root_;
  std::unordered_map<std::string, Folder> folders_;
  size_t open_folders_ = 0;
};

// Checks that the path lies in the section's folder (a further component after it), resolves
// it inside the project (through `folders` when given) and reads the file.
// Without `birth_time` the file's birth time is not asked for (left 0).
Result<std::optional<PathAndFile>> relative_path_of(std::string_view project_root, std::string_view relative_path,
                                                    std::string_view section, FolderPaths* folders = nullptr,
                                                    bool birth_time = true);

struct ParsedChapter {
  json::Value frontmatter;
  std::string title;
  std::string markdown;  // the body trimmed
  std::string html;
  std::string plain_text;
  uint64_t word_count = 0;
};

struct ParsedChapterSource {
  json::Value frontmatter;
  std::string title;
  std::string markdown;  // the body trimmed
};

struct PathFacts {
  std::string relative_path;
  std::string filename;
  std::optional<std::string> volume_path;
  double mtime = 0;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  std::string hash;       // of the raw text
  std::string body_hash;  // of the title, "\n" and the trimmed body
};

// The full form: raw text, path facts and the rendered content.
struct LocatedDocument {
  std::string raw;
  PathFacts facts;
  ParsedChapter parsed;
};

// The light form: nothing rendered, no raw text.
struct LocatedDocumentSource {
  PathFacts facts;
  ParsedChapterSource parsed;
};

std::string title_body_hash(std::string_view title, std::string_view trimmed_body);

Result<std::optional<LocatedDocument>> read_project_document(std::string_view project_root,
                                                             std::string_view relative_path, std::string_view section,
                                                             const document_times::TimesMap* times);
Result<std::optional<LocatedDocumentSource>> read_located(std::string_view project_root, std::string_view relative_path,
                                                          std::string_view section,
                                                          const document_times::TimesMap* times,
                                                          FolderPaths* folders = nullptr);

// The trimmed body read_located would answer (`parsed.markdown`), with its answers and errors,
// without the document's times, hashes or birth time: for listings that show the body alone.
// Through `folders`, a body read before is answered again while the file's status (device,
// inode, mode, links, owner, size, modification and change times) is the one it was read
// under, and its change time lay well before that read (a write within the same timestamp
// tick would leave every field as it was). Such bodies are kept per process, bounded.
Result<std::optional<std::string>> read_trimmed_body(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section, FolderPaths* folders = nullptr);
// The front matter read_located would answer (`parsed.frontmatter`), with its answers and
// errors, without the document's times, hashes, birth time or body: for a walk that needs a
// document's fields alone (the section state hash reads every document's id).
Result<std::optional<json::Value>> read_front_matter(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section, FolderPaths* folders = nullptr);
// Drops every kept trimmed body; the number kept (for tests).
void forget_kept_trimmed_bodies();
size_t kept_trimmed_body_count();

// What a chapter listing shows of a document: its front-matter "id" (none when absent or not
// a string), title, content hash and update time, with read_located's answers and errors.
struct ListingFacts {
  std::optional<std::string> id;
  std::string title;
  std::string hash;  // of the raw text
  uint64_t updated_at = 0;
};
// Through `folders`, the facts learnt from an earlier read are answered again while the
// file's status is the one it was read under and was settled then (the rule of the kept
// trimmed bodies); the update time is always looked up afresh in `times`. Kept per process,
// bounded.
Result<std::optional<ListingFacts>> read_listing_facts(std::string_view project_root, std::string_view relative_path,
                                                       std::string_view section,
                                                       const document_times::TimesMap* times,
                                                       FolderPaths* folders = nullptr);
// The facts read_listing_facts would answer from what it kept, without reading the file:
// none when nothing is kept for it, its status differs or the path is not the section's (a
// read then gives the answer or error). One status read through `folders`. Without `whole`,
// only the id and title (the hash left empty and the update time 0, not looked up).
std::optional<ListingFacts> kept_listing_facts(std::string_view relative_path, std::string_view section,
                                               const document_times::TimesMap* times, FolderPaths& folders,
                                               bool whole = true);
// Drops every kept set of listing facts; the number kept (for tests).
void forget_kept_listing_facts();
size_t kept_listing_facts_count();
// Counts the calls of forget_kept_listing_facts: what was made of kept facts is answered again
// only while this is the count it was made under (a process that forgot them starts afresh).
uint64_t kept_listing_facts_epoch();

// The section's times read first, then the document (readDocument and readDocumentSource).
Result<std::optional<LocatedDocument>> read_document(std::string_view project_root, std::string_view relative_path,
                                                     std::string_view section);
Result<std::optional<LocatedDocumentSource>> read_document_source(std::string_view project_root,
                                                                  std::string_view relative_path,
                                                                  std::string_view section);

// {"frontmatter", "title", "markdown", "html", "plainText", "wordCount"}.
json::Value parsed_chapter_to_value(const ParsedChapter& parsed);
// {"frontmatter", "title", "markdown"}.
json::Value parsed_chapter_source_to_value(const ParsedChapterSource& parsed);
// {"raw", "relativePath", "filename", "volumePath", "parsed", "mtime", "createdAt",
// "updatedAt", "hash", "bodyHash"}; null for none.
json::Value located_document_to_value(const std::optional<LocatedDocument>& document);
// The same without "raw", "parsed" in the light form.
json::Value located_source_to_value(const std::optional<LocatedDocumentSource>& document);

}  // namespace data::document
