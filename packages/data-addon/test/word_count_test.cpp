#include "formats/word_count.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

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

// The count as it was first written: the text decoded into a vector of scalar values, every
// class taken from ICU. The one-pass count must agree with it on any bytes.
uint64_t count_through_scalar_vector(std::string_view text) {
  auto cjk = [](char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return !U_FAILURE(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                  script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL);
  };
  auto word_class = [](char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
           (U_MASK(u_charType(cp)) & (U_GC_ND_MASK | U_GC_M_MASK)) != 0;
  };
  auto emoji = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC); };
  auto joiner = [](char32_t c) { return c == 0x27 || c == 0x2D || c == 0x2BC || c == 0x2019; };
  auto word_char = [&](char32_t c) { return word_class(c) && !cjk(c); };
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    fw::utf8::Decoded d = fw::utf8::decode(text, i);
    cps.push_back(d.cp);
    i += d.len;
  }
  uint64_t count = 0;
  size_t i = 0;
  while (i < cps.size()) {
    if (cjk(cps[i])) {
      ++count, ++i;
      continue;
    }
    if (!word_class(cps[i])) {
      if (emoji(cps[i])) ++count;
      ++i;
      continue;
    }
    ++i;
    while (i < cps.size()) {
      if (word_char(cps[i])) ++i;
      else if (joiner(cps[i]) && i + 1 < cps.size() && word_char(cps[i + 1])) i += 2;
      else break;
    }
    ++count;
  }
  return count;
}

TEST(CountWords, OnePassAgreesWithTheScalarVectorCountOnSeededTexts) {
  // Pieces that meet at every boundary the count looks at: joiners between letters, at the
  // ends and doubled, marks, digits, CJK, pictographs, malformed and cut-off sequences.
  const std::vector<std::string> pieces = {
      "a", "Zy", "\u00E9", "\u0301", "7", "\u0663", "'", "-", "\u2019", "\u02BC", " ", "\n", ",", "_",
      "\u4E2D", "\u3072", "\u30FC", "\uD55C", "\U0001F600", "\u2764", "\uFE0F", "\u200D", "\U0001F1EF",
      "\xFF", "\xC3", "\xE4\xB8", "\xF0\x9F", std::string("\0", 1), "\u0928\u094D", "\u00B2", "\u0131"};
  std::mt19937 rng(20261219);
  for (int doc = 0; doc < 30000; ++doc) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(count_words(text), count_through_scalar_vector(text)) << "[" << text << "]";
  }
  std::string chapter;
  while (chapter.size() < 40000) chapter += "The ledger's silver \u2014 kept in 1904, don't-ask \u4E16\u754C \U0001F600 well-";
  EXPECT_EQ(count_words(chapter), count_through_scalar_vector(chapter));
}

TEST(CountWords, EveryAsciiByteAgreesWithTheScalarVectorCountInLongRuns) {
  // Each ASCII byte value, in runs long enough that the count steps over letters and gaps
  // a byte at a time, against the reference on every mix with the multi-byte pieces.
  std::vector<std::string> pieces;
  for (int b = 0; b < 0x80; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* p : {"\u00E9", "\u0301", "\u2019", "\u02BC", "\u4E2D", "\U0001F600", "\xFF", "\xC3", "\xE4\xB8"})
    pieces.emplace_back(p);
  std::mt19937 rng(20261220);
  for (int doc = 0; doc < 20000; ++doc) {
    std::string text;
    const int n = static_cast<int>(rng() % 64);
    for (int k = 0; k < n; ++k) {
      const std::string& piece = pieces[rng() % pieces.size()];
      const int repeat = rng() % 4 == 0 ? static_cast<int>(rng() % 9) + 1 : 1;
      for (int r = 0; r < repeat; ++r) text += piece;
    }
    ASSERT_EQ(count_words(text), count_through_scalar_vector(text)) << "[" << text << "]";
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
