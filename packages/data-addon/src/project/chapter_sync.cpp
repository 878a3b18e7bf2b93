// The chapter sync operations (plan, commit, sync all, coverage): chunks cut and stored in
// the project transaction, vectors read from the store before it and written after its commit,
// so a crash between leaves chunks newer than vectors, which sync all lists again.
#include "project/chapter_sync.h"

#include <cmath>
#include <set>

#include "base/base64.h"
#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "decode/decode.h"
#include "file_mutation/write.h"
#include "models/models.h"
#include "vector/project_vector_chunks.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data::project {
namespace {

using chapter_chunks::ChapterChunk;
using request::DataScope;


// One stored chunk vector as the store lists it; other keys are skipped.
struct CachedChunk {
  std::string content_hash;
  static constexpr auto json_record() {
    return decode::record<CachedChunk>("CachedChunk", decode::field("contentHash", &CachedChunk::content_hash))
        .allow_unknown();
  }
};
struct CachedMetadata {
  CachedChunk chunk;
  static constexpr auto json_record() {
    return decode::record<CachedMetadata>("CachedMetadata", decode::field("chunk", &CachedMetadata::chunk))
        .allow_unknown();
  }
};
struct Cached {
  std::string id;
  CachedMetadata metadata;
  std::optional<std::vector<double>> vector;
  static constexpr auto json_record() {
    return decode::record<Cached>("Cached", decode::field("id", &Cached::id),
                                  decode::field("metadata", &Cached::metadata), decode::field("vector", &Cached::vector))
        .allow_unknown();
  }
};

Result<std::vector<Cached>> decode_listing(const json::Value& listing) {
  auto decoded = decode::from_value<std::vector<Cached>>(listing);
  if (!decoded) return fail(DataError::from_json_error(std::string(error_codes::kInvalidJson), decoded.error()));
  return std::move(*decoded);
}

// The vector divided by its Euclidean norm, or none when it has another length, a value that
// is not finite, or a norm that is zero or not finite.
// Stored floats are widened exactly, so both forms of one vector give the same unit vector.
template <class T>
std::optional<double> unit_norm(std::span<const T> values, uint64_t dim) {
  if (values.size() != dim) return std::nullopt;
  double sum = 0;
  for (T value : values) {
    const double v = static_cast<double>(value);
    if (!std::isfinite(v)) return std::nullopt;
    sum += v * v;
  }
  const double norm = std::sqrt(sum);
  if (!std::isfinite(norm) || norm == 0) return std::nullopt;
  return norm;
}

template <class T>
std::optional<std::vector<double>> unit_vector(std::span<const T> values, uint64_t dim) {
  const std::optional<double> found = unit_norm(values, dim);
  if (!found) return std::nullopt;
  const double norm = *found;
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<double>(values[i]) / norm;
  return out;
}

Result<std::string> project_root_of(const ProjectContext& context) {
  if (!context.root || context.root->empty()) return fail(std::string(error_codes::kProjectScopeRequired));
  return *context.root;
}

// The store context of a checked vector context, kept under the directory its check
// resolved: the folder is not walked from "/" again.
Result<VectorContext*> open_store(SessionState& session, const ChapterVectorContext& context) {
  return vector::open_vector_context(session, std::get<DataScope::Vectors>(context.vector_scope.value),
                                     context.store_key);
}

// Opened through the paths the request's lock step resolved (the session remembers them):
// they are not walked again for each of the request's opens, which still check the store
// file's identity.
Result<ProjectContext*> open_project(SessionState& session, const DataScope& scope) {
  return open_project_context(session, scope, TRY(session_scope_paths(session, scope)), false);
}

Result<int64_t> checked_count(sqlite::Connection& connection, std::string_view chapter_id) {
  int64_t count = TRY(chapter_chunks::count_for_chapter(connection, chapter_id));
  if (count < 0)
    return fail(std::string(chapter_chunks::kChunksCountInvalid), "out of range integral type conversion attempted");
  return count;
}

// The chapters' vectors of every model leave the store.
vector_store::Filter chapter_deletion_filter(std::vector<std::string> chapter_ids) {
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kChapterSourceKind)};
  filter.source_ids = std::move(chapter_ids);
  return filter;
}

uint64_t utf16_length(std::string_view text) {
  uint64_t units = 0;
  for (size_t at = 0; at < text.size();) {
    const fw::utf8::Decoded d = fw::utf8::decode(text, at);
    units += fw::utf8::utf16_units(d.cp);
    at += d.len;
  }
  return units;
}

