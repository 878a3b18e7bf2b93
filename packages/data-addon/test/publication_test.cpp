// Publications in one process: staging, commit, rollback, the database binding, the shared-read
// refusal and the single-file conveniences.
#include "publication/publication.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sqlite3.h>

#include "file_write/hash.h"
#include "journal/journal_read.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "publication_test_support.h"
#include "base/shared_read_mode.h"

namespace data::publication {
namespace {

using data::testing::code_of;
using data::testing::entry_exists;
using data::testing::get;
using data::testing::list;
using data::testing::put;

// GoogleTest builds a new fixture for each test, so no files carry over between tests. root is
// initialised from project and must stay declared after it.
struct PublicationFixture : ::testing::Test {
  data::testing::TempProject project;
  fs::path root = project.root;
  // Moves the Publication out of the result, since tests hand it on by move to commit or abort,
  // which end its life.
  Publication open() {
    auto pub = Publication::open(root);
    EXPECT_TRUE(pub) << pub.error().error_code;
    return std::move(*pub);
  }
  // Parses the journal from disk instead of looking at pub.state, so a test that uses it checks
  // what was really persisted. It needs a journal file, so call it only after a change has been
  // staged.
  journal::LoadedJournal journal_of(const Publication& pub) {
    auto bytes = get(pub.journal_path());
    EXPECT_TRUE(bytes);
    // This local hides the fs namespace alias for the rest of the function.
    auto fs = journal::file_state(pub.journal_path());
    auto loaded = journal::read_journal(*bytes, pub.id(), *fs);
    EXPECT_TRUE(loaded) << loaded.error().error_code;
    return *loaded;
  }
};

TEST_F(PublicationFixture, OpenCreatesNothingAndEmptyCommitTouchesNothing) {
  auto pub = open();
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
  // With no staged entries, syncing succeeds without creating the recovery folder; the folder
  // first appears with the first staged change.
  EXPECT_TRUE(pub.sync_journal());
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings);
  EXPECT_TRUE(warnings->empty());
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
  // The project root itself must exist: opening does not create it.
  EXPECT_EQ(code_of(Publication::open(root / "missing")), "local_data_io_failed");
}

TEST_F(PublicationFixture, WriteThenCommit) {
  // The mode set on the next line is there for the backup check further down, which expects the
  // copy to carry 0640 too.
  put(root / "chapters/old.md", "old");
  ::chmod((root / "chapters/old.md").c_str(), 0640);
  auto pub = open();
  // A last argument of false lets the write either create or replace; true would refuse an
  // existing target with project_file_exists.
  ASSERT_TRUE(pub.write_file(root / "chapters/new.md", "new", false));
  ASSERT_TRUE(pub.write_file(root / "chapters/old.md", "replaced", false));
  auto loaded = journal_of(pub);
  ASSERT_EQ(loaded.state.undo.size(), 2u);
  // Undo entries stand in the order of the calls, so index 0 is new.md. A file that did not exist
  // has neither a before hash nor a backup, and undoing it means removing it.
  auto& created = std::get<journal::undo::File>(loaded.state.undo[0]);
  EXPECT_FALSE(created.before);
  EXPECT_FALSE(created.backup);
  EXPECT_EQ(created.after, sha256_hex("new"));
  auto& replaced = std::get<journal::undo::File>(loaded.state.undo[1]);
  ASSERT_TRUE(replaced.backup);
  // The backup is recorded as a name relative to the publication's directory, so it has to be
  // joined to that directory before reading.
  EXPECT_EQ(get(pub.directory / *replaced.backup), "old");
  struct stat st;
  ::stat((pub.directory / *replaced.backup).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Copied first because commit consumes pub, and the directory's disappearance is checked
  // afterwards.
  auto dir = pub.directory;
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  EXPECT_FALSE(entry_exists(dir));
  EXPECT_EQ(get(root / "chapters/new.md"), "new");
  EXPECT_EQ(get(root / "chapters/old.md"), "replaced");
}

TEST_F(PublicationFixture, AbortRestoresEverything) {
  put(root / "a.md", "A");
  put(root / "b.md", "B");
  put(root / "c.md", "C");
  put(root / "x/y/z.md", "Z");
  // An empty directory has no file whose restoration would bring it back, so it exercises its own
  // kind of undo entry.
  fs::create_directories(root / "empty");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  ASSERT_TRUE(pub.delete_file(root / "b.md"));
  ASSERT_TRUE(pub.write_file(root / "n.md", "N", true));
  // From here on the operations change names and not contents, so abort has to undo renames and
  // directory changes as well as put back bytes.
  ASSERT_TRUE(pub.rename_path(root / "c.md", root / "c2.md", false, std::nullopt));
  ASSERT_TRUE(pub.remove_path(root / "x"));
  ASSERT_TRUE(pub.remove_directory(root / "empty"));
  // None of a, a/b and a/b/c exists yet, so this one call makes three directories, and abort must
  // remove all three. The directory a does not clash with the file a.md.
  auto created = pub.create_directory(root / "a/b/c");
  ASSERT_TRUE(created) << created.error().error_code;
  // Removal shows at once: the tree leaves its place when staged, while the deletion for good
  // waits for commit.
  EXPECT_FALSE(entry_exists(root / "x"));
  EXPECT_TRUE(entry_exists(root / "a/b/c"));
  auto dir = pub.directory;
  auto aborted = Publication::abort(std::move(pub));
  ASSERT_TRUE(aborted) << aborted.error().error_code;
  EXPECT_EQ(get(root / "a.md"), "A");
  EXPECT_EQ(get(root / "b.md"), "B");
  EXPECT_EQ(get(root / "c.md"), "C");
  EXPECT_FALSE(entry_exists(root / "c2.md"));
  EXPECT_FALSE(entry_exists(root / "n.md"));
  EXPECT_EQ(get(root / "x/y/z.md"), "Z");
  EXPECT_TRUE(fs::is_directory(root / "empty"));
  // The outermost created directory must go as well, not just the leaf that was asked for.
  EXPECT_FALSE(entry_exists(root / "a"));
  EXPECT_FALSE(entry_exists(dir));
  // Looks for leftovers under names the test cannot predict, such as those given to things moved
  // aside. The recovery folder itself may outlive the publication; only the publication's own
  // directory has to be gone.
  for (auto& name : list(root))
    EXPECT_TRUE(name == "a.md" || name == "b.md" || name == "c.md" || name == "x" || name == "empty" ||
                name == ".fablewick-recovery")
        << name;
}

TEST_F(PublicationFixture, CreateDirectoryStagesEveryMissingAncestor) {
  // With a already there, only a/b and a/b/c are missing, so exactly two entries are expected. The
  // parent comes first because the child cannot be made before it.
  fs::create_directories(root / "a");
  auto pub = open();
  ASSERT_TRUE(pub.create_directory(root / "a/b/c"));
  auto loaded = journal_of(pub);
  ASSERT_EQ(loaded.state.undo.size(), 2u);
  auto& first = std::get<journal::undo::NewDirectory>(loaded.state.undo[0]);
  auto& second = std::get<journal::undo::NewDirectory>(loaded.state.undo[1]);
  EXPECT_EQ(first.path, "a/b");
  // Stage names are numbered by entry, 0 for a/b and 1 for a/b/c, so that two directories in one
  // publication never share a stage.
  EXPECT_EQ(first.stage, "directory-0.stage");
  EXPECT_EQ(second.path, "a/b/c");
  EXPECT_EQ(second.stage, "directory-1.stage");
  // The journal still names the stages, but nothing is left under those names once the directories
  // are in place.
  EXPECT_EQ(list(pub.directory), std::vector<std::string>{"journal.json"});
  put(root / "file", "f");
  // A file in the way and a directory that already exists are told apart by their codes.
  EXPECT_EQ(code_of(pub.create_directory(root / "file")), "local_data_path_invalid");
  EXPECT_EQ(code_of(pub.create_directory(root / "a")), "project_file_exists");
  ASSERT_TRUE(Publication::commit(std::move(pub)));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

TEST_F(PublicationFixture, RefusalsBeforeAnythingIsJournalled) {
  put(root / "a.md", "A");
  put(root / "b.md", "B");
  auto pub = open();
  EXPECT_EQ(code_of(pub.write_file(root / "a.md", "x", true)), "project_file_exists");
  EXPECT_EQ(code_of(pub.write_file_if_unchanged(root / "a.md", "x", sha256_hex("stale"))), "project_source_changed");
  // A guarded write to a missing file reports a changed source, not a missing file: the expected
  // hash cannot hold when there is nothing to hash.
  EXPECT_EQ(code_of(pub.write_file_if_unchanged(root / "missing.md", "x", sha256_hex("A"))), "project_source_changed");
  EXPECT_EQ(code_of(pub.delete_file(root / "missing.md")), "project_file_missing");
  // With false as the third argument, an existing target blocks the rename and b.md is kept.
  EXPECT_EQ(code_of(pub.rename_path(root / "a.md", root / "b.md", false, std::nullopt)), "project_file_exists");
  EXPECT_EQ(code_of(pub.move_aside(root / "a.md", sha256_hex("stale"), false)), "project_file_publication_changed");
  // The recovery folder is closed to ordinary writes, so a publication cannot alter its own
  // bookkeeping through this call.
  EXPECT_EQ(code_of(pub.write_file(root / ".fablewick-recovery/file-publications/x", "x", false)),
            "project_file_publication_damaged");
  // Both sides are checked: no entry is left in memory, and no recovery folder was made on disk by
  // any of the refusals.
  EXPECT_TRUE(pub.state.undo.empty());
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
  fs::create_directories(root / "d");
  // Even a .DS_Store counts as content when removing a project directory. This differs from
  // discard, which accepts one in the publication's own directory.
  put(root / "d/.DS_Store", "");
  EXPECT_EQ(code_of(pub.remove_directory(root / "d")), "project_file_publication_changed");
}

// A write whose caller knows the bytes behind the expected hash journals what a plain guarded
// write journals and undoes the same way; a file that no longer holds those bytes (or is gone)
// is refused before anything is journalled.
TEST_F(PublicationFixture, WriteWithKnownBytesJournalsAsAGuardedWrite) {
  // Both variants run on the same project. The abort at the end of each round puts A back, so the
  // second round starts from the same contents as the first.
  for (bool known : {false, true}) {
    put(root / "a.md", "A");
    auto pub = open();
    // The known variant also takes the bytes behind the expected hash and the hash of the new
    // contents. The journal entry must come out the same either way.
    auto written = known ? pub.write_file_if_unchanged_known(root / "a.md", "new", sha256_hex("A"), "A", sha256_hex("new"))
                         : pub.write_file_if_unchanged(root / "a.md", "new", sha256_hex("A"));
    ASSERT_TRUE(written) << written.error().error_code;
    auto loaded = journal_of(pub);
    ASSERT_EQ(loaded.state.undo.size(), 1u);
    auto& entry = std::get<journal::undo::File>(loaded.state.undo[0]);
    // Both hashes are needed for undo: after shows that the file still holds this publication's
    // bytes, and before identifies what is to be restored.
    EXPECT_EQ(entry.before, sha256_hex("A"));
    EXPECT_EQ(entry.after, sha256_hex("new"));
    EXPECT_EQ(get(root / "a.md"), "new");
    ASSERT_TRUE(Publication::abort(std::move(pub)));
    EXPECT_EQ(get(root / "a.md"), "A");
  }
  // The last abort left a.md holding A, which is the state both refusals below start from.
  auto pub = open();
  // The same size, other bytes: hashed and refused.
  EXPECT_EQ(code_of(pub.write_file_if_unchanged_known(root / "a.md", "x", sha256_hex("B"), "B", sha256_hex("x"))),
            "project_source_changed");
  EXPECT_EQ(code_of(pub.write_file_if_unchanged_known(root / "missing.md", "x", sha256_hex("A"), "A", sha256_hex("x"))),
            "project_source_changed");
  EXPECT_TRUE(pub.state.undo.empty());
  EXPECT_EQ(get(root / "a.md"), "A");
}

// A batch write whose caller knows the bytes behind the expected hash journals and backs up
// what a plain guarded write of the batch does, and undoes the same way; a file that no longer
// holds those bytes is hashed and refused before anything is journalled.
TEST_F(PublicationFixture, BatchWriteWithKnownBytesJournalsAsAGuardedWrite) {
  // Runs plain first and known second; the assertions after apply are shared, so any difference
  // between the two paths shows up as a failure in one round only.
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "known" : "plain");
    put(root / "a.md", "A");
    auto pub = open();
    PublicationBatch batch;
    if (known)
      batch.write_file_if_unchanged_known(root / "a.md", "new", sha256_hex("A"), "A");
    else
      batch.write_file_if_unchanged(root / "a.md", "new", sha256_hex("A"));
    // apply takes the batch by move, so every attempt needs a newly built one.
    ASSERT_TRUE(pub.apply(std::move(batch)));
    auto loaded = journal_of(pub);
    ASSERT_EQ(loaded.state.undo.size(), 1u);
    auto& entry = std::get<journal::undo::File>(loaded.state.undo[0]);
    EXPECT_EQ(entry.before, sha256_hex("A"));
    EXPECT_EQ(entry.after, sha256_hex("new"));
    // Knowing the old bytes does not spare the backup: abort restores from the file on disk, not
    // from what the caller passed in.
    ASSERT_TRUE(entry.backup);
    EXPECT_EQ(get(pub.directory / *entry.backup), "A");
    EXPECT_EQ(get(root / "a.md"), "new");
    ASSERT_TRUE(Publication::abort(std::move(pub)));
    EXPECT_EQ(get(root / "a.md"), "A");
  }
  // The file changed since the caller read it: the same size, other bytes.
  put(root / "a.md", "Z");
  auto pub = open();
  PublicationBatch batch;
  batch.write_file_if_unchanged_known(root / "a.md", "new", sha256_hex("A"), "A");
  // Z and A are both one byte long, so the size alone cannot reveal the change; the contents have
  // to be hashed.
  EXPECT_EQ(code_of(pub.apply(std::move(batch))), "project_source_changed");
  EXPECT_TRUE(pub.state.undo.empty());
  // Aborting a publication that journalled nothing succeeds and leaves the changed file as it is.
  ASSERT_TRUE(Publication::abort(std::move(pub)));
  EXPECT_EQ(get(root / "a.md"), "Z");
}

// A batch: every entry in one Intent record before anything is touched, backups only for
// replaced and deleted files; commit carries out the moves aside, abort takes everything back,
// including a rename chain through a temporary name.
TEST_F(PublicationFixture, BatchJournalsOnceAndCommitsOrAbortsAsAWhole) {
  // The same batch is taken to both endings, so each round rebuilds all four source files.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    put(root / "a.md", "A");
    put(root / "b.md", "B");
    put(root / "c.md", "C");
    put(root / "d.md", "D");
    auto pub = open();
    PublicationBatch batch;
    batch.write_file(root / "a.md", "A2", false);
    batch.write_file(root / "n.md", "N", true);
    batch.delete_file(root / "b.md", sha256_hex("B"));
    // The source of the second rename, .c.tmp, is not on disk when the batch is checked. The
    // checks therefore have to follow what earlier entries will have done, not just what the disk
    // shows.
    batch.rename_path(root / "c.md", root / ".c.tmp", false, std::nullopt);
    batch.rename_path(root / ".c.tmp", root / "c2.md", false, std::nullopt);
    batch.move_aside(root / "d.md", sha256_hex("D"), false);
    ASSERT_TRUE(pub.apply(std::move(batch)));
    auto loaded = journal_of(pub);
    // One entry for each of the six calls: two writes, one delete, two renames and one move aside,
    // which is itself kept as a rename.
    ASSERT_EQ(loaded.state.undo.size(), 6u);
    // Only d.md was moved aside, so only it waits for deletion at commit; b.md is covered by its
    // backup instead.
    EXPECT_EQ(loaded.state.cleanup.size(), 1u);
    EXPECT_EQ(list(pub.directory).size(), 3u);  // the journal and the backups of a.md and b.md
    auto journal_text = get(pub.journal_path());
    size_t intents = 0;
    // Stepping at by one past each match keeps find from returning the same position again. The
    // quotes in the pattern restrict it to the whole JSON string.
    for (size_t at = 0; (at = journal_text->find("\"Intent\"", at)) != std::string::npos; ++at) ++intents;
    EXPECT_EQ(intents, 1u);
    // The changes are already visible after apply; commit only finishes them off.
    EXPECT_EQ(get(root / "c2.md"), "C");
    auto dir = pub.directory;
    if (commit) {
      ASSERT_TRUE(Publication::commit(std::move(pub)));
      EXPECT_EQ(get(root / "a.md"), "A2");
      EXPECT_EQ(get(root / "n.md"), "N");
      for (const char* gone : {"b.md", "c.md", ".c.tmp", "d.md"}) EXPECT_FALSE(entry_exists(root / gone)) << gone;
      // The exact listing also proves that the name d.md was moved to is gone, which the loop
      // above cannot check.
      EXPECT_EQ(list(root), (std::vector<std::string>{".fablewick-recovery", "a.md", "c2.md", "n.md"}));
    } else {
      ASSERT_TRUE(Publication::abort(std::move(pub)));
      EXPECT_EQ(list(root), (std::vector<std::string>{".fablewick-recovery", "a.md", "b.md", "c.md", "d.md"}));
      EXPECT_EQ(get(root / "a.md"), "A");
      EXPECT_EQ(get(root / "c.md"), "C");
      EXPECT_EQ(get(root / "d.md"), "D");
    }
    EXPECT_FALSE(entry_exists(dir));
    // Wipes everything, the recovery folder included, so the second round does not see files left
    // by the first.
    fs::remove_all(root);
    fs::create_directories(root);
  }
}

