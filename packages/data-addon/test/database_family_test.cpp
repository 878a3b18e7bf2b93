/*
 * Drives the "database" request family through a session and checks both its JSON replies and what
 * it leaves on disk. The central path is inspect, which reports the state of the database and its
 * companion files, followed by prepare, which takes that report back, refuses if the files no
 * longer match it, moves a damaged set aside and logs the move. Other cases cover the audit log,
 * request decoding, the project-open lease, the embedding configuration and the repository holds,
 * including one contested by a second process. The fixture gives each test its own temporary
 * folder and session, and later steps in a test often depend on files left by earlier ones.
 */
#include "database/database_family.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "family_requests.h"
#include "base/ids.h"
#include "locks/task_lease.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::FamilySession;
using test::parse_json;
using test::read_text;
using test::TestTmpDir;
using test::write_text;

// It lacks the header that a SQLite file starts with, so the content counts as corrupt while the
// file itself is an ordinary readable one.
constexpr std::string_view kGarbage = "this is not a database at all, just text";

class DatabaseFamily : public ::testing::Test {
 protected:
  std::string db() const { return tmp_ / "novel.sqlite"; }
  std::string scope() const { return test::project_scope(db()); }
  std::string log_path() const { return tmp_ / ".fablewick-recovery/project-health-audit.jsonl"; }