// The content hashes of the stored chunks whose vector a commit would reuse (stored_vectors_of's
// reuse keys), without building the unit vectors.
std::set<std::string_view> reusable_hashes(std::span<const vector_store::VectorSearchHit> stored, uint64_t dim) {
  std::set<std::string_view> out;
  for (const vector_store::VectorSearchHit& hit : stored) {
    if (hit.vector && unit_norm(std::span<const float>(*hit.vector), dim)) out.insert(hit.record.chunk.content_hash);
  }
  return out;
}

// The chapters whose rows a plan on this connection wrote without a flush and no commit has
// flushed since: their commit writes its rows again, flushed, so that the plan's rows are on the
// disk once the commit has answered. A chapter not listed has rows its plan found as they were
// (written by a flushed transaction, or by a plan whose commit flushed them): a commit that finds
// them so writes nothing to the database. A connection starts with none listed; the rows of a
// plan made on an earlier connection or by another process are not known here, and a power loss
// may then take them after the commit, which sync all lists again like any chunks older than
// their chapter.
struct UnflushedPlans {
  std::set<std::string, std::less<>> chapters;
};
const char unflushed_plans_slot = 0;

UnflushedPlans& unflushed_plans(sqlite::Connection& connection) {
  std::shared_ptr<void>& slot = connection.kept_for(&unflushed_plans_slot);
  if (!slot) slot = std::make_shared<UnflushedPlans>();
  return *static_cast<UnflushedPlans*>(slot.get());
}

// Whether the commit writes exactly the stored records again, each with its stored vector.
bool keeps_every_vector(const vector::Hits& listed, const CommitResult& result) {
  if (result.records.empty() || result.records.size() != listed.size()) return false;
  std::map<std::string_view, const std::vector<float>*> stored;
  for (const vector_store::VectorSearchHit& hit : listed) {
    if (!hit.vector || !stored.emplace(hit.record.id, &*hit.vector).second) return false;
  }
  for (const vector_store::VectorRecord& record : result.records) {
    auto found = stored.find(record.id);
    if (found == stored.end() || *found->second != record.vector) return false;
    stored.erase(found);
  }
  return true;
}

}  // namespace

Result<std::optional<ChapterVectorContext>> resolve_chapter_vector_context(
    SessionState& session, const DataScope& scope, const std::optional<std::string>& model,
    const std::optional<DataScope>& vector_scope, bool allow_derived_store) {
  if (!model && !vector_scope) return std::optional<ChapterVectorContext>();
  if (!model || !vector_scope) return fail(std::string(chapter_chunks::kChapterVectorContextInvalid));
  vector::ProjectVectorStore store = TRY(vector::resolve_project_vector_store(scope, *vector_scope, allow_derived_store));
  if (store.space.model != *model) return fail(std::string(chapter_chunks::kChapterVectorContextInvalid));
  ProjectContext* context = TRY(open_project(session, scope));
  TRY(models::ensure_project_embedding_model(context->connection, *model));
  return std::optional<ChapterVectorContext>(
      ChapterVectorContext{*model, *vector_scope, store.space.dim, std::move(store.directory)});
}

vector_store::Filter chapter_chunk_filter(std::string_view model, const std::optional<std::string>& chapter_id) {
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kChapterSourceKind)};
  filter.embedding_models = std::vector<std::string>{std::string(model)};
  if (chapter_id) filter.source_ids = std::vector<std::string>{*chapter_id};
  return filter;
}

Result<std::map<std::string, std::string>> load_embedded_chapter_versions(
    SessionState& session, const DataScope& scope, const std::optional<std::string>& model,
    const std::optional<DataScope>& vector_scope, bool allow_derived_store) {
  auto context = TRY(resolve_chapter_vector_context(session, scope, model, vector_scope, allow_derived_store));
  if (!context) return std::map<std::string, std::string>();
  VectorContext* store = TRY(open_store(session, *context));
  return vector::list_chunk_sources(*store, chapter_chunk_filter(context->model, std::nullopt));
}

Result<ReuseMap> parse_cached_vectors(const json::Value& listing, uint64_t dim) {
  ReuseMap out;
  for (Cached& entry : TRY(decode_listing(listing))) {
    if (!entry.vector) continue;
    auto unit = unit_vector(std::span<const double>(*entry.vector), dim);
    if (!unit) continue;
    out.insert_or_assign(std::move(entry.metadata.chunk.content_hash), std::move(*unit));
  }
  return out;
}

