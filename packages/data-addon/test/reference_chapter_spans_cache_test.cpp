// The reference chapter spans cache: prepareChapter through the whole request path, the
// stale-row rules, shared read, the vector digest, and the clearing of the candidate tables,
// which change only inside SQLite transactions.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/shared_read_mode.h"
#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "references/chapter_spans_cache.h"
#include "references/source_windows.h"
#include "references/spans.h"
#include "session/project_context.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

// Both ids are UUIDs in lower case, and the case matters: the tests below spell the first one in
// capitals and expect reference_candidate_cache_invalid.
constexpr std::string_view kWork = "0b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d";
constexpr std::string_view kOtherWork = "1b9f3c52-8f0e-4f36-9d55-1f3c2a4b5c6d";
const std::string kWorkId(kWork);
// The file name starts with the work id and a slash. The expected window ids are computed from
// this same name, so requests and expectations have to share it.
const std::string kFile = kWorkId + "/0001-storm.md";
// The text has to split into more than one span, and its heading "# The Storm" is 11 bytes long,
// which is where the first span is expected to end. Editing it can break both checks.
const std::string kText =
    "# The Storm\n\nRain fell on the harbour all night. Nobody slept.\n\nAt dawn the boats were gone, "
    "every one of them, and the quay stood empty.\n\n* * *\n\nMara walked the shore until noon.";

// Builds the input of a prepareChapter request for kFile. The text goes through json::Value, so
// its newlines and quotes are escaped; the hash and the extra members are pasted in raw, and extra
// has to bring its own leading comma. The hash is a label picked by the test and is not computed
// from the text, so one text can be sent under two hashes.
std::string prepare_input(std::string_view work, const std::string& text, const std::string& hash,
                          const std::string& extra = "") {
  return R"({"sourceWorkId":")" + std::string(work) + R"(","fileName":")" + kFile + R"(","content":)" +
         json::Value(text).dump() + R"(,"contentHash":")" + hash + "\"" + extra + "}";
}

// The row of the chapter as "hash|spans_json|digest", or "none".
std::string row_of(sqlite::Connection& db, const std::string& file = kFile) {
  // The lookup goes by file name alone, which is enough because the names used here begin with the
  // work id. A NULL digest is spelt out as the word NULL, so the third column can be read as text
  // like the others.
  auto s = db.prepare(
      "SELECT content_hash, spans_json, coalesce(vector_digest,'NULL') FROM reference_candidate_chapter_spans "
      "WHERE chapter_file_name = ?");
  EXPECT_TRUE(s);
  EXPECT_TRUE(sqlite::bind_values(*s, {SqlValue(file)}));
  if (!s->step().value_or(false)) return "none";
  return *s->column_text(0) + "|" + *s->column_text(1) + "|" + *s->column_text(2);
}

// The table name is joined into the SQL because SQLite cannot bind an identifier, so pass fixed
// names. A count that cannot be read comes back as -1, which no expectation matches.
int64_t count_rows(sqlite::Connection& db, std::string_view table) {
  auto s = db.prepare("SELECT count(*) FROM " + std::string(table));
  EXPECT_TRUE(s && s->step().value_or(false));
  return s->column_int64(0).value_or(-1);
}

