// Session deletion: the plan's refusals, roll-back after a failed rename or COMMIT, warnings
// after the commit, the log of an unpublished fork, and the recovery of half-done deletions
// when a store is opened (also after a deleting process was killed on either side of its
// commit).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent_session/session_delete.h"
#include "base/failpoint.h"
#include "family_requests.h"
#include "locks/task_lease.h"
#include "result_code.h"
#include "session/project_context.h"
#include "session_store_fixture.h"

namespace data::agent_session {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::read_text;
using test::write_text;

// Runs session deletion, recovery and the discarding of fork logs against a real SQLite store and
// real files, and compares rows and files after each call. A log sits at its `.jsonl` name, at the
// same name plus `.deleting` while a deletion is under way, or is gone. Whether the session's row
// still exists decides which way an interrupted deletion is finished. Tests on the fixture share
// its connection, log folder and lease folder, and plant broken states by hand or through
// failpoints. The crash test builds its own project instead, lets a forked child die in the middle
// of a deletion and opens the project again.
class SessionDelete : public test::SessionStoreFixture {
 protected:
  void TearDown() override {
#ifdef FABLEWICK_FAILPOINTS
    // Clears whatever point a test armed, so that it cannot fire in a later test of the same
    // process.
    failpoint::disarm();
#endif
  }

  std::string lease_folder() { return dir / "tmp/task-leases"; }

  // A session with one turn and a log of `text` (log_bytes = its size).
  std::string session_with_log(const std::string& text = "0123456789") {
    // The recorded size has to match the file written below: a log shorter than its row says makes
    // the deletion refuse, as the short log in PlanRefusalsChangeNothing shows.
    std::string s = add_session(static_cast<int64_t>(text.size()));
    add_turn(s);
    write_text(log_file(s), text);
    return s;
  }

  // Uses the same lease folder the tests acquire leases in, so a lease held by a test counts as a
  // session in progress.
  Result<json::Value> remove(const std::vector<std::string>& ids) {
    return delete_sessions(connection, *logs, lease_folder(), ids);
  }

  int64_t sessions() { return integer("SELECT COUNT(*) FROM novel_agent_sessions"); }
  int64_t turns() { return integer("SELECT COUNT(*) FROM novel_agent_session_turns"); }
  std::string pending(const std::string& s) { return log_folder + "/" + s + ".jsonl.deleting"; }

  // Makes every COMMIT that deletes a session fail: the deletion leaves a row that breaks a
  // deferred foreign key, which SQLite checks at COMMIT.
  void break_commits() {
    exec("CREATE TABLE commit_breaker(x TEXT REFERENCES novel_agent_sessions(id) DEFERRABLE INITIALLY DEFERRED)");
    // No session has the id 'gone', so the reference stays broken until COMMIT. The DELETE itself
    // succeeds, and the failure comes only once the logs have been renamed.
    exec("CREATE TRIGGER commit_breaker_on_delete AFTER DELETE ON novel_agent_sessions BEGIN "
         "INSERT INTO commit_breaker VALUES('gone'); END");
  }
};

TEST_F(SessionDelete, DeletesRowsLogsAndLeaseFiles) {
  std::string a = session_with_log();
  std::string b = add_session(0);  // never written: no log, nothing to move
  // Acquiring and then releasing leaves the lease file on disk but no longer held, which gives the
  // deletion a file to clean up without blocking it.
  ASSERT_TRUE(task_lease::try_acquire(lease_folder(), task_lease::kAgentSession, a).value_or(false));
  ASSERT_TRUE(task_lease::release(lease_folder(), task_lease::kAgentSession, a));
  const std::string lease = task_lease::name(lease_folder(), task_lease::kAgentSession, a);
  ASSERT_TRUE(fs::exists(lease));

  const int64_t synchronous = integer("PRAGMA synchronous");
  auto reply = remove({a, b});
  ASSERT_TRUE(reply) << reply.error().error_code;
  // The session without a log counts as deleted and gives no warning, because its row records 0
  // bytes. A row that records bytes but has no file is refused instead.
  EXPECT_EQ(reply->dump(), R"({"deletedCount":2,"warnings":[]})");
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(turns(), 0);
  EXPECT_FALSE(fs::exists(log_file(a)));
  EXPECT_FALSE(fs::exists(pending(a)));
  EXPECT_FALSE(fs::exists(lease));
  EXPECT_EQ(integer("PRAGMA synchronous"), synchronous) << "the saved level is restored";

  // An empty list is a success with a count of zero, not an error.
  auto none = remove({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"deletedCount":0,"warnings":[]})");
}

TEST_F(SessionDelete, PlanRefusalsChangeNothing) {
  std::string live = session_with_log();
  std::string held = session_with_log();
  ASSERT_TRUE(task_lease::try_acquire(lease_folder(), task_lease::kAgentSession, held).value_or(false));
  // The row claims 10 bytes, but no file is written.
  std::string missing_log = add_session(10);
  std::string with_pending = session_with_log();
  write_text(pending(with_pending), "old");
  std::string short_log = session_with_log("abc");
  // The file holds 3 bytes while the row now says 5.
  exec("UPDATE novel_agent_sessions SET log_bytes=5 WHERE id='" + short_log + "'");
  // This row exists, so its refusal comes from the form of the id and not from a failed lookup.
  std::string not_uuid = add_session(0, "session-1");

  struct Case {
    std::vector<std::string> ids;
    const char* code;
  };
  // Each list starts with a session that could be deleted. Handling ids one at a time would
  // already have moved or removed it before reaching the bad second entry, so the checks on `live`
  // below prove that the whole list is judged first.
  const Case cases[] = {
      {{live, live}, "novel_agent_session_ids_duplicate"},
      {{live, new_uuid_v4()}, "novel_agent_session_not_found"},
      {{live, held}, "fablewick_agent.session_in_progress"},
      {{live, missing_log}, "novel_agent_session_log_missing"},
      {{live, with_pending}, "novel_agent_session_log_delete_pending"},
      {{live, short_log}, "novel_agent_session_log_invalid"},
      {{live, not_uuid}, "novel_agent_session_invalid"},
  };
  const int64_t before = sessions();
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(remove(c.ids)), c.code);
    EXPECT_EQ(sessions(), before);
    EXPECT_EQ(read_text(log_file(live)), "0123456789");
    EXPECT_FALSE(fs::exists(pending(live)));
  }
  (void)task_lease::release(lease_folder(), task_lease::kAgentSession, held);

  // The deletion needs a transaction of its own, so it refuses a connection that is already inside
  // one.
  exec("BEGIN");
  EXPECT_EQ(code_of(remove({live})), "novel_agent_session_log_delete_transaction_invalid");
  exec("ROLLBACK");
}