// A batch that fails its checks journals nothing and touches nothing; one that fails part way
// is taken back by abort, its entries whose change never happened included.
TEST_F(PublicationFixture, BatchRefusalsAndAFailurePartWay) {
  put(root / "a.md", "A");
  put(root / "b.md", "B");
  // One bad batch: add appends the offending operations after a valid first entry, and code is the
  // refusal expected from apply.
  struct Case {
    const char* name;
    std::function<void(PublicationBatch&)> add;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"create over a file", [&](PublicationBatch& b) { b.write_file(root / "a.md", "x", true); }, "project_file_exists"},
      {"stale expected hash",
       [&](PublicationBatch& b) { b.write_file_if_unchanged(root / "a.md", "x", sha256_hex("stale")); },
       "project_source_changed"},
      {"delete of a missing file", [&](PublicationBatch& b) { b.delete_file(root / "missing.md"); }, "project_file_missing"},
      {"rename onto a file",
       [&](PublicationBatch& b) { b.rename_path(root / "a.md", root / "b.md", false, std::nullopt); },
       "project_file_exists"},
      {"rename onto a name the batch fills",
       [&](PublicationBatch& b) {
         // n.md is never on disk, so the clash can only be found by tracking the names that
         // earlier entries of the batch fill.
         b.write_file(root / "n.md", "N", true);
         b.rename_path(root / "a.md", root / "n.md", false, std::nullopt);
       },
       "project_file_exists"},
      {"rename of a file the batch removed",
       [&](PublicationBatch& b) {
         // a.md is still on disk while the batch is being checked, so looking at the disk alone
         // would let this rename through.
         b.delete_file(root / "a.md");
         b.rename_path(root / "a.md", root / "z.md", false, std::nullopt);
       },
       "project_file_publication_changed"},
      {"replacing a file the batch put in place",
       [&](PublicationBatch& b) {
         // The second write meets a file that exists only as the batch's own result. It is
         // refused, not journalled as a replacement.
         b.write_file(root / "n.md", "N", true);
         b.write_file(root / "n.md", "N2", false);
       },
       "project_file_publication_damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = open();
    PublicationBatch batch;
    // A valid creation comes first in every case. Its absence afterwards shows that the whole
    // batch is checked before the first change is made.
    batch.write_file(root / "first.md", "F", true);
    c.add(batch);
    EXPECT_EQ(code_of(pub.apply(std::move(batch))), c.code);
    EXPECT_TRUE(pub.state.undo.empty());
    EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
    EXPECT_EQ(list(root), (std::vector<std::string>{"a.md", "b.md"}));
  }

  // The third change cannot be made (the rename's folder is missing): the first two are made,
  // the rest journalled and never made; abort takes the lot back.
  auto pub = open();
  PublicationBatch batch;
  batch.write_file(root / "a.md", "A2", false);
  batch.delete_file(root / "b.md");
  // By this point a.md holds A2. The rename passes the checks and fails only when it is carried
  // out.
  batch.rename_path(root / "a.md", root / "missing/c.md", false, std::nullopt);
  batch.write_file(root / "d.md", "D", true);
  auto applied = pub.apply(std::move(batch));
  ASSERT_FALSE(applied);
  // All four entries were journalled up front, so the list is longer than the two changes made.
  // Undo cannot assume that an entry means its change took place.
  EXPECT_EQ(pub.state.undo.size(), 4u);
  EXPECT_EQ(get(root / "a.md"), "A2");
  EXPECT_FALSE(entry_exists(root / "b.md"));
  // Abort has to pass over the rename and the creation of d.md, which never happened, and still
  // restore a.md and b.md.
  ASSERT_TRUE(Publication::abort(std::move(pub)));
  EXPECT_EQ(get(root / "a.md"), "A");
  EXPECT_EQ(get(root / "b.md"), "B");
  EXPECT_EQ(list(root), (std::vector<std::string>{".fablewick-recovery", "a.md", "b.md"}));
}

