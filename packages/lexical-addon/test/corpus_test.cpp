/*
 * Runs small texts through segment_documents and compares the resulting segments, breaks, written
 * forms and character counts with literal values. The CJK cases then pass the segmented documents
 * to build_character_segments, which fills in their character runs in place. A step counter
 * travels along with the calls, and some tests read it to pin how much progress is reported. The
 * letter test is checked both directly and through its effect on tokens.
 */
#include <gtest/gtest.h>

#include "locales/locale.h"
#include "segmentation/corpus.h"
#include "text/unicode.h"

namespace lexical {
namespace {

using namespace std::string_literals;

// Derives the CJK flag from the locale and drops the step counter, so tests that care about steps
// call segment_documents themselves. A refused input is recorded as a failure and yields an empty
// corpus, without stopping the test.
Corpus segment(const std::string& locale, std::vector<std::string> texts) {
  MiningStepCounter steps;
  auto c = segment_documents(locale, std::move(texts), is_cjk_locale(locale), steps);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : Corpus{};
}


TEST(Segmentation, TokenSegmentsBreaksAndWrittenForms) {
  const auto c = segment("en", {"Hello, World of Tests.", "don't stop", "in 2024 we", ""});
  ASSERT_EQ(c.documents.size(), 4u);
  const auto& first = c.documents[0].token_segments;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].text, "hello");
  EXPECT_EQ(first[0].surface_text, "Hello");
  EXPECT_TRUE(first[0].breaks.empty());
  // The s suffix keeps the embedded NUL separators; a plain literal would end at the first one.
  EXPECT_EQ(first[1].text, "world\0of\0tests"s);
  EXPECT_EQ(first[1].surface_text, "World\0of\0Tests"s);
  // Breaks are positions counted in units: 1 lies between "world" and "of", 2 between "of" and
  // "tests". "Hello" has none because the comma follows it directly.
  EXPECT_EQ(first[1].breaks, (std::vector<uint64_t>{1, 2}));

  const auto& second = c.documents[1].token_segments;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "don't\0stop"s);
  // The written form is stored only when it differs from the lowercased text.
  EXPECT_FALSE(second[0].surface_text.has_value());
  EXPECT_EQ(second[0].breaks, (std::vector<uint64_t>{1}));

  const auto& third = c.documents[2].token_segments;
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].text, "in");
  // The number ends the segment without becoming a token, yet the space before it is still
  // recorded, so a break can stand at the very end of a segment.
  EXPECT_EQ(third[0].breaks, (std::vector<uint64_t>{1}));
  EXPECT_EQ(third[1].text, "we");

  EXPECT_TRUE(c.documents[3].token_segments.empty());
  // Spaces, digits and punctuation count too, although they appear in no segment. The empty
  // document adds 0 but keeps its place in the list.
  EXPECT_EQ(c.source_character_count, 22u + 10u + 10u);
}

TEST(Segmentation, CountsUtf16UnitsAndRefusesBadPieces) {
  // One supplementary-plane letter counts 2. A piece the segmenter cuts off as punctuation
  // (a leading apostrophe, a hyphen between words) closes the segment and is dropped.
  const auto c = segment("en", {"\U00010400", "'tis -abc well-known"});
  EXPECT_EQ(c.source_character_count, 2u + 20u);
  std::vector<std::string> texts;
  for (const auto& s : c.documents[1].token_segments) texts.push_back(s.text);
  // Only a space separates "abc" from "well", so they share a segment, while the hyphen after
  // "well" starts a new one.
  EXPECT_EQ(texts, (std::vector<std::string>{"tis", "abc\0well"s, "known"}));
}

TEST(Segmentation, LocaleMustBeALanguageIdentifier) {
  MiningStepCounter steps;
  // A well-formed locale with a Unicode extension is still refused, because a language identifier
  // ends before extensions. The refusal comes before the first step is counted.
  auto r = segment_documents("en-u-co-phonebk", {"text"}, false, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reference_lexical_native_locale_invalid:Invalid subtag");
  EXPECT_EQ(steps.read(), 0u);
}

TEST(CharacterSegments, ScriptRunsAndBreaks) {
  struct Case {
    const char* locale;
    std::string text;
    std::vector<std::string> chunks;
  } cases[] = {
      {"ja", "コーヒーを飲む", {"コ", "ヒ", "を飲む"}},
      {"zh", "我们今天去北京看朋友", {"我们今天去北京看朋友"}},
      {"ko", "한국어 문장 입니다", {"한국어", "문장", "입니다"}},
  };
  for (const auto& c : cases) {
    auto corpus = segment(c.locale, {c.text});
    MiningStepCounter steps;
    build_character_segments(corpus.documents, steps);
    std::vector<std::string> got;
    for (const auto& s : corpus.documents[0].character_segments) got.push_back(s.text);
    EXPECT_EQ(got, c.chunks) << c.locale;
    // With the CJK flag set, segmentation leaves the token list empty; the text reaches the result
    // only through the character segments.
    EXPECT_TRUE(corpus.documents[0].token_segments.empty());
    EXPECT_EQ(steps.read(), 1u);
  }
}

// The letter test is frozen at Unicode 8.0 although ICU carries a later version: characters
// assigned later are no letters, except the listed Tangut range.
TEST(LetterTest, PinnedToUnicode8) {
  struct Case {
    char32_t c;
    bool letter;
  } cases[] = {
      {U'a', true},      {U'É', true},      {0x4E00, true},  {0x9FD5, true},    {0x9FD6, false},  // CJK ext. after 8.0
      {0x1E900, false},  // Adlam (Unicode 9.0)
      {0x17000, true},   // Tangut range, listed explicitly
      {0x0860, false},   // Syriac supplement letter (Unicode 10.0)
      {U'1', false},     {U'-', false},     {0x0301, false},  // a mark is not a letter
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::is_letter(c.c), c.letter) << std::hex << static_cast<uint32_t>(c.c);
  EXPECT_TRUE(unicode::is_mark(0x0301));
  const auto adlam = segment("en", {"\U0001E900\U0001E901 word"});
  // The two Adlam characters leave no token behind, so the pinned letter test also governs
  // segmentation, not just direct calls.
  ASSERT_EQ(adlam.documents[0].token_segments.size(), 1u);
  EXPECT_EQ(adlam.documents[0].token_segments[0].text, "word");
}

}  // namespace
}  // namespace lexical
