// The document reads the file mutations need: one manuscript file read as UTF-8 with its
// times, its path facts, parsed content, stored times and hashes. The documents module owns
// the general reader; this is the part of it that settings, times and readSource stand on.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/times.h"
#include "json/value.h"

namespace data::file_mutation {

inline constexpr std::string_view kDocumentFileInvalid = "document_file_invalid";
inline constexpr std::string_view kDocumentEncodingInvalid = "document_encoding_invalid";

struct DocumentFile {
  std::string text;
  double mtime_ms = 0;
  double birth_ms = 0;  // 0 when the file system cannot give it
  struct stat status {};  // as the read found it
};

// The whole file without size limit; none when missing. A link, folder or multiply linked
// file is "document_file_invalid"; bytes that are not UTF-8 are "document_encoding_invalid"
// with details {"path": path}.
Result<std::optional<DocumentFile>> read_document_file(const std::string& path);
// The same for the entry `name` of the open folder `dir_fd`; `path` is the file's path as
// failures name it. Without `birth_time` the file's birth time is not asked for (birth_ms 0):
// a listing of thousands of files that never shows it saves a status call per file.
Result<std::optional<DocumentFile>> read_document_file_at(int dir_fd, std::string_view name, const std::string& path,
                                                          bool birth_time = true);
// The same without the birth time, read as file_write::read_listed_file_at reads it: for a
// listing that took the entry's status (`listed`) and checks its folders again when done.
Result<std::optional<DocumentFile>> read_document_file_at(int dir_fd, std::string_view name, const std::string& path,
                                                          const struct stat& listed);

// One located document.
struct LocatedDocument {
  std::string raw;
  std::string relative_path;  // "\" read as "/"
  std::string filename;
  std::optional<std::string> volume_path;
  json::Value frontmatter;  // the normalized fields
  std::string title;
  std::string markdown;  // the body trimmed
  std::optional<std::string> id;
  double mtime_ms = 0;
  double birth_ms = 0;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  std::string hash;
  std::string body_hash;
};

// The path checked against the section's folder and resolved under the root, the file read
// and parsed (light form: nothing rendered), its times looked up in `times` (when given).
Result<std::optional<LocatedDocument>> locate_document(std::string_view root, std::string_view relative_path,
                                                       std::string_view section, const TimesMap* times);

// A located document's bytes, their hash (LocatedDocument::hash) and its body as parsed,
// before trimming: what chapter_plain_text renders, so a caller needing the plain text parses
// the file once. Found, read and parsed as locate_document does, with the same refusals.
struct LocatedSource {
  std::string raw;
  std::string hash;
  std::string body;
};
Result<std::optional<LocatedSource>> locate_document_source(std::string_view root, std::string_view relative_path,
                                                            std::string_view section);

// The full form of a parsed text ("frontmatter", "title", "markdown", "html", "plainText",
// "wordCount" and their values).
struct ParsedChapter {
  json::Value frontmatter;
  std::string title;
  std::string markdown;
  std::string html;
  std::string plain_text;
  uint64_t word_count = 0;
};
Result<ParsedChapter> parse_chapter(std::string_view text);
// The plain_text parse_chapter gives for a text whose untrimmed body is `body`, with the same
// rendering errors.
Result<std::string> chapter_plain_text(std::string_view body);

// The section's times read first (which may repair that file), then the document located.
Result<std::optional<LocatedDocument>> read_document(std::string_view root, std::string_view relative_path,
                                                     std::string_view section);

// {"frontmatter", "title", "markdown"} of a document text (body trimmed).
Result<json::Value> parse_document_source(std::string_view text);

}  // namespace data::file_mutation