// Sends prepareChapter as a complete JSON request through one session, while db_, a second
// connection to the same database file, looks at the stored rows and tampers with them from
// outside that session.
class PrepareChapterThroughExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    install_modules();
    // The open request comes first because it creates the database: the connection opened next
    // lacks SQLITE_OPEN_CREATE and would fail on a missing file.
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    auto opened = sqlite::Connection::open(tmp_ / "novel.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    // The session and db_ use the same file, so one may meet the other's lock. With this timeout
    // db_ waits up to ten seconds before it gives up with a busy error.
    ASSERT_TRUE(db_.set_busy_timeout(10000));
  }
  // Wraps a bare command in the envelope that names this project's database as its scope, and
  // returns the raw reply text.
  std::string run(const std::string& command) {
    return execute_with_retry(session_.state(), R"({"scope":)" + scope_ + R"(,"command":)" + command + "}", std::nullopt);
  }
  // Nests the input in three objects: the source command, its referenceCache action and the
  // prepareChapter operation. The three braces at the end close them again.
  json::Value prepare(const std::string& input) {
    return test::parse_json(run(R"({"operation":"source","action":{"operation":"referenceCache","input":)"
                                R"({"operation":"prepareChapter","input":)" +
                                input + "}}}"));
  }
  // The reply's value, checked for success.
  json::Value value_of(const std::string& input) {
    // The check is not fatal. A failed request is recorded with its full reply, and a reply
    // without a value yields a default json::Value.
    json::Value reply = prepare(input);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    return reply.get("value") ? *reply.get("value") : json::Value();
  }
  // The reply's error code, or the whole reply when it has none.
  std::string error_of(const std::string& input) {
    json::Value reply = prepare(input);
    const json::Value* code = reply.get("errorCode");
    return code && code->as_string() ? *code->as_string() : reply.dump();
  }
  // Condenses the outcome to "cacheHit/cacheWritten": "true/false" was served from the row,
  // "false/true" was built and stored, and "false/false" was built without being stored.
  static std::string flags(const json::Value& v) {
    return v.get("cacheHit")->dump() + "/" + v.get("cacheWritten")->dump();
  }
  // Takes the reply by value, so removing the flags leaves the caller's copy whole. What remains
  // has to be the same text whether the chapter was built or read back.
  static std::string without_flags(json::Value v) {
    v.as_object()->shift_remove("cacheHit");
    v.as_object()->shift_remove("cacheWritten");
    return v.dump();
  }

  // The order of these members matters. scope_ is initialised from tmp_, and destruction runs in
  // reverse, so db_ and session_ are gone before the directory is.
  test::TestTmpDir tmp_;
  std::string scope_ = test::project_scope(tmp_ / "novel.sqlite");
  test::FamilySession session_;
  sqlite::Connection db_;
};

// The prepared chapter as first built, from initializer lists.
json::Value prepared_by_lists(std::string_view file, const spans::PreparedSplit& split) {
  // The expected reply is put together separately from build_prepared_chapter, with the members in
  // the order spans, windows, windowIds, because the tests compare dumps as text.
  json::Array spans_out, windows, ids;
  for (const spans::PreparedSpan& s : split.spans)
    spans_out.push_back(json::Value(json::Object{{"charStart", json::Value(s.start)},
                                                 {"charEnd", json::Value(s.end)},
                                                 {"estimatedTokens", json::Value(s.tokens)}}));
  for (uint64_t count : split.windows) windows.push_back(json::Value(count));
  // The ids are taken from validate_window_layout, so this helper checks how the reply is
  // assembled and not how an id is spelt. CachesAndServesTheSameSpans compares the ids with
  // join_window_segments. An invalid layout would fail here in value().
  std::vector<std::string> window_ids = source_index::validate_window_layout(file, split.spans, split.windows).value();
  for (std::string& id : window_ids) ids.push_back(json::Value(std::move(id)));
  return json::Value(json::Object{{"spans", json::Value(std::move(spans_out))},
                                  {"windows", json::Value(std::move(windows))},
                                  {"windowIds", json::Value(std::move(ids))}});
}

