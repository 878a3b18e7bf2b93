// Transcript logs: opening with identity checks, appends that count only once committed, a
// writer killed between append and commit, record read-back checks and paged reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "result_code.h"
#include "session_store_fixture.h"

namespace data::agent_session {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::read_text;
using test::write_text;

// Runs the session log functions on a real database and real files and checks both sides after
// each step. A write appends records to the session's .jsonl file; index rows hold each record's
// offset, length and hash, and log_bytes in the session row marks where the committed part ends.
// Position -1 is the turn's body, and transcript entries count up from 0. Tests write through
// write(), because write_turn_log refuses to run outside a transaction, and read back whole or in
// pages. States that ordinary writes do not produce are made by editing rows or files directly.
class SessionLog : public test::SessionStoreFixture {
 protected:
  std::string code_of_open(const std::string& session, LogMode mode) {
    auto opened = open_log(store(), session, mode);
    return opened ? "ok" : opened.error().error_code;
  }
  json::Value entry(int i) { return json::Value(json::Object{{"kind", "assistant"}, {"n", i}}); }
  // The range is half open: entries(3, 4) holds position 3 alone, with n equal to 3.
  std::vector<TranscriptEntry> entries(int from, int to) {
    std::vector<TranscriptEntry> out;
    for (int i = from; i < to; ++i) out.push_back({i, entry(i)});
    return out;
  }
  // Moves the committed end in the row only; the file keeps its length, which lets a test make the
  // two disagree.
  void set_log_bytes(const std::string& session, int64_t bytes) {
    ASSERT_TRUE(sqlite::execute_with_values(connection, "UPDATE novel_agent_sessions SET log_bytes=? WHERE id=?",
                                            {bytes, session}));
  }
};

TEST_F(SessionLog, OpeningChecksTheIdTheLengthAndTheFile) {
  // The id is the file name exactly as stored; no id that is no UUID reaches the file system.
  EXPECT_EQ(log_path("/f", "5E1A7C52-32B7-4E0E-9E4B-0F6D2B0F7A11").value(), "/f/5E1A7C52-32B7-4E0E-9E4B-0F6D2B0F7A11.jsonl");
  // Braces, missing hyphens and the urn prefix are all accepted forms, and the braces stay in the
  // file name.
  EXPECT_EQ(log_path("/f", "{5e1a7c52-32b7-4e0e-9e4b-0f6d2b0f7a11}").value(), "/f/{5e1a7c52-32b7-4e0e-9e4b-0f6d2b0f7a11}.jsonl");
  EXPECT_TRUE(log_path("/f", "5e1a7c5232b74e0e9e4b0f6d2b0f7a11"));
  EXPECT_TRUE(log_path("/f", "urn:uuid:5e1a7c52-32b7-4e0e-9e4b-0f6d2b0f7a11"));
  // In turn: a path that climbs out of the folder, a last group one digit short, an underscore in
  // place of a hyphen, and nothing at all.
  for (const char* bad : {"../x", "5e1a7c52-32b7-4e0e-9e4b-0f6d2b0f7a1", "5e1a7c52_32b7-4e0e-9e4b-0f6d2b0f7a11", ""}) {
    EXPECT_EQ(code_of(log_path("/f", bad)), "novel_agent_session_invalid") << bad;
  }
  // The row exists, so the refusal comes from the form of the id. The next check is the opposite:
  // a well-formed id without a row is not found.
  std::string not_uuid = add_session(0, "not-a-uuid");
  EXPECT_EQ(code_of_open(not_uuid, LogMode::Write), "novel_agent_session_invalid");
  EXPECT_EQ(code_of_open(new_uuid_v4(), LogMode::Read), "novel_agent_session_not_found");

  // Read mode never creates; write mode creates an empty private file only while log_bytes is 0.
  std::string fresh = add_session(0);
  EXPECT_EQ(code_of_open(fresh, LogMode::Read), "local_data_io_failed");
  EXPECT_FALSE(fs::exists(log_file(fresh)));
  EXPECT_EQ(code_of_open(fresh, LogMode::Write), "ok");
  EXPECT_EQ(fs::file_size(log_file(fresh)), 0u);
  EXPECT_EQ(test::mode_of(log_file(fresh)) & 0777, 0600u);

  // The row claims 10 bytes that are nowhere on disk. Creating an empty file here would hide the
  // loss, so write mode fails and leaves no file behind.
  std::string lost = add_session(10);
  EXPECT_EQ(code_of_open(lost, LogMode::Write), "local_data_io_failed");
  EXPECT_FALSE(fs::exists(log_file(lost)));

  struct Bound {
    int64_t log_bytes;
    const char* code;
  };
  // Neither session has a file, and yet the code is not the local_data_io_failed of a missing one:
  // the range of log_bytes is judged first. Both -1 and 2^53 lie outside it.
  for (Bound b : {Bound{-1, "novel_agent_session_log_index_invalid"},
                  Bound{int64_t{1} << 53, "novel_agent_session_log_index_invalid"}}) {
    std::string s = add_session(b.log_bytes);
    EXPECT_EQ(code_of_open(s, LogMode::Read), b.code);
  }
}

TEST_F(SessionLog, UncommittedTailIsIgnoredByReadersAndCutByWriters) {
  // 120 bytes are committed and 150 are in the file. Reading leaves all 150 in place; opening for
  // write cuts the last 30.
  std::string s = add_session(120);
  write_text(log_file(s), std::string(150, 'x'));
  auto reader = open_log(store(), s, LogMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->committed, 120);
  EXPECT_EQ(fs::file_size(log_file(s)), 150u);
  ASSERT_TRUE(open_log(store(), s, LogMode::Write));
  EXPECT_EQ(fs::file_size(log_file(s)), 120u);

  // The file now has 120 bytes and the row claims 121. One missing committed byte is damage, not a
  // tail, so both modes refuse.
  set_log_bytes(s, 121);
  EXPECT_EQ(code_of_open(s, LogMode::Read), "novel_agent_session_log_invalid");
  EXPECT_EQ(code_of_open(s, LogMode::Write), "novel_agent_session_log_invalid");
}

TEST_F(SessionLog, LinksFoldersAndSharedFilesAreNotLogs) {
  std::string target = dir / "elsewhere.jsonl";
  write_text(target, "");
  std::string linked = add_session(0);
  fs::create_symlink(target, log_file(linked));
  std::string folder = add_session(0);
  fs::create_directory(log_file(folder));
  // The file is regular, empty and matches log_bytes 0; only its second name makes it invalid.
  std::string hard = add_session(0);
  write_text(log_file(hard), "");
  fs::create_hard_link(log_file(hard), dir / "second-link");
  for (const std::string& s : {linked, folder, hard}) {
    EXPECT_EQ(code_of_open(s, LogMode::Read), "novel_agent_session_log_invalid");
    EXPECT_EQ(code_of_open(s, LogMode::Write), "novel_agent_session_log_invalid");
  }
  EXPECT_EQ(read_text(target), "");
}

TEST_F(SessionLog, WritesNeedTheCallersTransactionAndItsTurn) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  // Calls write_turn_log directly, without the transaction that write() supplies. The refusal
  // comes before the log file is created.
  auto outside = write_turn_log(body_write(s, turn, json::Value(1)));
  EXPECT_EQ(code_of(outside), "novel_agent_session_log_transaction_required");
  EXPECT_FALSE(fs::exists(log_file(s)));

