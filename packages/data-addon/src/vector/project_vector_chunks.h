// The project's own chunk store, "<root>/.fablewick-workspace/indexes/lancedb" with the
// default table: the check that a vectors scope names it (or, where allowed, the staged store
// of a rebuild of its space), and the deletion of the chunks derived from project content.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "request/request.h"
#include "session/session_state.h"
#include "vector_store/filter.h"

namespace data::vector {

inline constexpr auto kProjectVectorScopeInvalid = error_codes::kProjectVectorScopeInvalid;

// The vectors scope of the project's chunk store: its directory, no space, no table name.
request::DataScope project_chunk_store_scope(const std::string& root);

// P must be a project scope ("local_data_project_scope_required"); V a vectors scope of the
// default table whose canonical directory is the project's chunk store or, with
// `allow_rebuild` and an embedding space, the staged store of that space; otherwise
// "local_data_project_vector_scope_invalid".
Result<void> validate_project_vector_scope(const request::DataScope& project, const request::DataScope& vectors,
                                           bool allow_rebuild);

// The embedding space of V after validate_project_vector_scope; a scope without one is
// "local_data_project_vector_scope_invalid".
Result<request::EmbeddingSpace> resolve_project_vector_scope(const request::DataScope& project,
                                                             const request::DataScope& vectors, bool allow_rebuild);

// The same with the canonical directory of V the check resolved: the key under which the
// session keeps the store's context.
struct ProjectVectorStore {
  request::EmbeddingSpace space;
  std::string directory;
};
Result<ProjectVectorStore> resolve_project_vector_store(const request::DataScope& project,
                                                        const request::DataScope& vectors, bool allow_rebuild);

// Deletes the chunks matching the filter (which must select something) from the store of V:
// {"deleted": n}. A store that was never created answers {"deleted": 0} and creates nothing.
// The table is opened without the space check, so chunks of any space can be removed.
Result<json::Value> delete_project_vector_chunks(SessionState& session, const request::DataScope& project,
                                                 const request::DataScope& vectors, const vector_store::Filter& filter,
                                                 bool allow_rebuild);

// The vector step of deleting reference works: the "reference.window" chunks of the work (of
// every work without one) leave the project's chunk store and every staged store of a rebuild
// in progress, so that no publish can bring them back; the tables are then rewritten so that
// nothing of them remains in their files. The session's contexts of the staged stores are
// dropped first. The caller holds the project's vector folder and every rebuild folder.
Result<void> delete_reference_work_vectors(SessionState& session, const request::DataScope& project,
                                           const std::string& root, const std::optional<std::string>& work_id);

}  // namespace data::vector