TEST(PreparedChapterReply, AppendedMembersEqualTheListBuiltReply) {
  // A fixed seed gives the same hundred layouts on every run, so the round number printed by a
  // failure is enough to find it again.
  std::mt19937_64 rng(23);
  for (int round = 0; round < 100; ++round) {
    spans::PreparedSplit split;
    uint64_t at = 0;
    // Draws 0 to 49 spans, so a chapter without spans is a possible layout too.
    for (size_t i = rng() % 50; i > 0; --i) {
      // Spans ascend without overlapping: a gap of 0 to 2, then a length of 1 to 2000. With at =
      // 10 and remainders 2 and 5, the span is 12 to 18.
      const uint64_t start = at + rng() % 3, end = start + 1 + rng() % 2000;
      split.spans.push_back({start, end, 1 + rng() % 256});
      at = end;
    }
    // Deals the spans out to windows of one to three, and the min trims the last one. With 5 spans
    // and draws of 3 and 3 the windows are 3 and 2, so the counts add up to the number of spans.
    for (size_t left = split.spans.size(); left > 0;) {
      split.windows.push_back(std::min<uint64_t>(left, 1 + rng() % 3));
      left -= split.windows.back();
    }
    auto built = cache::build_prepared_chapter(kFile, split);
    ASSERT_TRUE(built);
    const json::Value expected = prepared_by_lists(kFile, split);
    EXPECT_EQ(built->dump(), expected.dump()) << round;
    EXPECT_EQ(*built, expected) << round;
  }
  // One span with a window that claims two: a layout that does not add up is refused with an error
  // code.
  EXPECT_EQ(cache::build_prepared_chapter(kFile, {{{0, 4, 1}}, {2}}).error().error_code,
            "reference_candidate_window_layout_invalid");
}

TEST_F(PrepareChapterThroughExecute, CachesAndServesTheSameSpans) {
  // The same text and hash are sent twice. The first request builds and stores the chapter, the
  // second finds the row, and apart from the flags the two replies must not differ.
  json::Value first = value_of(prepare_input(kWork, kText, "h1"));
  EXPECT_EQ(flags(first), "false/true");
  json::Value second = value_of(prepare_input(kWork, kText, "h1"));
  EXPECT_EQ(flags(second), "true/false");
  EXPECT_EQ(without_flags(first), without_flags(second));
  std::vector<std::string> keys;
  for (const auto& m : *first.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"spans", "windows", "windowIds", "cacheHit", "cacheWritten"}));

  // The row is the splitter's stored form of this text, and the ids are those of its windows.
  spans::PreparedSplit split = spans::prepare_chapter_spans(kText).value();
  // With a single span the checks of window grouping below would prove little.
  ASSERT_GT(split.spans.size(), 1u);
  EXPECT_EQ(row_of(db_), "h1|" + spans::serialize_stored_prepared(split) + "|NULL");
  auto stored = spans::deserialize_stored_prepared(spans::serialize_stored_prepared(split)).value();
  EXPECT_TRUE(spans::check_prepared_spans(kText, stored, true).value());
  const json::Array& ids = *first.get("windowIds")->as_array();
  ASSERT_EQ(ids.size(), split.windows.size());
  // next runs on across the windows, because split.windows holds counts and not positions. For
  // windows {2, 1} the first takes spans 0 and 1, the second span 2.
  size_t next = 0;
  for (size_t w = 0; w < split.windows.size(); ++w) {
    std::vector<source::Segment> segments;
    for (uint64_t k = 0; k < split.windows[w]; ++k, ++next)
      segments.push_back({split.spans[next].start, split.spans[next].end});
    EXPECT_EQ(*ids[w].as_string(), source_index::join_window_segments(kFile, segments));
  }
  // The first span is the heading alone, bytes 0 to 11, without the blank line after it.
  const json::Value& span0 = (*first.get("spans")->as_array())[0];
  EXPECT_EQ(span0.dump(), R"({"charStart":0,"charEnd":11,"estimatedTokens":)" + std::to_string(split.spans[0].tokens) + "}");

  // cache false neither reads nor writes, also with a row of another hash in place.
  EXPECT_EQ(flags(value_of(prepare_input(kWork, kText, "h1", R"(,"cache":false)"))), "false/false");
  EXPECT_EQ(flags(value_of(prepare_input(kWork, kText, "h2", R"(,"cache":false)"))), "false/false");
  EXPECT_EQ(row_of(db_).substr(0, 3), "h1|");

  // A changed hash replaces the row, and the new row carries no vector digest.
  ASSERT_EQ(cache::record_chapter_vector_digest(db_, {kWorkId, kFile, "h1", std::string(64, 'a')}).value(), 1);
  // row_of puts the digest last, so the final 64 characters of the string are the digest just
  // recorded.
  EXPECT_EQ(row_of(db_).substr(row_of(db_).size() - 64), std::string(64, 'a'));
  EXPECT_EQ(flags(value_of(prepare_input(kWork, kText, "h2"))), "false/true");
  // The text is unchanged, so the stored spans are the same as before; the hash is new and the
  // digest is back to NULL. A digest that survived here would be tied to a hash it was not
  // recorded for.
  EXPECT_EQ(row_of(db_), "h2|" + spans::serialize_stored_prepared(split) + "|NULL");
  EXPECT_EQ(count_rows(db_, "reference_candidate_chapter_spans"), 1);
}

