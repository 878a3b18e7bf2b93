// The session reader through `execute`: paging by turns and inside a long transcript, the
// recovery guard that recoverRead and update compare, composer drafts with their images and
// composerDelete, and the context tab binding.
#include <gtest/gtest.h>

#include "agent_session/session_read.h"
#include "base/ids.h"
#include "session_family_fixture.h"

namespace data::agent_session {
namespace {

using test::parse_json;

// Builds sessions through the public operations, reads them back and checks both the replies and
// the rows left in the database. The helpers create the state: `finish` closes a turn that was
// begun, while `running_turn` leaves one open behind a checkpoint. What `read` returns then serves
// twice, as the thing under test and as the `expectedRead` that later calls hand back to show
// which state they saw. The order of calls therefore matters: a view taken before a recovery is
// refused after it. The last test leaves turns aside and checks how a requested context is merged
// into the stored one.
class SessionRead : public test::SessionFamilyFixture {
 protected:
  // `extra` is pasted in as raw JSON members between `sessionId` and `now`, so it can't be empty
  // and needs no comma at either end. An argument replaces the default entirely, which is why the
  // paging calls repeat `captureGuard`.
  json::Value read(const std::string& s, std::string_view extra = R"("captureGuard":false)") {
    return value("read", R"({"sessionId":")" + s + R"(",)" + std::string(extra) + R"(,"now":100})");
  }
  // The turn must have been begun already. `transcript` is the text of a JSON array, and `now` is
  // 90 whatever the start time, so later than the starts in the twenties used by the paging tests.
  void finish(const std::string& s, const std::string& r, std::string_view transcript = "[]") {
    value("turnFinish", R"({"sessionId":")" + s + R"(","requestId":")" + r +
                            R"(","status":"completed","response":"ok","replaceHistory":false,"transcript":)" +
                            std::string(transcript) + R"(,"checkpoint":null,"modelCalls":0,"toolCalls":0,"now":90})");
  }
  // A turn with `entries` transcript entries written by one checkpoint (the run has a checkpoint).
  std::string running_turn(const std::string& s, const std::string& r, int entries, int64_t now) {
    // The reply is kept because the turn id is made by the begin; the checkpoint below names the
    // turn by its request id alone.
    json::Value begun = begin(s, r, now);
    json::Array changes;
    for (int i = 0; i < entries; ++i) {
      // Each change names its own position, from 0 to `entries` - 1, and repeats it as `n`, so a
      // test can tell from an entry's content where it was stored.
      changes.push_back(parse_json(R"({"position":)" + std::to_string(i) + R"(,"entry":{"kind":"assistant","n":)" +
                                   std::to_string(i) + "}}"));
    }
    json::Value in = parse_json(R"({"sessionId":")" + s + R"(","requestId":")" + r +
                                R"(","startInput":{"p":1},"sdkState":"{}","runtimeState":{"step":1},"modelCalls":0,"toolCalls":0,"now":)" +
                                std::to_string(now) + "}");
    json::Object transcript;
    // `length` states the size of the whole transcript and `changes` the entries sent now. The two
    // agree here because this is the first checkpoint of the turn.
    transcript.insert("length", json::Value(entries));
    transcript.insert("changes", json::Value(std::move(changes)));
    in.as_object()->insert("transcript", json::Value(std::move(transcript)));
    value("turnCheckpoint", in);
    return *begun.get("turnId")->as_string();
  }
  // Keeps the reply's own order, oldest turn first, so comparing with a slice of the request list
  // checks order as well as membership. The reply must hold a `turns` array with text request ids,
  // since the pointers are followed unchecked.
  static std::vector<std::string> prompts(const json::Value& reply) {
    std::vector<std::string> out;
    for (const json::Value& turn : *reply.get("turns")->as_array()) out.push_back(*turn.get("request_id")->as_string());
    return out;
  }
};

