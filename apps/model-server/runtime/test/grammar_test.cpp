// The grammar engine: which texts a grammar accepts, refuses or leaves open, and the token
// mask against trying every token of a small vocabulary.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "model_runtime/grammar.h"
#include "model_runtime/test_models.h"
#include "model_runtime/text.h"

namespace fw::runtime {
namespace {

enum class Verdict { accepted, refused, prefix };

std::shared_ptr<const GrammarVocabulary> byte_vocabulary() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  tokens.emplace_back("");  // end of sequence
  return GrammarVocabulary::from_tokens(tokens, {}, 256);
}

Verdict judge(const std::string& grammar, const std::string& text) {
  auto m = GrammarMatcher::compile(grammar, byte_vocabulary());
  EXPECT_TRUE(m.has_value()) << grammar << ": " << (m ? "" : m.error().message);
  if (!m) return Verdict::refused;
  if (!(*m)->consume_bytes(text)) return Verdict::refused;
  return (*m)->accepting() ? Verdict::accepted : Verdict::prefix;
}

const char* kToolText = R"(TEXT: /(?s:.*)/ & ~/(?s:.*)(<tool_call>|<function=)(?s:.*)/)";

struct Case {
  std::string grammar;
  std::string text;
  Verdict verdict;
};

TEST(GrammarEngine, TableOfGrammarsAndTexts) {
  const std::string text_rule = kToolText;
  const std::string tools = "start: call{0,2} TEXT\n" + text_rule +
                            "\nWS: /([ \\t\\n]|\\r\\n?)?/\nhead[lazy]: TEXT \"<tool_call>\"\n"
                            "call: head WS \"<f>\" WS \"</tool_call>\"";
  const std::vector<Case> cases = {
      // Literals, alternation, repetition counts.
      {R"(start: "ab" | "cd")", "ab", Verdict::accepted},
      {R"(start: "ab" | "cd")", "a", Verdict::prefix},
      {R"(start: "ab" | "cd")", "ac", Verdict::refused},
      {R"(start: x{2,3}
x: "a")", "aa", Verdict::accepted},
      {R"(start: x{2,3}
x: "a")", "a", Verdict::prefix},
      {R"(start: x{2,3}
x: "a")", "aaaa", Verdict::refused},
      {R"(start: X
X: /a{2}b{1,}/)", "aab", Verdict::accepted},
      {R"(start: X
X: /a{2}b{1,}/)", "ab", Verdict::refused},
      {R"(start: X
X: /[0-9]{3}/)", "1234", Verdict::refused},
      // Intersection and negation.
      {R"(start: X
X: /[a-z]+/ & ~/.*q.*/)", "abc", Verdict::accepted},
      {R"(start: X
X: /[a-z]+/ & ~/.*q.*/)", "abq", Verdict::refused},
      {R"(start: X
X: /[a-z]+/ & /.{3}/)", "abcd", Verdict::refused},
      // Free text that may not contain a tag, and a lazy head that ends at the first tag.
      {tools, "hello", Verdict::accepted},
      {tools, "", Verdict::accepted},
      {tools, "hi <tool", Verdict::accepted},
      {tools, "hi <tool_call>", Verdict::prefix},
      {tools, "hi <function=x>", Verdict::refused},
      {tools, "hi <tool_call>\n<f></tool_call>bye", Verdict::accepted},
      {tools, "<tool_call><f>\n</tool_call>", Verdict::accepted},
      {tools, "<tool_call><g></tool_call>", Verdict::refused},
      {tools, "<tool_call><f></tool_call><tool_call><f></tool_call><tool_call>", Verdict::refused},
      {tools, "a<tool_call><f></tool_call>b<tool_call><f></tool_call>c", Verdict::accepted},
      {tools, "<tool_call>  <f></tool_call>", Verdict::refused},
      // Grouping, optional brackets, rules.
      {R"(start: "[" [item ("," item)*] "]"
item: /[0-9]+/)", "[1,22,3]", Verdict::accepted},
      {R"(start: "[" [item ("," item)*] "]"
item: /[0-9]+/)", "[]", Verdict::accepted},
      {R"(start: "[" [item ("," item)*] "]"
item: /[0-9]+/)", "[1,]", Verdict::refused},
      // Non-ASCII classes and escapes in literals.
      {R"(start: X
X: /[é-ë]+/)", "éê", Verdict::accepted},
      {R"(start: X
X: /[^a]/)", "é", Verdict::accepted},
      {R"(start: "\n\u00e9\/")", "\n\xC3\xA9/", Verdict::accepted},
      // %json with whitespace flexible, compact, and a raw string with its terminator.
      {R"(start: %json {"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"],"additionalProperties":false})",
       R"({ "a" : 1 , "b":"x"})", Verdict::accepted},
      {R"(start: %json {"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"],"additionalProperties":false})",
       R"({"b":"x"})", Verdict::refused},
      {R"(start: %json {"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})", R"({"a":1,"c":2})",
       Verdict::refused},
      {R"(start: %json {"type":"object","properties":{"a":{"type":"integer"}},"x-guidance":{"whitespace_flexible":false}})",
       R"({"a": 1})", Verdict::refused},
      {R"(start: %json {"type":"object","properties":{"a":{"type":"integer"}},"x-guidance":{"whitespace_flexible":false}})",
       R"({"a":1,"zz":[true,null]})", Verdict::accepted},
      {R"(start: "<p>\n" v "\n</p>"
v: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</p>","whitespace_flexible":false}})",
       "<p>\nany \"text\"\n</p>", Verdict::prefix},  // the terminator belongs to the value
      {R"(start: "<p>\n" v
v: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</p>","whitespace_flexible":false}})",
       "<p>\nany \"text\"\n</p>", Verdict::accepted},
      {R"(start: "<p>\n" v
v: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</p>","whitespace_flexible":false}})",
       "<p>\nany\n</p>more", Verdict::refused},
      {R"(start: %json {"type":"string","maxLength":3})", R"("abc")", Verdict::accepted},
      {R"(start: %json {"type":"string","maxLength":3})", R"("abcd")", Verdict::refused},
      {R"(start: %json {"type":"string","pattern":"^[a-c]+$"})", R"("cab")", Verdict::accepted},
      {R"(start: %json {"type":"string","pattern":"^[a-c]+$"})", R"("cad")", Verdict::refused},
      {R"(start: %json {"type":"array","items":{"enum":[1,"x"]},"minItems":1,"maxItems":2})", R"([1,"x"])", Verdict::accepted},
      {R"(start: %json {"type":"array","items":{"enum":[1,"x"]},"minItems":1,"maxItems":2})", R"([])", Verdict::refused},
      {R"(start: %json {"type":"array","items":{"enum":[1,"x"]},"minItems":1,"maxItems":2})", R"([1,1,1])", Verdict::refused},
      {R"(start: %json {"patternProperties":{"^[\\s\\S]{0,2}$":{"type":"integer"}},"additionalProperties":false})",
       R"({"ab":1})", Verdict::accepted},
      {R"(start: %json {"patternProperties":{"^[\\s\\S]{0,2}$":{"type":"integer"}},"additionalProperties":false})",
       R"({"abc":1})", Verdict::refused},
      {R"(start: %json {"$defs":{"n":{"type":"object","properties":{"next":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})",
       R"({"next":{"next":{}}})", Verdict::accepted},
      {R"(start: %json {"anyOf":[{"type":"null"},{"type":"number"}]})", "-1.5e3", Verdict::accepted},
      {R"(start: %json {"type":"number"})", "01", Verdict::refused},
      // A branch that can never be finished (an object that must hold itself) is never
      // begun; the other branch is served.
      {R"(start: %json {"anyOf":[{"type":"null"},{"$ref":"#/$defs/o"}],"$defs":{"o":{"type":"object","properties":{"x":{"$ref":"#/$defs/o"}},"required":["x"],"additionalProperties":false}}})",
       "null", Verdict::accepted},
      {R"(start: %json {"anyOf":[{"type":"null"},{"$ref":"#/$defs/o"}],"$defs":{"o":{"type":"object","properties":{"x":{"$ref":"#/$defs/o"}},"required":["x"],"additionalProperties":false}}})",
       "{", Verdict::refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge(c.grammar, c.text), c.verdict) << c.grammar << "\n  text: " << c.text;
}

