// The database, models and diagnostics families through the whole request path: request
// text in, reply text out, with the scope checks, lock plans and context handling of the
// command runner around the family handlers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <filesystem>

#include "database/database_family.h"
#include "command/execute.h"
#include "modules.h"
#include "session/family_registry.h"
#include "family_requests.h"
#include "file_write/hash.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::parse_json;
using test::TestTmpDir;
using test::write_text;

// Requests are built as JSON text, sent through execute_with_retry against the one session_, and
// the reply is parsed back, so a test sees only what the host would see. The session lives for the
// whole test: a project opened by open_project stays open for later requests, and many checks
// depend on that order of calls.
class FamiliesThroughExecute : public ::testing::Test {
 protected:
  // The report's range start is compared as an exact millisecond value, so the local day must
  // begin at UTC midnight on every machine. tzset makes the C library take up the changed
  // variable.
  void SetUp() override {
    install_modules();
    // The text is copied at once, because the pointer from getenv may no longer hold the old value
    // after setenv.
    if (const char* old = std::getenv("TZ")) previous_tz_ = old;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  // An empty optional means that TZ was not set before the test, which differs from a TZ set to
  // empty text, so the variable is removed rather than blanked.
  void TearDown() override {
    if (previous_tz_) ::setenv("TZ", previous_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // The reply of one request.
  json::Value execute(const std::string& scope, std::string_view family, std::string_view action) {
    // Scope and action are pasted in as raw JSON, so callers pass complete JSON values. That lets
    // an action be an object or an array such as ["summary",[...]]. The family name is placed
    // between quotes without escaping.
    std::string text = R"({"scope":)" + scope + R"(,"command":{"operation":")" + std::string(family) +
                       R"(","action":)" + std::string(action) + "}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  // A refusal is recorded with the whole reply as the message, but the test goes on with whatever
  // value there is, or a default json::Value. Callers that dereference the result check it with
  // ASSERT first.
  json::Value value_of(const std::string& scope, std::string_view family, std::string_view action) {
    json::Value reply = execute(scope, family, action);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    const json::Value* value = reply.get("value");
    return value ? *value : json::Value();
  }
  // When the reply has no textual errorCode, for example on unexpected success, the whole reply is
  // returned, so the failed comparison prints what came back.
  std::string code_of(const std::string& scope, std::string_view family, std::string_view action) {
    json::Value reply = execute(scope, family, action);
    const json::Value* code = reply.get("errorCode");
    return code && code->as_string() ? *code->as_string() : reply.dump();
  }
  // The ASSERT leaves only this helper, not the calling test; the failure is still recorded there.
  void open_project(const std::string& scope) {
    json::Value reply = parse_json(execute_with_retry(
        session_.state(), R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":true}})",
        std::nullopt));
    ASSERT_EQ(reply.dump(), R"({"ok":true,"value":null})");
  }

  std::optional<std::string> previous_tz_;
  // Members are destroyed in reverse order, so the session ends before the temporary folder that
  // holds its databases is destroyed.
  TestTmpDir tmp_;
  test::FamilySession session_;
};

// One successful run is stored first, and the refused inserts and the prune after it must leave
// the summary at exactly that one run.
TEST_F(FamiliesThroughExecute, DiagnosticsFamily) {
  const std::string scope = test::diagnostics_scope(tmp_.path());
  const uint64_t day = 1749556800000;  // 2025-06-10T12:00:00Z
  const std::string run = R"({"operation":"insert","input":{"completedAt":)" + std::to_string(day) +
                          R"(,"outcome":"succeeded","durationMs":800,"modelKind":"reasoning","execution":"local_device","modelId":"q"}})";
  json::Value first = execute(scope, "diagnostics", run);
  EXPECT_EQ(first.dump(), R"({"ok":true,"value":null})");
  EXPECT_TRUE(fs::exists(tmp_ / "performance-diagnostics.sqlite"));
  // 9007199254740992 is 2^53. The request decodes, and the refusal comes with the family's own
  // code, unlike a negative number, which is already refused as an invalid request.
  EXPECT_EQ(code_of(scope, "diagnostics",
                    R"({"operation":"insert","input":{"completedAt":9007199254740992,"outcome":"succeeded","durationMs":1,"modelKind":"ocr","execution":"local_device","modelId":"q"}})"),
            "invalid_performance_metric");
  // Here the numbers are fine and the mix of model kind, execution and model id is refused, which
  // has a code separate from the one for bad numbers.
  EXPECT_EQ(code_of(scope, "diagnostics",
                    R"({"operation":"insert","input":{"completedAt":1,"outcome":"succeeded","durationMs":1,"modelKind":"ocr","execution":"fablewick_cloud","modelId":"auto"}})"),
            "invalid_performance_model_metadata");
  EXPECT_EQ(code_of(scope, "diagnostics", R"({"operation":"prune","input":{"now":9007199254740992}})"),
            "invalid_performance_metric");
  EXPECT_EQ(value_of(scope, "diagnostics", R"({"operation":"prune","input":{"now":1749556800000}})").dump(), "null");
  // The action is given by position: the name, then its arguments. A range of 7 days counts the
  // current day, so from noon on 10 June it goes back six days and starts at midnight on 4 June,
  // 6.5 days or 561600000 ms before the given time.
  json::Value report = value_of(scope, "diagnostics", R"(["summary",[1749556800000,7]])");
  EXPECT_EQ(report.get("overall")->dump(), R"({"runCount":1,"succeededRuns":1,"failedRuns":0})");
  EXPECT_EQ(report.get("rangeStartAt")->dump(), "1748995200000");  // 2025-06-04T00:00:00Z
  // The family is bound to its scope kind: a valid prune sent with a project scope is refused.
  EXPECT_EQ(code_of(test::project_scope(tmp_ / "novel.sqlite"), "diagnostics", R"({"operation":"prune","input":{"now":1}})"),
            "local_data_diagnostics_scope_required");
}

// The first half uses the models scope and its preferences, the second a project scope and its
// embedding setting. Both go through the same family.
TEST_F(FamiliesThroughExecute, ModelsRegistryAndEmbedding) {
  const std::string models = test::models_scope(tmp_.path());
  json::Value first = execute(models, "models", R"({"operation":"listPreferences"})");
  EXPECT_EQ(first.dump(), R"({"ok":true,"value":[]})");
  EXPECT_EQ(value_of(models, "models", R"({"operation":"setPreference","input":{"scope":"chat","modelId":"m","now":5}})").dump(),
            R"({"scope":"chat","modelId":"m","updatedAt":5})");
  EXPECT_EQ(code_of(models, "models", R"({"operation":"setPreference","input":{"scope":"chat","modelId":"m","now":9007199254740992}})"),
            "local_data_timestamp_invalid");
  // Two project actions sent with the models scope are refused with different codes: reading the
  // embedding gives the general scope error, and publishing a rebuild says that a project scope is
  // required.
  EXPECT_EQ(code_of(models, "models", R"({"operation":"readProjectEmbedding"})"), "local_data_scope_invalid");
  // The action is named by number here and answers with the preference list. The row still has
  // updatedAt 5, so the refused write above changed nothing.
  EXPECT_EQ(value_of(models, "models", R"([1,null])").dump(), R"([{"scope":"chat","modelId":"m","updatedAt":5}])");
  EXPECT_EQ(code_of(models, "models", R"({"operation":"publishProjectVectorRebuild","input":{"embedding":["m",3]}})"),
            "local_data_project_scope_required");

  const std::string project = test::project_scope(tmp_ / "novel.sqlite");
  open_project(project);
  EXPECT_EQ(value_of(project, "models", R"({"operation":"readProjectEmbedding"})").dump(), "null");
  // A model id of 161 characters is refused. The value was null before, and the later reads show
  // only the short id.
  EXPECT_EQ(code_of(project, "models",
                    R"({"operation":"initializeProjectEmbedding","input":{"modelId":")" + std::string(161, 'x') +
                        R"(","updatedAt":1}})"),
            "project_embedding_model_invalid");
  EXPECT_EQ(value_of(project, "models", R"({"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}})").dump(),
            R"({"modelId":"m","updatedAt":1})");
  // The database family reads back what the models family wrote, so both work on the same stored
  // configuration.
  EXPECT_EQ(value_of(project, "database", R"({"operation":"configurationInspect"})").dump(),
            R"({"modelId":"m","updatedAt":1})");
}

