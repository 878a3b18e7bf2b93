// Each operation is one statement in SQLite's own transaction. Limits are checked before
// anything is written, and again on every read, so a row edited by hand never reaches a
// caller.
#include "references/selection_store.h"

#include "base/clock.h"
#include "base/data_error.h"
#include "base/ids.h"
#include "decode/alternatives.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "base/text_order.h"
#include "references/chapter_spans_cache.h"
#include "references/source_windows.h"

namespace data::source {
namespace {

constexpr std::string_view kSelectRow =
    "SELECT source_hash, lexical_locale, selected_chapter_ids_json, payload_json "
    "FROM reference_candidate_selections WHERE source_work_id = ?";
constexpr std::string_view kUpsertRow =
    "INSERT INTO reference_candidate_selections (source_work_id, source_hash, lexical_locale, "
    "selected_chapter_ids_json, payload_json, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_work_id) DO UPDATE SET source_hash = excluded.source_hash, "
    "lexical_locale = excluded.lexical_locale, selected_chapter_ids_json = excluded.selected_chapter_ids_json, "
    "payload_json = excluded.payload_json, updated_at = excluded.updated_at";
constexpr std::string_view kDeleteRow = "DELETE FROM reference_candidate_selections WHERE source_work_id = ?";

constexpr size_t kMaxChapterIds = 100000;
constexpr size_t kMaxHints = 1000;
constexpr size_t kMaxWindows = 5000;
constexpr size_t kMaxSegments = 512;
constexpr size_t kMaxMatches = 1000;

bool units_within(std::string_view text, size_t min, size_t max) {
  size_t n = utf16_len(text);
  return n >= min && n <= max;
}

std::unexpected<DataError> cache_invalid() { return fail(std::string(kCandidateCacheInvalid)); }

std::string chapter_ids_json(const std::vector<std::string>& ids) {
  json::Array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.push_back(json::Value(id));
  return json::to_string(json::Value(std::move(a)));
}

Result<void> delete_row(sqlite::Connection& connection, const std::string& id) {
  auto done = sqlite::execute_with_values(connection, kDeleteRow, {SqlValue(id)});
  if (!done) return std::unexpected(sqlite::to_data_error(done.error()));
  return {};
}

}  // namespace

decode::DecodeResult<std::any> decode_reference_cache_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 0: return decode::as<std::any, cache::PrepareChapter>(*input);
    case 1: return decode::as<std::any, SelectionKey>(*input);
    case 2: return decode::as<std::any, WriteSelectionInput>(*input);
    case 3: return decode::as<std::any, DeleteSelectionInput>(*input);
    default: return std::any();
  }
}

Result<void> check_selection_key(const SelectionKey& key) {
  if (!is_canonical_uuid(key.source_work_id)) return cache_invalid();
  if (!units_within(key.source_hash, 1, 128) || !units_within(key.lexical_locale, 1, 80)) return cache_invalid();
  if (key.selected_chapter_ids.size() > kMaxChapterIds) return cache_invalid();
  for (const auto& id : key.selected_chapter_ids)
    if (!units_within(id, 1, 500)) return cache_invalid();
  return {};
}

Result<void> check_selection_payload(const SelectionPayload& payload) {
  if (payload.candidate_hints.size() > kMaxHints || payload.windows.size() > kMaxWindows) return cache_invalid();
  for (const CandidateHint& h : payload.candidate_hints) {
    if (!units_within(h.label, 1, 240) || !units_within(h.normalized_label, 1, 240)) return cache_invalid();
    if (h.lexical_rank < 1 || h.rank < 1) return cache_invalid();
  }
  for (const SelectionWindow& w : payload.windows) {
    if (!units_within(w.catalog_window_id, 1, 180) || !units_within(w.chapter_id, 1, 500)) return cache_invalid();
    if (w.segments.empty() || w.segments.size() > kMaxSegments) return cache_invalid();
    for (const Segment& s : w.segments)
      if (s.char_start >= s.char_end) return cache_invalid();
    if (w.matches.size() > kMaxMatches) return cache_invalid();
    for (const auto& m : w.matches)
      if (!units_within(m, 1, 240)) return cache_invalid();
    if (w.catalog_window_id != source_index::join_window_segments(w.chapter_id, w.segments)) return cache_invalid();
  }
  return {};
}

Result<json::Value> read_selection(sqlite::Connection& connection, const SelectionKey& key) {
  TRY(check_selection_key(key));
  auto statement = connection.prepare(kSelectRow);
  if (!statement) return std::unexpected(sqlite::to_data_error(statement.error()));
  if (auto b = sqlite::bind_values(*statement, {SqlValue(key.source_work_id)}); !b)
    return std::unexpected(sqlite::to_data_error(b.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(sqlite::to_data_error(has_row.error()));
  if (!*has_row) return json::Value();
  auto source_hash = statement->column_text(0);
  auto locale = statement->column_text(1);
  auto ids_text = statement->column_text(2);
  auto payload_text = statement->column_text(3);
  statement->reset();
  if (source_hash && locale && (*source_hash != key.source_hash || *locale != key.lexical_locale)) return json::Value();

  // A row that does not read back is removed; only a failure of that removal is reported.
  std::optional<std::vector<std::string>> stored_ids;
  std::optional<SelectionPayload> payload;
  if (source_hash && locale && ids_text && payload_text) {
    auto ids = decode::from_text<std::vector<std::string>>(*ids_text);
    auto decoded = decode::from_text<SelectionPayload>(*payload_text);
    if (ids && decoded && check_selection_payload(*decoded)) {
      stored_ids = std::move(*ids);
      payload = std::move(*decoded);
    }
  }
  if (!payload) {
    TRY(delete_row(connection, key.source_work_id));
    return json::Value();
  }
  if (*stored_ids != key.selected_chapter_ids) return json::Value();
  return selection_payload_to_value(*payload);
}

Result<json::Value> write_selection(sqlite::Connection& connection, const WriteSelectionInput& input) {
  SelectionKey key{input.source_work_id, input.source_hash, input.lexical_locale, input.selected_chapter_ids};
  TRY(check_selection_key(key));
  TRY(check_selection_payload(input.payload));
  std::string ids = chapter_ids_json(input.selected_chapter_ids);
  std::string payload = json::to_string(selection_payload_to_value(input.payload));
  auto now = static_cast<int64_t>(now_unix_ms());
  auto done = sqlite::execute_with_values(connection, kUpsertRow,
                                          {SqlValue(input.source_work_id), SqlValue(input.source_hash),
                                           SqlValue(input.lexical_locale), SqlValue(std::move(ids)),
                                           SqlValue(std::move(payload)), SqlValue(now)});
  if (!done) return std::unexpected(sqlite::to_data_error(done.error()));
  return json::Value(true);
}

Result<json::Value> delete_selection(sqlite::Connection& connection, const DeleteSelectionInput& input) {
  if (!is_canonical_uuid(input.source_work_id)) return cache_invalid();
  TRY(delete_row(connection, input.source_work_id));
  return json::Value();
}

Result<json::Value> run_selection_store(sqlite::Connection& connection, const NestedAction& action) {
  if (action.name == "readSelection") return read_selection(connection, TRY(input_of<SelectionKey>(action)));
  if (action.name == "writeSelection") return write_selection(connection, TRY(input_of<WriteSelectionInput>(action)));
  if (action.name == "deleteSelection")
    return delete_selection(connection, TRY(input_of<DeleteSelectionInput>(action)));
  return fail(error_codes::kInvalidOperation);
}

}  // namespace data::source