  std::string other = add_session();
  // The turn exists but belongs to s, so it must be looked up together with its session.
  EXPECT_EQ(code_of(write(body_write(other, turn, json::Value(1)))), "novel_agent_session_turn_not_found");
  EXPECT_EQ(code_of(write(body_write(s, "turn-1", json::Value(1)))), "novel_agent_session_invalid");

  struct Order {
    std::vector<int64_t> positions;
    uint64_t length;
  };
  // In turn: positions out of order, position 3 where length 3 allows 0 to 2, the body's position
  // in a transcript, and the same position twice.
  for (const Order& o : {Order{{0, 2, 1}, 3}, Order{{0, 3}, 3}, Order{{-1}, 3}, Order{{1, 1}, 3}}) {
    std::vector<TranscriptEntry> list;
    for (int64_t p : o.positions) list.push_back({p, entry(0)});
    EXPECT_EQ(code_of(write(transcript_write(s, turn, list, o.length))), "local_data_invalid_request");
  }
  // The refused writes must leave no trace: neither a moved committed end nor an index row.
  EXPECT_EQ(log_bytes(s), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_log_records"), 0);
}

TEST_F(SessionLog, OnlyChangedRecordsAreAppended) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(body_write(s, turn, json::Value(json::Object{{"prompt", "hi"}}))));
  const int64_t after_body = log_bytes(s);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(log_file(s))), after_body);
  // An equal body appends nothing, so the committed end stays where it was.
  ASSERT_TRUE(write(body_write(s, turn, json::Value(json::Object{{"prompt", "hi"}}))));
  EXPECT_EQ(log_bytes(s), after_body);

  ASSERT_TRUE(write(transcript_write(s, turn, entries(0, 5), 5)));
  const int64_t before_rewrite = log_bytes(s);
  const int64_t old_offset = integer("SELECT byte_offset FROM novel_agent_session_log_records WHERE position=2");
  // The whole transcript again with one entry changed appends that entry alone.
  auto changed = entries(0, 5);
  changed[2].value = json::Value("new");
  ASSERT_TRUE(write(transcript_write(s, turn, changed, 5)));
  // The new record starts at the former end of the log; the row moves there, and the file is never
  // rewritten in place.
  EXPECT_EQ(integer("SELECT byte_offset FROM novel_agent_session_log_records WHERE position=2"), before_rewrite);
  std::string text = read_text(log_file(s));
  EXPECT_NE(text.find(R"("position":2,"value":{"kind":"assistant","n":2})", old_offset), std::string::npos)
      << "the old record stays in the file";

  // A stored record whose bytes differ but whose value is equal (members in another order)
  // is not rewritten.
  std::string reordered = R"({"turnId":")" + turn + R"(","position":3,"value":{"n":3,"kind":"assistant"}})" "\n";
  const int64_t end = log_bytes(s);
  {
    // The block closes the stream, so the line is in the file before the rows below point at it.
    std::ofstream out(log_file(s), std::ios::binary | std::ios::app);
    out << reordered;
  }
  // Offset, length and hash must all fit the handwritten line, or the record would fail its checks
  // when read back.
  ASSERT_TRUE(sqlite::execute_with_values(
      connection, "UPDATE novel_agent_session_log_records SET byte_offset=?,byte_length=?,content_hash=? WHERE position=3",
      {end, static_cast<int64_t>(reordered.size()), sha256_hex(reordered)}));
  // Without this the line would lie past the committed end, and the next writer would cut it off.
  set_log_bytes(s, end + static_cast<int64_t>(reordered.size()));
  ASSERT_TRUE(write(transcript_write(s, turn, entries(3, 4), 5)));
  // Comparing bytes or hashes would have appended a new record here. The unmoved end, and the
  // member order read back below, show that values are compared.
  EXPECT_EQ(log_bytes(s), end + static_cast<int64_t>(reordered.size()));

  auto whole = read_transcript(store(), s, turn);
  ASSERT_TRUE(whole) << whole.error().error_code;
  ASSERT_EQ(whole->entries.size(), 5u);
  EXPECT_EQ(whole->entries[2].dump(), R"("new")");
  EXPECT_EQ(whole->entries[3].dump(), R"({"n":3,"kind":"assistant"})");
}