// Follows a rebuild through its order of steps: prepare a staging folder, fill it, publish it over
// the live store, release. Publishing too early is tried twice, before any folder exists and with
// a folder that has no table.
TEST_F(FamiliesThroughExecute, VectorRebuildWorkspace) {
  const std::string project = test::project_scope(tmp_ / "novel.sqlite");
  open_project(project);
  json::Value init = execute(project, "models", R"({"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}})");
  ASSERT_EQ(init.dump(), R"({"ok":true,"value":{"modelId":"m","updatedAt":1}})");
  // Leaves the outer input object to the caller, who adds the closing brace of the action.
  auto space = [](uint64_t dim) { return R"({"embedding":{"model":"m","dim":)" + std::to_string(dim) + "}}"; };
  EXPECT_EQ(code_of(project, "models", R"({"operation":"publishProjectVectorRebuild","input":)" + space(3) + "}"),
            "semantic_vector_rebuild_staging_incomplete");
  // The folder name comes from the model and dimension: the first 24 hex digits of the SHA-256 of
  // "m#3". The same embedding therefore leads to the same folder, and another dimension to another
  // one.
  json::Value staging3 = value_of(project, "models", R"({"operation":"prepareProjectVectorRebuild","input":)" + space(3) + "}");
  const std::string expected =
      (tmp_ / ".fablewick-workspace/tmp/lancedb-rebuild-") + sha256_hex("m#3").substr(0, 24);
  EXPECT_EQ(staging3.dump(), test::quoted(expected));
  json::Value staging4 = value_of(project, "models", R"({"operation":"prepareProjectVectorRebuild","input":)" + space(4) + "}");
  // Preparing for dimension 4 removed the folder staged for dimension 3, so an abandoned rebuild
  // does not pile up.
  EXPECT_FALSE(fs::exists(expected));
  // The path is dereferenced several times below, so the test stops here if there is none.
  ASSERT_TRUE(staging4.as_string());
  // A staging folder without the chunk table never replaces the live store.
  fs::create_directories(tmp_ / ".fablewick-workspace/indexes/lancedb");
  write_text(tmp_ / ".fablewick-workspace/indexes/lancedb/live", "live bytes");
  write_text(*staging4.as_string() + "/data", "v");
  EXPECT_EQ(code_of(project, "models", R"({"operation":"publishProjectVectorRebuild","input":)" + space(4) + "}"),
            "semantic_vector_rebuild_staging_incomplete");
  EXPECT_EQ(test::read_text(tmp_ / ".fablewick-workspace/indexes/lancedb/live"), "live bytes");
  // The host fills the staged store through vector requests.
  const std::string staged_scope =
      R"({"kind":"vectors","directory":)" + test::quoted(*staging4.as_string()) + R"(,"embedding":{"model":"m","dim":4}})";
  // The vector scope names the staging folder itself, with the model and dimension the publish
  // request will give. After this step the same publish that was refused above goes through.
  ASSERT_EQ(value_of(staged_scope, "vector", R"({"operation":"initialize"})").dump(), "{}");
  EXPECT_EQ(value_of(project, "models", R"({"operation":"publishProjectVectorRebuild","input":)" + space(4) + "}").dump(),
            R"({"published":true,"warnings":[]})");
  // The whole folder is swapped, not merged: the marker file from staging is now in the live
  // store, and the old file "live" is gone.
  EXPECT_EQ(test::read_text(tmp_ / ".fablewick-workspace/indexes/lancedb/data"), "v");
  EXPECT_FALSE(fs::exists(tmp_ / ".fablewick-workspace/indexes/lancedb/live"));
  EXPECT_EQ(value_of(project, "models", R"({"operation":"releaseProjectVectorRebuild"})").dump(), "null");
}

