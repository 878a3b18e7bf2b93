// The referenceSourceIndex action: replacing an identity's windows with what the host found,
// publishing the windows of chapters the host verified (each window checked against the
// chapter file as stored now), and reading the index back as window documents (one identity's
// stored windows, or every window of the chosen chapters). Each operation is one transaction
// on the project database.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "references/source_index_inputs.h"
#include "references/source_windows.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation.h"
#include "sqlite/sqlite.h"

namespace data::source_index {

inline constexpr std::string_view kIdentityMismatch = "reference_identity_source_index_identity_mismatch";
inline constexpr std::string_view kContentHashMismatch = "reference_identity_source_index_content_hash_mismatch";
inline constexpr size_t kMaxListLength = 100000;

// Entries as rows keyed by (identity, chapter) in the order the keys first occur; a window id
// seen again in a row is dropped, and each row's windows are sorted in row window order.
Result<std::vector<ChapterWindows>> group_entries_into_rows(const std::vector<Entry>& entries);
// Replaces the rows of the listed identities in one chapter; rows of other identities stay.
Result<void> replace_chapter_windows(sqlite::Connection& connection, const std::string& source_work_id,
                                     const std::string& chapter_file_name, const std::vector<std::string>& identity_ids,
                                     const std::vector<Entry>& entries);
bool has_invalid_identity_label(const std::vector<IdentityLabel>& labels);
// identityId -> identity of each identity of an artifact's "identities" array.
std::map<std::string, std::string, std::less<>> artifact_identity_labels(const json::Value& identities);
// The labels whose identity still carries that text in the artifact.
std::set<std::string> verified_identity_ids(const std::vector<IdentityLabel>& labels,
                                            const std::map<std::string, std::string, std::less<>>& artifact);

// Operation `index` (0 replaceIdentities, 1 publishChapters, 2 hydrateIdentity,
// 3 prepareDocuments) with its decoded input, each in one transaction begun with
// `begin_statement`.
Result<json::Value> run_action(sqlite::Connection& connection, const std::string& project_root,
                               const std::string& begin_statement, size_t index, const std::any& input);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::source_index