// Through the request path, the spans, windows and window ids of chapters that are hard to
// count (windows filled to their last token, multi-byte text, CRLF line ends, a word longer
// than a span) are those of the split whose every window is recounted whole.
TEST_F(PrepareChapterThroughExecute, RepliesEqualTheSplitOfWholeRecounts) {
  // The lambda hands the splitter an ordinary callable that returns the shared counter's own
  // numbers, so a difference between the two splits comes from the way of counting and not from
  // the tokenizer.
  const spans::TokenCounter whole = [](std::string_view text) { return spans::shared_token_counter()(text); };
  // The most words of "fog" that fit in one window after the first block: with one word
  // more, the second block opens the next window.
  const std::string first = "The harbour lay still.";
  // The length is found by trial and not written down, so the test follows kMaxTokens if that
  // changes. The trial joins the two blocks with one newline.
  std::string fog = "fog";
  while (*spans::shared_token_counter()(first + "\n" + fog + " fog") <= spans::kMaxTokens) fog += " fog";
  // Whole copies of a 45-letter word are added until 2500 bytes are reached, which takes 56 copies
  // or 2520 bytes, with no space or punctuation to split at.
  std::string long_word;
  while (long_word.size() < 2500) long_word += "Pneumonoultramicroscopicsilicovolcanoconiosis";
  std::string multi_byte, crlf;
  for (int i = 0; i < 30; ++i) {
    // Mixes a precomposed é with an e plus combining accent, Japanese text, and characters outside
    // the Basic Multilingual Plane. Bytes, code points and UTF-16 units all give different counts
    // here, so confusing them would show up in the spans.
    multi_byte += "Zürich, naïve café \u00e9t\u00e9 e\u0301 \u591C\u304C\u660E\u3051\u3002 \U0001F30A \U0001D49C! ";
    crlf += "A line of the first paragraph,\r\n";
  }
  const std::vector<std::string> texts = {
      first + "\n\n" + fog + "\n\n" + first + "\n\n" + fog + " fog",
      multi_byte + "\n\n" + multi_byte,
      "# Title\r\n\r\n" + crlf + "\r\n" + crlf + "\r\n\r\nlast\r\n",
      "before\n\n" + long_word + "\n\nafter " + long_word.substr(0, 700) + " end",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const spans::PreparedSplit recounted = spans::prepare_chapter_spans(texts[i], whole).value();
    // In the first text the opening sentence and fog exactly fill one window, giving 2. The
    // sentence then stands alone because one word more no longer fits beside it, giving 1 and 1.
    // Other counts would mean that the text misses the limit it was built to hit.
    if (i == 0) {
      EXPECT_EQ(recounted.windows, (std::vector<uint64_t>{2, 1, 1}));  // the edges were met
    }
    // Each text gets a hash of its own, t0 to t3, because all four share one file name. Under a
    // repeated hash the row of the previous text would be a candidate for a hit.
    const json::Value reply = value_of(prepare_input(kWork, texts[i], "t" + std::to_string(i)));
    EXPECT_EQ(without_flags(reply), prepared_by_lists(kFile, recounted).dump());
  }
}

