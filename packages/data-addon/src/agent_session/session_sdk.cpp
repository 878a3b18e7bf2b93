// SDK transcript items, history transactions and pending runs. Positions only order the
// items: appends go after the highest one, whole-list rewrites renumber from 0, removals
// leave gaps. A run's rewrite snapshot is taken once, before its first rewrite, so a
// rollback restores the transcript as the run found it.
#include "agent_session/session_sdk.h"

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "base/json_equal.h"
#include "base/utf8.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::agent_session::sdk {
namespace {

// Both text limits are counted in UTF-16 code units by utf16_within, not in bytes, and both are
// inclusive, as is the entry limit: an array of exactly 100,000 entries still passes.
constexpr size_t kProviderContextUnits = 1'000'000;
constexpr size_t kClaudeContextUnits = 16'000'000;
constexpr size_t kClaudeEntries = 100'000;

Result<std::vector<json::Value>> item_rows(sqlite::Connection& connection, std::string_view sql,
                                           std::vector<SqlValue> params) {
  return query_row_objects(connection, sql, std::move(params));
}

// item_json parsed: "novel_agent_session_invalid" when not text or not JSON.
Result<json::Value> parse_item(const json::Value& row) {
  const std::string* text = string_member(row, "item_json");
  if (text == nullptr) return fail(session_invalid_error());
  return parse_json_text(*text, codes::kSessionInvalid);
}

// Drops the recorded operations of the whole session, whichever request wrote them. After this, an
// operation id used earlier counts as new in transaction(), so its change is applied again instead
// of being recognised as a replay.
Result<void> delete_history(sqlite::Connection& connection, std::string_view session_id) {
  TRY(execute(connection, "DELETE FROM novel_agent_session_history_operations WHERE session_id=?",
              {std::string(session_id)}));
  return {};
}

// Empty text fails as well as text that is too long. A character outside the Basic Multilingual
// Plane counts as 2, so a limit of 3 admits one such character plus one ordinary letter, but not
// two such characters.
bool utf16_within(const std::string& text, size_t limit) {
  return !text.empty() && utf8::utf16_length(text) <= limit;
}

bool claude_context_is_valid(const std::string& text) {
  // The length is checked before parsing, which bounds the size of the text the JSON parser is
  // given.
  if (!utf16_within(text, kClaudeContextUnits)) return false;
  auto parsed = json::parse(text);
  if (!parsed) return false;
  const json::Object* object = parsed->as_object();
  // Exactly two members are accepted, so one extra key makes the context invalid even when
  // sessionId and entries are both well formed.
  if (object == nullptr || object->size() != 2) return false;
  const json::Value* session = object->find("sessionId");
  const json::Value* entries = object->find("entries");
  if (!session || !session->as_string() || !is_uuid_text(*session->as_string())) return false;
  if (!entries || !entries->as_array() || entries->as_array()->size() > kClaudeEntries) return false;
  // Each entry needs a string "type". A "uuid" may be absent, but one that is present must be a
  // string. Other members of an entry are not looked at.
  for (const json::Value& entry : *entries->as_array()) {
    if (!entry.is_object() || !string_member(entry, "type")) return false;
    const json::Value* uuid = entry.get("uuid");
    if (uuid && !uuid->is_string()) return false;
  }
  return true;
}

// An item without providerData is sound. One whose providerData is null is not, because
// provider_data_is_valid requires an object. read_items uses this test to decide whether the
// session needs scrubbing.
bool item_is_sound(const json::Value& item) {
  const json::Object* object = item.as_object();
  if (object == nullptr) return false;
  const json::Value* provider = object->find("providerData");
  return provider == nullptr || provider_data_is_valid(*provider);
}

Result<bool> pending_run_exists(sqlite::Connection& connection, std::string_view session_id) {
  auto value = TRY(query_value(connection,
                               "SELECT EXISTS(SELECT 1 FROM novel_agent_session_pending_runs WHERE session_id=?)",
                               {std::string(session_id)}));
  return value && std::holds_alternative<int64_t>(*value) && std::get<int64_t>(*value) != 0;
}

// Repairs rows in place: a row whose item_json is not a JSON object is deleted, and invalid
// providerData is cut out of an otherwise kept item. Positions stay as they are, so a deleted row
// leaves a gap and the order of the others holds.
Result<void> scrub_rows(sqlite::Connection& connection, std::string_view session_id) {
  // A pending run of any request blocks the repair. Its rollback relies on the stored positions,
  // or on a snapshot of the rows, so the rows are left alone until the run is settled. The caller
  // gets success here even though nothing was repaired.
  if (TRY(pending_run_exists(connection, session_id))) return {};
  auto rows = TRY(item_rows(connection, "SELECT position,item_json FROM novel_agent_session_items WHERE session_id=?",
                            {std::string(session_id)}));
  bool changed = false;
  for (const json::Value& row : rows) {
    const int64_t position = integer_member(row, "position").value_or(0);
    const std::string* text = string_member(row, "item_json");
    std::optional<json::Value> parsed;
    if (text) {
      if (auto p = json::parse(*text); p && p->is_object()) parsed = std::move(*p);
    }
    if (!parsed) {
      TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=? AND position=?",
                  {std::string(session_id), position}));
      changed = true;
      continue;
    }
    json::Object& object = *parsed->as_object();
    const json::Value* provider = object.find("providerData");
    if (provider == nullptr || provider_data_is_valid(*provider)) continue;
    // The last key takes the removed key's place; the others keep their order.
    object.swap_remove("providerData");
    TRY(execute(connection, "UPDATE novel_agent_session_items SET item_json=? WHERE session_id=? AND position=?",
                {to_json_text(*parsed), std::string(session_id), position}));
    changed = true;
  }
  // Recorded operations describe the transcript before the repair, so they go as soon as one row
  // has changed. A pass that changes nothing keeps them.
  if (changed) TRY(delete_history(connection, session_id));
  return {};
}

