// The project vector rebuild workspace: a complete new vector store is built for one
// embedding space in a staging folder under ".fablewick-workspace/tmp" and then swapped into
// ".fablewick-workspace/indexes/lancedb" by renames, the former store parked as
// "lancedb.previous" until the swap is durable. A crash at any point leaves either the old
// or the new store reachable: a later publish (or the vector folder check) finishes the swap.
#pragma once

#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"

namespace data {
struct ProjectContext;
}

namespace data::project_vectors {

inline constexpr auto kEmbeddingSpaceInvalid = error_codes::kEmbeddingSpaceInvalid;
inline constexpr std::string_view kWorkspaceDirectoryInvalid = "project_workspace_directory_invalid";
inline constexpr std::string_view kRebuildElsewhere = "semantic_vector_rebuild_elsewhere";
inline constexpr std::string_view kStagingIncomplete = "semantic_vector_rebuild_staging_incomplete";
inline constexpr std::string_view kRebuildLeaseKind = "vector-rebuild";
inline constexpr std::string_view kRebuildLeaseKey = "project";
inline constexpr std::string_view kStagingPrefix = project_files::kVectorRebuildPrefix;
inline constexpr std::string_view kChunkTableName = "local_search_chunks_v1";
inline constexpr uint64_t kMaxDimension = 8192;
inline constexpr size_t kMaxModelUnits = 200;

struct ProjectVectorPaths {
  std::string live;      // <indexes>/lancedb
  std::string previous;  // <indexes>/lancedb.previous
  std::string staging;   // <tmp>/lancedb-rebuild-<24 hex of SHA-256("model#dim")>
  std::string indexes;   // <root>/.fablewick-workspace/indexes
  std::string tmp;       // <root>/.fablewick-workspace/tmp
};

// Whether the space is valid for the project's vector workspace: model of 1 to 200 UTF-16
// units, dim 1 to 8192.
bool is_valid_embedding_space(const request::EmbeddingSpace& space);

// The workspace folders of the project whose database is `database_path`.
// "local_data_embedding_space_invalid" (tested first); "local_data_project_scope_required"
// when the path has no parent folder. Touches nothing on disk.
Result<ProjectVectorPaths> resolve_paths(const std::string& database_path, const request::EmbeddingSpace& space);

// false when nothing is at the path; true for a directory reached through real folders;
// "project_workspace_directory_invalid" for a file or symbolic link there.
Result<bool> directory_exists(const std::string& path);

// Finishes a swap of "<indexes>/lancedb" that a crash interrupted: a "lancedb.previous" beside
// a live folder is a superseded generation and is removed; without a live folder it is the
// only complete store and is renamed back. Then the folder is flushed. Whether anything was
// settled. The caller must hold the vector lock of the live folder (which covers previous).
Result<bool> settle_interrupted_swap(const std::string& indexes);

// The four rebuild operations of the models family, on an open project store.
// prepare: the staging folder's path (JSON string), with the rebuild lease taken.
Result<json::Value> prepare_rebuild(ProjectContext& context, const request::EmbeddingSpace& space);
// cleanup: removes this space's staging folder; null.
Result<json::Value> cleanup_rebuild(ProjectContext& context, const request::EmbeddingSpace& space);
// publish: swaps staging into place; {"published": bool, "warnings": [texts]}.
Result<json::Value> publish_rebuild(ProjectContext& context, const request::EmbeddingSpace& space);
// release: gives the rebuild lease back; null.
Result<json::Value> release_rebuild(ProjectContext& context);

}  // namespace data::project_vectors
