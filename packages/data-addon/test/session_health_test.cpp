// The session log health inspection on small project fixtures: each reason it reports, the
// folder chain check that ends it early, an unusable database, and that it changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent_session/session_health.h"
#include "base/ids.h"
#include "family_requests.h"
#include "test_tmp_dir.h"

namespace data::agent_session {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Sets session rows and log files at odds with each other in a temporary project and compares the
// reply of inspect_health with the exact issues expected. Rows go in by plain SQL through a
// connection borrowed from the opened family context, while files are written straight to disk, so
// a test controls both sides separately. SetUp only names the log folder; a test that needs files
// in it creates it first. Replies are compared as a whole JSON dump or flattened to sorted
// strings.
class SessionHealth : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can use connection
  // without a null check.
  void SetUp() override {
    database = dir / "novel.fablewick";
    logs = dir / ".fablewick-workspace/sessions/agent";
    auto context = family.open(test::project_scope(database));
    ASSERT_TRUE(context) << context.error().error_code;
    connection = &(*context)->connection;
  }

  // Inserts the row alone and writes no file. With log_bytes above 0 the row claims a log, so a
  // missing file is an issue; with 0 it claims none. EXPECT is used because the ASSERT macros do
  // not compile in a function that returns a value.
  std::string add_session(int64_t log_bytes, std::string id = new_uuid_v4()) {
    auto r = sqlite::execute_with_values(
        *connection,
        "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,log_bytes) "
        "VALUES(?,'t','automatic','[]',1,1,?)",
        {id, log_bytes});
    EXPECT_TRUE(r.has_value());
    return id;
  }
  void exec(const std::string& sql) { ASSERT_TRUE(connection->exec(sql).has_value()) << sql; }
  std::string log(const std::string& id) { return logs + "/" + id + ".jsonl"; }

