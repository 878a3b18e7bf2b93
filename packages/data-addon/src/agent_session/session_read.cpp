// The session reader. All its statements run inside the caller's transaction, so a reply and
// its recovery guard describe one state of the store; the guard holds hashes of the stored
// rewrite snapshots and runtime states rather than the texts themselves.
#include "agent_session/session_read.h"

#include <algorithm>
#include <array>

#include "agent_session/composer_drafts.h"
#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "agent_session/session_records.h"
#include "agent_session/session_sdk.h"
#include "agent_session/session_turns.h"
#include "base/ids.h"

namespace data::agent_session {
namespace {

// Turn bodies and transcript entries both draw on this byte budget, while the item budget below
// counts transcript entries alone.
constexpr int64_t kPageBytes = 262144;
constexpr int64_t kPageItems = 100;
// Both page queries say LIMIT 6, one row more than this, and that spare row is how read_turn_page
// learns that an earlier turn exists. Raise the two together: with six turns shown out of six
// fetched, a longer session would report no earlier turns.
constexpr size_t kPageTurns = 5;

// Ends before any WHERE, so each page query appends its own condition and order. The start input
// comes from a scalar subquery rather than a join, so a turn without a checkpoint still yields its
// row, with a null there.
constexpr std::string_view kTurnSelect =
    "SELECT id,request_id,status,error_code,pause_reason,pause_message,budget_reason,started_at,ended_at,(SELECT "
    "start_input_json FROM novel_agent_run_checkpoints c WHERE c.request_id=novel_agent_session_turns.request_id AND "
    "c.session_id=novel_agent_session_turns.session_id) AS start_input_json FROM novel_agent_session_turns";

// Consulted by is_valid_context_tab alone. The size must match the names: with fewer names than
// 28, the spare places would be empty views, and an empty viewType would be found in the list.
constexpr std::array<std::string_view, 28> kViewTypes = {
    "usage",        "skills",        "wallet",         "welcome",        "chapter",
    "section",      "browser",       "timeline",       "settings",       "scriptDoc",
    "novelInfo",    "sectionDoc",    "customFile",     "localTools",     "aiWorkbench",
    "localModels",  "worldviewMap",  "plotlineBeat",   "publicVoices",   "soundEffects",
    "musicLibrary", "projectHealth", "agentSessions",  "scriptLibrary",  "referenceChapter",
    "storageStatistics", "referenceSourceWork", "performanceDiagnostics"};

// Takes the vector by value: a caller that still needs its rows passes a copy, and one that is
// done with them moves them in.
json::Value array_of(std::vector<json::Value> values) {
  return json::Value(json::Array(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
}

// Lets an absent key and a stored null read alike. The reference points into the row or at the
// shared static null, so it must not outlive the row.
const json::Value& member_or_null(const json::Value& row, std::string_view name) {
  static const json::Value kNull;
  const json::Value* v = row.get(name);
  return v ? *v : kNull;
}

// Both lists cover the same turns. The shown rows gain the body, the transcript and later the live
// flag for the reply, while the raw rows stay as the select returned them, for the guard.
struct TurnPage {
  std::vector<json::Value> shown;     // newest first while built
  std::vector<json::Value> raw_rows;  // newest first
  bool has_earlier = false;
};

// Walks the fetched rows from newest to oldest, spending the byte and item budgets, and stops at
// max_turns, at an exhausted budget or at a transcript that was cut. The host thus gets an
// unbroken stretch of history with no gap between turns.
Result<TurnPage> read_turn_page(SessionStoreContext& store, const ReadInput& input, size_t max_turns) {
  std::vector<json::Value> rows;
  if (input.before) {
    const Before& before = *input.before;
    // An absent index is bound as SQL NULL, so the comparison ?>0 is not true and the named turn
    // itself is left out, just as with an index of 0.
    SqlValue index = before.transcript_index ? SqlValue(*before.transcript_index) : SqlValue(SqlNull{});
    // The order is by start time and then id, so turns that started in the same millisecond still
    // page without loss or repeat. With before at 1000, turn b and index 40, the rows are those
    // started before 1000, those at 1000 with an id below b, and b itself, because entries before
    // 40 remain to be shown.
    rows = TRY(query_row_objects(
        store.connection,
        std::string(kTurnSelect) +
            " WHERE session_id=? AND (started_at<? OR (started_at=? AND (id<? OR (id=? AND ?>0)))) ORDER BY started_at "
            "DESC,id DESC LIMIT 6",
        {input.session_id, before.started_at_ms, before.started_at_ms, before.turn_id, before.turn_id, std::move(index)}));
  } else {
    rows = TRY(query_row_objects(store.connection,
                                 std::string(kTurnSelect) + " WHERE session_id=? ORDER BY started_at DESC,id DESC LIMIT 6",
                                 {input.session_id}));
  }
  TurnPage page;
  int64_t byte_budget = kPageBytes;
  int64_t item_budget = kPageItems;
  bool stopped = false;
  for (size_t i = 0; i < rows.size() && page.shown.size() < max_turns; ++i) {
    json::Value& row = rows[i];
    const std::string id = TRY(text_column(row, "id"));
    TurnBody body = TRY(read_turn_body(log_store(store), input.session_id, id));
    // The first turn is exempt, so a page over a non-empty history shows at least one turn however
    // large that turn is. Later turns need room for more than their body: if the first took 200000
    // bytes, 62144 remain, and a second turn whose body has 62144 bytes ends the page.
    if (!page.shown.empty() && (item_budget == 0 || byte_budget <= body.byte_length)) {
      page.has_earlier = stopped = true;
      break;
    }
    // Copied before the body and transcript are added and before the row is moved away, so the
    // guard compares plain database columns.
    page.raw_rows.push_back(row);
    std::optional<int64_t> bound;
    // The bound applies to the one turn that before names, which an earlier page may have shown in
    // part. The other turns are read without one.
    if (input.before && id == input.before->turn_id) bound = input.before->transcript_index;
    // A first turn may have a body above the whole budget: 262144 - 300000 gives -37856, which the
    // clamp turns into 0. Cast to unsigned without it, the value would become a huge allowance.
    TranscriptPage transcript = TRY(read_transcript_page(log_store(store), input.session_id, id, bound,
                                                         std::max<int64_t>(item_budget, 1),
                                                         static_cast<uint64_t>(std::max<int64_t>(byte_budget - body.byte_length, 0))));
    json::Object* turn = row.as_object();
    const json::Object* body_object = body.value.as_object();
    if (turn == nullptr || body_object == nullptr) return fail(session_invalid_error());
    for (const auto& member : *body_object) turn->insert(member.key, member.value);
    // Counted here because the next line moves the entries out.
    const auto entries = static_cast<int64_t>(transcript.entries.size());
    turn->insert("transcript", array_of(std::move(transcript.entries)));
    // A start above 0 tells the host that older entries of this turn remain. It is the same kind
    // of position that a before cursor carries as its transcript index.
    turn->insert("transcriptStart", json::Value(static_cast<long long>(transcript.oldest_position)));
    page.shown.push_back(std::move(row));
    item_budget = std::max<int64_t>(item_budget - entries, 0);
    // A cut transcript ends the page even if budget is left, since showing an older turn would
    // skip the entries still missing from this one.
    if (transcript.oldest_position > 0) {
      page.has_earlier = stopped = true;
      break;
    }
    byte_budget -= body.byte_length + static_cast<int64_t>(transcript.byte_total);
  }
  // Six rows fetched and five shown, or fewer shown than fetched under a smaller page.
  if (!stopped) page.has_earlier = rows.size() > page.shown.size();
  // The reply lists turns oldest first. The raw rows keep their newest-first order, which
  // turns_within_budget relies on when it counts from the newest turn.
  std::reverse(page.shown.begin(), page.shown.end());
  return page;
}

// The entries go into the guard with hashes in place of long texts. The runtime states go into the
// reply beside it, with the full text that the hash stands for.
struct PendingRecovery {
  std::vector<json::Value> entries;
  std::vector<json::Value> runtime_states;
};

// Lists the pending runs by status first and reads the details of a run only when it needs
// settling given the live request ids. An empty result means that no run calls for recovery, and
// then read_session builds a guard only for one of its other reasons.
Result<PendingRecovery> pending_recovery(SessionStoreContext& store, const std::string& session_id,
                                         const std::set<std::string>& live) {
  PendingRecovery recovery;
  auto rows = TRY(query_row_objects(store.connection, sdk::kPendingRunStatusQuery, {session_id}));
  for (const json::Value& status_row : rows) {
    if (!TRY(sdk::pending_run_needs_settling(status_row, live))) continue;
    const std::string request = *string_member(status_row, "request_id");
    auto detail = TRY(query_row_object(store.connection,
                                       "SELECT start_position,rewrite_snapshot_json,started_at FROM "
                                       "novel_agent_session_pending_runs WHERE session_id=? AND request_id=?",
                                       {session_id, request}));
    // The status query has just listed this request in the same transaction, so a missing row is
    // an error and not a run to skip.
    if (!detail) return fail(precondition_failed_error());
    json::Object& entry = *detail->as_object();
    const json::Value& snapshot = member_or_null(*detail, "rewrite_snapshot_json");
    // A run without a snapshot gets null and one with an empty snapshot gets the hash of the empty
    // text, so the guard keeps the two apart.
    entry.insert("rewriteSnapshotHash",
                 snapshot.as_string() ? json::Value(sha256_hex(*snapshot.as_string())) : json::Value());
    // Put in as null so that the key is present even for a run without a runtime state. It must be
    // the last key here, because swap_remove below moves the last key into the snapshot's place:
    // start_position, runtimeStateHash, started_at, rewriteSnapshotHash.
    entry.insert("runtimeStateHash", json::Value());
    const std::string* status = string_member(status_row, "status");
    const std::string* checkpoint = string_member(status_row, "checkpoint_request_id");
    // A runtime state counts only for a run that is still marked running, belongs to a turn, and
    // whose checkpoint carries this very request id. Any other run keeps the null hash and adds no
    // runtime state.
    if (status && *status == "running" && string_member(status_row, "turn_id") && checkpoint && *checkpoint == request) {
      auto runtime = TRY(query_row_object(
          store.connection, "SELECT runtime_state_json FROM novel_agent_run_checkpoints WHERE session_id=? AND request_id=?",
          {session_id, request}));
      // The status row named this checkpoint, so its absence is a failed precondition, while a
      // state that is not text marks the session as invalid.
      if (!runtime) return fail(precondition_failed_error());
      const std::string* text = string_member(*runtime, "runtime_state_json");
      if (text == nullptr) return fail(session_invalid_error());
      entry.insert("runtimeStateHash", json::Value(sha256_hex(*text)));
      json::Object state;
      state.insert("requestId", json::Value(request));
      state.insert("runtimeStateJson", json::Value(*text));
      recovery.runtime_states.emplace_back(std::move(state));
    }
    // The last key takes the removed key's place, which gives the entry its key order.
    entry.swap_remove("rewrite_snapshot_json");
    const json::Object* status_object = status_row.as_object();
    if (status_object == nullptr) return fail(session_invalid_error());
    // The status columns join the entry, and among them is the turn_id that read_session and
    // recover_read later take from it.
    for (const auto& member : *status_object) entry.insert(member.key, member.value);
    recovery.entries.push_back(std::move(*detail));
  }
  return recovery;
}

// The log bytes of a turn's transcript entries, from the index alone.
Result<uint64_t> transcript_bytes(sqlite::Connection& connection, const std::string& turn_id) {
  // Records below position 0 are no transcript entries and are left out of the sum. COALESCE gives
  // 0 for a turn without entries, where SUM alone would give null and be refused below.
  auto row = TRY(query_row_object(connection,
                                  "SELECT COALESCE(SUM(byte_length),0) AS bytes FROM novel_agent_session_log_records "
                                  "WHERE turn_id=? AND position>=0",
                                  {turn_id}));
  auto bytes = row ? integer_member(*row, "bytes") : std::nullopt;
  // A negative sum must not reach the cast, where it would become an enormous byte count.
  if (!bytes || *bytes < 0) return fail(log_index_invalid_error());
  return static_cast<uint64_t>(*bytes);
}

// With the guard captured, every turn of the page comes with its whole transcript. A page of
// five long turns can make a reply the host cannot take as one string, and the session could
// not be opened at all; so the page shows only as many turns (newest first, at least one) as
// keep those transcripts within `budget`, and the host pages on with `before` as usual. The
// count depends on the stored state alone, so every read of one state pages alike.
Result<size_t> turns_within_budget(sqlite::Connection& connection, const TurnPage& page, uint64_t budget) {
  // With a budget of 64 MiB and transcripts of 40, 20 and 30 MiB, the totals run 40, 60 and 90,
  // and the answer is 2. A single newest turn of 100 MiB still counts as 1. The answer is 0 only
  // for a page without turns.
  uint64_t total = 0;
  size_t turns = 0;
  for (const json::Value& row : page.raw_rows) {
    total += TRY(transcript_bytes(connection, TRY(text_column(row, "id"))));
    if (turns > 0 && total > budget) break;
    ++turns;
  }
  return turns;
}

// An empty array gives an empty list, while a value that is no array, or a turn whose id cannot be
// read as text, fails the call.
Result<std::vector<std::string>> row_ids(const json::Value& turns) {
  const json::Array* array = turns.as_array();
  if (array == nullptr) return fail(session_invalid_error());
  std::vector<std::string> ids;
  for (const json::Value& turn : *array) ids.push_back(TRY(text_column(turn, "id")));
  return ids;
}

}  // namespace

// Reads the turn page first, then the live runs, the pending recovery and the draft, since each
// later step needs what the earlier ones found. These together decide whether a guard is built.
// With the guard captured, the page may be read twice, the second time with fewer turns.
Result<json::Value> read_session(SessionStoreContext& store, const ReadInput& input, bool include_validation_transcripts,
                                 uint64_t transcript_budget) {
  // The left join keeps a session that has no turns, and COUNT(t.id) skips the null that the join
  // supplies, so its turn_count is 0 and not 1.
  auto summary = TRY(query_row_object(
      store.connection,
      "SELECT s.*,COUNT(t.id) AS turn_count,EXISTS(SELECT 1 FROM novel_agent_composer_drafts d WHERE "
      "d.session_id=s.id) AS has_draft FROM novel_agent_sessions s LEFT JOIN novel_agent_session_turns t ON "
      "t.session_id=s.id WHERE s.id=? GROUP BY s.id",
      {input.session_id}));
  // An unknown id is answered with JSON null and is not an error.
  if (!summary) return json::Value();

  const bool capture = input.capture_guard.value_or(false);
  TurnPage page = TRY(read_turn_page(store, input, kPageTurns));
  if (capture) {
    const size_t turns = TRY(turns_within_budget(store.connection, page, transcript_budget));
    // Reading the page again, rather than dropping turns from it, keeps the shown rows, the raw
    // rows and has_earlier in step. If two of five turns fit, the second read shows two out of the
    // rows fetched and so reports earlier turns. The count is at least 1 here, because a page
    // without rows never gets past the comparison.
    if (turns < page.raw_rows.size()) page = TRY(read_turn_page(store, input, turns));
  }
  std::set<std::string> raw_ids;
  for (const json::Value& row : page.raw_rows) raw_ids.insert(TRY(text_column(row, "id")));
  // One live set serves the turn flags, the choice of runs to settle and the stale link test, so
  // these cannot disagree within a reply.
  const std::set<std::string> live = TRY(active_run_request_ids(store, input.session_id, raw_ids));
  for (json::Value& turn : page.shown) {
    const std::string request = TRY(text_column(turn, "request_id"));
    // Set on the shown turns alone, so the turn rows in the guard carry no live flag.
    turn.as_object()->insert("live", json::Value(live.contains(request)));
  }
  PendingRecovery recovery = TRY(pending_recovery(store, input.session_id, live));
  json::Value draft_row = TRY(read_draft_row(store.connection, input.session_id));
  json::Value queue_status = TRY(queued_after_status(store.connection, input.session_id, draft_row));
  // A guard is built when a run needs settling, when the draft's queue link is stale, or when the
  // caller asked for one. Otherwise the reply carries null in its place.
  const bool guard_wanted =
      !recovery.entries.empty() || is_queue_link_stale(draft_row, queue_status, live) || capture;
  auto [draft, image_guards] = TRY(draft_reply(store.connection, input.session_id, draft_row, guard_wanted));

  json::Array validation;
  if (include_validation_transcripts && guard_wanted) {
    std::vector<std::string> turn_ids;
    if (capture) {
      // A captured guard covers the whole page, so the transcript of every turn in it goes along.
      // It is these whole transcripts that the budget check above keeps to a size.
      for (const json::Value& row : page.raw_rows) turn_ids.push_back(TRY(text_column(row, "id")));
    } else {
      // Without capture, only the turns of runs that need settling are sent, and a run that has no
      // turn yet is passed over.
      for (const json::Value& entry : recovery.entries)
        if (const std::string* turn = string_member(entry, "turn_id")) turn_ids.push_back(*turn);
    }
    for (const std::string& turn_id : turn_ids) {
      // Reads the transcript whole, unlike the shown turn, which may hold just its newest part.
      Transcript transcript = TRY(read_transcript(log_store(store), input.session_id, turn_id));
      json::Object item;
      item.insert("turnId", json::Value(turn_id));
      item.insert("transcript", array_of(std::move(transcript.entries)));
      validation.emplace_back(std::move(item));
    }
  }

  json::Value guard;
  if (guard_wanted) {
    json::Array records;
    // Index rows stand in for the log's contents: the content hash and the byte range reveal a
    // change without carrying the text. There is no position filter here, unlike in
    // transcript_bytes, so records below 0 are covered too.
    for (const json::Value& row : page.raw_rows) {
      auto index = TRY(query_row_objects(store.connection,
                                         "SELECT turn_id,position,byte_offset,byte_length,content_hash FROM "
                                         "novel_agent_session_log_records WHERE turn_id=? ORDER BY position",
                                         {TRY(text_column(row, "id"))}));
      for (json::Value& record : index) records.push_back(std::move(record));
    }
    json::Object object;
    // The entries are moved away here, so the loop above that collects their turn ids has to run
    // first.
    object.insert("pending", array_of(std::move(recovery.entries)));
    object.insert("turns", array_of(page.raw_rows));
    object.insert("records", json::Value(std::move(records)));
    object.insert("draft", draft_row);
    object.insert("images", array_of(std::move(image_guards)));
    object.insert("queueStatus", queue_status);
    guard = json::Value(std::move(object));
  }

  json::Object reply;
  reply.insert("row", std::move(*summary));
  reply.insert("draft", std::move(draft));
  // The turns come last among the uses of the page's rows: the guard has already taken its copy of
  // the raw ones.
  reply.insert("turns", array_of(std::move(page.shown)));
  reply.insert("hasEarlierTurns", json::Value(page.has_earlier));
  reply.insert("recoveryGuard", std::move(guard));
  reply.insert("recoveryRuntimeStates", array_of(std::move(recovery.runtime_states)));
  reply.insert("validationTranscripts", json::Value(std::move(validation)));
  return json::Value(std::move(reply));
}

// The new row is read back through read_session, so the host gets the same reply shape for a new
// session as for an old one. The insert must come first, or the read would find no row and answer
// null.
Result<json::Value> create_session(SessionStoreContext& store, const CreateInput& input) {
  const std::string id = new_uuid_v4();
  TRY(insert_session(store.connection, id, input));
  return read_session(store, ReadInput{id, std::nullopt, false, input.now}, false);
}

// Checks the caller's expected state, verifies the transcripts, repairs, and reads again, in that
// order. The first two steps come before any write, so a stale expectation or an unreadable
// transcript ends the call with the session as it was.
Result<json::Value> recover_read(SessionStoreContext& store, const RecoverReadInput& input) {
  const ReadInput& read = input.read;
  // The caller's own read input is used again, so the guard is built for the same cursor and
  // capture choice that the request names.
  json::Value current = TRY(read_session(store, read, false));
  TRY(check_recovery_guard(input.expected_read, current));
  const json::Value* pending = member_or_null(current, "recoveryGuard").get("pending");
  if (pending == nullptr || !pending->is_array()) return fail(session_invalid_error());
  // The turn ids come from the guard just read, not from the one the caller sent.
  std::vector<std::string> pending_turns;
  for (const json::Value& entry : *pending->as_array())
    if (const std::string* turn = string_member(entry, "turn_id")) pending_turns.push_back(*turn);
  TRY(verify_transcripts_readable(store, read.session_id, pending_turns));
  const json::Value& turns = member_or_null(current, "turns");
  if (!turns.is_array()) return fail(session_invalid_error());
  std::vector<std::string> ids = TRY(row_ids(turns));
  const std::set<std::string> known(ids.begin(), ids.end());
  // The reply holds just a flag for each turn, and the repairs need the set of request ids, so it
  // is asked for again.
  const std::set<std::string> live = TRY(active_run_request_ids(store, read.session_id, known));
  // Both repairs receive the live set, which separates runs still in progress from those left
  // behind. They must precede the final read, or the reply would describe the state before the
  // repair.
  TRY(sdk::reconcile_pending_runs(store.connection, read.session_id, live, read.now));
  TRY(release_stale_queue_link(store.connection, read.session_id, live));
  // Validation transcripts are asked for, but read_session adds them only if the repaired state
  // still wants a guard, as it does when the guard is captured.
  return read_session(store, read, true);
}

// Forces a captured guard over the newest page, so an expected read from before a change in those
// turns, their log records or the draft can be told apart from the present state. The write comes
// after the check and the transcript verification.
Result<json::Value> update_session(SessionStoreContext& store, const UpdateInput& input) {
  json::Value current = TRY(read_session(store, ReadInput{input.session_id, std::nullopt, true, input.now}, false));
  TRY(check_recovery_guard(input.expected_read, current));
  std::vector<std::string> ids = TRY(row_ids(member_or_null(current, "turns")));
  TRY(verify_transcripts_readable(store, input.session_id, ids));
  // The stored values fill in for the fields that the request leaves out.
  auto row = TRY(query_row_object(store.connection,
                                  "SELECT title,reference_mode,reference_work_ids_json FROM novel_agent_sessions WHERE id=?",
                                  {input.session_id}));
  if (!row) return json::Value();
  json::Value stored_ids = TRY(json_column(*row, "reference_work_ids_json"));
  std::vector<std::string> stored;
  // The stored list is parsed and checked even when the request brings ids of its own, so a
  // malformed one stops the update before the write.
  if (!stored_ids.is_array()) {
    return fail(std::string(error_codes::kInvalidJson), "invalid type: expected a sequence of strings");
  }
  for (const json::Value& id : *stored_ids.as_array()) {
    if (!id.is_string()) return fail(std::string(error_codes::kInvalidJson), "invalid type: expected a string");
    stored.push_back(*id.as_string());
  }
  const std::string stored_mode = TRY(text_column(*row, "reference_mode"));
  // Mode and ids fall back separately and are then normalised as a pair. Mode automatic alone
  // clears the stored ids, and an empty id list turns a selected session automatic. New ids sent
  // without a mode to an automatic session are dropped, because the stored mode still rules.
  ReferenceSelection selection = normalize_reference_selection(input.reference_mode.value_or(stored_mode),
                                                               input.reference_work_ids.value_or(stored));
  // An empty title counts as given and is stored. Just an absent one keeps the old title.
  const std::string title = input.title ? *input.title : TRY(text_column(*row, "title"));
  json::Array ids_json;
  for (std::string& id : selection.ids) ids_json.emplace_back(std::move(id));
  TRY(execute(store.connection,
              "UPDATE novel_agent_sessions SET title=?,reference_mode=?,reference_work_ids_json=?,updated_at=? WHERE id=?",
              {title, selection.mode, to_json_text(json::Value(std::move(ids_json))), input.now, input.session_id}));
  return read_session(store, ReadInput{input.session_id, std::nullopt, false, input.now}, false);
}

// Exactly three members are allowed, so a tab with an added member is refused. The view name is
// compared with its case, and key and title may not be empty.
bool is_valid_context_tab(const json::Value& tab) {
  const json::Object* object = tab.as_object();
  if (object == nullptr || object->size() != 3) return false;
  const std::string* view = string_member(tab, "viewType");
  const std::string* key = string_member(tab, "key");
  const std::string* title = string_member(tab, "title");
  return view && std::find(kViewTypes.begin(), kViewTypes.end(), *view) != kViewTypes.end() && key && !key->empty() &&
         title && !title->empty();
}

// A binding of the document alone is what a bind with no tab stores; it reads as one whose
// tab is null, or the session could never be given a tab afterwards.
bool is_valid_context_binding(const json::Value& binding) {
  // Null is the state of a session that has no binding yet.
  if (binding.is_null()) return true;
  const json::Object* object = binding.as_object();
  if (object == nullptr || !object->contains("contextDocument")) return false;
  if (object->size() == 1) return true;
  if (object->size() != 2) return false;
  // With two members, one of which is the document, the other must be contextTab under that exact
  // name. The document's own value is not looked at.
  const json::Value* tab = object->find("contextTab");
  return tab && (tab->is_null() || is_valid_context_tab(*tab));
}

// A tab can be bound once. Later calls leave it alone and still answer true, so repeating a bind
// does no harm, and false is kept for a session that does not exist.
Result<json::Value> bind_tab(sqlite::Connection& connection, const BindInput& input) {
  auto row = TRY(query_row_object(connection, "SELECT context_document_json FROM novel_agent_sessions WHERE id=?",
                                  {input.session_id}));
  if (!row) return json::Value(false);
  json::Value stored = TRY(json_column(*row, "context_document_json"));
  // Parsed before the test for an existing tab, so malformed text fails even when nothing would be
  // written.
  json::Value requested = TRY(parse_json_text(input.context_json, error_codes::kInvalidJson));
  // The strict form applies to the stored binding and not to the requested one.
  if (!is_valid_context_binding(stored)) return fail(session_invalid_error());
  // A tab already bound wins over the request, and updated_at stays as it was.
  if (!stored.is_null() && !member_or_null(stored, "contextTab").is_null()) return json::Value(true);

  // A requested null asks for no tab: it is stored as {"contextDocument": <the stored
  // document>}, so the document is kept. A requested object gets the stored document where
  // it names none, and is stored as the host sent it otherwise: a view the host knows and
  // this list does not yet, or a member it added, is the host's to bind. A value that is no
  // object cannot carry a document and is refused; the stored binding stays.
  if (requested.is_null()) requested = json::Value::object();
  json::Object* binding = requested.as_object();
  if (binding == nullptr) return fail(session_invalid_error());
  const json::Value* document = binding->find("contextDocument");
  // A document named by the host replaces the stored one. With document D stored and no tab, a
  // request holding just tab T is saved with both T and D. A null request on a session without a
  // binding is saved as a document of null.
  if (document == nullptr || document->is_null()) {
    binding->insert("contextDocument", stored.is_null() ? json::Value() : member_or_null(stored, "contextDocument"));
  }
  TRY(execute(connection, "UPDATE novel_agent_sessions SET context_document_json=?,updated_at=? WHERE id=?",
              {to_json_text(requested), input.now, input.session_id}));
  return json::Value(true);
}

}  // namespace data::agent_session
