// The evidence vector plan and commit: stale chunks deleted, passages answered in batches of
// 64, each committed item checked against the current sources again and upserted under an
// id of (section, docId, ordinal). Store reads before the transaction, writes after.
#include "project/evidence_vectors.h"

#include <cmath>
#include <map>
#include <unordered_set>

#include "base/base64.h"
#include "base/clock.h"
#include "base/failpoint.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "file_mutation/write.h"
#include "formats/text.h"
#include "models/models.h"
#include "project/chapter_chunks.h"
#include "project/evidence.h"
#include "vector/project_vector_chunks.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"
#include "vector_store/thread_pool.h"

namespace data::evidence {

std::string make_chunk_id(std::string_view section, std::string_view doc_id, uint64_t ordinal) {
  std::string key(section);
  key.push_back('\0');
  key.append(doc_id);
  auto digest = fw::sha256_digest(key);
  return "evidence:" +
         encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + ":" +
         std::to_string(ordinal);
}

}  // namespace data::evidence

namespace data::evidence_vectors {
namespace {

using project::EvidenceVectorMode;
using request::DataScope;

// The vectors scope of the input, with an embedding space of the model and a dimension of 1
// to 8192: its dimension; else "evidence_vector_context_invalid".
Result<uint64_t> context_dimension(const DataScope& vector_scope, std::string_view model) {
  const auto* vectors = std::get_if<DataScope::Vectors>(&vector_scope.value);
  if (vectors == nullptr || !vectors->embedding || vectors->embedding->model != model ||
      vectors->embedding->dim < 1 || vectors->embedding->dim > 8192)
    return fail(std::string(chapter_chunks::kEvidenceVectorContextInvalid));
  return vectors->embedding->dim;
}

vector_store::Filter listing_filter(const project::EvidenceVectorPlanInput& input,
                                    const std::optional<std::vector<std::string>>& sections) {
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kSourceKind)};
  filter.embedding_models = std::vector<std::string>{input.model};
  filter.sections = sections;
  return filter;
}

uint64_t utf16_length(std::string_view text) { return fw::utf8::utf16_length(text); }

Result<uint64_t> deleted_count(const json::Value& result) {
  const json::Value* deleted = result.is_object() ? result.get("deleted") : nullptr;
  auto n = deleted ? deleted->as_u64() : std::nullopt;
  if (!n) return fail(vector_result_invalid_error());
  return *n;
}

}  // namespace

std::string build_evidence_source_text(const EvidenceIndexRow& row, uint64_t ordinal, std::string_view passage) {
  std::vector<std::string_view> parts;
  if (!passage.starts_with(row.title)) parts.push_back(row.title);
  if (ordinal == 0) {
    for (const std::string& alias : row.aliases) parts.push_back(alias);
    for (const std::string& keyword : row.keywords) parts.push_back(keyword);
  }
  parts.push_back(passage);
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(part);
  }
  return out;
}

std::optional<std::vector<double>> normalize_embedding(const std::optional<std::vector<double>>& embedding,
                                                       uint64_t dim) {
  if (!embedding || embedding->size() != dim) return std::nullopt;
  double sum = 0;
  for (double v : *embedding) {
    if (!std::isfinite(v)) return std::nullopt;
    sum += v * v;
  }
  const double norm = std::sqrt(sum);
  if (sum == 0 || !std::isfinite(norm)) return std::nullopt;
  std::vector<double> out;
  out.reserve(embedding->size());
  for (double v : *embedding) out.push_back(v / norm);
  return out;
}

