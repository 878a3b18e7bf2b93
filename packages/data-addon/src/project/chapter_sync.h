// Chapter sync: the two-phase exchange that keeps a chapter's chunks, and their embedding
// vectors in the project's chunk store, in step with its text. A plan cuts the chapter,
// stores the chunks and answers the chunk texts still to embed; the host embeds them and
// commits, which stores the chunks again and replaces the chapter's records for the model.
// Sync all lists the chapters that need this; coverage counts those embedded at their
// current version. Vector-store reads happen before the project transaction, writes after
// its commit: a crash between the two leaves chunks newer than the vectors, which sync all
// lists again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "project/chapter_chunks.h"
#include "project/project_inputs.h"
#include "request/request.h"
#include "session/project_context.h"
#include "session/session_state.h"
#include "vector_store/filter.h"
#include "vector_store/record.h"

namespace data::project {

// Source kind of chapter chunk vectors.
inline constexpr std::string_view kChapterSourceKind = "novel.chapter";
inline constexpr std::string_view kChapterVectorBatchInvalid = "chapter_vector_batch_invalid";
// Chunk texts per batch of a plan.
inline constexpr size_t kChapterBatchSize = 8;
// Chapters per vector deletion of sync all.
inline constexpr size_t kOrphanDeleteBatch = 1000;

struct ChapterVectorContext {
  std::string model;
  request::DataScope vector_scope;
  uint64_t dim = 0;  // the vector scope's embedding dimension
  std::string store_key;  // the scope's canonical directory, as the check resolved it
};

// The session-level check of (model, vectorScope): none without either; one alone or a
// scope whose model is not `model` byte for byte is "chapter_vector_context_invalid"; the
// scope must designate the project's chunk store (the staged store of its space too with
// `allow_derived_store`); the project's recorded embedding model must be `model`.
Result<std::optional<ChapterVectorContext>> resolve_chapter_vector_context(
    SessionState& session, const request::DataScope& scope, const std::optional<std::string>& model,
    const std::optional<request::DataScope>& vector_scope, bool allow_derived_store);

// sourceKinds ["novel.chapter"], embeddingModels [model], sourceIds [chapter] when one is meant.
vector_store::Filter chapter_chunk_filter(std::string_view model, const std::optional<std::string>& chapter_id);

// Chapter id -> the version its vectors for the model were embedded from (the last listed
// wins); empty without a context, and then no store is opened.
Result<std::map<std::string, std::string>> load_embedded_chapter_versions(
    SessionState& session, const request::DataScope& scope, const std::optional<std::string>& model,
    const std::optional<request::DataScope>& vector_scope, bool allow_derived_store);

// Content hash -> unit-length vector of the listed records whose vector has exactly `dim`
// finite values and a finite norm that is not zero; a later entry replaces an earlier one.
// A listing that is not an array of {"id", "metadata": {"chunk": {"contentHash"}},
// "vector"?} records: "local_data_invalid_json".
using ReuseMap = std::unordered_map<std::string, std::vector<double>>;
Result<ReuseMap> parse_cached_vectors(const json::Value& listing, uint64_t dim);

// What a commit needs of the chapter's stored records: their ids (with or without a vector)
// and the reuse map. Read from the store's own records, whose float vectors are the exact
// values the listing's JSON would carry, or from such a listing.
struct StoredVectors {
  std::vector<std::string> ids;
  ReuseMap reuse;
};
StoredVectors stored_vectors_of(std::span<const vector_store::VectorSearchHit> stored, uint64_t dim);
Result<StoredVectors> stored_vectors_of(const json::Value& listing, uint64_t dim);

struct ModelInput {
  uint64_t chunk_index = 0;
  std::string text;
};
json::Value chapter_batches_to_value(const std::vector<std::vector<ModelInput>>& batches);

// "chapter:" + unpadded base64url SHA-256 of the chapter id + ":" + the chunk index.
std::string chapter_chunk_record_id(std::string_view chapter_id, uint64_t chunk_index);

// The vector record of one chunk (`unit` already of length 1), checked as the store checks it.
Result<vector_store::VectorRecord> build_chunk_record(std::string_view chapter_id, std::string_view source_hash,
                                                      const chapter_chunks::ChapterChunk& chunk,
                                                      const std::vector<double>& unit, std::string_view model,
                                                      int64_t time);
// The same for a chunk whose content hash (chapter_chunks::sha256_content_hash) the caller holds.
Result<vector_store::VectorRecord> build_hashed_chunk_record(std::string_view chapter_id, std::string_view source_hash,
                                                             const chapter_chunks::ChapterChunk& chunk,
                                                             std::string content_hash, const std::vector<double>& unit,
                                                             std::string_view model, int64_t time);

struct CommitResult {
  std::vector<vector_store::VectorRecord> records;
  std::vector<std::string> previous_ids;
  int64_t chunks = 0;
  bool written = false;
};
// The database half of a commit, in one transaction on the project connection.
Result<CommitResult> commit_chapter_chunks(ProjectContext& context, std::string_view project_root,
                                           const ChapterSyncCommitInput& input, const StoredVectors& stored);

// The operations: {"sourceHash", "chunks", "batches"}, {"chunks", "embedded"},
// {"chapterIds"} and {"chapters", "indexedChapters"}.
Result<json::Value> plan_chapter_sync(SessionState& session, const request::DataScope& scope,
                                      const ChapterSyncPlanInput& input);
Result<json::Value> commit_chapter_sync(SessionState& session, const request::DataScope& scope,
                                        const ChapterSyncCommitInput& input);
Result<json::Value> sync_all_chapters(SessionState& session, const request::DataScope& scope,
                                      const ChapterContext& input);
Result<json::Value> report_chapter_index_coverage(SessionState& session, const request::DataScope& scope,
                                                  const ChapterContext& input);

}  // namespace data::project