TEST_F(SessionLog, TranscriptLengthDecidesWhichEntriesRemain) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(TurnLogWrite{store(), s, turn, json::Value("body"), TranscriptWrite{entries(0, 5), 5}}));
  // No entries are given, but length 2 still drops positions 2, 3 and 4 from the index.
  ASSERT_TRUE(write(transcript_write(s, turn, {}, 2)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_log_records WHERE position>=0"), 2);
  // Position 2 alone with length 3: fine now that 0 and 1 are indexed.
  ASSERT_TRUE(write(transcript_write(s, turn, entries(2, 3), 3)));
  // Position 4 alone with length 5 leaves 3 without a record.
  EXPECT_EQ(code_of(write(transcript_write(s, turn, entries(4, 5), 5))), "novel_agent_session_transcript_incomplete");
  // Length 0 empties the transcript only; the body at position -1 is not part of it and still
  // reads back.
  ASSERT_TRUE(write(transcript_write(s, turn, {}, 0)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_log_records WHERE position>=0"), 0);
  auto body = read_turn_body(store(), s, turn);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->value.dump(), R"("body")");
}

// The completeness check judges from the turn's last held position; here it is held against
// the full count of the turn's rows after the write, over seeded writes of every shape
// (appends, rewrites, gaps, cuts), the store's rows checked after each one.
TEST_F(SessionLog, CompletenessFromTheHeldEndAgreesWithCountingTheRowsOnSeededWrites) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  // The fixed seed repeats the same writes on each run with the same standard library.
  std::mt19937 random(20261219);
  // Model of the positions the store should hold. It changes only after a write that succeeded.
  std::set<int64_t> held;
  int refused = 0;
  for (int step = 0; step < 600; ++step) {
    const int64_t end = held.empty() ? 0 : *held.rbegin() + 1;
    // Between 0 and three past the held end, so a write may cut, keep or extend the transcript.
    const uint64_t length = std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(end) + 3)(random);
    std::vector<TranscriptEntry> list;
    const int shape = std::uniform_int_distribution<int>(0, 3)(random);
    for (int64_t p = 0; p < static_cast<int64_t>(length); ++p) {
      // With end 5 and length 8, shape 0 takes 5, 6 and 7; shape 2 takes 5 and 7 and leaves 6 out;
      // the last shape takes 6 and 7, so 5 is missing. Shape 1 takes each position with a chance
      // of one in four.
      const bool take = shape == 0   ? p >= end                                          // appends
                        : shape == 1 ? std::uniform_int_distribution<int>(0, 3)(random) == 0  // scattered
                        : shape == 2 ? p >= end && p != end + 1                          // a gap past the end
                                     : p + 2 >= static_cast<int64_t>(length);            // the last two
      if (take) list.push_back({p, entry(static_cast<int>(p))});
    }
    // The reference: the rows after the write, counted, must be exactly the length.
    std::set<int64_t> after;
    for (int64_t p : held)
      if (p < static_cast<int64_t>(length)) after.insert(p);
    for (const TranscriptEntry& e : list) after.insert(e.position);
    // Each position in the set is below length, so having length of them means that none is
    // missing. This must be worked out before the write, which moves list away.
    const bool complete = after.size() == length;
    auto written = write(transcript_write(s, turn, std::move(list), length));
    ASSERT_EQ(written.has_value(), complete) << "step " << step;
    if (!complete) {
      EXPECT_EQ(code_of(written), "novel_agent_session_transcript_incomplete");
      ++refused;
    } else {
      held = std::move(after);
    }
    // After a refusal held is still the old set, so this also checks that a refused write was
    // undone in full, cuts included.
    ASSERT_EQ(integer("SELECT COUNT(*) FROM novel_agent_session_log_records WHERE turn_id=? AND position>=0", {turn}),
              static_cast<int64_t>(held.size()));
    ASSERT_EQ(transcript_end(connection, turn).value(), held.empty() ? 0 : *held.rbegin() + 1);
  }
  // Guards the test itself: over 50 of the 600 writes must be refused and over 100 accepted, or
  // one outcome was barely tried.
  EXPECT_GT(refused, 50);
  EXPECT_LT(refused, 500);
}