TEST(GrammarEngine, RefusesWhatItCannotExpress) {
  for (const char* g : {
           "start: missing",
           "start: X\nX: Y\nY: X",
           R"(start: X
X: /(?i:a)/)",
           R"(start: %json {"type":"string","pattern":"\\bword"})",
           "start: \"a\" {3,2}",
           "start \"a\"",
           // Rules that derive no finite text.
           "start: a\na: a \"x\"",
           R"(start: %json {"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
           R"(start: %json {"type":"object","properties":{"x":{"$ref":"#"}},"required":["x"]})",
       }) {
    const auto m = GrammarMatcher::compile(g, byte_vocabulary());
    ASSERT_FALSE(m.has_value()) << g;
    EXPECT_EQ(m.error().code, kErrGrammar);
  }
}

// The mask must allow exactly the tokens that the matcher would take.
void expect_mask_matches_brute_force(const std::string& grammar, const std::string& text,
                                     std::shared_ptr<const GrammarVocabulary> vocabulary) {
  auto compiled = GrammarMatcher::compile(grammar, vocabulary);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  auto& m = **compiled;
  std::vector<uint32_t> mask;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at > 0) {
      ASSERT_TRUE(m.consume_bytes(text.substr(at - 1, 1))) << "at " << at;
    }
    auto probe = m.clone();
    probe->compute_mask(mask);
    for (int32_t id = 0; id < vocabulary->size(); ++id) {
      auto trial = m.clone();
      const bool takes = trial->consume_token(id);
      const bool allowed = (mask[static_cast<size_t>(id) >> 5] >> (id & 31)) & 1u;
      ASSERT_EQ(allowed, takes) << "after \"" << text.substr(0, at) << "\" token " << id << " \""
                                << vocabulary->bytes(id) << "\"";
    }
  }
}