  // Folds both outcomes into one string: the reply as JSON text, or the bare error code. A code
  // has no quotes around it, so it cannot be mistaken for a JSON string reply. An empty scope_json
  // selects the fixture's own project.
  std::string run(std::string_view action, const std::string& scope_json = {}) {
    auto r = session_.database(scope_json.empty() ? scope() : scope_json, action);
    return r ? r->dump() : r.error().error_code;
  }
  json::Value inspect() { return parse_json(run(R"({"operation":"inspect"})")); }
  // The report is spliced in as raw JSON, so a test can pass back an inspect() result as it came
  // or an altered one. No backup becomes JSON null. The fixed time lets the log line be compared
  // as exact text, where it returns as createdAtMs.
  std::string prepare(const json::Value& expected, std::optional<std::string> backup, bool authorized = true) {
    return run(R"({"operation":"prepare","input":{"expected":)" + expected.dump() + R"(,"backupPath":)" +
               (backup ? test::quoted(*backup) : std::string("null")) + R"(,"authorizedRebuild":)" +
               (authorized ? "true" : "false") + R"(,"now":1700000000000}})");
  }
  std::vector<json::Value> audit_lines() {
    std::vector<json::Value> lines;
    std::string text = read_text(log_path());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
      // Without this break, end + 1 would wrap from npos to 0 and the loop would start again from
      // the first line forever.
      if (end == std::string::npos) break;
      lines.push_back(parse_json(text.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the session goes before the folder that holds its
  // files.
  TestTmpDir tmp_;
  FamilySession session_;
};

TEST_F(DatabaseFamily, InspectReportsMissingCorruptAndHealthyDatabases) {
  // The list keeps a fixed slot per file, null when that file is absent. Slot 0 is the database
  // and slot 2 its -shm file.
  EXPECT_EQ(inspect().dump(), R"({"reason":"missing","files":[null,null,null,null]})");

  // A file of zero bytes is reported as corrupt, not as missing.
  write_text(db(), "");
  json::Value report = inspect();
  EXPECT_EQ(report.get("reason")->dump(), R"("corrupt")");
  // This refers into report, so it must not be used once report is assigned again further down.
  const json::Value& state = (*report.get("files")->as_array())[0];
  struct stat st {};
  ::lstat(db().c_str(), &st);
  EXPECT_EQ(*state.get("identity")->as_string(), "FileIdentity { device: " + std::to_string(st.st_dev) +
                                                      ", inode: " + std::to_string(st.st_ino) + " }");
  EXPECT_EQ(*state.get("size")->as_string(), "0");
  // The modified time is one count of nanoseconds: 5 s and 7 ns give "5000000007". The changed
  // time below joins the two parts with a colon and no padding, giving "5:7".
  EXPECT_EQ(*state.get("modified")->as_string(),
            std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec));
  EXPECT_EQ(*state.get("changed")->as_string(),
            std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec));

  write_text(db(), kGarbage);
  EXPECT_EQ(inspect().get("reason")->dump(), R"("corrupt")");

  // The garbage has to go first, because open() refuses a damaged file instead of replacing it.
  fs::remove(db());
  ASSERT_TRUE(session_.open(scope()).has_value());
  report = inspect();
  EXPECT_TRUE(report.get("reason")->is_null());
  // The open store has its coordination file; its times are never reported.
  const json::Value& shm = (*report.get("files")->as_array())[2];
  ASSERT_TRUE(shm.is_object());
  EXPECT_EQ(*shm.get("modified")->as_string(), "sqlite-coordination");
  EXPECT_EQ(*shm.get("changed")->as_string(), "sqlite-coordination");
}

TEST_F(DatabaseFamily, InspectRefusesLinksAndPathsWithoutFolder) {
  write_text(tmp_ / "real.sqlite", "x");
  fs::create_symlink(tmp_ / "real.sqlite", db());
  // The scope path itself may not end in a link.
  EXPECT_EQ(run(R"({"operation":"inspect"})"), "local_data_path_invalid");
  // Removing a symlink deletes the link and not its target, so real.sqlite is still there for the
  // next link.
  fs::remove(db());
  write_text(db(), "x");
  // The database is now a plain file, but a link in a companion's place is enough to refuse the
  // whole inspection.
  fs::create_symlink(tmp_ / "real.sqlite", db() + "-wal");
  EXPECT_EQ(run(R"({"operation":"inspect"})"), "project_database_file_invalid");
  fs::remove(db() + "-wal");
  fs::remove(db());
  write_text(db(), "x");
  // A hard link is no symlink, yet it gives the file a second name, and that is refused too.
  fs::create_hard_link(db(), tmp_ / "second-link");
  EXPECT_EQ(run(R"({"operation":"inspect"})"), "project_database_file_invalid");
  // A bare file name has no parent folder, so the scope is rejected before any file check.
  EXPECT_EQ(run(R"({"operation":"inspect"})", test::project_scope("novel.sqlite")), "local_data_scope_invalid");
}

TEST_F(DatabaseFamily, GarbageDatabaseIsPreservedAuditedAndNeverSilentlyReplaced) {
  write_text(db(), kGarbage);
  // The project store does not open over a damaged file, and leaves it as it was.
  EXPECT_EQ(code_of(session_.open(scope(), false)), "local_data_sqlite_failed");
  EXPECT_EQ(read_text(db()), kGarbage);
  write_text(db() + "-wal", "wal bytes");

  json::Value report = inspect();
  ASSERT_EQ(report.get("reason")->dump(), R"("corrupt")");
  const std::string backup = db() + ".corrupt-20250101";
  // The report and backup path are both valid here, so the missing authorization alone causes the
  // refusal.
  EXPECT_EQ(prepare(report, backup, false), "project_database_recovery_confirmation_required");
  // Going through text makes a separate copy, so the edit below leaves report usable. The size
  // becomes "1" while the file has 40 bytes, which no longer matches the disk.
  json::Value stale = parse_json(report.dump());
  (*(*stale.as_object()->find("files")->as_array())[0].as_object()->find("size")) = json::Value("1");
  EXPECT_EQ(prepare(stale, backup), "project_database_recovery_source_changed");
  // A corrupt database needs a backup path. It must lie in the database's own folder, and its name
  // must start with the full file name plus ".corrupt-"; "novel.corrupt-1" lacks the ".sqlite"
  // part.
  EXPECT_EQ(prepare(report, std::nullopt), "project_database_preservation_path_invalid");
  fs::create_directories(tmp_ / "other");
  EXPECT_EQ(prepare(report, tmp_ / "other/novel.sqlite.corrupt-1"), "project_database_preservation_path_invalid");
  EXPECT_EQ(prepare(report, tmp_ / "novel.corrupt-1"), "project_database_preservation_path_invalid");
  // None of the refusals so far has touched the database or started a log.
  EXPECT_EQ(read_text(db()), kGarbage);
  EXPECT_FALSE(fs::exists(log_path()));

  // The expected report may list its members in any order.
  json::Object reordered;
  reordered.insert("files", *report.get("files"));
  reordered.insert("reason", *report.get("reason"));
  // The ".." is refused even though other/ exists and the path would lead back to the project
  // folder. The next call shows that doubled slashes and "." are tolerated.
  EXPECT_EQ(prepare(json::Value(std::move(reordered)), tmp_ / "other/../novel.sqlite.corrupt-1"),
            "project_database_preservation_path_invalid");
  EXPECT_EQ(prepare(report, tmp_.path() + "//./novel.sqlite.corrupt-20250101"), R"({"warnings":[]})");

  // The companion moves with the database and keeps its suffix after the backup name, so
  // novel.sqlite-wal ends up as novel.sqlite.corrupt-20250101-wal.
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(db() + "-wal"));
  EXPECT_EQ(read_text(backup), kGarbage);
  EXPECT_EQ(read_text(backup + "-wal"), "wal bytes");
  EXPECT_EQ(test::mode_of(backup), 0600u);
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The id differs on each run, so it is checked for form and then spliced into the expected line.
  const std::string id = *lines[0].get("id")->as_string();
  EXPECT_TRUE(is_canonical_uuid(id));
  EXPECT_EQ(lines[0].dump(),
            R"({"id":")" + id +
                R"(","createdAtMs":1700000000000,"action":"recover_corrupt_database","ok":true,"changed":true,)"
                R"("relativePaths":["novel.sqlite","novel.sqlite-wal"],"targetRelativePaths":[],)"
                R"("quarantineRelativePaths":["novel.sqlite.corrupt-20250101","novel.sqlite.corrupt-20250101-wal"],)"
                R"("errorCodes":[],"errors":[],"files":[{"relativePath":"novel.sqlite","quarantineRelativePath":)"
                R"("novel.sqlite.corrupt-20250101"},{"relativePath":"novel.sqlite-wal","quarantineRelativePath":)"
                R"("novel.sqlite.corrupt-20250101-wal"}]})");
  // Nothing was made in place of the database: opening without creation still finds none.
  EXPECT_EQ(code_of(session_.open(scope(), false)), "project_database_file_missing");
  // Creating a fresh database takes an explicit true here, and it works because the damaged one
  // has been moved away.
  EXPECT_TRUE(session_.open(scope(), true).has_value());
}

