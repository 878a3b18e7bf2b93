// Turn operations and helpers. A turn's words (body, transcript) live in the session log; the
// row keeps scheduling and counters only. The expected-state checks run after the session's
// lease is taken and inside the operation's transaction, so the snapshot the host acted on
// cannot change between the check and the writes.
#include "agent_session/session_turns.h"

#include "agent_session/composer_drafts.h"
#include "agent_session/session_queries.h"
#include "agent_session/session_sdk.h"
#include "base/ids.h"
#include "base/json_equal.h"
#include "formats/text.h"
#include "locks/task_lease.h"

namespace data::agent_session {
namespace {

// 33,554,432 bytes is 32 MiB. read_continuation compares it with the stored size of the log
// records, summed over turns from newest to oldest.
constexpr uint64_t kContinuationBudget = 33'554'432;
// Starts with a full stop because terminal_items glues it straight onto the JSON text of the
// outcome, closing the sentence "The run ended with {...}".
constexpr std::string_view kUnfinishedNote =
    ". The task is unfinished. Retain the original request and settled results; inspect current state before "
    "repeating writes whose effects are unknown.";

SqlValue optional_text(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(SqlNull{});
}

// Treats an absent member and a stored null alike, so callers can compare or copy without a
// presence test. The result is a reference into the row or to the static null, so the row must
// outlive its use.
const json::Value& member_or_null(const json::Value& row, std::string_view name) {
  static const json::Value kNull;
  const json::Value* v = row.get(name);
  return v ? *v : kNull;
}

// The number of changed rows is not looked at, so an id without a session row changes nothing and
// still succeeds.
Result<void> touch_session(sqlite::Connection& connection, std::string_view session_id, int64_t now) {
  TRY(execute(connection, "UPDATE novel_agent_sessions SET updated_at=? WHERE id=?", {now, std::string(session_id)}));
  return {};
}

json::Value array_of(std::vector<json::Value> values) {
  return json::Value(json::Array(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
}

// The session's lease, taken for this process. A lease this call took (rather than found
// already held here) is given back when the operation is refused before it writes anything.
struct LeaseClaim {
  // True only when this process did not hold the lease before the claim; release_unused_claim acts
  // on nothing else.
  bool newly_taken = false;
};

// Asks the registry whether this process already holds the lease before trying to acquire it.
// Afterwards the two cases look the same, and a refused operation could then give back a lease
// that a live run of this process still depends on.
Result<LeaseClaim> claim_session_lease(SessionStoreContext& store, std::string_view session_id) {
  const std::string path = task_lease::name(store.lease_folder, task_lease::kAgentSession, session_id);
  bool held_before = false;
  {
    // The inner block ends the registry guard's life before try_acquire is called.
    auto registry = TRY(task_lease::lock_registry());
    held_before = registry.holds(path);
  }
  // A plain false means the lease could not be had and becomes the session-in-progress error; a
  // failure of the attempt itself is passed on as it is.
  if (!TRY(task_lease::try_acquire(store.lease_folder, task_lease::kAgentSession, session_id))) {
    return fail(std::string(codes::kSessionInProgress));
  }
  return LeaseClaim{!held_before};
}

// The result of the release is dropped on purpose, so the caller still returns the error that
// caused the refusal.
void release_unused_claim(SessionStoreContext& store, const LeaseClaim& claim, std::string_view session_id) {
  if (claim.newly_taken) (void)task_lease::release(store.lease_folder, task_lease::kAgentSession, session_id);
}

bool is_kind(const json::Value& entry, std::string_view kind) {
  const std::string* k = string_member(entry, "kind");
  return k && *k == kind;
}

}  // namespace

// Turns the empty answer of find_turn_id into the turn-not-found error, so callers that need a
// turn can use the id without a further check.
Result<std::string> turn_id_for_request(sqlite::Connection& connection, std::string_view session_id,
                                        std::string_view request_id) {
  auto id = TRY(find_turn_id(connection, session_id, request_id));
  if (!id) return fail(std::string(codes::kTurnNotFound));
  return std::move(*id);
}

// Rewrites the whole transcript: n entries go to positions 0 to n-1 with length n. turn_checkpoint
// differs in that it sends just the changed positions. The body is passed on only when a patch is
// given, and the patch is a shallow merge over the stored body, so members it does not name, such
// as "prompt", are kept.
Result<void> update_turn_log(SessionStoreContext& store, std::string_view session_id, std::string_view request_id,
                             std::vector<json::Value> entries, const std::optional<json::Value>& body_patch_value) {
  const std::string turn_id = TRY(turn_id_for_request(store.connection, session_id, request_id));
  TranscriptWrite transcript;
  transcript.length = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) transcript.entries.push_back({static_cast<int64_t>(i), std::move(entries[i])});
  std::optional<json::Value> body;
  if (body_patch_value) {
    TurnBody stored = TRY(read_turn_body(log_store(store), session_id, turn_id));
    json::Object* object = stored.value.as_object();
    const json::Object* patch = body_patch_value->as_object();
    // Both sides must be objects. The check comes before the write, so a malformed body or patch
    // leaves the log as it was.
    if (object == nullptr || patch == nullptr) return fail(session_invalid_error());
    // A null in the patch is stored as a null member; it does not remove the member.
    for (const auto& member : *patch) object->insert(member.key, member.value);
    body = std::move(stored.value);
  }
  return write_turn_log(TurnLogWrite{log_store(store), std::string(session_id), turn_id, std::move(body),
                                     std::move(transcript)});
}

// Adds the pause to the transcript at most once for the same open pause, so a turn whose host
// already wrote the marker gets no second one. A null reason means there is no pause to record. A
// message that is empty or not a string counts as no message, and the entry then has no "message"
// member.
void append_pause_marker(std::vector<json::Value>& transcript, const json::Value& reason, const json::Value& message) {
  if (reason.is_null()) return;
  const bool has_message = message.as_string() && !message.as_string()->empty();
  if (!transcript.empty()) {
    const json::Value& last = transcript.back();
    // Only the last entry is compared, and only while it has no "resolution". A turn that paused
    // for a reason, was resumed and paused again for the same reason therefore gets a new marker.
    if (is_kind(last, "pause") && !last.get("resolution") && json_equal(member_or_null(last, "reason"), reason)) {
      const json::Value* stored_message = last.get("message");
      // With a message, the stored one must be equal; without one, the stored entry must have none
      // either. A marker with the message "limit" and a new pause without a message are thus
      // different, and a second entry is added.
      const bool same = has_message ? stored_message && json_equal(*stored_message, message) : stored_message == nullptr;
      if (same) return;
    }
  }
  json::Object entry;
  entry.insert("kind", json::Value("pause"));
  entry.insert("reason", reason);
  if (has_message) entry.insert("message", message);
  transcript.emplace_back(std::move(entry));
}

// Closes entries that were still in progress when the run stopped, as nothing will complete them
// later. A streaming assistant entry becomes "interrupted"; a running tool becomes "failed" with
// detail.outcome "interrupted", which sets it apart from a tool that failed by itself. Other
// entries stay unchanged, so a second call has no further effect.
void settle_interrupted_entries(std::vector<json::Value>& transcript) {
  for (json::Value& entry : transcript) {
    json::Object* object = entry.as_object();
    if (object == nullptr) continue;
    // Points at the status inside the entry, so it must not be read again once the insert below
    // has replaced that member.
    const std::string* status = string_member(entry, "status");
    if (status == nullptr) continue;
    if (is_kind(entry, "assistant") && *status == "streaming") {
      object->insert("status", json::Value("interrupted"));
    } else if (is_kind(entry, "tool") && *status == "running") {
      object->insert("status", json::Value("failed"));
      json::Value* detail = object->find("detail");
      // A missing or null detail is replaced by an empty object to hold the outcome. A detail of
      // another type, such as a string, is kept as it is and gets no outcome.
      if (detail == nullptr || detail->is_null()) detail = &object->insert("detail", json::Value::object());
      if (json::Object* d = detail->as_object()) d->insert("outcome", json::Value("interrupted"));
    }
  }
}

// Saves in one of three ways. Without an SDK state, only the runtime state of an existing
// checkpoint changes. With one, both states are updated. If no row exists yet, a row is inserted,
// which also needs the start input. An existing row keeps its start input even when the caller
// passes another; turn_resume is the place that rewrites it.
Result<void> save_run_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                 std::string_view request_id, const std::optional<json::Value>& start_input,
                                 const std::optional<std::string>& sdk_state, const json::Value& runtime_state,
                                 int64_t now) {
  const std::string runtime = to_json_text(runtime_state);
  const std::string session(session_id);
  const std::string request(request_id);
  if (!sdk_state) {
    // Zero changed rows means that no earlier save supplied an SDK state for this request, so
    // there is nothing this runtime state could belong to.
    if (TRY(execute(connection,
                    "UPDATE novel_agent_run_checkpoints SET runtime_state_json=?,updated_at=? WHERE session_id=? AND "
                    "request_id=?",
                    {runtime, now, session, request})) == 0) {
      return fail(std::string(codes::kCheckpointMissing));
    }
    return {};
  }
  if (TRY(execute(connection,
                  "UPDATE novel_agent_run_checkpoints SET sdk_state_json=?,runtime_state_json=?,updated_at=? WHERE "
                  "session_id=? AND request_id=?",
                  {*sdk_state, runtime, now, session, request})) == 1) {
    return {};
  }
  // The first save of a run must carry the start input, since a later resume reads it back from
  // this row.
  if (!start_input) return fail(std::string(codes::kCheckpointMissing));
  TRY(execute(connection,
              "INSERT INTO novel_agent_run_checkpoints(request_id,session_id,start_input_json,sdk_state_json,"
              "runtime_state_json,updated_at) VALUES(?,?,?,?,?,?)",
              {request, session, to_json_text(*start_input), *sdk_state, runtime, now}));
  return {};
}

// Builds the snapshot that the host hands back as its expected state: the size of the log, the
// paused turns, and the running turns that have a checkpoint. Because the size is included, a
// change of the log's byte count alone makes an older snapshot stale. Adding a column or changing
// the order here changes what check_expected_paused compares.
Result<json::Value> recoverable_state(sqlite::Connection& connection, std::string_view session_id,
                                      const std::optional<std::string>& request_id) {
  auto log_bytes = TRY(read_log_bytes(connection, session_id));
  auto turns = TRY(query_row_objects(
      connection,
      "SELECT t.id,t.status,t.request_id,t.pause_reason,t.pause_message,t.model_calls,t.tool_calls,c.start_input_json "
      "FROM novel_agent_session_turns t LEFT JOIN novel_agent_run_checkpoints c ON c.session_id=t.session_id AND "
      "c.request_id=t.request_id WHERE t.session_id=? AND (t.status='paused' OR (t.status='running' AND c.request_id "
      "IS NOT NULL)) AND (? IS NULL OR t.request_id=?) ORDER BY t.id",
      {std::string(session_id), optional_text(request_id), optional_text(request_id)}));
  json::Object snapshot;
  snapshot.insert("logBytes", log_bytes ? json::Value(static_cast<long long>(*log_bytes)) : json::Value());
  snapshot.insert("turns", array_of(std::move(turns)));
  return json::Value(std::move(snapshot));
}

// Recomputes the snapshot and requires it to equal the host's copy. The request filter must be the
// one the host's snapshot was read with: a snapshot of one request does not match a session-wide
// one if the session has other recoverable turns.
Result<void> check_expected_paused(sqlite::Connection& connection, std::string_view session_id,
                                   const std::optional<std::string>& request_id, const json::Value& expected) {
  json::Value current = TRY(recoverable_state(connection, session_id, request_id));
  if (!json_equal(current, expected)) return fail(precondition_failed_error());
  return {};
}

// Trimming serves only the test for blank text; the memory is stored with its white space. Each
// session has one row, which a later call overwrites.
Result<void> upsert_memory(sqlite::Connection& connection, std::string_view session_id, const std::string& memory,
                           int64_t now) {
  if (text::trim_white_space(memory).empty()) return fail(std::string(codes::kMemoryInvalid));
  TRY(execute(connection,
              "INSERT INTO novel_agent_session_memories(session_id,memory_markdown,updated_at) VALUES(?,?,?) ON "
              "CONFLICT(session_id) DO UPDATE SET memory_markdown=excluded.memory_markdown,updated_at=excluded.updated_at",
              {std::string(session_id), memory, now}));
  return {};
}

// Reduces a finished run to what the model history keeps: the prompt, the later user messages in
// order, and one assistant answer. Prompt "A", a transcript with a tool entry and a user entry
// "B", and a completed run with response "C" give user A, user B, assistant C.
Result<std::vector<json::Value>> terminal_items(const json::Value& body, const std::vector<json::Value>& transcript,
                                                std::string_view status, const std::optional<std::string>& error_code,
                                                const std::optional<std::string>& response) {
  const std::string* prompt = string_member(body, "prompt");
  if (prompt == nullptr) return fail(session_invalid_error());
  std::vector<json::Value> items;
  auto user_item = [](const std::string& text) {
    json::Object item;
    item.insert("role", json::Value("user"));
    item.insert("content", json::Value(text));
    return json::Value(std::move(item));
  };
  items.push_back(user_item(*prompt));
  for (const json::Value& entry : transcript) {
    // Assistant, tool and pause entries are left out; the single answer below stands for them.
    if (!is_kind(entry, "user")) continue;
    const std::string* text = string_member(entry, "text");
    if (text == nullptr) return fail(session_invalid_error());
    items.push_back(user_item(*text));
  }
  std::string answer;
  // A completed run without a response also takes the other branch, so the history still ends with
  // an assistant item.
  if (status == "completed" && response) {
    answer = *response;
  } else {
    json::Object outcome;
    outcome.insert("status", json::Value(std::string(status)));
    outcome.insert("errorCode", error_code ? json::Value(*error_code) : json::Value());
    answer = "The run ended with " + to_json_text(json::Value(std::move(outcome))) + std::string(kUnfinishedNote);
  }
  json::Object text_part;
  text_part.insert("type", json::Value("output_text"));
  text_part.insert("text", json::Value(std::move(answer)));
  json::Object assistant;
  assistant.insert("role", json::Value("assistant"));
  // This is the status of the message item and not of the run; it is "completed" for failed and
  // canceled runs too, whose real status is in the answer text.
  assistant.insert("status", json::Value("completed"));
  assistant.insert("content", json::Value(json::Array{json::Value(std::move(text_part))}));
  items.emplace_back(std::move(assistant));
  return items;
}

// Shared end of a run, used by turn_finish and by close_paused_turns. The row is updated first, so
// an unknown request fails before the log or the history is touched. The steps after it rely on
// the caller's transaction: when one fails, the earlier writes have to be rolled back with it.
Result<void> finish_turn(SessionStoreContext& store, const FinishRecord& finish) {
  sqlite::Connection& connection = store.connection;
  // No status is required here, unlike in the checkpoint and pause updates, because
  // close_paused_turns finishes turns that are paused and not running.
  const int64_t changed = TRY(execute(
      connection,
      "UPDATE novel_agent_session_turns SET status=?,error_code=?,pause_reason=NULL,pause_message=NULL,budget_reason=?,"
      "model_calls=?,tool_calls=?,ended_at=? WHERE session_id=? AND request_id=?",
      {finish.status, optional_text(finish.error_code), optional_text(finish.budget_reason), finish.model_calls,
       finish.tool_calls, finish.now, finish.session_id, finish.request_id}));
  if (changed == 0) return fail(std::string(codes::kTurnNotFound));

  json::Object patch;
  patch.insert("response", finish.response ? json::Value(*finish.response) : json::Value());
  patch.insert("summary", finish.summary ? json::Value(*finish.summary) : json::Value());
  // The checkpoint is stored as JSON text inside the body, not as a nested object;
  // close_paused_turns parses it again with json_column.
  patch.insert("checkpoint_json", finish.checkpoint.is_null() ? json::Value() : json::Value(to_json_text(finish.checkpoint)));
  TRY(update_turn_log(store, finish.session_id, finish.request_id, finish.transcript, json::Value(std::move(patch))));
  // Without this row plan_resume finds nothing to continue, so a finished run cannot be resumed.
  TRY(execute(connection, "DELETE FROM novel_agent_run_checkpoints WHERE session_id=? AND request_id=?",
              {finish.session_id, finish.request_id}));
  // Memory from a run that failed or was canceled is ignored. For a completed run, blank memory
  // fails the whole finish.
  if (finish.status == "completed" && finish.session_memory) {
    TRY(upsert_memory(connection, finish.session_id, *finish.session_memory, finish.now));
  }
  std::vector<json::Value> items;
  // Items given by the caller win, even when the list is empty. Otherwise they are built from the
  // stored body, which is read again here because the prompt is not part of the finish record.
  if (finish.terminal_items) {
    items = *finish.terminal_items;
  } else {
    const std::string turn_id = TRY(turn_id_for_request(connection, finish.session_id, finish.request_id));
    TurnBody body = TRY(read_turn_body(log_store(store), finish.session_id, turn_id));
    items = TRY(terminal_items(body.value, finish.transcript, finish.status, finish.error_code, finish.response));
  }
  TRY(sdk::settle_run_items(connection, finish.session_id, finish.request_id, items, finish.replace_history));
  return touch_session(connection, finish.session_id, finish.now);
}

// Cancels the paused turns of the session, or just the one of the given request, and returns the
// request id and start input of each. An empty array means none was paused.
Result<json::Value> close_paused_turns(SessionStoreContext& store, std::string_view session_id,
                                       const std::optional<std::string>& request_id, int64_t now) {
  // The rows are collected before the loop because finish_turn clears the pause columns and
  // deletes the checkpoint row. The pause marker and the returned start input both come from this
  // earlier copy.
  auto rows = TRY(query_row_objects(
      store.connection,
      "SELECT t.id,t.request_id,t.pause_reason,t.pause_message,t.model_calls,t.tool_calls,c.start_input_json FROM "
      "novel_agent_session_turns t LEFT JOIN novel_agent_run_checkpoints c ON c.session_id=t.session_id AND "
      "c.request_id=t.request_id WHERE t.session_id=? AND t.status='paused' AND (? IS NULL OR t.request_id=?)",
      {std::string(session_id), optional_text(request_id), optional_text(request_id)}));
  json::Array closed;
  for (const json::Value& row : rows) {
    const std::string turn_id = TRY(text_column(row, "id"));
    const std::string request = TRY(text_column(row, "request_id"));
    TurnBody body = TRY(read_turn_body(log_store(store), session_id, turn_id));
    std::vector<json::Value> transcript = TRY(read_transcript(log_store(store), session_id, turn_id)).entries;
    append_pause_marker(transcript, member_or_null(row, "pause_reason"), member_or_null(row, "pause_message"));
    settle_interrupted_entries(transcript);
    // A turn paused by reconciliation never had its checkpoint written into its body: no
    // member reads as no checkpoint, so such a turn can still be closed.
    json::Value checkpoint;
    if (body.value.as_object() == nullptr) return fail(session_invalid_error());
    if (body.value.get("checkpoint_json")) checkpoint = TRY(json_column(body.value, "checkpoint_json"));
    auto model_calls = integer_member(row, "model_calls");
    auto tool_calls = integer_member(row, "tool_calls");
    // The counters are required because finish_turn writes them back; a default of 0 would wipe
    // out the usage recorded for the turn.
    if (!model_calls || !tool_calls) return fail(session_invalid_error());
    FinishRecord finish;
    finish.session_id = std::string(session_id);
    finish.request_id = request;
    finish.status = "canceled";
    finish.error_code = "canceled";
    finish.model_calls = *model_calls;
    finish.tool_calls = *tool_calls;
    finish.now = now;
    finish.checkpoint = std::move(checkpoint);
    finish.transcript = std::move(transcript);
    // No response and no terminal items are set, so the history gets the prompt, the user messages
    // and an answer naming the status "canceled" with the unfinished-task note.
    TRY(finish_turn(store, finish));
    json::Object entry;
    entry.insert("requestId", json::Value(request));
    entry.insert("startInput", TRY(json_column(row, "start_input_json")));
    closed.emplace_back(std::move(entry));
  }
  return json::Value(std::move(closed));
}

// Finds the pending runs to treat as live. While the session's lease is held, that is all of them.
// Otherwise a run counts only if it has a turn that is not among the known ones. With the lease
// free, runs a (turn t1), b (turn t2) and c (no turn), and t1 known, the result is b alone.
Result<std::set<std::string>> active_run_request_ids(SessionStoreContext& store, std::string_view session_id,
                                                     const std::set<std::string>& known_turn_ids) {
  const bool held = TRY(task_lease::is_held(store.lease_folder, task_lease::kAgentSession, session_id));
  auto rows = TRY(query_row_objects(store.connection, sdk::kPendingRunStatusQuery, {std::string(session_id)}));
  std::set<std::string> live;
  for (const json::Value& row : rows) {
    if (!held) {
      const std::string* turn = string_member(row, "turn_id");
      // The query uses a left join, so a pending run without a turn row arrives here with a null
      // turn id.
      if (turn == nullptr || known_turn_ids.contains(*turn)) continue;
    }
    live.insert(TRY(text_column(row, "request_id")));
  }
  return live;
}

// Compares the row and the recovery guard the host saw with the current ones.
Result<void> check_recovery_guard(const json::Value& expected, const json::Value& current) {
  if (expected.is_null()) return fail(precondition_failed_error());
  const json::Value& guard = member_or_null(expected, "recoveryGuard");
  // Rejected before the comparison, because member_or_null would make a missing guard equal to a
  // current state that has none either.
  if (guard.is_null()) return fail(precondition_failed_error());
  if (!json_equal(member_or_null(expected, "row"), member_or_null(current, "row")) ||
      !json_equal(guard, member_or_null(current, "recoveryGuard"))) {
    return fail(precondition_failed_error());
  }
  return {};
}

// Reads each transcript page by page towards position 0 and discards the entries; only a read
// error matters, and it is returned to the caller. Paging means that a long transcript is never
// held in memory as a whole here.
Result<void> verify_transcripts_readable(SessionStoreContext& store, std::string_view session_id,
                                         const std::vector<std::string>& turn_ids) {
  for (const std::string& turn_id : turn_ids) {
    std::optional<int64_t> before;
    for (;;) {
      TranscriptPage page = TRY(read_transcript_page(log_store(store), session_id, turn_id, before,
                                                     kTranscriptPageLimit, kTranscriptPageBytes));
      // Position 0 is the first entry, so nothing can precede it. The test for an empty page ends
      // the loop for a turn without entries.
      if (page.entries.empty() || page.oldest_position == 0) break;
      before = page.oldest_position;
    }
  }
  return {};
}

// Collects earlier turns, newest first, up to and including the most recent completed one or until
// the byte budget is used up. Unfinished turns of 10, 20 and 5 MiB give running totals of 10, 30
// and 35 MiB, so the first two are returned and the third is left out.
Result<json::Value> read_continuation(SessionStoreContext& store, const ContinuationInput& input) {
  auto rows = TRY(query_row_objects(store.connection,
                                    "SELECT id,status,error_code,started_at FROM novel_agent_session_turns WHERE "
                                    "session_id=? AND request_id!=? ORDER BY started_at DESC,id DESC",
                                    {input.session_id, input.excluded_request_id}));
  json::Array result;
  uint64_t total = 0;
  for (json::Value& row : rows) {
    const std::string turn_id = TRY(text_column(row, "id"));
    // The size comes from the index before any log data is read, so a turn that exceeds the budget
    // is not loaded first. A turn without records sums to 0.
    auto size = TRY(query_value(store.connection,
                                "SELECT COALESCE(SUM(byte_length),0) FROM novel_agent_session_log_records WHERE turn_id=?",
                                {turn_id}));
    if (!size || !std::holds_alternative<int64_t>(*size) || std::get<int64_t>(*size) < 0) {
      return fail(log_index_invalid_error());
    }
    const auto bytes = static_cast<uint64_t>(std::get<int64_t>(*size));
    // Stops at the maximum instead of wrapping around, since a wrapped total would look small and
    // let further turns through.
    total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
    // The newest turn is exempt: one of 40 MiB is still returned, and the check at the end of the
    // loop then stops after it.
    if (!result.empty() && total > kContinuationBudget) break;
    TurnBody body = TRY(read_turn_body(log_store(store), input.session_id, turn_id));
    Transcript transcript = TRY(read_transcript(log_store(store), input.session_id, turn_id));
    const std::string* status = string_member(row, "status");
    // Worked out before the row is moved into the entry, because the status pointer refers to text
    // inside that row.
    const bool completed = status && *status == "completed";
    json::Object entry;
    entry.insert("row", std::move(row));
    entry.insert("body", std::move(body.value));
    entry.insert("transcript", array_of(std::move(transcript.entries)));
    result.emplace_back(std::move(entry));
    if (total >= kContinuationBudget || completed) break;
  }
  return json::Value(std::move(result));
}

// Returns the turns with their logs and, as "expected", the very snapshot they came from. The host
// passes it back to turn_resume or turn_close_paused with the same request filter. Running turns
// that have a checkpoint are listed as well as paused ones.
Result<json::Value> read_paused_turns(SessionStoreContext& store, const PausedReadInput& input) {
  json::Value snapshot = TRY(recoverable_state(store.connection, input.session_id, input.request_id));
  const json::Value* turns = snapshot.get("turns");
  if (turns == nullptr || !turns->is_array()) return fail(session_invalid_error());
  json::Array result;
  for (const json::Value& turn : *turns->as_array()) {
    const std::string turn_id = TRY(text_column(turn, "id"));
    TurnBody body = TRY(read_turn_body(log_store(store), input.session_id, turn_id));
    Transcript transcript = TRY(read_transcript(log_store(store), input.session_id, turn_id));
    json::Object entry;
    // Copied and not moved, because the snapshot must stay whole to be returned as "expected"
    // after the loop.
    entry.insert("metadata", turn);
    entry.insert("body", std::move(body.value));
    entry.insert("transcript", array_of(std::move(transcript.entries)));
    result.emplace_back(std::move(entry));
  }
  json::Object reply;
  reply.insert("expected", std::move(snapshot));
  reply.insert("turns", json::Value(std::move(result)));
  return json::Value(std::move(reply));
}

// Yields a checkpoint only while its turn is paused. A running turn's checkpoint gives null, the
// same answer as none at all.
Result<json::Value> read_run_checkpoint(sqlite::Connection& connection, const RunInput& input) {
  auto row = TRY(query_row_object(
      connection,
      "SELECT c.request_id,c.session_id,c.start_input_json,c.sdk_state_json,c.runtime_state_json,t.pause_reason,"
      "t.pause_message FROM novel_agent_run_checkpoints c JOIN novel_agent_session_turns t ON "
      "t.session_id=c.session_id AND t.request_id=c.request_id WHERE c.session_id=? AND c.request_id=? AND "
      "t.status='paused'",
      {input.session_id, input.request_id}));
  return row ? std::move(*row) : json::Value();
}

// Describes the latest turn of each session. A session without turns appears in neither list, so
// the reply can hold fewer entries than the ids asked for.
Result<json::Value> read_digests(SessionStoreContext& store, const DigestsInput& input) {
  json::Array items;
  json::Array warnings;
  for (const std::string& session_id : input.session_ids) {
    auto latest = TRY(query_row_object(store.connection,
                                       "SELECT id,error_code,pause_message FROM novel_agent_session_turns WHERE "
                                       "session_id=? ORDER BY started_at DESC,id DESC LIMIT 1",
                                       {session_id}));
    if (!latest) continue;
    const std::string turn_id = TRY(text_column(*latest, "id"));
    // Not wrapped in TRY, so one unreadable body becomes a warning and the other sessions still
    // get their digest. Failing queries do end the whole call.
    auto body = read_turn_body(log_store(store), session_id, turn_id);
    if (!body) {
      json::Object warning;
      warning.insert("sessionId", json::Value(session_id));
      warning.insert("errorCode", json::Value(body.error().error_code));
      warning.insert("message", body.error().message ? json::Value(*body.error().message) : json::Value());
      warnings.emplace_back(std::move(warning));
      continue;
    }
    json::Object item;
    item.insert("sessionId", json::Value(session_id));
    item.insert("body", std::move(body->value));
    item.insert("errorCode", member_or_null(*latest, "error_code"));
    item.insert("pauseMessage", member_or_null(*latest, "pause_message"));
    items.emplace_back(std::move(item));
  }
  json::Object reply;
  reply.insert("items", json::Value(std::move(items)));
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

// Starts a run in a fixed order: claim the lease, check the host's snapshot, settle abandoned
// runs, cancel paused turns, clean the history, then create the new turn and its pending run. Null
// means the session does not exist.
Result<json::Value> turn_begin(SessionStoreContext& store, const BeginInput& input) {
  sqlite::Connection& connection = store.connection;
  // A session that does not exist gets no lease file: the host may send any id, and a lease
  // file would stay behind for it. Under "BEGIN IMMEDIATE" the row cannot vanish before the
  // check below repeats the question.
  if (!TRY(query_value(connection, "SELECT 1 FROM novel_agent_sessions WHERE id=?", {input.session_id}))) {
    return json::Value();
  }
  const LeaseClaim claim = TRY(claim_session_lease(store, input.session_id));
  // Checked without a request filter, so the host must have seen every recoverable turn of the
  // session, as all the paused ones are about to be canceled. It runs before reconciliation, which
  // may itself change the turns being compared.
  if (auto checked = check_expected_paused(connection, input.session_id, std::nullopt, input.expected_paused); !checked) {
    release_unused_claim(store, claim, input.session_id);
    return fail(std::move(checked).error());
  }
  TRY(sdk::reconcile_pending_runs(connection, input.session_id, {input.request_id}, input.now));
  if (!TRY(query_value(connection, "SELECT 1 FROM novel_agent_sessions WHERE id=?", {input.session_id}))) {
    return json::Value();
  }
  // Comes after reconciliation so that turns it has just paused are closed too.
  json::Value canceled = TRY(close_paused_turns(store, input.session_id, std::nullopt, input.now));
  // Must precede begin_pending_run, because the clean-up is held back while a run of the session
  // is pending.
  TRY(sdk::scrub_provider_data(connection, input.session_id));
  const std::string turn_id = new_uuid_v4();
  TRY(execute(connection,
              "INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,error_code,budget_reason,"
              "model_calls,tool_calls,billing_json,started_at,ended_at) VALUES(?,?,?,'running',NULL,NULL,0,0,NULL,?,NULL)",
              {turn_id, input.session_id, input.request_id, input.now}));
  // The body record at -1 and an empty transcript.
  TRY(write_turn_log(TurnLogWrite{log_store(store), input.session_id, turn_id, input.body, TranscriptWrite{}}));
  if (!input.keep_draft()) {
    // If the host names the draft it sent, the stored one is deleted only when it still has the
    // same content, so text typed since then survives. If the host names none, the draft is
    // deleted regardless.
    bool consume = true;
    if (input.consumed_composer_draft && !input.consumed_composer_draft->is_null()) {
      json::Value draft = TRY(read_draft(connection, input.session_id));
      // The time stamp is not part of the content; left in, it would make an unchanged draft
      // differ from the host's copy.
      if (json::Object* object = draft.as_object()) object->shift_remove("updatedAtMs");
      consume = json_equal(draft, *input.consumed_composer_draft);
    }
    if (consume) {
      TRY(execute(connection, "DELETE FROM novel_agent_composer_drafts WHERE session_id=?", {input.session_id}));
    }
  }
  TRY(touch_session(connection, input.session_id, input.now));
  // Registered once the canceled turns have added their items and the clean-up is done, so undoing
  // this run returns to the history it really started from and keeps those items.
  TRY(sdk::begin_pending_run(connection, input.session_id, input.request_id, input.now));
  json::Object reply;
  reply.insert("turnId", json::Value(turn_id));
  reply.insert("canceledPausedTurns", std::move(canceled));
  return json::Value(std::move(reply));
}

// Saves the progress of a running turn. The update of the counters doubles as the guard: if the
// turn is not running, no row changes and the call fails before the log or checkpoint is written.
Result<json::Value> turn_checkpoint(SessionStoreContext& store, const CheckpointInput& input) {
  if (TRY(execute(store.connection,
                  "UPDATE novel_agent_session_turns SET model_calls=?,tool_calls=? WHERE session_id=? AND request_id=? "
                  "AND status='running'",
                  {input.model_calls, input.tool_calls, input.session_id, input.request_id})) != 1) {
    return fail(std::string(codes::kTurnNotRunning));
  }
  const std::string turn_id = TRY(turn_id_for_request(store.connection, input.session_id, input.request_id));
  TranscriptWrite transcript;
  // The length covers the whole transcript while the entries hold just the changes. With length 5
  // and changes at 3 and 4, two entries are sent for a transcript of five.
  transcript.length = input.transcript.length;
  for (const TranscriptChange& change : input.transcript.changes) transcript.entries.push_back({change.position, change.entry});
  TRY(write_turn_log(TurnLogWrite{log_store(store), input.session_id, turn_id, std::nullopt, std::move(transcript)}));
  TRY(save_run_checkpoint(store.connection, input.session_id, input.request_id, input.start_input, input.sdk_state,
                          input.runtime_state, input.now));
  TRY(touch_session(store.connection, input.session_id, input.now));
  return json::Value();
}

// Moves a running turn to paused and stores what both ways out need: the checkpoint row for a
// resume, and the body's checkpoint_json for close_paused_turns. The end time set here is cleared
// again by turn_resume.
Result<json::Value> turn_pause(SessionStoreContext& store, const PauseInput& input) {
  if (TRY(execute(store.connection,
                  "UPDATE novel_agent_session_turns SET status='paused',error_code=NULL,pause_reason=?,pause_message=?,"
                  "model_calls=?,tool_calls=?,ended_at=? WHERE session_id=? AND request_id=? AND status='running'",
                  {input.reason, optional_text(input.message), input.model_calls, input.tool_calls, input.now,
                   input.session_id, input.request_id})) != 1) {
    return fail(std::string(codes::kTurnNotRunning));
  }
  json::Object patch;
  patch.insert("checkpoint_json", input.checkpoint.is_null() ? json::Value() : json::Value(to_json_text(input.checkpoint)));
  TRY(update_turn_log(store, input.session_id, input.request_id, input.transcript, json::Value(std::move(patch))));
  TRY(save_run_checkpoint(store.connection, input.session_id, input.request_id, input.start_input, input.sdk_state,
                          input.runtime_state, input.now));
  TRY(touch_session(store.connection, input.session_id, input.now));
  return json::Value();
}

namespace {

// What a resume rewrites, read and built before anything is written; none when there is
// nothing to resume.
struct ResumePlan {
  // The stored start input with the host's new preference and effort already applied.
  json::Value start_input;
  std::vector<json::Value> transcript;
};

// Reads and builds without writing, which lets turn_resume give the lease back on an error. An
// empty plan means there is no checkpoint or the turn is not paused; a snapshot that does not
// match is an error instead.
Result<std::optional<ResumePlan>> plan_resume(SessionStoreContext& store, const ResumeInput& input) {
  sqlite::Connection& connection = store.connection;
  TRY(check_expected_paused(connection, input.session_id, input.request_id, input.expected_paused));
  auto checkpoint = TRY(query_row_object(
      connection, "SELECT start_input_json FROM novel_agent_run_checkpoints WHERE session_id=? AND request_id=?",
      {input.session_id, input.request_id}));
  if (!checkpoint) return std::optional<ResumePlan>();
  auto turn = TRY(query_row_object(connection,
                                   "SELECT id,pause_reason,pause_message FROM novel_agent_session_turns WHERE "
                                   "session_id=? AND request_id=? AND status='paused'",
                                   {input.session_id, input.request_id}));
  if (!turn) return std::optional<ResumePlan>();
  json::Value start_input = TRY(json_column(*checkpoint, "start_input_json"));
  json::Object* start = start_input.as_object();
  if (start == nullptr) return fail(session_invalid_error());
  // Only the options given are replaced; the others stay as the run was started with.
  if (input.execution_preference) start->insert("executionPreference", json::Value(*input.execution_preference));
  if (input.execution_effort) start->insert("executionEffort", json::Value(*input.execution_effort));

  const std::string turn_id = TRY(text_column(*turn, "id"));
  std::vector<json::Value> transcript = TRY(read_transcript(log_store(store), input.session_id, turn_id)).entries;
  // Settling and marking do not depend on each other: the first leaves pause entries alone, and
  // the second looks only at a pause entry.
  settle_interrupted_entries(transcript);
  append_pause_marker(transcript, member_or_null(*turn, "pause_reason"), member_or_null(*turn, "pause_message"));
  // An "answer" with an empty or missing message is handled as a plain continue, so no empty user
  // entry is added.
  const bool answer = input.action == "answer" && input.message && !input.message->empty();
  // Searches from the end, so the newest pause is resolved and earlier ones keep their outcome.
  for (auto entry = transcript.rbegin(); entry != transcript.rend(); ++entry) {
    if (!is_kind(*entry, "pause")) continue;
    entry->as_object()->insert("resolution", json::Value(answer ? "answered" : "continued"));
    break;
  }
  // Added after the pause it answers. Since it is an ordinary user entry, terminal_items later
  // carries it into the model history.
  if (answer) {
    json::Object user;
    user.insert("kind", json::Value("user"));
    user.insert("id", json::Value(new_uuid_v4()));
    user.insert("text", json::Value(*input.message));
    transcript.emplace_back(std::move(user));
  }
  return std::optional<ResumePlan>(ResumePlan{std::move(start_input), std::move(transcript)});
}

}  // namespace

// Sets a paused turn back to running and returns the rewritten transcript. Null means that nothing
// was resumed.
Result<json::Value> turn_resume(SessionStoreContext& store, const ResumeInput& input) {
  sqlite::Connection& connection = store.connection;
  const LeaseClaim claim = TRY(claim_session_lease(store, input.session_id));
  auto planned = plan_resume(store, input);
  if (!planned) {
    release_unused_claim(store, claim, input.session_id);
    return fail(std::move(planned).error());
  }
  if (!*planned) return json::Value();
  // These names refer into the plan, so it has to stay alive until the reply is built.
  auto& [start_input, transcript] = **planned;
  // Repeats the paused condition in the update itself, so the status changes only from paused, and
  // the writes below follow only if it did.
  if (TRY(execute(connection,
                  "UPDATE novel_agent_session_turns SET status='running',pause_reason=NULL,pause_message=NULL,"
                  "ended_at=NULL WHERE session_id=? AND request_id=? AND status='paused'",
                  {input.session_id, input.request_id})) != 1) {
    return json::Value();
  }
  // The SDK and runtime states stay as saved; only the start input takes the new options.
  TRY(execute(connection,
              "UPDATE novel_agent_run_checkpoints SET start_input_json=?,updated_at=? WHERE session_id=? AND request_id=?",
              {to_json_text(start_input), input.now, input.session_id, input.request_id}));
  // Passed as a copy because the same transcript is returned below. Without a patch the body is
  // not rewritten.
  TRY(update_turn_log(store, input.session_id, input.request_id, transcript, std::nullopt));
  TRY(touch_session(connection, input.session_id, input.now));
  return array_of(std::move(transcript));
}

// Hands the host's values on unchanged; the checks and the order of writes are those of
// finish_turn.
Result<json::Value> turn_finish(SessionStoreContext& store, const FinishInput& input) {
  FinishRecord finish;
  finish.session_id = input.session_id;
  finish.request_id = input.request_id;
  finish.status = input.status;
  finish.error_code = input.error_code;
  finish.budget_reason = input.budget_reason;
  finish.model_calls = input.model_calls;
  finish.tool_calls = input.tool_calls;
  finish.now = input.now;
  finish.response = input.response;
  finish.summary = input.summary;
  finish.checkpoint = input.checkpoint;
  finish.transcript = input.transcript;
  finish.session_memory = input.session_memory;
  finish.terminal_items = input.terminal_items;
  finish.replace_history = input.replace_history;
  TRY(finish_turn(store, finish));
  return json::Value();
}

// Checks the snapshot before canceling. It may list running turns with a checkpoint as well, but
// only the paused ones are closed. Without a request id this applies to every paused turn of the
// session.
Result<json::Value> turn_close_paused(SessionStoreContext& store, const ClosePausedInput& input) {
  TRY(check_expected_paused(store.connection, input.session_id, input.request_id, input.expected_paused));
  return close_paused_turns(store, input.session_id, input.request_id, input.now);
}

}  // namespace data::agent_session