TEST_F(PublicationFixture, RemovePathListsCleanupsContentsFirst) {
  put(root / "x/y/z.md", "Z");
  auto pub = open();
  ASSERT_TRUE(pub.remove_path(root / "x"));
  ASSERT_EQ(pub.state.undo.size(), 1u);
  // The whole tree is undone by a single rename, however many files it holds; the list of contents
  // is needed only for deleting it at commit.
  auto& rename = std::get<journal::undo::Rename>(pub.state.undo[0]);
  EXPECT_TRUE(rename.directory);
  EXPECT_TRUE(is_deleted_stage_name("x", rename.to));
  ASSERT_EQ(pub.state.cleanup.size(), 3u);
  // Deepest first: the file x/y/z.md, then y, then the tree itself. Each directory is empty by the
  // time it is reached, and the paths use the moved-aside name because that is where the tree now
  // lies.
  EXPECT_EQ(pub.state.cleanup[0], Cleanup(journal::cleanup::File{rename.to + "/y/z.md", sha256_hex("Z")}));
  EXPECT_EQ(pub.state.cleanup[1], Cleanup(journal::cleanup::EmptyDirectory{rename.to + "/y"}));
  EXPECT_EQ(pub.state.cleanup[2], Cleanup(journal::cleanup::Directory{rename.to, rename.hash}));
  auto loaded = journal_of(pub);  // one Intent carried all four entries
  EXPECT_EQ(loaded.state.cleanup, pub.state.cleanup);
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings);
  EXPECT_TRUE(warnings->empty());
  // Only the recovery folder remains; the moved-aside tree and the publication's own directory are
  // both gone.
  EXPECT_EQ(list(root), std::vector<std::string>{".fablewick-recovery"});
  EXPECT_TRUE(list(project.publications()).empty());
}