// Removes the newest item, but only if it equals what the caller believes is there. An empty
// transcript gives a default json::Value and no error; otherwise the removed item is returned.
Result<json::Value> pop(sqlite::Connection& connection, const WriteInput& input, const json::Value& expected) {
  auto row = TRY(query_row_object(
      connection, "SELECT position,item_json FROM novel_agent_session_items WHERE session_id=? ORDER BY position DESC LIMIT 1",
      {input.session_id}));
  if (!row) return json::Value();
  json::Value item = TRY(parse_item(*row));
  if (!json_equal(item, expected)) return fail(sdk_suffix_mismatch_error());
  // Taken after the comparison and before the delete: a mismatch leaves the database untouched,
  // and the snapshot still contains the item about to go.
  TRY(capture_rewrite_snapshot(connection, input.session_id, input.request_id));
  TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=? AND position=?",
              {input.session_id, integer_member(*row, "position").value_or(0)}));
  return item;
}

bool items_equal(const std::vector<json::Value>& a, const std::vector<json::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!json_equal(a[i], b[i])) return false;
  return true;
}

bool is_call(const json::Value& item, const std::string& call_id) {
  const std::string* type = string_member(item, "type");
  const std::string* id = string_member(item, "callId");
  return type && *type == "function_call" && id && *id == call_id;
}

// Swaps function calls by callId. For each mutation the first matching item is replaced and later
// matches are dropped: [a, call 7, b, call 7] becomes [a, replacement, b]. A callId that matches
// nothing leaves the list unchanged and raises no error.
Result<json::Value> replace_function_calls(sqlite::Connection& connection, const WriteInput& input,
                                           const WriteAction::ReplaceFunctionCalls& action) {
  // With no mutations the expected items are not compared either, so a stale caller gets success
  // here.
  if (action.mutations.empty()) return json::Value();
  TRY(capture_rewrite_snapshot(connection, input.session_id, input.request_id));
  std::vector<json::Value> items = TRY(read_all_items(connection, input.session_id));
  // The whole transcript must match, not just the calls being changed, because the full list is
  // written back below and would otherwise overwrite items the caller has not seen.
  if (!items_equal(items, action.expected_items)) return fail(sdk_suffix_mismatch_error());
  // Mutations run in order over the result of the previous one, so a later mutation can match a
  // replacement put in by an earlier one. Items are moved into the new list, which leaves the old
  // list unusable until it is reassigned after the pass.
  for (const Mutation& mutation : action.mutations) {
    std::vector<json::Value> next;
    bool replaced = false;
    for (json::Value& item : items) {
      if (!is_call(item, mutation.call_id)) {
        next.push_back(std::move(item));
      } else if (!replaced) {
        next.push_back(mutation.replacement);
        replaced = true;
      }
    }
    items = std::move(next);
  }
  TRY(replace_items(connection, input.session_id, items));
  return json::Value();
}

