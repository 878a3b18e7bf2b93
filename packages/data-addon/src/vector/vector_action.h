// The `vector` family's action: eleven operations and their input records, decoded whole
// before anything runs. Values are taken as written; their checks run when the operation
// starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/decode.h"
#include "request/request.h"
#include "vector_store/filter.h"
#include "vector_store/record.h"
#include "vector_store/record_decode.h"

namespace data::vector {

struct UpsertInput {
  std::vector<vector_store::VectorRecord> chunks;
  std::optional<uint64_t> expected_embedding_dim;
  // The records' vectors where they lie in the request's float32 payload, one per record in
  // record order, when they came there (the records' own are then empty): the tens of
  // megabytes of a bulk upsert are not copied into the records first. Valid while the
  // request runs.
  std::vector<std::span<const float>> payload_vectors{};
};

struct SearchInput {
  std::vector<double> vector;
  std::optional<uint64_t> embedding_dim;
  uint64_t limit = 10;
  uint64_t offset = 0;
  std::optional<double> max_distance;
  std::optional<vector_store::Filter> filter;
  // The query as it came in the float32 payload, when it did.
  std::optional<std::vector<float>> payload_vector;
};

struct ListInput {
  std::optional<vector_store::Filter> filter;
  uint64_t limit = 10000;
  uint64_t offset = 0;
  bool include_vectors = false;
};

struct ReindexInput {
  std::vector<std::string> delete_chunk_ids;
  std::optional<UpsertInput> upsert;
  // Set by a caller whose records are derived from data it keeps durable itself, never by a
  // request: a merge that keeps every stored vector commits without its own flush
  // (Table::MergeFlush::UnflushedWhenVectorsKept).
  bool unflushed_when_vectors_kept = false;
};

struct DeleteMatchingInput {
  vector_store::Filter filter;
};

struct DeleteReferenceChaptersInput {
  std::string source_work_id;
  std::vector<std::string> file_names;
};

struct ReferenceChapterCondition {
  std::string source_id;
  std::string file_name;
  std::optional<std::string> content_hash;
};

struct ReferenceWindowsCommitInput {
  std::vector<ReferenceChapterCondition> chapters;
  ReindexInput mutation;
};

struct ReferenceWindowFinalization {
  std::string id;
  std::string content_hash;
};

struct ReferenceChapterFinalization {
  std::string source_work_id;
  std::string file_name;
  std::string content_hash;
  std::vector<ReferenceWindowFinalization> windows;
};

struct ReferenceWindowsFinalizeInput {
  std::string database_path;
  std::string embedding_model;
  std::vector<std::string> source_work_ids;
  std::vector<ReferenceChapterFinalization> chapters;
};

struct ReferenceChapterInspection {
  std::string source_work_id;
  std::string file_name;
  std::string content_hash;
};

struct InspectReferenceWindowsInput {
  std::string database_path;
  std::string embedding_model;
  std::string locale;
  std::vector<std::string> source_work_ids;
  std::vector<ReferenceChapterInspection> chapters;
};

struct ReferenceChapterPlan {
  std::string source_work_id;
  std::string file_name;
  std::string title;
  std::optional<std::string> content_hash;
};

struct PlanReferenceWindowsInput {
  std::string database_path;
  std::string embedding_model;
  std::vector<std::string> source_work_ids;
  std::vector<ReferenceChapterPlan> chapters;
  std::optional<std::vector<std::string>> known_chapter_file_names;
};

struct Initialize {};
struct Optimize {};

// The request operations in the order of their names.
struct Action {
  std::variant<Initialize, Optimize, UpsertInput, SearchInput, ListInput, ReferenceWindowsCommitInput,
               ReferenceWindowsFinalizeInput, InspectReferenceWindowsInput, PlanReferenceWindowsInput,
               DeleteMatchingInput, DeleteReferenceChaptersInput>
      value;
  static constexpr std::string_view kNames[] = {"initialize",
                                                "optimize",
                                                "upsertChunks",
                                                "searchSimilarChunks",
                                                "listChunks",
                                                "commitReferenceWindows",
                                                "finalizeReferenceWindows",
                                                "inspectReferenceWindows",
                                                "planReferenceWindows",
                                                "deleteMatchingChunks",
                                                "deleteReferenceChapters"};
  static constexpr auto json_union() {
    return decode::adjacently_tagged<Action>("Action", kNames).with_empty_object_unit_tag();
  }
};

bool is_reference_window_operation(std::string_view operation);

// Registers the decoder with the request reader.
void register_decoder();

// The decoded action of a family action ("local_data_invalid_request" when it is not one).
Action* vector_action_of(request::FamilyAction& action);
const Action* vector_action_of(const request::FamilyAction& action);

// Cuts the float32 payload into the decoded action: the records of an upsert (or of a
// commit's upsert) take their declared "embeddingDim" values each, in record order; a search
// takes the whole payload as its query. Every mismatch is the bare
// "local_data_invalid_request".
Result<void> attach_vectors(request::FamilyAction& action, const request::DataScope::Vectors& scope,
                            std::span<const float> payload);

// The request of an upsert of records in their plain form (see decode::read_plain), with the
// records read straight from the text and the rest of the request decoded as always: a bulk
// upsert's thousands of records are never held as buffered values first. None when the text
// is any other request or holds anything the plain reading does not take; it is then decoded
// as every request is, which gives the same request, or the refusal to report.
std::optional<request::Request> read_upsert_request(std::string_view text);

}  // namespace data::vector

