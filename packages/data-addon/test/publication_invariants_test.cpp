// The invariant checks of the failpoint build (Publication::check_invariants, run at each step
// of publication.h's table before its failpoint). Each fault planted here through a
// failure-armed switch breaks one invariant the way a slip in the code would: a journal append
// left unflushed, the folder flush before the commit point left out, a write after the binding
// whose folder waits, the removal of the backups left unflushed, the row deleted before the
// folder. The publication must stop at that very step: a child process running it dies of
// SIGABRT with "publication invariant N:" and the step on stderr. Unplanted, the same
// publications finish with nothing on stderr, and a crash sweep's child that breaks an
// invariant fails the sweep instead of passing for a kill.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/failpoint.h"
#include "base/shared_names.h"
#include "project_crash_harness.h"
#include "publication/publication.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data::publication {
namespace {

using data::testing::get;
using data::testing::put;
using data::testing::TempProject;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string query_text(const fs::path& root, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void seed(const fs::path& root) {
  put(root / "chapters/a.md", "A-old");
  put(root / "chapters/b.md", "B-old");
  put(root / "chapters/c.md", "C-old");
  put(root / "notes/n.md", "N");
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.db").c_str(), &db);
  exec(db,
       "CREATE TABLE file_publications(id TEXT PRIMARY KEY);"
       "CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT);"
       "INSERT INTO docs VALUES('a','old');");
  sqlite3_close(db);
}

// Two single writes (the second appended to the journal the first started), a deletion, the
// binding in the caller's transaction, a write after it, the caller's commit and the row's
// release.
Result<void> bound_save(const fs::path& root) {
  auto pub = TRY(Publication::open(root));
  TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
  TRY(pub.write_file(root / "chapters/b.md", "B-new", false));
  TRY(pub.delete_file(root / "chapters/c.md"));
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.db").c_str(), &db);
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "UPDATE docs SET body='new' WHERE id='a'");
  TRY(pub.bind_database(db));
  TRY(pub.write_file(root / "notes/d.md", "D", true));
  if (exec(db, "COMMIT") != SQLITE_OK) return fail("commit failed");
  TRY(Publication::release_database_row(std::move(pub), db));
  sqlite3_close(db);
  return {};
}

// A single write that starts the journal, then a batch (one Intent record), a file written over
// in place (a second batch) and the Commit record.
Result<void> unbound_batch(const fs::path& root) {
  auto pub = TRY(Publication::open(root));
  TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
  PublicationBatch batch;
  batch.write_file(root / "chapters/b.md", "B-new", false);
  batch.delete_file(root / "chapters/c.md");
  batch.write_file(root / "notes/d.md", "D", true);
  TRY(pub.apply(std::move(batch)));
  PublicationBatch over;
  over.overwrite(root / "notes/n.md", 0, "N", "M", sha256_hex(std::string("N")), sha256_hex(std::string("M")));
  TRY(pub.apply(std::move(over)));
  TRY(Publication::commit(std::move(pub)));
  return {};
}

struct Scenario {
  const char* name;
  Result<void> (*run)(const fs::path&);
  bool bound;
};
const Scenario kBoundSave{"bound save", bound_save, true};
const Scenario kUnboundBatch{"unbound batch", unbound_batch, false};

struct ChildEnd {
  int status = 0;
  std::string stderr_text;
};

// Runs `body` in a child with `plant` armed (none when empty), its stderr captured.
ChildEnd run_in_child(const std::string& plant, const std::function<bool()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    if (!plant.empty()) failpoint::arm(plant);
    ::_exit(body() ? 0 : 3);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buffer[4096];
  while (ssize_t n = ::read(fds[0], buffer, sizeof buffer)) {
    if (n < 0) break;
    end.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

struct PlantedFault {
  const char* plant;
  const Scenario* scenario;
  int invariant;
  const char* step;  // where the publication must stop
};

const PlantedFault kPlantedFaults[] = {
    // The second write's Intent record is appended without its flush: the write must not start.
    {"publication.plant.skip_journal_flush", &kBoundSave, 1, "publication.change.before"},
    // The batch's Intent record, the same.
    {"publication.plant.skip_journal_flush", &kUnboundBatch, 1, "publication.change.before"},
    // The written folders are not flushed: the binding must not insert its row.
    {"publication.plant.skip_folder_flush", &kBoundSave, 4, "publication.bind.before_insert"},
    // Nor may the Commit record be the outcome with them pending.
    {"publication.plant.skip_folder_flush", &kUnboundBatch, 4, "publication.finish.after_commit_record"},
    // A write after the row's insertion defers its folder flush as one before it would.
    {"publication.plant.defer_after_binding", &kBoundSave, 4, "publication.change.after"},
    // The backups are removed but their removal is not flushed before the journal goes.
    {"publication.plant.skip_backup_removal_flush", &kBoundSave, 8, "publication.discard.before_journal_remove"},
    {"publication.plant.skip_backup_removal_flush", &kUnboundBatch, 8, "publication.discard.before_journal_remove"},
    // Bytes written over in place are left unflushed: the Commit record must not be the outcome.
    {"publication.plant.skip_overwrite_flush", &kUnboundBatch, 4, "publication.finish.after_commit_record"},
    // The row goes before the finish has removed the folder.
    {"publication.plant.delete_row_first", &kBoundSave, 8, "publication.release.before_row_delete"},
};

TEST(PublicationInvariants, EachPlantedFaultStopsThePublicationAtTheStepThatBreaksItsInvariant) {
  for (const PlantedFault& fault : kPlantedFaults) {
    const std::string where = std::string(fault.plant) + " in the " + fault.scenario->name;
    TempProject project;
    seed(project.root);
    ChildEnd end = run_in_child(fault.plant, [&] { return fault.scenario->run(project.root).has_value(); });
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT)
        << where << ": status " << end.status << ", stderr: " << end.stderr_text;
    const std::string expected = "publication invariant " + std::to_string(fault.invariant) + ":";
    EXPECT_NE(end.stderr_text.find(expected), std::string::npos) << where << ": " << end.stderr_text;
    EXPECT_NE(end.stderr_text.find(std::string("(at ") + fault.step + ")"), std::string::npos)
        << where << ": " << end.stderr_text;
  }
}

TEST(PublicationInvariants, UnplantedPublicationsPassEveryCheckAndFinish) {
  for (const Scenario* scenario : {&kBoundSave, &kUnboundBatch}) {
    TempProject project;
    seed(project.root);
    ChildEnd end = run_in_child("", [&] { return scenario->run(project.root).has_value(); });
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
        << scenario->name << ": status " << end.status << ", stderr: " << end.stderr_text;
    EXPECT_EQ(end.stderr_text.find("publication invariant"), std::string::npos) << scenario->name;
    EXPECT_EQ(get(project / "chapters/a.md"), "A-new") << scenario->name;
    EXPECT_EQ(get(project / "chapters/b.md"), "B-new") << scenario->name;
    EXPECT_FALSE(data::testing::entry_exists(project / "chapters/c.md")) << scenario->name;
    EXPECT_EQ(get(project / "notes/d.md"), "D") << scenario->name;
    if (!scenario->bound) {
      EXPECT_EQ(get(project / "notes/n.md"), "M") << scenario->name;
    }
    EXPECT_TRUE(data::testing::list(project.publications()).empty()) << scenario->name;
    EXPECT_EQ(query_text(project.root, "SELECT count(*) FROM file_publications"), "0") << scenario->name;
    if (scenario->bound) {
      EXPECT_EQ(query_text(project.root, "SELECT body FROM docs WHERE id='a'"), "new");
    }
  }
}

// The crash harness's child that aborts on a broken invariant (here before the kill point it was
// armed for is reached) is a failure of the sweep, not a point it skips as never reached.
TEST(PublicationInvariants, ACrashSweepChildThatBreaksAnInvariantFailsTheSweep) {
  const std::pair<std::string, unsigned> kill_point{"publication.change.after", 1};
  for (const bool planted : {false, true}) {
    TempProject project;
    seed(project.root);
    // The child's own stderr (the invariant's line) goes to a file rather than the test's log.
    const fs::path stderr_file = project.root / "child-stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int to_file = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(to_file, STDERR_FILENO);
    ::close(to_file);
    ::testing::TestPartResultArray reported;
    bool killed = false;
    {
      ::testing::ScopedFakeTestPartResultReporter capture(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
      killed = crash_harness::killed_at(kill_point, [&] {
        // Arming the plant replaces the kill point's arming: the child runs on to the check.
        if (planted) failpoint::arm("publication.plant.skip_journal_flush");
        return bound_save(project.root).has_value();
      });
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    const std::string child_stderr = get(stderr_file).value_or("");
    if (!planted) {
      EXPECT_TRUE(killed);
      EXPECT_EQ(reported.size(), 0) << child_stderr;
      continue;
    }
    EXPECT_FALSE(killed);
    ASSERT_EQ(reported.size(), 1) << child_stderr;
    EXPECT_TRUE(reported.GetTestPartResult(0).failed());
    EXPECT_NE(std::string(reported.GetTestPartResult(0).message()).find("died of signal " + std::to_string(SIGABRT)),
              std::string::npos)
        << reported.GetTestPartResult(0).message();
    EXPECT_NE(child_stderr.find("publication invariant 1:"), std::string::npos) << child_stderr;
  }
}

}  // namespace
}  // namespace data::publication

#endif  // FABLEWICK_FAILPOINTS
