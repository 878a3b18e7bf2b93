// The journal file: creation, appends, checkpoints, and refusal of a journal that anyone else
// touched (replaced, linked, extended, turned into a symbolic link).
#include "journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "journal/journal_read.h"
#include "publication_test_support.h"

namespace data::journal {
namespace {

using data::testing::code_of;
using data::testing::get;
using data::testing::put;

// Runs the journal functions on real files in a temporary project and checks the returned results,
// the handle and the bytes on disk together. initialize writes the file and gives back a handle;
// the append functions then take that handle, the path and the PersistedState, and the three have
// to agree. The tests keep them in step by hand: they change the state, append the record, then
// move the handle's counters. Reading back rebuilds a state from the file, which shows whether the
// appended records carried what the state held.
const std::string kId = "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kHash(64, 'c');

struct JournalFixture : ::testing::Test {
  // Members are built in declaration order: folder needs project.root and path needs folder, so
  // these three lines cannot change places.
  data::testing::TempProject project;
  std::filesystem::path folder = project.root / kId;
  std::filesystem::path path = folder / "journal.json";
  PersistedState state;
  void SetUp() override {
    std::filesystem::create_directories(folder);
    state.id = kId;
  }
  // The bytes and the file's state are both taken fresh, so the result owes nothing to a live
  // handle. An absent file becomes an error here instead of an empty optional being dereferenced.
  Result<LoadedJournal> read_back() {
    auto bytes = get(path);
    if (!bytes) return fail(DataError("missing"));
    auto fs = TRY(file_state(path));
    return read_journal(*bytes, kId, fs);
  }
  // Stages one undo entry the way a publication does: list first, then the Intent record.
  void stage(PublicationJournal& h, std::string rel) {
    state.undo.push_back(undo::File{std::move(rel), std::nullopt, kHash, std::nullopt});
    // Writes exactly one entry, the one at index journaled_undo. On the second call the list holds
    // two entries and the counter is 1, so the pointer lands on the new one.
    std::string text = "{\"kind\":\"Intent\",\"undo\":" +
                       undo_entries_to_json(state.undo.data() + h.journaled_undo, 1) + ",\"cleanup\":[]}";
    // A failed ASSERT leaves only this function; the calling test would run on with the counter
    // unmoved.
    ASSERT_TRUE(append_encoded_text(h, path, text, state, 0));
    // The next call starts from this count. Left at 0, staging b.md would write a.md a second
    // time.
    h.journaled_undo = state.undo.size();
  }
};

TEST_F(JournalFixture, NewJournalIs216Bytes) {
  auto h = initialize(path, state);
  ASSERT_TRUE(h) << h.error().error_code;
  EXPECT_EQ(std::filesystem::file_size(path), 216u);
  EXPECT_EQ(h->length, 216u);
  EXPECT_TRUE(h->usable);
  auto again = initialize(path, state);
  EXPECT_EQ(code_of(again), "project_file_exists");
  EXPECT_EQ(std::filesystem::file_size(path), 216u);
}

// A journal started with its first record holds the bytes of a start followed by that append,
// and its handle goes on from there as the appended one does.
TEST_F(JournalFixture, StartWithFirstRecordEqualsStartThenAppend) {
  auto appended = *initialize(path, state);
  // Added after initialize, so the entry reaches this file through the Intent record and not
  // through the starting snapshot.
  state.undo.push_back(undo::File{"a.md", std::nullopt, kHash, std::nullopt});
  const std::string text =
      "{\"kind\":\"Intent\",\"undo\":" + undo_entries_to_json(state.undo.data(), 1) + ",\"cleanup\":[]}";
  ASSERT_TRUE(append_encoded_text(appended, path, text, state, 0));

  const auto other_folder = project.root / "other";
  std::filesystem::create_directories(other_folder);
  const auto other = other_folder / "journal.json";
  // A fresh state is needed because the shared one already lists a.md; using that would put the
  // entry into the snapshot and the two files would differ.
  PersistedState initial;
  initial.id = kId;
  // initialize takes the record already framed, while append_encoded_text above was given the bare
  // text.
  auto started = initialize(other, initial, *frame_text(text));
  ASSERT_TRUE(started) << started.error().error_code;
  EXPECT_EQ(*get(other), *get(path));
  EXPECT_EQ(started->length, appended.length);
  EXPECT_FALSE(std::filesystem::exists(other_folder / ".fablewick-journal-initializing"));

  // Both read back to the same state, and the started one takes further appends.
  started->journaled_undo = appended.journaled_undo = 1;
  ASSERT_TRUE(append_commit(appended, path, state));
  ASSERT_TRUE(append_commit(*started, other, state));
  EXPECT_EQ(*get(other), *get(path));
  auto fs = *file_state(other);
  auto loaded = read_journal(*get(other), kId, fs);
  ASSERT_TRUE(loaded) << loaded.error().error_code;
  // Only the undo lists are compared: commit_started was not set on the local state here, although
  // a commit has been appended.
  EXPECT_EQ(loaded->state.undo, state.undo);
}

TEST_F(JournalFixture, AppendsReadBackAndCheckpointCompacts) {
  auto h = *initialize(path, state);
  stage(h, "a.md");
  stage(h, "b.md");
  ASSERT_TRUE(append_commit(h, path, state));
  EXPECT_TRUE(h.commit_journaled);
  EXPECT_TRUE(h.journaled_commit_started);
  // Set by hand so that the local state matches what a reader makes of the Commit record; the
  // whole states are compared next.
  state.commit_started = true;
  auto before = read_back();
  ASSERT_TRUE(before) << before.error().error_code;
  EXPECT_EQ(before->state, state);
  uint64_t long_length = h.length;
  // Two Intent records and a Commit fold into one snapshot, so the file must shrink while the
  // state read from it stays equal.
  ASSERT_TRUE(write_checkpoint(h, path, state));
  EXPECT_LT(h.length, long_length);
  EXPECT_EQ(h.length, std::filesystem::file_size(path));
  auto after = read_back();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, before->state);
  EXPECT_EQ(after->handle.commit_journaled, before->handle.commit_journaled);
  EXPECT_FALSE(std::filesystem::exists(folder / ".fablewick-journal-checkpoint"));
}

TEST_F(JournalFixture, TouchedJournalIsNeverExtended) {
  struct Case {
    const char* name;
    std::function<void()> touch;
    const char* code;
  };
  std::vector<Case> cases = {
      {"replaced by an equal copy",
       [&] {
         // Content and length are the same afterwards, so the refusal has to come from the file's
         // identity or times, not from its bytes.
         auto bytes = *get(path);
         std::filesystem::remove(path);
         put(path, bytes);
       },
       "project_file_publication_damaged"},
      {"extended", [&] { put(path, *get(path) + "x"); }, "project_file_publication_damaged"},
      {"hard link added", [&] { ::link(path.c_str(), (folder / "other").c_str()); }, "project_database_file_invalid"},
      {"symbolic link",
       [&] {
         // The link leads to the very file the handle was made for, so comparing content and
         // length through it would show no difference.
         std::filesystem::rename(path, folder / "real.json");
         std::filesystem::create_symlink(folder / "real.json", path);
       },
       "project_database_file_invalid"},
      {"modification time changed",
       [&] {
         // UTIME_OMIT leaves the access time alone; only the modification time moves.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "project_file_publication_damaged"},
  };
  for (auto& c : cases) {
    // Clears the links and renamed files of the previous case; initialize also refuses a path that
    // already exists.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto h = *initialize(path, state);
    c.touch();
    // Measured after the touch, so the byte added by the "extended" case does not count as growth.
    // With a symbolic link the bytes are in real.json.
    auto size_before = std::filesystem::file_size(folder / (std::filesystem::is_symlink(path) ? "real.json" : "journal.json"));
    auto r = append_encoded(h, path, record::Commit{}, state, 0);
    EXPECT_EQ(code_of(r), c.code) << c.name;
    auto size_after = std::filesystem::file_size(folder / (std::filesystem::is_symlink(path) ? "real.json" : "journal.json"));
    EXPECT_EQ(size_before, size_after) << c.name;
  }
}

TEST_F(JournalFixture, SymbolicLinkJournalIsRefusedOnRead) {
  ASSERT_TRUE(initialize(path, state));
  std::filesystem::rename(path, folder / "real.json");
  std::filesystem::create_symlink(folder / "real.json", path);
  EXPECT_EQ(code_of(file_state(path)), "project_database_file_invalid");
  EXPECT_EQ(code_of(open_for_append(path)), "local_data_io_failed");
}

TEST_F(JournalFixture, LeftoverInitializationFile) {
  auto h = handle_from_state(state, true, std::nullopt);
  auto bytes = *encode_snapshot(h, state);
  // A leading part of the encoded snapshot, as an interrupted start could leave it. initialize
  // gets past it and removes it, unlike the foreign bytes further down, which it must refuse and
  // leave in place.
  put(folder / ".fablewick-journal-initializing", bytes.substr(0, 100));
  ASSERT_TRUE(initialize(path, state));
  EXPECT_FALSE(std::filesystem::exists(folder / ".fablewick-journal-initializing"));
  // With the journal still there, initialize would answer project_file_exists and not reach the
  // case meant here.
  std::filesystem::remove(path);
  put(folder / ".fablewick-journal-initializing", "other bytes");
  EXPECT_EQ(code_of(initialize(path, state)), "project_file_publication_damaged");
  EXPECT_EQ(get(folder / ".fablewick-journal-initializing"), "other bytes");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(JournalFixture, RecordHelpers) {
  auto h = *initialize(path, state);
  // Stage announcements must be in turn and in canonical form.
  EXPECT_EQ(code_of(append_stage_intent(h, path, "directory-1.stage", 1, state)), "project_file_publication_damaged");
  EXPECT_EQ(code_of(append_stage_intent(h, path, "directory-00.stage", 0, state)), "project_file_publication_damaged");
  ASSERT_TRUE(append_stage_intent(h, path, "directory-0.stage", 0, state));
  // The stage announced above has used up number 0, so the same call that just succeeded is now
  // out of turn.
  EXPECT_EQ(code_of(append_stage_intent(h, path, "directory-0.stage", 0, state)), "project_file_publication_damaged");
  // Trim with a length not below the journalled count writes nothing.
  auto length = h.length;
  ASSERT_TRUE(append_trim_cleanup(h, path, 0, state));
  EXPECT_EQ(h.length, length);
  EXPECT_EQ(code_of(append_cleanup_applied(h, path, 0, state)), "project_file_publication_damaged");
  ASSERT_TRUE(append_commit(h, path, state));
  // Taken again because the first commit did lengthen the file.
  length = h.length;
  ASSERT_TRUE(append_commit(h, path, state));  // a second commit appends nothing
  EXPECT_EQ(h.length, length);
  EXPECT_EQ(code_of(append_stage_intent(h, path, "directory-0.stage", 0, state)), "project_file_publication_damaged");
}

TEST_F(JournalFixture, ReserveAloneTriggersCheckpoint) {
  auto h = *initialize(path, state);
  stage(h, "a.md");
  auto frame = *encoded_record_size(record::Commit{});
  // The record fits by itself; only the reserve pushes it over the limit.
  uint64_t reserve = kJournalLimit - h.length - frame + 1;
  uint64_t before = h.length;
  auto r = append_encoded(h, path, record::Commit{}, state, reserve);
  ASSERT_TRUE(r) << r.error().error_code;
  // The Intent frame was folded into the Begin snapshot, which made room for the record.
  EXPECT_LT(h.length, before + frame);
  auto back = read_back();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state.undo.size(), 1u);
  EXPECT_TRUE(back->handle.commit_journaled);
  // A reserve that cannot fit even after compaction is refused; the handle still describes
  // the (compacted) file, so later appends work.
  h.commit_journaled = h.journaled_commit_started = state.commit_started = true;
  // A reserve as large as the limit leaves no room for even one byte of journal, so compaction
  // cannot help.
  EXPECT_EQ(code_of(append_encoded(h, path, record::CleanupBegin{0}, state, kJournalLimit)), "project_file_too_large");
  EXPECT_EQ(std::filesystem::file_size(path), h.length);
  // Compaction leaves no separate Commit record, so the flag has to come back from the snapshot.
  auto compacted = read_back();
  ASSERT_TRUE(compacted) << compacted.error().error_code;
  EXPECT_TRUE(compacted->handle.commit_journaled);
}

}  // namespace
}  // namespace data::journal
