// The times operations of the fileMutation action: readTimes and saveCreatedAt on one
// document or settings page, and syncTimes, which brings the times files and the section
// caches back in line with the document files.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/field_references.h"
#include "file_mutation/input.h"
#include "formats/document_content.h"
#include "json/value.h"
#include "publication/publication.h"
#include "sqlite/sqlite.h"

namespace data::file_mutation {

inline constexpr std::string_view kInvalidTimesTarget = "invalid_document_times_target";
inline constexpr std::string_view kInvalidTime = "invalid_time";
inline constexpr std::string_view kSyncRecoveryFailed = "sync_document_times_recovery_failed";

struct TimesTarget {
  std::string section;
  std::string path;  // project-relative
  std::string id;
  LocatedDocument document;
};

// The document a times target means: a settings page by kind, or a document by section and id
// found through its cache row; none when it is missing or its front matter carries no id (or,
// for a document, another id).
Result<std::optional<TimesTarget>> resolve_times_target(std::string_view root, sqlite::Connection& connection,
                                                        const Target& target);

Result<json::Value> read_times_reply(std::string_view root, sqlite::Connection& connection, const Target& target);
Result<json::Value> save_created_at(std::string_view root, sqlite::Connection& connection,
                                    const SaveCreatedAtInput& input);
// {"warnings": [{"section", "error"}...]}.
Result<json::Value> sync_document_times(std::string_view root, sqlite::Connection& connection,
                                        const std::vector<std::string>& sections, std::string_view locale);

// The number of document files a section's reconciled manifest lists, supplied by the
// manifest module. syncTimes removes the times entries of ids without a cache row only when
// that number equals the number of cache rows; without a counter every stored entry stays.
using ListedFileCount =
    std::function<Result<size_t>(const std::string& root, const std::string& section, const std::string& locale)>;
void set_listed_file_count(ListedFileCount counter);

// The scanner's synchronisation of one written document into the project database (its
// manifest entry, times, cache row and mentions), run inside the caller's transaction with
// its publication. Until the scanner supplies it, saveCreatedAt sets the times of the
// document's cache row itself. `known` (may be null): the writer's rendering of the body,
// see markdown::parse_document_with_text. `written` (may be null): the text the writer just
// published there (see WrittenDocument).
using SyncDocumentAfterWrite =
    std::function<Result<json::Value>(sqlite::Connection& connection, const std::string& root,
                                      const std::string& section, const std::string& relative_path,
                                      const std::string& locale, publication::Publication& pub,
                                      const markdown::RenderedText* known, const WrittenDocument* written)>;
void set_document_sync(SyncDocumentAfterWrite sync);
const SyncDocumentAfterWrite& installed_document_sync();
// The same for several documents written together, listing the section once; renumbering
// uses it when installed, else the one-document sync for each. `written`: empty, or the text
// the writer published at each of the paths, in their order (see WrittenDocument).
using SyncDocumentsAfterWrite =
    std::function<Result<void>(sqlite::Connection& connection, const std::string& root, const std::string& section,
                               const std::vector<std::string>& relative_paths, const std::string& locale,
                               publication::Publication& pub, std::span<const WrittenDocument> written)>;
void set_documents_sync(SyncDocumentsAfterWrite sync);
const SyncDocumentsAfterWrite& installed_documents_sync();
// The same after update_search_paths_before_sync, with the full-text rows it left for the sync;
// renumbering prefers it when installed.
using SyncMovedDocuments =
    std::function<Result<void>(sqlite::Connection& connection, const std::string& root, const std::string& section,
                               const std::vector<std::string>& relative_paths, const std::string& locale,
                               publication::Publication& pub, const DeferredSearchRows& deferred)>;
void set_moved_documents_sync(SyncMovedDocuments sync);
const SyncMovedDocuments& installed_moved_documents_sync();

// A document a renumbering gave a new number, heading and file name and nothing else: the
// text it wrote has the same title and the same body, byte for byte, as the text it read, so
// whatever was derived from the body alone (its rendering, words, mentions, full-text terms,
// chunks) still holds and only moves with the file.
struct RelabeledDocument {
  PathMove move;             // the id, the new path and its volume
  std::string from_path;     // the path it was read at
  std::string from_hash;     // the content hash of the text read
  std::string to_hash;       // the content hash of the text written
  std::string title;         // of both texts
  std::string body;          // of both texts, trimmed
};
// Brings the section's records in line with the renumbered documents: each document whose
// cache and full-text rows are those of the text read has them moved to its new path and
// version without reading its file again; every other one is synchronised in full at its new
// path, as the moved documents sync does. Renumbering prefers it when installed.
using SyncRelabeledDocuments =
    std::function<Result<void>(sqlite::Connection& connection, const std::string& root, const std::string& section,
                               const std::vector<RelabeledDocument>& relabeled, const std::vector<PathMove>& others,
                               const std::string& locale, publication::Publication& pub)>;
void set_relabeled_documents_sync(SyncRelabeledDocuments sync);
const SyncRelabeledDocuments& installed_relabeled_documents_sync();

}  // namespace data::file_mutation
