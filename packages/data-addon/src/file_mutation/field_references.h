// The checks of a document's references when a caller changes its fields: the avatar image of
// a character or scene must be a regular file in the section's folder, and the parent chain of
// a scene must lead to existing scenes without a cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::file_mutation {

inline constexpr std::string_view kInvalidImageTarget = "invalid_image_target";
inline constexpr std::string_view kSceneParentCycle = "scene_parent_cycle";
inline constexpr std::string_view kSceneParentNotFound = "scene_parent_not_found";

// Does nothing for sections other than "characters" and "scene".
Result<void> check_field_references(sqlite::Connection& connection, std::string_view root, std::string_view section,
                                    const json::Value& front_matter, const json::Value* previous,
                                    const std::optional<std::string>& document_id);

// Moves the cache row and the full-text rows of each document to its new project-relative path
// (inside the caller's transaction): a stale row of another document at the destination goes
// first. The new path must lie in the section's folder without "." or ".." segments.
struct PathMove {
  std::string document_id;
  std::string relative_path;
  std::optional<std::string> volume_name;
};
Result<void> update_search_paths(sqlite::Connection& connection, std::string_view section,
                                 const std::vector<PathMove>& moves);

// A full-text row of a moved document left at its old path, for the document sync that follows
// the moves to delete (as it would have deleted the row moved to the new path).
struct DeferredSearchRow {
  int64_t rowid = 0;
  std::string section, document_id, relative_path;  // the row as it stays (index section name)
};
// By each move's new path.
using DeferredSearchRows = std::unordered_map<std::string, std::vector<DeferredSearchRow>>;

// update_search_paths for moves whose documents are all synchronised right after, at their new
// paths and in one transaction: that sync deletes each document's full-text rows and inserts
// them anew, so giving a row its new path first (which the full-text index carries out as a
// delete and an insert) is spared wherever that leaves the same rows and row ids. That holds
// for a document whose rows all lie at paths that none of the moves goes to, so that nothing
// until its own sync finds them by path: those are left where they are and answered in
// `deferred`, and the sync must pass them to scanner::drop_deferred_search_rows before it
// stores the document. The rows of any other document get their new path as before.
Result<void> update_search_paths_before_sync(sqlite::Connection& connection, std::string_view section,
                                             const std::vector<PathMove>& moves, DeferredSearchRows& deferred);

}  // namespace data::file_mutation
