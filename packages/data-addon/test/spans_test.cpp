// The sentence-span splitter: where texts are cut, how long parts are brought under 256
// tokens, how spans are packed into windows, and that every offset is a UTF-16 offset that
// maps back onto the text. Exact cut positions use a counter of one token per character;
// the shared o200k_base counter is used where the real token counts matter.
#include "references/spans.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/value.h"
#include "tokens/text_tokens.h"

namespace data::spans {
namespace {

namespace utf8 = fw::utf8;

uint64_t code_points(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); i += utf8::decode(text, i).len) ++n;
  return n;
}

// One token per character.
const TokenCounter kPerChar = [](std::string_view text) -> Result<uint64_t> { return code_points(text); };

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((d.cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((d.cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.cp);
    }
    i += d.len;
  }
  return out;
}

std::vector<std::string> span_texts(std::string_view text, const PreparedSplit& split) {
  auto slices = resolve_span_texts(text, split.spans);
  EXPECT_TRUE(slices.has_value());
  std::vector<std::string> out;
  if (slices)
    for (std::string_view s : *slices) out.emplace_back(s);
  return out;
}

// What every split must satisfy, whatever the text: spans ordered, non-empty, within limits
// and mapping onto the text by UTF-16 offsets; windows covering the spans in order, each of
// at most 256 tokens, with texts and offsets that agree with the spans.
void expect_consistent(std::string_view text, const TokenCounter& count = shared_token_counter()) {
  auto split = prepare_chapter_spans(text, count);
  ASSERT_TRUE(split.has_value()) << split.error().error_code;
  auto windows = split_text_checked(text, count);
  ASSERT_TRUE(windows.has_value()) << windows.error().error_code;
  const std::u16string units = to_utf16(text);
  uint64_t previous_end = 0;
  const std::vector<std::string> texts = span_texts(text, *split);
  ASSERT_EQ(texts.size(), split->spans.size());
  for (size_t i = 0; i < split->spans.size(); ++i) {
    const PreparedSpan& span = split->spans[i];
    EXPECT_LT(span.start, span.end);
    EXPECT_GE(span.start, previous_end);
    EXPECT_LE(span.end, units.size());
    EXPECT_GE(span.tokens, 1u);
    EXPECT_LE(span.tokens, kMaxTokens);
    EXPECT_EQ(to_utf16(texts[i]), units.substr(span.start, span.end - span.start));
    EXPECT_EQ(*count(texts[i]), span.tokens);
    previous_end = span.end;
  }
  ASSERT_EQ(windows->size(), split->windows.size());
  size_t next = 0;
  for (size_t w = 0; w < windows->size(); ++w) {
    const TextWindow& window = (*windows)[w];
    ASSERT_GE(split->windows[w], 1u);
    std::string joined;
    for (uint64_t k = 0; k < split->windows[w]; ++k) joined += (k ? "\n" : "") + texts[next + k];
    EXPECT_EQ(window.text, joined);
    EXPECT_EQ(window.char_start, split->spans[next].start);
    next += split->windows[w];
    EXPECT_EQ(window.char_end, split->spans[next - 1].end);
    EXPECT_EQ(window.tokens, *count(window.text));
    EXPECT_LE(window.tokens, kMaxTokens);
    // Greedy packing: the next span would not have fitted.
    if (next < texts.size()) {
      EXPECT_GT(*count(window.text + "\n" + texts[next]), kMaxTokens);
    }
  }
  EXPECT_EQ(next, texts.size());
}