std::shared_ptr<const GrammarVocabulary> small_vocabulary() {
  std::vector<std::string> tokens{"",  "<",  "<tool_call>", "<tool", "_call>", "<function=", "<f>", "</tool_call>",
                                  "\n", " ", "\n</", "parameter>", "{\"", "\":", "\":\"", "\"}", "\"", "a", "ab",
                                  "1", "12", ",", "}", "{", "[", "]", "hi", "é", "\xC3", "\xA9", "true", "null",
                                  "\r\n", " <f>", "x<tool_call>y", "<p>\n", "\n</p>", "</p>"};
  std::vector<bool> special(tokens.size(), false);
  special[0] = true;  // end of sequence
  tokens.push_back("<|special|>");
  special.push_back(true);
  return GrammarVocabulary::from_tokens(tokens, special, 0);
}

TEST(GrammarEngine, MaskEqualsTryingEveryToken) {
  const auto vocabulary = small_vocabulary();
  const std::string tools = "start: call{0,2} TEXT\n" + std::string(kToolText) +
                            "\nWS: /([ \\t\\n]|\\r\\n?)?/\nhead[lazy]: TEXT \"<tool_call>\"\n"
                            "call: head WS \"<f>\" WS \"</tool_call>\"";
  expect_mask_matches_brute_force(tools, "hi <tool_call>\r\n<f></tool_call>hi", vocabulary);
  expect_mask_matches_brute_force(
      R"(start: %json {"type":"object","properties":{"a":{"type":"string"},"ab":{"type":"array","items":{"type":"integer"}}},"required":["ab"]})",
      R"({"a":"é", "ab": [12, 1]})", vocabulary);
  expect_mask_matches_brute_force(R"(start: "<p>\n" v "!"
v: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</p>"}})",
                                  "<p>\nab<\n</p>!", vocabulary);
}

// An object of many optional members, where each key start allows every member that may
// still follow: the parse row there holds an item for each (more than a small sort takes),
// and blanks of every length before a key end in their own lexer states, each handing the
// parser the same completed terminal. The mask still allows exactly what the matcher takes.
TEST(GrammarEngine, WideObjectMasksEqualTryingEveryToken) {
  std::string grammar = R"(start: %json {"type":"object","properties":{)";
  for (int i = 0; i < 400; ++i) grammar += (i ? ",\"m" : "\"m") + std::to_string(i) + R"(":{"type":"integer"})";
  grammar += "}}";
  std::vector<std::string> tokens{"",      "{",     "}",      ",",       ", ",     ",\n",   "\"",     "\"m",
                                  "m",     "1",     "12",     "3",       "9",      "\":",   "\": ",   ":",
                                  " ",     "  ",    "   ",    "\n",     "\n  ",   "\n    ", " \"",    "\n  \"",
                                  "\"m1",  "\"m12", "\"m399", "\"m399\":", "\"}",    " }",     "\n}",    "1,",
                                  "\t",    " \"m3", "m39",    "99"};
  std::vector<bool> special(tokens.size(), false);
  special[0] = true;
  const auto vocabulary = GrammarVocabulary::from_tokens(tokens, special, 0);
  expect_mask_matches_brute_force(grammar, "{\"m0\":1, \"m12\": 3,\n  \"m39\":9,\"m399\":12 }", vocabulary);
  expect_mask_matches_brute_force(grammar, "{\n    \"m1\":1,\t\"m3\":1}", vocabulary);
}

