// The chapter spans cache rows: load or cut a chapter's spans for its content hash, the
// chapter vector digest, invalidation, and clearing the candidate tables. A stale row is
// deleted and cut again inside one transaction; a valid one is answered from one read.
#include "references/chapter_spans_cache.h"

#include "base/clock.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "base/shared_read_mode.h"
#include "references/selection_store.h"
#include "references/source_windows.h"
#include "session/project_context.h"

namespace data::cache {
namespace {

constexpr std::string_view kSelectRow =
    "SELECT content_hash,spans_json FROM reference_candidate_chapter_spans WHERE source_work_id=? AND "
    "chapter_file_name=?";
constexpr std::string_view kDeleteRow =
    "DELETE FROM reference_candidate_chapter_spans WHERE source_work_id=? AND chapter_file_name=?";
constexpr std::string_view kUpsertRow =
    "INSERT INTO reference_candidate_chapter_spans(source_work_id,chapter_file_name,content_hash,spans_json,"
    "updated_at) VALUES(?,?,?,?,?) ON CONFLICT(source_work_id,chapter_file_name) DO UPDATE SET "
    "content_hash=excluded.content_hash,spans_json=excluded.spans_json,vector_digest=CASE WHEN "
    "reference_candidate_chapter_spans.content_hash=excluded.content_hash AND "
    "reference_candidate_chapter_spans.spans_json=excluded.spans_json THEN "
    "reference_candidate_chapter_spans.vector_digest ELSE NULL END,updated_at=excluded.updated_at";
constexpr std::string_view kDigestRow =
    "UPDATE reference_candidate_chapter_spans SET vector_digest=? WHERE source_work_id=? AND chapter_file_name=? AND "
    "content_hash=?";
constexpr std::string_view kDeleteWorkSelections = "DELETE FROM reference_candidate_selections WHERE source_work_id=?";

std::unexpected<DataError> cache_invalid() { return fail(std::string(source::kCandidateCacheInvalid)); }
std::unexpected<DataError> sql_failure(const sqlite::Error& error) {
  return std::unexpected(sqlite::to_data_error(error));
}

Result<void> run(sqlite::Connection& connection, std::string_view sql, std::vector<SqlValue> values) {
  if (auto done = sqlite::execute_with_values(connection, sql, std::move(values)); !done) return sql_failure(done.error());
  return {};
}

// The stored row of the chapter when it is still valid for this content; none otherwise (no
// row, another hash, a text that does not read back, or spans that no longer fit).
struct StoredRow {
  bool present = false;
  std::optional<spans::PreparedSplit> valid;
  // A row found stale keeps the bytes it was judged on.
  std::string hash;
  std::string text;
};

// `judged`: a row this request already found stale. When the row read now has the same bytes,
// the same content gets the same verdict, and the spans are not read and checked again.
Result<StoredRow> read_row(sqlite::Connection& connection, const PrepareChapter& input,
                           const StoredRow* judged = nullptr) {
  auto statement = connection.prepare(kSelectRow);
  if (!statement) return sql_failure(statement.error());
  if (auto b = sqlite::bind_values(*statement, {SqlValue(input.source_work_id), SqlValue(input.file_name)}); !b)
    return sql_failure(b.error());
  auto has_row = statement->step();
  if (!has_row) return sql_failure(has_row.error());
  if (!*has_row) return StoredRow{};
  // The row is judged on its bytes in place; only a stale row's bytes are kept.
  auto hash = statement->column_text_view(0);
  if (!hash) return sql_failure(hash.error());
  auto text = statement->column_text_view(1);
  if (!text) return sql_failure(text.error());
  StoredRow row{true, std::nullopt, {}, {}};
  if (judged != nullptr && judged->present && !judged->valid && judged->hash == *hash && judged->text == *text) {
    statement->reset();
    return row;
  }
  auto stale = [&] {
    row.hash.assign(*hash);
    row.text.assign(*text);
    statement->reset();
    return std::move(row);
  };
  if (*hash != input.content_hash) return stale();
  auto split = spans::deserialize_stored_prepared(*text);
  if (!split) return stale();
  if (!TRY(spans::check_prepared_spans(input.content, *split, input.recount_tokens))) return stale();
  statement->reset();
  row.valid = std::move(*split);
  return row;
}

json::Value reply(json::Value prepared, bool hit, bool written) {
  json::Object* object = prepared.as_object();
  object->append_new("cacheHit", json::Value(hit));
  object->append_new("cacheWritten", json::Value(written));
  return prepared;
}

}  // namespace

Result<json::Value> build_prepared_chapter(std::string_view file_name, const spans::PreparedSplit& split) {
  std::vector<std::string> ids = TRY(source_index::validate_window_layout(file_name, split.spans, split.windows));
  // Members appended in their reply order with fresh keys: no lookups and no copies.
  json::Array spans_out;
  spans_out.reserve(split.spans.size());
  for (const spans::PreparedSpan& s : split.spans) {
    json::Object span;
    span.reserve(3);
    span.append_new("charStart", json::Value(s.start));
    span.append_new("charEnd", json::Value(s.end));
    span.append_new("estimatedTokens", json::Value(s.tokens));
    spans_out.emplace_back(std::move(span));
  }
  json::Array windows;
  windows.reserve(split.windows.size());
  for (uint64_t count : split.windows) windows.emplace_back(count);
  json::Array id_values;
  id_values.reserve(ids.size());
  for (std::string& id : ids) id_values.emplace_back(std::move(id));
  json::Object out;
  out.reserve(5);  // and the two cache flags the reply adds
  out.append_new("spans", json::Value(std::move(spans_out)));
  out.append_new("windows", json::Value(std::move(windows)));
  out.append_new("windowIds", json::Value(std::move(id_values)));
  return json::Value(std::move(out));
}

namespace {

Result<json::Value> load_or_build(sqlite::Connection& connection, const PrepareChapter& input,
                                  const StoredRow* judged) {
  if (!is_canonical_uuid(input.source_work_id)) return cache_invalid();
  if (input.cache) {
    StoredRow row = TRY(read_row(connection, input, judged));
    if (row.valid) return reply(TRY(build_prepared_chapter(input.file_name, *row.valid)), true, false);
    if (row.present)
      TRY(run(connection, kDeleteRow, {SqlValue(input.source_work_id), SqlValue(input.file_name)}));
    // Nothing is answered from a row this request could not write: the exclusive rerun does.
    if (shared_read_mode()) return fail(std::string(error_codes::kSharedReadWriteRefused));
  }
  spans::PreparedSplit split = TRY(spans::prepare_chapter_spans(input.content));
  bool written = false;
  if (input.cache && split.spans.size() <= kMaxStoredCounts && split.windows.size() <= kMaxStoredCounts) {
    FABLEWICK_FAILPOINT("chapter_spans_cache.before_write");
    TRY(run(connection, kUpsertRow,
            {SqlValue(input.source_work_id), SqlValue(input.file_name), SqlValue(input.content_hash),
             SqlValue(spans::serialize_stored_prepared(split)), SqlValue(static_cast<int64_t>(now_unix_ms()))}));
    written = true;
  }
  return reply(TRY(build_prepared_chapter(input.file_name, split)), false, written);
}

}  // namespace

Result<json::Value> load_or_build_chapter_spans(sqlite::Connection& connection, const PrepareChapter& input) {
  return load_or_build(connection, input, nullptr);
}

std::optional<std::string> with_span_cache_transaction(sqlite::Connection& connection, const PrepareChapter& input) {
  auto text_of = [](const DataError& error) {
    std::string out = error.error_code;
    if (error.message) out += ":" + *error.message;
    return out;
  };
  // The transaction writes only the chapter's cache row: its commit needs no flush of its own.
  auto relaxed = sqlite::UnflushedCommit::begin(connection);
  if (!relaxed) return text_of(sqlite::to_data_error(relaxed.error()));
  if (auto begun = connection.exec("BEGIN"); !begun) return text_of(sqlite::to_data_error(begun.error()));
  auto built = load_or_build_chapter_spans(connection, input);
  if (!built) {
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return text_of(built.error());
  }
  if (auto committed = connection.exec("COMMIT"); !committed) {
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return text_of(sqlite::to_data_error(committed.error()));
  }
  if (auto restored = relaxed->restore(); !restored) return text_of(sqlite::to_data_error(restored.error()));
  return std::nullopt;
}

Result<int64_t> record_chapter_vector_digest(sqlite::Connection& connection, const ChapterVectorDigest& input) {
  bool digest_ok = input.vector_digest.size() == 64;
  for (char c : input.vector_digest) digest_ok = digest_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!is_canonical_uuid(input.source_work_id) || !digest_ok) return cache_invalid();
  TRY(run(connection, kDigestRow,
          {SqlValue(input.vector_digest), SqlValue(input.source_work_id), SqlValue(input.chapter_file_name),
           SqlValue(input.content_hash)}));
  return connection.changes();
}