TEST(Spans, BlocksBecomeSpansAtUtf16Offsets) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PreparedSpan> spans;  // tokens checked by expect_consistent
    std::vector<std::string> texts;
    std::vector<uint64_t> windows;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, {}},
      {"blank", " \n\t\n\u3000", {}, {}, {}},
      {"thematic break only", "---\n", {}, {}, {}},
      {"heading and paragraph", "# Title\n\nOne line.", {{0, 7}, {9, 18}}, {"# Title", "One line."}, {2}},
      {"break between paragraphs", "First.\n\n* * *\n\nSecond.", {{0, 6}, {15, 22}}, {"First.", "Second."}, {2}},
      {"list item keeps its marker", "- item one\n- item two", {{0, 21}}, {"- item one\n- item two"}, {1}},
      {"no-break space trimmed", "\u00A0Para.", {{1, 6}}, {"Para."}, {1}},
      {"next line kept", "\u0085Para.", {{0, 6}}, {"\u0085Para."}, {1}},
      {"byte-order mark trimmed", "\uFEFFPara.\u3000", {{1, 6}}, {"Para."}, {1}},
      {"byte-order mark before a long first line", "\uFEFFPara. more words", {{1, 17}}, {"Para. more words"}, {1}},
      {"byte-order mark before a heading", "\uFEFF# Head\n\nNext one", {{1, 7}, {9, 17}}, {"# Head", "Next one"}, {2}},
      {"setext heading right before another block", "a\n---\n# T\n\nx.", {{0, 5}, {6, 9}, {11, 13}},
       {"a\n---", "# T", "x."}, {3}},
      {"setext heading right before a block opening with a multi-byte letter", "a\n-\n\u00E9t\u00E9",
       {{0, 3}, {4, 7}}, {"a\n-", "\u00E9t\u00E9"}, {2}},
      {"front matter before a heading", "---\nid: x\n---\n# T\n\nx.", {{4, 13}, {14, 17}, {19, 21}},
       {"id: x\n---", "# T", "x."}, {3}},
      {"astral characters count two", "\U0001F600\n\nword", {{0, 2}, {4, 8}}, {"\U0001F600", "word"}, {2}},
      {"astral before a later block", "\U0001F600\U0001F601 x\n\n\u00E9t\u00E9 \U00020000.",
       {{0, 6}, {8, 15}}, {"\U0001F600\U0001F601 x", "\u00E9t\u00E9 \U00020000."}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = prepare_chapter_spans(c.text);
    ASSERT_TRUE(split.has_value()) << split.error().error_code;
    ASSERT_EQ(split->spans.size(), c.spans.size());
    for (size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(split->spans[i].start, c.spans[i].start) << i;
      EXPECT_EQ(split->spans[i].end, c.spans[i].end) << i;
    }
    EXPECT_EQ(span_texts(c.text, *split), c.texts);
    EXPECT_EQ(split->windows, c.windows);
    expect_consistent(c.text);
  }
}

