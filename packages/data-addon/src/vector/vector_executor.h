// The operations of the chunk store on one opened context: storing, searching, listing and
// deleting records, creating and optimising the table. Every write is one store commit; a
// delete counts first and writes only when rows match. The executor keeps nothing between
// calls; the context keeps the open table, its folder identity and its verified version.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "session/session_state.h"
#include "session/vector_context.h"
#include "vector/vector_action.h"
#include "vector_store/filter.h"
#include "vector_store/record.h"

namespace data::vector {

// Delete by ids; built by callers, never named by a request.
struct DeleteChunks {
  std::vector<std::string> ids;
};

using Operation = std::variant<Initialize, Optimize, UpsertInput, SearchInput, ListInput, ReindexInput, DeleteChunks,
                               DeleteMatchingInput, DeleteReferenceChaptersInput>;

using Hits = std::vector<vector_store::VectorSearchHit>;
using Outcome = std::variant<json::Value, Hits>;

Result<Outcome> execute_vector_action(VectorContext& context, Operation operation);
// The outcome as one JSON value (hits as an array of hit objects).
Result<json::Value> run_vector_operation_to_json(VectorContext& context, Operation operation);
// The JSON array of hits, written by the one hit writer.
Result<json::Value> hits_to_value(const Hits& hits);

// The records of an upsert against the context's space ("local_data_vector_input_invalid"
// without one), then against `expected_embedding_dim` record by record (context "upsert").
Result<vector_store::EmbeddingSpace> validate_upsert_input(const VectorContext& context, const UpsertInput& input);

// The chunk table, created (empty, for the context's dimension) when it does not exist.
Result<vector_store::Table*> ensure_chunk_table(VectorContext& context);
// Counts the rows matching and deletes them; 0 without a table.
Result<uint64_t> delete_chunks(VectorContext& context, const vector_store::Predicate& where, bool check);
// Deletes the "reference.window" rows (of every work, or every row of one work whatever its
// kind), then rewrites the table so that nothing of them remains in its files. Works without
// an embedding space.
Result<uint64_t> delete_reference_window_chunks(VectorContext& context, const std::optional<std::string>& work_id);
// Changes whenever the table changes; none without a table.
Result<std::optional<std::string>> table_fingerprint(VectorContext& context);

// One page of records.
Result<Hits> list_chunks(VectorContext& context, const ListInput& input);
// Every matching record, page by page of 10,000, the context reopened before every page.
Result<Hits> list_all_chunks(SessionState& session, const request::DataScope& scope, const vector_store::Filter& filter,
                             bool include_vectors);
// Every matching record with its vector, read as list_all_chunks reads them but on the
// opened context, and kept in it for take_kept_chunks when one page holds them all (the
// records answered are the ones kept, not a copy).
Result<std::shared_ptr<const Hits>> list_and_keep_chunks(VectorContext& context, const vector_store::Filter& filter);
// The records list_and_keep_chunks kept for this selection while the table is the one and
// at the version they were read at (they are what a new read would decode); otherwise a
// new listing as list_and_keep_chunks reads it. The kept records are given up either way.
Result<Hits> take_kept_chunks(VectorContext& context, const vector_store::Filter& filter);
// The same as the JSON of its hits.
Result<json::Value> list_all_chunks_json(SessionState& session, const request::DataScope& scope,
                                         const vector_store::Filter& filter, bool include_vectors);
// source_id -> source_version_id ("" for none) of the matching rows; the last row read wins.
Result<std::map<std::string, std::string>> list_chunk_sources(VectorContext& context,
                                                              const vector_store::Filter& filter);

// Whether a chapter file name lies outside its work: it must be a safe relative path made of
// the work id, "/" and a non-empty rest.
bool file_name_outside_work(std::string_view work_id, std::string_view file_name);

}  // namespace data::vector
