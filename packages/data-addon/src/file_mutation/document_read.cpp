// Reading one manuscript file for the file mutations: UTF-8 checked (the fault named by path),
// with its modification and birth times, located under its section, parsed into front matter
// and body. The documents module's reader is the general one.
#include "file_mutation/document_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/utf8_error.h"
#include "file_mutation/section_paths.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
#include "formats/document_content.h"
#include "formats/document_file.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"

namespace data::file_mutation {
namespace {

// Gives 0 for a failed call as well as for a file system without birth times, so a caller cannot
// tell the two apart and a missing birth time never fails a read.
double birth_time_ms(int dir_fd, const char* path) {
  struct statx sx {};
  if (::statx(dir_fd, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
  // statx can succeed without filling in the birth time; only the returned mask tells whether
  // stx_btime holds a value.
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
  // Seconds and nanoseconds joined as milliseconds: 2 s and 500000000 ns give 2500.
  return static_cast<double>(sx.stx_btime.tv_sec) * 1000.0 + static_cast<double>(sx.stx_btime.tv_nsec) / 1e6;
}

// The document of the bytes read: refused when not UTF-8 (named by `path`).
Result<std::optional<DocumentFile>> document_of(Result<std::optional<file_write::FileBytes>> read,
                                                const std::string& path, double birth_ms) {
  if (!read) {
    const DataError& e = read.error();
    // Only these two codes become kDocumentFileInvalid, with the original error wrapped inside;
    // other read failures keep their own code, so callers can still tell them from an unsuitable
    // file.
    if (e.error_code == file_write::kFileInvalid || e.error_code == file_write::kNotRegular)
      return fail(DataError::rewrap(kDocumentFileInvalid, std::move(read).error()));
    return fail(std::move(read).error());
  }
  if (!*read) return std::optional<DocumentFile>();
  if (!utf8::is_valid((*read)->bytes)) {
    DataError e = DataError::from_utf8_error(kDocumentEncodingInvalid, utf8_error_text((*read)->bytes));
    std::string shown;
    // A Linux path is plain bytes and need not be UTF-8 itself, so it is converted lossily before
    // it goes into the JSON details.
    utf8::append_lossy(shown, path);
    json::Object details;
    details.insert("path", shown);
    return fail(std::move(e).with_details(json::Value(std::move(details))));
  }
  DocumentFile file;
  file.text = std::move((*read)->bytes);
  // Taken from the status that came with the bytes, not from a fresh stat, so time and text belong
  // to the same read.
  file.mtime_ms = file_mtime_ms((*read)->status);
  file.birth_ms = birth_ms;
  file.status = (*read)->status;
  return std::optional<DocumentFile>(std::move(file));
}

}  // namespace

Result<std::optional<DocumentFile>> read_document_file(const std::string& path) {
  auto read = file_write::read_file_limited(path, std::nullopt);
  // The birth time takes a second call by path, made only when the read succeeded and found a
  // file; otherwise document_of has no use for it.
  double birth = read && *read ? birth_time_ms(AT_FDCWD, path.c_str()) : 0;
  return document_of(std::move(read), path, birth);
}

Result<std::optional<DocumentFile>> read_document_file_at(int dir_fd, std::string_view name, const std::string& path,
                                                          bool birth_time) {
  auto read = file_write::read_file_limited_at(dir_fd, name, std::nullopt);
  // The name is copied into a string because a string_view need not end in a null byte, which
  // statx requires.
  double birth = birth_time && read && *read ? birth_time_ms(dir_fd, std::string(name).c_str()) : 0;
  return document_of(std::move(read), path, birth);
}

Result<std::optional<DocumentFile>> read_document_file_at(int dir_fd, std::string_view name, const std::string& path,
                                                          const struct stat& listed) {
  return document_of(file_write::read_listed_file_at(dir_fd, name, listed, std::nullopt), path, 0);
}

namespace {

// A document file found under its section, read and parsed (light form).
struct FoundDocument {
  std::string relative_path;  // "\" read as "/"
  size_t slash = 0;           // the end of the section folder in relative_path
  DocumentFile file;
  markdown::ParsedDocument parsed;
};

// The path checked against the section's folder and resolved under the root, the file read
// and parsed; none when missing. Every refusal of locate_document comes from here.
Result<std::optional<FoundDocument>> find_document(std::string_view root, std::string_view relative_path,
                                                   std::string_view section) {
  std::string folder = TRY(section_folder(section));
  std::string rel(relative_path);
  for (char& c : rel)
    if (c == '\\') c = '/';
  size_t slash = rel.find('/');
  // The whole first segment must equal the folder: with folder "a", both "ab/x.md" and a bare "a"
  // are refused. This runs before the path is resolved, so a path of another section never reaches
  // the disk.
  if (slash == std::string::npos || std::string_view(rel).substr(0, slash) != folder)
    return fail(std::string(error_codes::kInvalidProjectRelativePath));
  std::string path = TRY(resolve_project_relative_path(root, rel, false));
  auto file = read_document_file(path);
  if (!file) {
    DataError e = std::move(file).error();
    // read_document_file names the file by its resolved path; the details are replaced so that
    // callers see the path relative to the project, with "/" separators.
    if (e.error_code == kDocumentEncodingInvalid) {
      json::Object details;
      details.insert("path", rel);
      e = std::move(e).with_details(json::Value(std::move(details)));
    }
    return fail(std::move(e));
  }
  // A missing file is an empty result, not an error; a file that exists but cannot be parsed is an
  // error.
  if (!*file) return std::optional<FoundDocument>();
  auto parsed = TRY(markdown::parse_document((*file)->text));
  return std::optional<FoundDocument>(FoundDocument{std::move(rel), slash, std::move(**file), std::move(parsed)});
}

}  // namespace

Result<std::optional<LocatedDocument>> locate_document(std::string_view root, std::string_view relative_path,
                                                       std::string_view section, const TimesMap* times) {
  auto found = TRY(find_document(root, relative_path, section));
  if (!found) return std::optional<LocatedDocument>();
  const std::string& rel = found->relative_path;
  const size_t slash = found->slash;
  markdown::ParsedDocument& parsed = found->parsed;
  LocatedDocument doc;
  // The text is moved out of `found`, so everything below that needs the raw bytes has to read
  // doc.raw.
  doc.raw = std::move(found->file.text);
  doc.relative_path = rel;
  size_t last = rel.rfind('/');
  doc.filename = rel.substr(last + 1);
  // The part between the section folder and the file name, which may span several folders:
  // "s/v/w/a.md" has slash 1 and last 5 and gives "v/w". For "s/a.md" both positions are 1 and the
  // volume stays unset.
  if (last != slash) doc.volume_path = rel.substr(slash + 1, last - slash - 1);
  doc.frontmatter = std::move(parsed.fields);
  doc.title = std::move(parsed.title);
  doc.markdown = std::string(text::trim(parsed.body));
  // An id that is not a string, such as a number, is not converted: doc.id stays unset, and a
  // lookup by id will not accept this file.
  if (const json::Value* id = doc.frontmatter.get("id"); id != nullptr && id->is_string()) doc.id = *id->as_string();
  doc.mtime_ms = found->file.mtime_ms;
  doc.birth_ms = found->file.birth_ms;
  doc.hash = file_write::content_sha256_hex(doc.raw);
  // Covers the title and the trimmed body, whereas `hash` covers the raw bytes. Extra blank lines
  // at the end of the file therefore change `hash` but leave this one as it was.
  doc.body_hash = title_body_hash(doc.title, doc.markdown);
  // Must come after the id, the body hash and both file times are set, since the stored entry is
  // looked up with all of them.
  ResolvedTimes t = lookup_entry(times, doc.id, doc.body_hash, doc.mtime_ms, doc.birth_ms);
  doc.created_at = t.created_at;
  doc.updated_at = t.updated_at;
  return std::optional<LocatedDocument>(std::move(doc));
}

// Skips the stored times, the id and the body hash, so it never touches the section's times file.
Result<std::optional<LocatedSource>> locate_document_source(std::string_view root, std::string_view relative_path,
                                                            std::string_view section) {
  auto found = TRY(find_document(root, relative_path, section));
  if (!found) return std::optional<LocatedSource>();
  LocatedSource out;
  out.raw = std::move(found->file.text);
  out.hash = file_write::content_sha256_hex(out.raw);
  out.body = std::move(found->parsed.body);
  return std::optional<LocatedSource>(std::move(out));
}

// Fields, text, rendering and word count come from one parse of the same text, so they agree with
// each other. Unlike locate_document this renders HTML, which makes it the costlier form.
Result<ParsedChapter> parse_chapter(std::string_view text) {
  auto content = TRY(markdown::parse_document_with_text(text));
  ParsedChapter out;
  out.frontmatter = std::move(content.fields);
  out.title = std::move(content.title);
  out.markdown = std::move(content.markdown);
  out.html = std::move(content.html);
  out.plain_text = std::move(content.plain_text);
  out.word_count = content.word_count;
  return out;
}

// Goes through HTML instead of stripping the Markdown directly, so the result matches
// parse_chapter. Pass the body untrimmed, as LocatedSource::body holds it.
Result<std::string> chapter_plain_text(std::string_view body) {
  // As parse_document_with_text renders a body it holds no rendering for.
  const std::string html = TRY(markdown::render_html(body));
  return html_markdown::html_to_plain_text(html);
}

Result<std::optional<LocatedDocument>> read_document(std::string_view root, std::string_view relative_path,
                                                     std::string_view section) {
  // A failure to read the times ends the call before the document is opened. The map is local, and
  // locate_document borrows it only for the duration of the call.
  TimesMap times = TRY(read_times(root, section));
  return locate_document(root, relative_path, section, &times);
}

// Works on text alone and opens no file, so the result carries no id check, hash or times. The
// body is trimmed as in locate_document, which keeps the two forms comparable.
Result<json::Value> parse_document_source(std::string_view text) {
  auto parsed = TRY(markdown::parse_document(text));
  json::Object out;
  out.insert("frontmatter", std::move(parsed.fields));
  out.insert("title", std::move(parsed.title));
  out.insert("markdown", std::string(text::trim(parsed.body)));
  return json::Value(std::move(out));
}

}  // namespace data::file_mutation
