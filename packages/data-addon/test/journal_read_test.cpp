// Reading journals back: snapshot restore checks, replay order rules, torn tails versus damage,
// unflushed frames out of order, and checkpoint decoding. journal_of frames records without
// the mark of a frame appended after a flush, as journals written before the mark existed
// hold them: those cases show such journals read as they always did.
#include <gtest/gtest.h>

#include "journal/journal_read.h"

namespace data::journal {
namespace {

const std::string kId = "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kHash(64, 'a');

std::string journal_of(const std::vector<Record>& records) {
  std::string bytes(kMarker);
  for (auto& r : records) bytes += *encode_record(r);
  return bytes;
}

Snapshot empty_snapshot() {
  Snapshot s;
  s.id = kId;
  return s;
}

Result<LoadedJournal> read(std::string_view bytes) {
  JournalFileState fs;
  fs.length = bytes.size();
  return read_journal(bytes, kId, fs);
}

std::string code(const Result<LoadedJournal>& r) { return r ? "ok" : r.error().error_code; }

undo::File file_entry(std::string path) { return undo::File{std::move(path), std::nullopt, kHash, std::nullopt}; }

TEST(JournalRead, ReplaysRecordsIntoStateAndHandle) {
  auto bytes = journal_of({record::Begin{empty_snapshot()},
                           record::Intent{{file_entry("a.md")}, {}},
                           record::StageIntent{"directory-1.stage", 1},
                           record::Intent{{undo::NewDirectory{"d", "directory-1.stage", {5, 6}}},
                                          {cleanup::File{"x", kHash}}},
                           record::Database{"project.db", true},
                           record::Commit{},
                           record::CleanupBegin{0},
                           record::CleanupApplied{0}});
  auto r = read(bytes);
  ASSERT_TRUE(r) << r.error().error_code;
  EXPECT_EQ(r->state.undo.size(), 2u);
  EXPECT_EQ(r->state.cleanup.size(), 1u);
  EXPECT_EQ(r->state.database, "project.db");
  EXPECT_TRUE(r->state.database_bound);
  EXPECT_FALSE(r->state.commit_started);  // a bound commit point is the database row
  EXPECT_TRUE(r->handle.commit_journaled);
  EXPECT_EQ(r->handle.cleanups_applied, std::set<uint64_t>{0});
  EXPECT_EQ(r->handle.staged_directories.at("directory-1.stage"), Identity({5, 6}));
  EXPECT_EQ(r->handle.length, bytes.size());
  EXPECT_EQ(r->handle.undo_reserve, 0u);
}

TEST(JournalRead, TornTailsAreIgnoredDamageIsNot) {
  auto whole = journal_of({record::Begin{empty_snapshot()}, record::Intent{{file_entry("a.md")}, {}}});
  auto next = *encode_record(record::Commit{});
  // Every cut inside the next frame is a torn tail, except 4..7 bytes whose length word is 0.
  for (size_t cut = 1; cut < next.size(); ++cut) {
    auto r = read(whole + next.substr(0, cut));
    ASSERT_TRUE(r) << "cut " << cut;
    EXPECT_EQ(r->handle.length, whole.size()) << "cut " << cut;
    EXPECT_FALSE(r->handle.commit_journaled);
  }
  EXPECT_TRUE(read(whole + next)->handle.commit_journaled);
  EXPECT_TRUE(read(whole + std::string(3, '\0')));               // up to 3 stray bytes
  EXPECT_EQ(code(read(whole + std::string(4, '\0'))), "project_file_publication_damaged");  // N = 0
  // A whole-length frame that is not as written (a hole of zeros, one wrong payload byte, a
  // wrong length word or header digest): alone at the end, or followed only by frames appended
  // without the mark, it is an unflushed tail; followed by a marked frame, which was written
  // when every byte before it was durable, it is damage.
  auto bad_payload = next;
  bad_payload[45] ^= 1;
  auto bad_length = next;
  bad_length[4] ^= 1;
  auto bad_header_digest = next;
  bad_header_digest[20] ^= 1;
  auto later = *encode_record(record::Intent{{file_entry("b.md")}, {}});
  auto marked_later = later;
  mark_durable_before(marked_later);
  for (const std::string& bad : {std::string(50, '\0'), bad_payload, bad_length, bad_header_digest}) {
    for (const std::string& after : {std::string(), later, later + later}) {
      auto r = read(whole + bad + after);
      ASSERT_TRUE(r) << "bad frame of " << bad.size() << " bytes, then " << after.size() << " bytes";
      EXPECT_EQ(r->handle.length, whole.size());
      EXPECT_EQ(r->state.undo.size(), 1u);
    }
    EXPECT_EQ(code(read(whole + bad + marked_later)), "project_file_publication_damaged");
    EXPECT_EQ(code(read(whole + bad + later + marked_later)), "project_file_publication_damaged");
  }
}

// Frames appended without their own flush (an Intent before its binding, a bound commit and
// the clean-up records of a finish) can reach the disk in any order until the next flush. The
// journal as a bound publication's finish leaves it: its start with the first Intent, the
// flushed binding, then the unflushed commit and CleanupBegin.
TEST(JournalRead, UnflushedFramesReachingTheDiskOutOfOrderAreATail) {
  const auto marked = [](Record record) {
    auto frame = *encode_record(record);
    mark_durable_before(frame);
    return frame;
  };
  const auto hole = [](const std::string& frame) { return std::string(frame.size(), '\0'); };
  const std::string database = marked(record::Database{"p.db", true});  // the Intent was flushed
  const std::string durable =
      journal_of({record::Begin{empty_snapshot()}}) +
      marked(record::Intent{{file_entry("a.md")}, {cleanup::File{"x", kHash}, cleanup::File{"y", kHash}}}) +
      database;
  const std::string commit = marked(record::Commit{});           // the binding was flushed
  const std::string begin = *encode_record(record::CleanupBegin{0});  // the commit was not
  struct Case {
    const char* name;
    std::string tail;
    uint64_t kept;  // bytes of the tail read as records
  };
  const Case cases[] = {
      {"both present", commit + begin, commit.size() + begin.size()},
      {"present then absent (the file ends)", commit, commit.size()},
      {"present then absent (a hole to the end)", commit + hole(begin), commit.size()},
      {"absent then present", hole(commit) + begin, 0},
      {"both absent", hole(commit) + hole(begin), 0},
  };
  for (const Case& c : cases) {
    auto r = read(durable + c.tail);
    ASSERT_TRUE(r) << c.name << ": " << r.error().error_code;
    EXPECT_EQ(r->handle.length, durable.size() + c.kept) << c.name;
    EXPECT_EQ(r->handle.commit_journaled, c.kept > 0) << c.name;
    EXPECT_EQ(r->handle.cleanups_begun.size(), c.kept > commit.size() ? 1u : 0u) << c.name;
    EXPECT_TRUE(r->state.database_bound) << c.name;
    // Until it flushes, a handle read back claims nothing durable for what it appends.
    EXPECT_TRUE(r->handle.unflushed_tail) << c.name;
  }
  // A frame appended after a flush carries the mark past every earlier frame: a hole before it
  // is damage, not a tail.
  const std::string applied = *encode_record(record::CleanupApplied{0});
  const std::string after_flush = marked(record::CleanupBegin{1});
  EXPECT_TRUE(read(durable + commit + begin + applied + after_flush));
  EXPECT_EQ(code(read(durable + hole(commit) + begin + applied + after_flush)), "project_file_publication_damaged");
  EXPECT_EQ(code(read(durable + commit + hole(begin) + applied + after_flush)), "project_file_publication_damaged");
  // Damage inside the flushed frames stays refused: a wrong byte in the binding, with the
  // marked commit after it.
  std::string damaged = durable + commit;
  damaged[durable.size() - database.size() + 45] ^= 1;
  EXPECT_EQ(code(read(damaged)), "project_file_publication_damaged");
}

TEST(JournalRead, EveryRecordKindSurvivesATornWrite) {
  // One journal holding all ten kinds in an order the writer can produce; a cut anywhere inside
  // frame k reads exactly as the journal of the first k frames.
  std::vector<Record> records = {
      record::Begin{empty_snapshot()},
      record::Intent{{file_entry("a.md")}, {cleanup::File{"x", kHash}, cleanup::File{"y", kHash}, cleanup::File{"z", kHash}}},
      record::StageIntent{"directory-1.stage", 1},
      record::Intent{{undo::NewDirectory{"d", "directory-1.stage", {7, 8}}}, {}},
      record::Intent{{file_entry("b.md")}, {}},
      record::UndoBegin{3},
      record::UndoApplied{2},
      record::TrimCleanup{2},
      record::Database{"p.db", true},
      record::Commit{},
      record::CleanupBegin{0},
      record::CleanupApplied{0},
  };
  std::set<size_t> kinds;
  for (auto& r : records) kinds.insert(r.index());
  ASSERT_EQ(kinds.size(), 10u);
  std::string bytes(kMarker);
  std::vector<size_t> ends;
  for (auto& r : records) {
    bytes += *encode_record(r);
    ends.push_back(bytes.size());
  }
  auto full = read(bytes);
  ASSERT_TRUE(full) << full.error().error_code;
  EXPECT_EQ(full->state.undo.size(), 2u);
  EXPECT_EQ(full->state.cleanup.size(), 2u);
  EXPECT_EQ(full->handle.cleanups_applied, std::set<uint64_t>{0});
  for (size_t k = 1; k < ends.size(); ++k) {
    auto prefix = read(std::string_view(bytes).substr(0, ends[k - 1]));
    ASSERT_TRUE(prefix);
    size_t start = ends[k - 1], size = ends[k] - start;
    for (size_t cut : {size_t(1), size_t(3), size_t(8), size_t(39), size_t(40), size / 2, size - 1}) {
      auto torn = read(std::string_view(bytes).substr(0, start + cut));
      ASSERT_TRUE(torn) << "frame " << k << " cut " << cut << ": " << torn.error().error_code;
      EXPECT_EQ(torn->state, prefix->state) << "frame " << k << " cut " << cut;
      EXPECT_EQ(torn->handle.length, start);
      EXPECT_EQ(torn->handle.commit_journaled, prefix->handle.commit_journaled);
      EXPECT_EQ(torn->handle.undo_in_progress, prefix->handle.undo_in_progress);
    }
  }
}

TEST(JournalRead, ZeroLengthFrameIsDamaged) {
  std::string zero(8, '\0');
  uint32_t c = ~0u;
  for (int k = 0; k < 4; ++k) zero[4 + k] = char((c >> (8 * k)) & 0xFF);
  zero += sha256_raw(zero);
  zero += sha256_raw("");
  auto r = read(journal_of({record::Begin{empty_snapshot()}}) + zero);
  EXPECT_EQ(code(r), "project_file_publication_damaged");
}

TEST(JournalRead, StructureRefusals) {
  auto r = read("FABLEWICK-PUBLICATION");  // short marker
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code, "project_file_publication_damaged");
  ASSERT_TRUE(r.error().details);
  EXPECT_EQ(code(read(std::string(kMarker))), "project_file_publication_damaged");  // no Begin
  EXPECT_FALSE(read(std::string(kMarker)).error().details);
  EXPECT_EQ(code(read(journal_of({record::Commit{}}))), "project_file_publication_damaged");
  EXPECT_EQ(code(read(journal_of({record::Begin{empty_snapshot()}, record::Begin{empty_snapshot()}}))),
            "project_file_publication_damaged");
  Snapshot other = empty_snapshot();
  other.id = "11111111-1d2a-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(code(read(journal_of({record::Begin{other}}))), "project_file_publication_damaged");
}

TEST(JournalRead, ReplayOrderRules) {
  auto begin = record::Begin{empty_snapshot()};
  auto one = record::Intent{{file_entry("a.md")}, {cleanup::File{"x", kHash}, cleanup::File{"y", kHash}}};
  struct Case {
    const char* name;
    std::vector<Record> records;
    bool ok;
  };
  std::vector<Case> cases = {
      {"commit twice", {begin, record::Commit{}, record::Commit{}}, false},
      {"undo begin 0", {begin, record::UndoBegin{0}}, false},
      {"undo pair", {begin, one, record::UndoBegin{1}, record::UndoApplied{0}}, true},
      {"undo applied without begin", {begin, one, record::UndoApplied{0}}, false},
      {"cleanup before commit", {begin, one, record::CleanupBegin{0}}, false},
      {"cleanup pair", {begin, one, record::Commit{}, record::CleanupBegin{0}, record::CleanupApplied{0}}, true},
      {"cleanup again",
       {begin, one, record::Commit{}, record::CleanupBegin{0}, record::CleanupApplied{0}, record::CleanupBegin{0}},
       false},
      {"empty intent", {begin, record::Intent{}}, false},
      {"stage out of turn", {begin, record::StageIntent{"directory-1.stage", 1}}, false},
      {"stage zero padded", {begin, record::StageIntent{"directory-00.stage", 0}}, false},
      {"unannounced stage", {begin, record::Intent{{undo::NewDirectory{"d", "directory-0.stage", {1, 1}}}, {}}}, false},
      {"stage number wrong",
       {begin, one, record::StageIntent{"directory-1.stage", 1},
        record::Intent{{undo::NewDirectory{"d", "directory-2.stage", {1, 1}}}, {}}},
       false},
      {"trim to full length", {begin, one, record::TrimCleanup{2}}, false},
      {"trim", {begin, one, record::TrimCleanup{1}}, true},
      {"intent during undo", {begin, one, record::UndoBegin{1}, one}, false},
      {"database slash", {begin, record::Database{"a/b.db", true}}, false},
      {"database unbound name", {begin, record::Database{"p.db", false}}, false},
      {"database then commit", {begin, record::Database{"p.db", true}, record::Commit{}}, true},
  };
  for (auto& c : cases) EXPECT_EQ(read(journal_of(c.records)).has_value(), c.ok) << c.name;
}

TEST(JournalRead, SnapshotChecks) {
  auto with = [](auto change) {
    Snapshot s;
    s.id = kId;
    change(s);
    return code(read(journal_of({record::Begin{s}})));
  };
  const std::string ok = "ok", bad = "project_file_publication_damaged";
  EXPECT_EQ(with([](Snapshot& s) { s.commit_started = s.database_bound = true; s.commit_journaled = true; }), bad);
  EXPECT_EQ(with([](Snapshot& s) { s.database_bound = true; s.database = ""; }), bad);
  EXPECT_EQ(with([](Snapshot& s) { s.database_bound = true; s.database = "a/b"; }), bad);
  auto three_then_dir = [](uint64_t stage) {
    return [stage](Snapshot& s) {
      for (int k = 0; k < 3; ++k) s.undo.push_back(file_entry("f" + std::to_string(k)));
      s.undo.push_back(undo::NewDirectory{"d", "directory-" + std::to_string(stage) + ".stage", {1, 2}});
    };
  };
  EXPECT_EQ(with(three_then_dir(0)), bad);
  EXPECT_EQ(with(three_then_dir(3)), ok);
  EXPECT_EQ(with([](Snapshot& s) { s.pending_stages = {{"directory-.stage", std::nullopt}}; }), bad);
  EXPECT_EQ(with([](Snapshot& s) { s.pending_stages = {{"directory-" + std::string(21, '1') + ".stage", std::nullopt}}; }), bad);
  EXPECT_EQ(with([](Snapshot& s) { s.pending_stages = {{"directory-7.stage", std::nullopt}}; }), ok);
  auto committed = [](std::vector<uint64_t> begun, std::vector<uint64_t> applied, bool started) {
    return [=](Snapshot& s) {
      s.cleanup = {cleanup::File{"a", kHash}, cleanup::File{"b", kHash}, cleanup::File{"c", kHash}};
      s.commit_journaled = true;
      s.commit_started = started;
      s.database_bound = !started;
      s.cleanups_begun = begun;
      s.cleanups_applied = applied;
    };
  };
  EXPECT_EQ(with(committed({}, {2}, true)), ok);
  EXPECT_EQ(with(committed({}, {3}, true)), bad);
  EXPECT_EQ(with(committed({1}, {1}, true)), bad);
  EXPECT_EQ(with(committed({0}, {1}, false)), ok);
  EXPECT_EQ(with([](Snapshot& s) { s.cleanup = {cleanup::File{"a", kHash}}; s.cleanups_applied = {0}; }), bad);
  auto undoing = [](uint64_t in_progress) {
    return [=](Snapshot& s) {
      s.undo = {file_entry("a"), file_entry("b")};
      s.undo_in_progress = in_progress;
    };
  };
  EXPECT_EQ(with(undoing(2)), ok);
  EXPECT_EQ(with(undoing(1)), bad);
  EXPECT_EQ(with(undoing(0)), bad);
  EXPECT_EQ(with([](Snapshot& s) { s.reserved_flag = true; }), bad);
}

TEST(JournalRead, CheckpointKeepsEveryRecordedField) {
  // A state mid-rollback and one after a bound commit: encode, decode, compare field by field.
  auto bytes = journal_of({record::Begin{empty_snapshot()}, record::Intent{{file_entry("a"), file_entry("b")}, {}},
                           record::UndoBegin{2}});
  auto r = read(bytes);
  ASSERT_TRUE(r);
  auto encoded = *encode_snapshot(r->handle, r->state);
  auto back = decode_checkpoint(encoded, kId);
  ASSERT_TRUE(back) << back.error().error_code;
  EXPECT_EQ(back->loaded.state, r->state);
  EXPECT_EQ(back->loaded.handle.undo_in_progress, std::optional<uint64_t>(2));
  EXPECT_EQ(back->loaded.handle.undo_reserve, r->handle.undo_reserve);
  EXPECT_EQ(back->canonical, encoded);

  auto bound = read(journal_of({record::Begin{empty_snapshot()},
                                record::Intent{{file_entry("a")}, {cleanup::File{"x", kHash}, cleanup::File{"y", kHash}}},
                                record::Database{"p.db", true}, record::Commit{}, record::CleanupBegin{0},
                                record::CleanupApplied{0}, record::CleanupBegin{1}}));
  ASSERT_TRUE(bound);
  auto again = decode_checkpoint(*encode_snapshot(bound->handle, bound->state), kId);
  ASSERT_TRUE(again) << again.error().error_code;
  EXPECT_TRUE(again->loaded.handle.commit_journaled);
  EXPECT_FALSE(again->loaded.state.commit_started);
  EXPECT_EQ(again->loaded.handle.cleanups_applied, std::set<uint64_t>{0});
  EXPECT_EQ(again->loaded.handle.cleanups_begun, std::set<uint64_t>{1});
  EXPECT_EQ(again->loaded.state, bound->state);
}

TEST(JournalRead, CheckpointDecodingCuts) {
  auto r = read(journal_of({record::Begin{empty_snapshot()}}));
  auto full = *encode_snapshot(r->handle, r->state);
  for (size_t cut = 0; cut <= 32; ++cut) EXPECT_TRUE(decode_checkpoint(full.substr(0, full.size() - cut), kId)) << cut;
  EXPECT_FALSE(decode_checkpoint(full.substr(0, full.size() - 33), kId));
  EXPECT_FALSE(decode_checkpoint(full + "x", kId));
}

TEST(JournalRead, ReservesOfTwoUndoEntries) {
  auto r = read(journal_of({record::Begin{empty_snapshot()}, record::Intent{{file_entry("a"), file_entry("b")}, {}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle.undo_reserve, 428u);
  auto in_progress = read(journal_of({record::Begin{empty_snapshot()},
                                      record::Intent{{file_entry("a"), file_entry("b")}, {}}, record::UndoBegin{2}}));
  EXPECT_EQ(in_progress->handle.undo_reserve, 322u);
}

}  // namespace
}  // namespace data::journal
