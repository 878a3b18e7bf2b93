// The SDK transcript through `execute`: the write actions with their expected-item checks
// (JSON equality: key order ignored, 1 and 1.0 apart), idempotent history transactions, the
// rollback of a pending run from its rewrite snapshot, and the provider-data clean-up.
#include <gtest/gtest.h>

#include "agent_session/session_queries.h"
#include "base/ids.h"
#include "session_family_fixture.h"

namespace data::agent_session {
namespace {

using test::parse_json;

// Runs the sdkRead and sdkWrite operations on one session and compares both their replies and the
// rows they leave. write_input wraps an action in the request for the session in s; write sends it
// where a value is expected, write_code where an error code is. items reads the transcript through
// sdkRead, which can itself repair stored rows, while positions and operations query the tables
// directly, so the order of these calls matters in a test. Comparisons are on dumped text, so key
// order in the results counts too.
class SessionSdk : public test::SessionFamilyFixture {
 protected:
  void SetUp() override { s = create(); }
  std::string write_code(std::string_view action, std::string_view request = "") {
    return code("sdkWrite", write_input(action, request));
  }
  json::Value write(std::string_view action, std::string_view request = "") {
    return value("sdkWrite", write_input(action, request));
  }
  // Splices text without escaping, so request must hold no quotes or backslashes and action must
  // be complete JSON. An empty request leaves the requestId key out instead of sending an empty
  // string. For s = S and action {"type":"clear"} the result is
  // {"sessionId":"S","action":{"type":"clear"}}.
  std::string write_input(std::string_view action, std::string_view request) {
    std::string r = request.empty() ? "" : R"(,"requestId":")" + std::string(request) + R"(")";
    return R"({"sessionId":")" + s + R"(")" + r + R"(,"action":)" + std::string(action) + "}";
  }
  std::string items() { return value("sdkRead", R"({"sessionId":")" + s + R"("})").dump(); }
  // The inner query sorts the rows before group_concat joins them. The dump is a JSON string, so
  // rows at 0 and 1 give "0,1" with its quotes. The aggregate yields one row even for an empty
  // transcript; a question mark means the query failed or gave no row.
  std::string positions() {
    auto rows = query_row_objects(connection(), "SELECT group_concat(position) AS p FROM (SELECT position FROM "
                                                "novel_agent_session_items WHERE session_id=? ORDER BY position)",
                                  {s});
    return rows && !rows->empty() ? (*rows)[0].get("p")->dump() : "?";
  }
  std::string operations() {
    auto rows = query_row_objects(connection(),
                                  "SELECT operation_id,request_id FROM novel_agent_session_history_operations WHERE "
                                  "session_id=? ORDER BY operation_id",
                                  {s});
    json::Array list;
    for (auto& row : *rows) list.push_back(std::move(row));
    return json::Value(std::move(list)).dump();
  }
  std::string s;
};

TEST_F(SessionSdk, AppendPopReplaceClear) {
  EXPECT_TRUE(write(R"({"type":"append","items":[]})").is_null());
  EXPECT_EQ(items(), "[]");
  EXPECT_TRUE(write(R"({"type":"pop","expectedItem":{"anything":1}})").is_null());  // empty: nothing looked at
  write(R"({"type":"append","items":[{"a":1},{"b":1,"c":[1,2]}]})");
  EXPECT_EQ(positions(), R"("0,1")");
  // JSON equality: keys in another order match, 1.0 does not equal 1.
  EXPECT_EQ(write_code(R"({"type":"pop","expectedItem":{"c":[1,2],"b":1.0}})"), "novel_agent_session_sdk_suffix_mismatch");
  // The reply is the stored item with its stored key order, b before c, not the caller's expected
  // item.
  EXPECT_EQ(write(R"({"type":"pop","expectedItem":{"c":[1,2],"b":1}})").dump(), R"({"b":1,"c":[1,2]})");
  write(R"({"type":"append","items":[{"d":1}]})");
  EXPECT_EQ(positions(), R"("0,1")");  // the popped position is reused
  EXPECT_EQ(items(), R"([{"a":1},{"d":1}])");
  // Adds an operation row, so the empty list checked below proves that replaceAll drops history
  // operations as well as items.
  write(R"({"type":"transaction","operationId":"op","transaction":{"type":"append_items","items":[{"e":1}]}})");
  write(R"({"type":"replaceAll","items":[{"x":1}]})");
  EXPECT_EQ(items(), R"([{"x":1}])");
  EXPECT_EQ(operations(), "[]");
  write(R"({"type":"replaceAll","items":[]})");
  EXPECT_EQ(items(), "[]");
  write(R"({"type":"append","items":[{"y":1}]})");
  write(R"({"type":"clear","ignored":true})");
  EXPECT_EQ(items(), "[]");
  // A malformed action is refused before anything is written.
  EXPECT_EQ(write_code(R"({"type":"Append","items":[]})"), "local_data_invalid_request");
  EXPECT_EQ(write_code(R"({"type":"append","items":[],"extra":1})"), "local_data_invalid_request");
  // A rollback needs a requestId to know whose run to undo; without one it has its own error code.
  EXPECT_EQ(write_code(R"({"type":"rollbackPending"})"), "novel_agent_session_request_required");
}

// A callId can match several function calls: the first match becomes the replacement and later
// matches are removed. Here c1 stands at positions 0 and 2, so 0 turns into r, 2 goes, and the
// item at 3 moves up to 2.
TEST_F(SessionSdk, ReplaceFunctionCalls) {
  write(R"({"type":"append","items":[{"type":"function_call","callId":"c1","n":1},{"type":"message"},)"
        R"({"type":"function_call","callId":"c1","n":2},{"type":"function_call","callId":1}]})");
  const std::string before = items();
  // No mutations: nothing is compared, nothing changes.
  EXPECT_TRUE(write(R"({"type":"replaceFunctionCalls","mutations":[],"expectedItems":[]})").is_null());
  // With a mutation present, expectedItems is compared with the whole transcript; an empty list
  // against four items is a mismatch.
  EXPECT_EQ(write_code(R"({"type":"replaceFunctionCalls","mutations":[{"callId":"c1","replacement":{"r":1}}],"expectedItems":[]})"),
            "novel_agent_session_sdk_suffix_mismatch");
  // The second mutation names the string 1, while the stored callId is the number 1. They do not
  // match, so its replacement must not turn up in the result.
  json::Value action = parse_json(R"({"type":"replaceFunctionCalls","mutations":[{"callId":"c1","replacement":{"r":1}},)"
                                  R"({"callId":"1","replacement":{"never":1}}]})");
  action.as_object()->insert("expectedItems", parse_json(before));
  write(action.dump());
  EXPECT_EQ(items(), R"([{"r":1},{"type":"message"},{"type":"function_call","callId":1}])");
  EXPECT_EQ(positions(), R"("0,1,2")");
}

TEST_F(SessionSdk, TransactionsApplyOnceByOperationId) {
  const std::string append = R"({"type":"transaction","operationId":" op 1 ","transaction":{"type":"append_items","items":[{"a":1}]}})";
  EXPECT_TRUE(write(append).is_null());
  write(R"({"type":"append","items":[{"b":1}]})");
  // A replay (keys in another order) is a no-op even though the transcript moved on.
  EXPECT_TRUE(write(R"({"type":"transaction","operationId":" op 1 ","transaction":{"items":[{"a":1}],"type":0}})").is_null());
  EXPECT_EQ(items(), R"([{"a":1},{"b":1}])");
  // The id is stored with its blanks; only an id made of nothing but blanks is refused, below.
  EXPECT_EQ(text("SELECT operation_id FROM novel_agent_session_history_operations"), " op 1 ");
  EXPECT_EQ(text("SELECT transaction_json FROM novel_agent_session_history_operations"),
            R"({"type":"append_items","items":[{"a":1}]})");
  // Same id, but 1.0 is not 1, so this counts as a different transaction under a used id.
  EXPECT_EQ(write_code(R"({"type":"transaction","operationId":" op 1 ","transaction":{"type":"append_items","items":[{"a":1.0}]}})"),
            "novel_agent_session_sdk_operation_conflict");
  EXPECT_EQ(write_code(R"({"type":"transaction","operationId":" \t","transaction":{"type":"append_items","items":[]}})"),
            "novel_agent_session_sdk_operation_invalid");

  // replace_suffix: the whole transcript and its tail must be as the caller expects.
  const std::string suffix = R"("transaction":{"type":"replace_suffix","expectedSuffix":[{"b":1}],"replacement":[{"c":1},{"d":1}]})";
  EXPECT_EQ(write_code(R"({"type":"transaction","operationId":"op2",)" + suffix + "}"),
            "novel_agent_session_sdk_suffix_mismatch");  // expectedItems absent
  EXPECT_EQ(write_code(R"({"type":"transaction","operationId":"op2",)" + suffix + R"(,"expectedItems":[{"b":1}]})"),
            "novel_agent_session_sdk_suffix_mismatch");
  // expectedItems is right here, but a suffix of three items cannot fit a transcript of two.
  EXPECT_EQ(write_code(R"({"type":"transaction","operationId":"op2","transaction":{"type":"replace_suffix",)"
                       R"("expectedSuffix":[{"z":1},{"a":1},{"b":1}],"replacement":[]},"expectedItems":[{"a":1},{"b":1}]})"),
            "novel_agent_session_sdk_suffix_mismatch");
  // op2 still works after three refusals, so a refused transaction does not use up its id.
  EXPECT_TRUE(write(R"({"type":"transaction","operationId":"op2",)" + suffix + R"(,"expectedItems":[{"a":1},{"b":1}]})").is_null());
  EXPECT_EQ(items(), R"([{"a":1},{"c":1},{"d":1}])");
  EXPECT_EQ(operations(), R"([{"operation_id":" op 1 ","request_id":null},{"operation_id":"op2","request_id":null}])");
}

TEST_F(SessionSdk, RollbackPendingRestoresTheSnapshot) {
  write(R"({"type":"append","items":[{"x":0},{"x":1}]})");
  // Predates the run and has no request id, so the rollback must bring it back.
  write(R"({"type":"transaction","operationId":"other","transaction":{"type":"append_items","items":[]}})");
  const std::string r = new_uuid_v4();
  begin(s, r);
  // The start is the last position in use, 1 for two items, not their count.
  EXPECT_EQ(integer("SELECT start_position FROM novel_agent_session_pending_runs WHERE request_id=?", {r}), 1);
  // Popping an item older than the run is a rewrite, so the state before the pop is saved; the
  // snapshot therefore still holds x 1.
  write(R"({"type":"pop","expectedItem":{"x":1}})", r);
  const std::string snapshot = text("SELECT rewrite_snapshot_json FROM novel_agent_session_pending_runs WHERE request_id=?", {r});
  EXPECT_EQ(snapshot, R"({"items":[{"x":0},{"x":1}],"operations":[{"operationId":"other","requestId":null,"transaction":{"type":"append_items","items":[]}}]})");
  write(R"({"type":"append","items":[{"z":1}]})", r);
  write(R"({"type":"replaceAll","items":[{"w":1}]})", r);  // a second rewrite keeps the first snapshot
  EXPECT_EQ(text("SELECT rewrite_snapshot_json FROM novel_agent_session_pending_runs WHERE request_id=?", {r}), snapshot);
  write(R"({"type":"transaction","operationId":"run","transaction":{"type":"append_items","items":[{"t":1}]}})", r);
  EXPECT_TRUE(write(R"({"type":"rollbackPending"})", r).is_null());
  EXPECT_EQ(items(), R"([{"x":0},{"x":1}])");
  EXPECT_EQ(positions(), R"("0,1")");
  EXPECT_EQ(operations(), R"([{"operation_id":"other","request_id":null}])");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_pending_runs"), 0);
  // Nothing pending any more: a second rollback changes nothing.
  EXPECT_TRUE(write(R"({"type":"rollbackPending"})", r).is_null());
  EXPECT_EQ(items(), R"([{"x":0},{"x":1}])");

  // A run that only appends is rolled back to its start position, its own operations dropped.
  const std::string r2 = new_uuid_v4();
  begin(s, r2, 30);
  // Lands after position 1, where the transcript ended when this run began, so cutting back to the
  // start removes it.
  write(R"({"type":"append","items":[{"y":1}]})", r2);
  write(R"({"type":"transaction","operationId":"mine","transaction":{"type":"append_items","items":[]}})", r2);
  write(R"({"type":"rollbackPending"})", r2);
  EXPECT_EQ(items(), R"([{"x":0},{"x":1}])");
  EXPECT_EQ(operations(), R"([{"operation_id":"other","request_id":null}])");
}

// A new turn settles the runs an earlier request left pending: a run without a checkpoint is
// rolled back (everything after its start goes), a completed one is forgotten (its history
// operations stay).
TEST_F(SessionSdk, TurnBeginSettlesAbandonedRuns) {
  write(R"({"type":"append","items":[{"kept":1}]})");
  const std::string abandoned = new_uuid_v4();
  begin(s, abandoned, 20);
  write(R"({"type":"append","items":[{"abandoned":1}]})", abandoned);
  const std::string completed = new_uuid_v4();
  // Both rows are inserted by SQL because begin would already settle the abandoned run, and the
  // test needs two pending runs side by side.
  sql("INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,started_at) VALUES(?,?,?,'completed',21)",
      {new_uuid_v4(), s, completed});
  sql("INSERT INTO novel_agent_session_pending_runs(session_id,request_id,start_position,started_at) VALUES(?,?,0,21)",
      {s, completed});
  // This item follows the abandoned one, so the rollback to position 0 takes it too, though its
  // operation row stays.
  write(R"({"type":"transaction","operationId":"done","transaction":{"type":"append_items","items":[{"completed":1}]}})",
        completed);

  const std::string next = new_uuid_v4();
  begin(s, next, 30);
  EXPECT_EQ(items(), R"([{"kept":1}])");
  EXPECT_EQ(operations(), R"([{"operation_id":"done","request_id":")" + completed + R"("}])");
  EXPECT_EQ(text("SELECT group_concat(request_id) FROM novel_agent_session_pending_runs"), next);
  // The rollback comes before the start is taken: kept is at 0 and last again, where the three
  // items would have given 2.
  EXPECT_EQ(integer("SELECT start_position FROM novel_agent_session_pending_runs"), 0);
  // The abandoned turn keeps its stored status; the list reports it as interrupted.
  EXPECT_EQ(text("SELECT status FROM novel_agent_session_turns WHERE request_id=?", {abandoned}), "running");
}

TEST_F(SessionSdk, ProviderDataCleanUp) {
  // The context is JSON held as a string inside the item; dump supplies the quotes and escapes
  // needed to splice it in.
  const std::string claude = json::Value(R"({"sessionId":"{0e5c6c1a-6b0e-4c3f-9d1e-2a7b8c9d0e1f}","entries":[{"type":"m","uuid":"u"}]})").dump();
  // A bare JSON string at position 0, put in by SQL so that it does not pass through sdkWrite.
  sql("INSERT INTO novel_agent_session_items(session_id,position,item_json) VALUES(?,0,'\"bare\"')", {s});
  write(R"({"type":"append","items":[{"type":"m","providerData":{"other":1},"role":"user","k":2},)"
        R"({"providerData":{}},{"providerData":{"fablewickProviderContext":""}},)"
        R"({"providerData":{"fablewickClaudeContext":)" + claude + R"(}}]})");
  write(R"({"type":"transaction","operationId":"op","transaction":{"type":"append_items","items":[]}})");

  // While a run is pending nothing is repaired; a non-object item fails the read.
  const std::string r = new_uuid_v4();
  sql("INSERT INTO novel_agent_session_pending_runs(session_id,request_id,start_position,started_at) VALUES(?,?,9,1)", {s, r});
  EXPECT_EQ(code("sdkRead", R"({"sessionId":")" + s + R"("})"), "novel_agent_session_sdk_history_invalid");
  // Only the rows read are examined: the newest item is sound.
  EXPECT_EQ(value("sdkRead", R"({"sessionId":")" + s + R"(","limit":1})").dump(),
            R"([{"providerData":{"fablewickClaudeContext":)" + claude + "}}]");
  // With no run pending, the next sdkRead makes the repair, so items has to run before positions
  // and operations are checked.
  sql("DELETE FROM novel_agent_session_pending_runs");

  // The last key takes the removed key's place; the unreadable row goes; history is forgotten.
  EXPECT_EQ(items(), R"([{"type":"m","k":2,"role":"user"},{"providerData":{}},{},{"providerData":{"fablewickClaudeContext":)" +
                         claude + R"(}}])");
  // Position 0 is gone and the others keep their numbers; the repair does not close the gap.
  EXPECT_EQ(positions(), R"("1,2,3,4")");
  EXPECT_EQ(operations(), "[]");
  EXPECT_EQ(value("sdkRead", R"({"sessionId":")" + s + R"(","limit":0})").dump(), "[]");
  // The limit counts from the end but the reply stays in transcript order: positions 3 and 4.
  EXPECT_EQ(value("sdkRead", R"({"sessionId":")" + s + R"(","limit":2})").dump(),
            R"([{},{"providerData":{"fablewickClaudeContext":)" + claude + "}}]");
}

}  // namespace
}  // namespace data::agent_session
