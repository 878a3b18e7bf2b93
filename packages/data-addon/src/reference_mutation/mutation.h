// Changes to the chapters and volume folders of reference works. Every change runs through
// `run_action`: one publication of the project's files bound to one transaction of the project
// database, so that both sides commit together or neither does. The engine (`apply`) carries
// an action out inside them; soft refusals the writer should see come back as a receipt whose
// result is {"ok": false, "errorCode"}, and only a DataError undoes the change.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
namespace sqlite {
class Connection;
}
namespace publication {
class Publication;
}
}  // namespace data

namespace data::reference_mutation {

// ---- Inputs ----------------------------------------------------------------------------

struct ImportChapter {
  std::string title;
  std::optional<std::string> markdown, html, plain_text, staged_file_id;
  static constexpr auto json_record() {
    return decode::record<ImportChapter>(
        "ImportChapter", decode::field("title", &ImportChapter::title), decode::field("markdown", &ImportChapter::markdown),
        decode::field("html", &ImportChapter::html), decode::field("plainText", &ImportChapter::plain_text),
        decode::field("stagedFileId", &ImportChapter::staged_file_id));
  }
};
// Proof that an import's staging folder still holds what the host inspected.
struct FileGuard {
  std::string file_id, content_hash;
  static constexpr auto json_record() {
    return decode::record<FileGuard>("FileGuard", decode::field("fileId", &FileGuard::file_id),
                                     decode::field("contentHash", &FileGuard::content_hash));
  }
};
struct Guard {
  std::string import_id, manifest_hash;
  std::vector<FileGuard> files;
  static constexpr auto json_record() {
    return decode::record<Guard>("Guard", decode::field("importId", &Guard::import_id),
                                 decode::field("manifestHash", &Guard::manifest_hash),
                                 decode::field("files", &Guard::files));
  }
};
struct SplitSegment {
  std::string title, body;
  static constexpr auto json_record() {
    return decode::record<SplitSegment>("SplitSegment", decode::field("title", &SplitSegment::title),
                                        decode::field("body", &SplitSegment::body));
  }
};

struct Clear {
  std::optional<std::string> source_work_id;
  bool keep_source = false;
  static constexpr auto json_record() {
    return decode::record<Clear>("Clear", decode::field("sourceWorkId", &Clear::source_work_id),
                                 decode::field("keepSource", &Clear::keep_source).with_default());
  }
};
struct ReplaceChapters {
  std::string source_work_id;
  std::vector<ImportChapter> chapters;
  std::optional<Guard> staged_guard;
  std::optional<std::vector<uint64_t>> source_chapter_counts;
  std::string locale;
  static constexpr auto json_record() {
    using R = ReplaceChapters;
    return decode::record<R>("ReplaceChapters", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("chapters", &R::chapters), decode::field("stagedGuard", &R::staged_guard),
                             decode::field("sourceChapterCounts", &R::source_chapter_counts),
                             decode::field("locale", &R::locale));
  }
};
// One chapter rewrite of the internal patch: `content` absent deletes the chapter.
struct PatchChapter {
  std::string source_work_id, file_name, expected_content_hash;
  std::optional<std::string> content;
};
// The internal patch action; no request can name it.
struct Patch {
  std::vector<PatchChapter> items;
  std::optional<json::Value> cleaning_source;
  std::optional<std::string> cleaning_locale;
  bool update_side_records = false;
};
struct Split {
  std::string source_work_id, file_name, expected_content_hash;
  std::vector<SplitSegment> segments;
  static constexpr auto json_record() {
    using R = Split;
    return decode::record<R>("Split", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("fileName", &R::file_name),
                             decode::field("expectedContentHash", &R::expected_content_hash),
                             decode::field("segments", &R::segments));
  }
};
struct Create {
  std::string source_work_id;
  std::optional<std::string> default_title, title, volume_path;
  static constexpr auto json_record() {
    using R = Create;
    return decode::record<R>("Create", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("defaultTitle", &R::default_title), decode::field("title", &R::title),
                             decode::field("volumePath", &R::volume_path));
  }
};
struct Save {
  std::string source_work_id, file_name, title;
  std::optional<std::string> content, content_html, expected_content_hash;
  static constexpr auto json_record() {
    using R = Save;
    return decode::record<R>("Save", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("fileName", &R::file_name), decode::field("title", &R::title),
                             decode::field("content", &R::content), decode::field("contentHtml", &R::content_html),
                             decode::field("expectedContentHash", &R::expected_content_hash));
  }
};
struct DeleteFiles {
  std::vector<std::string> file_names;
  std::optional<std::string> expected_content_hash;
  static constexpr auto json_record() {
    return decode::struct_variant<DeleteFiles>("DeleteSelection::Files",
                                               decode::field("fileNames", &DeleteFiles::file_names),
                                               decode::field("expectedContentHash", &DeleteFiles::expected_content_hash));
  }
};
struct DeleteCatalog {
  std::vector<std::string> chapter_ids;
  std::optional<std::string> expected_catalog_hash;
  static constexpr auto json_record() {
    return decode::struct_variant<DeleteCatalog>(
        "DeleteSelection::Catalog", decode::field("chapterIds", &DeleteCatalog::chapter_ids),
        decode::field("expectedCatalogHash", &DeleteCatalog::expected_catalog_hash));
  }
};
inline constexpr std::string_view kSelectionKinds[] = {"files", "catalog"};
struct DeleteSelection {
  std::variant<DeleteFiles, DeleteCatalog> value;
  static constexpr auto json_union() {
    return decode::internally_tagged<DeleteSelection>("DeleteSelection", "kind", kSelectionKinds);
  }
};
struct Delete {
  std::string source_work_id;
  DeleteSelection selection;
  static constexpr auto json_record() {
    return decode::record<Delete>("Delete", decode::field("sourceWorkId", &Delete::source_work_id),
                                  decode::field("selection", &Delete::selection));
  }
};
struct Duplicate {
  std::string source_work_id, file_name, title_suffix;
  static constexpr auto json_record() {
    using R = Duplicate;
    return decode::record<R>("Duplicate", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("fileName", &R::file_name), decode::field("titleSuffix", &R::title_suffix));
  }
};
struct CreateVolume {
  std::string source_work_id, name;
  std::optional<std::string> parent_volume_path;
  static constexpr auto json_record() {
    using R = CreateVolume;
    return decode::record<R>("CreateVolume", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("name", &R::name), decode::field("parentVolumePath", &R::parent_volume_path));
  }
};
struct RenameVolume {
  std::string source_work_id, volume_path, new_last_segment;
  static constexpr auto json_record() {
    using R = RenameVolume;
    return decode::record<R>("RenameVolume", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("volumePath", &R::volume_path),
                             decode::field("newLastSegment", &R::new_last_segment));
  }
};
struct DeleteVolume {
  std::string source_work_id, volume_path;
  static constexpr auto json_record() {
    using R = DeleteVolume;
    return decode::record<R>("DeleteVolume", decode::field("sourceWorkId", &R::source_work_id),
                             decode::field("volumePath", &R::volume_path));
  }
};

// In the engine's kind order: the internal patch stands between replaceChapters and split.
using Action = std::variant<Clear, ReplaceChapters, Patch, Split, Create, Save, Delete, Duplicate, CreateVolume,
                            RenameVolume, DeleteVolume>;

// The input record of the request operation at `index` (0 "clear" ... 9 "deleteVolume"), as
// an Action. The record must be a JSON object; nested records may also be positional.
decode::DecodeResult<Action> decode_reference_mutation_action(size_t index, const json::Value& input);
// The same for the source routing's registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_mutation_action>;

// ---- Receipt ---------------------------------------------------------------------------

struct ChapterMove {
  std::string from, to;
};
struct InvalidatedChapter {
  std::string source_work_id, file_name;
};

struct Receipt {
  json::Value result;
  std::optional<std::string> source_work_id;
  bool changed = false;
  std::vector<ChapterMove> chapter_moves;
  std::vector<std::string> removed_file_names;
  std::vector<InvalidatedChapter> invalidated_chapters;
  std::vector<std::string> lost_evidence;
  std::vector<std::string> warnings;
  std::optional<json::Value> cleaning_source;