TEST_F(SessionDelete, FailedCommitPutsEveryLogBack) {
  std::string a = session_with_log();
  std::string b = session_with_log("abcdef");
  break_commits();
  auto result = remove({a, b});
  EXPECT_EQ(code_of(result), "local_data_sqlite_failed");
  EXPECT_EQ(sessions(), 2);
  EXPECT_EQ(turns(), 2);
  EXPECT_EQ(read_text(log_file(a)), "0123456789");
  EXPECT_EQ(read_text(log_file(b)), "abcdef");
  EXPECT_FALSE(fs::exists(pending(a)));
  EXPECT_FALSE(fs::exists(pending(b)));
  // SQLite keeps a transaction open when COMMIT fails on a deferred foreign key, so the deletion
  // has to roll back explicitly.
  EXPECT_FALSE(connection.in_transaction());
}

#ifdef FABLEWICK_FAILPOINTS

TEST_F(SessionDelete, FailedRenameRollsBackTheEarlierOnes) {
  std::string a = session_with_log();
  std::string b = session_with_log();
  std::string c = session_with_log();
  // The argument lets one hit pass: `a` is renamed, `b` fails and `c` is still untouched. Only `a`
  // then has to be moved back.
  failpoint::arm("session_delete.rename", 1);  // the second rename fails
  EXPECT_EQ(code_of(remove({a, b, c})), "local_data_io_failed");
  EXPECT_EQ(sessions(), 3);
  for (const std::string& s : {a, b, c}) {
    EXPECT_TRUE(fs::exists(log_file(s)));
    EXPECT_FALSE(fs::exists(pending(s)));
  }
}

TEST_F(SessionDelete, RollbackThatCannotMoveALogBackSaysWhich) {
  std::string a = session_with_log();
  // Two failures are stacked: the broken COMMIT forces a roll-back, and the failpoint then stops
  // the log from being moved back.
  break_commits();
  failpoint::arm("session_delete.restore");
  auto result = remove({a});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_code, "novel_agent_session_log_delete_rollback_failed");
  // The message opens with the code of the first failure, so the cause of the roll-back is not
  // hidden by the roll-back's own error.
  EXPECT_TRUE(result.error().message->starts_with("local_data_sqlite_failed:")) << *result.error().message;
  const json::Value* errors = result.error().details->get("restoreErrors");
  ASSERT_TRUE(errors && errors->as_array());
  EXPECT_EQ(errors->as_array()->size(), 1u);
  // The row stayed, the log stayed pending: the next opening moves it back.
  EXPECT_EQ(sessions(), 1);
  EXPECT_TRUE(fs::exists(pending(a)));
  ASSERT_TRUE(recover_pending_log_deletes(connection, log_folder));
  EXPECT_EQ(read_text(log_file(a)), "0123456789");
}

