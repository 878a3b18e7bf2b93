// Turns through `execute`: a whole run (begin, checkpoint, pause, resume, finish), the status
// machine's refusals, the terminal items a finish leaves in the SDK history, closing paused
// turns, and the session lease held by another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/ids.h"
#include "locks/task_lease.h"
#include "session_family_fixture.h"

namespace data::agent_session {
namespace {

using test::parse_json;

// Takes turns through the operations that move their status and checks replies, stored rows, log
// and SDK history. A request id ties together a turn, its pending run and its checkpoint; the
// lease belongs to the session, is taken at begin and given back by runRelease. The input builders
// make the JSON for one operation, and value, code or execute send it. Begin, resume and close
// also carry expectedPaused, a view of the paused turns that must still match when the operation
// runs, so it is read just before the call.
constexpr std::string_view kNoteTail =
    ". The task is unfinished. Retain the original request and settled results; inspect current state before "
    "repeating writes whose effects are unknown.";

// The builders stamp rising times in the order of a run: checkpoint 30, pause 40, resume 50,
// finish 60. Checkpoint and pause send a fixed start input, whatever prompt the turn began with.
class SessionTurns : public test::SessionFamilyFixture {
 protected:
  std::string input(std::string_view json_text) { return std::string(json_text); }

  // changes lists only the entries to set, each with its position, and length is the size of the
  // whole transcript. sdkState is JSON inside a string, while runtimeState is a plain object.
  json::Value checkpoint_input(const std::string& s, const std::string& r, std::string_view changes, uint64_t length) {
    return parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r +
                      R"(","startInput":{"prompt":"Write chapter one"},"sdkState":"{\"state\":1}","runtimeState":{"step":1},)" +
                      R"("transcript":{"length":)" + std::to_string(length) + R"(,"changes":)" + std::string(changes) +
                      R"(},"modelCalls":1,"toolCalls":1,"now":30})");
  }
  json::Value pause_input(const std::string& s, const std::string& r, std::string_view transcript) {
    return parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r +
                      R"(","startInput":{"prompt":"Write chapter one"},"sdkState":"{}","runtimeState":{"step":2},)" +
                      R"("reason":"needs_input","message":"Which name?","transcript":)" + std::string(transcript) +
                      R"(,"checkpoint":{"at":2},"modelCalls":2,"toolCalls":1,"now":40})");
  }
  // extra is spliced in before the closing brace and so, when given, must begin with a comma. The
  // transcript is empty by default; tests that need entries insert their own over it.
  json::Value finish_input(const std::string& s, const std::string& r, std::string_view status,
                           std::string_view extra = "") {
    return parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r + R"(","status":")" + std::string(status) +
                      R"(","replaceHistory":false,"transcript":[],"checkpoint":null,"modelCalls":3,"toolCalls":1,"now":60)" +
                      std::string(extra) + "}");
  }
  // action_and_message is one or more JSON members without braces or a leading comma. The paused
  // view is read while the input is built, so build it after the last change to the session's
  // turns and log.
  json::Value resume_input(const std::string& s, const std::string& r, std::string_view action_and_message) {
    json::Value in = parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r + R"(",)" +
                                std::string(action_and_message) + R"(,"now":50})");
    in.as_object()->insert("expectedPaused", expected_paused(s));
    return in;
  }
  json::Value sdk_items(const std::string& s) { return value("sdkRead", R"({"sessionId":")" + s + R"("})"); }
};