// Runs of one letter and of one three-byte character longer than the trie can count below a
// node (255): a counted string whose count runs out past that depth still refuses the
// longest, read byte by byte and character by character.
TEST(GrammarEngine, MaskCountsTokensLongerThanTheTrieSummary) {
  std::vector<std::string> tokens{""};
  for (size_t n = 1; n <= 300; ++n) tokens.push_back(std::string(n, 'a')), tokens.push_back(std::string(n, ' ') + "中");
  std::vector<bool> special(tokens.size(), false);
  special[0] = true;
  const auto vocabulary = GrammarVocabulary::from_tokens(tokens, special, 0);
  expect_mask_matches_brute_force(R"(start: %json {"type":"string","maxLength":258})", "\"a", vocabulary);
  expect_mask_matches_brute_force(R"(start: %json {"type":"string","maxLength":270})", "\"", vocabulary);
}

TEST(GrammarEngine, EndOnlyAfterTheGrammarEndsAndCloneAndReset) {
  auto compiled = GrammarMatcher::compile(R"(start: "ab")", small_vocabulary());
  ASSERT_TRUE(compiled.has_value());
  auto& m = **compiled;
  std::vector<uint32_t> mask;
  ASSERT_TRUE(m.consume_token(17));  // "a"
  auto copy = m.clone();
  ASSERT_FALSE(m.consume_token(0));  // the end before "b"
  EXPECT_TRUE(m.in_error());
  ASSERT_TRUE(copy->consume_bytes("b"));
  copy->compute_mask(mask);
  EXPECT_EQ(mask[0], 1u);  // only the end
  EXPECT_TRUE(copy->stopped());
  m.reset();
  EXPECT_FALSE(m.in_error());
  EXPECT_TRUE(m.consume_token(18));  // "ab"
}

// `tokens` filled up to `size` with random joins of one to `most` parts, behind the end of
// sequence (token 0).
std::shared_ptr<const GrammarVocabulary> filled_vocabulary(std::set<std::string> tokens,
                                                           const std::vector<std::string>& parts, size_t size,
                                                           int most, std::mt19937& rng) {
  while (tokens.size() < size) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % most);
    for (int k = 0; k < n; ++k) t += parts[rng() % parts.size()];
    tokens.insert(t);
  }
  std::vector<std::string> list{""};
  list.insert(list.end(), tokens.begin(), tokens.end());
  std::vector<bool> special(list.size(), false);
  special[0] = true;
  return GrammarVocabulary::from_tokens(list, special, 0);
}

// Tokens glued from fragments of tool calls and JSON, so that many tokens cross lexeme
// ends, complete a lazy tag or stop inside one; and from characters of two, three and four
// bytes, their split pieces and invalid forms (overlong, a surrogate, a stray continuation
// byte), so that subtrees of whole characters sit beside subtrees with a split one.
std::shared_ptr<const GrammarVocabulary> fragment_vocabulary(uint32_t seed) {
  const std::vector<std::string> parts{"<tool_call>", "<tool", "_call>", "<", ">", "\n", " ", "{\"", "\":", "\"", "a",
                                       "b", "1", "2", "-", ".", ",", "}", "[", "]", "true", "é", "\xC3", "x", "\n</",
                                       "parameter>", "<f>", "</tool_call>", "\\", "e", "0",
                                       "中", "文", "中文", "\xE4\xB8", "\xAD", "😀", "\xF0\x9F", "\x98\x80",
                                       "\xE0\xA0\x80", "\xED\x9F\xBF", "\xED\xA0\x80", "\xC0\xAF", "\x01", "\t", "\xE6\x97", "文x"};
  std::mt19937 rng(seed);
  std::set<std::string> tokens;
  for (const auto& p : parts) tokens.insert(p);
  // Subtrees large enough to be judged whole, one byte short of leaving (a tag, a count, a
  // letter a character needs), some of it after a character of two or three bytes.
  for (const std::string head : {"<tool_call", "\n</parameter", "文", "é", "é<tool_call"})
    for (const std::string tail : {"a", "b", "x", "1", "e", ">", "\n", "<", "\""}) tokens.insert(head + tail);
  return filled_vocabulary(std::move(tokens), parts, 600, 4, rng);
}