// Takes a damaged project file through inspect and prepare, then opens a new project at the same
// path and tries the checkpoint hold on it.
TEST_F(FamiliesThroughExecute, DatabaseFamily) {
  const std::string project = test::project_scope(tmp_ / "novel.sqlite");
  write_text(tmp_ / "novel.sqlite", "");
  json::Value report = execute(project, "database", R"({"operation":"inspect"})");
  ASSERT_EQ(report.get("ok")->dump(), "true") << report.dump();
  // A file of zero bytes exists but counts as corrupt, not as missing.
  EXPECT_EQ(report.get("value")->get("reason")->dump(), R"("corrupt")");
  const std::string backup = tmp_ / "novel.sqlite.corrupt-1";
  // The inspection report goes back unchanged as "expected", next to the permission to rebuild.
  // The damaged file ends up at the backup path and the original place is empty, ready for a new
  // database.
  EXPECT_EQ(value_of(project, "database",
                     R"({"operation":"prepare","input":{"expected":)" + report.get("value")->dump() +
                         R"(,"backupPath":)" + test::quoted(backup) + R"(,"authorizedRebuild":true,"now":3}})")
                .dump(),
            R"({"warnings":[]})");
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(tmp_ / "novel.sqlite"));
  // The audit entry is accepted while there is no database file at the project path.
  EXPECT_EQ(value_of(project, "database", R"({"operation":"appendAudit","input":{"entry":{"event":"x"}}})").dump(), "null");
  EXPECT_EQ(value_of(project, "database", R"({"operation":"openAnywhere"})").dump(), "false");
  open_project(project);
  EXPECT_EQ(value_of(project, "database", R"({"operation":"openAnywhere"})").dump(), "true");
  // The hold answers with an id, and the release has to give that id and the same exclusive flag.
  // hold.dump() keeps the JSON quotes, so it can be pasted into the request as it is.
  json::Value hold = value_of(project, "database", R"({"operation":"checkpointRepositoryHold","input":{"exclusive":true}})");
  ASSERT_TRUE(hold.as_string());
  EXPECT_EQ(value_of(project, "database",
                     R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + hold.dump() + R"(,"exclusive":true}})")
                .dump(),
            "null");
  EXPECT_EQ(code_of(test::models_scope(tmp_.path()), "database", R"({"operation":"inspect"})"),
            "local_data_project_scope_required");
}

