#include "formats/word_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace data::markdown {
namespace {

TEST(CountWords, AcrossScripts) {
  struct Case {
    const char* text;
    uint64_t words;
  } cases[] = {
      // Latin and joiners
      {"", 0}, {"   ,.;!  ", 0}, {"Hello, world!", 2}, {"don't", 1}, {"rock'n'roll", 1},
      {"well-known", 1}, {"it\u2019s", 1}, {"a--b", 2}, {"\u2019tis", 1}, {"well-", 1},
      {"-well", 1}, {"o\u02BCclock", 1}, {"3.14", 2}, {"abc123", 1}, {"snake_case", 2},
      {"CO\u2082", 1}, {"x\u00B2", 1}, {"na\u0131ve", 1}, {"nai\u0308ve", 1},
      {"Stra\u00DFe und Gr\u00FC\u00DFe", 3}, {"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440", 2},
      {"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645", 2},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", 1},
      // CJK: one per character, and they end a word in progress
      {"\u4F60\u597D\uFF0C\u4E16\u754C", 4}, {"2024\u5E74", 2}, {"Hello\u4E16\u754C", 3},
      {"\uD55C\uAD6D\uC5B4", 3}, {"\u30AB\u30BF\u30AB\u30CA", 4}, {"\u3072\u3089\u304C\u306A", 4},
      // The long vowel mark is of the Common script and a letter: a word of its own.
      {"\u30B3\u30FC\u30D2\u30FC", 4},
      // emoji
      {"\U0001F600\U0001F600", 2},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 3},
      {"\u2764\uFE0F", 2},
      {"\U0001F44D\U0001F3FD", 1},  // the skin tone is no pictograph
      {"hi\U0001F600there", 3},
      {"\U0001F1EF\U0001F1F5", 0},  // regional indicators are not pictographic
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(WordTally, JoinedTalliesCountTheJoinedText) {
  // Every split of every text, and random three-way joins in both groupings, must count as
  // the whole text does: words that run across a split (letters, a joiner between letters,
  // a mark after a letter) are counted once.
  const std::vector<std::string> texts = {
      "", "a", "ab", "don't", "rock'n'roll", "it\u2019s", "a--b", "well-", "-well", "x'", "'y", "a''b",
      "o\u02BCclock", "nai\u0308ve", "2024\u5E74", "Hello\u4E16\u754C", "\u2764\uFE0F", "hi\U0001F600there",
      "second59" "1 note", "a - b", "\u0928\u092E\u0938\u094D\u0924\u0947 x", " - ", "''", "a'", "'", "-",
  };
  auto pieces = [](const std::string& s) {
    std::vector<std::string> out;  // split at character boundaries only
    for (size_t i = 0; i < s.size();) {
      size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  };
  for (const std::string& text : texts) {
    std::vector<std::string> chars = pieces(text);
    for (size_t cut = 0; cut <= chars.size(); ++cut) {
      std::string left, right;
      for (size_t k = 0; k < chars.size(); ++k) (k < cut ? left : right) += chars[k];
      EXPECT_EQ(join(tally_words(left), tally_words(right)).words, count_words(text)) << left << "|" << right;
    }
    // One character at a time, folded from the left and from the right.
    WordTally from_left, from_right;
    for (const std::string& c : chars) from_left = join(from_left, tally_words(c));
    for (size_t k = chars.size(); k-- > 0;) from_right = join(tally_words(chars[k]), from_right);
    EXPECT_EQ(from_left.words, count_words(text)) << text;
    EXPECT_EQ(from_right.words, count_words(text)) << text;
  }
  for (const std::string& a : texts)
    for (const std::string& b : texts)
      for (const std::string& c : {std::string("'"), std::string("x"), std::string(" ")}) {
        uint64_t whole = count_words(a + c + b);
        EXPECT_EQ(join(join(tally_words(a), tally_words(c)), tally_words(b)).words, whole) << a << c << b;
        EXPECT_EQ(join(tally_words(a), join(tally_words(c), tally_words(b))).words, whole) << a << c << b;
      }
}

TEST(CountWords, MalformedBytesSeparateWords) {
  EXPECT_EQ(count_words("ab\xFF" "cd"), 2u);
  EXPECT_EQ(count_words(std::string("a\0b", 3)), 2u);
}

TEST(IsWordChar, ExcludesCjkAndIncludesMarksAndDigits) {
  EXPECT_TRUE(is_word_char('a'));
  EXPECT_TRUE(is_word_char(U'\u0301'));
  EXPECT_TRUE(is_word_char(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_word_char(U'\u4E2D'));
  EXPECT_FALSE(is_word_char('_'));
  EXPECT_FALSE(is_word_char(U'\u00B2'));
  EXPECT_FALSE(is_word_char(U'\u200D'));
}

}  // namespace
}  // namespace data::markdown