TEST_F(SessionLog, RecordSizeLimitIsSixteenMebibytesWithTheLineFeed) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  // {"turnId":"<36>","position":-1,"value":"<text>"} and a line feed.
  const std::string frame = R"({"turnId":")" + turn + R"(","position":-1,"value":""})" "\n";
  // The frame is 75 bytes with its line feed and a 36-character turn id. Plain letters take one
  // byte each in JSON, so the record lands exactly on the limit, and one letter more goes over it.
  const size_t fill = kMaxRecordBytes - frame.size();
  ASSERT_TRUE(write(body_write(s, turn, json::Value(std::string(fill, 'a')))));
  EXPECT_EQ(log_bytes(s), static_cast<int64_t>(kMaxRecordBytes));
  auto body = read_turn_body(store(), s, turn);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->byte_length, static_cast<int64_t>(kMaxRecordBytes));
  EXPECT_EQ(code_of(write(body_write(s, turn, json::Value(std::string(fill + 1, 'b'))))),
            "novel_agent_session_log_record_too_large");
  EXPECT_EQ(log_bytes(s), static_cast<int64_t>(kMaxRecordBytes));
}

TEST_F(SessionLog, ReadBackRefusesDamagedOrMisplacedRecords) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(TurnLogWrite{store(), s, turn, json::Value("body"), TranscriptWrite{entries(0, 6), 6}}));

  struct Damage {
    const char* sql;
    const char* code;
  };
  // A wrong hash, an offset past the end of this small log, an offset that is no integer, and no
  // row at all each have to give their own code or share the index one.
  const Damage cases[] = {
      {"UPDATE novel_agent_session_log_records SET content_hash='0' WHERE position=-1",
       "novel_agent_session_log_checksum_mismatch"},
      {"UPDATE novel_agent_session_log_records SET byte_offset=100000 WHERE position=-1",
       "novel_agent_session_log_index_invalid"},
      {"UPDATE novel_agent_session_log_records SET byte_offset=1.5 WHERE position=-1",
       "novel_agent_session_log_index_invalid"},
      {"DELETE FROM novel_agent_session_log_records WHERE position=-1", "novel_agent_session_log_body_missing"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.sql);
    // Each damage is undone before the next case. ROLLBACK TO keeps the savepoint open, so RELEASE
    // has to follow.
    exec("SAVEPOINT damage");
    exec(d.sql);
    EXPECT_EQ(code_of(read_turn_body(store(), s, turn)), d.code);
    exec("ROLLBACK TO damage");
    exec("RELEASE damage");
  }
  ASSERT_TRUE(read_turn_body(store(), s, turn));

  // The row of position 5 pointing at the (intact) record of position 4.
  exec("UPDATE novel_agent_session_log_records SET (byte_offset,byte_length,content_hash)="
       "(SELECT byte_offset,byte_length,content_hash FROM novel_agent_session_log_records WHERE position=4) "
       "WHERE position=5");
  // Hash and range are fine, since row 5 now describes a whole record. Only the position written
  // inside that record, 4, gives the mismatch away.
  EXPECT_EQ(code_of(read_transcript(store(), s, turn)), "novel_agent_session_log_identity_mismatch");
}