// Applies a history change at most once per operation id. The change is recorded beside the items,
// so a repeat with the same id and equal content succeeds without touching the transcript, while
// the same id with different content is a conflict.
Result<json::Value> transaction(sqlite::Connection& connection, const WriteInput& input,
                                const WriteAction::Transaction& action) {
  // Trimming serves only this blank check. The id is looked up and stored untrimmed, so "a" and "a
  // " are two different operations.
  if (text::trim_white_space(action.operation_id).empty()) {
    return fail(std::string(codes::kSdkOperationInvalid));
  }
  const json::Value stored = stored_transaction(action.transaction);
  // The replay lookup must come before the suffix checks: once a replacement has been applied, the
  // old expected items no longer match, and a retry would fail with a mismatch instead of
  // succeeding.
  auto replay = TRY(query_row_object(
      connection,
      "SELECT transaction_json FROM novel_agent_session_history_operations WHERE session_id=? AND operation_id=?",
      {input.session_id, action.operation_id}));
  if (replay) {
    const std::string* text = string_member(*replay, "transaction_json");
    if (text == nullptr) return fail(session_invalid_error());
    json::Value recorded = TRY(parse_json_text(*text, codes::kSessionInvalid));
    if (json_equal(recorded, stored)) return json::Value();
    return fail(std::string(codes::kSdkOperationConflict));
  }
  // An append takes no snapshot, since rollback can remove rows above the run's start position. It
  // does not compare expected_items either.
  if (auto* append = std::get_if<HistoryTransaction::AppendItems>(&action.transaction.value)) {
    TRY(append_items(connection, input.session_id, append->items));
  } else {
    const auto& suffix = std::get<HistoryTransaction::ReplaceSuffix>(action.transaction.value);
    std::vector<json::Value> items = TRY(read_all_items(connection, input.session_id));
    // For a suffix replacement the expected items are mandatory: leaving them out is treated as a
    // mismatch.
    if (!action.expected_items || !items_equal(items, *action.expected_items)) return fail(sdk_suffix_mismatch_error());
    const size_t k = suffix.expected_suffix.size();
    // Guards the unsigned subtraction below, which would wrap around if the suffix were longer
    // than the transcript.
    if (items.size() < k) return fail(sdk_suffix_mismatch_error());
    for (size_t i = 0; i < k; ++i) {
      if (!json_equal(items[items.size() - k + i], suffix.expected_suffix[i])) return fail(sdk_suffix_mismatch_error());
    }
    TRY(capture_rewrite_snapshot(connection, input.session_id, input.request_id));
    // With items [a, b, c, d], expected suffix [c, d] and replacement [x], the list shrinks to [a,
    // b] and grows to [a, b, x], stored at positions 0 to 2. An empty expected suffix removes
    // nothing and adds the replacement at the end.
    items.resize(items.size() - k);
    items.insert(items.end(), suffix.replacement.begin(), suffix.replacement.end());
    TRY(replace_items(connection, input.session_id, items));
  }
  // A write outside a request is recorded with a NULL request_id. Rollback deletes by request_id,
  // so such an operation is not taken to belong to any run.
  SqlValue request = input.request_id ? SqlValue(*input.request_id) : SqlValue(SqlNull{});
  TRY(execute(connection,
              "INSERT INTO novel_agent_session_history_operations(session_id,operation_id,request_id,transaction_json) "
              "VALUES(?,?,?,?)",
              {input.session_id, action.operation_id, std::move(request), to_json_text(stored)}));
  return json::Value();
}

}  // namespace

