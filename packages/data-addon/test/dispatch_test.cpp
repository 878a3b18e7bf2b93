// Requests through execute_with_retry: opening, closing, path refusals, the lock and lease
// files a project gets, and the shared-read grant with its exclusive retry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "command/execute.h"
#include "database/database_family.h"
#include "modules.h"
#include "session/family_registry.h"
#include "json/reader.h"
#include "base/shared_names.h"
#include "session/project_context.h"
#include "store/database.h"
#include "base/shared_read_mode.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::TestTmpDir;

json::Value run(SessionState& session, const std::string& request) {
  auto parsed = json::parse(execute_with_retry(session, request, std::nullopt));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : json::Value();
}

std::string quoted(const std::string& text) { return json::Value(text).dump(); }

std::string project_scope(const std::string& database) {
  return R"({"kind":"project","databasePath":)" + quoted(database) + "}";
}

std::string request(const std::string& scope, const std::string& command) {
  return R"({"scope":)" + scope + R"(,"command":)" + command + "}";
}

std::string error_code(const json::Value& reply) {
  const json::Value* code = reply.get("errorCode");
  return code && code->as_string() ? *code->as_string() : std::string();
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::set<std::string> tree(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.insert(entry.path().string());
  return entries;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { install_module_table(); }
  void TearDown() override { install_module_table(); }
  SessionState session{std::make_shared<Runtime>(1)};
  TestTmpDir dir;
};

TEST_F(DispatchTest, OpenWithCreateMakesTheProjectAndItsSchema) {
  std::string database = dir / "novel/project.sqlite";
  json::Value reply = run(session, request(project_scope(database), R"({"operation":"open","createIfMissing":true})"));
  ASSERT_EQ(reply.dump(), R"({"ok":true,"value":null})");

  EXPECT_EQ(mode_of(dir / "novel"), 0700u);
  EXPECT_EQ(shell("sqlite3 '" + database + "' 'PRAGMA journal_mode'"), "wal");
  std::string schema = shell("sqlite3 '" + database + "' .schema");
  for (const char* table : {"CREATE TABLE", "USING fts5", "file_publications", "CREATE INDEX"}) {
    EXPECT_NE(schema.find(table), std::string::npos) << table;
  }
  // Every table, index and virtual table of the script is in the file.
  std::string tables = shell("sqlite3 '" + database + "' \"SELECT count(*) FROM sqlite_master WHERE type='table'\"");
  EXPECT_GT(std::stoi(tables), 30);
  ASSERT_EQ(session.project_contexts.size(), 1u);
  {
    auto& context = *session.project_contexts.begin()->second;
    auto foreign_keys = context.connection.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(foreign_keys && foreign_keys->step().value_or(false));
    EXPECT_EQ(foreign_keys->column_int64(0).value_or(0), 1);
  }

  // The store lock and the project-open lease have their fixed names and private modes.
  std::string workspace = dir / "novel/.fablewick-workspace";
  EXPECT_EQ(mode_of(workspace), 0700u);
  EXPECT_EQ(mode_of(workspace + "/local-data.lock"), 0600u);
  std::vector<std::string> leases;
  for (const auto& entry : fs::directory_iterator(workspace + "/tmp/task-leases")) {
    leases.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(std::regex_match(leases[0], std::regex("project-open-[0-9a-f]{32}\\.lock"))) << leases[0];
  EXPECT_EQ(mode_of(workspace + "/tmp/task-leases/" + leases[0]), 0600u);

  // Opening again reuses the context; close and closeAll answer null.
  EXPECT_EQ(run(session, request(project_scope(database), R"({"operation":"open"})")).dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(session.project_contexts.size(), 1u);
  EXPECT_EQ(run(session, request(project_scope(database), R"({"operation":"close"})")).dump(), R"({"ok":true,"value":null})");
  EXPECT_TRUE(session.project_contexts.empty());
  EXPECT_EQ(run(session, request(project_scope(database), R"({"operation":"close"})")).dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(run(session, R"({"command":{"operation":"closeAll"}})").dump(), R"({"ok":true,"value":null})");
}

TEST_F(DispatchTest, OpenWithoutCreateOnAMissingDatabaseFails) {
  fs::create_directory(dir / "novel");
  json::Value reply = run(session, request(project_scope(dir / "novel/project.sqlite"), R"({"operation":"open"})"));
  EXPECT_EQ(error_code(reply), "project_database_file_missing");
  EXPECT_FALSE(fs::exists(dir / "novel/project.sqlite"));
  EXPECT_TRUE(session.project_contexts.empty());

  // A missing project folder is not created without createIfMissing.
  reply = run(session, request(project_scope(dir / "other/project.sqlite"), R"({"operation":"open"})"));
  EXPECT_EQ(reply.get("ok")->as_bool(), false);
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(DispatchTest, RefusedRequestsHaveExactCodesAndCreateNothing) {
  std::string novel = dir / "novel";
  fs::create_directory(novel);
  fs::create_directory(novel + "/folder.sqlite");
  test::write_text(novel + "/real.sqlite", "");
  fs::create_symlink(novel + "/real.sqlite", novel + "/link.sqlite");
  test::write_text(novel + "/linked.sqlite", "");
  fs::create_hard_link(novel + "/linked.sqlite", novel + "/second.sqlite");
  fs::create_directory_symlink(novel, dir / "novel-link");

  struct Case {
    std::string scope;
    std::string code;
    std::string message;  // empty: not checked
  };
  std::vector<Case> cases = {
      {project_scope("relative/project.sqlite"), "local_data_scope_invalid", ""},
      {project_scope(novel + "/../novel/project.sqlite"), "local_data_path_invalid", ""},
      {project_scope(dir / "novel-link/project.sqlite"), "local_data_path_invalid", ""},
      {project_scope(novel + "/folder.sqlite"), "project_database_file_invalid", ""},
      {project_scope(novel + "/link.sqlite"), "local_data_path_invalid", ""},
      {project_scope(novel + "/linked.sqlite"), "project_database_file_invalid", ""},
      {R"({"kind":"bogus","databasePath":"/x"})", "local_data_invalid_request",
       "unknown variant `bogus`, expected one of `project`, `application`, `models`, `diagnostics`, `vectors`"},
      {R"({"kind":"project"})", "local_data_invalid_request", "missing field `databasePath`"},
      {R"({"kind":"project","databasePath":5})", "local_data_invalid_request",
       "invalid type: integer `5`, expected path string"},
  };
  auto before = tree(dir.path());
  for (const auto& c : cases) {
    for (const char* command : {R"({"operation":"open","createIfMissing":true})", R"({"operation":"open"})"}) {
      json::Value reply = run(session, request(c.scope, command));
      EXPECT_EQ(error_code(reply), c.code) << c.scope << " " << reply.dump();
      if (!c.message.empty()) {
        const json::Value* message = reply.get("message");
        ASSERT_TRUE(message && message->as_string());
        EXPECT_EQ(message->as_string()->rfind(c.message, 0), 0u) << *message->as_string();
      }
    }
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_TRUE(session.project_contexts.empty());
}

TEST_F(DispatchTest, ScopeKindsAreCheckedBeforeAnythingIsTouched) {
  std::string diagnostics = R"({"kind":"diagnostics","profileRoot":)" + quoted(dir / "profile") + "}";
  json::Value reply = run(session, request(diagnostics, R"({"operation":"project","action":{"operation":"stats"}})"));
  EXPECT_EQ(error_code(reply), "local_data_project_scope_required");
  EXPECT_EQ(error_code(run(session, R"({"command":{"operation":"open"}})")), "local_data_scope_required");
  EXPECT_EQ(error_code(run(session, request(diagnostics, R"({"operation":"closeAll"})"))), "local_data_invalid_request");
  EXPECT_FALSE(fs::exists(dir / "profile"));
}

// A store written by something else (here: an extra table with a row) is corrected on open;
// the data the correction drops survives in a copy that the project's audit log names.
TEST_F(DispatchTest, ACorrectionThatDropsDataKeepsACopyNamedInTheAuditLog) {
  std::string database = dir / "novel/project.sqlite";
  std::string scope = project_scope(database);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), R"({"ok":true,"value":null})");
  ASSERT_EQ(run(session, R"({"command":{"operation":"closeAll"}})").dump(), R"({"ok":true,"value":null})");
  shell("sqlite3 '" + database + "' \"CREATE TABLE from_newer_version(x); INSERT INTO from_newer_version VALUES ('kept')\"");

  ASSERT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), R"({"ok":true,"value":null})");
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(dir / "novel")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("project.sqlite.corrupt-", 0) == 0) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(shell("sqlite3 '" + dir / ("novel/" + copies[0]) + "' 'SELECT x FROM from_newer_version'"), "kept");
  EXPECT_EQ(shell("sqlite3 '" + database + "' \"SELECT count(*) FROM sqlite_master WHERE name='from_newer_version'\""), "0");
  std::string audit = read_file(dir / "novel/.fablewick-recovery/project-health-audit.jsonl");
  EXPECT_NE(audit.find("\"action\":\"correct_database_schema\""), std::string::npos) << audit;
  EXPECT_NE(audit.find(copies[0]), std::string::npos) << audit;
}

// A project database that is not an SQLite file is refused the way SQLite refuses it, and no
// connection touches its companions: the "-wal" may hold the last commits of the project.
TEST_F(DispatchTest, AForeignDatabaseFileIsRefusedAndItsCompanionsKept) {
  fs::create_directory(dir / "novel");
  std::string database = dir / "novel/project.sqlite";
  test::write_text(database, "this is not a database, just a note the writer kept");
  test::write_text(database + "-wal", "recent commits");
  json::Value reply = run(session, request(project_scope(database), R"({"operation":"open"})"));
  EXPECT_EQ(error_code(reply), "local_data_sqlite_failed");
  EXPECT_EQ(reply.get("details")->get("sqliteCode")->as_i64(), 26);
  EXPECT_EQ(read_file(database), "this is not a database, just a note the writer kept");
  EXPECT_EQ(read_file(database + "-wal"), "recent commits");
  EXPECT_TRUE(session.project_contexts.empty());
}

// An action given in positional form with its operation's number is routed by its name:
// the lock-free database inspect takes no store lock, so no workspace appears.
TEST_F(DispatchTest, PositionalOperationNumbersRouteByName) {
  install_module_table();
  fs::create_directory(dir / "novel");
  std::string scope = project_scope(dir / "novel/project.sqlite");
  json::Value by_name = run(session, request(scope, R"({"operation":"database","action":{"operation":"inspect"}})"));
  json::Value by_number = run(session, request(scope, R"({"operation":"database","action":[0,null]})"));
  EXPECT_EQ(by_name.get("ok")->as_bool(), true) << by_name.dump();
  EXPECT_EQ(by_number.dump(), by_name.dump());
  EXPECT_FALSE(fs::exists(dir / "novel/.fablewick-workspace"));
}

// A rebuild step locks its own staging folder: the folder's lock file sits beside it.
TEST_F(DispatchTest, ARebuildStepLocksItsStagingFolder) {
  install_module_table();
  std::string database = dir / "novel/project.sqlite";
  std::string scope = project_scope(database);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), R"({"ok":true,"value":null})");
  ASSERT_EQ(run(session, request(scope, R"({"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}}})")).get("ok")->as_bool(), true);
  json::Value reply = run(session, request(scope, R"({"operation":"models","action":{"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":4}}}})"));
  ASSERT_EQ(reply.get("ok")->as_bool(), true) << reply.dump();
  std::string staging = *reply.get("value")->as_string();
  fs::path staging_path(staging);
  EXPECT_TRUE(fs::exists(staging_path.parent_path() / ("." + staging_path.filename().string() + ".local-data.lock")))
      << staging;
}