TEST(Spans, LongPiecesAreCutInFrontOfTheFirstSeparatorThatOccurs) {
  const std::string a(99, 'a'), b(99, 'b');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> texts;  // the span texts, in order
  };
  const std::vector<Case> cases = {
      // Parts of 99, 101, 101 and 102 characters; packing closes a text before it passes 256,
      // and trimming leaves each later span starting with its separator.
      {"latin full stops", a + ". " + a + ". " + a + ". " + a + ".", {a + ". " + a, ". " + a + ". " + a + "."}},
      {"latin question and exclamation marks", a + "? " + a + "? " + a + "! " + a,
       // "! " comes before "? " on the ladder: the exclamation mark cuts first, and the part
       // in front of it, still too long, is cut at the question marks.
       {a + "? " + a, "? " + a, "! " + a}},
      {"ideographic full stops",
       repeat("\u6587", 100) + "\u3002" + repeat("\u5B57", 100) + "\u3002" + repeat("\u6587", 100) + "\u3002",
       {repeat("\u6587", 100) + "\u3002" + repeat("\u5B57", 100), "\u3002" + repeat("\u6587", 100) + "\u3002"}},
      {"full-width exclamation before question marks",
       repeat("\u3042", 100) + "\uFF1F" + repeat("\u3044", 100) + "\uFF01" + repeat("\u3046", 100),
       {repeat("\u3042", 100) + "\uFF1F" + repeat("\u3044", 100), "\uFF01" + repeat("\u3046", 100)}},
      {"full-width semicolons and commas",
       repeat("\u4E00", 150) + "\uFF0C" + repeat("\u4E8C", 150) + "\uFF1B" + repeat("\u4E09", 150),
       {repeat("\u4E00", 150), "\uFF0C" + repeat("\u4E8C", 150), "\uFF1B" + repeat("\u4E09", 150)}},
      // A soft line break inside a paragraph comes before every sentence mark.
      {"line breaks inside a paragraph", a + ". x\n" + b + ". y\n" + a, {a + ". x\n" + b + ". y", a}},
      // A part of 256 or more is cut again with the separators after the one chosen.
      {"deeper separators for a long sentence",
       repeat("\u6587", 200) + "\uFF0C" + repeat("\u5B57", 200) + "\u3002" + a,
       {repeat("\u6587", 200), "\uFF0C" + repeat("\u5B57", 200), "\u3002" + a}},
      {"words when nothing else occurs", repeat("word ", 60), {repeat("word ", 51).substr(0, 254), repeat("word ", 9).substr(0, 44)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = prepare_chapter_spans(c.text, kPerChar);
    ASSERT_TRUE(split.has_value()) << split.error().error_code;
    EXPECT_EQ(span_texts(c.text, *split), c.texts);
    expect_consistent(c.text, kPerChar);
  }
}

TEST(Spans, TextsWithoutSeparatorsAreCutByLengthAtCharacterBoundaries) {
  // One token per character: prefixes of 256 units.
  auto split = prepare_chapter_spans(std::string(600, 'x'), kPerChar);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->spans, (std::vector<PreparedSpan>{{0, 256, 256}, {256, 512, 256}, {512, 600, 88}}));
  EXPECT_EQ(split->windows, (std::vector<uint64_t>{1, 1, 1}));

  // Emoji of three tokens each: a prefix of 256 units (384 tokens) is halved to 128 units,
  // and the halving never stops between the two halves of a surrogate pair.
  const TokenCounter heavy_astral = [](std::string_view text) -> Result<uint64_t> {
    uint64_t n = 0;
    for (size_t i = 0; i < text.size();) {
      const utf8::Decoded d = utf8::decode(text, i);
      n += d.cp > 0xFFFF ? 3 : 1;
      i += d.len;
    }
    return n;
  };
  const std::string emoji = repeat("\U0001F600", 200);
  split = prepare_chapter_spans(emoji, heavy_astral);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->spans, (std::vector<PreparedSpan>{{0, 128, 192}, {128, 256, 192}, {256, 400, 216}}));
  expect_consistent(emoji, heavy_astral);
  const std::string odd = "a" + emoji;
  split = prepare_chapter_spans(odd, heavy_astral);
  ASSERT_TRUE(split.has_value());
  ASSERT_FALSE(split->spans.empty());
  EXPECT_EQ(split->spans[0], (PreparedSpan{0, 127, 190}));  // "a" and 63 emoji, not 63.5
  expect_consistent(odd, heavy_astral);

  // With the real counter: 900 digits are 300 tokens and hold no separator.
  const std::string digits = repeat("1234567890", 90);
  split = prepare_chapter_spans(digits);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->spans.size(), 4u);
  EXPECT_EQ(split->spans[0].end, 256u);
  EXPECT_EQ(split->spans[3].end, 900u);
  expect_consistent(digits);
}

