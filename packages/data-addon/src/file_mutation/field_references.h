// The checks of a document's references when a caller changes its fields: the avatar image of
// a character or scene must be a regular file in the section's folder, and the parent chain of
// a scene must lead to existing scenes without a cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace data::file_mutation
