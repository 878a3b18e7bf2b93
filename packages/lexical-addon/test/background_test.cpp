/*
 * Checks the background frequency tables from the gzip file on disk to the reranked candidate
 * list, along with the logarithm and the collator. The file tests write their own small assets
 * into temporary folders and the rest build tables or text in memory, so no installed asset is
 * needed. Failures are matched by message text, in full or by prefix, so changing an error string
 * in the code breaks these tests. Reads that might block run in a forked child with a time limit.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "background/background.h"
#include "lexical_test_support.h"

namespace lexical {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_gzip;

// The number after the prefix makes every key distinct, and the remainder by 801 keeps values
// within 0 to 800, the range LineFormat accepts. Prefix "w" with count 150 gives w0 to w149 with
// the values 0 to 149.
std::string frequency_lines(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\t" + std::to_string(i % 801) + "\n";
  return out;
}

TEST(BackgroundAsset, GzipMembersSizeLimitAndDamage) {
  const fs::path dir = make_temp_dir();
  // A gzip file may hold several members one after another; a reader that stops at the end of the
  // first would return only "first".
  write_gzip(dir / "two.gz", {"first\n", "second\n"});
  EXPECT_EQ(*read_background_asset(dir / "two.gz"), "first\nsecond\n");

  // The limit is inclusive: exactly this many decompressed bytes are still accepted.
  write_gzip(dir / "exact.gz", {std::string(kBackgroundAssetLimit, 'a')});
  EXPECT_EQ(read_background_asset(dir / "exact.gz")->size(), kBackgroundAssetLimit);
  // One byte more, split over two members so the limit holds across them.
  write_gzip(dir / "over.gz", {std::string(kBackgroundAssetLimit, 'a'), "b"});
  EXPECT_EQ(read_background_asset(dir / "over.gz").error().message(), "reference_lexical_background_asset_too_large");

  testing::write_raw(dir / "plain.gz", "not gzip at all");
  std::string truncated = testing::gzip_member("some text that will be cut");
  // A gzip member ends in a four-byte CRC-32 and a four-byte length. Cutting six bytes leaves the
  // compressed data whole, so only a reader that insists on the full trailer reports this file.
  truncated.resize(truncated.size() - 6);
  testing::write_raw(dir / "cut.gz", truncated);
  std::string corrupt = testing::gzip_member("payload payload payload");
  corrupt[corrupt.size() - 6] ^= 0x55;  // CRC-32 trailer
  testing::write_raw(dir / "crc.gz", corrupt);
  // "missing.gz" is never written: an absent file has to give the same prefix as a damaged one.
  // Only the prefix is compared, since the detail after it depends on the cause.
  for (const char* name : {"plain.gz", "cut.gz", "crc.gz", "missing.gz"}) {
    auto r = read_background_asset(dir / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().message().starts_with("reference_lexical_background_asset_unreadable:")) << r.error().message();
  }
  // The explicit length of 3 keeps the NUL in the path. Passed on as a C string, the name would
  // end at "a" and a different file would be looked up.
  EXPECT_EQ(read_background_asset(std::string("a\0b", 3)).error().message(),
            "reference_lexical_background_asset_unreadable:file name contained an unexpected NUL byte");
  // Invalid UTF-8 becomes U+FFFD, never an error.
  write_gzip(dir / "latin1.gz", {"caf\xE9\n"});
  // Only the lone byte 0xE9 is replaced; the text before it and the newline after it survive.
  EXPECT_EQ(*read_background_asset(dir / "latin1.gz"), "caf\xEF\xBF\xBD\n");
}

// Runs `body` in a child process and returns what it printed, or nothing when it is still
// running after `seconds` (it is killed then): a read that blocks fails the test instead of
// hanging it.
std::optional<std::string> output_within(int seconds, const std::function<std::string()>& body) {
  int pipe_fds[2];
  // A failed pipe gives the same empty result as a hang, so the caller's test fails rather than
  // passes.
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no exit handlers and no further tests; the text in
  // the pipe is all it hands back.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end is closed by now. While it stayed open, read would never
  // report end of file after the child exits.
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The wait starts afresh after each chunk, so `seconds` bounds the silence between chunks
    // rather than the whole run.
    if (::poll(&p, 1, seconds * 1000) <= 0) {  // nothing more within the time: hung
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(pipe_fds[0]);
      return std::nullopt;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // End of file also comes when the child crashes. The caller then gets what was written so far,
    // perhaps an empty string, which does not match the expected message.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(BackgroundAsset, OnlyRegularFilesAreReadAndNothingBlocks) {
  const fs::path fifo = make_temp_dir(), linked = make_temp_dir(), folder = make_temp_dir(), zh = make_temp_dir();
  // Opening a FIFO for reading normally waits until some process opens it for writing. None does
  // here, so a plain open would hang.
  ASSERT_EQ(::mkfifo((fifo / "en.tsv.gz").c_str(), 0600), 0);
  // The link's target decides, not the link itself, so a file type check has to see through it.
  fs::create_symlink(fifo / "en.tsv.gz", linked / "en.tsv.gz");
  fs::create_directory(folder / "en.tsv.gz");
  // The frequency file is a good one, so loading gets past it and reaches the mapping FIFO created
  // next.
  write_gzip(zh / "zh.tsv.gz", {frequency_lines("\xE5\xAD\x97", 200)});
  ASSERT_EQ(::mkfifo((zh / "zh-map.tsv.gz").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* locale;
    fs::path directory;
  } cases[] = {
      {"a FIFO named like the asset", "en", fifo},
      {"a link to that FIFO", "en", linked},
      {"a folder named like the asset", "en", folder},
      {"a FIFO as the Chinese mapping file", "zh", zh},
  };
  for (const auto& c : cases) {
    // The load runs in the child, and its outcome comes back as text because objects built there
    // are not visible in the parent.
    const auto message = output_within(60, [&] {
      auto tables = load_background_tables(c.locale, {c.directory.string()});
      return tables ? std::string("loaded") : tables.error().message();
    });
    ASSERT_TRUE(message.has_value()) << c.name << ": the read blocked";
    EXPECT_EQ(*message, "reference_lexical_background_asset_unreadable:not a regular file") << c.name;
  }
  for (const auto& c : cases) fs::remove_all(c.directory);
}

TEST(BackgroundFrequencies, LineFormat) {
  // The rows pin the grammar: a key of 1 to 500 UTF-16 units, one tab, then digits only with a
  // value from 0 to 800. Leading zeros are allowed, signs, fractions and exponents are not. Empty
  // lines are skipped, so a text of nothing else is "empty" rather than "invalid".
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"Zeit\t563\n", nullptr},
      {"a\t800\r\nb\t0\r\n", nullptr},  // CRLF: the carriage return is trimmed from the value
      {"a\t007\n", nullptr},
      {std::string(500, 'x') + "\t1\n", nullptr},
      {std::string(501, 'x') + "\t1\n", "reference_lexical_background_frequency_invalid"},
      {"a\t801\n", "reference_lexical_background_frequency_invalid"},
      {"a\t-1\n", "reference_lexical_background_frequency_invalid"},
      {"a\t+5\n", "reference_lexical_background_frequency_invalid"},
      {"a\t7.5\n", "reference_lexical_background_frequency_invalid"},
      {"a\t1e2\n", "reference_lexical_background_frequency_invalid"},
      {"a\t1\t2\n", "reference_lexical_background_frequency_invalid"},
      {"a 1\n", "reference_lexical_background_frequency_invalid"},
      {"\t1\n", "reference_lexical_background_frequency_invalid"},
      {"a\t\n", "reference_lexical_background_frequency_invalid"},
      {"a\t1\r\n\r\n", "reference_lexical_background_frequency_invalid"},  // a line of just CR
      {"a\t1\na\t2\n", "reference_lexical_background_frequency_duplicate"},
      {"\n\n\n", "reference_lexical_background_frequency_empty"},
  };
  // The cut to 20 characters keeps the 500-character keys out of the failure output.
  for (const auto& c : cases) {
    auto r = parse_background_frequencies(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 20);
      EXPECT_EQ(r.error().message(), c.error) << c.text.substr(0, 20);
    } else {
      EXPECT_TRUE(r.has_value()) << c.text.substr(0, 20);
    }
  }
  auto t = parse_background_frequencies("Zeit\t563\r\n");
  // File values are hundredths: 563 is stored as 5.63.
  EXPECT_DOUBLE_EQ(t->at("Zeit"), 5.63);
  // 250 supplementary characters are 500 UTF-16 units.
  std::string wide;
  // The key is 1000 bytes of UTF-8 but 500 UTF-16 units, so a limit counted in bytes would wrongly
  // refuse it.
  for (int i = 0; i < 250; ++i) wide += "\U00020000";
  EXPECT_TRUE(parse_background_frequencies(wide + "\t1\n").has_value());
}

TEST(ChineseMapping, LineFormat) {
  auto m = parse_chinese_mapping("\xE8\xAA\xAA\t\xE8\xAF\xB4\nab\tx\n\xE8\xAA\xAA\t\xE8\xAF\xB4\n\U00020000\tz\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 2u);  // the two-letter key is counted and ignored; the repeat is one entry
  EXPECT_EQ(m->at(0x8AAA), "\xE8\xAF\xB4");
  EXPECT_EQ(m->at(0x20000), "z");
  // The ignored line still counts as a line, so this is a valid file with no entries, unlike the
  // blank text below, which is an error.
  EXPECT_TRUE(parse_chinese_mapping("ab\tx\n")->empty());
  EXPECT_EQ(parse_chinese_mapping("a\txyz\n").error().message(), "reference_lexical_chinese_mapping_invalid");
  EXPECT_EQ(parse_chinese_mapping("a\t\n").error().message(), "reference_lexical_chinese_mapping_invalid");
  EXPECT_EQ(parse_chinese_mapping("\n").error().message(), "reference_lexical_chinese_mapping_empty");
}

TEST(BackgroundTables, LanguageSearchAndMapping) {
  const fs::path a = make_temp_dir(), b = make_temp_dir();
  // Two members with different prefixes give 150 + 150 = 300 distinct keys, the size expected
  // below.
  write_gzip(b / "en.tsv.gz", {frequency_lines("w", 150), frequency_lines("v", 150)});
  // Folder `a` is still empty, so the search has to move on to `b`. The region in "en-US" and the
  // trailing slash must not prevent the match.
  auto t = load_background_tables("en-US", {a.string(), b.string() + "/"});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->language, BackgroundLanguage::En);
  EXPECT_EQ(t->frequencies.size(), 300u);

  for (const char* locale : {"xx", "en_US", "eng", ""})
    EXPECT_EQ(load_background_tables(locale, {b.string()})->language, BackgroundLanguage::None) << locale;
  EXPECT_EQ(load_background_tables("en", {})->language, BackgroundLanguage::None);
  // A language whose file is in none of the folders is no error either: the result is simply None.
  EXPECT_EQ(load_background_tables("de", {a.string()})->language, BackgroundLanguage::None);

  // The first folder holding the file wins, even when its file is damaged.
  testing::write_raw(a / "en.tsv.gz", "garbage");
  EXPECT_TRUE(load_background_tables("en", {a.string(), b.string()}).error().message().starts_with(
      "reference_lexical_background_asset_unreadable:"));

  // zh needs zh-map.tsv.gz beside zh.tsv.gz; a copy in a later folder does not count.
  write_gzip(a / "zh.tsv.gz", {frequency_lines("\xE5\xAD\x97", 200)});
  write_gzip(b / "zh-map.tsv.gz", {"\xE8\xAA\xAA\t\xE8\xAF\xB4\n"});
  // The mapping exists in `b`, but the frequency file was found in `a`, so the load fails instead
  // of combining the two folders.
  EXPECT_TRUE(load_background_tables("ZH-Hant-TW", {a.string(), b.string()}).error().message().starts_with(
      "reference_lexical_background_asset_unreadable:"));
  // With both files in one folder the same call succeeds; the tag matches although its language is
  // in capitals.
  write_gzip(a / "zh-map.tsv.gz", {"\xE8\xAA\xAA\t\xE8\xAF\xB4\n"});
  auto zh = load_background_tables("ZH-Hant-TW", {a.string(), b.string()});
  ASSERT_TRUE(zh.has_value());
  EXPECT_EQ(zh->language, BackgroundLanguage::Zh);
  EXPECT_EQ(zh->chinese_map.size(), 1u);
}

// EXPECT_EQ compares doubles exactly, so a result off by one unit in the last place fails.
TEST(PreciseLog10, ExactAtPowersOfTenAndCloseElsewhere) {
  EXPECT_EQ(precise_log10(10), 1.0);
  EXPECT_EQ(precise_log10(100), 2.0);
  EXPECT_EQ(precise_log10(1000), 3.0);
  EXPECT_EQ(precise_log10(1000000), 6.0);
  EXPECT_EQ(precise_log10(1000000000), 9.0);
  // The correctly rounded values (checked against 50-digit decimal arithmetic).
  EXPECT_EQ(precise_log10(2), 0.3010299956639812);
  EXPECT_EQ(precise_log10(3), 0.47712125471966244);
  EXPECT_EQ(precise_log10(7), 0.8450980400142568);
  // The largest 32-bit unsigned value, the top of the range an occurrence count can have.
  EXPECT_EQ(precise_log10(4294967295u), 9.632959861146281);
  EXPECT_EQ(precise_log10(12345), 4.091491094267951);
}

TEST(BackgroundRerank, SelectsByOverRepresentationKeepsInputOrder) {
  BackgroundTables tables;
  tables.language = BackgroundLanguage::En;
  auto cand = [](const char* surface, uint32_t count) {
    LexicalCandidate c;
    c.surface = surface;
    c.label = surface;
    c.occurrence_count = count;
    return c;
  };
  // Scores: a 0.5, b 2.0, c 1.0, d 2.0, e -1.0 (log10 of the count minus the background value).
  tables.frequencies = {{"a", 0.5}, {"b", 0.0}, {"c", 1.0}, {"d", 0.0}, {"e", 1.0}};
  CandidateList list = {cand("a", 10), cand("b", 100), cand("c", 100), cand("d", 100), cand("e", 1)};
  // The limit of 3 takes b and d at 2.0, then c at 1.0 ahead of a at 0.5. The output follows the
  // input order b, c, d, not the score order b, d, c.
  auto out = rerank_by_background(list, 3, tables);
  std::vector<std::string> got;
  for (const auto& c : out) got.push_back(c.surface);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d"}));
  // Only the first 2 x limit are examined: "e" at position 2 with limit 1 is never seen.
  tables.frequencies = {{"a", 5.0}, {"b", 5.0}, {"e", 0.0}};
  // With limit 1 only a and b are scored, each 1 - 5 = -4. The third would reach 3 - 0 = 3 and win
  // if it were examined.
  out = rerank_by_background({cand("a", 10), cand("b", 10), cand("e", 1000)}, 1, tables);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].surface, "a");  // equal scores: the earlier one
  EXPECT_TRUE(rerank_by_background({cand("a", 1)}, 0, tables).empty());
}

TEST(BackgroundRerank, LookupKeys) {
  ChineseCharacterMap zh_map = {{0x8AAA, "\xE8\xAF\xB4"}};
  // Plain lowercasing would keep the sharp s; the German key needs it turned into "ss".
  EXPECT_EQ(background_lookup_key("Straße", BackgroundLanguage::De, {}), "strasse");
  // The mapping is applied to each character, so a repeated one is replaced both times.
  EXPECT_EQ(background_lookup_key("\xE8\xAA\xAA\xE8\xAA\xAA", BackgroundLanguage::Zh, zh_map), "\xE8\xAF\xB4\xE8\xAF\xB4");
  EXPECT_EQ(background_lookup_key("\xEF\xBC\xA1\xEF\xBC\xA2", BackgroundLanguage::Ja, {}), "ab");  // full-width AB
  // For English the full-width letters are lowercased but stay full-width, whereas the Japanese
  // key above becomes plain ASCII.
  EXPECT_EQ(background_lookup_key("\xEF\xBC\xA1\xEF\xBC\xA2", BackgroundLanguage::En, {}), "\xEF\xBD\x81\xEF\xBD\x82");
}

TEST(Collator, LocaleParseThenIcu) {
  EXPECT_TRUE(LocaleCollator::create("en-u-co-phonebk").has_value());
  // "en-u" opens an extension with nothing in it, which is refused as a malformed tag.
  EXPECT_EQ(LocaleCollator::create("en-u").error().message(), "reference_lexical_native_locale_invalid:Invalid extension");
  auto c = testing::collator("en");
  // Byte order would put "Banana" first, since "B" is 0x42 and "a" is 0x61; the collator orders by
  // letter before case.
  EXPECT_LT(c->compare("apple", "Banana"), 0);
  EXPECT_GT(c->compare("b", "a"), 0);
}

}  // namespace
}  // namespace lexical