// The store file and its companions are checked again on every request of an open project,
// in the project root the request holds: each change made between requests is caught by the
// next one with the code a walk from "/" gives, and the project is served again once the
// change is undone. A replaced store file is taken up by the next request.
TEST_F(DispatchTest, ChangesToTheStoreFilesBetweenRequestsAreCaughtByTheNext) {
  std::string folder = dir / "novel";
  std::string database = folder + "/project.sqlite";
  std::string scope = project_scope(database);
  const std::string ok = R"({"ok":true,"value":null})";
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), ok);
  test::write_text(folder + "/other", "");
  struct Case {
    std::string name;
    std::function<void()> change, undo;
    std::string code;
  };
  auto link_file = [&](const std::string& companion) {
    // A companion SQLite has open is linked as it stands: rewriting a mapped "-shm" would
    // fault the connection that maps it.
    return [&, companion] {
      if (!fs::exists(database + companion)) test::write_text(database + companion, "");
      fs::create_hard_link(database + companion, folder + "/second" + companion);
    };
  };
  auto remove = [&](const std::string& companion) {
    return [&, companion] { fs::remove(folder + "/second" + companion); };
  };
  std::vector<Case> cases = {
      {"hard-linked -wal", link_file("-wal"), remove("-wal"), "project_database_file_invalid"},
      {"hard-linked -shm", link_file("-shm"), remove("-shm"), "project_database_file_invalid"},
      {"-journal a folder", [&] { fs::create_directory(database + "-journal"); },
       [&] { fs::remove(database + "-journal"); }, "project_database_file_invalid"},
      {"-journal a link", [&] { fs::create_symlink(folder + "/other", database + "-journal"); },
       [&] { fs::remove(database + "-journal"); }, ""},
      {"store file a link", [&] { fs::rename(database, folder + "/real"); fs::create_symlink(folder + "/real", database); },
       [&] { fs::remove(database); fs::rename(folder + "/real", database); }, ""},
      {"store file removed", [&] { fs::rename(database, folder + "/real"); },
       [&] { fs::rename(folder + "/real", database); }, "project_database_file_missing"},
  };
  auto walk_code = [&] {
    auto walked = database::check_database_companions_and_identity(database);
    return walked ? std::string() : walked.error().error_code;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), ok) << c.name;
    c.change();
    // The walk's refusal where it refuses; a missing store file it leaves to the open.
    const std::string walked = walk_code();
    const std::string expected = walked.empty() ? c.code : walked;
    if (!c.code.empty()) {
      EXPECT_EQ(expected, c.code) << c.name;
    }
    EXPECT_FALSE(expected.empty()) << c.name;
    for (int i = 0; i < 2; ++i) {
      json::Value reply = run(session, request(scope, R"({"operation":"open"})"));
      EXPECT_EQ(error_code(reply), expected) << c.name << " " << reply.dump();
    }
    c.undo();
    EXPECT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), ok) << c.name;
  }

  // A store file replaced by another one is opened afresh by the next request.
  ASSERT_EQ(run(session, request(scope, R"({"operation":"close"})")).dump(), ok);
  fs::copy_file(database, folder + "/copy.sqlite");
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), ok);
  fs::rename(folder + "/copy.sqlite", database);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), ok);
  struct stat st {};
  ASSERT_EQ(::stat(database.c_str(), &st), 0);
  ASSERT_EQ(session.project_contexts.size(), 1u);
  EXPECT_EQ(session.project_contexts.begin()->second->identity.inode, static_cast<uint64_t>(st.st_ino));
}