// Unsigned fields name "usize" in their refusals, like every unsigned 64-bit field of a request.
TEST_F(FamiliesThroughExecute, UnsignedFieldsSayUsize) {
  struct Case {
    std::string scope;
    std::string_view family;
    std::string action;
  };
  // Each row puts -1 in one unsigned field: "now" in two families and a duration inside an insert.
  const Case cases[] = {
      {test::models_scope(tmp_.path()), "models", R"({"operation":"setPreference","input":{"scope":"chat","modelId":"m","now":-1}})"},
      {test::diagnostics_scope(tmp_.path()), "diagnostics", R"({"operation":"prune","input":{"now":-1}})"},
      {test::diagnostics_scope(tmp_.path()), "diagnostics",
       R"({"operation":"insert","input":{"completedAt":1,"outcome":"succeeded","durationMs":-1,"modelKind":"ocr","execution":"local_device","modelId":"q"}})"},
  };
  for (const Case& c : cases) {
    json::Value reply = execute(c.scope, c.family, c.action);
    EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_invalid_request")") << c.action;
    const json::Value* message = reply.get("message");
    ASSERT_TRUE(message && message->as_string()) << reply.dump();
    // rfind with position 0 matches only at the start of the message. The column number is left
    // out because it depends on where the field stands in each request.
    EXPECT_EQ(message->as_string()->rfind("invalid value: integer `-1`, expected usize at line 1 column ", 0), 0u) << reply.dump();
  }
}

