// The vector operations on one opened context: initialize, optimize, upsert, search, reindex,
// the deletes (a filter without a list is refused; a delete counts first), listings and the
// table fingerprint. Each write is one store commit; nothing is kept between calls.
#include "vector/vector_executor.h"

#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include "base/data_error.h"
#include "base/ids.h"
#include "json/reader.h"
#include "references/reference_works.h"
#include "vector/reference_window_scan.h"
#include "vector_store/reference_ids.h"
#include "vector/vector_scope.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"

namespace data::vector {
namespace {

using vector_store::Predicate;
using vector_store::Table;

constexpr uint64_t kMaxPage = 100000;
constexpr uint64_t kMaxOffset = 2147483647;
constexpr size_t kMaxIds = 10000;
constexpr size_t kMaxFileNames = 100000;
constexpr size_t kListAllPage = 10000;

DataError input_invalid() { return vector_store::input_invalid_error(); }

// Frees what a bulk upsert leaves (its thousands of records and rows, some twenty strings
// each) on a thread of its own, so that the reply does not wait for it: freed in line, it took
// a tenth of a batch's time. At most one such thread runs; while it does (and in a child forked
// meanwhile, which has no such thread), the next one is freed in line as before.
template <class T>
void free_aside(T&& value) {
  static std::atomic<bool> freeing{false};
  if (value.size() < vector_store::kMaxUpsertRecords / 10 || freeing.exchange(true)) return;
  try {
    std::thread([held = std::move(value)]() mutable {
      { auto gone = std::move(held); }
      freeing.store(false);
    }).detach();
  } catch (const std::system_error&) {
    freeing.store(false);  // no thread to be had: what it held was freed in line
  }
}

Result<void> check_page(uint64_t limit, uint64_t offset) {
  if (limit < 1 || limit > kMaxPage || offset > kMaxOffset) return fail(input_invalid());
  return {};
}

Result<std::optional<Predicate>> optional_filter(const std::optional<vector_store::Filter>& filter) {
  if (!filter) return std::optional<Predicate>();
  return vector_store::build_filter(*filter);
}

json::Value counts(std::initializer_list<std::pair<std::string_view, uint64_t>> members) {
  json::Object object;
  for (const auto& [name, value] : members) object.insert(std::string(name), json::Value(value));
  return json::Value(std::move(object));
}

json::Value empty_object() { return json::Value(json::Object()); }

// After a merge of rows checked against the context's space: the table passed its check at
// `checked` (opening it for the write checks it), and when the version now is that one or the
// next, no other writer came between, so the rows stored now are those checked and ours, all of
// the space's model, and the next open needs no new count of foreign rows. Otherwise (or when
// the version cannot be read: the write is done all the same) the next open checks again.
void keep_check_across_own_write(VectorContext& context, Table& table, std::optional<uint64_t> checked) {
  auto now = table.version();
  context.verified_version.reset();
  if (checked && now && (*now == *checked || *now == *checked + 1)) context.verified_version = *now;
}

// Every matching record with its vector: the first page read with the table version it is
// of (none when that is the kept listing's, which is then answered), the others as
// list_all_chunks reads them. With `keep`, a listing that one page holds is kept.
Result<std::shared_ptr<Hits>> list_with_vectors(VectorContext& context, const vector_store::Filter& filter,
                                                bool keep) {
  std::optional<VectorContext::KeptListing> kept = std::move(context.kept_listing);
  context.kept_listing.reset();
  std::optional<Predicate> where = TRY(vector_store::build_filter(filter));
  Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return std::make_shared<Hits>();
  vector_store::SqlCondition selection;
  if (where) selection = vector_store::predicate_sql(*where);
  std::optional<uint64_t> held;
  if (kept && !keep && kept->table_identity == context.table_identity && kept->sql == selection.sql &&
      kept->values == selection.values) {
    held = kept->version;
  }
  Table::VersionedRows first = TRY(table->list_at_version(where, kListAllPage, 0, true, held));
  if (!first.rows) return std::move(kept->hits);
  auto all = std::make_shared<Hits>(TRY(vector_store::decode_rows(*first.rows, true)));
  size_t n = first.rows->size();
  const bool one_page = n < kListAllPage;
  while (n == kListAllPage) {
    Hits hits = TRY(list_chunks(context, ListInput{filter, kListAllPage, all->size(), true}));
    n = hits.size();
    for (auto& hit : hits) all->push_back(std::move(hit));
  }
  if (keep && one_page && context.table_identity) {
    context.kept_listing = VectorContext::KeptListing{*context.table_identity, first.version, std::move(selection.sql),
                                                      std::move(selection.values), all};
  }
  return all;
}

Result<Outcome> run_initialize(VectorContext& context) {
  TRY(ensure_chunk_table(context));
  return Outcome(empty_object());
}

Result<Outcome> run_optimize(VectorContext& context) {
  Table* table = TRY(open_chunk_table(context, true));
  if (table != nullptr) TRY(table->optimize(false));
  return Outcome(empty_object());
}

Result<Outcome> run_upsert(VectorContext& context, const UpsertInput& input) {
  vector_store::EmbeddingSpace space = TRY(validate_upsert_input(context, input));
  Table* table = TRY(ensure_chunk_table(context));
  auto rows = TRY(vector_store::encode_records_borrowing(input.chunks, space.dim, input.payload_vectors));
  const std::optional<uint64_t> checked = context.verified_version;
  TRY(table->merge(rows, std::nullopt));
  keep_check_across_own_write(context, *table, checked);
  free_aside(std::move(rows));
  return Outcome(counts({{"upserted", input.chunks.size()}}));
}

Result<Outcome> run_search(VectorContext& context, const SearchInput& input) {
  TRY(check_page(input.limit, input.offset));
  vector_store::EmbeddingSpace space = TRY(require_embedding_space(context));
  std::vector<float> query;
  if (input.payload_vector) {
    query = *input.payload_vector;
    TRY(vector_store::validate_embedding(query, space.dim, "query"));
    if (input.embedding_dim) TRY(vector_store::validate_embedding(query, *input.embedding_dim, "query"));
  } else {
    query = TRY(vector_store::embedding_from_f64(input.vector, space.dim, "query"));
    if (input.embedding_dim) TRY(vector_store::embedding_from_f64(input.vector, *input.embedding_dim, "query"));
  }
  std::optional<float> max_distance;
  if (input.max_distance) {
    double d = *input.max_distance;
    if (!(d >= 0.0 && d <= 2.0)) return fail(input_invalid());
    max_distance = static_cast<float>(d);
  }
  std::optional<Predicate> where = TRY(optional_filter(input.filter));
  Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return Outcome(Hits());
  auto rows = TRY(table->search(query, input.limit, input.offset, max_distance, where));
  return Outcome(TRY(vector_store::decode_rows(rows, false)));
}

Result<Outcome> run_reindex(VectorContext& context, const ReindexInput& input) {
  if (input.delete_chunk_ids.size() > kMaxIds) return fail(input_invalid());
  std::optional<vector_store::EmbeddingSpace> space;
  if (input.upsert) space = TRY(validate_upsert_input(context, *input.upsert));
  std::optional<Predicate> where;
  if (!input.delete_chunk_ids.empty()) {
    where = TRY(vector_store::in_clause(vector_store::kId, input.delete_chunk_ids, kMaxIds));
  }
  uint64_t deleted = 0;
  if (input.upsert) {
    Table* table = TRY(ensure_chunk_table(context));
    auto rows = TRY(vector_store::encode_records_borrowing(input.upsert->chunks, space->dim, input.upsert->payload_vectors));
    const std::optional<uint64_t> checked = context.verified_version;
    // One merge: the count of the listed rows stored before the write is taken inside it.
    deleted = TRY(table->merge(rows, where,
                               input.unflushed_when_vectors_kept ? Table::MergeFlush::UnflushedWhenVectorsKept
                                                                 : Table::MergeFlush::Always));
    keep_check_across_own_write(context, *table, checked);
  } else if (where) {
    deleted = TRY(delete_chunks(context, *where, true));
  }
  uint64_t upserted = input.upsert ? input.upsert->chunks.size() : 0;
  return Outcome(counts({{"deleted", deleted}, {"upserted", upserted}}));
}

Result<Outcome> run_delete_ids(VectorContext& context, const DeleteChunks& input) {
  Predicate where = TRY(vector_store::in_clause(vector_store::kId, input.ids, kMaxIds));
  return Outcome(counts({{"deleted", TRY(delete_chunks(context, where, true))}}));
}

Result<Outcome> run_delete_matching(VectorContext& context, const DeleteMatchingInput& input) {
  std::optional<Predicate> where = TRY(vector_store::build_filter(input.filter));
  // Never every row: a filter without a list is refused.
  if (!where) return fail(input_invalid());
  return Outcome(counts({{"deleted", TRY(delete_chunks(context, *where, true))}}));
}

Result<Outcome> run_delete_reference_chapters(VectorContext& context, const DeleteReferenceChaptersInput& input) {
  if (!is_canonical_uuid(input.source_work_id)) return fail(input_invalid());
  if (input.file_names.empty() || input.file_names.size() > kMaxFileNames) return fail(input_invalid());
  for (const std::string& name : input.file_names) {
    if (file_name_outside_work(input.source_work_id, name)) return fail(input_invalid());
  }
  std::vector<std::string> chapter_ids;
  chapter_ids.reserve(input.file_names.size());
  for (const std::string& name : input.file_names) {
    chapter_ids.push_back(reference_chapter_vector_id(input.source_work_id, name));
  }
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{std::string(kReferenceWindowKind)};
  filter.source_ids = std::move(chapter_ids);
  std::optional<Predicate> where = TRY(vector_store::build_filter(filter));
  return Outcome(counts({{"deleted", TRY(delete_chunks(context, *where, true))}}));
}

}  // namespace

// The records of an upsert against the context's space, then against the caller's expected
// dimension record by record.
Result<vector_store::EmbeddingSpace> validate_upsert_input(const VectorContext& context, const UpsertInput& input) {
  vector_store::EmbeddingSpace space = TRY(require_embedding_space(context));
  TRY(vector_store::validate_records(input.chunks, space, vector_store::kMaxUpsertRecords, input.payload_vectors));
  if (input.expected_embedding_dim) {
    for (size_t i = 0; i < input.chunks.size(); ++i) {
      const size_t size = input.payload_vectors.empty() ? input.chunks[i].vector.size() : input.payload_vectors[i].size();
      TRY(vector_store::contract::check_dimension(size, *input.expected_embedding_dim, "upsert"));
    }
  }
  return space;
}

bool file_name_outside_work(std::string_view work_id, std::string_view file_name) {
  if (!references::is_safe_relative_path(file_name)) return true;
  size_t slash = file_name.find('/');
  if (slash == std::string_view::npos) return true;
  return file_name.substr(0, slash) != work_id || slash + 1 >= file_name.size();
}

Result<Table*> ensure_chunk_table(VectorContext& context) {
  if (Table* table = TRY(open_chunk_table(context, true))) return table;
  vector_store::EmbeddingSpace space = TRY(require_embedding_space(context));
  // The store settles a creation race itself: the loser opens the winner's table.
  Table created = TRY(Table::create(context.scope.directory, effective_table_name(context.scope), space.dim));
  context.table_identity = created.identity();
  context.table = std::move(created);
  context.verified_version.reset();
  return &*context.table;
}

Result<uint64_t> delete_chunks(VectorContext& context, const Predicate& where, bool check) {
  Table* table = TRY(open_chunk_table(context, check));
  if (table == nullptr) return uint64_t{0};
  return table->delete_where(where);
}

Result<uint64_t> delete_reference_window_chunks(VectorContext& context, const std::optional<std::string>& work_id) {
  Predicate where;
  if (work_id) {
    if (!vector_store::contract::is_short_text(*work_id)) return fail(input_invalid());
    where = Predicate::eq(vector_store::kSourceWorkId, *work_id);
  } else {
    where = Predicate::in(vector_store::kSourceKind, {std::string(kReferenceWindowKind)});
  }
  uint64_t deleted = TRY(delete_chunks(context, where, false));
  Table* table = TRY(open_chunk_table(context, false));
  if (table == nullptr) return deleted;
  // Deleted windows must leave nothing behind in the table's files.
  TRY(table->optimize(true));
  return deleted;
}

Result<std::optional<std::string>> table_fingerprint(VectorContext& context) {
  Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return std::optional<std::string>();
  uint64_t version = TRY(table->version());
  std::string out = context.scope.directory;
  out.push_back('\0');
  out += effective_table_name(context.scope);
  out.push_back('\0');
  if (context.table_identity) {
    out += "dev=" + std::to_string(context.table_identity->device) + ",ino=" +
           std::to_string(context.table_identity->inode);
  } else {
    out += "none";
  }
  out.push_back('\0');
  out += std::to_string(version);
  return std::optional<std::string>(std::move(out));
}

Result<Hits> list_chunks(VectorContext& context, const ListInput& input) {
  TRY(check_page(input.limit, input.offset));
  std::optional<Predicate> where = TRY(optional_filter(input.filter));
  Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return Hits();
  auto rows = TRY(table->list(where, input.limit, input.offset, input.include_vectors));
  return vector_store::decode_rows(rows, input.include_vectors);
}

Result<json::Value> list_all_chunks_json(SessionState& session, const request::DataScope& scope,
                                         const vector_store::Filter& filter, bool include_vectors) {
  return hits_to_value(TRY(list_all_chunks(session, scope, filter, include_vectors)));
}

Result<Hits> list_all_chunks(SessionState& session, const request::DataScope& scope, const vector_store::Filter& filter,
                             bool include_vectors) {
  Hits all;
  for (;;) {
    VectorContext* context = TRY(open_vector_context(session, scope));
    ListInput page{filter, kListAllPage, all.size(), include_vectors};
    Hits hits = TRY(list_chunks(*context, page));
    const size_t n = hits.size();
    for (auto& hit : hits) all.push_back(std::move(hit));
    if (n < kListAllPage) break;
  }
  return all;
}

Result<std::shared_ptr<const Hits>> list_and_keep_chunks(VectorContext& context, const vector_store::Filter& filter) {
  return std::shared_ptr<const Hits>(TRY(list_with_vectors(context, filter, true)));
}

Result<Hits> take_kept_chunks(VectorContext& context, const vector_store::Filter& filter) {
  // The reader that kept them is done with them: they are taken, not copied.
  return std::move(*TRY(list_with_vectors(context, filter, false)));
}

Result<std::map<std::string, std::string>> list_chunk_sources(VectorContext& context,
                                                              const vector_store::Filter& filter) {
  std::optional<Predicate> where = TRY(vector_store::build_filter(filter));
  std::map<std::string, std::string> sources;
  Table* table = TRY(open_chunk_table(context, true));
  if (table == nullptr) return sources;
  // Only the two columns are read: this runs over every chapter's chunks at once.
  for (auto& [id_cell, version_cell] : TRY(table->list_sources(where))) {
    std::string* id = std::get_if<std::string>(&id_cell);
    if (id == nullptr) return fail(vector_store::record_invalid_error());
    std::string* version = std::get_if<std::string>(&version_cell);
    sources.insert_or_assign(std::move(*id), version ? std::move(*version) : std::string());
  }
  return sources;
}

Result<json::Value> hits_to_value(const Hits& hits) {
  std::string text;
  vector_store::write_hits_json(hits, text);
  // One writer makes the hit text; the reply carries the value it reads back as, which the
  // reply writer prints byte for byte the same.
  auto value = json::parse(text, {json::DuplicateKeys::KeepAll});
  if (!value) return fail(DataError::from_json_error(error_codes::kInvalidJson, value.error()));
  return std::move(*value);
}

Result<Outcome> execute_vector_action(VectorContext& context, Operation operation) {
  // Every operation works in an embedding space.
  TRY(require_embedding_space(context));
  Result<Outcome> outcome = std::visit(
      [&](auto& input) -> Result<Outcome> {
        using T = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<T, Initialize>) return run_initialize(context);
        else if constexpr (std::is_same_v<T, Optimize>) return run_optimize(context);
        else if constexpr (std::is_same_v<T, UpsertInput>) return run_upsert(context, input);
        else if constexpr (std::is_same_v<T, SearchInput>) return run_search(context, input);
        else if constexpr (std::is_same_v<T, ListInput>) return Result<Outcome>(Outcome(TRY(list_chunks(context, input))));
        else if constexpr (std::is_same_v<T, ReindexInput>) return run_reindex(context, input);
        else if constexpr (std::is_same_v<T, DeleteChunks>) return run_delete_ids(context, input);
        else if constexpr (std::is_same_v<T, DeleteMatchingInput>) return run_delete_matching(context, input);
        else return run_delete_reference_chapters(context, input);
      },
      operation);
  if (auto* upsert = std::get_if<UpsertInput>(&operation)) free_aside(std::move(upsert->chunks));
  return outcome;
}

Result<json::Value> run_vector_operation_to_json(VectorContext& context, Operation operation) {
  Outcome outcome = TRY(execute_vector_action(context, std::move(operation)));
  if (auto* hits = std::get_if<Hits>(&outcome)) return hits_to_value(*hits);
  return std::move(std::get<json::Value>(outcome));
}

}  // namespace data::vector