Result<std::vector<std::string>> invalidate_chapter_caches(sqlite::Connection& connection,
                                                           const ChapterInvalidation& input) {
  if (!is_canonical_uuid(input.source_work_id)) return cache_invalid();
  TRY(run(connection, kDeleteRow, {SqlValue(input.source_work_id), SqlValue(input.chapter_file_name)}));
  TRY(run(connection, kDeleteWorkSelections, {SqlValue(input.source_work_id)}));
  if (input.keep_identity_windows) return std::vector<std::string>();
  std::vector<std::string> ids =
      TRY(source_index::chapter_identities(connection, input.source_work_id, input.chapter_file_name));
  TRY(source_index::delete_chapter_rows(connection, input.source_work_id, input.chapter_file_name));
  return ids;
}

const source::OperationRules kSourceRules{source::Operation::ReferenceCache, source::rule::never,
                                          source::rule::always, source::rule::never, source::rule::never,
                                          source::rule::never};

const source::SourceOperation kSourceOperation{
    .rules = &kSourceRules,
    .decoder = &source::decode_reference_cache_input,
    // Served on the store's connection alone, the project root aside.
    .with_store_route = {
        .run = [](ProjectContext& context, const source::SourceAction& action,
                  const source::OperationSlots&) { return run_reference_cache(context.connection, *action.nested()); },
        .filled = [](const source::SourceAction&, const source::OperationSlots&) { return true; },
    },
};

