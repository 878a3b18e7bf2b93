// The session family through the whole request path (scope checks, lock plans, store opening
// with its recovery step, the handlers), and the store transaction runner on its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_session/session_dispatch.h"
#include "base/shared_read_mode.h"
#include "command/execute.h"
#include "family_requests.h"
#include "locks/task_lease.h"
#include "result_code.h"
#include "session_store_fixture.h"

namespace data::agent_session {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::parse_json;
using test::write_text;

std::string application_scope(std::string_view profile_root) {
  return R"({"kind":"application","profileRoot":)" + test::quoted(profile_root) + "}";
}

class SessionFamily : public ::testing::Test {
 protected:
  json::Value execute(const std::string& scope, std::string_view action) {
    std::string text = R"({"scope":)" + scope + R"(,"command":{"operation":"session","action":)" + std::string(action) + "}}";
    return parse_json(execute_with_retry(session.state(), text, std::nullopt));
  }
  std::string code(const std::string& scope, std::string_view action) {
    json::Value reply = execute(scope, action);
    const json::Value* c = reply.get("errorCode");
    return c && c->as_string() ? *c->as_string() : reply.dump();
  }
  json::Value value(const std::string& scope, std::string_view action) {
    json::Value reply = execute(scope, action);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    const json::Value* v = reply.get("value");
    return v ? *v : json::Value();
  }
  ProjectContext& context(const std::string& scope) {
    auto opened = session.open(scope);
    EXPECT_TRUE(opened) << opened.error().error_code;
    return **opened;
  }
  void sql(ProjectContext& c, const std::string& text, std::vector<SqlValue> params = {}) {
    auto r = sqlite::execute_with_values(c.connection, text, std::move(params));
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }

  test::TestTmpDir dir;
  test::FamilySession session;
};

TEST_F(SessionFamily, Scopes) {
  const std::string models = test::models_scope(dir.path());
  const std::string app = application_scope(dir / "profile");
  EXPECT_EQ(code(models, R"({"operation":"list"})"), "local_data_session_scope_required");
  EXPECT_EQ(code(test::diagnostics_scope(dir.path()), R"({"operation":"memoryRead","input":{"sessionId":"s"}})"),
            "local_data_session_scope_required");
  EXPECT_EQ(code(app, R"({"operation":"healthInspect"})"), "local_data_project_scope_required");
  EXPECT_FALSE(fs::exists(dir / "profile"));
  EXPECT_TRUE(session.state().project_contexts.empty());
}

TEST_F(SessionFamily, ListMemoryAndLeaseRelease) {
  const std::string scope = application_scope(dir / "profile");
  EXPECT_EQ(value(scope, R"({"operation":"list"})").dump(), "[]");
  EXPECT_TRUE(fs::is_directory(dir / "profile/sessions/agent"));

  ProjectContext& c = context(scope);
  const std::string insert =
      "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at) "
      "VALUES(?,?,'automatic','[]',?,?)";
  sql(c, insert, {std::string("a"), std::string("old"), int64_t{1}, int64_t{1}});
  sql(c, insert, {std::string("b"), std::string("running"), int64_t{2}, int64_t{5}});
  sql(c, insert, {std::string("c"), std::string("checkpointed"), int64_t{3}, int64_t{4}});
  const std::string turn =
      "INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,started_at) VALUES(?,?,?,?,?)";
  sql(c, turn, {std::string("t1"), std::string("b"), std::string("r1"), std::string("completed"), int64_t{1}});
  sql(c, turn, {std::string("t2"), std::string("b"), std::string("r2"), std::string("running"), int64_t{2}});
  sql(c, turn, {std::string("t3"), std::string("c"), std::string("r3"), std::string("running"), int64_t{2}});
  sql(c,
      "INSERT INTO novel_agent_run_checkpoints(request_id,session_id,start_input_json,sdk_state_json,"
      "runtime_state_json,updated_at) VALUES('r3','c','{}','{}','{}',1)");
  sql(c,
      "INSERT INTO novel_agent_composer_drafts(session_id,prompt,reference_selection_json,"
      "selected_project_documents_json,updated_at) VALUES('a','p','{}','[]',1)");
  sql(c, "INSERT INTO novel_agent_session_memories(session_id,memory_markdown,updated_at) VALUES('b','# Memory\n',1)");

  json::Value list = value(scope, R"({"operation":"list"})");
  EXPECT_EQ(list.dump(),
            R"([{"id":"b","title":"running","reference_mode":"automatic","reference_work_ids_json":"[]","context_document_json":null,"created_at":2,"updated_at":5,"log_bytes":0,"turn_count":2,"has_draft":0,"latest_turn_status":"interrupted"},)"
            R"({"id":"c","title":"checkpointed","reference_mode":"automatic","reference_work_ids_json":"[]","context_document_json":null,"created_at":3,"updated_at":4,"log_bytes":0,"turn_count":1,"has_draft":0,"latest_turn_status":"paused"},)"
            R"({"id":"a","title":"old","reference_mode":"automatic","reference_work_ids_json":"[]","context_document_json":null,"created_at":1,"updated_at":1,"log_bytes":0,"turn_count":0,"has_draft":1,"latest_turn_status":null}])");

  EXPECT_EQ(value(scope, R"({"operation":"memoryRead","input":{"sessionId":"b"}})").dump(), R"("# Memory\n")");
  EXPECT_EQ(value(scope, R"({"operation":"memoryRead","input":["a"]})").dump(), "null");

  const std::string leases = dir / "profile/tmp/task-leases";
  ASSERT_TRUE(task_lease::try_acquire(leases, task_lease::kAgentSession, "b").value_or(false));
  EXPECT_EQ(code(scope, R"({"operation":"deleteMany","input":{"sessionIds":["b"]}})"), "fablewick_agent.session_in_progress");
  EXPECT_EQ(value(scope, R"({"operation":"runRelease","input":{"sessionId":"b"}})").dump(), "null");
  EXPECT_FALSE(task_lease::is_held(leases, task_lease::kAgentSession, "b").value_or(true));
  EXPECT_EQ(value(scope, R"({"operation":"runRelease","input":{"sessionId":"b"}})").dump(), "null");
}

TEST_F(SessionFamily, DeleteManyAndHealthOnAProject) {
  const std::string database = dir / "novel.fablewick";
  const std::string scope = test::project_scope(database);
  ProjectContext& c = context(scope);
  const std::string id = new_uuid_v4();
  sql(c,
      "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,log_bytes) "
      "VALUES(?,'t','automatic','[]',1,1,4)",
      {id});
  const std::string logs = dir / ".fablewick-workspace/sessions/agent";
  fs::create_directories(logs);
  write_text(logs + "/" + id + ".jsonl", "abcd");
  write_text(logs + "/stray.jsonl", "x");

  json::Value health = value(scope, R"({"operation":"healthInspect"})");
  EXPECT_EQ(health.dump(),
            R"({"checkedSessions":1,"issues":[{"relativePath":".fablewick-workspace/sessions/agent/stray.jsonl","reason":"orphan_log"}]})");
  EXPECT_EQ(value(scope, R"({"operation":"deleteMany","input":{"sessionIds":[")" + id + R"("]}})").dump(),
            R"({"deletedCount":1,"warnings":[]})");
  EXPECT_FALSE(fs::exists(logs + "/" + id + ".jsonl"));

  // Health works on a project this session has not opened, without opening it or creating
  // anything in it.
  test::TestTmpDir bare;
  const std::string bare_database = bare / "novel.fablewick";
  {
    test::FamilySession creator;
    ASSERT_TRUE(creator.open(test::project_scope(bare_database)));
  }
  fs::remove_all(bare / ".fablewick-workspace");
  test::FamilySession inspector;
  json::Value bare_reply = parse_json(execute_with_retry(
      inspector.state(),
      R"({"scope":)" + test::project_scope(bare_database) +
          R"(,"command":{"operation":"session","action":{"operation":"healthInspect"}}})",
      std::nullopt));
  EXPECT_EQ(bare_reply.dump(), R"({"ok":true,"value":{"checkedSessions":0,"issues":[]}})");
  EXPECT_FALSE(fs::exists(bare / ".fablewick-workspace"));

  test::FamilySession other;
  std::string text = R"({"scope":)" + scope + R"(,"command":{"operation":"session","action":{"operation":"healthInspect"}}})";
  json::Value reply = parse_json(execute_with_retry(other.state(), text, std::nullopt));
  ASSERT_NE(reply.get("value"), nullptr) << reply.dump();
  EXPECT_EQ(reply.get("value")->get("checkedSessions")->dump(), "0");
  EXPECT_TRUE(other.state().project_contexts.empty());
}

TEST_F(SessionFamily, SharedReadNeverCreatesTheLogFolder) {
  const std::string scope = application_scope(dir / "profile");
  ProjectContext& c = context(scope);
  ASSERT_FALSE(fs::exists(*c.sessions_folder));
  {
    SharedReadModeScope shared;
    Action list{List{}};
    EXPECT_EQ(code_of(dispatch(c, list)), "local_data_shared_read_write_refused");
  }
  EXPECT_FALSE(fs::exists(*c.sessions_folder));
  // Through the request path the exclusive retry creates it.
  EXPECT_EQ(value(scope, R"({"operation":"list"})").dump(), "[]");
  EXPECT_TRUE(fs::is_directory(*c.sessions_folder));
  EXPECT_EQ(test::mode_of(*c.sessions_folder) & 0777, 0700u);
}

TEST_F(SessionFamily, RecoveryFailureFailsTheOpening) {
  const std::string scope = test::project_scope(dir / "novel.fablewick");
  const std::string logs = dir / ".fablewick-workspace/sessions/agent";
  const std::string live = new_uuid_v4();
  {
    ProjectContext& c = context(scope);
    sql(c, "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,"
           "log_bytes) VALUES(?,'t','automatic','[]',1,1,4)",
        {live});
  }
  fs::create_directories(logs);
  write_text(logs + "/" + live + ".jsonl", "log\n");
  const std::string open = R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":false}})";
  struct Case {
    std::string entry;  // planted in the log folder
    bool link;
    const char* code;
  };
  const Case cases[] = {
      {new_uuid_v4() + ".jsonl.deleting", true, "novel_agent_session_log_invalid"},
      {"notauuid.jsonl.deleting", false, "novel_agent_session_invalid"},
      {live + ".jsonl.deleting", false, "novel_agent_session_log_delete_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    for (auto& [key, context] : session.state().project_contexts) ASSERT_TRUE(close_project_context(std::move(*context)));
    session.state().project_contexts.clear();
    const std::string planted = logs + "/" + c.entry;
    if (c.link) fs::create_symlink(dir / "elsewhere", planted);
    else write_text(planted, "pending\n");
    for (const std::string& request : {open, R"({"scope":)" + scope + R"(,"command":{"operation":"session","action":{"operation":"list"}}})"}) {
      json::Value reply = parse_json(execute_with_retry(session.state(), request, std::nullopt));
      const json::Value* error = reply.get("errorCode");
      EXPECT_EQ(error ? *error->as_string() : reply.dump(), c.code);
    }
    EXPECT_TRUE(session.state().project_contexts.empty());
    EXPECT_EQ(test::read_text(logs + "/" + live + ".jsonl"), "log\n");
    fs::remove(planted);
  }
  EXPECT_EQ(parse_json(execute_with_retry(session.state(), open, std::nullopt)).dump(), R"({"ok":true,"value":null})");
}

class TransactionRunner : public test::SessionStoreFixture {
 protected:
  SessionStoreContext store_context() {
    return SessionStoreContext{connection, LogFolder::open(log_folder, false).value(), dir / "leases"};
  }
  Action read() { return Action{ReadInput{"s", std::nullopt, std::nullopt, 1}}; }
};

TEST_F(TransactionRunner, CommitsOnSuccessAndKeepsTheOperationsError) {
  auto store = store_context();
  auto insert = [this](const Action&, SessionStoreContext&) -> Result<json::Value> {
    add_session(0, "kept");
    return json::Value("done");
  };
  ASSERT_EQ(run_in_transaction(store, true, read(), insert).value(), json::Value("done"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_sessions"), 1);

  auto failing = [this](const Action&, SessionStoreContext&) -> Result<json::Value> {
    add_session(0, "dropped");
    return fail("novel_agent_session_turn_not_found");
  };
  EXPECT_EQ(code_of(run_in_transaction(store, true, read(), failing)), "novel_agent_session_turn_not_found");
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_sessions"), 1);

  // A COMMIT that fails (a deferred foreign key) rolls back too.
  exec("CREATE TABLE later(x TEXT REFERENCES novel_agent_sessions(id) DEFERRABLE INITIALLY DEFERRED)");
  auto dangling = [this](const Action&, SessionStoreContext&) -> Result<json::Value> {
    add_session(0, "uncommitted");
    exec("INSERT INTO later VALUES('nobody')");
    return json::Value();
  };
  EXPECT_EQ(code_of(run_in_transaction(store, true, read(), dangling)), "local_data_sqlite_failed");
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_sessions"), 1);
}

TEST_F(TransactionRunner, ReadsDeferWritersTakeTheLockAtOnce) {
  ASSERT_TRUE(connection.set_busy_timeout(0));
  sqlite::Connection writer = open_connection();
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  auto store = store_context();
  auto count = [this](const Action&, SessionStoreContext&) -> Result<json::Value> {
    return json::Value(static_cast<long long>(integer("SELECT COUNT(*) FROM novel_agent_sessions")));
  };
  EXPECT_TRUE(run_in_transaction(store, false, read(), count));
  auto immediate = run_in_transaction(store, true, read(), count);
  EXPECT_EQ(code_of(immediate), "local_data_sqlite_failed");
  ASSERT_TRUE(writer.exec("ROLLBACK"));
  // The real executor: a read of a session id without a row replies null.
  auto unknown = run_in_transaction(store, false, read());
  ASSERT_TRUE(unknown) << unknown.error().error_code;
  EXPECT_TRUE(unknown->is_null());
  EXPECT_FALSE(connection.in_transaction());
}

}  // namespace
}  // namespace data::agent_session
