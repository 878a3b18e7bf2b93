// How the scanner reads the project's documents: the files of a section in the order of its
// reconciled manifest, one document file with its times, and the section's document-times
// map. An invalid file (not a regular file, not UTF-8, broken front matter) reads as no
// document; so does one whose Markdown nests deeper than the renderer takes, which callers
// that report can tell apart.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "file_mutation/times.h"
#include "formats/document_content.h"
#include "manifest/manifest_files.h"
#include "publication/publication.h"
#include "scanner/store.h"

namespace data::scanner {

inline constexpr std::string_view kDocumentFileInvalid = "document_file_invalid";
inline constexpr std::string_view kDocumentEncodingInvalid = "document_encoding_invalid";
inline constexpr std::string_view kDocumentFrontmatterInvalid = "document_frontmatter_invalid";
inline constexpr std::string_view kDocumentNestingTooDeep = "document_nesting_too_deep";

struct SectionFile {
  std::string relative_path;
  std::string file_name;
  std::optional<std::string> folder_path;
  uint64_t position = 0;
};

// The document files of a section's manifest tree, depth first in the tree's order; nothing
// on disk is read. "invalid_project_section" for a section without a manifest folder.
Result<std::vector<SectionFile>> list_section_files(const manifest::Entries& tree, std::string_view section);

// The section's manifest reconciled with its folder, written through the publication when it
// changed (with `throw_on_write_failed` false an I/O failure of that write becomes a warning
// of the publication), and listed.
Result<std::vector<SectionFile>> reconcile_section_files(const std::string& root, std::string_view section,
                                                         bool throw_on_write_failed, std::string_view locale,
                                                         publication::Publication& pub);

// The times file is read by the file-mutation times module, its one reader; the scanner
// reads without repairing.
using TimesEntry = file_mutation::TimesEntry;
using DocumentTimesMap = file_mutation::TimesMap;

// The section's ".documents.json", read leniently and never written: a missing file, or text
// that is not a JSON object of documents, gives an empty map; malformed entries are left out.
Result<DocumentTimesMap> read_document_times(const std::string& root, std::string_view section);

struct FileTimes {
  double mtime = 0;
  double birth = 0;  // 0 when unknown
};
// The times of a file as a document read finds them: its modification time and its birth time
// (0 when the file system does not record one).
FileTimes file_times_of(const std::string& absolute, const struct stat& status);
struct ResolvedTimes {
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
};
// The recorded times of a document, or times derived from its file and ULID id.
ResolvedTimes lookup_times(const DocumentTimesMap* times, const std::optional<std::string>& id,
                           std::string_view body_hash, const FileTimes& file);

// One document file: nothing when it does not exist; "document_file_invalid",
// "document_encoding_invalid", "document_frontmatter_invalid" for files that are not
// documents; path and read failures as they come. `known`: a rendering the writer of the
// file already holds (see markdown::parse_document_with_text). `written`: the text the writer
// just published there, taken instead of the file's bytes while the file is a regular file of
// one link with its size and modification time.
Result<std::optional<ScannedDocument>> read_project_document(const std::string& root, std::string_view relative_path,
                                                             std::string_view section, const DocumentTimesMap& times,
                                                             const markdown::RenderedText* known = nullptr,
                                                             const file_mutation::WrittenDocument* written = nullptr);
// The same with the three invalid-document failures, and a body nested too deep to render,
// read as no document. With `skipped`, the code of a body nested too deep is left there
// (the other codes are left silently, as files that are not documents).
Result<std::optional<ScannedDocument>> read_document_if_valid(const std::string& root,
                                                              std::string_view relative_path,
                                                              std::string_view section,
                                                              const DocumentTimesMap& times,
                                                              const markdown::RenderedText* known = nullptr,
                                                              std::optional<std::string>* skipped = nullptr,
                                                              const file_mutation::WrittenDocument* written = nullptr);

}  // namespace data::scanner