Result<json::Value> run_reference_cache(sqlite::Connection& connection, const source::NestedAction& action) {
  if (action.name == "prepareChapter") {
    // The record the request's decoder made is used in place (its content is the whole
    // chapter); it is decoded here only when no decoder ran.
    std::optional<PrepareChapter> decoded;
    const PrepareChapter* typed = std::any_cast<PrepareChapter>(&action.decoded);
    if (typed == nullptr) typed = &decoded.emplace(TRY(source::input_of<PrepareChapter>(action)));
    const PrepareChapter& input = *typed;
    // A valid row is answered from one read, which needs no transaction of its own.
    StoredRow row;
    if (input.cache && is_canonical_uuid(input.source_work_id)) {
      row = TRY(read_row(connection, input));
      if (row.valid) return reply(TRY(build_prepared_chapter(input.file_name, *row.valid)), true, false);
    }
    // Otherwise the row is read again inside the transaction, where the stale row's delete
    // and the new row's insert land together or not at all. That transaction writes nothing
    // but this cache row, which any later miss cuts again: its commit makes no flush of its
    // own (declared first, the level is set back after the transaction guard has ended).
    auto relaxed = sqlite::UnflushedCommit::begin(connection);
    if (!relaxed) return sql_failure(relaxed.error());
    auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred);
    if (!transaction) return sql_failure(transaction.error());
    json::Value reply = TRY(load_or_build(connection, input, &row));
    FABLEWICK_FAILPOINT("chapter_spans_cache.before_commit");
    if (auto committed = transaction->commit(); !committed) return sql_failure(committed.error());
    if (auto restored = relaxed->restore(); !restored) return sql_failure(restored.error());
    return reply;
  }
  return source::run_selection_store(connection, action);
}

}  // namespace data::cache

namespace data::reference_cache {

Result<void> clear_candidate_tables(sqlite::Connection& connection, const std::optional<std::string>& source_work_id) {
  if (source_work_id && !is_canonical_uuid(*source_work_id)) return fail(std::string(source::kCandidateCacheInvalid));
  for (std::string_view table : {"reference_candidate_chapter_spans", "reference_candidate_selections"}) {
    std::string sql = "DELETE FROM " + std::string(table);
    std::vector<SqlValue> values;
    if (source_work_id) {
      sql += " WHERE source_work_id=?";
      values.emplace_back(*source_work_id);
    }
    if (auto done = sqlite::execute_with_values(connection, sql, std::move(values)); !done)
      return std::unexpected(sqlite::to_data_error(done.error()));
  }
  return source_index::delete_work_rows(connection, source_work_id);
}

}  // namespace data::reference_cache