  // "reason relativePath" per issue, sorted (the missing-log issues come in no fixed order).
  std::vector<std::string> issues(const json::Value& reply) {
    std::vector<std::string> out;
    for (const json::Value& issue : *reply.get("issues")->as_array()) {
      out.push_back(*issue.get("reason")->as_string() + " " + *issue.get("relativePath")->as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  json::Value inspect(bool with_connection = false) {
    return inspect_health(database, dir.path(), with_connection ? connection : nullptr);
  }

  test::TestTmpDir dir;
  test::FamilySession family;
  std::string database;
  std::string logs;
  sqlite::Connection* connection = nullptr;
};

TEST_F(SessionHealth, EmptyOrMissingLogFolder) {
  add_session(0);
  add_session(0);
  EXPECT_EQ(inspect().dump(), R"({"checkedSessions":2,"issues":[]})");
  std::string written = add_session(42);
  EXPECT_EQ(issues(inspect()), (std::vector<std::string>{"log_missing .fablewick-workspace/sessions/agent/" + written + ".jsonl"}));
}

TEST_F(SessionHealth, EveryReasonOnOneFixtureWithAnOrphanLog) {
  fs::create_directories(logs);
  // The row claims 120 bytes and the file has 100, so 20 committed bytes are gone. The healthy
  // session below is the reverse, 80 claimed and 100 present, and raises no issue: bytes past
  // log_bytes are allowed.
  std::string truncated = add_session(120);
  write_text(log(truncated), std::string(100, 'x'));
  std::string healthy = add_session(80);
  write_text(log(healthy), std::string(100, 'x'));
  std::string missing = add_session(7);
  std::string orphan = new_uuid_v4();
  write_text(log(orphan), "{}\n");
  std::string deleting = add_session(0);
  write_text(logs + "/" + deleting + ".jsonl.deleting", "x");
  write_text(logs + "/notes.txt", "x");
  // Target and row both say 0 bytes, so the length is right and only the link itself makes this
  // invalid.
  std::string linked = add_session(0);
  write_text(dir / "target", "");
  fs::create_symlink(dir / "target", log(linked));
  std::string shared = add_session(0);
  write_text(log(shared), "");
  fs::create_hard_link(log(shared), dir / "second");
  fs::create_directory(logs + "/folder.jsonl");

  for (bool with_connection : {false, true}) {
    json::Value reply = inspect(with_connection);
    // Six rows were added: truncated, healthy, missing, deleting, linked and shared. Files without
    // a row do not count.
    EXPECT_EQ(reply.get("checkedSessions")->dump(), "6");
    const std::string p = ".fablewick-workspace/sessions/agent/";
    std::vector<std::string> expected = {
        "log_invalid " + p + "folder.jsonl",
        "log_invalid " + p + linked + ".jsonl",
        "log_invalid " + p + shared + ".jsonl",
        "log_missing " + p + missing + ".jsonl",
        "log_truncated " + p + truncated + ".jsonl",
        "orphan_log " + p + deleting + ".jsonl.deleting",
        "orphan_log " + p + orphan + ".jsonl",
        "orphan_log " + p + "notes.txt",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(issues(reply), expected);
  }
}

TEST_F(SessionHealth, FolderChainPartThatIsNoFolderEndsTheInspection) {
  // Its 10 bytes have no log either, yet no log_missing follows: the one issue names the path part
  // that is not a folder.
  add_session(10);
  fs::create_directories(dir / ".fablewick-workspace");
  write_text(dir / ".fablewick-workspace/sessions", "file");
  EXPECT_EQ(inspect().dump(),
            R"({"checkedSessions":1,"issues":[{"relativePath":".fablewick-workspace/sessions","reason":"log_invalid"}]})");
}

TEST_F(SessionHealth, UnusableDatabaseSkipsTheComparisons) {
  fs::create_directories(logs);
  // With a usable database this file would be an orphan and the 5-byte session below a missing
  // log. Neither is in the expected lists; the dangling link is, since it can be judged without
  // any row.
  write_text(logs + "/" + new_uuid_v4() + ".jsonl", "");
  fs::create_symlink(dir / "nowhere", logs + "/link.jsonl");
  add_session(5);
  // A session id that is no UUID, and an outdated schema: either way the whole database.
  add_session(0, "session-1");
  EXPECT_EQ(issues(inspect()), (std::vector<std::string>{"database_unavailable novel.fablewick",
                                                          "log_invalid .fablewick-workspace/sessions/agent/link.jsonl"}));
  // Takes the bad id away first, so that only the dropped index is left to make the database
  // unusable. The 5-byte row remains, and still checkedSessions is 0.
  exec("DELETE FROM novel_agent_sessions WHERE id='session-1'");
  exec("DROP INDEX idx_novel_agent_sessions_updated");
  json::Value reply = inspect();
  EXPECT_EQ(reply.get("checkedSessions")->dump(), "0");
  EXPECT_EQ(issues(reply), (std::vector<std::string>{"database_unavailable novel.fablewick",
                                                      "log_invalid .fablewick-workspace/sessions/agent/link.jsonl"}));
}

TEST_F(SessionHealth, ProjectFolderWithOneDatabaseAndNothingChanged) {
  fs::create_directories(logs);
  std::string s = add_session(3);
  write_text(log(s), "abc");
  write_text(logs + "/stray", "x");
  // Records path and size, so a created, removed or resized file shows up, but not a rewrite of
  // the same length.
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("novel.fablewick")) continue;  // SQLite's own files
      files.push_back(e.path().string() + ":" + (e.is_regular_file() ? std::to_string(e.file_size()) : "-"));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = snapshot();
  // Here the first argument is the project folder and the second its parent. The reported path is
  // still relative to the project folder.
  json::Value by_folder = inspect_health(dir.path(), fs::path(dir.path()).parent_path().string(), nullptr);
  EXPECT_EQ(issues(by_folder), (std::vector<std::string>{"orphan_log .fablewick-workspace/sessions/agent/stray"}));
  EXPECT_EQ(by_folder.get("checkedSessions")->dump(), "1");
  EXPECT_EQ(snapshot(), before);
}

TEST(SessionHealthPaths, DatabaseFileWithAnotherExtensionIsStillTheDatabase) {
  test::TestTmpDir dir;
  test::FamilySession family;
  const std::string database = dir / "novel.sqlite";
  auto context = family.open(test::project_scope(database));
  ASSERT_TRUE(context) << context.error().error_code;
  ASSERT_TRUE(sqlite::execute_with_values(
      (*context)->connection,
      "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,log_bytes) "
      "VALUES(?,'t','automatic','[]',1,1,9)",
      {new_uuid_v4()}));
  // The row claims 9 bytes and has no file, so a single log_missing shows that the row was read
  // from novel.sqlite.
  json::Value reply = inspect_health(database, dir.path(), nullptr);
  EXPECT_EQ(reply.get("checkedSessions")->dump(), "1");
  EXPECT_EQ(reply.get("issues")->as_array()->size(), 1u);
  EXPECT_EQ(*(*reply.get("issues")->as_array())[0].get("reason")->as_string(), "log_missing");
}

}  // namespace
}  // namespace data::agent_session