// Commands that may not create the project database, on a folder without one, answer
// without leaving a workspace, a lock file or a lease behind.
TEST_F(FamiliesThroughExecute, AbsentProjectLeavesNothingBehind) {
  const std::string project = test::project_scope(tmp_ / "novel.sqlite");
  // Requests and replies are kept as complete text, since the raw reply is compared byte for byte,
  // order of keys included.
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"scope":)" + project + R"(,"command":{"operation":"open","createIfMissing":false}})",
       R"({"errorCode":"project_database_file_missing","ok":false})"},
      {R"({"scope":)" + project + R"(,"command":{"operation":"models","action":{"operation":"readProjectEmbedding"}}})",
       R"({"errorCode":"project_database_file_missing","ok":false})"},
      {R"({"scope":)" + project + R"(,"command":{"operation":"database","action":{"operation":"openAnywhere"}}})",
       R"({"ok":true,"value":false})"},
  };
  // The cases share one folder, so it has to be empty after each of them, not just at the end.
  for (const Case& c : cases) {
    EXPECT_EQ(execute_with_retry(session_.state(), c.request, std::nullopt), c.reply) << c.request;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.request;
  }
  // Once the project exists, openAnywhere looks at the lease as before.
  open_project(project);
  EXPECT_EQ(value_of(project, "database", R"({"operation":"openAnywhere"})").dump(), "true");
}

// One session (the host's thread) holds the checkpoint repository shared; a second session on
// another thread (as a lane would) asks for the exclusive hold: it waits, like a process
// would, and the first session's release wakes it.
TEST_F(FamiliesThroughExecute, RepositoryHoldOfAnotherThreadIsWaitedFor) {
  const std::string project = test::project_scope(tmp_ / "novel.sqlite");
  open_project(project);
  // The shared hold belongs to this thread's session until the release further down, and the lane
  // thread is made to wait for it.
  json::Value shared = value_of(project, "database", R"({"operation":"checkpointRepositoryHold","input":{"exclusive":false}})");
  ASSERT_TRUE(shared.as_string()) << shared.dump();
  // The same thread asking for the exclusive hold would wait for itself: refused at once.
  EXPECT_EQ(code_of(project, "database", R"({"operation":"checkpointRepositoryHold","input":{"exclusive":true}})"),
            "local_data_command_lock_failed");

  // The flag is written here and read on the lane while both run, so it is atomic. The two plain
  // variables are written by the lane and read only after join.
  std::atomic<bool> released{false};
  std::string waited_reply;
  bool granted_after_release = false;
  // The lane has its own session. From here to join only EXPECT checks are used, since leaving the
  // test early would destroy a thread that is still joinable, which ends the process.
  std::thread lane([&] {
    test::FamilySession other;
    std::string text = R"({"scope":)" + project +
                       R"(,"command":{"operation":"database","action":{"operation":"checkpointRepositoryHold","input":{"exclusive":true}}}})";
    waited_reply = execute_with_retry(other.state(), text, std::nullopt);
    // Read directly after the reply: had the exclusive hold been granted while the shared one was
    // still held, the flag would still be false.
    granted_after_release = released.load();
    json::Value reply = parse_json(waited_reply);
    // The lane gives its own hold back on its own session, with the id it was just given.
    if (const json::Value* id = reply.get("value")) {
      execute_with_retry(other.state(),
                         R"({"scope":)" + project +
                             R"(,"command":{"operation":"database","action":{"operation":"checkpointRepositoryRelease","input":{"holdId":)" +
                             id->dump() + R"(,"exclusive":true}}}})",
                         std::nullopt);
    }
  });
  ::usleep(50'000);
  // Set before the release is sent, so a lane woken by the release is sure to see true. A lane
  // that starts late sees true as well, so a slow machine does not fail the test.
  released = true;
  EXPECT_EQ(value_of(project, "database",
                     R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + shared.dump() + R"(,"exclusive":false}})")
                .dump(),
            "null");
  // After join the lane's results can be read without further locking.
  lane.join();
  EXPECT_TRUE(parse_json(waited_reply).get("value") && parse_json(waited_reply).get("value")->as_string()) << waited_reply;
  EXPECT_TRUE(granted_after_release);
}

}  // namespace
}  // namespace data