namespace data::decode {

#define DATA_VECTOR_RECORD(Type, ...)                  \
  template <>                                          \
  struct RecordOf<vector::Type> {                      \
    static constexpr auto shape() {                    \
      using R = vector::Type;                          \
      return record<R>(#Type, __VA_ARGS__);            \
    }                                                  \
  };

template <>
struct RecordOf<vector_store::Filter> {
  static constexpr auto shape() {
    using R = vector_store::Filter;
    return record<R>("Filter", field("chunkIds", &R::chunk_ids), field("sourceKinds", &R::source_kinds),
                     field("sourceIds", &R::source_ids), field("embeddingModels", &R::embedding_models),
                     field("novelIds", &R::novel_ids), field("sections", &R::sections),
                     field("sourceWorkIds", &R::source_work_ids));
  }
};

DATA_VECTOR_RECORD(UpsertInput, field("chunks", &R::chunks), field("expectedEmbeddingDim", &R::expected_embedding_dim))
DATA_VECTOR_RECORD(SearchInput, field("vector", &R::vector), field("embeddingDim", &R::embedding_dim),
                   field("limit", &R::limit).with_default(), field("offset", &R::offset).with_default(),
                   field("maxDistance", &R::max_distance), field("filter", &R::filter))
DATA_VECTOR_RECORD(ListInput, field("filter", &R::filter), field("limit", &R::limit).with_default(),
                   field("offset", &R::offset).with_default(),
                   field("includeVectors", &R::include_vectors).with_default())
DATA_VECTOR_RECORD(ReindexInput, field("deleteChunkIds", &R::delete_chunk_ids).with_default(),
                   field("upsert", &R::upsert))
DATA_VECTOR_RECORD(DeleteMatchingInput, field("filter", &R::filter))
DATA_VECTOR_RECORD(DeleteReferenceChaptersInput, field("sourceWorkId", &R::source_work_id),
                   field("fileNames", &R::file_names))
DATA_VECTOR_RECORD(ReferenceChapterCondition, field("sourceId", &R::source_id), field("fileName", &R::file_name),
                   field("contentHash", &R::content_hash))
DATA_VECTOR_RECORD(ReferenceWindowsCommitInput, field("chapters", &R::chapters), field("mutation", &R::mutation))
DATA_VECTOR_RECORD(ReferenceWindowFinalization, field("id", &R::id), field("contentHash", &R::content_hash))
DATA_VECTOR_RECORD(ReferenceChapterFinalization, field("sourceWorkId", &R::source_work_id),
                   field("fileName", &R::file_name), field("contentHash", &R::content_hash),
                   field("windows", &R::windows))
DATA_VECTOR_RECORD(ReferenceWindowsFinalizeInput, field("databasePath", &R::database_path).expect("path string"),
                   field("embeddingModel", &R::embedding_model), field("sourceWorkIds", &R::source_work_ids),
                   field("chapters", &R::chapters))
DATA_VECTOR_RECORD(ReferenceChapterInspection, field("sourceWorkId", &R::source_work_id),
                   field("fileName", &R::file_name), field("contentHash", &R::content_hash))
DATA_VECTOR_RECORD(InspectReferenceWindowsInput, field("databasePath", &R::database_path).expect("path string"),
                   field("embeddingModel", &R::embedding_model), field("locale", &R::locale),
                   field("sourceWorkIds", &R::source_work_ids), field("chapters", &R::chapters))
DATA_VECTOR_RECORD(ReferenceChapterPlan, field("sourceWorkId", &R::source_work_id), field("fileName", &R::file_name),
                   field("title", &R::title), field("contentHash", &R::content_hash))
DATA_VECTOR_RECORD(PlanReferenceWindowsInput, field("databasePath", &R::database_path).expect("path string"),
                   field("embeddingModel", &R::embedding_model), field("sourceWorkIds", &R::source_work_ids),
                   field("chapters", &R::chapters), field("knownChapterFileNames", &R::known_chapter_file_names))
#undef DATA_VECTOR_RECORD

}  // namespace data::decode