// One request id goes through running, paused, running and completed. Later checks rest on what
// the earlier calls stored, so the steps have to stay in this order.
TEST_F(SessionTurns, ARunFromBeginToFinish) {
  const std::string s = create();
  const std::string r = new_uuid_v4();
  json::Value begun = begin(s, r);
  ASSERT_TRUE(begun.get("turnId") && begun.get("turnId")->is_string());
  EXPECT_EQ(begun.get("canceledPausedTurns")->dump(), "[]");
  EXPECT_TRUE(*task_lease::is_held(lease_folder(), task_lease::kAgentSession, s));

  EXPECT_TRUE(value("turnCheckpoint", checkpoint_input(s, r,
                                                       R"([{"position":0,"entry":{"kind":"assistant","status":"streaming","text":"Once"}},)"
                                                       R"({"position":1,"entry":{"kind":"tool","status":"running"}}])",
                                                       2))
                  .is_null());
  // The full list replaces the checkpoint's two entries, so the running tool entry at position 1
  // gives way to the pause entry.
  EXPECT_TRUE(value("turnPause", pause_input(s, r,
                                             R"([{"kind":"assistant","status":"done","text":"Once"},)"
                                             R"({"kind":"pause","reason":"needs_input","message":"Which name?"}])"))
                  .is_null());

  json::Value paused = value("pausedTurnsRead", R"({"sessionId":")" + s + R"("})");
  ASSERT_EQ(paused.get("turns")->as_array()->size(), 1u);
  const json::Value& paused_turn = (*paused.get("turns")->as_array())[0];
  EXPECT_EQ(paused_turn.get("metadata")->get("status")->dump(), R"("paused")");
  // The pause checkpoint is kept as text, hence the escaped quotes within the dumped string.
  EXPECT_EQ(paused_turn.get("body")->dump(), R"({"prompt":"Write chapter one","checkpoint_json":"{\"at\":2}"})");
  json::Value checkpoint = value("runCheckpointRead", R"({"sessionId":")" + s + R"(","requestId":")" + r + R"("})");
  EXPECT_EQ(checkpoint.get("sdk_state_json")->dump(), R"("{}")");
  EXPECT_EQ(checkpoint.get("start_input_json")->dump(), R"("{\"prompt\":\"Write chapter one\"}")");

  // The reply is the transcript to go on with: the assistant entry, the pause entry marked as
  // answered, and the message as a new user entry.
  json::Value resumed =
      value("turnResume", resume_input(s, r, R"("action":"answer","message":"Aria","executionPreference":"fast")"));
  ASSERT_TRUE(resumed.is_array());
  ASSERT_EQ(resumed.as_array()->size(), 3u);  // the pause entry is the host's own: no second one
  EXPECT_EQ((*resumed.as_array())[1].dump(),
            R"({"kind":"pause","reason":"needs_input","message":"Which name?","resolution":"answered"})");
  const json::Value& answer = (*resumed.as_array())[2];
  EXPECT_EQ(answer.get("kind")->dump(), R"("user")");
  EXPECT_EQ(answer.get("text")->dump(), R"("Aria")");
  // Resume adds the preference to the saved start input and keeps the prompt.
  EXPECT_EQ(text("SELECT start_input_json FROM novel_agent_run_checkpoints WHERE request_id=?", {r}),
            R"({"prompt":"Write chapter one","executionPreference":"fast"})");
  EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {r}), "running");

  json::Value finish = finish_input(s, r, "completed", R"(,"response":"Done.","sessionMemory":" Aria leads ")");
  // The finish sends back what resume returned, so the answer reaches the history as a user item.
  finish.as_object()->insert("transcript", resumed);
  EXPECT_TRUE(value("turnFinish", finish).is_null());

  EXPECT_EQ(value("memoryRead", R"({"sessionId":")" + s + R"("})").dump(), R"(" Aria leads ")");
  // The history is built from the prompt, the user entries and the response. The assistant entry
  // Once and the pause entry stay in the transcript alone, so three transcript entries and three
  // history items do not correspond one to one.
  EXPECT_EQ(sdk_items(s).dump(),
            R"([{"role":"user","content":"Write chapter one"},{"role":"user","content":"Aria"},)"
            R"({"role":"assistant","status":"completed","content":[{"type":"output_text","text":"Done."}]}])");
  EXPECT_TRUE(value("runCheckpointRead", R"({"sessionId":")" + s + R"(","requestId":")" + r + R"("})").is_null());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_pending_runs"), 0);

  json::Value read = value("read", R"({"sessionId":")" + s + R"(","captureGuard":false,"now":70})");
  const json::Value& turn = (*read.get("turns")->as_array())[0];
  EXPECT_EQ(turn.get("status")->dump(), R"("completed")");
  EXPECT_EQ(turn.get("response")->dump(), R"("Done.")");
  EXPECT_EQ(turn.get("transcript")->as_array()->size(), 3u);
  EXPECT_EQ(turn.get("live")->dump(), "false");
  EXPECT_EQ((*value("list", "null").as_array())[0].get("latest_turn_status")->dump(), R"("completed")");

  EXPECT_TRUE(value("runRelease", R"({"sessionId":")" + s + R"("})").is_null());
  EXPECT_FALSE(*task_lease::is_held(lease_folder(), task_lease::kAgentSession, s));
}