TEST_F(SessionRead, PagesBackThroughTurnsAndLongTranscripts) {
  const std::string s = create();
  std::vector<std::string> requests;
  for (int i = 0; i < 7; ++i) {
    requests.push_back(new_uuid_v4());
    // Start times run from 20 to 26 without a tie, so the order by start time is fixed and doesn't
    // hang on the random ids.
    begin(s, requests.back(), 20 + i);
    finish(s, requests.back());
  }
  json::Value first = read(s);
  // Seven turns exist and a page shows five: the requests at index 2 to 6, leaving 0 and 1 for the
  // next page.
  EXPECT_EQ(prompts(first), std::vector<std::string>(requests.begin() + 2, requests.end()));
  EXPECT_EQ(first.get("hasEarlierTurns")->dump(), "true");
  // No guard was asked for and every turn is finished. RecoveryGuardIsBuiltAndCompared shows the
  // other case, where one comes without being asked for.
  EXPECT_EQ(first.get("recoveryGuard")->dump(), "null");
  const json::Value& oldest = (*first.get("turns")->as_array())[0];
  // The cursor is the start time and id of the oldest turn shown, and that turn is not repeated on
  // the next page. `dump` keeps the quotes of the id, so it can be pasted in as JSON.
  json::Value second = read(s, R"("captureGuard":false,"before":{"startedAtMs":)" + oldest.get("started_at")->dump() +
                                   R"(,"turnId":)" + oldest.get("id")->dump() + "}");
  EXPECT_EQ(prompts(second), std::vector<std::string>(requests.begin(), requests.begin() + 2));
  EXPECT_EQ(second.get("hasEarlierTurns")->dump(), "false");

  // A newest turn of 150 entries: its last 100, then the rest, then the older turns.
  const std::string s2 = create();
  const std::string older = new_uuid_v4();
  begin(s2, older, 20);
  finish(s2, older);
  const std::string r = new_uuid_v4();
  const std::string turn_id = running_turn(s2, r, 150, 30);
  json::Value page = read(s2);
  // Two turns exist, yet only one is returned. The newest transcript is cut at its start, so the
  // older turn waits until the rest of that transcript has been read.
  ASSERT_EQ(page.get("turns")->as_array()->size(), 1u);
  const json::Value& newest = (*page.get("turns")->as_array())[0];
  EXPECT_EQ(newest.get("transcript")->as_array()->size(), 100u);
  // 150 entries less the last 100 leaves the first one shown at position 50.
  EXPECT_EQ(newest.get("transcriptStart")->dump(), "50");
  EXPECT_EQ(newest.get("live")->dump(), "true");  // this process holds the session's lease
  EXPECT_EQ(page.get("hasEarlierTurns")->dump(), "true");
  // With `transcriptIndex` the cursor points inside a turn: the same turn comes again with the
  // entries below 50. Without that member the turn itself would be skipped, as in the second read
  // above.
  json::Value rest = read(s2, R"("captureGuard":false,"before":{"startedAtMs":30,"turnId":")" + turn_id +
                                  R"(","transcriptIndex":50})");
  ASSERT_EQ(rest.get("turns")->as_array()->size(), 2u);
  // Index 1, since the older turn now fits on the page and stands before it.
  const json::Value& again = (*rest.get("turns")->as_array())[1];
  EXPECT_EQ(again.get("transcript")->as_array()->size(), 50u);
  EXPECT_EQ(again.get("transcriptStart")->dump(), "0");
  // The last entry of this part is 49, just below the previous page's start of 50, so the two
  // parts join without a gap or an overlap.
  EXPECT_EQ((*again.get("transcript")->as_array())[49].dump(), R"({"kind":"assistant","n":49})");
  EXPECT_EQ((*rest.get("turns")->as_array())[0].get("request_id")->dump(), json::Value(older).dump());
  EXPECT_EQ(rest.get("hasEarlierTurns")->dump(), "false");

  // An unknown session is answered with a null value and not with an error code.
  EXPECT_TRUE(value("read", R"({"sessionId":")" + new_uuid_v4() + R"(","captureGuard":false,"now":1})").is_null());
}