TEST_F(DatabaseFamily, PrepareWithCompanionsOnlyOrNothingAtAll) {
  write_text(db() + "-wal", "w");
  write_text(db() + "-shm", "s");
  json::Value report = inspect();
  // The reason depends on the main file alone; leftover companions do not turn "missing" into
  // "corrupt".
  EXPECT_EQ(report.get("reason")->dump(), R"("missing")");
  // A bare ".corrupt-" suffix is a valid name.
  EXPECT_EQ(prepare(report, db() + ".corrupt-"), R"({"warnings":[]})");
  EXPECT_FALSE(fs::exists(db() + "-wal"));
  EXPECT_FALSE(fs::exists(db() + "-shm"));
  // The backup name ends in a dash and the suffix begins with one, hence the double dash.
  EXPECT_EQ(read_text(db() + ".corrupt--shm"), "s");
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].get("relativePaths")->dump(), R"(["novel.sqlite-wal","novel.sqlite-shm"])");

  // With no files left there is nothing to move, yet the call succeeds and still adds a log line,
  // with empty lists.
  report = inspect();
  EXPECT_EQ(prepare(report, db() + ".corrupt-2"), R"({"warnings":[]})");
  lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].get("relativePaths")->dump(), "[]");
  EXPECT_EQ(lines[1].get("files")->dump(), "[]");
}

TEST_F(DatabaseFamily, ExistingCopyTargetFailsAndCleansUp) {
  write_text(db(), kGarbage);
  write_text(db() + "-journal", "j");
  const std::string backup = db() + ".corrupt-x";
  // Only the journal's target is taken, so the database can be copied before the failure. That
  // makes the cleanup of a half-finished set visible.
  write_text(backup + "-journal", "someone else's");
  json::Value report = inspect();
  EXPECT_EQ(prepare(report, backup), "local_data_io_failed");
  EXPECT_FALSE(fs::exists(backup));  // the copy made before the failure is gone again
  // Cleanup removes only what the call itself made; the file that was already there keeps its
  // content.
  EXPECT_EQ(read_text(backup + "-journal"), "someone else's");
  EXPECT_EQ(read_text(db()), kGarbage);
  EXPECT_EQ(read_text(db() + "-journal"), "j");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(DatabaseFamily, PrepareAlwaysLeavesTheProjectClosedInThisSession) {
  ASSERT_TRUE(session_.open(scope()).has_value());
  ASSERT_TRUE(session_.is_open(db()));
  json::Value report = inspect();
  ASSERT_TRUE(report.get("reason")->is_null());
  // A healthy database needs neither a backup path nor authorization. The file stays in place and
  // nothing is logged, but the session's connection is closed.
  EXPECT_EQ(prepare(report, std::nullopt, false), R"({"warnings":[]})");
  EXPECT_FALSE(session_.is_open(db()));
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(log_path()));
  ASSERT_TRUE(session_.open(scope()).has_value());
  // The claimed report does not match the healthy database, so the call fails, and the project is
  // closed even so.
  EXPECT_EQ(prepare(parse_json(R"({"reason":"missing","files":[]})"), std::nullopt), "project_database_recovery_source_changed");
  EXPECT_FALSE(session_.is_open(db()));
}