TEST_F(PrepareChapterThroughExecute, StaleRowsAreRebuiltSilently) {
  ASSERT_EQ(flags(value_of(prepare_input(kWork, kText, "h1"))), "false/true");
  const std::string good = row_of(db_);
  spans::PreparedSplit split = spans::prepare_chapter_spans(kText).value();
  spans::PreparedSplit uneven = split;
  // The last window now claims one span more than the chapter has.
  uneven.windows.back() += 1;
  spans::PreparedSplit miscounted = split;
  // Picks a count that is sure to be wrong yet still positive: 1 becomes 2, and any other value
  // becomes 1.
  miscounted.spans[0].tokens = miscounted.spans[0].tokens == 1 ? 2 : 1;
  struct Case {
    std::string name;
    std::string spans_json;
    std::string extra;
    std::string flags;
  };
  // The last two cases store the same wrong count. With recounting, the row is found out and
  // rebuilt; with recountTokens false it is served as it stands.
  const std::vector<Case> cases = {
      {"not JSON", "{\"spans\":", "", "false/true"},
      {"window counts that do not add up", spans::serialize_stored_prepared(uneven), "", "false/true"},
      {"spans past the text", R"({"spans":[[0,99999,1]],"windows":[1]})", "", "false/true"},
      {"a wrong token count, recounted", spans::serialize_stored_prepared(miscounted), "", "false/true"},
      {"a wrong token count, not recounted", spans::serialize_stored_prepared(miscounted), R"(,"recountTokens":false)",
       "true/false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No WHERE clause is needed, as the table holds a single row. The hash stays h1, so the spans
    // themselves have to give the row away.
    auto set = sqlite::execute_with_values(db_, "UPDATE reference_candidate_chapter_spans SET spans_json = ?",
                                           {SqlValue(c.spans_json)});
    ASSERT_TRUE(set);
    json::Value reply = value_of(prepare_input(kWork, kText, "h1", c.extra));
    EXPECT_EQ(flags(reply), c.flags);
    // A rebuild must restore the very row that was first stored, while a hit must leave the
    // altered one in place.
    EXPECT_EQ(row_of(db_), c.flags == "true/false" ? "h1|" + c.spans_json + "|NULL" : good);
  }
}

TEST_F(PrepareChapterThroughExecute, RefusalsAndUnstoredChapters) {
  // The first id is kWork in capitals, the second is no UUID at all.
  for (std::string_view work : {std::string_view("0B9F3C52-8F0E-4F36-9D55-1F3C2A4B5C6D"), std::string_view("w")}) {
    EXPECT_EQ(error_of(prepare_input(work, kText, "h1")), "reference_candidate_cache_invalid");
  }
  // Here the content and its hash are missing, so the request is refused as malformed, with a
  // different code from that of a bad work id.
  EXPECT_EQ(error_of(R"({"sourceWorkId":")" + kWorkId + R"(","fileName":"f"})"), "local_data_invalid_request");
  EXPECT_EQ(count_rows(db_, "reference_candidate_chapter_spans"), 0);

  // More than 100,000 spans: answered, never stored.
  std::string huge;
  // The loop includes 100000 itself, so it adds 100,001 one-letter paragraphs, one span each and
  // one more than may be stored.
  for (int i = 0; i <= 100000; ++i) huge += "a\n\n";
  json::Value reply = value_of(prepare_input(kWork, huge, "h1"));
  EXPECT_EQ(flags(reply), "false/false");
  EXPECT_EQ(reply.get("spans")->as_array()->size(), 100001u);
  EXPECT_EQ(count_rows(db_, "reference_candidate_chapter_spans"), 0);
}

// A prepareChapter killed between the stale row's delete and the new row's commit leaves the
// old row as it was.
#ifdef FABLEWICK_FAILPOINTS
TEST_F(PrepareChapterThroughExecute, KilledRebuildKeepsTheOldRow) {
  ASSERT_EQ(flags(value_of(prepare_input(kWork, kText, "h1"))), "false/true");
  const std::string before = row_of(db_);
  for (const char* point : {"chapter_spans_cache.before_write", "chapter_spans_cache.before_commit"}) {
    SCOPED_TRACE(point);
    EXPECT_TRUE(crash_harness::killed_at({point, 0}, [&] {
      // The request runs on a session created inside the callback and not on session_, because
      // SQLite does not allow an open connection to be carried across a fork.
      test::FamilySession session;
      return execute_with_retry(session.state(),
                                R"({"scope":)" + scope_ +
                                    R"(,"command":{"operation":"source","action":{"operation":"referenceCache","input":)"
                                    R"({"operation":"prepareChapter","input":)" +
                                    prepare_input(kWork, kText + "\n\nMore.", "h2") + "}}}}",
                                std::nullopt)
                 .starts_with(R"({"ok":true)");
    }));
    // db_ belongs to the surviving process, so it sees what is really in the file. The delete was
    // never committed and must not show.
    EXPECT_EQ(row_of(db_), before);
  }
  // The same request now goes through, so the killed attempts left nothing behind that blocks a
  // rebuild.
  EXPECT_EQ(flags(value_of(prepare_input(kWork, kText + "\n\nMore.", "h2"))), "false/true");
}
#endif

// Calls the cache functions directly on the project store's connection, without the request layer,
// so that a test can open, roll back and inspect transactions itself.
class CandidateTables : public ::testing::Test {
 protected:
  void SetUp() override {
    request::DataScope scope{request::DataScope::Project{tmp_ / "project.sqlite"}};
    auto opened = open_project_store(scope, true);
    ASSERT_TRUE(opened) << opened.error().error_code;
    // The context exists only once the store has opened, hence the optional. If the assertion
    // above fails, GoogleTest skips the test body, so db() is not reached with an empty holder.
    holder_.emplace(std::move(*opened));
  }
  sqlite::Connection& db() { return holder_->connection; }
  // The text is kText for every chapter, so passing another hash is all it takes to make a stored
  // row stale.
  cache::PrepareChapter chapter(std::string_view work, const std::string& file, const std::string& hash = "h1") {
    return cache::PrepareChapter{std::string(work), file, kText, hash};
  }
  // Two works, each with two chapters of spans, a selection, and windows of two identities
  // in the first chapter (one of them also in the second).
  void seed() {
    // Each work adds two span rows, one selection and three windows, so counts() reads "4/2/6"
    // afterwards. A failed ASSERT in here returns from seed alone and does not end the calling
    // test.
    for (std::string_view work : {kWork, kOtherWork}) {
      const std::string w(work);
      for (const std::string& file : {w + "/a.md", w + "/b.md"})
        ASSERT_TRUE(cache::load_or_build_chapter_spans(db(), chapter(work, file)));
      ASSERT_TRUE(sqlite::execute_with_values(
          db(),
          "INSERT INTO reference_candidate_selections (source_work_id, source_hash, lexical_locale, "
          "selected_chapter_ids_json, payload_json, updated_at) VALUES (?, 'h', 'en', '[]', '{}', 0)",
          {SqlValue(w)}));
      ASSERT_TRUE(source_index::insert_window_row(
          db(), w,
          {{"identity-b", w + "/a.md", "h", {}, 0},
           {"identity-a", w + "/a.md", "h", {}, 0},
           {"identity-a", w + "/b.md", "h", {}, 0}}));
    }
  }
  // Gives the row counts as spans/selections/windows, over both works together.
  std::string counts() {
    return std::to_string(count_rows(db(), "reference_candidate_chapter_spans")) + "/" +
           std::to_string(count_rows(db(), "reference_candidate_selections")) + "/" +
           std::to_string(count_rows(db(), "reference_identity_source_windows"));
  }
  // Declared before holder_, so the store is closed before its directory is destroyed.
  test::TestTmpDir tmp_;
  std::optional<ProjectContext> holder_;
};

TEST_F(CandidateTables, InvalidateAndClearInsideTheCallersTransaction) {
  seed();
  ASSERT_EQ(counts(), "4/2/6");
  const std::string a = kWorkId + "/a.md";
  // Keeping the identity windows: the chapter's spans and the work's selection go.
  EXPECT_TRUE(cache::invalidate_chapter_caches(db(), {kWorkId, a, true}).value().empty());
  EXPECT_EQ(counts(), "3/1/6");
  // Not keeping them: the chapter's windows go too, each identity named once.
  auto ids = cache::invalidate_chapter_caches(db(), {kWorkId, a, false}).value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"identity-a", "identity-b"}));
  // Two of the six windows are gone, both from a.md. The identity-a window of b.md stays, though
  // its identity was among those returned. The spans and the selection had already been removed by
  // the first call.
  EXPECT_EQ(counts(), "3/1/4");

  // Inside a transaction the caller rolls back, nothing is lost.
  ASSERT_TRUE(db().exec("BEGIN"));
  // Takes the rest of the first work, one span row and one window, so "3/1/4" becomes "2/1/3"
  // until the rollback.
  ASSERT_TRUE(reference_cache::clear_candidate_tables(db(), kWorkId));
  EXPECT_EQ(counts(), "2/1/3");
  ASSERT_TRUE(db().exec("ROLLBACK"));
  EXPECT_EQ(counts(), "3/1/4");

  ASSERT_TRUE(reference_cache::clear_candidate_tables(db(), std::string(kOtherWork)));
  EXPECT_EQ(counts(), "1/0/1");
  // A refused id must remove nothing, which the unchanged counts after the loop confirm. Clearing
  // every work is asked for with nullopt, as at the end of this test.
  for (const std::string& bad : {std::string("0B9F3C52-8F0E-4F36-9D55-1F3C2A4B5C6D"), std::string("")}) {
    EXPECT_EQ(reference_cache::clear_candidate_tables(db(), bad).error().error_code, "reference_candidate_cache_invalid");
    EXPECT_EQ(cache::invalidate_chapter_caches(db(), {bad, a, false}).error().error_code,
              "reference_candidate_cache_invalid");
  }
  EXPECT_EQ(counts(), "1/0/1");
  ASSERT_TRUE(reference_cache::clear_candidate_tables(db(), std::nullopt));
  EXPECT_EQ(counts(), "0/0/0");
}