// With the guard captured every turn of a page brings its whole transcript along; a page whose
// transcripts would pass the budget shows fewer turns (at least the newest), says that earlier
// turns remain, and the next page goes on from there. Every read of one state pages alike.
TEST_F(SessionRead, CapturedTranscriptsKeepThePageWithinItsBudget) {
  const std::string s = create();
  std::string entries = "[";
  for (int i = 0; i < 20; ++i) entries += std::string(i ? "," : "") + R"({"kind":"assistant","n":)" + std::to_string(i) + "}";
  entries += "]";
  std::vector<std::string> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back(new_uuid_v4());
    begin(s, requests.back(), 20 + i);
    finish(s, requests.back(), entries);
  }
  // The size is taken from the stored records, so the budgets below follow the storage format by
  // themselves. `position>=0` leaves out the body record at -1. One turn is enough to measure,
  // because all four were finished with the same twenty entries.
  const int64_t turn_bytes = integer(
      "SELECT SUM(byte_length) FROM novel_agent_session_log_records r JOIN novel_agent_session_turns t ON "
      "t.id=r.turn_id WHERE t.request_id=? AND r.position>=0",
      {requests[0]});
  ASSERT_GT(turn_bytes, 0);
  // Calls `read_session` directly, because the budget is an argument of it and a read request has
  // no field for it. The guard is always captured here.
  auto read_with = [&](uint64_t budget, const std::optional<Before>& before) {
    // The deferred transaction makes everything the read looks at come from one database snapshot.
    // It is rolled back afterwards, so the next call can begin its own and starts from the same
    // state.
    EXPECT_TRUE(connection().exec("BEGIN DEFERRED"));
    SessionStoreContext store{connection(), LogFolder::open(log_folder(), false).value(), lease_folder()};
    auto reply = read_session(store, ReadInput{s, before, true, 100}, true, budget);
    EXPECT_TRUE(connection().exec("ROLLBACK"));
    EXPECT_TRUE(reply) << reply.error().error_code;
    // A failed read has been recorded as a test failure above; the null value only lets the lambda
    // return.
    return reply ? *reply : json::Value();
  };
  // Takes the requests from index `from` up to but not including `to`. The result runs oldest
  // first, as a page does, whatever the name suggests.
  auto newest_first = [&](size_t from, size_t to) {
    std::vector<std::string> out(requests.begin() + from, requests.begin() + to);
    return out;
  };

  // Room for two turns' transcripts: two turns, then the other two.
  const uint64_t two = static_cast<uint64_t>(turn_bytes) * 2 + 10;
  json::Value first = read_with(two, std::nullopt);
  EXPECT_EQ(prompts(first), newest_first(2, 4));
  EXPECT_EQ(first.get("hasEarlierTurns")->dump(), "true");
  ASSERT_EQ(first.get("validationTranscripts")->as_array()->size(), 2u);
  EXPECT_EQ((*first.get("validationTranscripts")->as_array())[0].get("transcript")->as_array()->size(), 20u);
  // The guard covers the turns shown on this page, not all four of the session.
  EXPECT_EQ(first.get("recoveryGuard")->get("turns")->as_array()->size(), 2u);
  EXPECT_EQ(read_with(two, std::nullopt).dump(), first.dump()) << "one state, one page";
  const json::Value& oldest = (*first.get("turns")->as_array())[0];
  // The cursor has no transcript index, so paging resumes with the turns before this one.
  json::Value second =
      read_with(two, Before{oldest.get("started_at")->as_i64().value(), *oldest.get("id")->as_string(), std::nullopt});
  EXPECT_EQ(prompts(second), newest_first(0, 2));
  EXPECT_EQ(second.get("hasEarlierTurns")->dump(), "false");

  // The newest turn is shown even when its transcript alone passes the budget.
  json::Value tight = read_with(1, std::nullopt);
  EXPECT_EQ(prompts(tight), newest_first(3, 4));
  EXPECT_EQ(tight.get("hasEarlierTurns")->dump(), "true");
  // Within the budget, or without the guard, the page is the usual one.
  EXPECT_EQ(prompts(read_with(kCapturedTranscriptBytes, std::nullopt)), newest_first(0, 4));
  EXPECT_EQ(prompts(read(s)), newest_first(0, 4));
}