TEST_F(SessionLog, PagesReadBackwardsUnderLimitAndBudget) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(transcript_write(s, turn, entries(0, 250), 250)));

  // Even a budget of 0 bytes yields the newest entry, so a caller paging backwards moves on with
  // each page.
  auto one = read_transcript_page(store(), s, turn, std::nullopt, 1, 0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0], entry(249));
  EXPECT_EQ(one->oldest_position, 249);

  std::vector<size_t> sizes;
  // The upper bound is exclusive and unset for the newest page. Passing back each oldest_position
  // gives 249 to 150, 149 to 50 and 49 to 0, and position 0 ends the loop.
  std::optional<int64_t> before;
  do {
    auto page = read_transcript_page(store(), s, turn, before, kTranscriptPageLimit, kTranscriptPageBytes);
    ASSERT_TRUE(page);
    sizes.push_back(page->entries.size());
    before = page->oldest_position;
  } while (*before != 0);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  auto whole = read_transcript(store(), s, turn);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->entries.size(), 250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(whole->entries[i], entry(i)) << i;

  // A page below position 0 is empty and does not need the log at all.
  fs::remove(log_file(s));
  auto empty = read_transcript_page(store(), s, turn, 0, 100, kTranscriptPageBytes);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->oldest_position, 0);
}