TEST_F(CandidateTables, VectorDigests) {
  const std::string a = kWorkId + "/a.md";
  ASSERT_TRUE(cache::load_or_build_chapter_spans(db(), chapter(kWork, a)));
  const std::string digest(64, 'f');
  // result holds either the number of rows changed or the error code, so that one comparison
  // serves both outcomes.
  struct Case {
    cache::ChapterVectorDigest input;
    std::string result;
  };
  // A malformed digest or work id is an error, whereas a well-formed digest for a stale hash or an
  // unknown chapter just changes 0 rows. The case that succeeds comes last, and its digest is
  // checked after the loop.
  const std::vector<Case> cases = {
      {{kWorkId, a, "h1", std::string(64, 'F')}, "reference_candidate_cache_invalid"},
      {{kWorkId, a, "h1", std::string(63, 'f')}, "reference_candidate_cache_invalid"},
      {{"0B9F3C52-8F0E-4F36-9D55-1F3C2A4B5C6D", a, "h1", digest}, "reference_candidate_cache_invalid"},
      {{kWorkId, a, "stale", digest}, "0"},
      {{kWorkId, kWorkId + "/none.md", "h1", digest}, "0"},
      {{kWorkId, a, "h1", digest}, "1"},
  };
  for (const Case& c : cases) {
    auto r = cache::record_chapter_vector_digest(db(), c.input);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().error_code, c.result) << c.input.vector_digest;
  }
  EXPECT_TRUE(row_of(db(), a).ends_with("|" + digest));
  // The same content prepared again keeps the digest (a hit changes nothing).
  ASSERT_TRUE(cache::load_or_build_chapter_spans(db(), chapter(kWork, a)));
  EXPECT_TRUE(row_of(db(), a).ends_with("|" + digest));
}

