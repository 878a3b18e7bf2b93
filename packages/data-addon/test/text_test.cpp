/*
 * Checks how titles become file names and how text is trimmed, cut and measured in UTF-16 units.
 * The pure text functions run against tables of input and expected result, and the fast length
 * count against a simple per-byte one on random bytes. Finding a free name in a folder is tested
 * on real files in a temporary folder, and once with a probe function standing in for the disk.
 * Lengths and limits are in UTF-16 units throughout, not bytes.
 */
#include "formats/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/utf8.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

TEST(TextTrim, RemovesTheTrimSetOnly) {
  EXPECT_EQ(text::trim(" \t\u00A0\u3000\u2028\uFEFF"), "");
  EXPECT_EQ(text::trim("\uFEFFabc\u205F"), "abc");
  // U+0085 stays although Unicode counts it as white space; JavaScript's trim leaves it alone as
  // well.
  EXPECT_EQ(text::trim("\u0085a\u0085"), "\u0085a\u0085");
  EXPECT_EQ(text::trim("  a b  "), "a b");
  EXPECT_EQ(text::trim(""), "");
  // A malformed byte is no trim character and stops the walk.
  EXPECT_EQ(text::trim(" \xFF "), "\xFF");
}

TEST(TextTruncate, CutsBetweenWholeCharactersByUtf16Units) {
  EXPECT_EQ(text::truncate_utf16("abc", 0), "");
  // The emoji needs two units and one is left after the letter, so it is dropped whole: half a
  // surrogate pair is never produced.
  EXPECT_EQ(text::truncate_utf16("a😀b", 2), "a");
  EXPECT_EQ(text::truncate_utf16("a😀b", 3), "a😀");
  EXPECT_EQ(text::truncate_utf16("a😀b", 10), "a😀b");
  // Here the cut may separate a letter from its combining accent. Whole code points are kept, not
  // whole clusters, unlike the length limit of sanitize_file_name.
  EXPECT_EQ(text::truncate_utf16("e\u0301", 1), "e");
  EXPECT_EQ(text::truncate_utf16("中文字", 2), "中文");
}

TEST(TextCursor, AdvancesIncrementallyAndRestartsBackwards) {
  const std::string s = "a😀b";
  text::Utf16Cursor c;
  // Offsets are in bytes and results in units: the letter takes one byte and the emoji four, so
  // byte 5 lies after 1 + 2 = 3 units.
  EXPECT_EQ(text::advance_utf16_cursor(s, 5, c), 3u);
  EXPECT_EQ(c.byte_offset, 5u);
  EXPECT_EQ(text::advance_utf16_cursor(s, 5, c), 3u);
  EXPECT_EQ(text::advance_utf16_cursor(s, 1, c), 1u);
  EXPECT_EQ(text::advance_utf16_cursor(s, 6, c), 4u);
  // The text has changed under the same cursor. The answer is right because the offset lies behind
  // the cursor, which makes the count begin again from the start of the new text.
  EXPECT_EQ(text::advance_utf16_cursor("é中", 5, c), 2u);  // restarted: 5 < 6
}

// The word-at-a-time count against the per-byte rule (one unit per byte that starts a
// sequence, two for a byte 0xF0 or above), on texts long enough to pass the 255-word partial
// sums, at every alignment and tail length, with bytes of every class mixed in.
TEST(TextUtf16Length, WordAtATimeCountEqualsThePerByteRule) {
  auto per_byte = [](std::string_view s) {
    size_t units = 0;
    for (const char ch : s) {
      const auto b = static_cast<unsigned char>(ch);
      // A continuation byte adds nothing, another byte adds one, and F0 or above adds a second.
      // Malformed bytes follow the same rule: FF counts two and a lone 80 counts none.
      units += static_cast<size_t>((b & 0xC0) != 0x80) + static_cast<size_t>(b >= 0xF0);
    }
    return units;
  };
  std::mt19937 rng(81);
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xF8"};
  // 255 words of eight bytes are 2040 bytes, so 2039, 2040 and 2041 fall on both sides of the
  // point where a partial sum is full.
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 2039u, 2040u, 2041u, 2047u, 5000u, 20000u}) {
    std::string text;
    while (text.size() < size) text += pieces[rng() % std::size(pieces)];
    // The cut may split a sequence, which is fine because the rule looks at single bytes.
    text.resize(size);
    // Starting up to eight bytes in shifts the view through every word alignment; the bound by
    // size keeps substr within the text.
    for (size_t from = 0; from < std::min<size_t>(size, 9); ++from) {
      const std::string_view view = std::string_view(text).substr(from);
      ASSERT_EQ(fw::utf8::utf16_length(view), per_byte(view)) << size << " from " << from;
    }
  }
  // Lanes that all count at once: every byte a continuation, or every byte a four-byte lead.
  EXPECT_EQ(fw::utf8::utf16_length(std::string(4096, '\x80')), 0u);
  EXPECT_EQ(fw::utf8::utf16_length(std::string(4096, '\xF0')), 8192u);
  EXPECT_EQ(fw::utf8::utf16_length("a\xF0\x9F\x98\x80" "b\xE4\xB8\xAD"), 5u);
}

