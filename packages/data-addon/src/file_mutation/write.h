// writeDocument, the one operation that writes an existing document file and projects it into
// the project database, and patchChapterMeta, which changes a chapter's outline anchor and
// hands the result to it. Every other writer of an existing document (saveDocument,
// saveFields, document edits, search-and-replace) builds a writeDocument action and runs it
// through `execute` on the same context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/input.h"
#include "file_mutation/settings.h"
#include "file_mutation/times.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "json/value.h"
#include "publication/publication.h"
#include "session/project_context.h"
#include "sqlite/sqlite.h"

namespace data::file_mutation {

inline constexpr std::string_view kMissingDocumentId = "missing_document_id";
inline constexpr std::string_view kSaveRecoveryFailed = "save_document_recovery_failed";
inline constexpr std::string_view kProjectionRecoveryFailed = "save_document_projection_recovery_failed";

// {"filename", "contentHash", "bodyHash", "updatedAt", "timesWarning", "bodyChanged",
//  ["projectionWarning"], ["projection"], "warnings"}.
Result<json::Value> write_document(ProjectContext& context, const std::string& root, const WriteDocumentInput& input);
Result<json::Value> patch_chapter_meta(ProjectContext& context, const std::string& root,
                                       const PatchChapterMetaInput& input);

// The writeDocument action of a nested write.
inline Action write_action(WriteDocumentInput input) {
  Action action;
  action.value.emplace<static_cast<size_t>(OperationId::WriteDocument)>(std::move(input));
  return action;
}

// What one save or write reuses across its steps: the section's times file read once, folder
// walks from the project root checked once, and each larger text hashed once. Scopes nest.
struct OneSaveScope {
  explicit OneSaveScope(const std::string& root) : walks(root) {}
  TimesReadScope times;
  file_write::RootWalkScope walks;
  file_write::HashMemoScope hashes;
};

// The failure of a step that came after the database committed: the change may already be in
// place, so the caller must not repeat a non-idempotent edit blindly.
DataError mutation_may_have_occurred(DataError error);

// A transaction opened with the context's begin statement, rolled back unless committed.
Result<sqlite::Transaction> begin_transaction(ProjectContext& context);

// The free name for `name` in `folder`: itself when free (or equal to `keep`), else
// stem " (n)" extension for n = 1..999, else with the current time in milliseconds.
Result<std::string> free_path_segment(const std::string& folder, const std::string& name,
                                      const std::optional<std::string>& keep);

// Renames a document file inside its folder through the publication, renaming its manifest
// item in place; nothing when the names are equal.
Result<void> rename_section_file(const std::string& root, const std::string& section,
                                 const std::optional<std::string>& volume, const std::string& from,
                                 const std::string& to, const std::string& locale, publication::Publication& pub);

// The document's derivatives after a body change: for a chapter its digests, observed facts
// and confirmed facts become stale; for other sections the facts sourced from it go.
Result<void> mark_document_derivatives_stale(sqlite::Connection& connection, const std::string& section,
                                             const std::string& id, bool body_changed);

namespace testing {
// Test-only: runs inside the projection's transaction just before the publication is bound;
// an error fails the projection as if one of its steps had failed.
void set_projection_failpoint(std::function<Result<void>(const std::string& section)> hook);
}  // namespace testing

}  // namespace data::file_mutation