Result<vector_store::VectorRecord> build_chunk_record(const EvidenceIndexRow& row, uint64_t ordinal,
                                                      std::string_view text, const std::vector<double>& unit,
                                                      std::string_view model, int64_t time) {
  using vector_store::ChapterRange;
  using vector_store::SourceRange;
  using vector_store::SourceRef;
  const uint64_t at = time < 0 ? 0 : static_cast<uint64_t>(time);
  std::string_view trimmed = text::trim(text);
  const std::string stored(trimmed.empty() ? std::string_view(row.doc_id) : trimmed);
  const std::string content_hash = chapter_chunks::sha256_content_hash(row.source_hash);
  vector_store::VectorRecord record;
  record.id = evidence::make_chunk_id(row.section, row.doc_id, ordinal);
  record.source_ref = SourceRef{std::string(kSourceKind), row.doc_id, row.source_hash, std::nullopt, content_hash};
  const SourceRange range{0, utf16_length(stored), "utf16_code_unit"};
  record.chunk.id = record.id;
  record.chunk.source_ref = record.source_ref;
  record.chunk.ordinal = ordinal;
  record.chunk.source_range = range;
  record.chunk.chapter_ranges = {ChapterRange{row.doc_id, std::nullopt, range}};
  record.chunk.content_hash = content_hash;
  record.chunk.char_length = range.end_offset;
  record.chunk.byte_length = stored.size();
  record.chunk.created_at = at;
  record.text = stored;
  record.vector.reserve(unit.size());
  for (double v : unit) record.vector.push_back(static_cast<float>(v));
  record.embedding_model = std::string(model);
  record.embedding_dim = record.vector.size();
  record.metadata.section = row.section;
  record.updated_at = at;
  TRY(vector_store::validate_record(record));
  TRY(vector_store::validate_embedding(record.vector, record.embedding_dim, "validation"));
  return record;
}

std::set<evidence_index::RowKey> collect_source_keys(const std::vector<EvidenceIndexRow>& rows) {
  std::set<evidence_index::RowKey> keys;
  for (const EvidenceIndexRow& row : rows) keys.emplace(row.section, row.doc_id);
  return keys;
}

Result<std::vector<Cached>> deserialize_cached_evidence_chunks(const json::Value& listing) {
  using evidence::read_optional_string;
  using evidence::read_string;
  using evidence::record_fields;
  using evidence::required;
  const json::Array* array = listing.as_array();
  if (array == nullptr)
    return fail(evidence::invalid_json("invalid type: " + json::describe_unexpected(listing) + ", expected a sequence"));
  std::vector<Cached> out;
  out.reserve(array->size());
  for (const json::Value& entry : *array) {
    Cached cached;
    auto top = TRY(record_fields(entry, "Cached", {"id", "metadata"}));
    cached.id = TRY(read_string(*TRY(required(top[0], "id"))));
    auto metadata = TRY(record_fields(*TRY(required(top[1], "metadata")), "CachedMetadata", {"sourceRef", "custom"}));
    auto source = TRY(record_fields(*TRY(required(metadata[0], "sourceRef")), "CachedSource", {"id", "versionId"}));
    cached.source_id = TRY(read_string(*TRY(required(source[0], "id"))));
    cached.version_id = TRY(read_optional_string(source[1]));
    auto custom = TRY(record_fields(*TRY(required(metadata[1], "custom")), "CachedCustom", {"section"}));
    cached.section = TRY(read_optional_string(custom[0]));
    out.push_back(std::move(cached));
  }
  return out;
}

