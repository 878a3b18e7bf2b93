// The grammar engine: which texts a grammar accepts, refuses or leaves open, and the token
// mask against trying every token of a small vocabulary.
#include <gtest/gtest.h>

#include <random>

#include "model_runtime/grammar.h"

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
           R"(start: %json {"type":"string","format":"hostname"})",
           "start: \"a\" {3,2}",
           "start \"a\"",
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

}  // namespace
}  // namespace fw::runtime
