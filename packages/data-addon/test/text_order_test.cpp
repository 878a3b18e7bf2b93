/*
 * Checks text comparison and measuring on UTF-8 strings: order and length in UTF-16 units, UTF-8
 * validity, locale-aware collation, and two small helpers for splitting and joining. Most tests
 * walk a table of literal cases, while the sort test compares against a separate conversion to
 * UTF-16 written in the test itself. Sequences are also placed at shifting offsets within ASCII
 * runs, where code that handles several bytes at once could go wrong.
 */
#include "base/text_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace data {
namespace {

TEST(Utf16Order, DiffersFromByteOrderOnlyForSurrogates) {
  struct Case {
    std::string a, b;
    std::strong_ordering expected;
  };
  // UTF-8 bytes sort by code point, UTF-16 units do not. U+1F600 starts with byte F0 and U+FF01
  // with EF, so bytes put the emoji last; in units, D83D is below FF01 and puts it first.
  // Characters from U+E000 to U+FFFF are the ones affected.
  const Case cases[] = {
      {"a", "ab", std::strong_ordering::less},
      {"", "", std::strong_ordering::equal},
      {"", "a", std::strong_ordering::less},
      {"b", "a", std::strong_ordering::greater},
      // U+1F600 (D83D DE00) sorts before U+FF01 although its code point is greater.
      {"\U0001F600", "\uFF01", std::strong_ordering::less},
      {"x\U0001F600", "x\uFFFF", std::strong_ordering::less},
      {"\uE000", "\U00010000", std::strong_ordering::greater},
      // Below U+D800 a BMP character stays before any supplementary one.
      {"\uD7FF", "\U00010000", std::strong_ordering::less},
      // Same lead surrogate, different trail surrogate.
      {"\U0001F600", "\U0001F601", std::strong_ordering::less},
      {"\u00E9", "\u00EA", std::strong_ordering::less},  // differs in a continuation byte
      {"\u00E9", "e", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_utf16_code_units(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the answer, so each row also checks the opposite direction;
    // a sort relies on the two agreeing.
    const auto reverse = c.expected == std::strong_ordering::less      ? std::strong_ordering::greater
                         : c.expected == std::strong_ordering::greater ? std::strong_ordering::less
                                                                       : std::strong_ordering::equal;
    EXPECT_EQ(compare_utf16_code_units(c.b, c.a), reverse);
  }
  // Byte order disagrees exactly on the surrogate case.
  EXPECT_GT(std::string_view("\U0001F600"), std::string_view("\uFF01"));
}

TEST(Utf16Order, SortMatchesExplicitUtf16Comparison) {
  std::vector<std::string> texts = {"z", "\uFF01", "\U0001F600", "a\U00010000", "a\uFFFD", "a", "", "\u00E9", "\U0010FFFF"};
  // Decodes without any checks, so it may be given valid UTF-8 only: a truncated sequence would
  // make the inner loop read past the end of the string.
  auto to_u16 = [](const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
      const auto b0 = static_cast<unsigned char>(s[i]);
      size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      // The mask keeps the payload bits of the lead byte. For U+00E9, written C3 A9, the length is
      // 2 and the mask 1F: C3 leaves 3, and 3 shifted by six bits joined with 29 gives E9.
      char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        // For U+1F600 the offset is F600: its upper bits give 3D and so D83D, its lower ten bits
        // give 200 and so DE00.
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
      i += len;
    }
    return out;
  };
  // Copied before either sort runs. The texts are all different, so exactly one sorted order
  // exists and an unstable sort is enough.
  auto expected = texts;
  std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) { return to_u16(a) < to_u16(b); });
  std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return compare_utf16_code_units(a, b) < 0; });
  EXPECT_EQ(texts, expected);
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("abc"), 3u);
  EXPECT_EQ(utf16_len("\u00E9"), 1u);
  EXPECT_EQ(utf16_len("\u4E2D\u6587"), 2u);
  EXPECT_EQ(utf16_len("\U0001F600"), 2u);
  // One unit for each letter and two for the emoji.
  EXPECT_EQ(utf16_len("a\U0001F600b"), 4u);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\u00E9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // truncated
}