// Existing positions 0, 1 and 4 put two new items at 5 and 6. An empty transcript has no maximum,
// so numbering starts at 0. The highest position is read once and then counted up locally, so
// other writes must not slip in between.
Result<void> append_items(sqlite::Connection& connection, std::string_view session_id,
                          const std::vector<json::Value>& items) {
  if (items.empty()) return {};
  auto highest = TRY(query_value(connection, "SELECT MAX(position) FROM novel_agent_session_items WHERE session_id=?",
                                 {std::string(session_id)}));
  int64_t next = 0;
  if (highest && std::holds_alternative<int64_t>(*highest)) next = std::get<int64_t>(*highest) + 1;
  for (const json::Value& item : items) {
    TRY(execute(connection, "INSERT INTO novel_agent_session_items(session_id,position,item_json) VALUES(?,?,?)",
                {std::string(session_id), next++, to_json_text(item)}));
  }
  return {};
}

// Deleting first is what restarts the numbering at 0. An empty list therefore clears the
// transcript. This renumbering makes a pending run's start_position meaningless, so rewrites made
// for a run call capture_rewrite_snapshot beforehand.
Result<void> replace_items(sqlite::Connection& connection, std::string_view session_id,
                           const std::vector<json::Value>& items) {
  TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=?", {std::string(session_id)}));
  return append_items(connection, session_id, items);
}

// The JSON form is persisted, compared when an operation id is repeated, and decoded back into a
// HistoryTransaction during rollback. Renaming a key here would turn repeats of already stored
// operations into conflicts.
json::Value stored_transaction(const HistoryTransaction& transaction) {
  json::Object stored;
  if (auto* append = std::get_if<HistoryTransaction::AppendItems>(&transaction.value)) {
    stored.insert("type", json::Value("append_items"));
    stored.insert("items", json::Value(json::Array(append->items)));
  } else {
    const auto& suffix = std::get<HistoryTransaction::ReplaceSuffix>(transaction.value);
    stored.insert("type", json::Value("replace_suffix"));
    stored.insert("expectedSuffix", json::Value(json::Array(suffix.expected_suffix)));
    stored.insert("replacement", json::Value(json::Array(suffix.replacement)));
  }
  return json::Value(std::move(stored));
}

// Accepts an empty object or an object with exactly one of the two known context keys, so both
// together are invalid. The context must be a string; the second kind is itself JSON text and is
// checked in depth.
bool provider_data_is_valid(const json::Value& provider_data) {
  const json::Object* object = provider_data.as_object();
  if (object == nullptr) return false;
  if (object->empty()) return true;
  if (object->size() != 1) return false;
  if (const json::Value* context = object->find("fablewickProviderContext")) {
    return context->as_string() && utf16_within(*context->as_string(), kProviderContextUnits);
  }
  if (const json::Value* context = object->find("fablewickClaudeContext")) {
    return context->as_string() && claude_context_is_valid(*context->as_string());
  }
  return false;
}

Result<void> scrub_provider_data(sqlite::Connection& connection, std::string_view session_id) {
  // SQLite does not nest BEGIN, so inside an open transaction the repair joins it and leaves
  // commit or rollback to the caller.
  if (connection.in_transaction()) return scrub_rows(connection, session_id);
  // IMMEDIATE takes the write lock before the rows are read, so another connection cannot change
  // them between the read and the repair.
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return fail(sqlite::to_data_error(begun.error()));
  auto scrubbed = scrub_rows(connection, session_id);
  if (!scrubbed) {
    (void)connection.exec("ROLLBACK");
    return scrubbed;
  }
  if (auto committed = connection.exec("COMMIT"); !committed) {
    // A failed COMMIT can leave the transaction open, for example when the database is busy.
    // Rolling back then keeps the connection usable for the next BEGIN.
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return fail(sqlite::to_data_error(committed.error()));
  }
  return {};
}