// A handler's open takes the lock step's check of the kept context for its own: whichever plan
// the request runs under, a store file replaced between requests is the file the next
// request's handler works in, every time.
TEST_F(DispatchTest, AHandlerWorksInTheStoreFileAtThePathAfterItWasReplaced) {
  std::string folder = dir / "novel";
  std::string database = folder + "/project.sqlite";
  std::string scope = project_scope(database);
  const std::string ok = R"({"ok":true,"value":null})";
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), ok);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"close"})")).dump(), ok);
  uint64_t worked_in = 0;
  family_descriptor(request::Family::Project).on_context = [&](ProjectContext& context, const request::DataScope&,
                                                               const request::FamilyAction&) -> Result<json::Value> {
    struct stat st {};
    if (::fstatat(AT_FDCWD, database.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("test_stat_failed");
    worked_in = context.identity.inode == static_cast<uint64_t>(st.st_ino) ? context.identity.inode : 0;
    return json::Value("ran");
  };
  const std::string stats = R"({"operation":"project","action":{"operation":"stats"}})";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(database.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_ino);
  };
  using Planner = FamilyDescriptor::Planner;
  const std::vector<std::pair<const char*, Planner>> plans = {
      {"shared read", family_descriptor(request::Family::Project).plan},
      {"exclusive", [](const request::FamilyAction&, const request::DataScope&) -> Result<CommandPlan> {
         return CommandPlan{};
       }},
      // The lock step checks nothing then: the handler's open makes the check itself.
      {"exclusive, no check at the lock step",
       [](const request::FamilyAction&, const request::DataScope&) -> Result<CommandPlan> {
         CommandPlan plan;
         plan.drops_stale_context = false;
         return plan;
       }},
  };
  for (const auto& [name, plan] : plans) {
    SCOPED_TRACE(name);
    family_descriptor(request::Family::Project).plan = plan;
    for (int round = 0; round < 3; ++round) {
      fs::copy_file(database, folder + "/copy.sqlite");
      ASSERT_EQ(run(session, request(scope, R"({"operation":"open"})")).dump(), ok);
      EXPECT_EQ(run(session, request(scope, stats)).dump(), R"({"ok":true,"value":"ran"})");
      EXPECT_EQ(worked_in, inode()) << round;
      fs::rename(folder + "/copy.sqlite", database);
      EXPECT_EQ(run(session, request(scope, stats)).dump(), R"({"ok":true,"value":"ran"})");
      EXPECT_EQ(worked_in, inode()) << round;
      EXPECT_EQ(run(session, request(scope, stats)).dump(), R"({"ok":true,"value":"ran"})");
      EXPECT_EQ(worked_in, inode()) << round;
      ASSERT_EQ(run(session, request(scope, R"({"operation":"close"})")).dump(), ok);
    }
  }
}