// Follows one interrupted run from its guard to its recovery, then an update, then the turn that
// replaces it. Each step changes the state, so the views used as expectations are only good for
// the step they were taken for.
TEST_F(SessionRead, RecoveryGuardIsBuiltAndCompared) {
  const std::string s = create();
  const std::string r = new_uuid_v4();
  const std::string turn_id = running_turn(s, r, 2, 30);
  // After the release the read below reports the turn as not live, and it brings a guard even
  // though `captureGuard` is false.
  value("runRelease", R"({"sessionId":")" + s + R"("})");  // the run's process went away

  json::Value view = read(s);
  const json::Value& guard = *view.get("recoveryGuard");
  ASSERT_TRUE(guard.is_object()) << view.dump();
  // The guard hashes the runtime state as stored. Its text is read from the table, because a state
  // written out again with other spacing or key order would give another hash.
  const std::string runtime = text("SELECT runtime_state_json FROM novel_agent_run_checkpoints WHERE request_id=?", {r});
  // Compared as text, so the order of the keys counts too. The status is still `running`: reading
  // only describes the interrupted turn, and `recoverRead` is what changes it.
  EXPECT_EQ(guard.get("pending")->dump(),
            R"([{"start_position":-1,"runtimeStateHash":")" + sha256_hex(runtime) +
                R"(","started_at":30,"rewriteSnapshotHash":null,"request_id":")" + r + R"(","turn_id":")" + turn_id +
                R"(","status":"running","checkpoint_request_id":")" + r + R"("}])");
  EXPECT_EQ(guard.get("records")->as_array()->size(), 3u);  // body and two entries
  // `runtimeStateJson` is a string that holds JSON, not a nested object, hence the second `dump`
  // that adds quotes and escapes.
  EXPECT_EQ(view.get("recoveryRuntimeStates")->dump(),
            R"([{"requestId":")" + r + R"(","runtimeStateJson":)" + json::Value(runtime).dump() + "}]");
  EXPECT_EQ((*view.get("validationTranscripts")->as_array())[0].get("turnId")->dump(), json::Value(turn_id).dump());
  EXPECT_EQ((*view.get("turns")->as_array())[0].get("live")->dump(), "false");

  json::Value recover = parse_json(R"({"read":{"sessionId":")" + s + R"(","captureGuard":false,"now":100}})");
  json::Value stale = recover;
  // This expectation differs from the session in both row and guard. The refusal must leave
  // everything as it was, since `view`, taken earlier, is still accepted a few lines further on.
  stale.as_object()->insert("expectedRead", parse_json(R"({"row":null,"recoveryGuard":null})"));
  EXPECT_EQ(code("recoverRead", stale), "novel_agent_session_precondition_failed");
  // The whole earlier reply is handed back as the expectation, not just its guard.
  recover.as_object()->insert("expectedRead", view);
  json::Value recovered = value("recoverRead", recover);
  // The running turn with a checkpoint is paused as interrupted and keeps its pending run.
  EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {r}), "paused");
  EXPECT_EQ(text("SELECT pause_reason FROM novel_agent_session_turns WHERE request_id=?", {r}), "interrupted");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_pending_runs"), 1);
  // Once paused, the turn is no longer a running one without an owner, so the view returned by the
  // recovery has no guard.
  EXPECT_EQ(recovered.get("recoveryGuard")->dump(), "null");
  // The same request can't be applied twice: the first call turned `running` into `paused`, which
  // `view` does not show.
  EXPECT_EQ(code("recoverRead", recover), "novel_agent_session_precondition_failed");  // the view changed

  // update: only against a current view taken with the guard.
  json::Value captured = read(s, R"("captureGuard":true)");
  // The ids are normalised on the way in: " a " is trimmed to "a", the second "a" is a duplicate,
  // "" is dropped, and ["a","b"] remains.
  json::Value update = parse_json(R"({"sessionId":")" + s +
                                  R"(","title":"Renamed","referenceWorkIds":[" a ","a","","b"],"referenceMode":"selected","now":200})");
  update.as_object()->insert("expectedRead", view);
  EXPECT_EQ(code("update", update), "novel_agent_session_precondition_failed");
  // Inserting under an existing key replaces the value, so the request now carries the current
  // view in place of the stale one.
  update.as_object()->insert("expectedRead", captured);
  json::Value updated = value("update", update);
  EXPECT_EQ(updated.get("row")->get("title")->dump(), R"("Renamed")");
  // The column stores the list as JSON text, so the reply shows a string with escaped quotes and
  // not an array.
  EXPECT_EQ(updated.get("row")->get("reference_work_ids_json")->dump(), R"("[\"a\",\"b\"]")");
  EXPECT_EQ(updated.get("row")->get("reference_mode")->dump(), R"("selected")");

  // A new turn begins after the interrupted one is closed.
  json::Value next = begin(s, new_uuid_v4(), 300);
  EXPECT_EQ(next.get("canceledPausedTurns")->dump(), R"([{"requestId":")" + r + R"(","startInput":{"p":1}}])");
}

