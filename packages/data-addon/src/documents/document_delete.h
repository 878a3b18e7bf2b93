// documentDelete: what a deletion scope covers and its fingerprint (inspect), the plan the
// host carries out (prepare), the purge of the deleted documents' projections once the host
// removed their files (finish), and the clearing of a whole section into the recovery trash
// (clearSection). The scope hash covers the scope's wording, each covered document's title
// and raw text and, for folder scopes, every entry of the folder's tree, so a plan is only
// made for what the host last looked at. finish and clearSection change files and rows in one
// publication bound to one transaction.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "decode/decode.h"
#include "documents/cache_rows.h"
#include "json/value.h"
#include "request/source_action.h"
#include "sqlite/sqlite.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::document_delete {

inline constexpr std::string_view kDeletionScopeConflict = "fablewick_agent.deletion_scope_conflict";
inline constexpr std::string_view kFolderNotFound = "fablewick_agent.folder_not_found";
inline constexpr std::string_view kUnsupportedFile = "fablewick_agent.deletion_scope_unsupported_file";

struct DeletionScope {
  enum class Kind : uint8_t { Documents, Folder, AllChapters };
  Kind kind = Kind::Documents;
  std::string section;
  std::vector<std::string> document_ids;
  std::string folder_path;
};

struct Target {
  std::string document_id, title, content_hash;
};
struct Snapshot {
  std::string section, scope_hash;
  std::vector<Target> targets;
};
struct ScopeSnapshot {
  Snapshot snapshot;
  std::vector<documents::CacheRow> entries;
};

decode::DecodeResult<DeletionScope> decode_scope(const json::Value& value);
json::Value scope_to_value(const DeletionScope& scope);
json::Value snapshot_to_value(const Snapshot& snapshot);

// The folder path of a folder scope in its one canonical form: its non-empty segments joined
// by "/". "invalid_project_relative_path" for a ".", ".." or otherwise unusable segment, and
// for a path with no segment at all (the section itself is not a folder scope).
Result<std::string> normalize_folder_path(std::string_view folder_path);

Result<std::vector<documents::CacheRow>> select_scope_entries(sqlite::Connection& connection,
                                                              const DeletionScope& scope);
// The project-relative folder whose whole tree the scope covers; none for a documents scope.
Result<std::optional<std::string>> scope_folder_path(const DeletionScope& scope);
std::vector<std::string> plan_relative_paths(const std::optional<std::string>& folder,
                                             const std::vector<documents::CacheRow>& entries);

Result<ScopeSnapshot> snapshot_scope(sqlite::Connection& connection, std::string_view root,
                                     const DeletionScope& scope);

// The plan that prepare answers and finish takes back.
struct Plan {
  DeletionScope scope;
  Snapshot snapshot;
  std::vector<std::string> relative_paths;
  std::vector<documents::CacheRow> rows;
};
// Reads a plan by the rules of the request decoder; the caller chooses the error code.
decode::DecodeResult<Plan> deletion_plan_decode(const json::Value& value);
// {"scope", "snapshot", "relativePaths", "rows"}, the form prepare answers.
json::Value deletion_plan_serialize(const Plan& plan);
// The prepare action for the listed documents of a section, as a host request runs it.
Result<json::Value> prepare_documents(ProjectContext& context, const std::string& section,
                                      const std::vector<std::string>& document_ids, const std::string& locale);

// The four actions' inputs.
decode::DecodeResult<std::any> decode_delete_input(size_t index, const json::Value* input);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_delete