// The status machine: each operation acts only on the states its guard admits, and a refused
// operation leaves the turn row and its log as they were.
TEST_F(SessionTurns, StatusMachineRefusals) {
  // One row of the table: the status forced on a begun turn, the operation sent, and whether it
  // carries a fresh request id in place of the turn's own.
  struct Case {
    const char* stored_status;
    const char* operation;
    bool other_request;
    const char* expected;  // error code, "null" for a null reply
  };
  // A wrong state is answered in two ways: checkpoint and pause return an error code, resume a
  // null reply. Finish is refused here only when no turn has the request id.
  const Case cases[] = {
      {"paused", "turnCheckpoint", false, "novel_agent_session_turn_not_running"},
      {"completed", "turnCheckpoint", false, "novel_agent_session_turn_not_running"},
      {"running", "turnCheckpoint", true, "novel_agent_session_turn_not_running"},
      {"paused", "turnPause", false, "novel_agent_session_turn_not_running"},
      {"canceled", "turnPause", false, "novel_agent_session_turn_not_running"},
      {"running", "turnResume", false, "null"},
      {"completed", "turnResume", false, "null"},
      {"running", "turnFinish", true, "novel_agent_session_turn_not_found"},
      {"failed", "turnFinish", false, "null"},  // no guard: an ended turn takes the new values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " on " + c.stored_status);
    const std::string s = create();
    const std::string r = new_uuid_v4();
    begin(s, r);
    // Set by SQL, so the turn has the status but none of the other changes a real pause or finish
    // would make.
    sql("UPDATE novel_agent_session_turns SET status=? WHERE request_id=?", {std::string(c.stored_status), r});
    const int64_t records = integer("SELECT COUNT(*) FROM novel_agent_session_log_records");
    const std::string target = c.other_request ? new_uuid_v4() : r;
    json::Value in;
    const std::string op = c.operation;
    if (op == "turnCheckpoint") in = checkpoint_input(s, target, R"([{"position":0,"entry":{"kind":"user","text":"x"}}])", 1);
    if (op == "turnPause") in = pause_input(s, target, "[]");
    // The view is read after the status was changed, so it is current and the status alone decides
    // the outcome.
    if (op == "turnResume") in = resume_input(s, target, R"("action":"continue")");
    if (op == "turnFinish") in = finish_input(s, target, "failed", R"(,"errorCode":"boom")");
    json::Value reply = execute(op, in);
    const json::Value* error = reply.get("errorCode");
    EXPECT_EQ(error ? *error->as_string() : reply.get("value")->dump(), c.expected);
    // Only error replies promise unchanged rows. The failed turn accepts the finish and is written
    // to, with a null reply as well.
    if (error) {
      EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {r}), c.stored_status);
      EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_log_records"), records);
    }
  }

  // A request id names at most one turn: a second begin with it leaves nothing behind.
  const std::string s = create();
  const std::string r = new_uuid_v4();
  begin(s, r);
  json::Value again = parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r + R"(","body":{"prompt":"p"},"now":21})");
  again.as_object()->insert("expectedPaused", expected_paused(s));
  EXPECT_EQ(code("turnBegin", again), "local_data_sqlite_failed");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_turns WHERE session_id=?", {s}), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_pending_runs WHERE session_id=?", {s}), 1);
  // A stale view of the paused turns is refused.
  json::Value stale = again;
  // A new request id keeps the duplicate error out of the way, so the refusal comes from the view.
  stale.as_object()->insert("requestId", json::Value(new_uuid_v4()));
  stale.as_object()->insert("expectedPaused", parse_json(R"({"logBytes":0,"turns":[]})"));
  EXPECT_EQ(code("turnBegin", stale), "novel_agent_session_precondition_failed");
  // No session: null.
  json::Value missing = again;
  missing.as_object()->insert("sessionId", json::Value(new_uuid_v4()));
  missing.as_object()->insert("requestId", json::Value(new_uuid_v4()));
  missing.as_object()->insert("expectedPaused", parse_json(R"({"logBytes":null,"turns":[]})"));
  EXPECT_TRUE(value("turnBegin", missing).is_null());
  // ... and no lease file is left behind for an id that names no session.
  const std::string missing_id = *missing.get("sessionId")->as_string();
  EXPECT_FALSE(std::filesystem::exists(task_lease::name(lease_folder(), task_lease::kAgentSession, missing_id)));
  EXPECT_FALSE(*task_lease::is_held(lease_folder(), task_lease::kAgentSession, missing_id));
}

