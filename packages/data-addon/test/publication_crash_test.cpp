// Crash safety, proved by killing: a child process runs a multi-file publication (writes,
// deletes, a rename, a tree removal, new folders, an empty-folder removal; for the bound
// variant also a database update in the transaction that holds the binding row; in a third
// variant the caller takes everything back) and is killed with SIGKILL at one failpoint.
// Recovery then runs as it would at the next project open, and the files and the database
// must show exactly the old state or exactly the new one. Every hit of every failpoint on the
// way is a separate crash; recovery itself is then killed at each of its own failpoints and run
// again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/failpoint.h"
#include "crash_shard.h"
#include "file_write/hash.h"
#include "publication/publication_recovery.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data::publication {
namespace {

using data::testing::get;
using data::testing::put;

using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for folders)

void scan(const fs::path& root, const fs::path& dir, Tree& out) {
  for (auto& e : fs::directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), root).string();
    if (rel == ".fablewick-recovery" || rel.starts_with("project.db")) continue;
    if (e.is_symlink()) out[rel] = "<link>";
    else if (e.is_directory()) {
      out[rel] = "<dir>";
      scan(root, e.path(), out);
    } else out[rel] = *get(e.path());
  }
}

Tree tree_of(const fs::path& root) {
  Tree t;
  scan(root, root, t);
  return t;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// A chapter renumbered as a renumbering does it: moved to a temporary name, its number
// written over in place there (a group of its own), then given its final name.
const std::string kNumberedOld = "---\nnumber: Chapter 9\n---\n# Chapter 9: D\n\nbody of d\n";
const std::string kNumberedNew = "---\nnumber: Chapter 8\n---\n# Chapter 8: D\n\nbody of d\n";

Result<void> renumber_in_place(const fs::path& root, Publication& pub) {
  PublicationBatch aside;
  aside.rename_path(root / "chapters/d.md", root / "chapters/.d.tmp", false, std::nullopt);
  TRY(pub.apply(std::move(aside)));
  const size_t first = kNumberedOld.find('9'), last = kNumberedOld.rfind('9') + 1;
  PublicationBatch over;
  over.overwrite(root / "chapters/.d.tmp", first, kNumberedOld.substr(first, last - first),
                 kNumberedNew.substr(first, last - first), sha256_hex(kNumberedOld), sha256_hex(kNumberedNew));
  TRY(pub.apply(std::move(over)));
  PublicationBatch finals;
  finals.rename_path(root / "chapters/.d.tmp", root / "chapters/8 D.md", false, std::nullopt);
  return pub.apply(std::move(finals));
}

void seed(const fs::path& root) {
  put(root / "chapters/a.md", "A-old");
  put(root / "chapters/b.md", "B-old");
  put(root / "chapters/c.md", "C-old");
  put(root / "chapters/d.md", kNumberedOld);
  put(root / "notes/old/x.md", "X");
  put(root / "notes/old/sub/y.md", "Y");
  fs::create_directories(root / "gone");
  sqlite3* db;
  sqlite3_open((root / "project.db").c_str(), &db);
  exec(db,
       "CREATE TABLE file_publications(id TEXT PRIMARY KEY);"
       "CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT);"
       "INSERT INTO docs VALUES('a','old');");
  sqlite3_close(db);
}

enum class Mode { Unbound, Bound, Abort, BatchedBound, BatchedAbort };

// The change under test. Returns normally only when everything succeeded. The batched modes
// journal the first changes as one batch (the rename going through a temporary name) and end
// like their single-change counterparts.
Result<void> scenario(const fs::path& root, Mode original) {
  const bool batched = original == Mode::BatchedBound || original == Mode::BatchedAbort;
  const Mode mode = original == Mode::BatchedBound ? Mode::Bound : original == Mode::BatchedAbort ? Mode::Abort : original;
  const bool bound = mode == Mode::Bound;
  auto pub = TRY(Publication::open(root));
  if (batched) {
    PublicationBatch batch;
    batch.write_file(root / "chapters/a.md", "A-new", false);
    batch.delete_file(root / "chapters/b.md");
    batch.rename_path(root / "chapters/c.md", root / "chapters/.c.tmp", false, std::nullopt);
    batch.rename_path(root / "chapters/.c.tmp", root / "chapters/c-renamed.md", false, std::nullopt);
    batch.move_aside(root / "notes/old", TRY(file_write::hash_path_tree((root / "notes/old").string())), true);
    batch.write_file(root / "chapters/new.md", "NEW", true);
    TRY(pub.apply(std::move(batch)));
    TRY(renumber_in_place(root, pub));
  } else {
    TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
    TRY(pub.delete_file(root / "chapters/b.md"));
    TRY(pub.rename_path(root / "chapters/c.md", root / "chapters/c-renamed.md", false, std::nullopt));
    TRY(pub.remove_path(root / "notes/old"));
    TRY(pub.write_file(root / "chapters/new.md", "NEW", true));
  }
  TRY(pub.create_directory(root / "extra/sub"));
  TRY(pub.write_file(root / "extra/sub/e.md", "E", true));
  TRY(pub.remove_directory(root / "gone"));
  if (mode == Mode::Abort) {
    // The caller gives up (say its database transaction failed): everything is taken back.
    TRY(Publication::abort(std::move(pub)));
    return {};
  }
  if (!bound) {
    TRY(Publication::commit(std::move(pub)));
    return {};
  }
  sqlite3* db;
  sqlite3_open((root / "project.db").c_str(), &db);
  exec(db, "BEGIN IMMEDIATE");
  exec(db, "UPDATE docs SET body='new' WHERE id='a'");
  TRY(pub.bind_database(db));
  FABLEWICK_FAILPOINT("scenario.before_database_commit");
  if (exec(db, "COMMIT") != SQLITE_OK) return fail("commit failed");
  FABLEWICK_FAILPOINT("scenario.after_database_commit");
  TRY(Publication::release_database_row(std::move(pub), db));
  sqlite3_close(db);
  return {};
}

struct Hit {
  std::string name;
  unsigned occurrence;
};

std::vector<Hit> hits_of(const std::vector<std::string>& names) {
  std::vector<Hit> out;
  std::map<std::string, unsigned> seen;
  for (auto& n : names) out.push_back({n, seen[n]++});
  return out;
}

// Runs `body` in a child armed at `hit`; true when the child was killed there. A child that
// dies of another signal (a publication's invariant check aborts) fails the test.
template <class F>
bool killed_in_child(const Hit& hit, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    failpoint::arm(hit.name, hit.occurrence);
    auto r = body();
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
    ADD_FAILURE() << "the child armed at " << hit.name << "#" << hit.occurrence << " died of signal " << WTERMSIG(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

Result<void> recover(const fs::path& root) {
  sqlite3* db;
  sqlite3_open((root / "project.db").c_str(), &db);
  auto r = recover_publications(root, db);
  sqlite3_close(db);
  return r;
}

struct CrashRun {
  data::test::TestTmpDir dir;
  fs::path base{dir.path()};
  Tree old_tree, new_tree;
  fs::path fresh(const std::string& name) {
    auto root = base / name;
    fs::create_directories(root);
    seed(root);
    return root;
  }
};

void expect_old_or_new(const fs::path& root, const CrashRun& run, bool bound, const std::string& where) {
  auto tree = tree_of(root);
  sqlite3* db;
  sqlite3_open((root / "project.db").c_str(), &db);
  auto body = query_text(db, "SELECT body FROM docs WHERE id='a'");
  auto rows = query_text(db, "SELECT count(*) FROM file_publications");
  sqlite3_close(db);
  bool is_old = tree == run.old_tree, is_new = tree == run.new_tree;
  EXPECT_TRUE(is_old || is_new) << where;
  if (bound) {
    EXPECT_EQ(body, is_new ? "new" : "old") << where;
  }
  // A kill between removing the publication folder and deleting its row leaves an orphan row
  // that no longer decides anything (the session start-up removes such rows).
  if (where.find("publication.release.before_row_delete") == std::string::npos) {
    EXPECT_EQ(rows, "0") << where;
  }
  EXPECT_TRUE(inspect_pending_publications(root)->empty()) << where;
  EXPECT_TRUE(data::testing::list(root / ".fablewick-recovery/file-publications").empty()) << where;
  if (::testing::Test::HasFailure()) {
    for (auto& [k, v] : tree) ADD_FAILURE() << where << " has " << k << " = " << v;
  }
}

void crash_everywhere(Mode original) {
  const Mode mode = original == Mode::BatchedBound ? Mode::Bound : original == Mode::BatchedAbort ? Mode::Abort : original;
  const bool bound = mode == Mode::Bound;
  const char* label = original == Mode::BatchedBound   ? "batched bound"
                      : original == Mode::BatchedAbort ? "batched abort"
                      : mode == Mode::Bound            ? "bound"
                      : mode == Mode::Unbound          ? "unbound"
                                                       : "abort";
  CrashRun run;
  run.old_tree = tree_of(run.fresh("reference-old"));
  auto reference = run.fresh("reference-new");
  failpoint::set_recording(true);
  ASSERT_TRUE(scenario(reference, original));
  auto hits = hits_of(failpoint::recorded());
  failpoint::set_recording(false);
  run.new_tree = mode == Mode::Abort ? tree_of(run.fresh("reference-aborted")) : tree_of(reference);
  if (mode == Mode::Abort) {
    EXPECT_EQ(tree_of(reference), run.old_tree);
    run.new_tree = run.old_tree;
  }
  if (std::getenv("FABLEWICK_CRASH_LIST"))
    for (auto& h : hits) std::printf("  %s#%u\n", h.name.c_str(), h.occurrence);
  std::fflush(stdout);
  if (mode != Mode::Abort) {
    ASSERT_NE(run.old_tree, run.new_tree);
  }

  std::set<std::string> names, swept;
  size_t recovery_crashes = 0, ended_old = 0, ended_new = 0;
  const data::crash_harness::CrashShard shard = data::crash_harness::crash_shard();
  // The kills of the run (each hit, then each recovery kill of its sweep) are dealt out to the
  // shards in turn. Which hits get a sweep depends on the hits before them only, and every
  // shard takes each sweep's probe (one kill and a recorded recovery) to know its kills, so
  // the shards together kill exactly what one whole run does, in near-equal parts.
  size_t kill_turn = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    auto& hit = hits[i];
    names.insert(hit.name);
    auto where = std::string(label) + " " + hit.name + "#" + std::to_string(hit.occurrence);
    const bool crash_here = shard.takes(kill_turn++);

    // Recovery is killed too, at each of its own failpoints, on the same crash made again (a
    // copy would not do: journals record folder identities). Each failpoint's first hit gets
    // this sweep, except points whose disk state another sweep already starts from (an append's
    // before/after points match the neighbouring steps; a crash between cleanups is a state the
    // sweep after the commit record passes through). FABLEWICK_CRASH_FULL=1 sweeps after every
    // hit (slow: thousands of children).
    static const std::set<std::string> kSameStateAsAnother = {
        "journal.append.before_write", "journal.append.after_flush", "publication.finish.after_cleanup_begin",
        "publication.finish.after_cleanup_applied"};
    bool sweep = (names.size() > swept.size() && !kSameStateAsAnother.contains(hit.name)) ||
                 std::getenv("FABLEWICK_CRASH_FULL");
    swept.insert(hit.name);
    if (sweep) {
      failpoint::set_recording(true);
      auto probe = run.fresh("probe-" + std::to_string(i));
      EXPECT_TRUE(killed_in_child(hit, [&] { return scenario(probe, original); }));
      failpoint::set_recording(true);
      auto probed = recover(probe);
      ASSERT_TRUE(probed) << where << ": " << probed.error().error_code;
      fs::remove_all(probe);
    }
    auto recovery_hits = sweep ? hits_of(failpoint::recorded()) : std::vector<Hit>{};
    failpoint::set_recording(false);
    for (auto& rhit : recovery_hits) {
      if (!shard.takes(kill_turn++)) continue;
      auto twice = run.fresh("twice-" + std::to_string(i) + "-" + std::to_string(recovery_crashes));
      ASSERT_TRUE(killed_in_child(hit, [&] { return scenario(twice, original); })) << where;
      ASSERT_TRUE(killed_in_child(rhit, [&] { return recover(twice); })) << where << " then " << rhit.name;
      auto again = recover(twice);
      ASSERT_TRUE(again) << where << " then " << rhit.name << ": " << again.error().error_code;
      expect_old_or_new(twice, run, bound, where + " then recovery killed at " + rhit.name);
      ++recovery_crashes;
      fs::remove_all(twice);
    }

    if (!crash_here) continue;
    auto root = run.fresh("crash-" + std::to_string(i));
    ASSERT_TRUE(killed_in_child(hit, [&] { return scenario(root, original); })) << where;
    auto recovered = recover(root);
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().error_code;
    expect_old_or_new(root, run, bound, where);
    (mode != Mode::Abort && tree_of(root) == run.new_tree ? ended_new : ended_old)++;
    ASSERT_TRUE(recover(root));  // a second recovery finds nothing to do
    expect_old_or_new(root, run, bound, where + " (second recovery)");
    fs::remove_all(root);
  }
  std::printf("[ crash ] %s: %zu crash points (%zu distinct failpoints), %zu recovery crashes; "
              "%zu ended in the old state, %zu in the new\n",
              label, hits.size(), names.size(), recovery_crashes, ended_old, ended_new);
  EXPECT_GT(ended_old, 0u);
  if (mode != Mode::Abort) {
    EXPECT_GT(ended_new, 0u);
  }
}

// An editor saves over a file of a publication that is then taken back: the writer's own
// rollback refuses the edited file, and recovery keeps the editor's text, sets the backup of the
// old bytes aside under the conflicts folder and undoes the rest. Killed anywhere in the
// publication (the editor saving after the kill) or anywhere in that recovery, the next
// recovery ends with the old project plus the editor's file, and the old bytes kept.
const std::string kEditorText = "A-editor";

Result<void> editor_race(const fs::path& root) {
  auto pub = TRY(Publication::open(root));
  TRY(pub.delete_file(root / "chapters/b.md"));
  TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
  TRY(pub.write_file(root / "chapters/new.md", "NEW", true));
  put(root / "chapters/a.md", kEditorText);
  FABLEWICK_FAILPOINT("scenario.after_editor_save");
  auto undone = Publication::abort(std::move(pub));
  if (undone || undone.error().error_code != "project_file_publication_changed")
    return fail("the writer's rollback should refuse the edited file");
  return {};
}

// The kept copies under the conflicts folder, by content.
std::vector<std::string> kept_copies(const fs::path& root) {
  std::vector<std::string> out;
  fs::path folder = root / ".fablewick-recovery/publication-conflicts";
  if (!fs::exists(folder)) return out;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(*get(e.path()));
  return out;
}

size_t keep_lines(const fs::path& root) {
  auto log = get(root / ".fablewick-recovery/project-health-audit.jsonl");
  size_t n = 0;
  for (size_t at = 0; log && (at = log->find("\"keep_user_changed_file\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

void expect_editor_kept(const fs::path& root, const Tree& expected, const std::string& where) {
  EXPECT_EQ(tree_of(root), expected) << where;
  EXPECT_TRUE(inspect_pending_publications(root)->empty()) << where;
  EXPECT_TRUE(data::testing::list(root / ".fablewick-recovery/file-publications").empty()) << where;
  // Whatever of the old bytes had reached the backup is kept (a backup cut short by the kill
  // is kept as it is: a prefix).
  for (const std::string& copy : kept_copies(root))
    EXPECT_TRUE(!copy.empty() && std::string("A-old").starts_with(copy)) << where << ": " << copy;
}

// The kills of an editor race, then those of its recovery, as one list of points to share:
// `race` killed at each of its own steps, the editor's text saved over `edited` after the kill
// (whenever it came), recovered twice; then `race` run whole and its recovery killed at each of
// its steps and run again. `check` after each recovery; `after_killed_recovery` adds the checks
// of a recovery that was itself killed. The kills that came are counted in `crashes`.
struct RaceCrashes {
  size_t publication = 0, recovery = 0;
};
template <class Race, class Check, class KilledRecoveryCheck>
void crash_editor_race(CrashRun& run, const std::string& label, Race race, const fs::path& edited,
                       const std::string& editor_text, const std::vector<Hit>& hits,
                       const std::vector<Hit>& recovery_hits, Check check, KilledRecoveryCheck after_killed_recovery,
                       RaceCrashes& crashes) {
  const data::crash_harness::CrashShard shard = data::crash_harness::crash_shard();
  std::string folder = label;
  std::replace(folder.begin(), folder.end(), ' ', '-');
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!shard.takes(i)) continue;
    auto where = label + " " + hits[i].name + "#" + std::to_string(hits[i].occurrence);
    auto root = run.fresh(folder + "-" + std::to_string(i));
    if (!killed_in_child(hits[i], [&] { return race(root); })) continue;
    ++crashes.publication;
    put(root / edited, editor_text);
    auto recovered = recover(root);
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().error_code;
    check(root, where);
    ASSERT_TRUE(recover(root));
    fs::remove_all(root);
  }
  for (size_t i = 0; i < recovery_hits.size(); ++i) {
    if (!shard.takes(hits.size() + i)) continue;
    auto where = label + ", recovery killed at " + recovery_hits[i].name + "#" +
                 std::to_string(recovery_hits[i].occurrence);
    auto root = run.fresh(folder + "-recovery-" + std::to_string(i));
    ASSERT_TRUE(race(root));
    if (!killed_in_child(recovery_hits[i], [&] { return recover(root); })) continue;
    ++crashes.recovery;
    auto recovered = recover(root);
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().error_code;
    check(root, where);
    after_killed_recovery(root, where);
    fs::remove_all(root);
  }
  std::printf("[ crash ] %s: %zu publication crashes, %zu recovery crashes\n", label.c_str(), crashes.publication,
              crashes.recovery);
}

TEST(PublicationCrash, RecoveryKeepsAnEditorsFileAfterAKillAtEveryStep) {
  CrashRun run;
  Tree expected = tree_of(run.fresh("reference-old"));
  expected["chapters/a.md"] = kEditorText;

  auto reference = run.fresh("reference");
  failpoint::set_recording(true);
  ASSERT_TRUE(editor_race(reference));
  auto hits = hits_of(failpoint::recorded());
  failpoint::set_recording(true);
  ASSERT_TRUE(recover(reference));
  auto recovery_hits = hits_of(failpoint::recorded());
  failpoint::set_recording(false);
  expect_editor_kept(reference, expected, "reference");
  EXPECT_EQ(kept_copies(reference), std::vector<std::string>{"A-old"});
  EXPECT_EQ(keep_lines(reference), 1u);
  std::set<std::string> recovery_names;
  for (auto& h : recovery_hits) recovery_names.insert(h.name);
  ASSERT_TRUE(recovery_names.contains("recovery.keep.after_copies"));
  ASSERT_TRUE(recovery_names.contains("recovery.keep.after_audit"));

  const data::crash_harness::CrashShard shard = data::crash_harness::crash_shard();
  RaceCrashes crashes;
  crash_editor_race(
      run, "editor race", editor_race, "chapters/a.md", kEditorText, hits, recovery_hits,
      [&](const fs::path& root, const std::string& where) { expect_editor_kept(root, expected, where); },
      [&](const fs::path& root, const std::string& where) {
        EXPECT_EQ(kept_copies(root), std::vector<std::string>{"A-old"}) << where;
        // A kill after the audit line and before the backup's removal names the copy twice.
        EXPECT_GE(keep_lines(root), 1u) << where;
        EXPECT_LE(keep_lines(root), 2u) << where;
      },
      crashes);
  if (HasFatalFailure()) return;
  EXPECT_GE(crashes.publication, shard.share_of(6));
  EXPECT_GE(crashes.recovery, shard.share_of(hits.size() + 6) - shard.share_of(hits.size()));
}

// The same race over bytes written over in place: an editor saves the chapter whose number a
// renumbering wrote over, whenever the kill came. Recovery keeps the editor's text (the old
// bytes go back only over the entry's own result) with the range's old bytes under the
// conflicts folder once the entry was journalled, and takes the rest back.
const std::string kOverwriteEditorText = "---\nnumber: Chapter 8\n---\n# Chapter 8: D\n\nthe editor's text\n";

Result<void> overwrite_race(const fs::path& root) {
  auto pub = TRY(Publication::open(root));
  TRY(pub.write_file(root / "chapters/a.md", "A-new", false));
  const size_t first = kNumberedOld.find('9'), last = kNumberedOld.rfind('9') + 1;
  PublicationBatch over;
  over.overwrite(root / "chapters/d.md", first, kNumberedOld.substr(first, last - first),
                 kNumberedNew.substr(first, last - first), sha256_hex(kNumberedOld), sha256_hex(kNumberedNew));
  TRY(pub.apply(std::move(over)));
  put(root / "chapters/d.md", kOverwriteEditorText);
  FABLEWICK_FAILPOINT("scenario.after_editor_save");
  auto undone = Publication::abort(std::move(pub));
  if (undone || undone.error().error_code != "project_file_publication_changed")
    return fail("the writer's rollback should refuse the edited file");
  return {};
}

TEST(PublicationCrash, RecoveryKeepsAnEditorsTextOverAnOverwriteAfterAKillAtEveryStep) {
  CrashRun run;
  Tree expected = tree_of(run.fresh("reference-old"));
  expected["chapters/d.md"] = kOverwriteEditorText;
  const std::string old_range = kNumberedOld.substr(kNumberedOld.find('9'), kNumberedOld.rfind('9') + 1 -
                                                                               kNumberedOld.find('9'));
  auto reference = run.fresh("reference");
  failpoint::set_recording(true);
  ASSERT_TRUE(overwrite_race(reference));
  auto hits = hits_of(failpoint::recorded());
  failpoint::set_recording(true);
  ASSERT_TRUE(recover(reference));
  auto recovery_hits = hits_of(failpoint::recorded());
  failpoint::set_recording(false);
  auto check = [&](const fs::path& root, const std::string& where) {
    EXPECT_EQ(tree_of(root), expected) << where;
    EXPECT_TRUE(inspect_pending_publications(root)->empty()) << where;
    EXPECT_TRUE(data::testing::list(root / ".fablewick-recovery/file-publications").empty()) << where;
    for (const std::string& copy : kept_copies(root)) EXPECT_EQ(copy, old_range) << where;
  };
  check(reference, "reference");
  EXPECT_EQ(kept_copies(reference), std::vector<std::string>{old_range});

  const data::crash_harness::CrashShard shard = data::crash_harness::crash_shard();
  RaceCrashes crashes;
  crash_editor_race(
      run, "overwrite race", overwrite_race, "chapters/d.md", kOverwriteEditorText, hits, recovery_hits, check,
      [&](const fs::path& root, const std::string& where) {
        EXPECT_EQ(kept_copies(root), std::vector<std::string>{old_range}) << where;
      },
      crashes);
  if (HasFatalFailure()) return;
  EXPECT_GE(crashes.publication, shard.share_of(6));
}

TEST(PublicationCrash, UnboundPublicationSurvivesAKillAtEveryStep) { crash_everywhere(Mode::Unbound); }
TEST(PublicationCrash, BoundPublicationSurvivesAKillAtEveryStep) { crash_everywhere(Mode::Bound); }
TEST(PublicationCrash, AbortedPublicationSurvivesAKillAtEveryStep) { crash_everywhere(Mode::Abort); }
TEST(PublicationCrash, BatchedBoundPublicationSurvivesAKillAtEveryStep) { crash_everywhere(Mode::BatchedBound); }
TEST(PublicationCrash, BatchedAbortedPublicationSurvivesAKillAtEveryStep) { crash_everywhere(Mode::BatchedAbort); }

}  // namespace
}  // namespace data::publication

#endif  // FABLEWICK_FAILPOINTS