StoredVectors stored_vectors_of(std::span<const vector_store::VectorSearchHit> stored, uint64_t dim) {
  StoredVectors out;
  out.ids.reserve(stored.size());
  for (const vector_store::VectorSearchHit& hit : stored) {
    out.ids.push_back(hit.record.id);
    if (!hit.vector) continue;
    auto unit = unit_vector(std::span<const float>(*hit.vector), dim);
    if (unit) out.reuse.insert_or_assign(hit.record.chunk.content_hash, std::move(*unit));
  }
  return out;
}

Result<StoredVectors> stored_vectors_of(const json::Value& listing, uint64_t dim) {
  StoredVectors out;
  for (const Cached& entry : TRY(decode_listing(listing))) out.ids.push_back(entry.id);
  out.reuse = TRY(parse_cached_vectors(listing, dim));
  return out;
}

json::Value chapter_batches_to_value(const std::vector<std::vector<ModelInput>>& batches) {
  json::Array out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    json::Array items;
    for (const ModelInput& input : batch) {
      json::Object item;
      item.insert("chunkIndex", json::Value(input.chunk_index));
      item.insert("text", json::Value(input.text));
      items.push_back(json::Value(std::move(item)));
    }
    out.push_back(json::Value(std::move(items)));
  }
  return json::Value(std::move(out));
}

std::string chapter_chunk_record_id(std::string_view chapter_id, uint64_t chunk_index) {
  auto digest = fw::sha256_digest(chapter_id);
  return "chapter:" + encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         ":" + std::to_string(chunk_index);
}

Result<vector_store::VectorRecord> build_chunk_record(std::string_view chapter_id, std::string_view source_hash,
                                                      const ChapterChunk& chunk, const std::vector<double>& unit,
                                                      std::string_view model, int64_t time) {
  return build_hashed_chunk_record(chapter_id, source_hash, chunk, chapter_chunks::sha256_content_hash(chunk.text),
                                   unit, model, time);
}

Result<vector_store::VectorRecord> build_hashed_chunk_record(std::string_view chapter_id, std::string_view source_hash,
                                                             const ChapterChunk& chunk, std::string content_hash,
                                                             const std::vector<double>& unit, std::string_view model,
                                                             int64_t time) {
  using vector_store::ChapterRange;
  using vector_store::SourceRange;
  using vector_store::SourceRef;
  using vector_store::VectorRecord;
  const uint64_t at = time < 0 ? 0 : static_cast<uint64_t>(time);
  VectorRecord record;
  record.id = chapter_chunk_record_id(chapter_id, chunk.chunk_index);
  record.source_ref = SourceRef{std::string(kChapterSourceKind), std::string(chapter_id), std::string(source_hash),
                                std::nullopt, chapter_chunks::sha256_content_hash(source_hash)};
  const SourceRange range{chunk.char_start, chunk.char_end, "utf16_code_unit"};
  record.chunk.id = record.id;
  record.chunk.source_ref = record.source_ref;
  record.chunk.ordinal = chunk.chunk_index;
  record.chunk.source_range = range;
  record.chunk.chapter_ranges = {ChapterRange{std::string(chapter_id), std::nullopt, range}};
  record.chunk.content_hash = std::move(content_hash);
  record.chunk.char_length = utf16_length(chunk.text);
  record.chunk.byte_length = chunk.text.size();
  record.chunk.token_estimate = chunk.token_count;
  record.chunk.created_at = at;
  record.text = chunk.text;
  record.vector.reserve(unit.size());
  for (double v : unit) record.vector.push_back(static_cast<float>(v));
  record.embedding_model = std::string(model);
  record.embedding_dim = record.vector.size();
  record.metadata.section = "chapters";
  record.updated_at = at;
  TRY(vector_store::validate_record(record));
  TRY(vector_store::validate_embedding(record.vector, record.embedding_dim, "validation"));
  return record;
}