// Tokens of a few letters, digits and characters that a count takes in some of its states
// and not in others, so that many subtrees stay inside a count for a while.
std::shared_ptr<const GrammarVocabulary> letter_vocabulary(uint32_t seed) {
  const std::vector<std::string> parts{"a", "e", "1", "é", "x", "文", "中", "\"", "b"};
  std::mt19937 rng(seed);
  std::set<std::string> tokens(parts.begin(), parts.end());
  // Siblings under different first letters that lead to the same count state, the later
  // ones deeper: a proof over one depth must not answer for a deeper subtree.
  for (const std::string head : {"a", "e", "1", "é", "中"})
    for (const std::string tail : {"é", "éé", "éa", "1", "11", "1a", "x", "xx", "ax", "文", "文文", "中", "中中", "e\""})
      tokens.insert(head + tail);
  // The object around them: {"c":"...","d":"..."}.
  for (const std::string t : {"{\"c\":\"", "\",\"d\":\"", "\"}"}) tokens.insert(t);
  for (const std::string t : {"a1", "a1a", "a11", "aéé", "a中1", "e1a1", "e111", "eéé1", "e中1中", "b1aé", "bééé"}) tokens.insert(t);
  return filled_vocabulary(std::move(tokens), parts, 400, 6, rng);
}

// Every printable ASCII character after one head, so that a proof from a count state covers
// all of them over two characters; then, under later heads, the same characters with a tab
// (no printable character) and with a third character that a deeper state refuses.
std::shared_ptr<const GrammarVocabulary> printable_vocabulary(uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::string> tokens{"<f>", "}", "\n</parameter>", "\n", "#\t", "ab!", "ab!c", "a!", "zz~", "zzz"};
  for (char c = ' '; c <= '~'; ++c)
    for (const std::string head : {"", "\"", "#", "a"}) tokens.insert(head + c);
  // The fill starts no token with the heads above, so that their subtrees stay as written.
  const std::vector<std::string> parts{"b", "c", "z", "!", "~", " "};
  return filled_vocabulary(std::move(tokens), parts, 600, 4, rng);
}

// The cached masks (per lexer state, with the parser only at lexeme ends; on odd seeds
// computed ahead on the matcher's worker) against the mask walked token by token through
// lexer and parser, and against trying every token, along texts written one random allowed
// token at a time.
TEST(GrammarEngine, CachedMasksEqualTheFullWalk) {
  const std::string tools = "start: call{0,2} TEXT\n" + std::string(kToolText) +
                            "\nWS: /([ \\t\\n]|\\r\\n?)?/\nhead[lazy]: TEXT \"<tool_call>\"\n"
                            "call: head WS \"<f>\" v WS \"</tool_call>\"\n"
                            R"(v: %json {"type":"object","properties":{"a":{"type":"number"},"b":{"type":"array","items":{"type":"boolean"}}},"required":["a"]})";
  const std::string schema =
      R"(start: %json {"type":"object","properties":{"a":{"type":"string","maxLength":6},"b":{"type":"array","items":{"type":"integer"}}},"required":["b"]})";
  // A raw block that ends at a tag after a line feed, and string bodies that exclude one
  // character of three bytes, need a letter after another, count characters or take any
  // character but '"', '\\' and control characters.
  const std::string raw = R"(start: "<f>" v "}"
v: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</parameter>"}})";
  // The same block counted: each byte both moves the count on and may start the tag.
  const std::string counted_raw = R"(start: "<f>" v "}"