// Returns the items oldest first. The first unsound item stops the quick pass and triggers a
// repair and a fresh read. With a limit, the quick pass sees only the newest rows, so damage in
// older ones goes unnoticed.
Result<std::vector<json::Value>> read_items(sqlite::Connection& connection, std::string_view session_id,
                                            std::optional<int64_t> limit) {
  if (limit && *limit < 1) return std::vector<json::Value>{};
  std::vector<json::Value> rows =
      limit ? TRY(item_rows(connection,
                            "SELECT item_json FROM (SELECT position,item_json FROM novel_agent_session_items WHERE "
                            "session_id=? ORDER BY position DESC LIMIT ?) ORDER BY position ASC",
                            {std::string(session_id), *limit}))
            : TRY(item_rows(connection,
                            "SELECT item_json FROM novel_agent_session_items WHERE session_id=? ORDER BY position ASC",
                            {std::string(session_id)}));
  std::vector<json::Value> items;
  items.reserve(rows.size());
  bool sound = true;
  for (const json::Value& row : rows) {
    auto item = parse_item(row);
    if (!item || !item_is_sound(*item)) {
      sound = false;
      break;
    }
    items.push_back(std::move(*item));
  }
  if (sound) return items;

  TRY(scrub_provider_data(connection, session_id));
  // All rows are read again without the limit, and the window is cut afterwards. The repair may
  // have deleted rows, and older items then move into the window.
  rows = TRY(item_rows(connection, "SELECT item_json FROM novel_agent_session_items WHERE session_id=? ORDER BY position ASC",
                       {std::string(session_id)}));
  items.clear();
  for (const json::Value& row : rows) items.push_back(TRY(parse_item(row)));
  // This pass is looser than the first: an item must be an object, but its providerData is not
  // checked again. While a pending run blocks the repair, items with invalid providerData are thus
  // returned as stored, whereas unreadable rows still fail the read.
  for (const json::Value& item : items)
    if (!item.is_object()) return fail(sdk_history_invalid_error());
  if (limit && items.size() > static_cast<uint64_t>(*limit)) {
    items.erase(items.begin(), items.end() - *limit);
  }
  return items;
}

Result<void> begin_pending_run(sqlite::Connection& connection, std::string_view session_id,
                               std::string_view request_id, int64_t started_at) {
  auto highest = TRY(query_value(connection, "SELECT MAX(position) FROM novel_agent_session_items WHERE session_id=?",
                                 {std::string(session_id)}));
  // An empty transcript is marked with -1, so "position > start" covers a run's first item at 0.
  // With a highest position of 4, the run's items begin at 5 and rollback deletes from there.
  int64_t start = -1;
  if (highest && std::holds_alternative<int64_t>(*highest)) start = std::get<int64_t>(*highest);
  TRY(execute(connection,
              "INSERT INTO novel_agent_session_pending_runs(session_id,request_id,start_position,rewrite_snapshot_json,"
              "started_at) VALUES(?,?,?,NULL,?)",
              {std::string(session_id), std::string(request_id), start, started_at}));
  return {};
}

// Must run before the rewrite it protects, since it reads the live tables. It does nothing without
// a request id, without a pending run for that id, or when a snapshot already exists, so rewrite
// paths can call it unconditionally.
Result<void> capture_rewrite_snapshot(sqlite::Connection& connection, std::string_view session_id,
                                      const std::optional<std::string>& request_id) {
  if (!request_id) return {};
  auto run = TRY(query_row_object(
      connection,
      "SELECT start_position,rewrite_snapshot_json FROM novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
      {std::string(session_id), *request_id}));
  if (!run) return {};
  const json::Value* snapshot = run->get("rewrite_snapshot_json");
  if (snapshot && !snapshot->is_null()) return {};
  auto start = integer_member(*run, "start_position");
  if (!start) return fail(sdk_history_invalid_error());

  // Rows above start_position were appended by the run itself and are left out, so a run that
  // appends and then rewrites still snapshots just the earlier items.
  auto item_rows_before = TRY(query_row_objects(
      connection, "SELECT item_json FROM novel_agent_session_items WHERE session_id=? AND position<=? ORDER BY position ASC",
      {std::string(session_id), *start}));
  json::Array items;
  for (const json::Value& row : item_rows_before) items.push_back(TRY(parse_item(row)));
  // The run's own operations are excluded for the same reason. The IS NULL test is needed because
  // in SQL a comparison of NULL with != is not true, which would drop operations recorded without
  // a request.
  auto operation_rows = TRY(query_row_objects(
      connection,
      "SELECT operation_id,request_id,transaction_json FROM novel_agent_session_history_operations WHERE session_id=? "
      "AND (request_id IS NULL OR request_id!=?)",
      {std::string(session_id), *request_id}));
  auto operations = TRY(history_operation_records(operation_rows));

  json::Object record;
  record.insert("items", json::Value(std::move(items)));
  record.insert("operations", json::Value(json::Array(std::make_move_iterator(operations.begin()),
                                                      std::make_move_iterator(operations.end()))));
  TRY(execute(connection,
              "UPDATE novel_agent_session_pending_runs SET rewrite_snapshot_json=? WHERE session_id=? AND request_id=? "
              "AND rewrite_snapshot_json IS NULL",
              {to_json_text(json::Value(std::move(record))), std::string(session_id), *request_id}));
  return {};
}