// The session remembers a resolved project path; a folder on that path later swapped for a
// symbolic link is still refused, by the walks each request makes.
TEST_F(DispatchTest, AFolderSwappedForALinkAfterAnOpenIsRefused) {
  std::string database = dir / "novel/project.sqlite";
  std::string scope = project_scope(database);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), R"({"ok":true,"value":null})");
  ASSERT_EQ(run(session, request(scope, R"({"operation":"close"})")).dump(), R"({"ok":true,"value":null})");
  fs::rename(dir / "novel", dir / "novel-real");
  fs::create_directory_symlink(dir / "novel-real", dir / "novel");
  for (const char* command : {R"({"operation":"open"})", R"({"operation":"open","createIfMissing":true})",
                              R"({"operation":"close"})"}) {
    json::Value reply = run(session, request(scope, command));
    EXPECT_EQ(error_code(reply), "local_data_path_invalid") << command << " " << reply.dump();
  }
  EXPECT_TRUE(session.project_contexts.empty());
  SessionState fresh(std::make_shared<Runtime>(1));
  EXPECT_EQ(error_code(run(fresh, request(scope, R"({"operation":"open"})"))), "local_data_path_invalid");
}

// A project handler that writes: under a shared-read grant it is refused the way every
// writer refuses, so the request must come back with the exclusive retry's result.
TEST_F(DispatchTest, AWriteUnderSharedReadSucceedsOnTheExclusiveRetry) {
  std::string database = dir / "novel/project.sqlite";
  ASSERT_EQ(run(session, request(project_scope(database), R"({"operation":"open","createIfMissing":true})")).dump(),
            R"({"ok":true,"value":null})");
  int shared_runs = 0, exclusive_runs = 0;
  family_descriptor(request::Family::Project).on_context = [&](ProjectContext& context, const request::DataScope&,
                                const request::FamilyAction&) -> Result<json::Value> {
    if (shared_read_mode()) {
      ++shared_runs;
      EXPECT_TRUE(context.query_only);
      return fail("local_data_shared_read_write_refused");
    }
    ++exclusive_runs;
    EXPECT_FALSE(context.query_only);
    return json::Value("written");
  };
  json::Value reply = run(session, request(project_scope(database), R"({"operation":"project","action":{"operation":"stats"}})"));
  EXPECT_EQ(reply.dump(), R"({"ok":true,"value":"written"})");
  EXPECT_EQ(shared_runs, 1);
  EXPECT_EQ(exclusive_runs, 1);
  EXPECT_FALSE(session.exclusive_retry);

  // A read that succeeds under shared read runs once; query-only mode really refuses writes.
  family_descriptor(request::Family::Project).on_context = [&](ProjectContext& context, const request::DataScope&,
                                const request::FamilyAction&) -> Result<json::Value> {
    auto write = context.connection.exec("CREATE TABLE scratch(x)");
    return json::Value(write ? "wrote" : "refused");
  };
  reply = run(session, request(project_scope(database), R"({"operation":"project","action":{"operation":"stats"}})"));
  EXPECT_EQ(reply.dump(), R"({"ok":true,"value":"refused"})");
}