  static Receipt make(std::optional<std::string> source_work_id, json::Value result, bool changed);
  // {"ok": false, "errorCode": code}, changed false.
  static Receipt soft(std::optional<std::string> source_work_id, std::string_view code);
  json::Value to_value() const;
};

// ---- Frame ---------------------------------------------------------------------------------

inline constexpr std::string_view kPlaceholderFileName = "placeholder.md";

// The path's first segment must name a listed work ("reference_work_not_found" otherwise, also
// for a path without "/"), and that work must be `source_work_id` ("reference_not_found").
Result<void> ensure_reference_path_in_work(const std::string& root, std::string_view source_work_id,
                                           std::string_view path);
// The cleaned volume name, or the soft code "empty" / "invalid".
std::variant<std::string, std::string_view> validate_volume_name(std::string_view name);
std::string sibling_reference_path(std::string_view path, std::string_view name);
std::string join_reference_path(std::string_view prefix, std::string_view name);
// A free numbered chapter file name in `folder` for the title: the current name when the title
// numbers to it, else the plain name, else "<title> (i)" for i up to 99, else a name numbered
// by the clock.
Result<std::string> reindex_name_if_changed(const std::string& folder, const std::optional<std::string>& current,
                                            std::string_view title, double number);
// The number before the first "-" (at least three ASCII digits), else 2^53 - 1.
double chapter_number_of_file_name(std::string_view name);
// One past the highest chapter number among the folder's chapter files; 1 when none.
Result<double> next_chapter_number_in_folder(const std::string& folder);
// The name without a leading "<sourceWorkId>/", none when it does not start so.
std::optional<std::string> strip_work_prefix(std::string_view source_work_id, std::string_view name);

// ---- Side records ----------------------------------------------------------------------

using TextMap = std::vector<std::pair<std::string, std::string>>;  // from-name -> chapter text

Result<void> update_side_records_for_moves(const std::string& root, const std::string& source_work_id,
                                           const std::vector<ChapterMove>& moves, const TextMap* texts,
                                           publication::Publication& pub, std::vector<std::string>& warnings);
Result<void> carry_cleaning_hash(const std::string& root, const std::string& source_work_id,
                                 const std::string& new_name, std::string_view new_text,
                                 const std::optional<std::pair<std::string, std::string>>& previous,
                                 publication::Publication& pub, std::vector<std::string>& warnings);
Result<json::Value> chapter_document_json(const std::string& root, const std::string& source_work_id,
                                          const std::string& file_name, std::string_view text,
                                          const std::string& path, bool with_content_hash);
// sha256_hex of NUL, the chapter's name inside the work, NUL and its text.
std::string cleaning_chapter_hash(std::string_view name, std::string_view text);

// ---- Replacing chapters, staged imports, split ------------------------------------------

// One uploaded source file of an import's staging folder.
struct StagedSourceFile {
  std::string path;  // "<fileId>.source" in the staging folder
  std::string name;
  size_t index = 0;  // in the manifest's files
  std::optional<uint32_t> images;
};
// The source files the staging folder still holds, in manifest order; "reference_import_expired"
// without a finished manifest.
Result<std::vector<StagedSourceFile>> staged_source_files(const std::string& root, std::string_view import_id);
// A file-name-safe name for an uploaded file inside ".reference-files", new to `taken` (whose
// entries are lower-cased) and added to it.
std::string unique_source_file_name(std::string_view name, std::vector<std::string>& taken);

// Clears the one work as the `clear` action does.
Result<Receipt> clear_one_work(sqlite::Connection& connection, const std::string& root, const std::string& work,
                               bool keep_source, publication::Publication& pub);
Result<Receipt> replace_chapters(sqlite::Connection& connection, const std::string& root, ReplaceChapters input,
                                 publication::Publication& pub);
Result<Receipt> split_chapter(sqlite::Connection& connection, const std::string& root, Split input,
                              publication::Publication& pub);

// The names of a folder's entries in listing order, invalid UTF-8 replaced by U+FFFD;
// "local_data_io_failed" when the folder cannot be read.
Result<std::vector<std::string>> collect_read_dir_entries(const std::string& folder);

// ---- Engine and action -----------------------------------------------------------------

Result<Receipt> apply(sqlite::Connection& connection, const std::string& root, Action action,
                      publication::Publication& pub);

// Opens the publication, begins the transaction, runs the engine, binds and commits, finishes
// the publication and answers the serialised receipt. A failure after the database commit
// answers with details {"mutationMayHaveOccurred": true} and marks the context, so that the
// publication recovery runs before the next request on the project.
Result<json::Value> run_action(ProjectContext& context, const std::string& root, Action action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_mutation