Result<CommitResult> commit_chapter_chunks(ProjectContext& context, std::string_view project_root,
                                           const ChapterSyncCommitInput& input, const StoredVectors& stored) {
  sqlite::Connection& connection = context.connection;
  auto transaction = TRY(file_mutation::begin_transaction(context));
  const std::optional<std::string> model = input.model;
  const std::optional<DataScope> vector_scope = input.vector_scope;
  const uint64_t dim = TRY(chapter_chunks::vector_context(connection, model, vector_scope)).value_or(0);
  // After its plan the chapter's rows already are this version's cut: they are read back
  // rather than cut again.
  auto loaded = TRY(chapter_chunks::load_chapter_reusing_rows(connection, project_root, input.chapter_id));
  CommitResult result;
  if (!loaded) {
    TRY(chapter_chunks::delete_chapter_chunks(connection, input.chapter_id));
    TRY(transaction.commit());
    if (connection.changes() != 0) unflushed_plans(connection).chapters.clear();
    return result;
  }
  if (loaded->source_hash != input.source_hash) {
    // Planned from another version: nothing is written.
    TRY(transaction.commit());
    return result;
  }
  // Index -> unit vector, or none for an item whose embedding cannot be used.
  std::map<uint64_t, std::optional<std::vector<double>>> items;
  for (const Embedded& item : input.items) {
    if (item.chunk_index >= loaded->chunks.size() || items.contains(item.chunk_index))
      return fail(std::string(kChapterVectorBatchInvalid));
    items.emplace(item.chunk_index,
                  item.embedding ? unit_vector(std::span<const double>(*item.embedding), dim) : std::nullopt);
  }
  result.previous_ids = stored.ids;
  const ReuseMap& reuse = stored.reuse;
  const int64_t now = TRY(now_millis());
  for (const ChapterChunk& chunk : loaded->chunks) {
    const std::vector<double>* chosen = nullptr;
    // The chunk's hash, taken once: it both finds a stored vector and goes into the record.
    std::string content_hash;
    if (auto found = items.find(chunk.chunk_index); found != items.end()) {
      if (found->second) chosen = &*found->second;
    } else {
      content_hash = chapter_chunks::sha256_content_hash(chunk.text);
      if (auto stored = reuse.find(content_hash); stored != reuse.end()) chosen = &stored->second;
    }
    if (chosen == nullptr) continue;
    if (content_hash.empty()) content_hash = chapter_chunks::sha256_content_hash(chunk.text);
    result.records.push_back(TRY(build_hashed_chunk_record(loaded->chapter_id, loaded->source_hash, chunk,
                                                           std::move(content_hash), *chosen, input.model, now)));
  }
  // Rows read back as they are, and known flushed, are left alone: the transaction then writes
  // nothing and commits without a flush. Rows a plan wrote without one are stamped again, so
  // that this commit's flush covers them.
  UnflushedPlans& unflushed = unflushed_plans(connection);
  const bool rewrite = !loaded->from_rows || unflushed.chapters.contains(input.chapter_id);
  if (!loaded->from_rows) {
    TRY(chapter_chunks::replace_chapter(connection, *loaded, now));
  } else if (rewrite) {
    TRY(chapter_chunks::touch_chapter(connection, input.chapter_id, now));
  }
  result.chunks = TRY(checked_count(connection, input.chapter_id));
  FABLEWICK_FAILPOINT("chapter_sync.commit.before_database_commit");
  TRY(transaction.commit());
  // A flushed commit that wrote puts every earlier commit of the log on the disk too.
  if (rewrite) unflushed.chapters.clear();
  result.written = true;
  return result;
}