TEST_F(DatabaseFamily, AppendAuditWritesOneLinePerEntry) {
  // The entry is written as compact JSON with its members in the order given, so "b" stays before
  // "a".
  EXPECT_EQ(run(R"({"operation":"appendAudit","input":{"entry":{"b":1,"a":[true,null]}}})"), "null");
  EXPECT_EQ(read_text(log_path()), "{\"b\":1,\"a\":[true,null]}\n");
  EXPECT_EQ(test::mode_of(tmp_ / ".fablewick-recovery"), 0700u);
  // Appending straight after this text would run two entries together, so the missing line feed
  // has to be added before the new entry.
  write_text(log_path(), "{\"x\":1}");  // last line without its line feed
  // Actions also come in array form, with the name first and then its fields in order.
  EXPECT_EQ(run(R"(["appendAudit",["text"]])"), "null");
  EXPECT_EQ(read_text(log_path()), "{\"x\":1}\n\"text\"\n");
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_ / ".fablewick-recovery")) ++entries;
  // The single entry is the log itself.
  EXPECT_EQ(entries, 1u);

  fs::remove(log_path());
  write_text(tmp_ / "target.jsonl", "");
  // The log must not be written through a link; the target staying empty shows that nothing
  // reached it.
  fs::create_symlink(tmp_ / "target.jsonl", log_path());
  EXPECT_EQ(run(R"({"operation":"appendAudit","input":{"entry":1}})"), "project_database_file_invalid");
  EXPECT_EQ(read_text(tmp_ / "target.jsonl"), "");
}