TEST_F(SessionTurns, UnfinishedRunsLeaveTheNoteInTheHistory) {
  const std::string s = create();
  const std::string r1 = new_uuid_v4();
  begin(s, r1);
  // Written under the run's request id, so the finish counts it as the run's own and takes it out.
  value("sdkWrite", R"({"sessionId":")" + s + R"(","requestId":")" + r1 +
                        R"(","action":{"type":"append","items":[{"type":"message","text":"streamed"}]}})");
  json::Value finish = finish_input(s, r1, "failed", R"(,"errorCode":"model_error")");
  // Replaces the builder's empty transcript; its user entry follows the prompt in the history.
  finish.as_object()->insert("transcript", parse_json(R"([{"kind":"user","text":"more"}])"));
  EXPECT_TRUE(value("turnFinish", finish).is_null());
  const std::string note = "The run ended with " + std::string(R"({"status":"failed","errorCode":"model_error"})") +
                           std::string(kNoteTail);
  // The run's own items are replaced by its terminal items.
  EXPECT_EQ(sdk_items(s).dump(),
            R"([{"role":"user","content":"Write chapter one"},{"role":"user","content":"more"},)"
            R"({"role":"assistant","status":"completed","content":[{"type":"output_text","text":)" +
                json::Value(note).dump() + "}]}]");

  // Closing a paused turn cancels it with the same kind of note, its checkpoint kept in the body.
  const std::string r2 = new_uuid_v4();
  // Begun with Second, but the pause saves its own start input, so the close reports Write chapter
  // one.
  begin(s, r2, 30, "Second");
  // The transcript has no pause entry, so the pause adds one itself, unlike the full run above
  // where the caller supplied it. The tool entry is left running for the close to settle.
  value("turnPause", pause_input(s, r2, R"([{"kind":"tool","status":"running","detail":null}])"));
  json::Value close = parse_json(R"({"sessionId":")" + s + R"(","now":80})");
  close.as_object()->insert("expectedPaused", expected_paused(s));
  EXPECT_EQ(value("turnClosePaused", close).dump(),
            R"([{"requestId":")" + r2 + R"(","startInput":{"prompt":"Write chapter one"}}])");
  EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {r2}), "canceled");
  json::Value items = sdk_items(s);
  const json::Value& last = items.as_array()->back();
  EXPECT_EQ((*last.get("content")->as_array())[0].get("text")->dump(),
            json::Value("The run ended with {\"status\":\"canceled\",\"errorCode\":\"canceled\"}" + std::string(kNoteTail)).dump());
  json::Value read = value("read", R"({"sessionId":")" + s + R"(","captureGuard":false,"now":90})");
  const json::Value& closed = read.get("turns")->as_array()->back();
  EXPECT_EQ(closed.get("checkpoint_json")->dump(), R"("{\"at\":2}")");
  // A tool still running when the turn is closed becomes failed with an interrupted outcome. The
  // pause entry gets no resolution, because nobody answered it.
  EXPECT_EQ(closed.get("transcript")->dump(),
            R"([{"kind":"tool","status":"failed","detail":{"outcome":"interrupted"}},)"
            R"({"kind":"pause","reason":"needs_input","message":"Which name?"}])");
  // A blank memory on a completed finish is refused and nothing of the finish remains.
  const std::string r3 = new_uuid_v4();
  begin(s, r3, 40);
  // The memory holds only blanks and a line break. The turn is still running afterwards, so the
  // check fails the finish as a whole.
  EXPECT_EQ(code("turnFinish", finish_input(s, r3, "completed", R"(,"sessionMemory":" \n ")")),
            "novel_agent_session_memory_invalid");
  EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {r3}), "running");
}