Result<Plan> build_vector_plan(ProjectContext& context, const project::EvidenceVectorPlanInput& input,
                               const json::Value& listing) {
  TRY(context_dimension(input.vector_scope, input.model));
  const std::vector<std::string> sections = TRY(evidence_index::normalize_evidence_sections(input.sections));
  sqlite::Connection& connection = context.connection;
  auto transaction = TRY(file_mutation::begin_transaction(context));
  TRY(models::ensure_project_embedding_model(connection, input.model));
  std::vector<EvidenceIndexRow> rows;
  for (EvidenceIndexRow& row : TRY(evidence_index::load_evidence_index(connection)))
    if (std::find(sections.begin(), sections.end(), row.section) != sections.end()) rows.push_back(std::move(row));
  std::vector<Cached> cached = TRY(deserialize_cached_evidence_chunks(listing));
  const std::set<evidence_index::RowKey> keys = collect_source_keys(rows);
  Plan plan;
  // (id, versionId) of the stored chunks of each current source, in listing order.
  std::map<evidence_index::RowKey, std::vector<std::pair<std::string, std::string>>> groups;
  for (Cached& chunk : cached) {
    evidence_index::RowKey key{chunk.section.value_or(""), chunk.source_id};
    if (!keys.contains(key)) {
      plan.stale_chunk_ids.push_back(std::move(chunk.id));
      continue;
    }
    groups[std::move(key)].emplace_back(std::move(chunk.id), chunk.version_id.value_or(""));
  }
  // The passages of every source: texts read in order, cut on the search threads (the cut
  // reads nothing), the first failure in source order reported.
  std::vector<Result<std::vector<std::string>>> cut(rows.size(), std::vector<std::string>());
  {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const EvidenceIndexRow& row : rows) texts.push_back(TRY(evidence_index::load_source_text(connection, row)));
    vector_store::pool::parallel_for(rows.size(),
                                     [&](size_t i) { cut[i] = evidence_index::split_source_text(std::move(texts[i])); });
  }
  std::vector<ModelInput> pending;
  for (size_t r = 0; r < rows.size(); ++r) {
    const EvidenceIndexRow& row = rows[r];
    const std::vector<std::string> passages = TRY(std::move(cut[r]));
    std::unordered_set<std::string> expected;
    for (size_t i = 0; i < passages.size(); ++i) expected.insert(evidence::make_chunk_id(row.section, row.doc_id, i));
    std::vector<std::pair<std::string, std::string>> group;
    if (auto found = groups.find({row.section, row.doc_id}); found != groups.end()) {
      group = std::move(found->second);
      groups.erase(found);
    }
    bool fresh = input.mode == EvidenceVectorMode::Sync && group.size() == expected.size();
    for (auto& [id, version] : group) {
      if (!expected.contains(id)) {
        fresh = false;
        plan.stale_chunk_ids.push_back(std::move(id));
      } else if (version != row.source_hash) {
        fresh = false;
      }
    }
    if (fresh) continue;
    for (size_t i = 0; i < passages.size(); ++i)
      pending.push_back({row.section, row.doc_id, row.source_hash, i, build_evidence_source_text(row, i, passages[i])});
  }
  for (size_t from = 0; from < pending.size(); from += kBatchSize) {
    const size_t to = std::min(pending.size(), from + kBatchSize);
    plan.batches.emplace_back(std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(from)),
                              std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(to)));
  }
  TRY(transaction.commit());
  return plan;
}

json::Value evidence_batches_to_value(const std::vector<std::vector<ModelInput>>& batches) {
  json::Array out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    json::Array items;
    items.reserve(batch.size());
    for (const ModelInput& input : batch) {
      json::Object item;
      item.insert("section", json::Value(input.section));
      item.insert("docId", json::Value(input.doc_id));
      item.insert("sourceHash", json::Value(input.source_hash));
      item.insert("ordinal", json::Value(input.ordinal));
      item.insert("text", json::Value(input.text));
      items.push_back(json::Value(std::move(item)));
    }
    out.push_back(json::Value(std::move(items)));
  }
  return json::Value(std::move(out));
}

Result<json::Value> plan_evidence_vectors(SessionState& session, const DataScope& scope,
                                          const project::EvidenceVectorPlanInput& input) {
  TRY(vector::resolve_project_vector_scope(scope, input.vector_scope, true));
  TRY(context_dimension(input.vector_scope, input.model));
  std::optional<std::vector<std::string>> sections;
  if (input.sections) sections = TRY(evidence_index::normalize_evidence_sections(input.sections));
  const vector_store::Filter filter = listing_filter(input, sections);
  ProjectContext* context = TRY(open_project_context(session, scope, false));
  TRY(models::ensure_project_embedding_model(context->connection, input.model));
  const json::Value listing = TRY(vector::list_all_chunks_json(session, input.vector_scope, filter, false));
  Plan plan = TRY(build_vector_plan(*context, input, listing));
  FABLEWICK_FAILPOINT("evidence_vectors.plan.planned");
  VectorContext* store = TRY(vector::open_vector_context(session, input.vector_scope));
  TRY(vector::run_vector_operation_to_json(*store, vector::Initialize{}));
  uint64_t deleted = 0;
  if (input.mode == EvidenceVectorMode::Rebuild) {
    deleted = TRY(deleted_count(TRY(vector::run_vector_operation_to_json(*store, vector::DeleteMatchingInput{filter}))));
  } else {
    for (size_t from = 0; from < plan.stale_chunk_ids.size(); from += kDeleteSlice) {
      const size_t to = std::min(plan.stale_chunk_ids.size(), from + kDeleteSlice);
      FABLEWICK_FAILPOINT("evidence_vectors.plan.delete_slice");
      vector::DeleteChunks slice{std::vector<std::string>(plan.stale_chunk_ids.begin() + static_cast<ptrdiff_t>(from),
                                                          plan.stale_chunk_ids.begin() + static_cast<ptrdiff_t>(to))};
      deleted += TRY(deleted_count(TRY(vector::run_vector_operation_to_json(*store, std::move(slice)))));
    }
  }
  json::Object reply;
  reply.insert("batches", evidence_batches_to_value(plan.batches));
  reply.insert("deleted", json::Value(deleted));
  return json::Value(std::move(reply));
}