struct NameCase {
  std::string title;
  std::string expected;
};

TEST(TextFileNames, SanitizeWithUnderscore) {
  // A run of forbidden characters gives one replacement, a run of white space one space, and
  // trailing dots go. A reserved device name gets the replacement after its stem, before the first
  // dot, so con.tar.gz becomes con_.tar.gz. The match ignores case, accepts superscript digits and
  // takes a single digit, which is why com10 passes. A decomposed accent is composed, and the
  // joiner U+200D survives because emoji sequences need it.
  const NameCase cases[] = {
      {"Chapter 1: The Beginning", "Chapter 1_ The Beginning"},
      {"a<>b", "a_b"},
      {"What?!?", "What_!_"},
      {"Title\twith\ttabs", "Title with tabs"},
      {"a \t b", "a b"},
      {"...", "_"},
      {"", "_"},
      {"   ", "_"},
      {"../drafts", "_drafts"},
      {"..\\drafts", "_drafts"},
      {"con", "con_"},
      {"Con.txt", "Con_.txt"},
      {"con.tar.gz", "con_.tar.gz"},
      {"CON  .txt", "CON_.txt"},
      {"LPT1", "LPT1_"},
      {"lpt²", "lpt²_"},
      {"COM³.md", "COM³_.md"},
      {"conin$", "conin$_"},
      {"console", "console"},
      {"prn", "prn_"},
      {"Aux", "Aux_"},
      {"NUL", "NUL_"},
      {"com7", "com7_"},
      {"com10", "com10"},
      {"lptX", "lptX"},
      {"Beat 20", "Beat 20"},
      {"Draft-2_b c", "Draft-2_b c"},
      {"a  b", "a b"},
      {"e\u0301t\u00E9", "\u00E9t\u00E9"},
      {"a\u200Bb", "a_b"},
      {"a\u200Db", "a\u200Db"},
      {"👨\u200D👩\u200D👧", "👨\u200D👩\u200D👧"},
      {"a\x7F" "b", "a_b"},
      {"a\u2028b", "a_b"},
      {"a\u0085b", "a_b"},
      {"name.", "name"},
      {"x\uFFF9y", "x_y"},
      {"  spaced  out  ", "spaced out"},
      {"a\xFF" "b", "a_b"},  // a malformed byte reads as U+FFFD, which is in U+FFF0-U+FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::sanitize_file_name(c.title, 80, "_"), c.expected) << c.title;
  }
}

TEST(TextFileNames, SanitizeWithEmptyReplacement) {
  // With nothing to put in, forbidden characters simply disappear, and a name left empty becomes
  // untitled. Device names get an exclamation mark instead, since an empty suffix would leave them
  // reserved.
  const NameCase cases[] = {
      {"a<>b", "ab"}, {"...", "untitled"}, {"", "untitled"}, {"../drafts", "drafts"},
      {"con", "con!"}, {"Con.txt", "Con!.txt"}, {"a?b", "ab"}, {"<>", "untitled"}, {"Lpt3", "Lpt3!"},
      {"Opening", "Opening"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::sanitize_file_name(c.title, 60, ""), c.expected) << c.title;
  }
}

TEST(TextFileNames, LengthLimitKeepsExtensionAndWholeClusters) {
  EXPECT_EQ(text::sanitize_file_name(std::string(100, 'a'), 80, "_"), std::string(80, 'a'));
  EXPECT_EQ(text::sanitize_file_name(std::string(80, 'a'), 80, "_"), std::string(80, 'a'));
  EXPECT_EQ(text::sanitize_file_name(std::string(81, 'a'), 80, "_"), std::string(80, 'a'));
  // The limit covers the extension as well: three units go to .md and 77 remain for the stem.
  EXPECT_EQ(text::sanitize_file_name(std::string(90, 'a') + ".md", 80, "_"),
            std::string(77, 'a') + ".md");
  // Thumbs up with a skin tone is one cluster of four units: it would cross the limit.
  EXPECT_EQ(text::sanitize_file_name(std::string(79, 'a') + "👍🏽", 80, "_"),
            std::string(79, 'a'));
  // A space before the cut point is not left at the end.
  EXPECT_EQ(text::sanitize_file_name(std::string(79, 'a') + " bcd", 80, "_"),
            std::string(79, 'a'));
  // An extension longer than the limit stays whole, with an empty stem.
  EXPECT_EQ(text::sanitize_file_name("ab." + std::string(90, 'x'), 80, "_"),
            "." + std::string(90, 'x'));
  // CJK counts one unit each.
  std::string cjk;
  // The character takes three bytes, so the 80 kept are 240 bytes long; a limit counted in bytes
  // would cut far sooner.
  for (int i = 0; i < 100; ++i) cjk += "字";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "字";
  EXPECT_EQ(text::sanitize_file_name(cjk, 80, "_"), expected);
  // Reserved names get their suffix after the cut.
  EXPECT_EQ(text::sanitize_file_name("con" + std::string(80, ' ') + "x", 80, "_"), "con_");
}

class UniquePathTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // next call looks for it.
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  // Must stay declared before dir_, whose initializer reads its path; members are initialized in
  // declaration order.
  test::TestTmpDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(UniquePathTest, ChoosesTheFirstFreeNumberedName) {
  EXPECT_EQ(*unique_path_segment(dir_, "Chapter.md", std::nullopt), "Chapter.md");
  touch("Chapter.md");
  touch("Chapter (1).md");
  EXPECT_EQ(*unique_path_segment(dir_, "Chapter.md", std::nullopt), "Chapter (2).md");
  // The file's current name counts as free for itself. Without that, renaming it to the wanted
  // title would move it on to (2) although nothing had changed.
  EXPECT_EQ(*unique_path_segment(dir_, "Chapter.md", "Chapter (1).md"), "Chapter (1).md");
  std::filesystem::create_directory(dir_ + "/Notes");
  // A folder occupies a name just as a file does, and with no extension the number goes at the
  // end.
  EXPECT_EQ(*unique_path_segment(dir_, "Notes", std::nullopt), "Notes (1)");
}

TEST_F(UniquePathTest, RefusesBadSegmentsAndOddEntries) {
  // A backslash is refused along with the slash, on any platform.
  for (const char* bad : {"a/b", "", ".", "..", "a\\b"}) {
    auto r = unique_path_segment(dir_, bad, std::nullopt);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().error_code, "invalid_project_path_segment");
  }
  std::filesystem::create_symlink("/tmp", dir_ + "/link");
  // The link is neither accepted nor stepped over: the call fails and does not move on to a
  // numbered name.
  auto r = unique_path_segment(dir_, "link", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code, "project_file_not_regular");
}

TEST(UniquePath, CurrentNameNeedsNoLookupAndAFullFolderFallsBackToTime) {
  int probes = 0;
  // Reports every name as taken and counts how often it is asked.
  PathProbe never = [&](const std::string&) -> Result<bool> {
    ++probes;
    return true;
  };
  EXPECT_EQ(*unique_path_segment("/x", "a.md", "a.md", never), "a.md");
  // The wanted name equals the current one, so it is returned before any probe.
  EXPECT_EQ(probes, 0);
  auto r = unique_path_segment("/x", "a.md", std::nullopt, never);
  ASSERT_TRUE(r.has_value());
  // The search stops after 1000 taken names, which bounds the work in a full folder.
  EXPECT_EQ(probes, 1000);
  EXPECT_TRUE(r->starts_with("a (")) << *r;
  EXPECT_TRUE(r->ends_with(").md")) << *r;
  // The number in the fallback name is longer than four digits, so it cannot be just the next one
  // in the series.
  EXPECT_GT(r->size(), std::string("a (1000).md").size());
}

TEST(StripMarkerPrefix, RemovesOneSeparator) {
  struct Case {
    const char* text;
    const char* prefix;
    // Empty when the text must be left as it is. That holds when the marker stands alone, when it
    // runs on into another digit as in Chapter 30, and when no space follows the colon. One space
    // after the separator is removed and a second stays.
    std::optional<std::string> rest;
  } cases[] = {
      {"Chapter 3: The Storm", "Chapter 3", "The Storm"},
      {"Chapter 3:x", "Chapter 3", std::nullopt},
      {"Chapter 3", "Chapter 3", std::nullopt},
      {"Chapter 30", "Chapter 3", std::nullopt},
      {"Chapitre 3\u00A0: Nuit", "Chapitre 3", "Nuit"},
      {"第3章\u3000嵐", "第3章", "嵐"},
      {"第3章 嵐", "第3章", "嵐"},
      {"Глава 3. Буря", "Глава 3", "Буря"},
      {"Chapter 3:  Two", "Chapter 3", " Two"},
      {"Prologue", "Chapter 3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = strip_marker_prefix(c.text, c.prefix);
    if (c.rest) {
      // The assertion leaves the test on failure, so the dereference below never touches an empty
      // result.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.rest) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace data
