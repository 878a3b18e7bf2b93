// A session store for the agent-session tests: the application store's schema in a fresh
// temporary folder, its log folder, and helpers that add sessions and turns by SQL.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_session/session_log.h"
#include "base/ids.h"
#include "sqlite/sqlite.h"
#include "store/schema.h"
#include "test_tmp_dir.h"

namespace data::test {

// Builds a file-backed SQLite store, a log folder and the open LogFolder for each test, in that
// order. store() joins the connection and the folder, body_write and transcript_write wrap it in a
// TurnLogWrite, and write carries that out in a transaction. The SQL helpers use the same
// connection, so they see its rows at once. logs is empty until SetUp has run, so a derived
// fixture with its own SetUp must call this one before store().
class SessionStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    database_path = dir / "agent-sessions.sqlite";
    log_folder = dir / "sessions/agent";
    connection = open_connection();
    std::filesystem::create_directories(log_folder);
    auto opened = agent_session::LogFolder::open(log_folder, false);
    // A fatal failure here makes gtest skip the test body, so no test runs with logs empty.
    ASSERT_TRUE(opened) << opened.error().error_code;
    logs.emplace(std::move(*opened));
  }

  // Each call opens the same file anew, so a test can hold a second, independent connection next
  // to the member.
  sqlite::Connection open_connection() {
    auto opened = sqlite::Connection::open(database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened.has_value());
    sqlite::Connection c = std::move(*opened);
    EXPECT_TRUE(schema::open_store(c, StoreKind::Application).has_value());
    EXPECT_TRUE(c.set_busy_timeout(5000).has_value());
    return c;
  }

  // ASSERT returns only from this helper; the calling test goes on after a failure.
  void exec(const std::string& sql) {
    auto r = connection.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << " in " << sql;
  }

  int64_t integer(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(sqlite::bind_values(*statement, std::move(params)).has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return statement->column_int64(0).value_or(-999);
  }

  // Stores log_bytes as given and writes no log file, so the two can be made to disagree.
  std::string add_session(int64_t log_bytes = 0, std::string id = new_uuid_v4()) {
    auto r = sqlite::execute_with_values(
        connection,
        "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,log_bytes) "
        "VALUES(?,'t','automatic','[]',1,1,?)",
        {id, log_bytes});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return id;
  }

  std::string add_turn(const std::string& session, int64_t started_at = 1, std::string status = "completed") {
    std::string id = new_uuid_v4();
    auto r = sqlite::execute_with_values(
        connection,
        "INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,started_at) VALUES(?,?,?,?,?)",
        {id, session, new_uuid_v4(), status, started_at});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return id;
  }

  agent_session::LogStore store() { return agent_session::LogStore{connection, *logs}; }

  std::string log_file(const std::string& session) { return log_folder + "/" + session + ".jsonl"; }

  int64_t log_bytes(const std::string& session) {
    return integer("SELECT log_bytes FROM novel_agent_sessions WHERE id=?", {session});
  }

  // One turn write in its own committed transaction.
  Result<void> write(agent_session::TurnLogWrite w) {
    // Takes the write lock at the start, so a competing writer shows up here and not halfway
    // through the write.
    EXPECT_TRUE(connection.exec("BEGIN IMMEDIATE").has_value());
    auto r = agent_session::write_turn_log(w);
    // A failed write is rolled back and its error still returned, so a test can check both.
    EXPECT_TRUE(connection.exec(r ? "COMMIT" : "ROLLBACK").has_value());
    return r;
  }

  agent_session::TurnLogWrite body_write(const std::string& session, const std::string& turn, json::Value body) {
    return agent_session::TurnLogWrite{store(), session, turn, std::move(body), std::nullopt};
  }

  agent_session::TurnLogWrite transcript_write(const std::string& session, const std::string& turn,
                                               std::vector<agent_session::TranscriptEntry> entries, uint64_t length) {
    return agent_session::TurnLogWrite{store(), session, turn, std::nullopt,
                                       agent_session::TranscriptWrite{std::move(entries), length}};
  }

  // Declared first and so destroyed last, after the connection and the open log folder whose paths
  // lie inside it.
  TestTmpDir dir;
  std::string database_path;
  std::string log_folder;
  std::optional<agent_session::LogFolder> logs;  // the log folder held open, as the store holds it
  sqlite::Connection connection;
};

}  // namespace data::test
