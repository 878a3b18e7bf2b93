// Vectors scopes and the opened stores of a session. A scope is checked whole (absolute UTF-8
// directory, table name, embedding bounds) before any folder is created or an interrupted
// swap settled, so a refused request leaves nothing on disk. validate_vector_directory is the
// only step a read may take that removes anything, and only a superseded generation of the
// project's derived vectors, while the request holds that folder's vector lock.
#pragma once

#include <optional>
#include <string>

#include "base/data_error.h"
#include "request/request.h"
#include "session/session_state.h"
#include "session/vector_context.h"
#include "vector_store/record.h"

namespace data::vector {

inline constexpr std::string_view kDefaultTableName = "local_search_chunks_v1";
inline constexpr auto kVectorScopeRequired = error_codes::kVectorScopeRequired;

// The table a scope names: its tableName, else the default.
std::string_view effective_table_name(const request::DataScope::Vectors& scope);

// The shape checks of a vectors scope that touch nothing on disk: an absolute UTF-8
// directory, a table name of the store's form (at most 128 bytes), and an embedding space of
// a model of 1 to 200 UTF-16 units and a dimension of 1 to 8192.
// "local_data_vector_input_invalid".
Result<void> check_vectors_scope(const request::DataScope::Vectors& scope);

// Makes the store directory ready: a directory without a parent is
// "local_data_vector_input_invalid"; the project layout ".fablewick-workspace/indexes/lancedb"
// first has an interrupted swap settled; the directory is created (0700) when missing. An
// entry that is not a directory is "local_data_path_invalid". The caller holds the vector
// lock of the directory.
Result<void> validate_vector_directory(const std::string& directory);

// The session's context of the scope, opened on first use (and reopened when the embedding
// space or table name differs from the cached one). A failure caches nothing.
Result<VectorContext*> open_vector_context(SessionState& session, const request::DataScope& scope);
// The same with the canonical key already known.
Result<VectorContext*> open_vector_context(SessionState& session, const request::DataScope::Vectors& scope,
                                           const std::string& key);
// A new context outside the session's map.
Result<VectorContext> open_store(const request::DataScope::Vectors& scope);

// Drops the session's context of a key (nothing when none is cached).
void close_vector_context(SessionState& session, const std::string& key);

// The context's embedding space, "local_data_vector_input_invalid" without one.
Result<vector_store::EmbeddingSpace> require_embedding_space(const VectorContext& context);

// The context's chunk table, none when it does not exist; with `check`, the table must fit
// the context's embedding space. A folder replaced since the table was cached is reopened.
Result<vector_store::Table*> open_chunk_table(VectorContext& context, bool check);

}  // namespace data::vector