v: %json {"type":"string","maxLength":7,"x-guidance":{"raw_string":true,"raw_string_terminator":"\n</parameter>"}})";
  const std::string strings =
      R"(start: %json {"type":"object","properties":{"x":{"type":"string","pattern":"^([^文]|文x)*$"},"a":{"type":"string","pattern":"^[^中]*$"},"b":{"type":"string","maxLength":5},"e":{"type":"string"}},"required":["x","a","b","e"]})";
  // Counts whose states take different bytes: what holds for the first states of a count
  // does not hold deeper (digits and 'é' only in the first three characters, 'x' only later).
  const std::string uneven_counts =
      R"(start: %json {"type":"object","properties":{"c":{"type":"string","pattern":"^[a-e0-9é中]{3}[a-ex文]{0,5}$"},"d":{"type":"string","maxLength":3}},"required":["c","d"]})";
  // A raw block whose first two characters may be any printable ASCII and the rest only
  // letters: what is proven for all of printable ASCII over two characters says nothing of
  // the third.
  const std::string uneven_printable = R"(start: "<f>" v "}"
v: %json {"type":"string","pattern":"^[ -~]{2}[a-z]{0,4}$","x-guidance":{"raw_string":true,"raw_string_terminator":"\n</parameter>"}})";
  GrammarLimits no_cache;
  no_cache.max_mask_cache_bytes = 0;
  for (const std::string* grammar_at : {&tools, &schema, &raw, &counted_raw, &strings, &uneven_counts, &uneven_printable})
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      const std::string& grammar = *grammar_at;
      const auto vocabulary = &grammar == &uneven_counts      ? letter_vocabulary(seed)
                              : &grammar == &uneven_printable ? printable_vocabulary(seed)
                                                              : fragment_vocabulary(seed);
      auto cached = GrammarMatcher::compile(grammar, vocabulary);
      auto walked = GrammarMatcher::compile(grammar, vocabulary, no_cache);
      ASSERT_TRUE(cached && walked) << (cached ? walked.error().message : cached.error().message);
      (*cached)->set_prefetch(seed % 2 == 1);  // the next mask computed ahead, on odd seeds
      std::mt19937 rng(seed);
      std::vector<uint32_t> a, b;
      std::string text;
      for (int step = 0; step < 60; ++step) {
        (*cached)->compute_mask(a);
        (*walked)->compute_mask(b);
        ASSERT_EQ(a, b) << "after \"" << text << "\"";
        ASSERT_EQ((*cached)->stopped(), (*walked)->stopped());
        if ((*walked)->stopped()) {  // the end alone
          EXPECT_EQ(std::count(a.begin(), a.end(), 0u), static_cast<std::ptrdiff_t>(a.size() - 1));
          EXPECT_EQ(a[0], 1u);
          break;
        }
        std::vector<int32_t> allowed;
        for (int32_t id = 0; id < vocabulary->size(); ++id) {
          const bool in = (a[static_cast<size_t>(id) >> 5] >> (id & 31)) & 1u;
          auto trial = (*walked)->clone();
          ASSERT_EQ(in, trial->consume_token(id)) << "after " << ::testing::PrintToString(text) << " token "
                                                  << ::testing::PrintToString(vocabulary->bytes(id));
          if (in) allowed.push_back(id);
        }
        if (allowed.empty()) break;
        // Prefer text over the end, so that the walk goes deep.
        int32_t pick = allowed[rng() % allowed.size()];
        if (pick == 0 && allowed.size() > 1) pick = allowed[1 + rng() % (allowed.size() - 1)];
        if (pick == 0) break;
        text += vocabulary->bytes(pick);
        ASSERT_TRUE((*cached)->consume_token(pick));
        ASSERT_TRUE((*walked)->consume_token(pick));
      }
    }
}

std::string enum_of_strings(size_t n) {
  std::string out = R"(start: %json {"enum":[)";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string("value-") + std::to_string(i * 7919) + "\"";
  return out + "]}";
}