// Undoes a run and then forgets it. Without a pending row it does nothing, so a second call is
// harmless. It opens no transaction of its own; the steps are atomic only inside one held by the
// caller.
Result<void> rollback_pending_run(sqlite::Connection& connection, std::string_view session_id,
                                  std::string_view request_id) {
  const std::string session(session_id);
  const std::string request(request_id);
  auto run = TRY(query_row_object(
      connection,
      "SELECT start_position,rewrite_snapshot_json FROM novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
      {session, request}));
  if (!run) return {};
  const json::Value* snapshot_text = run->get("rewrite_snapshot_json");
  // No snapshot means that no rewrite was captured, so positions up to start_position still hold
  // the earlier items, and deleting the higher rows and the run's operations is enough.
  if (snapshot_text == nullptr || snapshot_text->is_null()) {
    auto start = integer_member(*run, "start_position");
    if (!start) return fail(sdk_rollback_invalid_error());
    TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=? AND position>?", {session, *start}));
    TRY(execute(connection, "DELETE FROM novel_agent_session_history_operations WHERE session_id=? AND request_id=?",
                {session, request}));
  } else {
    if (!snapshot_text->is_string()) return fail(session_invalid_error());
    json::Value snapshot = TRY(parse_json_text(*snapshot_text->as_string(), codes::kSessionInvalid));
    const json::Value* items = snapshot.get("items");
    const json::Value* operations = snapshot.get("operations");
    if (!items || !items->is_array() || !operations || !operations->is_array()) {
      return fail(sdk_rollback_invalid_error());
    }
    // Restored items are renumbered from 0, so gaps that existed before the run disappear while
    // the order stays the same.
    TRY(replace_items(connection, session, *items->as_array()));
    TRY(delete_history(connection, session));
    for (const json::Value& operation : *operations->as_array()) {
      const std::string* operation_id = string_member(operation, "operationId");
      if (operation_id == nullptr) return fail(session_invalid_error());
      SqlValue operation_request = SqlNull{};
      if (const json::Value* r = operation.get("requestId"); r && !r->is_null()) {
        if (!r->is_string()) return fail(sdk_rollback_invalid_error());
        operation_request = *r->as_string();
      }
      const json::Value* transaction_value = operation.get("transaction");
      json::Value null_value;
      // Decoding serves as validation only; the JSON written back is the snapshot's own value, not
      // a re-encoded transaction.
      auto decoded = decode::from_value<HistoryTransaction>(transaction_value ? *transaction_value : null_value);
      if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidJson, decoded.error()));
      TRY(execute(connection,
                  "INSERT INTO novel_agent_session_history_operations(session_id,operation_id,request_id,"
                  "transaction_json) VALUES(?,?,?,?)",
                  {session, *operation_id, std::move(operation_request), to_json_text(*transaction_value)}));
    }
  }
  TRY(execute(connection, "DELETE FROM novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
              {session, request}));
  return {};
}

// A run is left as it is when its request is in leave_alone, or when its turn is paused on a
// checkpoint of that same request. A paused turn whose checkpoint belongs to another request does
// need settling, as does a row without a status.
Result<bool> pending_run_needs_settling(const json::Value& row, const std::set<std::string>& leave_alone) {
  const std::string* request = string_member(row, "request_id");
  if (request == nullptr) return fail(session_invalid_error());
  if (leave_alone.contains(*request)) return false;
  const std::string* status = string_member(row, "status");
  const std::string* checkpoint = string_member(row, "checkpoint_request_id");
  if (status && *status == "paused" && checkpoint && *checkpoint == *request) return false;
  return true;
}