Result<json::Value> plan_chapter_sync(SessionState& session, const DataScope& scope,
                                      const ChapterSyncPlanInput& input) {
  auto vector_context =
      TRY(resolve_chapter_vector_context(session, scope, input.model, input.vector_scope, true));
  std::shared_ptr<const vector::Hits> listed = std::make_shared<const vector::Hits>();
  if (vector_context) {
    // Kept for the commit that follows: unless the store changes in between, it reads these
    // very rows and takes them as decoded here.
    VectorContext* store = TRY(open_store(session, *vector_context));
    listed = TRY(vector::list_and_keep_chunks(*store, chapter_chunk_filter(vector_context->model, input.chapter_id)));
  }
  ProjectContext* context = TRY(open_project(session, scope));
  const std::string root = TRY(project_root_of(*context));
  sqlite::Connection& connection = context->connection;
  // The plan writes nothing but the chapter's chunk rows, which are cut again from the chapter
  // whenever they are missing or stale: its commit makes no flush of its own. A power loss may
  // take them; sync all then lists the chapter again, and the commit that follows a plan cuts
  // and writes the same rows with a flush that covers the plan's too. (Declared first, the
  // level is set back after the transaction guard has ended.)
  auto relaxed = sqlite::UnflushedCommit::begin(connection);
  if (!relaxed) return fail(sqlite::to_data_error(relaxed.error()));
  auto transaction = TRY(file_mutation::begin_transaction(*context));
  const auto dim = TRY(chapter_chunks::vector_context(connection, input.model, input.vector_scope));
  // Rows that already carry the chapter's version (cut by an earlier plan, or moved with the
  // file by a renumbering that left the body as it was) are the cut itself.
  auto loaded = TRY(chapter_chunks::load_chapter_reusing_rows(connection, root, input.chapter_id));
  json::Object reply;
  if (!loaded) {
    TRY(chapter_chunks::delete_chapter_chunks(connection, input.chapter_id));
    unflushed_plans(connection).chapters.insert(input.chapter_id);
    TRY(transaction.commit());
    TRY(relaxed->restore());
    if (input.vector_scope) {
      TRY(vector::delete_project_vector_chunks(session, scope, *input.vector_scope,
                                               chapter_deletion_filter({input.chapter_id}), true));
    }
    reply.insert("sourceHash", json::Value());
    reply.insert("chunks", json::Value(0));
    reply.insert("batches", json::Value::array());
    return json::Value(std::move(reply));
  }
  std::vector<std::vector<ModelInput>> batches;
  if (dim) {
    const std::set<std::string_view> reuse = reusable_hashes(*listed, *dim);
    for (const ChapterChunk& chunk : loaded->chunks) {
      if (reuse.contains(chapter_chunks::sha256_content_hash(chunk.text))) continue;
      if (batches.empty() || batches.back().size() == kChapterBatchSize) batches.emplace_back();
      batches.back().push_back({chunk.chunk_index, chunk.text});
    }
  }
  // Rows that already are the cut are left as they are: the plan then writes nothing, and its
  // commit stamps them if it writes them at all.
  if (!loaded->from_rows) {
    TRY(chapter_chunks::replace_chapter(connection, *loaded, TRY(now_millis())));
    unflushed_plans(connection).chapters.insert(input.chapter_id);
  }
  const int64_t count = TRY(checked_count(connection, input.chapter_id));
  FABLEWICK_FAILPOINT("chapter_sync.plan.before_database_commit");
  TRY(transaction.commit());
  FABLEWICK_FAILPOINT("chapter_sync.plan.database_committed");
  TRY(relaxed->restore());
  reply.insert("sourceHash", json::Value(loaded->source_hash));
  reply.insert("chunks", json::Value(static_cast<long long>(count)));
  reply.insert("batches", chapter_batches_to_value(batches));
  return json::Value(std::move(reply));
}

Result<json::Value> commit_chapter_sync(SessionState& session, const DataScope& scope,
                                        const ChapterSyncCommitInput& input) {
  // With the model always given, the context's first check is the vector scope's: its
  // paths are resolved once.
  auto vector_context = TRY(resolve_chapter_vector_context(session, scope, input.model, input.vector_scope, true));
  const uint64_t dim = vector_context->dim;
  // The stored records are read as the store decodes them: their vectors stay floats, never
  // written out as JSON text and read back. The request holds the store's folder lock
  // throughout, so the context opened here (its folder checked) also serves the write below.
  VectorContext* store = TRY(open_store(session, *vector_context));
  const vector::Hits listed = TRY(vector::take_kept_chunks(*store, chapter_chunk_filter(input.model, input.chapter_id)));
  const StoredVectors stored = stored_vectors_of(listed, dim);
  ProjectContext* context = TRY(open_project(session, scope));
  const std::string root = TRY(project_root_of(*context));
  CommitResult result = TRY(commit_chapter_chunks(*context, root, input, stored));
  const bool embedded = !result.records.empty();
  if (result.written) {
    // The database is committed: a failure or crash from here on leaves chunks newer than the
    // vectors, which sync all lists again until a new plan and commit repair the store.
    FABLEWICK_FAILPOINT("chapter_sync.commit.database_committed");
    vector::ReindexInput reindex;
    // Every record the store holds already with the same vector (a chapter whose text moved
    // or whose version changed, no chunk text): the records carry nothing but the chapter's
    // version, which the rows just flushed keep too. The store write then needs no flush of
    // its own: a power loss may set the vectors back to their previous version, which sync
    // all lists again, and the next commit reuses every vector.
    reindex.unflushed_when_vectors_kept = keeps_every_vector(listed, result);
    // Only the stored records no new record replaces: the merge then counts and removes nothing
    // when the chapter keeps its chunks (the replaced ones are written over in place all the same).
    std::set<std::string_view> replaced;
    for (const vector_store::VectorRecord& record : result.records) replaced.insert(record.id);
    for (std::string& id : result.previous_ids)
      if (!replaced.contains(id)) reindex.delete_chunk_ids.push_back(std::move(id));
    if (!result.records.empty()) reindex.upsert = vector::UpsertInput{std::move(result.records), dim};
    if (!reindex.delete_chunk_ids.empty() || reindex.upsert) {
      TRY(vector::run_vector_operation_to_json(*store, std::move(reindex)));
    }
  }
  json::Object reply;
  reply.insert("chunks", json::Value(static_cast<long long>(result.chunks)));
  reply.insert("embedded", json::Value(embedded));
  return json::Value(std::move(reply));
}

