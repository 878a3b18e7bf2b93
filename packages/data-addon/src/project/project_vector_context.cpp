// Opens the project's own chunk store for one similarity search of the evidence operations;
// an unreachable store or a mismatched index is the soft failure the caller reports.
#include "project/project_vector_context.h"

#include "models/models.h"
#include "session/project_context.h"
#include "vector/project_vector_chunks.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"
#include "vector_store/record.h"

namespace data::project {

Result<VectorSearchAnswer> open_project_vector_context(SessionState& session, const request::DataScope& scope,
                                                       const request::DataScope& vector_scope,
                                                       vector::SearchInput search) {
  const request::EmbeddingSpace space = TRY(vector::resolve_project_vector_scope(scope, vector_scope, false));
  ProjectContext* project = TRY(open_project_context(session, scope, false));
  TRY(models::ensure_project_embedding_model(project->connection, space.model));
  VectorContext* context = TRY(vector::open_vector_context(session, vector_scope));
  auto answer = vector::run_vector_operation_to_json(*context, vector::Operation(std::move(search)));
  if (answer) return VectorSearchAnswer{std::move(*answer), std::nullopt};
  const std::string& code = answer.error().error_code;
  if (code == vector_store::codes::kStorageUnavailable || code == vector_store::codes::kIndexIncompatible)
    return VectorSearchAnswer{std::nullopt, code};
  return fail(std::move(answer).error());
}

}  // namespace data::project