// Settles leftover runs in one of three ways: a running turn with its own checkpoint becomes
// paused and keeps its pending row and items, a completed turn just loses the pending row, and
// everything else is rolled back.
Result<void> reconcile_pending_runs(sqlite::Connection& connection, std::string_view session_id,
                                    const std::set<std::string>& leave_alone, int64_t now) {
  auto rows = TRY(query_row_objects(connection, kPendingRunStatusQuery, {std::string(session_id)}));
  for (const json::Value& row : rows) {
    if (!TRY(pending_run_needs_settling(row, leave_alone))) continue;
    // The dereference relies on pending_run_needs_settling having already failed on a row without
    // a request_id.
    const std::string request = *string_member(row, "request_id");
    const std::string* status = string_member(row, "status");
    const std::string* checkpoint = string_member(row, "checkpoint_request_id");
    if (status && *status == "running" && checkpoint && *checkpoint == request) {
      TRY(execute(connection,
                  "UPDATE novel_agent_session_turns SET status='paused',error_code=NULL,pause_reason='interrupted',"
                  "pause_message=NULL,ended_at=? WHERE session_id=? AND request_id=? AND status='running'",
                  {now, std::string(session_id), request}));
    } else if (status && *status == "completed") {
      TRY(execute(connection, "DELETE FROM novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
                  {std::string(session_id), request}));
    } else {
      TRY(rollback_pending_run(connection, session_id, request));
    }
  }
  return {};
}

// Swaps what a run wrote along the way for its final items. The rollback also deletes the pending
// row, so a repeated call finds no run and does not append the items twice.
Result<void> settle_run_items(sqlite::Connection& connection, std::string_view session_id,
                              std::string_view request_id, const std::vector<json::Value>& items, bool replace) {
  auto run = TRY(query_value(connection,
                             "SELECT 1 FROM novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
                             {std::string(session_id), std::string(request_id)}));
  if (!run) return {};
  TRY(rollback_pending_run(connection, session_id, request_id));
  // With replace set, the earlier transcript goes too and the given items start at position 0;
  // otherwise they follow what the rollback left behind.
  if (replace) {
    TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=?", {std::string(session_id)}));
  }
  return append_items(connection, session_id, items);
}

// Dispatches on the action type. Pop is the one action that can hand back an item; the others
// return a default json::Value on success.
Result<json::Value> write(sqlite::Connection& connection, const WriteInput& input) {
  const std::string& session = input.session_id;
  return std::visit(
      [&](const auto& action) -> Result<json::Value> {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, WriteAction::Append>) {
          TRY(append_items(connection, session, action.items));
          return json::Value();
        } else if constexpr (std::is_same_v<A, WriteAction::ReplaceAll>) {
          // The snapshot comes first because it reads both the items and the recorded operations
          // that the next two steps remove. Clear follows the same order.
          TRY(capture_rewrite_snapshot(connection, session, input.request_id));
          TRY(replace_items(connection, session, action.items));
          TRY(delete_history(connection, session));
          return json::Value();
        } else if constexpr (std::is_same_v<A, WriteAction::Pop>) {
          return pop(connection, input, action.expected_item);
        } else if constexpr (std::is_same_v<A, WriteAction::Clear>) {
          TRY(capture_rewrite_snapshot(connection, session, input.request_id));
          TRY(execute(connection, "DELETE FROM novel_agent_session_items WHERE session_id=?", {session}));
          TRY(delete_history(connection, session));
          return json::Value();
        } else if constexpr (std::is_same_v<A, WriteAction::ReplaceFunctionCalls>) {
          return replace_function_calls(connection, input, action);
        } else if constexpr (std::is_same_v<A, WriteAction::Transaction>) {
          return transaction(connection, input, action);
        } else {
          // Every action type not named above lands here and is handled as a rollback, so a new
          // action needs its own branch before this one. A rollback has to know which run to undo,
          // hence the required request id.
          if (!input.request_id) return fail(std::string(codes::kRequestRequired));
          TRY(rollback_pending_run(connection, session, *input.request_id));
          return json::Value();
        }
      },
      input.action.value);
}

}  // namespace data::agent_session::sdk
