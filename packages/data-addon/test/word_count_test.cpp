#include "formats/word_count.h"

#include <gtest/gtest.h>

#include <string>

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