TEST_F(SessionRead, DraftsAndComposerDelete) {
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  const std::string s = create();
  // `queuedAfterRequestId` is given as a number. The save accepts it, and the draft read back
  // below does not include it.
  const std::string draft = R"({"prompt":"Next scene","discoverSkills":false,"naturalWriting":true,"queuedAfterRequestId":7,)"
                            R"("images":[{"id":"i1","dataUrl":")" + png + R"("}]})";
  EXPECT_EQ(value("composerSave", R"({"sessionId":")" + s + R"(","draft":)" + draft + R"(,"now":5})").dump(),
            json::Value(s).dump());
  // Members that the draft left out come back as null, and `updatedAtMs` is the `now` of the save.
  EXPECT_EQ(read(s).get("draft")->dump(),
            R"({"prompt":"Next scene","images":[{"id":"i1","dataUrl":")" + png +
                R"("}],"referenceSelection":null,"selectedProjectDocuments":null,"selectedSkill":null,"updatedAtMs":5,)"
                R"("discoverSkills":false,"naturalWriting":true})");
  // The session already stood at 10, so a save at 5 leaves its time alone while the draft itself
  // is stamped 5.
  EXPECT_EQ(integer("SELECT updated_at FROM novel_agent_sessions WHERE id=?", {s}), 10);  // never moves back
  const int64_t rowid = integer("SELECT rowid FROM novel_agent_composer_draft_images");
  value("composerSave", R"({"sessionId":")" + s + R"(","draft":)" + draft + R"(,"now":11})");
  EXPECT_EQ(integer("SELECT rowid FROM novel_agent_composer_draft_images"), rowid);  // equal images: untouched

  // `has_message` separates refusals that carry only a code from those that also explain
  // themselves.
  struct Case {
    std::string images;
    const char* code;
    bool has_message;
  };
  // The first three fail on the prefix: another image type, no `data:`, no `;base64`. The next
  // three have a good prefix and bad data. "AAA" is not a multiple of four long and "*" is outside
  // the alphabet. In "AB==" the B is 000001, of which one byte uses only the top two bits, so a
  // set bit is left over; "AA==" leaves none. The repeated id gets past the image checks and is
  // refused by the database.
  const Case cases[] = {
      {R"([{"id":"g","dataUrl":"data:image/gif;base64,R0lG"}])", "novel_agent_composer_draft_image_invalid", false},
      {R"([{"id":"g","dataUrl":"image/png;base64,AAAA"}])", "novel_agent_composer_draft_image_invalid", false},
      {R"([{"id":"g","dataUrl":"data:image/png,AAAA"}])", "novel_agent_composer_draft_image_invalid", false},
      {R"([{"id":"g","dataUrl":"data:image/png;base64,AAA"}])", "novel_agent_composer_draft_image_invalid", true},
      {R"([{"id":"g","dataUrl":"data:image/png;base64,A*=="}])", "novel_agent_composer_draft_image_invalid", true},
      {R"([{"id":"g","dataUrl":"data:image/png;base64,AB=="}])", "novel_agent_composer_draft_image_invalid", true},
      {R"([{"id":1,"dataUrl":"data:image/png;base64,AA=="}])", "novel_agent_session_invalid", false},
      {R"({"id":"g"})", "novel_agent_composer_draft_image_invalid", false},
      {R"([{"id":"a","dataUrl":"data:image/png;base64,AA=="},{"id":"a","dataUrl":"data:image/png;base64,AA=="}])",
       "local_data_sqlite_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    // Every case changes the prompt together with the images, so a save that kept the text and
    // refused only the image would be noticed below.
    json::Value reply = execute("composerSave", parse_json(R"({"sessionId":")" + s +
                                                           R"(","draft":{"prompt":"changed","images":)" + c.images +
                                                           R"(},"now":12})"));
    EXPECT_EQ(reply.get("errorCode")->dump(), json::Value(c.code).dump());
    EXPECT_EQ(reply.get("message") != nullptr, c.has_message);
    EXPECT_EQ(text("SELECT prompt FROM novel_agent_composer_drafts"), "Next scene");  // rolled back
  }
  // An explicit null is refused for this flag. Leaving it out is accepted, as the next request
  // shows by getting as far as the session lookup.
  EXPECT_EQ(code("composerSave", R"({"sessionId":")" + s + R"(","draft":{"prompt":"p","discoverSkills":null,"images":[]},"now":1})"),
            "novel_agent_session_invalid");
  EXPECT_EQ(code("composerSave", R"({"sessionId":")" + new_uuid_v4() + R"(","draft":{"prompt":"p","images":[]},"now":1})"),
            "novel_agent_session_not_found");

  // A session holding nothing but its draft goes entirely, its log folder entry included.
  EXPECT_EQ(value("composerDelete", R"({"sessionId":")" + s + R"(","now":20})").dump(), R"({"retained":false,"warnings":[]})");
  EXPECT_EQ(value("list", "null").dump(), "[]");
  // Deleting again gives the same reply although the session is gone, so a caller may repeat the
  // call.
  EXPECT_EQ(value("composerDelete", R"({"sessionId":")" + s + R"(","now":20})").dump(), R"({"retained":false,"warnings":[]})");
  // A session with turns keeps itself; its time becomes `now`, even an older one.
  const std::string t = create();
  begin(t, new_uuid_v4(), 50);
  EXPECT_EQ(value("composerDelete", R"({"sessionId":")" + t + R"(","now":3})").dump(), R"({"retained":true,"warnings":[]})");
  // This differs from `composerSave`, which never lowers the time: 3 is earlier than the turn
  // begun at 50 and is stored all the same.
  EXPECT_EQ(integer("SELECT updated_at FROM novel_agent_sessions WHERE id=?", {t}), 3);
}

