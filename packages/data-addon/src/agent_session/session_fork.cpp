// Fork source read and fork publication. The publication writes the new session's log records
// before its transaction commits; when it fails, those bytes belong to a session id without a
// row, and the dispatch removes them (discard_unpublished_log).
#include "agent_session/session_fork.h"

#include <algorithm>

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "agent_session/session_read.h"
#include "agent_session/session_records.h"
#include "agent_session/session_sdk.h"
#include "agent_session/session_turns.h"
#include "base/ids.h"

namespace data::agent_session {
namespace {

// The order is the exact reverse of the newest-turn lookup in read_fork_source, so the last row
// here is the turn the fork starts after. The id breaks ties between turns with equal started_at.
constexpr std::string_view kTurnsOldestFirst =
    "SELECT id,request_id,status,error_code,pause_reason,pause_message,budget_reason,started_at,ended_at,(SELECT "
    "start_input_json FROM novel_agent_run_checkpoints c WHERE c.request_id=novel_agent_session_turns.request_id AND "
    "c.session_id=novel_agent_session_turns.session_id) AS start_input_json FROM novel_agent_session_turns WHERE "
    "session_id=? ORDER BY started_at ASC,id ASC";

// An empty result from integer_member is bound as SQL NULL, so it does not fail the copy.
SqlValue integer_or_null(const json::Value& row, std::string_view name) {
  auto value = integer_member(row, name);
  return value ? SqlValue(*value) : SqlValue(SqlNull{});
}

// Everything of the publication after BEGIN; the caller commits or rolls back.
Result<json::Value> publish_in_transaction(SessionStoreContext& store, const ForkInput& input,
                                           const std::string& new_session_id) {
  // The source is read again under the write lock that publish_fork already holds, so nothing can
  // change between the hash comparison and the inserts below.
  ForkSource source = TRY(read_fork_source(store, input.session_id, input.turn_id));
  // The hash covers items, memory and log_bytes only. If log_bytes was 4096 at the host's read and
  // is 5000 now, the fork is refused; a changed reference_mode alone passes, and the new session
  // takes the current one.
  if (source.source_hash != input.expected_source_hash) return fail(precondition_failed_error());

  CreateInput create;
  create.title = input.title;
  create.reference_mode = TRY(text_column(source.row, "reference_mode"));
  // Anything but an array of strings ends the publication here, before its first insert.
  json::Value ids = TRY(json_column(source.row, "reference_work_ids_json"));
  if (!ids.is_array()) return fail(std::string(error_codes::kInvalidJson), "invalid type: expected a sequence of strings");
  for (const json::Value& id : *ids.as_array()) {
    if (!id.is_string()) return fail(std::string(error_codes::kInvalidJson), "invalid type: expected a string");
    create.reference_work_ids.push_back(*id.as_string());
  }
  if (const std::string* context = string_member(source.row, "context_document_json")) create.context_json = *context;
  create.now = input.now;
  // The session row has to exist before any log write: write_turn_log and open_log take the append
  // position from its log_bytes and fail with kSessionNotFound without it.
  TRY(insert_session(store.connection, new_session_id, create));

  auto turns = TRY(query_row_objects(store.connection, kTurnsOldestFirst, {input.session_id}));
  std::vector<std::string> new_ids;
  for (size_t i = 0; i < turns.size(); ++i) new_ids.push_back(new_uuid_v4());
  // Turn i receives the i-th smallest new id. Two turns that both started at 100 are ordered by id
  // alone, so unsorted random ids could swap them in the fork.
  std::sort(new_ids.begin(), new_ids.end());
  const LogStore logs = log_store(store);
  for (size_t i = 0; i < turns.size(); ++i) {
    const json::Value& turn = turns[i];
    const std::string old_id = TRY(text_column(turn, "id"));
    json::Object checkpoint = TRY(read_checkpoint_record(logs, input.session_id, old_id));
    // The copied body keeps its other members, but its checkpoint_json becomes null.
    checkpoint.insert("checkpoint_json", json::Value());
    std::vector<json::Value> entries = TRY(read_turn_entries(logs, input.session_id, old_id));
    // A finished turn can still hold entries marked as open; an assistant entry left "streaming"
    // becomes "interrupted" and a tool entry left "running" becomes "failed".
    settle_open_entries(entries);
    const std::string status = TRY(text_column(turn, "status"));
    const std::string* error_code = string_member(turn, "error_code");
    // This row must precede the log write, which looks the turn up by id and session and otherwise
    // fails with kTurnNotFound. The copy gets its own request id, and pause, budget, billing and
    // call counts start empty.
    TRY(execute(store.connection,
                "INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,error_code,pause_reason,"
                "pause_message,budget_reason,billing_json,model_calls,tool_calls,started_at,ended_at) "
                "VALUES(?,?,?,?,?,NULL,NULL,NULL,NULL,0,0,?,?)",
                {new_ids[i], new_session_id, new_uuid_v4(), status,
                 error_code ? SqlValue(*error_code) : SqlValue(SqlNull{}), integer_or_null(turn, "started_at"),
                 integer_or_null(turn, "ended_at")}));
    // Each call moves the new session's log_bytes forward: if the first turn's records take 500
    // bytes from offset 0, the second turn's start at 500.
    TRY(write_turn_records(logs, new_session_id, new_ids[i], std::move(checkpoint), std::move(entries)));
  }
  // The items come from the caller's history, not from the source items read above.
  TRY(sdk::replace_items(store.connection, new_session_id, input.history));
  // A source without a memory row selects nothing, so the fork gets no memory row either.
  TRY(execute(store.connection,
              "INSERT INTO novel_agent_session_memories(session_id,memory_markdown,updated_at) SELECT "
              "?,memory_markdown,? FROM novel_agent_session_memories WHERE session_id=?",
              {new_session_id, input.now, input.session_id}));
  // The reply is read before COMMIT on the same connection, so it sees the new rows, and a failed
  // read still undoes the whole fork.
  return read_session(store, ReadInput{new_session_id, std::nullopt, false, input.now}, false);
}

}  // namespace

// Opens no transaction of its own; publish_fork calls it inside one.
Result<ForkSource> read_fork_source(SessionStoreContext& store, std::string_view session_id, std::string_view turn_id) {
  const std::string session(session_id);
  auto row = TRY(query_row_object(store.connection, "SELECT * FROM novel_agent_sessions WHERE id=?", {session}));
  if (!row) return fail(std::string(codes::kForkSessionNotFound));
  // One row from any of the three tables is enough to refuse; the selected 1 only signals
  // presence.
  if (TRY(query_value(store.connection,
                      "SELECT 1 FROM novel_agent_session_turns WHERE session_id=? AND status IN('running','paused') "
                      "UNION ALL SELECT 1 FROM novel_agent_session_pending_runs WHERE session_id=? UNION ALL SELECT 1 "
                      "FROM novel_agent_run_checkpoints WHERE session_id=? LIMIT 1",
                      {session, session, session}))) {
    return fail(std::string(codes::kSessionInProgress));
  }
  auto newest = TRY(query_value(store.connection,
                                "SELECT id FROM novel_agent_session_turns WHERE session_id=? ORDER BY started_at DESC,id "
                                "DESC LIMIT 1",
                                {session}));
  // With turns t1 and then t2, only t2 is accepted. A session without turns has no boundary and is
  // refused too.
  if (!newest || !std::holds_alternative<std::string>(*newest) || std::get<std::string>(*newest) != turn_id) {
    return fail(std::string(codes::kForkBoundaryInvalid));
  }
  std::vector<json::Value> items = TRY(sdk::read_all_items(store.connection, session));
  auto memory = TRY(read_memory_markdown(store.connection, session));

  ForkSource source;
  source.items = json::Value(json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
  source.memory = memory ? json::Value(std::move(*memory)) : json::Value();
  // Both the host's read and the publication hash through this code, so a change to these members
  // or their text form makes hashes handed out earlier fail the comparison.
  json::Object hashed;
  hashed.insert("items", source.items);
  hashed.insert("memory", source.memory);
  const json::Value* log_bytes = row->get("log_bytes");
  hashed.insert("logBytes", log_bytes ? *log_bytes : json::Value());
  source.source_hash = sha256_hex(to_json_text(json::Value(std::move(hashed))));
  // The row is moved last because log_bytes points into it.
  source.row = std::move(*row);
  return source;
}

Result<json::Value> fork_source_read(SessionStoreContext& store, const ForkSourceInput& input) {
  ForkSource source = TRY(read_fork_source(store, input.session_id, input.turn_id));
  auto rows = TRY(query_row_objects(store.connection, "SELECT id FROM novel_agent_session_turns WHERE session_id=?",
                                    {input.session_id}));
  std::vector<std::string> ids;
  for (const json::Value& row : rows) ids.push_back(TRY(text_column(row, "id")));
  // The bodies are read only for their checks (index range, checksum, turn identity) and then
  // dropped; one missing or damaged body refuses the whole read.
  for (const std::string& id : ids) TRY(read_turn_body(log_store(store), input.session_id, id));
  TRY(verify_transcripts_readable(store, input.session_id, ids));
  json::Object reply;
  reply.insert("items", std::move(source.items));
  reply.insert("memory", std::move(source.memory));
  reply.insert("sourceHash", json::Value(std::move(source.source_hash)));
  return json::Value(std::move(reply));
}

Result<json::Value> publish_fork(SessionStoreContext& store, const ForkInput& input, const std::string& new_session_id) {
  if (auto begun = store.connection.exec("BEGIN IMMEDIATE"); !begun) return fail(sqlite::to_data_error(begun.error()));
  auto value = publish_in_transaction(store, input, new_session_id);
  if (!value) {
    // SQLite can end a transaction itself on some errors, hence the test. The rollback's own
    // result is ignored so that the first error is the one returned.
    if (store.connection.in_transaction()) (void)store.connection.exec("ROLLBACK");
    return value;
  }
  // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN on this connection
  // would fail without the rollback.
  if (auto committed = store.connection.exec("COMMIT"); !committed) {
    if (store.connection.in_transaction()) (void)store.connection.exec("ROLLBACK");
    return fail(sqlite::to_data_error(committed.error()));
  }
  return value;
}

}  // namespace data::agent_session