// Grammars that used to take the server: each is served or refused within the budget, and
// what it holds stays under the limits whichever way it goes.
TEST(GrammarEngine, CompilationStaysInsideItsBudget) {
  struct BudgetCase {
    std::string grammar;
    bool compiles;
    std::string text;  // a text the compiled grammar takes (whole, or as a prefix when it ends in 'a')
  };
  const std::vector<BudgetCase> cases = {
      {R"(start: %json {"type":"string","maxLength":200,"pattern":"^[a-z]*x[a-z]{30}$"})", false, ""},
      {R"(start: %json {"type":"string","maxLength":4096,"pattern":"^[a-z ]+$"})", true, "\"" + std::string(4000, 'q') + "\""},
      {R"(start: %json {"type":"string","pattern":"^(a{1000}){1000}$"})", false, ""},
      {"start: X \"!\"\nX: /(a{1000}){1000}/", true, std::string(5000, 'a')},
      {R"(start: %json {"type":"string","pattern":"^[0-9]{3}-[a-z]{2,40}$","maxLength":4096})", true, "\"123-abc\""},
      {enum_of_strings(10'000), true, "\"value-" + std::to_string(9999 * 7919) + "\""},
  };
  const GrammarLimits limits;
  for (const auto& c : cases) {
    GrammarUsage usage;
    auto m = GrammarMatcher::compile(c.grammar, byte_vocabulary(), limits, &usage);
    const auto label = c.grammar.substr(0, 100);
    EXPECT_LE(usage.regex_nodes, limits.max_regex_nodes) << label;
    EXPECT_LE(usage.regex_derivatives, limits.max_regex_derivatives) << label;
    EXPECT_LE(usage.lex_states, limits.max_lex_states) << label;
    EXPECT_LT(usage.approximate_bytes, size_t{256} << 20) << label;
    ASSERT_EQ(m.has_value(), c.compiles) << label << (m ? "" : ": " + m.error().message);
    if (!m) {
      EXPECT_EQ(m.error().code, kErrGrammar);
      continue;
    }
    EXPECT_TRUE((*m)->consume_bytes(c.text)) << label;
    EXPECT_EQ((*m)->accepting(), c.text.back() != 'a') << label;
  }
}

// A caller that goes away (the client hung up) stops a long compilation; the same grammar
// compiles when nobody cancels, and a cancellation that comes only after compilation has no
// effect on matching.
TEST(GrammarEngine, CancellationStopsCompilation) {
  const std::string grammar = enum_of_strings(3000);
  GrammarLimits limits;
  int polls = 0;
  limits.cancelled = [&] { return ++polls > 2; };
  auto cancelled = GrammarMatcher::compile(grammar, byte_vocabulary(), limits);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, kErrGrammar);
  EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos) << cancelled.error().message;
  bool gone = false;
  limits.cancelled = [&] { return gone; };
  auto m = GrammarMatcher::compile(grammar, byte_vocabulary(), limits);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  gone = true;
  EXPECT_TRUE((*m)->consume_bytes("\"value-" + std::to_string(2999 * 7919) + "\""));
  EXPECT_TRUE((*m)->accepting());
}

// ---------------------------------------------------------------------------------------
// What a grammar accepts, and every mask, is a function of the grammar and the vocabulary:
// the same corpus, compiled one schema after the other with the model's vocabulary and fed
// token by token, gives the same answers on an idle machine and beside busy threads (which
// stretch any step bounded by a clock), and what each compiled grammar holds is the same.

struct CorpusAnswers {
  std::vector<std::string> lines;
  bool operator==(const CorpusAnswers&) const = default;
};

CorpusAnswers run_corpus(const std::shared_ptr<const GrammarVocabulary>& vocabulary, const Tokenizer& tokenizer,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& corpus) {
  CorpusAnswers out;
  std::vector<uint32_t> mask;
  for (const auto& [schema, texts] : corpus) {
    GrammarUsage usage;
    auto m = GrammarMatcher::compile("start: %json " + schema, vocabulary, {}, &usage);
    std::string line = m ? "compiled" : "refused " + m.error().message;
    line += " lex " + std::to_string(usage.lex_states) + " masks " + std::to_string(usage.mask_cache_entries) +
            " derivatives " + std::to_string(usage.regex_derivatives);
    if (m) {
      for (const auto& text : texts) {
        auto c = (*m)->clone();
        uint64_t h = 1469598103934665603ull;
        bool ok = true;
        for (const auto id : tokenizer.encode(text, false)) {
          c->compute_mask(mask);
          for (const auto w : mask) h = (h ^ w) * 1099511628211ull;
          if (!(ok = c->consume_token(id))) break;
        }
        line += ok ? (c->accepting() ? " accepted" : " open") : " refused(" + c->error() + ")";
        line += ":" + std::to_string(h);
      }
      line += " after lex " + std::to_string((*m)->usage().lex_states);
    }
    out.lines.push_back(line);
  }
  return out;
}