TEST_F(PublicationFixture, ChangedMovedAsideFileIsMovedBackWithWarning) {
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.move_aside(root / "a.md", sha256_hex("A"), false));
  // The target of the rename is stored relative to the project root.
  auto aside = root / std::get<journal::undo::Rename>(pub.state.undo[0]).to;
  // The file no longer matches the hash recorded for its deletion. Commit must not delete bytes it
  // does not recognise, so it returns the file to its old name and still succeeds, with a warning.
  put(aside, "edited by someone else");
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  EXPECT_EQ(*warnings, std::vector<std::string>{"project_file_publication_changed"});
  EXPECT_EQ(get(root / "a.md"), "edited by someone else");
  EXPECT_FALSE(entry_exists(aside));
}

// A hash the publication learnt stands only while the file shows the status it had then: a
// file rewritten in place with its size and modification time put back still shows a new
// change time, and is hashed again. Before its move (the bytes a caller read and hashed), the
// batch refuses; after it (the bytes the move checked), the clean-up moves it back.
TEST_F(PublicationFixture, AKnownHashStandsOnlyWhileTheFileShowsItsStatus) {
  // Builds the hard case: other bytes, same size, same access and modification times. Setting the
  // times cannot restore the change time, which is the one sign left. An ASSERT here returns only
  // from the lambda, not from the test.
  auto rewrite_keeping_times = [](const fs::path& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    put(path, bytes);
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  {
    put(root / "a.md", "AAAA");
    auto pub = open();
    struct stat read {};
    ASSERT_EQ(::lstat((root / "a.md").c_str(), &read), 0);
    // Hands over the status and hash the caller saw, as if it had just read the file. The rewrite
    // that follows makes that knowledge out of date.
    pub.witness_file(root / "a.md", read, sha256_hex("AAAA"));
    rewrite_keeping_times(root / "a.md", "BBBB");
    PublicationBatch batch;
    batch.move_aside(root / "a.md", sha256_hex("AAAA"), false);
    // Had size and modification time been enough, the hash of AAAA would have been accepted and
    // BBBB moved aside in its place.
    EXPECT_EQ(code_of(pub.apply(std::move(batch))), "project_file_publication_changed");
    ASSERT_TRUE(Publication::abort(std::move(pub)));
    EXPECT_EQ(get(root / "a.md"), "BBBB");
  }
  {
    put(root / "b.md", "AAAA");
    auto pub = open();
    PublicationBatch batch;
    batch.move_aside(root / "b.md", sha256_hex("AAAA"), false);
    ASSERT_TRUE(pub.apply(std::move(batch)));
    auto aside = root / std::get<journal::undo::Rename>(pub.state.undo[0]).to;
    // Confirms that the move left a remembered hash under the new absolute path. Without it the
    // rest of the block would pass without testing whether a remembered hash is dropped.
    ASSERT_TRUE(pub.witnessed.contains(aside.string()));
    rewrite_keeping_times(aside, "BBBB");
    auto warnings = Publication::commit(std::move(pub));
    ASSERT_TRUE(warnings) << warnings.error().error_code;
    EXPECT_EQ(*warnings, std::vector<std::string>{"project_file_publication_changed"});
    EXPECT_EQ(get(root / "b.md"), "BBBB");
    EXPECT_FALSE(entry_exists(aside));
  }
}

TEST_F(PublicationFixture, ChangedMovedAsideTreeIsMovedBackWithWarning) {
  put(root / "x/y/z.md", "Z");
  auto pub = open();
  ASSERT_TRUE(pub.remove_path(root / "x"));
  auto aside = root / std::get<journal::undo::Rename>(pub.state.undo[0]).to;
  // No listed file has changed; there is only an extra one. Deleting the tree would lose it, so
  // the entire tree goes back, the added file included.
  put(aside / "y/new.md", "added later");
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  EXPECT_EQ(*warnings, std::vector<std::string>{"project_file_publication_changed"});
  EXPECT_EQ(get(root / "x/y/new.md"), "added later");
  EXPECT_EQ(get(root / "x/y/z.md"), "Z");
}

TEST_F(PublicationFixture, RollbackNeverOverwritesAnEditedFile) {
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  put(root / "a.md", "edited elsewhere");
  // The file holds neither A nor A2, so restoring the backup would destroy someone else's edit.
  EXPECT_EQ(code_of(pub.rollback_to(pub.opening_savepoint())), "project_file_publication_changed");
  EXPECT_EQ(get(root / "a.md"), "edited elsewhere");
  // Trying again gives the same refusal: the first failed attempt neither drops the entry nor
  // touches the file.
  EXPECT_EQ(code_of(pub.rollback_to(pub.opening_savepoint())), "project_file_publication_changed");
  // The journal on disk keeps the rollback marked as under way, even though it was refused.
  EXPECT_EQ(journal_of(pub).handle.undo_in_progress, std::optional<uint64_t>(1));
}

// Bytes written over in place: the file keeps its inode, the journal holds both ranges and no
// backup is written; a rollback puts the old bytes back over the new ones or over any byte-wise
// mix of the two (a write torn by a power loss), and never over a file edited otherwise.
TEST_F(PublicationFixture, OverwriteKeepsTheInodeAndRollsBackOnlyItsOwnBytes) {
  const std::string old_text = "# Chapter 17: Title\nbody\n", new_text = "# Chapter 26: Title\nbody\n";
  // The offset is 10, just past "# Chapter ". Both texts have the same length, so nothing after
  // the range moves.
  const size_t at = old_text.find("17");
  // One state of the file between write and rollback. An empty after_write stands for the round
  // that commits instead of rolling back.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after_write;  // what the file shows before the rollback
    bool restored;                                      // the rollback puts the old bytes back
  };
  // The range goes from 17 to 26. In the mix 16, the 1 is an old byte and the 6 a new one, so a
  // torn write explains it. In 2X, the X is neither 7 nor 6, so someone else must have written it.
  const std::vector<Case> cases = {
      {"commit", nullptr, false},
      {"new bytes", [](const fs::path&) {}, true},
      {"torn: old bytes again", [&](const fs::path& p) { put(p, old_text); }, true},
      {"torn: a mix of both", [&](const fs::path& p) { put(p, "# Chapter 16: Title\nbody\n"); }, true},
      {"edited outside the range", [&](const fs::path& p) { put(p, "# Chapter 26: Title\nedited\n"); }, false},
      {"edited inside the range", [&](const fs::path& p) { put(p, "# Chapter 2X: Title\nbody\n"); }, false},
      {"another length", [&](const fs::path& p) { put(p, new_text + "more"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(root / "a.md", old_text);
    struct stat before {};
    ASSERT_EQ(::stat((root / "a.md").c_str(), &before), 0);
    auto pub = open();
    PublicationBatch batch;
    batch.overwrite(root / "a.md", at, "17", "26", sha256_hex(old_text), sha256_hex(new_text));
    ASSERT_TRUE(pub.apply(std::move(batch)));
    EXPECT_EQ(get(root / "a.md"), new_text);
    struct stat after {};
    ASSERT_EQ(::stat((root / "a.md").c_str(), &after), 0);
    // The same inode shows that the bytes were written into the existing file, not into a new file
    // renamed over it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto loaded = journal_of(pub);
    ASSERT_EQ(loaded.state.undo.size(), 1u);
    EXPECT_EQ(std::get<journal::undo::Overwrite>(loaded.state.undo[0]),
              (journal::undo::Overwrite{"a.md", at, "17", "26", sha256_hex(old_text), sha256_hex(new_text)}));
    EXPECT_EQ(list(pub.directory).size(), 1u);  // the journal alone
    auto dir = pub.directory;
    // A std::function made from nullptr tests as false, which picks out the commit round.
    if (!c.after_write) {
      ASSERT_TRUE(Publication::commit(std::move(pub)));
      EXPECT_EQ(get(root / "a.md"), new_text);
    } else {
      c.after_write(root / "a.md");
      // Read before the rollback, so that a refusal can be shown to have changed nothing.
      const std::string shown = *get(root / "a.md");
      auto undone = pub.rollback_to(pub.opening_savepoint());
      if (c.restored) {
        ASSERT_TRUE(undone) << undone.error().error_code;
        // The rollback only restores the project file; discard is what removes the publication's
        // directory.
        ASSERT_TRUE(pub.discard());
        EXPECT_EQ(get(root / "a.md"), old_text);
      } else {
        EXPECT_EQ(code_of(undone), "project_file_publication_changed");
        EXPECT_EQ(get(root / "a.md"), shown);
        // A refused rollback leaves the publication's directory behind, so it is cleared by hand
        // for the check that follows.
        fs::remove_all(dir);
      }
    }
    EXPECT_FALSE(entry_exists(dir));
    fs::remove_all(root);
    fs::create_directories(root);
  }
}

// An overwrite is refused before anything is journalled when the file is not the one its
// bytes were cut from, or when the batch changed that file first.
TEST_F(PublicationFixture, OverwriteRefusals) {
  put(root / "a.md", "A1");
  auto pub = open();
  PublicationBatch stale;
  // The caller believed the file held A0 and wanted the 0 at offset 1 turned into 2. It holds A1,
  // so the hash of the whole file does not match.
  stale.overwrite(root / "a.md", 1, "0", "2", sha256_hex("A0"), sha256_hex("A2"));
  EXPECT_EQ(code_of(pub.apply(std::move(stale))), "project_source_changed");
  PublicationBatch missing;
  missing.overwrite(root / "b.md", 1, "1", "2", sha256_hex("A1"), sha256_hex("A2"));
  EXPECT_EQ(code_of(pub.apply(std::move(missing))), "project_file_missing");
  PublicationBatch after_rename;
  after_rename.rename_path(root / "a.md", root / "c.md", false, std::nullopt);
  // The contents would match after the rename, so it is the earlier change within the same batch
  // that causes the refusal, not the hash.
  after_rename.overwrite(root / "c.md", 1, "1", "2", sha256_hex("A1"), sha256_hex("A2"));
  EXPECT_EQ(code_of(pub.apply(std::move(after_rename))), "project_file_publication_damaged");
  // All three refusals used the same publication and none of them started its journal. The rename
  // in the last batch was not made either, so a.md is still under its old name.
  EXPECT_FALSE(pub.journal_started);
  EXPECT_EQ(get(root / "a.md"), "A1");
}

TEST_F(PublicationFixture, SavepointsAndDiscardChecks) {
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "one.md", "1", false));
  // Taken after one.md is written, so rolling back to it undoes the change to a.md and keeps
  // one.md.
  auto sp = pub.savepoint();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  // A savepoint is valid only for its own publication and within what has been staged: the first
  // has a foreign id, the second a position of 5 when only two writes were made.
  EXPECT_EQ(code_of(pub.rollback_to({"other", 0, 0})), "project_file_publication_damaged");
  EXPECT_EQ(code_of(pub.rollback_to({pub.id(), 5, 0})), "project_file_publication_damaged");
  ASSERT_TRUE(pub.rollback_to(sp));
  EXPECT_EQ(get(root / "a.md"), "A");
  EXPECT_EQ(get(root / "one.md"), "1");
  put(pub.directory / "stray", "x");
  EXPECT_EQ(code_of(pub.discard()), "project_file_publication_damaged");
  // The refused discard keeps the journal, without which the remaining change could not be undone
  // below.
  EXPECT_TRUE(entry_exists(pub.journal_path()));
  fs::remove(pub.directory / "stray");
  // A .DS_Store, which macOS can create by itself, does not stop the directory from being
  // discarded.
  put(pub.directory / ".DS_Store", "");
  // one.md is still staged, so it has to be undone before the journal is discarded.
  ASSERT_TRUE(pub.rollback_to(pub.opening_savepoint()));
  EXPECT_TRUE(pub.discard());
  EXPECT_FALSE(entry_exists(pub.directory));
}

TEST_F(PublicationFixture, SharedReadRefusesTheFirstStagedChange) {
  put(root / "a.md", "A");
  auto pub = open();
  {
    // The mode ends with the enclosing block. No journal exists yet, so the refusal must also keep
    // the recovery folder from being created.
    SharedReadModeScope shared;
    EXPECT_EQ(code_of(pub.write_file(root / "a.md", "A2", false)), "local_data_shared_read_write_refused");
    EXPECT_EQ(code_of(pub.create_directory(root / "d")), "local_data_shared_read_write_refused");
  }
  EXPECT_FALSE(entry_exists(root / ".fablewick-recovery"));
  EXPECT_EQ(get(root / "a.md"), "A");
  // A second publication stages a change outside the mode, so that its journal already exists when
  // the mode begins again.
  auto other = open();
  ASSERT_TRUE(other.write_file(root / "b.md", "B", false));
  {
    SharedReadModeScope shared;  // the journal exists: the write itself is refused
    EXPECT_EQ(code_of(other.write_file(root / "a.md", "A2", false)), "local_data_shared_read_write_refused");
  }
  EXPECT_EQ(get(root / "a.md"), "A");
  ASSERT_TRUE(Publication::abort(std::move(other)));
}

TEST_F(PublicationFixture, MovePathsToTrash) {
  put(root / "chapters/a.md", "A");
  put(root / "chapters/sub/b.md", "B");
  put(root / "notes/n.md", "N");
  auto pub = open();
  // An empty list of paths is a success without a trash folder: the star unwraps the result, and
  // the optional inside it is empty.
  EXPECT_FALSE(*move_paths_to_trash(root, root / "chapters", "audio", {}, pub));
  // Both paths lie under chapters, so names in the trash are relative to that folder:
  // chapters/sub/b.md ends up as sub/b.md.
  auto trash = move_paths_to_trash(root, root / "chapters", "audio", {root / "chapters/a.md", root / "chapters/sub"}, pub);
  ASSERT_TRUE(trash) << trash.error().error_code;
  ASSERT_TRUE(*trash);
  // The returned path is relative to the project root, and so is joined to root before each use.
  EXPECT_TRUE(trash->value().starts_with(".fablewick-recovery/audio-clear/chapters-"));
  EXPECT_EQ(get(root / **trash / "a.md"), "A");
  EXPECT_EQ(get(root / **trash / "sub/b.md"), "B");
  EXPECT_FALSE(entry_exists(root / "chapters/a.md"));
  // Paths from two folders: names inside the trash are relative to the project root.
  auto mixed = move_paths_to_trash(root, root / "chapters", "audio", {root / "notes/n.md"}, pub);
  ASSERT_TRUE(mixed) << mixed.error().error_code;
  // The first star unwraps the result and the second the optional. The file lies outside chapters,
  // so its notes folder is kept in the name.
  EXPECT_EQ(get(root / **mixed / "notes/n.md"), "N");
  // A symbolic link is refused even though it points to an ordinary folder of the project.
  fs::create_symlink(root / "notes", root / "link");
  EXPECT_EQ(code_of(move_paths_to_trash(root, root, "audio", {root / "link"}, pub)), "project_file_not_regular");
  // Rollback moves everything back and removes the folders made for the trash.
  ASSERT_TRUE(Publication::abort(std::move(pub)));
  EXPECT_EQ(get(root / "chapters/a.md"), "A");
  EXPECT_EQ(get(root / "chapters/sub/b.md"), "B");
  EXPECT_EQ(get(root / "notes/n.md"), "N");
  // The audio-clear folder was created through the publication, so abort removes it. The
  // file-publications folder is not part of what is undone.
  EXPECT_EQ(list(root / ".fablewick-recovery"), std::vector<std::string>{"file-publications"});
}

TEST_F(PublicationFixture, EntryThatCannotFitIsDroppedAndEarlierOnesStay) {
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  // An entry whose Intent frame fits the limit only without the room kept for closing records.
  std::string huge(journal::kMaxRecordText - 300, 'p');
  // Pushed straight into the state, past the staging methods, so that sync_journal is the first to
  // meet its size.
  pub.state.undo.push_back(journal::undo::RemovedEmptyDirectory{huge});
  EXPECT_EQ(code_of(pub.sync_journal()), "project_file_too_large");
  // The entry is dropped from memory as well, which keeps the state equal to the journal on disk.
  // Otherwise a later rollback would try to undo something never recorded.
  EXPECT_EQ(pub.state.undo.size(), 1u);
  auto loaded = journal_of(pub);
  EXPECT_EQ(loaded.state.undo.size(), 1u);
  // The small file size shows that no part of the oversized record was written.
  EXPECT_LT(fs::file_size(pub.journal_path()), 4096u);
  // The publication is still usable: it rolls back cleanly.
  ASSERT_TRUE(Publication::abort(std::move(pub)));
  EXPECT_EQ(get(root / "a.md"), "A");
}

// Owns one SQLite connection and creates the table that binding inserts publication ids into. The
// destructor closes the connection.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS file_publications(id TEXT PRIMARY KEY)", nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so a single step
  // is enough.
  int rows() {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM file_publications", -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

TEST_F(PublicationFixture, DatabaseBindingAndRelease) {
  Db db(root / "project.db");
  put(root / "a.md", "A");
  auto pub = open();
  ASSERT_TRUE(pub.write_file(root / "a.md", "A2", false));
  // The row is inserted inside the caller's own transaction, so it becomes permanent together with
  // whatever else that transaction writes.
  db.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(pub.bind_database(db.db));
  EXPECT_EQ(pub.state.database, "project.db");
  // The id is the table's primary key, so a second insert fails. The transaction survives the
  // error, and the COMMIT below keeps the one row.
  EXPECT_EQ(code_of(pub.bind_database(db.db)), "local_data_sqlite_failed");  // same row twice
  db.exec("COMMIT");
  EXPECT_EQ(db.rows(), 1);
  auto loaded = journal_of(pub);
  EXPECT_TRUE(loaded.state.database_bound);
  // Ends the publication by deleting its row, while the staged change stays in place as after a
  // commit.
  auto warnings = Publication::release_database_row(std::move(pub), db.db);
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  EXPECT_EQ(db.rows(), 0);
  EXPECT_EQ(get(root / "a.md"), "A2");

  Db memory(":memory:");
  auto in_memory = open();
  ASSERT_TRUE(in_memory.bind_database(memory.db));
  // An in-memory database has no file to name, so the path stays empty although the row is
  // inserted and the binding is recorded.
  EXPECT_FALSE(in_memory.state.database);
  EXPECT_TRUE(in_memory.state.database_bound);
  EXPECT_EQ(memory.rows(), 1);

  fs::create_directories(root / "elsewhere");
  // This file lies in a subfolder of the project, and binding to it is refused.
  Db outside(root / "elsewhere/other.db");
  auto wrong = open();
  EXPECT_EQ(code_of(wrong.bind_database(outside.db)), "project_file_publication_damaged");
}

TEST_F(PublicationFixture, SingleFileConveniences) {
  // The keys are in the opposite order to the value built below. Order does not count as a
  // difference, so the file keeps its formatting.
  put(root / "s.json", "{\"b\": 1, \"a\": [1, 2]}");
  json::Object value;
  value.insert("a", json::Value(json::Array{json::Value(1), json::Value(2)}));
  value.insert("b", json::Value(1));
  ASSERT_TRUE(write_json_file_if_changed(root, root / "s.json", *get(root / "s.json"), json::Value(value)));
  EXPECT_EQ(get(root / "s.json"), "{\"b\": 1, \"a\": [1, 2]}");  // equal JSON: untouched
  // Here 1.0 against 1 does count as a difference, so the file is rewritten in full with two-space
  // indentation and a final newline.
  put(root / "s.json", "{\"a\": [1, 2], \"b\": 1.0}");
  ASSERT_TRUE(write_json_file_if_changed(root, root / "s.json", *get(root / "s.json"), json::Value(value)));
  EXPECT_EQ(get(root / "s.json"), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}\n");
  // Each convenience call opens and finishes a publication of its own and leaves no directory
  // behind.
  EXPECT_TRUE(list(project.publications()).empty());
  // The third argument is the contents the caller expects to find; the file holds something else,
  // so the write is refused.
  EXPECT_EQ(code_of(publish_project_file(root, root / "s.json", "stale", "new")), "project_source_changed");
  EXPECT_TRUE(list(project.publications()).empty());
  // Expected and new contents are equal, so the call succeeds with nothing to do, even though the
  // file does not exist, and does not create it.
  ASSERT_TRUE(publish_project_file(root, root / "same.json", "x", "x"));
  EXPECT_FALSE(entry_exists(root / "same.json"));
}

}  // namespace
}  // namespace data::publication