TEST(Spans, PiecesBeyondTheCountingLimitGoStraightToTheLengthCut) {
  uint64_t longest = 0;
  const TokenCounter watched = [&](std::string_view text) -> Result<uint64_t> {
    longest = std::max(longest, code_points(text));
    return code_points(text);
  };
  // Separators are there, but a piece of more than 300 000 units is never searched or
  // counted whole.
  const std::string text = repeat("word. ", 50'001);
  auto split = prepare_chapter_spans(text, watched);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->spans.size(), (300'005 + 255) / 256);  // trimmed: the last space is not in the piece
  EXPECT_EQ(split->spans.front(), (PreparedSpan{0, 256, 256}));
  EXPECT_EQ(split->spans.back().end, 300'005u);
  EXPECT_LE(longest, 256u + 1 + 256u);  // prefixes, and two spans joined by a window
}

TEST(Spans, WindowsCloseBeforeTheJoinedTextPasses256Tokens) {
  struct Case {
    std::string name;
    std::vector<size_t> paragraphs;  // lengths, one token per character
    std::vector<uint64_t> windows;
  };
  const std::vector<Case> cases = {
      {"exactly 256 with the line feed", {127, 128}, {2}},
      {"one over", {127, 129}, {1, 1}},
      {"spans of 200 stand alone", {200, 200, 200}, {1, 1, 1}},
      {"a full span alone", {256, 1}, {1, 1}},
      {"many small spans", {50, 50, 50, 50, 50, 50, 50}, {5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (size_t i = 0; i < c.paragraphs.size(); ++i)
      text += (i ? "\n\n" : "") + std::string(c.paragraphs[i], static_cast<char>('a' + i));
    auto split = prepare_chapter_spans(text, kPerChar);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->spans.size(), c.paragraphs.size());
    EXPECT_EQ(split->windows, c.windows);
    expect_consistent(text, kPerChar);
  }
}

// Packing with the shared counter measures each growing window from the part of its split
// the last addition can change; the same counter behind another function object measures
// every joined text whole. Both must give the same split and the same window texts and
// counts, over seeded chapters whose joins fall after words, digits, punctuation, white
// space, marks and four-byte characters, and whose blocks run from one word to past 256
// tokens (so windows hold one span or many, and long blocks are cut).
TEST(Spans, WindowsCountedFromTheJoinEqualWholeRecounts) {
  const TokenCounter whole = [](std::string_view text) { return shared_token_counter()(text); };
  const std::vector<std::string> words = {
      "lantern", "River", "ALL", "it's", "we'LL", "1", "2024", "12345", "...", "--", "/path/", "e\u0301t\u00E9",
      "\u4E2D\u6587\u3002", "\U0001F600", "\U0001D49C\U0001D49C", "x\U0001F30Ay", "(a)", "\"q\"", "\u00A0",
      "<|endoftext|>", "end.", "why?", "so,"};
  const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\t", " \t", "\n", "\u3000"};
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::string text;
    const int blocks = 1 + static_cast<int>(rng() % 12);
    for (int b = 0; b < blocks; ++b) {
      if (b > 0) text += rng() % 5 == 0 ? "\n\n   \n\n" : "\n\n";
      if (rng() % 6 == 0) text += "# ";
      // Mostly short blocks that pack together, sometimes one too long for a span.
      const int n = rng() % 8 == 0 ? 150 + static_cast<int>(rng() % 300) : 1 + static_cast<int>(rng() % 60);
      for (int w = 0; w < n; ++w) {
        if (w > 0) text += gaps[rng() % gaps.size()];
        text += words[rng() % words.size()];
      }
      // A block ending in one letter: the next window's join follows a word's start.
      if (rng() % 3 == 0) text += " w";
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto fast = split_text_checked(text);
    auto slow = split_text_checked(text, whole);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
    if (!fast) { ADD_FAILURE() << "both fail " << fast.error().error_code << "\n" << text; continue; }
    EXPECT_EQ(*fast, *slow);
    auto fast_split = prepare_chapter_spans(text);
    auto slow_split = prepare_chapter_spans(text, whole);
    ASSERT_TRUE(fast_split.has_value() && slow_split.has_value());
    EXPECT_EQ(fast_split->spans, slow_split->spans);
    EXPECT_EQ(fast_split->windows, slow_split->windows);
    for (const TextWindow& window : *fast) EXPECT_EQ(window.tokens, *shared_token_counter()(window.text));
  }
}

// Chapters whose windows close at their edges: two blocks whose joined text counts 256, 257
// and 258 tokens (so the second fits exactly or is refused by one or two), next to chapters of
// multi-byte text, CRLF line ends, words longer than a span, and no text at all. The split
// counted from the join equals the split of whole recounts, span by span and window by
// window, and every count is its text's own.
TEST(Spans, WindowEdgesAndHardTextsCountAsWholeRecounts) {
  const TokenCounter whole = [](std::string_view text) { return shared_token_counter()(text); };
  const auto tokens_of = [](std::string_view text) { return *shared_token_counter()(text); };
  const auto words = [](size_t n, std::string_view word) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(word);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> chapters;
  for (const size_t first : {1u, 60u, 200u}) {
    const std::string a = words(first, "harbour") + ".";
    // The fewest words of the second block that take the joined text past 256 tokens.
    size_t n = 1;
    while (tokens_of(a + "\n" + words(n, "fog")) <= kMaxTokens) ++n;
    for (const size_t second : {n - 1, n, n + 1}) {
      if (second == 0) continue;
      const std::string b = words(second, "fog");
      const uint64_t joined = tokens_of(a + "\n" + b);
      chapters.push_back({std::to_string(first) + "+" + std::to_string(second) + " words, joined " +
                              std::to_string(joined) + " tokens",
                          a + "\n\n" + b + "\n\n" + a});
    }
  }
  std::string long_word;
  while (long_word.size() < 2500) long_word += "Pneumonoultramicroscopicsilicovolcanoconiosis";
  chapters.push_back({"no text", ""});
  chapters.push_back({"white space only", " \n\n\t\r\n"});
  chapters.push_back({"multi-byte", repeat("Zürich, naïve café \u00e9t\u00e9 e\u0301. ", 20) + "\n\n" +
                                        repeat("\u591C\u304C\u660E\u3051\u308B\u3068\u3001\u6E2F\u306E\u9727\u3002", 30) +
                                        "\n\n" + repeat("\U0001F30A \U0001F468\u200D\U0001F469 \U0001D49C! ", 40)});
  chapters.push_back({"crlf", "# Title\r\n\r\n" + repeat("A line of the first paragraph,\r\n", 30) + "\r\n" +
                                  repeat("second paragraph. ", 50) + "\r\n\r\n\r\nlast\r\n"});
  chapters.push_back({"long word", "before\n\n" + long_word + "\n\nafter " + long_word.substr(0, 700) + " end"});
  chapters.push_back({"open words at every join", repeat("ends in w\n\nw starts the next\n\n", 40)});
  for (const auto& [name, text] : chapters) {
    SCOPED_TRACE(name);
    auto fast = prepare_chapter_spans(text);
    auto slow = prepare_chapter_spans(text, whole);
    ASSERT_TRUE(fast.has_value() && slow.has_value());
    EXPECT_EQ(fast->spans, slow->spans);
    EXPECT_EQ(fast->windows, slow->windows);
    auto fast_windows = split_text_checked(text);
    auto slow_windows = split_text_checked(text, whole);
    ASSERT_TRUE(fast_windows.has_value() && slow_windows.has_value());
    EXPECT_EQ(*fast_windows, *slow_windows);
    expect_consistent(text);
  }
  // The edges were met: for each first block, the second fits at 256 tokens and is refused
  // at 257 and 258, where it starts the next window.
  size_t refused = 0, fitted = 0;
  for (const auto& [name, text] : chapters) {
    if (name.find(" joined ") == std::string::npos) continue;
    SCOPED_TRACE(name);
    const uint64_t joined = std::stoull(name.substr(name.find(" joined ") + 8));
    const uint64_t first_window = prepare_chapter_spans(text)->windows.front();
    EXPECT_EQ(first_window, joined <= kMaxTokens ? 2u : 1u);
    // Each "fog" adds one token: the join is 256, 257 or 258 tokens.
    EXPECT_GE(joined, kMaxTokens);
    EXPECT_LE(joined, kMaxTokens + 2);
    (joined <= kMaxTokens ? fitted : refused) += 1;
  }
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(fitted, 3u);
}

TEST(Spans, RealTextsStayWithinTheTokenLimits) {
  // A Japanese paragraph of about 600 tokens in short sentences: the later spans begin with
  // the full stop that ended the sentence before them.
  const std::string japanese = repeat("\u591C\u304C\u660E\u3051\u308B\u3068\u3001\u6E2F\u306E\u9727\u304C\u6674\u308C\u305F\u3002", 60);
  auto split = prepare_chapter_spans(japanese);
  ASSERT_TRUE(split.has_value());
  ASSERT_GE(split->spans.size(), 3u);
  const std::vector<std::string> texts = span_texts(japanese, *split);
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(texts[i].starts_with("\u3002")) << i;
  expect_consistent(japanese);

  std::string chapter = "# Chapter One\n\n";
  for (int i = 0; i < 40; ++i)
    chapter += "The harbour lay still under the fog, and nobody spoke of the ship that had not come back. ";
  chapter += "\n\n---\n\n";
  chapter += repeat("\u0412 \u0433\u0430\u0432\u0430\u043D\u0438 \u0431\u044B\u043B\u043E \u0442\u0438\u0445\u043E! ", 80);
  chapter += "\n\n\U0001F30A\U0001F30A " + repeat("\u0627\u0644\u0628\u062D\u0631 \u0647\u0627\u062F\u0626\u061F ", 70);
  chapter += "\n\n> A quoted line\n> and another.\n\n1. first\n2. second\n";
  expect_consistent(chapter);

  // Block shapes whose reported positions are easy to get wrong.
  const std::vector<std::string> shapes = {
      "\tindented code\n\tsecond line\n\nafter",
      "- a\n\n  - nested\tb\n\n- c\n\n\n",
      "Setext\n======\n\npara\r\nwith CRLF\r\n\r\nnext\r\n",
      "```\ncode \U0001F600\n```\n\n<div>\nhtml\n</div>\n",
      "[ref]: /url\n\nlazy\n> quote\ncontinued",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "  \u00A0 \n\n\u3000\n\n***\n___\n",
      "text\u0000with nul\n\n\u00E9\u0301 combining",
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    expect_consistent(shape);
    expect_consistent(shape, kPerChar);
  }
}

TEST(Spans, FailuresCarryTheirCodes) {
  // A single character that alone counts more than 256 tokens cannot be cut further.
  const TokenCounter snowman_heavy = [](std::string_view text) -> Result<uint64_t> {
    return text.find("\u2603") != std::string_view::npos ? 300 : code_points(text);
  };
  for (const std::string& text : std::vector<std::string>{"\u2603", "ab\u2603", std::string(400, 'z') + "\u2603"}) {
    auto split = split_text_checked(text, snowman_heavy);
    ASSERT_FALSE(split.has_value()) << text;
    EXPECT_EQ(split.error().error_code, kSpanUnbounded);
    EXPECT_FALSE(split.error().details);
  }

  // Bytes that are not UTF-8 have no UTF-16 offsets: refused rather than cut at offsets
  // that would name other characters.
  for (const std::string& text : std::vector<std::string>{"\x80" "abc", "ab\xC3", "x\xED\xA0\x80y"}) {
    auto split = split_text_checked(text, kPerChar);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().error_code, kSpanInvalid);
  }

  // A counter that fails: its failure passes through, except where nothing is counted.
  const TokenCounter unavailable = [](std::string_view) -> Result<uint64_t> {
    return fail(std::string(text_tokens::kCounterUnavailable), "rank table missing");
  };
  auto failed = split_text_checked("Some text.", unavailable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code, text_tokens::kCounterUnavailable);
  EXPECT_EQ(failed.error().message, "rank table missing");
  EXPECT_TRUE(split_text_checked("", unavailable).value().empty());
  EXPECT_TRUE(split_text_checked("***", unavailable).value().empty());

  // A counter that answers more for the same text the second time: a window would be empty.
  int calls = 0;
  const TokenCounter unsteady = [&](std::string_view text) -> Result<uint64_t> {
    return ++calls > 1 ? 300 : code_points(text);
  };
  auto empty_window = prepare_chapter_spans("short", unsteady);
  ASSERT_FALSE(empty_window.has_value());
  EXPECT_EQ(empty_window.error().error_code, kWindowInvalid);
}

TEST(Spans, SpansResolveOnlyOntoWholeCharactersGoingForward) {
  const std::string text = "ab\U0001F600cd";  // units: a0 b1 [2,4) emoji, c4 d5
  struct Case {
    std::vector<PreparedSpan> spans;
    std::optional<std::vector<std::string>> slices;
  };
  using Slices = std::vector<std::string>;
  const std::vector<Case> cases = {
      {{}, Slices{}},
      {{{0, 2, 1}, {2, 4, 1}, {4, 6, 1}}, Slices{"ab", "\U0001F600", "cd"}},
      {{{1, 5, 1}}, Slices{"b\U0001F600c"}},
      {{{3, 5, 1}}, std::nullopt},              // starts inside the surrogate pair
      {{{0, 3, 1}}, std::nullopt},              // ends inside it
      {{{2, 2, 1}}, std::nullopt},              // empty
      {{{4, 2, 1}}, std::nullopt},              // reversed
      {{{0, 4, 1}, {3, 6, 1}}, std::nullopt},   // overlaps the one before
      {{{4, 6, 1}, {0, 2, 1}}, std::nullopt},   // out of order
      {{{4, 7, 1}}, std::nullopt},              // past the text
  };
  for (const Case& c : cases) {
    auto slices = resolve_span_texts(text, c.spans);
    ASSERT_EQ(slices.has_value(), c.slices.has_value()) << c.spans.size();
    if (slices) {
      EXPECT_EQ(std::vector<std::string>(slices->begin(), slices->end()), *c.slices);
    }
  }
}

// The forward walk crosses runs of ASCII a word at a time; on texts mixing long ASCII runs
// with two-, three- and four-byte characters it must cut exactly where a walk of one
// character at a time does, and refuse exactly the same spans.
TEST(Spans, SpanTextsOfMixedTextsMatchACharacterByCharacterWalk) {
  std::mt19937 rng(48);
  const std::vector<std::string> others = {"\u00e9", "\u4e2d", "\U0001F600", "\u2014"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int runs = static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; ++r) {
      text += std::string(rng() % 90, static_cast<char>('a' + rng() % 26));
      for (unsigned k = rng() % 3; k > 0; --k) text += others[rng() % others.size()];
    }
    // The byte offset of every UTF-16 offset; none inside a surrogate pair.
    std::vector<std::optional<size_t>> byte_at;
    for (size_t i = 0; i < text.size();) {
      const utf8::Decoded d = utf8::decode(text, i);
      byte_at.emplace_back(i);
      if (d.cp > 0xFFFF) byte_at.emplace_back(std::nullopt);
      i += d.len;
    }
    byte_at.emplace_back(text.size());
    const uint64_t units = byte_at.size() - 1;
    std::vector<PreparedSpan> spans;
    uint64_t at = rng() % 4;
    for (int n = static_cast<int>(rng() % 10); n > 0; --n) {
      const uint64_t start = rng() % 8 == 0 && at > 0 ? at - 1 : at + rng() % 40;
      const uint64_t end = start + (rng() % 16 == 0 ? 0 : 1 + rng() % 120);
      spans.push_back({start, end, 1});
      at = end + rng() % 5;
    }
    std::optional<std::vector<std::string>> expected = std::vector<std::string>();
    uint64_t previous_end = 0;
    for (const PreparedSpan& span : spans) {
      if (span.start >= span.end || span.start < previous_end || span.end > units || !byte_at[span.start] ||
          !byte_at[span.end]) {
        expected.reset();
        break;
      }
      expected->push_back(text.substr(*byte_at[span.start], *byte_at[span.end] - *byte_at[span.start]));
      previous_end = span.end;
    }
    auto slices = resolve_span_texts(text, spans);
    ASSERT_EQ(slices.has_value(), expected.has_value()) << "round " << round;
    if (slices) {
      EXPECT_EQ(std::vector<std::string>(slices->begin(), slices->end()), *expected) << "round " << round;
    }
    for (const PreparedSpan& span : spans) {
      const bool cut = span.start < span.end && span.end <= units && byte_at[span.start] && byte_at[span.end];
      EXPECT_EQ(slice_utf16(text, span.start, span.end).has_value(), cut) << "round " << round;
    }
  }
}

TEST(Spans, SliceUtf16CutsOnlyWholeCharacters) {
  const std::string text = "ab\U0001F600cd";
  EXPECT_EQ(slice_utf16(text, 1, 4).value_or("<none>"), "b\U0001F600");
  EXPECT_EQ(slice_utf16(text, 0, 6).value_or("<none>"), text);
  for (auto [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{3, 5}, {0, 3}, {2, 2}, {4, 2}, {4, 7}})
    EXPECT_FALSE(slice_utf16(text, start, end).has_value()) << start << "," << end;
}

TEST(Spans, StoredSplitIsCheckedAgainstItsText) {
  const std::string text = "One.\n\nTwo two.";  // spans [0,4) and [6,14)
  const PreparedSplit split = prepare_chapter_spans(text, kPerChar).value();
  ASSERT_EQ(split.spans, (std::vector<PreparedSpan>{{0, 4, 4}, {6, 14, 8}}));
  EXPECT_TRUE(check_prepared_spans(text, split, true, kPerChar).value());
  struct Case {
    std::string why;
    PreparedSplit split;
    bool recount = false;
  };
  const std::vector<Case> invalid = {
      {"a window count of 0", {split.spans, {2, 0}}},
      {"counts short of the spans", {split.spans, {1}}},
      {"counts beyond the spans", {split.spans, {2, 1}}},
      {"overlapping spans", {{{0, 4, 4}, {3, 14, 8}}, {2}}},
      {"an empty span", {{{0, 4, 4}, {6, 6, 1}}, {2}}},
      {"a blank span", {{{0, 4, 4}, {4, 6, 1}}, {2}}},
      {"a span past the text", {{{0, 4, 4}, {6, 15, 8}}, {2}}},
      {"no tokens", {{{0, 4, 0}, {6, 14, 8}}, {2}}},
      {"too many tokens", {{{0, 4, 257}, {6, 14, 8}}, {2}}},
      {"a stale count", {{{0, 4, 3}, {6, 14, 8}}, {2}}, true},
  };
  for (const Case& c : invalid) EXPECT_FALSE(check_prepared_spans(text, c.split, c.recount, kPerChar).value()) << c.why;
  // Without a recount the stored counts are trusted; an empty split is valid.
  EXPECT_TRUE(check_prepared_spans(text, {{{0, 4, 3}, {6, 14, 8}}, {2}}, false, kPerChar).value());
  EXPECT_TRUE(check_prepared_spans(text, {}, true, kPerChar).value());
  const TokenCounter unavailable = [](std::string_view) -> Result<uint64_t> {
    return fail(std::string("text_token_counter_unavailable"));
  };
  auto failed = check_prepared_spans(text, split, true, unavailable);
  EXPECT_EQ(failed ? "checked" : failed.error().error_code, "text_token_counter_unavailable");
}

TEST(Spans, StoredFormRoundTripsCompactAndRefusesOtherShapes) {
  const PreparedSplit split{{{0, 4, 4}, {6, 14, 8}}, {2}};
  const std::string stored = serialize_stored_prepared(split);
  EXPECT_EQ(stored, R"({"spans":[[0,4,4],[6,14,8]],"windows":[2]})");
  auto read = deserialize_stored_prepared(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->spans, split.spans);
  EXPECT_EQ(read->windows, split.windows);
  auto array_form = deserialize_stored_prepared(R"([[[0,4,4]],[1]] )");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->windows, std::vector<uint64_t>{1});
  EXPECT_EQ(serialize_stored_prepared({}), R"({"spans":[],"windows":[]})");
  for (const char* bad : {R"({"spans":[],"windows":[],"extra":1})", R"({"spans":[]})",
                          R"({"spans":[],"spans":[],"windows":[]})", R"({"spans":[[0,4]],"windows":[1]})",
                          R"({"spans":[[0,4,4,4]],"windows":[1]})", R"({"spans":[[0,-4,4]],"windows":[1]})",
                          R"({"spans":[[0,4,4.5]],"windows":[1]})", R"({"spans":[],"windows":[-1]})",
                          R"([[],[],[]])", R"({"spans":[],"windows":[]} x)"}) {
    EXPECT_FALSE(deserialize_stored_prepared(bad).has_value()) << bad;
  }
  // The compact form is read in one pass; other spellings of the same JSON go through the
  // general decoder and read the same, and numbers JSON refuses stay refused.
  const PreparedSplit largest{{{0, 18446744073709551615ULL, 1}}, {1}};
  for (const char* same : {R"({"spans":[[0,18446744073709551615,1]],"windows":[1]})",
                           R"( {"spans" : [[0, 18446744073709551615, 1]], "windows": [1]})",
                           R"({"windows":[1],"spans":[[0,18446744073709551615,1]]})"}) {
    auto read = deserialize_stored_prepared(same);
    ASSERT_TRUE(read.has_value()) << same;
    EXPECT_EQ(read->spans, largest.spans) << same;
    EXPECT_EQ(read->windows, largest.windows) << same;
  }
  for (const char* bad : {R"({"spans":[[0,18446744073709551616,1]],"windows":[1]})",
                          R"({"spans":[[0,04,4]],"windows":[1]})", R"({"spans":[[0,4,4]],"windows":[01]})",
                          R"({"spans":[[0,4,4],],"windows":[1]})", R"({"spans":[[0,4,4]],"windows":[1,]})",
                          R"({"spans":[[0,4,4]],"windows":[1]}})"}) {
    EXPECT_FALSE(deserialize_stored_prepared(bad).has_value()) << bad;
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    PreparedSplit random;
    for (int i = static_cast<int>(rng() % 40); i > 0; --i)
      random.spans.push_back({rng() % 100000, rng() % 100000, static_cast<uint64_t>(rng()) << (rng() % 33)});
    for (int i = static_cast<int>(rng() % 10); i > 0; --i) random.windows.push_back(rng() % 1000);
    // The written text is the compact JSON writer's text of the same values.
    json::Array spans, windows;
    for (const PreparedSpan& span : random.spans) {
      json::Array triple;
      for (uint64_t part : {span.start, span.end, span.tokens}) triple.emplace_back(part);
      spans.push_back(json::Value(std::move(triple)));
    }
    for (uint64_t window : random.windows) windows.emplace_back(window);
    json::Object expected;
    expected.insert("spans", json::Value(std::move(spans)));
    expected.insert("windows", json::Value(std::move(windows)));
    EXPECT_EQ(serialize_stored_prepared(random), json::Value(std::move(expected)).dump());
    auto read = deserialize_stored_prepared(serialize_stored_prepared(random));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->spans, random.spans);
    EXPECT_EQ(read->windows, random.windows);
  }
}

}  // namespace
}  // namespace data::spans