// Long runs of ASCII are checked and counted many bytes at a time: a sequence at every offset
// of such a run, and at its ends, must be judged and counted as on its own.
TEST(Utf8, SequencesAtEveryOffsetOfLongAsciiRuns) {
  struct Case {
    const char* sequence;
    bool valid;
    size_t units;  // UTF-16 units of the sequence
  };
  const Case cases[] = {
      {"\u00E9", true, 1},        {"\u4E2D", true, 1},       {"\U0001F600", true, 2},
      {"\xFF", false, 1},         {"\xC0\xAF", false, 1},    {"\xED\xA0\x80", false, 1},
      {"\xF4\x90\x80\x80", false, 2}, {"\xE4\xB8", false, 1}, {"\x80", false, 0},
  };
  // Up to 17 leading bytes move the sequence through every position of an eight-byte word, twice
  // over. With nothing after it, the sequence ends the text, which covers a truncated one at the
  // very end as well as one followed by ASCII.
  for (const Case& c : cases)
    for (size_t before = 0; before <= 17; ++before)
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << c.sequence << " after " << before;
        if (c.valid) {
          EXPECT_EQ(utf16_len(text), before + c.units + after) << c.sequence << " after " << before;
        }
      }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  // 64 letters, two units for the emoji and one for the accented letter make 67.
  EXPECT_EQ(utf16_len(std::string(64, 'x') + "\U0001F600\u00E9"), 67u);
}

TEST(Collator, OrdersByLocale) {
  struct Case {
    const char* locale;
    std::vector<std::string> sorted;
  };
  const Case cases[] = {
      {"en", {"a", "B", "c", "\u00E9clair", "zebra"}},
      {"de", {"Apfel", "\u00C4pfel", "Birne", "Zebra"}},
      {"sv", {"Zebra", "\u00C5ngstr\u00F6m", "\u00C4pple", "\u00D6l"}},  // Å Ä Ö after Z
      {"en-u-kn", {"item 2", "item 10", "item 100"}},                     // numeric ordering
      {"en-u-kf-upper", {"A", "a", "B", "b"}},                            // upper case first
  };
  for (const auto& c : cases) {
    auto collator = locale_collator(c.locale);
    ASSERT_TRUE(collator.has_value()) << c.locale;
    auto shuffled = c.sorted;
    // Starting from the reverse order matters with a stable sort: names the collator wrongly
    // considers equal would stay reversed and fail the comparison.
    std::reverse(shuffled.begin(), shuffled.end());
    std::stable_sort(shuffled.begin(), shuffled.end(),
                     [&](const std::string& a, const std::string& b) { return collator->less(a, b); });
    EXPECT_EQ(shuffled, c.sorted) << c.locale;
  }
  auto plain = locale_collator("en");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->compare("item 10", "item 2") < 0);  // no numeric ordering without the keyword
  EXPECT_TRUE(plain->compare("a", "A") < 0);           // lower case first by default
}

TEST(Collator, RefusesTagsWithoutALanguage) {
  // Refused are an empty tag, a missing or one-letter language, digits in its place, an empty
  // subtag, an underscore as separator and a language of ten letters.
  for (const char* tag : {"", "1234", "x-private", "e", "-en", "en--US", "en_US", "toolongtag"}) {
    auto c = locale_collator(tag);
    ASSERT_FALSE(c.has_value()) << tag;
    EXPECT_EQ(c.error().error_code, "local_data_locale_invalid") << tag;
  }
  // The tag und names no particular language, yet it is well formed and accepted.
  for (const char* tag : {"en", "de-DE", "zh-Hant-TW", "sr-Latn", "und"}) EXPECT_TRUE(locale_collator(tag).has_value()) << tag;
}

TEST(SmallHelpers, SplitOnceAndPathJoin) {
  // The split happens at the first separator, so later ones stay in the second half.
  auto s = split_once_char("key=value=x", U'=');
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, "key");
  EXPECT_EQ(s->second, "value=x");
  EXPECT_FALSE(split_once_char("novalue", U'=').has_value());
  // A lone separator gives two empty halves, which differs from the empty result for a text
  // without one.
  auto edge = split_once_char("=", U'=');
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->first, "");
  EXPECT_EQ(edge->second, "");
  // The arrow takes three bytes in UTF-8, and all three must vanish from the halves.
  auto wide = split_once_char("a\u2192b", U'\u2192');
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->first, "a");
  EXPECT_EQ(wide->second, "b");

  // One slash is placed between the parts unless the first already ends in one or is empty. An
  // absolute second part replaces the first, and an empty second part leaves a trailing slash.
  EXPECT_EQ(path_join_owned("/a", "b"), "/a/b");
  EXPECT_EQ(path_join_owned("/a/", "b"), "/a/b");
  EXPECT_EQ(path_join_owned("", "b"), "b");
  EXPECT_EQ(path_join_owned("/a", "/c"), "/c");
  EXPECT_EQ(path_join_owned("/a", ""), "/a/");
}

}  // namespace
}  // namespace data