TEST_F(CandidateTables, SharedReadServesValidRowsAndRefusesWrites) {
  const std::string a = kWorkId + "/a.md";
  {
    // The mode lasts as long as this object, so the block ends it before the write below. Inside
    // it a miss is refused with an error, since answering with the cache on would mean storing a
    // row.
    SharedReadModeScope shared;
    auto refused = cache::load_or_build_chapter_spans(db(), chapter(kWork, a));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, "local_data_shared_read_write_refused");
    // Without the cache nothing is written, so shared read may answer.
    cache::PrepareChapter uncached = chapter(kWork, a);
    uncached.cache = false;
    EXPECT_TRUE(cache::load_or_build_chapter_spans(db(), uncached));
  }
  EXPECT_EQ(row_of(db(), a), "none");
  ASSERT_TRUE(cache::load_or_build_chapter_spans(db(), chapter(kWork, a)));  // the exclusive rerun writes it
  SharedReadModeScope shared;
  auto hit = cache::load_or_build_chapter_spans(db(), chapter(kWork, a));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get("cacheHit")->dump(), "true");
  // The stored row has hash h1. Serving it for h2 would be wrong and replacing it is a write, so
  // the request is refused.
  auto stale = cache::load_or_build_chapter_spans(db(), chapter(kWork, a, "h2"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().error_code, "local_data_shared_read_write_refused");
}