Result<json::Value> sync_all_chapters(SessionState& session, const DataScope& scope, const ChapterContext& input) {
  const auto versions = TRY(load_embedded_chapter_versions(session, scope, input.model, input.vector_scope, true));
  ProjectContext* context = TRY(open_project(session, scope));
  sqlite::Connection& connection = context->connection;
  auto transaction = TRY(file_mutation::begin_transaction(*context));
  TRY(chapter_chunks::vector_context(connection, input.model, input.vector_scope));
  struct Row {
    std::string id;
    std::string content_hash;
    std::optional<std::string> source_hash;
  };
  auto statement = TRY(connection.prepare(
      "SELECT id,content_hash,(SELECT v.source_hash FROM chapter_chunk_sources v WHERE v.chapter_id=chapter_cache.id "
      "AND EXISTS (SELECT 1 FROM chapter_chunks c WHERE c.chapter_id=v.chapter_id)) FROM chapter_cache"));
  auto rows = TRY(sqlite::collect_rows(statement, [](const sqlite::Statement& s) -> sqlite::SqlResult<Row> {
    Row row;
    auto id = s.column_text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto hash = s.column_text(1);
    if (!hash) return std::unexpected(std::move(hash).error());
    auto source = s.column_optional_text(2);
    if (!source) return std::unexpected(std::move(source).error());
    return Row{std::move(*id), std::move(*hash), std::move(*source)};
  }));
  std::set<std::string> known;
  for (const Row& row : rows) known.insert(row.id);
  const chapter_chunks::IndexedChapters indexed = TRY(chapter_chunks::indexed_chapters(connection, versions));
  json::Array stale;
  for (const Row& row : rows) {
    const bool chunks_stale = !row.source_hash || *row.source_hash != row.content_hash;
    const bool vectors_stale = input.model && !indexed.indexed.contains(row.id);
    if (chunks_stale || vectors_stale) stale.push_back(json::Value(row.id));
  }
  std::vector<std::string> orphans;
  for (const auto& [id, version] : versions)
    if (!known.contains(id)) orphans.push_back(id);
  TRY(chapter_chunks::delete_orphan_chunks(connection));
  TRY(transaction.commit());
  if (input.vector_scope) {
    for (size_t from = 0; from < orphans.size(); from += kOrphanDeleteBatch) {
      const size_t to = std::min(orphans.size(), from + kOrphanDeleteBatch);
      FABLEWICK_FAILPOINT("chapter_sync.all.delete_orphans");
      TRY(vector::delete_project_vector_chunks(
          session, scope, *input.vector_scope,
          chapter_deletion_filter(std::vector<std::string>(orphans.begin() + from, orphans.begin() + to)), true));
    }
  }
  json::Object reply;
  reply.insert("chapterIds", json::Value(std::move(stale)));
  return json::Value(std::move(reply));
}

Result<json::Value> report_chapter_index_coverage(SessionState& session, const DataScope& scope,
                                                  const ChapterContext& input) {
  const auto versions = TRY(load_embedded_chapter_versions(session, scope, input.model, input.vector_scope, false));
  ProjectContext* context = TRY(open_project(session, scope));
  const chapter_chunks::IndexedChapters indexed = TRY(chapter_chunks::indexed_chapters(context->connection, versions));
  return chapter_chunks::write_indexed_chapters(indexed.indexed.size(), indexed.chapters);
}

}  // namespace data::project