TEST_F(DatabaseFamily, DecodingAndScopeRules) {
  const std::string models = test::models_scope(tmp_.path());
  for (std::string_view action :
       {R"({"operation":"inspect"})", R"({"operation":"openAnywhere"})",
        R"({"operation":"checkpointRepositoryRelease","input":{"holdId":"x","exclusive":false}})",
        R"({"operation":"appendAudit","input":{"entry":1}})"}) {
    // The scope kind is refused for each of these actions, whatever their input.
    EXPECT_EQ(run(action, models), "local_data_project_scope_required") << action;
    EXPECT_EQ(run(action, test::diagnostics_scope(tmp_.path())), "local_data_project_scope_required") << action;
  }
  // An action without fields accepts a null input as well as none, but an empty object is refused,
  // as the first case below shows. The number 0 in array form also selects inspect.
  EXPECT_EQ(run(R"({"operation":"inspect","input":null})"), run(R"({"operation":"inspect"})"));
  EXPECT_EQ(run(R"([0,null])"), run(R"({"operation":"inspect"})"));
  struct Case {
    std::string_view action;
    std::string_view message_part;
  };
  const Case refused[] = {
      {R"({"operation":"inspect","input":{}})", "unit variant Action::Inspect"},
      {R"({"operation":"appendAudit"})", "missing field `input`"},
      {R"({"operation":"appendAudit","input":{"entry":1,"more":2}})", "unknown field `more`"},
      {R"({"operation":"appendAudit","input":{"entry":1,"entry":2}})", "duplicate field `entry`"},
      {R"({"operation":"prepare","input":{"expected":null,"now":1}})", "missing field `authorizedRebuild`"},
      {R"({"operation":3,"input":{"entry":1}})", "string or map"},
      {R"({"operation":"vacuum"})", "unknown variant `vacuum`"},
  };
  for (const Case& c : refused) {
    auto req = session_.decode(scope(), "database", c.action);
    ASSERT_FALSE(req.has_value()) << c.action;
    EXPECT_EQ(req.error().error_code, "local_data_invalid_request");
    // Only a fragment is compared, so the rest of the message may change without breaking the
    // case.
    EXPECT_NE(req.error().message.value_or("").find(c.message_part), std::string::npos) << *req.error().message;
  }
  // The routing view keeps the framing form beside the decoded action.
  auto req = session_.decode(scope(), "database", R"({"operation":"openAnywhere"})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->command.action()->generic.dump(), R"({"operation":"openAnywhere","input":null})");
}

TEST_F(DatabaseFamily, OpenAnywhereFollowsTheProjectOpenLease) {
  EXPECT_EQ(run(R"({"operation":"openAnywhere"})"), "false");
  EXPECT_FALSE(fs::exists(tmp_ / ".fablewick-workspace"));  // asking creates nothing
  ASSERT_TRUE(session_.open(scope()).has_value());
  // The lease counts even when this same session is the one holding it.
  EXPECT_EQ(run(R"({"operation":"openAnywhere"})"), "true");
  auto& contexts = session_.state().project_contexts;
  // Taking the context out first keeps it alive when the map is cleared, since closing it needs
  // the whole object.
  auto context = std::move(contexts.begin()->second);
  contexts.clear();
  ASSERT_TRUE(close_project_context(std::move(*context)).has_value());
  context.reset();
  EXPECT_EQ(run(R"({"operation":"openAnywhere"})"), "false");
}

TEST_F(DatabaseFamily, ConfigurationInspectReadsOpenOrClosedProjects) {
  // With no database on disk this is an error, which differs from the null given below for a
  // database that has no model chosen.
  EXPECT_EQ(run(R"({"operation":"configurationInspect"})"), "local_data_sqlite_failed");
  ProjectContext* context = *session_.open(scope());
  EXPECT_EQ(run(R"({"operation":"configurationInspect"})"), "null");
  ASSERT_TRUE(sqlite::execute_with_values(context->connection,
                                          "INSERT INTO project_embedding_model(singleton,model_id,updated_at) "
                                          "VALUES (1,'e5',7)",
                                          {})
                  .has_value());
  EXPECT_EQ(run(R"({"operation":"configurationInspect"})"), R"({"modelId":"e5","updatedAt":7})");
  // Clearing the map destroys the context, so the pointer above is no longer valid. The next call
  // has to read the row from a closed project.
  session_.state().project_contexts.clear();
  EXPECT_EQ(run(R"({"operation":"configurationInspect","input":null})"), R"({"modelId":"e5","updatedAt":7})");
}

TEST_F(DatabaseFamily, RepositoryHoldsShareAndRelease) {
  std::string first = parse_json(run(R"({"operation":"checkpointRepositoryHold","input":{"exclusive":false}})")).dump();
  // The second shared hold is granted while the first is still held, and each gets its own id.
  std::string second = parse_json(run(R"(["checkpointRepositoryHold",[false]])")).dump();
  // The ids keep their JSON quotes so they can be spliced into later requests: 36 characters plus
  // 2 quotes make 38, and substr(1, 36) strips them for the check.
  ASSERT_EQ(first.size(), 38u) << first;
  EXPECT_TRUE(is_canonical_uuid(first.substr(1, 36)));
  EXPECT_NE(first, second);
  // This hold was taken as shared; naming it exclusive on release still gives null.
  EXPECT_EQ(run(R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + second + R"(,"exclusive":true}})"),
            "null");
  EXPECT_EQ(run(R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + first + R"(,"exclusive":false}})"),
            "null");
  // Releasing the same id again, or one that was never handed out, also gives null instead of an
  // error.
  EXPECT_EQ(run(R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + first + R"(,"exclusive":false}})"),
            "null");
  EXPECT_EQ(run(R"({"operation":"checkpointRepositoryRelease","input":{"holdId":"never","exclusive":false}})"), "null");
}

TEST_F(DatabaseFamily, ExclusiveHoldWaitsForAnotherProcessesSharedHold) {
  const std::string leases = database_family::lease_folder_of(tmp_.path());
  // The child's open() can create the lease file but not its folder, so the folder must exist
  // before the fork.
  ASSERT_TRUE(file_write::create_private_dirs(leases, true).has_value());
  const std::string lease = task_lease::name(leases, "agent-checkpoint", "repository");
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // The fork comes before the holder thread starts, and the lease path is already built, so the
  // child needs only system calls. It leaves through _exit, which skips the destructors and test
  // teardown that belong to the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The descriptor is never closed by hand: the lock lasts until the child exits, which happens
    // after the go byte arrives.
    int fd = ::open(lease.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child reports that it has the lock; without this the exclusive request could
  // win the race.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::atomic<bool> done{false};
  std::string reply;
  // The request is expected to block, so it runs on its own thread while this one watches the
  // flag.
  std::thread holder([&] {
    reply = run(R"({"operation":"checkpointRepositoryHold","input":{"exclusive":true}})");
    done = true;
  });
  // A slow machine cannot make the check fail, because the child keeps its lock until the go byte
  // is written. The pause only gives a hold that wrongly ignores the lock time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  (void)!::write(go[1], &byte, 1);
  // The join also makes reply readable here, as the other thread has finished writing it.
  holder.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit status 0 confirms that the child really opened and locked the lease, so the wait was
  // caused by its lock.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(reply.size(), 38u) << reply;
  EXPECT_EQ(run(R"({"operation":"checkpointRepositoryRelease","input":{"holdId":)" + reply + R"(,"exclusive":true}})"),
            "null");
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace data