// Two processes hold the project's store lock shared at the same time: each handler waits
// until it sees the other inside; an exclusive lock would make both time out.
TEST_F(DispatchTest, TwoProcessesReadTheSameProjectAtOnce) {
  std::string database = dir / "novel/project.sqlite";
  ASSERT_EQ(run(session, request(project_scope(database), R"({"operation":"open","createIfMissing":true})")).dump(),
            R"({"ok":true,"value":null})");
  std::string marks = dir.path();
  auto handshake = [marks](const std::string& me, const std::string& other) {
    return [=](ProjectContext&, const request::DataScope&, const request::FamilyAction&) -> Result<json::Value> {
      test::write_text(marks + "/" + me, "in");
      for (int i = 0; i < 1000; ++i) {
        if (fs::exists(marks + "/" + other)) return json::Value(shared_read_mode());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return json::Value("timeout");
    };
  };
  std::string stats = request(project_scope(database), R"({"operation":"project","action":{"operation":"stats"}})");
  // The child opens its own context first (briefly exclusive), then both read.
  int opened[2];
  ASSERT_EQ(::pipe(opened), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(opened[0]);
    family_descriptor(request::Family::Project).on_context = handshake("child", "parent");
    SessionState other(std::make_shared<Runtime>(1));
    execute_with_retry(other, request(project_scope(database), R"({"operation":"open"})"), std::nullopt);
    char ready = 1;
    if (::write(opened[1], &ready, 1) != 1) ::_exit(2);
    std::string text = execute_with_retry(other, stats, std::nullopt);
    ::_exit(text == R"({"ok":true,"value":true})" ? 0 : 1);
  }
  ::close(opened[1]);
  char ready = 0;
  ASSERT_EQ(::read(opened[0], &ready, 1), 1);
  ::close(opened[0]);
  family_descriptor(request::Family::Project).on_context = handshake("parent", "child");
  json::Value reply = run(session, stats);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(reply.dump(), R"({"ok":true,"value":true})");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two sessions of one process (a session and a lane worker, say) share the read as well.
TEST_F(DispatchTest, TwoSessionsOfOneProcessReadAtOnce) {
  std::string database = dir / "novel/project.sqlite";
  std::string scope = project_scope(database);
  ASSERT_EQ(run(session, request(scope, R"({"operation":"open","createIfMissing":true})")).dump(), R"({"ok":true,"value":null})");
  SessionState second(std::make_shared<Runtime>(1));
  ASSERT_EQ(run(second, request(scope, R"({"operation":"open"})")).dump(), R"({"ok":true,"value":null})");
  std::atomic<int> inside{0};
  family_descriptor(request::Family::Project).on_context = [&](ProjectContext&, const request::DataScope&,
                                const request::FamilyAction&) -> Result<json::Value> {
    ++inside;
    for (int i = 0; i < 1000 && inside.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return json::Value(inside.load() == 2 && shared_read_mode());
  };
  std::string stats = request(scope, R"({"operation":"project","action":{"operation":"stats"}})");
  std::string other_reply;
  std::thread other([&] { other_reply = execute_with_retry(second, stats, std::nullopt); });
  std::string reply = execute_with_retry(session, stats, std::nullopt);
  other.join();
  EXPECT_EQ(reply, R"({"ok":true,"value":true})");
  EXPECT_EQ(other_reply, R"({"ok":true,"value":true})");
}

}  // namespace
}  // namespace data