// A stored tab wins over the requested one, and a stored document survives a request whose
// document is null or left out. The request fills in only what the stored binding lacks.
TEST_F(SessionRead, BindTab) {
  const std::string tab = R"({"viewType":"chapter","key":"c1","title":"Chapter 1"})";
  struct Case {
    const char* stored;  // context_document_json, or nullptr for NULL
    std::string requested;
    const char* expected;  // reply or error code
    // nullptr means that the stored text must be just what it was before the call.
    const char* stored_after;
  };
  const Case cases[] = {
      {nullptr, R"({"contextTab":)" + tab + R"(,"contextDocument":{"d":1}})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"c1","title":"Chapter 1"},"contextDocument":{"d":1}})"},
      {R"({"contextTab":null,"contextDocument":{"d":2}})", R"({"contextTab":)" + tab + R"(,"contextDocument":null})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"c1","title":"Chapter 1"},"contextDocument":{"d":2}})"},
      {R"({"contextTab":{"viewType":"chapter","key":"k","title":"t"},"contextDocument":null})",
       R"({"contextTab":)" + tab + R"(,"contextDocument":null})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"k","title":"t"},"contextDocument":null})"},
      {R"({"contextTab":{"viewType":"Chapter","key":"k","title":"t"},"contextDocument":null})", tab,
       "novel_agent_session_invalid", nullptr},
      {R"({"contextTab":null,"contextDocument":null,"extra":1})", tab, "novel_agent_session_invalid", nullptr},
      {nullptr, "not json", "local_data_invalid_json", nullptr},
      // A null asks for no tab: the stored document is kept in a binding of its own, and a
      // later bind with a tab still succeeds on it.
      {nullptr, "null", "true", R"({"contextDocument":null})"},
      {R"({"contextTab":null,"contextDocument":{"d":3}})", "null", "true", R"({"contextDocument":{"d":3}})"},
      {R"({"contextDocument":{"d":5}})", R"({"contextTab":)" + tab + R"(,"contextDocument":null})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"c1","title":"Chapter 1"},"contextDocument":{"d":5}})"},
      {R"({"contextDocument":{"d":6}})", "null", "true", R"({"contextDocument":{"d":6}})"},
      // A requested object is stored as sent, whatever its tab or further members hold.
      {nullptr, R"({"contextTab":{"viewType":"chapter","key":"c1","title":""},"contextDocument":null})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"c1","title":""},"contextDocument":null})"},
      {nullptr, R"({"contextTab":{"viewType":"storyBoard","key":"b","title":"Board"},"contextDocument":{"d":7}})",
       "true", R"({"contextTab":{"viewType":"storyBoard","key":"b","title":"Board"},"contextDocument":{"d":7}})"},
      {R"({"contextTab":null,"contextDocument":[1]})", R"({"contextTab":)" + tab + R"(,"fourth":1})", "true",
       R"({"contextTab":{"viewType":"chapter","key":"c1","title":"Chapter 1"},"fourth":1,"contextDocument":[1]})"},
      // What cannot carry a document is refused, and the stored binding stays.
      {R"({"contextTab":null,"contextDocument":{"d":4}})", "[1]", "novel_agent_session_invalid", nullptr},
      {nullptr, "42", "novel_agent_session_invalid", nullptr},
      {nullptr, R"("chapter")", "novel_agent_session_invalid", nullptr},
      {nullptr, "true", "novel_agent_session_invalid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const std::string s = create();
    // The starting value is written with SQL, so the cases can also begin from bindings that
    // `bindTab` refuses to work with, such as one with an extra member.
    sql("UPDATE novel_agent_sessions SET context_document_json=? WHERE id=?",
        {c.stored ? SqlValue(std::string(c.stored)) : SqlValue(SqlNull{}), s});
    json::Value in = parse_json(R"({"sessionId":")" + s + R"(","now":40})");
    // `contextJson` is a string containing JSON. Inserting it as a value escapes it, which lets a
    // case send text that doesn't parse, and makes "null" a four-letter text here and not a
    // missing value.
    in.as_object()->insert("contextJson", json::Value(c.requested));
    json::Value reply = execute("bindTab", in);
    const json::Value* error = reply.get("errorCode");
    // One column serves both outcomes, because the reply `true` can't be mistaken for an error
    // code.
    EXPECT_EQ(error ? *error->as_string() : reply.get("value")->dump(), c.expected);
    const std::string after = text("SELECT context_document_json FROM novel_agent_sessions WHERE id=?", {s});
    // `text` gives "<null>" for an SQL NULL, so a binding that was never stored can be compared
    // like the others.
    EXPECT_EQ(after, c.stored_after ? c.stored_after : (c.stored ? c.stored : "<null>"));
  }
  // An unknown session is reported as `false`, not as an error.
  json::Value unknown = parse_json(R"({"sessionId":"nobody","contextJson":"null","now":1})");
  EXPECT_EQ(value("bindTab", unknown).dump(), "false");
}

}  // namespace
}  // namespace data::agent_session