TEST_F(SessionLog, ByteBudgetLeavesLargeOlderEntriesForTheNextPage) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(transcript_write(
      s, turn, {{0, json::Value(std::string(200000, 'o'))}, {1, json::Value(std::string(100000, 'n'))}}, 2)));
  // The limit of 100 entries is far off, so the byte budget decides: the newer 100000 letters go
  // in, and the older 200000 wait. The next page returns that entry alone.
  auto newer = read_transcript_page(store(), s, turn, std::nullopt, 100, kTranscriptPageBytes);
  ASSERT_TRUE(newer);
  ASSERT_EQ(newer->entries.size(), 1u);
  EXPECT_EQ(newer->oldest_position, 1);
  auto older = read_transcript_page(store(), s, turn, newer->oldest_position, 100, kTranscriptPageBytes);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->entries.size(), 1u);
  EXPECT_EQ(older->entries[0].as_string()->size(), 200000u);

  // A transcript whose position 0 is not indexed reads as the entries it has.
  std::string gaps = add_turn(s, 2);
  ASSERT_TRUE(write(transcript_write(s, gaps, entries(0, 4), 4)));
  // A write would refuse this gap as incomplete, so the row is deleted by hand. Reading does not
  // ask for completeness.
  exec("DELETE FROM novel_agent_session_log_records WHERE turn_id='" + gaps + "' AND position=0");
  auto partial = read_transcript(store(), s, gaps);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->entries, (std::vector<json::Value>{entry(1), entry(2), entry(3)}));
}

// A writer killed after appending its records but before its transaction commits: readers see
// exactly the committed records, and the next writer cuts the dead tail off first.
TEST_F(SessionLog, WriterKilledBetweenAppendAndCommitLeavesOnlyCommittedRecords) {
  std::string s = add_session();
  std::string turn = add_turn(s);
  ASSERT_TRUE(write(TurnLogWrite{store(), s, turn, json::Value("body"), TranscriptWrite{entries(0, 3), 3}}));
  const int64_t committed = log_bytes(s);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own connection; the parent's is never touched here.
    auto opened = sqlite::Connection::open(database_path, SQLITE_OPEN_READWRITE);
    // _exit skips destructors and exit handlers, which in the child would act on state copied from
    // the parent. Each step has its own exit code, so a failure names the step.
    if (!opened) ::_exit(2);
    sqlite::Connection c = std::move(*opened);
    (void)c.set_busy_timeout(5000);
    // write_turn_log needs an open transaction; this one never commits. Foreign keys are a setting
    // of each SQLite connection, so the child turns them on itself.
    if (!c.exec("PRAGMA foreign_keys=ON") || !c.exec("BEGIN IMMEDIATE")) ::_exit(3);
    std::vector<TranscriptEntry> more;
    for (int i = 0; i < 6; ++i) more.push_back({i, json::Value("rewritten " + std::to_string(i))});
    auto written = write_turn_log(TurnLogWrite{LogStore{c, *logs}, s, turn, json::Value("new body"),
                                               TranscriptWrite{std::move(more), 6}});
    if (!written) ::_exit(4);
    ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // SIGKILL cannot be caught, so no cleanup or rollback ran in the child. A normal exit would mean
  // that it failed before reaching the kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exit " << WEXITSTATUS(status);

  // The appended bytes reached the file, but nothing points at them.
  EXPECT_GT(static_cast<int64_t>(fs::file_size(log_file(s))), committed);
  EXPECT_EQ(log_bytes(s), committed);
  auto body = read_turn_body(store(), s, turn);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->value.dump(), R"("body")");
  auto transcript = read_transcript(store(), s, turn);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->entries, (std::vector<json::Value>{entry(0), entry(1), entry(2)}));

  // The next write starts at the committed end.
  ASSERT_TRUE(write(transcript_write(s, turn, entries(3, 4), 4)));
  // Position 3 starts exactly where the committed part ended, so the dead tail was cut off before
  // the append.
  EXPECT_EQ(integer("SELECT byte_offset FROM novel_agent_session_log_records WHERE position=3"), committed);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(log_file(s))), log_bytes(s));
  auto after = read_transcript(store(), s, turn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entries.size(), 4u);
}

}  // namespace
}  // namespace data::agent_session