TEST_F(CandidateTables, OwnTransactionLeavesTheRowOnAFailureBeforeCommit) {
  const std::string a = kWorkId + "/a.md";
  // Success is nullopt; a failure comes back as text that begins with the error code.
  EXPECT_EQ(cache::with_span_cache_transaction(db(), chapter(kWork, a)), std::nullopt);
  const std::string before = row_of(db(), a);
  ASSERT_NE(before, "none");
  // The new row's insert fails after the stale row was deleted: the delete is undone.
  ASSERT_TRUE(db().exec(
      "CREATE TEMP TRIGGER refuse_spans BEFORE INSERT ON reference_candidate_chapter_spans "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // RAISE(ABORT) undoes the failing insert but not the delete before it, and it leaves the
  // transaction open. Getting the old row back therefore depends on the function's own rollback.
  auto failure = cache::with_span_cache_transaction(db(), chapter(kWork, a, "h2"));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("local_data_sqlite_failed:")) << *failure;
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(row_of(db(), a), before);
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_spans"));
  EXPECT_EQ(*cache::with_span_cache_transaction(db(), chapter("W", a)), "reference_candidate_cache_invalid");
  // The call that failed above succeeds once the trigger is gone, so the failure did not spoil the
  // connection.
  EXPECT_EQ(cache::with_span_cache_transaction(db(), chapter(kWork, a, "h2")), std::nullopt);
  EXPECT_TRUE(row_of(db(), a).starts_with("h2|"));
}

TEST_F(CandidateTables, WindowWritesRollBackWithTheCaller) {
  seed();
  const std::string a = kWorkId + "/a.md", c = kWorkId + "/c.md";
  ASSERT_TRUE(db().exec("BEGIN"));
  // An insert, a rename and a prune all run inside the caller's BEGIN. If one of them committed on
  // its own, the ROLLBACK could not take it back.
  ASSERT_TRUE(source_index::insert_window_row(db(), kWorkId, {{"identity-z", a, "h", {}, 0}}));
  ASSERT_TRUE(source_index::rename_chapter_windows(db(), kWorkId, {{a, c, std::nullopt}}));
  ASSERT_TRUE(source_index::prune_identity_windows(db(), tmp_.path(), kWorkId, {"identity-a"}));
  ASSERT_TRUE(db().exec("ROLLBACK"));
  EXPECT_EQ(counts(), "4/2/6");
  // A rename changes no row count, so the counts alone would miss one that survived. No window may
  // be listed under the new name.
  EXPECT_EQ(source_index::select_window_rows(db(), {kWorkId, std::nullopt, c}).value().size(), 0u);
}

}  // namespace
}  // namespace data