TEST_F(SessionDelete, ProblemsAfterTheCommitAreWarnings) {
  std::string a = session_with_log();
  // By the time this point fires the rows are gone for good, so the call still reports success and
  // the leftover file becomes a warning.
  failpoint::arm("session_delete.remove_pending");
  auto reply = remove({a});
  ASSERT_TRUE(reply) << reply.error().error_code;
  const json::Array& warnings = *reply->get("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].get("errorCode")->as_string(), "delete_cleanup_failed");
  EXPECT_EQ(sessions(), 0);
  // The pending file of a committed deletion is removed at the next opening.
  EXPECT_TRUE(fs::exists(pending(a)));
  ASSERT_TRUE(recover_pending_log_deletes(connection, log_folder));
  EXPECT_FALSE(fs::exists(pending(a)));
}

#endif  // FABLEWICK_FAILPOINTS

TEST_F(SessionDelete, RecoveryFinishesEachHalfDoneDeletion) {
  std::string uncommitted = session_with_log();
  // A pending log whose row is still there is what a process leaves when it dies before its
  // COMMIT.
  fs::rename(log_file(uncommitted), pending(uncommitted));
  // An id without a row stands for a deletion that did commit, so its pending file has to be
  // removed and not restored.
  std::string committed = new_uuid_v4();
  write_text(pending(committed), "gone");
  write_text(log_folder + "/" + new_uuid_v4() + ".jsonl", "orphan");
  write_text(log_folder + "/notes.txt", "not ours");

  ASSERT_TRUE(recover_pending_log_deletes(connection, log_folder));
  EXPECT_EQ(read_text(log_file(uncommitted)), "0123456789");
  EXPECT_FALSE(fs::exists(pending(uncommitted)));
  EXPECT_FALSE(fs::exists(pending(committed)));
  EXPECT_EQ(read_text(log_folder + "/notes.txt"), "not ours");

  // A log folder that does not exist means there is nothing to recover, which is a success.
  EXPECT_TRUE(recover_pending_log_deletes(connection, dir / "no-such-folder"));
}

// What the recovery cannot finish stops it, and the entry stays exactly as it was: a pending
// name that carries no session id, a session holding both its log and a pending file (which
// copy is right cannot be told), and a pending name that is not a plain file.
TEST_F(SessionDelete, RecoveryStopsAtWhatItCannotFinish) {
  struct Case {
    const char* name;
    // Called inside the loop, so that only one bad entry exists at a time. Planted together, one
    // could stop the recovery before it reached the others.
    std::function<std::string()> plant;  // answers the planted entry's path
    const char* code;
  };
  const Case cases[] = {
      {"stray name", [&] { std::string p = log_folder + "/notauuid.jsonl.deleting"; write_text(p, "stray"); return p; },
       "novel_agent_session_invalid"},
      {"bare extension", [&] { std::string p = log_folder + "/.jsonl.deleting"; write_text(p, "stray"); return p; },
       "novel_agent_session_invalid"},
      {"live and pending",
       [&] {
         std::string s = session_with_log("live");
         write_text(pending(s), "pending");
         return pending(s);
       },
       "novel_agent_session_log_delete_conflict"},
      {"link",
       [&] {
         std::string s = add_session(0);
         // The target is never created, so the link dangles. A check that followed it would see no
         // file at all.
         fs::create_symlink(dir / "elsewhere", pending(s));
         return pending(s);
       },
       "novel_agent_session_log_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planted = c.plant();
    // Looks at the entry itself. Following the dangling link would report it as not found.
    const auto before = fs::symlink_status(planted).type();
    // A link has no bytes of its own to read, so the content comparison below is skipped for it
    // and only its type is compared.
    const std::string bytes = fs::is_symlink(planted) ? "" : read_text(planted);
    EXPECT_EQ(code_of(recover_pending_log_deletes(connection, log_folder)), c.code);
    ASSERT_EQ(fs::symlink_status(planted).type(), before);
    if (!bytes.empty()) {
      EXPECT_EQ(read_text(planted), bytes);
    }
    fs::remove(planted);
    // Success after the removal shows that the planted entry alone was blocking, and leaves the
    // folder ready for the next case.
    ASSERT_TRUE(recover_pending_log_deletes(connection, log_folder));
  }
  // The conflict left the live log alone as well.
  for (const auto& entry : fs::directory_iterator(log_folder)) {
    EXPECT_EQ(entry.path().extension(), ".jsonl") << entry.path();
  }
}

TEST_F(SessionDelete, UnpublishedForkLogGoesOnlyWithoutItsRow) {
  std::string published = session_with_log();
  ASSERT_TRUE(discard_unpublished_log(connection, *logs, published));
  EXPECT_TRUE(fs::exists(log_file(published)));

  std::string unpublished = new_uuid_v4();
  write_text(log_file(unpublished), "partial");
  ASSERT_TRUE(discard_unpublished_log(connection, *logs, unpublished));
  EXPECT_FALSE(fs::exists(log_file(unpublished)));
  // Discarding a log that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(discard_unpublished_log(connection, *logs, unpublished));

  std::string linked = new_uuid_v4();
  fs::create_symlink(dir / "elsewhere", log_file(linked));
  // No row exists for this id, so the refusal comes from the entry being a link, and the link is
  // left in place.
  EXPECT_EQ(code_of(discard_unpublished_log(connection, *logs, linked)), "local_data_io_failed");
  EXPECT_TRUE(fs::is_symlink(log_file(linked)));

  exec("BEGIN");
  EXPECT_EQ(code_of(discard_unpublished_log(connection, *logs, unpublished)),
            "novel_agent_session_log_delete_transaction_invalid");
  exec("ROLLBACK");
}

#ifdef FABLEWICK_FAILPOINTS

// A deleting process killed just before or just after its COMMIT; opening the project again
// finishes the deletion the way the database says it went.
class SessionDeleteCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(SessionDeleteCrash, OpeningTheProjectFinishesTheDeletion) {
  test::TestTmpDir dir;
  const std::string database = dir / "novel.fablewick";
  const std::string scope = test::project_scope(database);
  const std::string logs = dir / ".fablewick-workspace/sessions/agent";
  const std::string leases = dir / ".fablewick-workspace/tmp/task-leases";
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  {
    // This scope closes the project before the fork, because an open SQLite connection must not be
    // carried into a child process.
    test::FamilySession family;
    auto context = family.open(scope);
    ASSERT_TRUE(context) << context.error().error_code;
    fs::create_directories(logs);
    for (const std::string& s : {a, b}) {
      ASSERT_TRUE(sqlite::execute_with_values(
          (*context)->connection,
          "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,created_at,updated_at,"
          "log_bytes) VALUES(?,'t','automatic','[]',1,1,4)",
          {s}));
      // Four bytes, matching the log_bytes inserted above.
      write_text(logs + "/" + s + ".jsonl", "log\n");
    }
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = sqlite::Connection::open(database, SQLITE_OPEN_READWRITE);
    // `_exit` keeps the child from running the test framework's and the parent's exit handlers.
    // Codes 2 (setup failed) and 3 (the deletion returned without being killed) both fail the
    // signal check in the parent.
    if (!opened) ::_exit(2);
    (void)opened->set_busy_timeout(5000);
    (void)opened->exec("PRAGMA foreign_keys=ON");
    auto folder = LogFolder::open(logs, false);
    if (!folder) ::_exit(2);
    // Armed only in the child, so the parent's reopening below runs without it.
    failpoint::arm(GetParam());
    (void)delete_sessions(*opened, *folder, leases, {a, b});
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Holds for both points: logs are renamed before the COMMIT, and pending files are removed only
  // after it.
  ASSERT_TRUE(fs::exists(logs + "/" + a + ".jsonl.deleting"));

  test::FamilySession family;
  // Opening the project is what runs the recovery; the test never calls it directly.
  auto context = family.open(scope);
  ASSERT_TRUE(context) << context.error().error_code;
  const bool committed = std::string_view(GetParam()) == "session_delete.after_commit";
  for (const std::string& s : {a, b}) {
    EXPECT_FALSE(fs::exists(logs + "/" + s + ".jsonl.deleting"));
    // Killed before the COMMIT, both logs are back and 2 rows remain. Killed after it, there are
    // no logs and 0 rows.
    EXPECT_EQ(fs::exists(logs + "/" + s + ".jsonl"), !committed);
  }
  auto count = (*context)->connection.prepare("SELECT COUNT(*) FROM novel_agent_sessions");
  ASSERT_TRUE(count && count->step().value_or(false));
  // The fallback of -1 equals neither expected count, so an unreadable result cannot pass.
  EXPECT_EQ(count->column_int64(0).value_or(-1), committed ? 0 : 2);
}

// Each value is both the failpoint the child arms and what the test reads to decide which outcome
// to expect.
INSTANTIATE_TEST_SUITE_P(Points, SessionDeleteCrash,
                         ::testing::Values("session_delete.before_commit", "session_delete.after_commit"));

#endif  // FABLEWICK_FAILPOINTS

}  // namespace
}  // namespace data::agent_session