Result<json::Value> execute_evidence_vector_action(SessionState& session, const DataScope& scope,
                                                   const project::EvidenceVectorCommitInput& input) {
  TRY(vector::resolve_project_vector_scope(scope, input.vector_scope, true));
  ProjectContext* context = TRY(open_project_context(session, scope, false));
  const uint64_t dim = TRY(context_dimension(input.vector_scope, input.model));
  if (input.items.size() > kBatchSize) return fail(std::string(kBatchInvalid));
  sqlite::Connection& connection = context->connection;
  std::vector<vector_store::VectorRecord> records;
  uint64_t skipped = 0;
  {
    auto transaction = TRY(file_mutation::begin_transaction(*context));
    TRY(models::ensure_project_embedding_model(connection, input.model));
    const std::vector<EvidenceIndexRow> rows = TRY(evidence_index::load_evidence_index(connection));
    const auto by_key = evidence_index::index_by_key(rows);
    const int64_t now = TRY(now_millis());
    std::map<evidence_index::RowKey, std::vector<std::string>> passages;
    for (const project::EmbeddedItem& item : input.items) {
      if (!evidence_index::is_evidence_section(item.section)) return fail(std::string(evidence_index::kSectionInvalid));
      auto found = by_key.find({item.section, item.doc_id});
      if (found == by_key.end() || item.source_hash != found->second->source_hash) {
        ++skipped;
        continue;
      }
      const EvidenceIndexRow& row = *found->second;
      const std::string_view freshness =
          TRY(evidence_index::source_freshness(connection, item.section, item.doc_id, item.source_hash));
      if (freshness == "missing_source" || freshness == "stale") {
        ++skipped;
        continue;
      }
      const std::optional<std::vector<double>> unit = normalize_embedding(item.embedding, dim);
      if (!unit) {
        ++skipped;
        continue;
      }
      auto cached = passages.find(found->first);
      if (cached == passages.end())
        cached = passages.emplace(found->first, TRY(evidence_index::load_cache_sources(connection, row))).first;
      if (item.ordinal >= cached->second.size()) {
        ++skipped;
        continue;
      }
      const std::string text = build_evidence_source_text(row, item.ordinal, cached->second[item.ordinal]);
      records.push_back(TRY(build_chunk_record(row, item.ordinal, text, *unit, input.model, now)));
    }
    FABLEWICK_FAILPOINT("evidence_vectors.commit.records_built");
    TRY(transaction.commit());
  }
  const uint64_t indexed = records.size();
  if (!records.empty()) {
    FABLEWICK_FAILPOINT("evidence_vectors.commit.before_upsert");
    VectorContext* store = TRY(vector::open_vector_context(session, input.vector_scope));
    TRY(vector::run_vector_operation_to_json(*store, vector::UpsertInput{std::move(records), dim}));
  }
  json::Object reply;
  reply.insert("indexed", json::Value(indexed));
  reply.insert("skipped", json::Value(skipped));
  return json::Value(std::move(reply));
}

}  // namespace data::evidence_vectors