// Another process holds the session's lease: begin and resume are refused, and a refusal
// before any write does not keep a lease this process took.
TEST_F(SessionTurns, LeaseHeldByAnotherProcess) {
  const std::string s = create();
  const std::string folder = lease_folder();
  // Two pipes keep the processes in step: ready tells the parent how the child fared, finish tells
  // the child to let go.
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  // A second process is needed because a lease held by this one does not block its own calls.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    auto taken = task_lease::try_acquire(folder, task_lease::kAgentSession, s);
    // taken tells whether the attempt worked at all, *taken whether the lease was won; both must
    // hold for y.
    char byte = taken && *taken ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(finish[0], &byte, 1);  // holds the lease until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char byte = 0;
  // Blocks until the child has reported. The parent has closed its copy of the write end, so a
  // child that died would end the read with 0 bytes instead of hanging it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  json::Value in = parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + new_uuid_v4() +
                              R"(","body":{"prompt":"p"},"now":20})");
  in.as_object()->insert("expectedPaused", expected_paused(s));
  EXPECT_EQ(code("turnBegin", in), "fablewick_agent.session_in_progress");
  // No turn has request id r, yet the answer is about the lease, so the lease is tried before a
  // missing turn is reported.
  json::Value resume = parse_json(R"({"sessionId":")" + s + R"(","requestId":"r","action":"continue","now":30})");
  resume.as_object()->insert("expectedPaused", expected_paused(s));
  EXPECT_EQ(code("turnResume", resume), "fablewick_agent.session_in_progress");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_turns"), 0);

  ASSERT_EQ(::write(finish[1], "x", 1), 1);
  int status = 0;
  // Waits for the child to end, so that its lease is gone before the next calls try for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(finish[1]);

  // With the other process gone: a stale view is refused and leaves the lease free...
  json::Value stale = in;
  // No turn has been begun in this session yet, so a view with 7 log bytes cannot match it.
  stale.as_object()->insert("expectedPaused", parse_json(R"({"logBytes":7,"turns":[]})"));
  EXPECT_EQ(code("turnBegin", stale), "novel_agent_session_precondition_failed");
  EXPECT_FALSE(*task_lease::is_held(folder, task_lease::kAgentSession, s));
  json::Value stale_resume = resume;
  stale_resume.as_object()->insert("expectedPaused", parse_json(R"({"logBytes":7,"turns":[]})"));
  EXPECT_EQ(code("turnResume", stale_resume), "novel_agent_session_precondition_failed");
  EXPECT_FALSE(*task_lease::is_held(folder, task_lease::kAgentSession, s));
  // ...and a current one begins the turn and keeps the lease.
  EXPECT_TRUE(value("turnBegin", in).is_object());
  EXPECT_TRUE(*task_lease::is_held(folder, task_lease::kAgentSession, s));
  // A lease held before the refused call is not this call's to give back.
  stale.as_object()->insert("requestId", json::Value(new_uuid_v4()));
  EXPECT_EQ(code("turnBegin", stale), "novel_agent_session_precondition_failed");
  EXPECT_TRUE(*task_lease::is_held(folder, task_lease::kAgentSession, s));
  EXPECT_TRUE(value("runRelease", R"({"sessionId":")" + s + R"("})").is_null());
}

// Leaves three turns, oldest first: r1 completed, r2 completed, r3 still running. The reads below
// depend on this order and on r3 being unfinished.
TEST_F(SessionTurns, ContinuationAndDigests) {
  const std::string s = create();
  const std::string r1 = new_uuid_v4();
  const std::string r2 = new_uuid_v4();
  const std::string r3 = new_uuid_v4();
  begin(s, r1, 20, "one");
  value("turnFinish", finish_input(s, r1, "completed", R"(,"response":"a")"));
  begin(s, r2, 30, "two");
  value("turnFinish", finish_input(s, r2, "completed", R"(,"response":"b")"));
  begin(s, r3, 40, "three");
  // The excluded request's own turn never shows; the walk stops at the newest completed turn.
  json::Value continuation =
      value("continuationRead", R"({"sessionId":")" + s + R"(","excludedRequestId":")" + r3 + R"("})");
  // r3 is excluded and r2 is completed, so the walk ends there and r1 is not reached.
  ASSERT_EQ(continuation.as_array()->size(), 1u);
  EXPECT_EQ((*continuation.as_array())[0].get("body")->get("prompt")->dump(), R"("two")");
  // The id none matches no turn, so nothing is excluded.
  json::Value from_other =
      value("continuationRead", R"({"sessionId":")" + s + R"(","excludedRequestId":"none"})");
  ASSERT_EQ(from_other.as_array()->size(), 2u);  // r3 (running), then r2 (completed)

  const std::string empty = create();
  json::Value digests = value("digests", R"({"sessionIds":[")" + s + R"(",")" + empty + R"(","unknown"]})");
  // Three ids give one item: neither the session without turns nor the unknown id appears.
  EXPECT_EQ(digests.get("items")->as_array()->size(), 1u);
  // The digest shows the newest turn, r3.
  EXPECT_EQ((*digests.get("items")->as_array())[0].get("body")->dump(), R"({"prompt":"three"})");
  EXPECT_EQ((*digests.get("items")->as_array())[0].get("errorCode")->dump(), "null");
  // A damaged log becomes a warning for that session, not a failure.
  sql("UPDATE novel_agent_session_log_records SET content_hash='0' WHERE position=-1");
  digests = value("digests", R"({"sessionIds":[")" + s + R"("]})");
  EXPECT_EQ(digests.dump(),
            R"({"items":[],"warnings":[{"sessionId":")" + s +
                R"(","errorCode":"novel_agent_session_log_checksum_mismatch","message":null}]})");
}

}  // namespace
}  // namespace data::agent_session