// A schema with many members of many kinds: a lexeme start for each, so that building masks
// ahead has a lot to do.
std::string wide_schema(int members) {
  std::string s = R"({"type":"object","properties":{)";
  for (int i = 0; i < members; ++i) {
    if (i) s += ",";
    const std::string name = "\"member_" + std::to_string(i) + "\":";
    switch (i % 5) {
      case 0: s += name + R"({"type":"string","maxLength":)" + std::to_string(8 + i) + "}"; break;
      case 1: s += name + R"({"type":"integer","minimum":)" + std::to_string(i) + "}"; break;
      case 2: s += name + R"({"enum":["on-)" + std::to_string(i) + R"(","off"]})"; break;
      case 3: s += name + R"({"type":"string","pattern":"^[a-z]{2,)" + std::to_string(3 + i % 7) + R"(}-[0-9]+$"})"; break;
      default: s += name + R"({"type":"array","items":{"type":"number"},"maxItems":3})"; break;
    }
  }
  return s + "}}";
}

TEST(GrammarEngine, AnswersDoNotDependOnTimingOrEarlierGrammars) {
  const auto dir = default_tokenizer_dir();
  std::ifstream in(dir / "tokenizer.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto tokenizer = Tokenizer::load(dir);
  ASSERT_TRUE(tokenizer.has_value());
  const auto eos = (*tokenizer)->token_to_id("<|im_end|>");
  ASSERT_TRUE(eos.has_value());
  auto vocabulary = GrammarVocabulary::from_tokenizer_json(text.str(), *eos);
  ASSERT_TRUE(vocabulary.has_value());
  const std::string build = R"({"allOf":[{"oneOf":[{"properties":{"state":{"enum":["stopped"],"type":"string"}},"required":["state"],"type":"object"},{"properties":{"state":{"enum":["waiting"],"type":"string"},"status":{"type":"string"}},"required":["state"],"type":"object"},{"properties":{"current":{"minimum":0,"type":"number"},"state":{"enum":["running"],"type":"string"},"status":{"type":"string"},"total":{"minimum":0,"type":"number"}},"required":["state"],"type":"object"},{"properties":{"error":true,"state":{"enum":["error"],"type":"string"}},"required":["state"],"type":"object"}],"type":"object"},{"properties":{"builder":{"type":"object"},"id":{"type":"number"},"target":{"type":"object"}},"required":["builder","id"],"type":"object"}],"type":"object"})";
  const std::vector<std::pair<std::string, std::vector<std::string>>> corpus = {
      {build,
       {R"({"current":50,"state":"running","status":"In progress","total":100,"builder":{"name":"Builder 1"},"id":1,"target":{"name":"Target 1"}})",
        R"({"state":"stopped","builder":{},"id":2})"}},
      {wide_schema(60), {R"({"member_0":"abc","member_1":7,"member_2":"off","member_3":"ab-12"})", R"({"member_59":[1,2.5]})"}},
      {wide_schema(140), {R"({"member_5":"x","member_138":"zz-0"})"}},
      {R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string","minLength":1,"maxLength":40},"tags":{"type":"array","items":{"type":"string","format":"date"}}},"required":["name"]}})",
       {R"([{"name":"a","tags":["2024-02-29"]},{"name":"b"}])"}},
  };
  const auto idle = run_corpus(*vocabulary, **tokenizer, corpus);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const unsigned n = std::max(4u, 2 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    busy.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 3 + 1;
    });
  const auto loaded = run_corpus(*vocabulary, **tokenizer, corpus);
  stop = true;
  for (auto& t : busy) t.join();
  const auto again = run_corpus(*vocabulary, **tokenizer, corpus);
  ASSERT_EQ(idle.lines.size(), loaded.lines.size());
  for (size_t i = 0; i < idle.lines.size(); ++i) {
    EXPECT_EQ(idle.lines[i], loaded.lines[i]) << "schema " << i;
    EXPECT_EQ(idle.lines[i], again.lines[i]) << "schema " << i;
    EXPECT_EQ(idle.lines[i].find("refused"), std::string::npos) << idle.lines[i];
  }
}

}  // namespace
}  // namespace fw::runtime
