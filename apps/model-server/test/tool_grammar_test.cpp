// Tool definitions and the grammar text they make, down to the byte; the text compiles and
// accepts the calls it describes.
#include <gtest/gtest.h>

#include "chat/tool_grammar.h"
#include "json/reader.h"
#include "model_runtime/grammar.h"

namespace fw::model_server {
namespace {

// The text must be a JSON object, since the parse result and the object pointer are dereferenced
// at once. The return is by value, so the object outlives the parsed temporary.
json::Object body(std::string_view text) { return *json::parse(text)->as_object(); }

// Two rules that follow the start line in the full texts below. TEXT takes any run, newlines
// included, that holds neither "<tool_call>" nor "<function=", so a call can't hide in plain text.
// WS takes at most one space, tab or line break, with "\r\n" counted as one. The trailing newline
// joins it to the rules after it.
const std::string kHead = "TEXT: /(?s:.*)/ & ~/(?s:.*)(<tool_call>|<function=)(?s:.*)/\nWS: /([ \\t\\n]|\\r\\n?)?/\n";

TEST(ToolGrammar, GoldenTexts) {
  // The request body and the whole grammar text expected for it.
  struct Case {
    std::string body;
    std::string grammar;
  };
  // In the first case "c" is required and so becomes p0_0, then "a" and "b" become p0_1 and p0_2.
  // Only "a" is a plain string: its raw value carries its own terminator, so f0 has no closing
  // literal after p0_1, while the JSON values need one. In the second, a name limit of 10 turns
  // into the pattern {0,10}, and f1 keeps two spaces where its parameters would stand. In the
  // third, "none" leaves the malformed tool unread, and the last newline is cut because no rule
  // follows.
  const std::vector<Case> cases = {
      // Required first, then the others sorted; optional items end with "?"; a raw string.
      {R"({"tools":[{"type":"function","function":{"name":"edit","parameters":{"type":"object","additionalProperties":false,
          "properties":{"b":{"type":"integer"},"a":{"type":"string"},"c":{"type":["string","null"]}},"required":["c"]}}}]})",
       "start: call{0,16} TEXT\n" + kHead +
           R"(p0_0: %json {"type":["string","null"],"x-guidance":{"whitespace_flexible":true}}
p0_1: %json {"type":"string","x-guidance":{"raw_string":true,"raw_string_terminator":"\n<\/parameter>","whitespace_flexible":false}}
p0_2: %json {"type":"integer","x-guidance":{"whitespace_flexible":true}}
f0: "<function=edit>" WS ("<parameter=c>\n" p0_0 "\n<\/parameter>" WS) ("<parameter=a>\n" p0_1 WS)? ("<parameter=b>\n" p0_2 "\n<\/parameter>" WS)? "<\/function>"
head[lazy]: TEXT "<tool_call>"
call: head WS (f0) WS "</tool_call>")"},
      // propertyNames rewritten; nested properties with required first; one required call.
      {R"({"tool_choice":"required","parallel_tool_calls":false,"tools":[{"function":{"name":"m","parameters":{"type":"object","additionalProperties":false,
          "properties":{"map":{"type":"object","propertyNames":{"type":"string","maxLength":10},"additionalProperties":{"type":"integer"}},
          "n":{"type":"object","properties":{"z":{},"a":{}},"required":["z"]}},"required":["map","n"]}}},
          {"function":{"name":"none","parameters":{"type":"object","additionalProperties":false}}}]})",
       "start: call TEXT\n" + kHead +
           R"(p0_0: %json {"additionalProperties":false,"patternProperties":{"^[\\s\\S]{0,10}$":{"type":"integer"}},"type":"object","x-guidance":{"whitespace_flexible":true}}
p0_1: %json {"properties":{"z":{},"a":{}},"required":["z"],"type":"object","x-guidance":{"whitespace_flexible":true}}
f0: "<function=m>" WS ("<parameter=map>\n" p0_0 "\n<\/parameter>" WS) ("<parameter=n>\n" p0_1 "\n<\/parameter>" WS) "<\/function>"
f1: "<function=none>" WS  "<\/function>"
head[lazy]: TEXT "<tool_call>"
call: head WS (f0 | f1) WS "</tool_call>")"},
      {R"({"tool_choice":"none","tools":[{"bad":1}]})", "start: TEXT\n" + kHead.substr(0, kHead.size() - 1)},
  };
  for (const auto& c : cases) {
    // Two layers come back: the outer one holds a result or an error, the inner one says whether
    // there is a grammar at all. Both are asserted before the double dereference.
    const auto g = native_tool_grammar(body(c.body), ToolCallFormat::qwen35);
    ASSERT_TRUE(g.has_value()) << c.body;
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ(**g, c.grammar);
  }
  // The repetition of calls by "parallel_tool_calls" and "tool_choice".
  const std::string tool = R"([{"function":{"name":"t","parameters":{"type":"object","additionalProperties":false}}}])";
  // Only the boolean false limits the reply to one call: the string "false" still gives {1,16}. A
  // forced function counts as "required", so the lower bound is 1, and a choice of the wrong type,
  // such as 7, falls back to {0,16}.
  for (const auto& [extra, start] : std::vector<std::pair<std::string, std::string>>{
           {R"("parallel_tool_calls":false)", "start: call? TEXT"},
           {R"("parallel_tool_calls":false,"tool_choice":"required")", "start: call TEXT"},
           {R"("parallel_tool_calls":"false","tool_choice":"required")", "start: call{1,16} TEXT"},
           {R"("tool_choice":{"type":"function","function":{"name":"t"}})", "start: call{1,16} TEXT"},
           {R"("parallel_tool_calls":false,"tool_choice":{"type":"function","function":{"name":"t"}})",
            "start: call TEXT"},
           {R"("tool_choice":7)", "start: call{0,16} TEXT"}}) {
    const auto g = native_tool_grammar(body("{\"tools\":" + tool + "," + extra + "}"), ToolCallFormat::xmlFunction);
    ASSERT_TRUE(g && *g) << extra;
    // The start rule is the first line, so the text up to the first newline is enough to compare
    // the repetition.
    EXPECT_EQ((*g)->substr(0, (*g)->find('\n')), start) << extra;
  }
}

// A forced choice is "required" with only the named tool callable; the other tools are still
// checked, and a choice that names no offered tool, or no tools at all, is refused.
TEST(ToolGrammar, ForcedChoiceAllowsOnlyTheNamedTool) {
  // A bare object member without the outer braces, so that each body below can place it beside its
  // own "tool_choice".
  const std::string tools =
      R"("tools":[{"function":{"name":"look","parameters":{"type":"object","additionalProperties":false}}},)"
      R"({"function":{"name":"move","parameters":{"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"]}}}])";
  const auto g = native_tool_grammar(body("{" + tools + R"(,"tool_choice":{"type":"function","function":{"name":"move"}}})"),
                                     ToolCallFormat::qwen35);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->substr(0, (*g)->find('\n')), "start: call{1,16} TEXT");
  EXPECT_NE((*g)->find("<function=move>"), std::string::npos) << **g;
  EXPECT_EQ((*g)->find("<function=look>"), std::string::npos) << **g;
  // "move" is offered second but is f0 here: rules are numbered over the callable tools, and
  // "look" gets none.
  EXPECT_NE((*g)->find("call: head WS (f0) WS"), std::string::npos) << **g;

  // Gives the error message, or an empty string when the request is accepted, so a missing refusal
  // shows up as a mismatch with the expected message.
  const auto refusal = [](const std::string& b) {
    const auto r = native_tool_grammar(body(b), ToolCallFormat::qwen35);
    return r ? std::string() : r.error().message;
  };
  struct Case {
    std::string body;
    std::string message;
  };
  // An unknown name, an object without its "function" part, a missing "tools" member and an empty
  // array each have their own message, so the text is compared and not just the kind of failure.
  for (const auto& c : std::vector<Case>{
           {"{" + tools + R"(,"tool_choice":{"type":"function","function":{"name":"fly"}}})",
            "tool_choice.function.name: names none of the offered tools"},
           {"{" + tools + R"(,"tool_choice":{"type":"function"}})",
            R"(tool_choice: an object must be {"type": "function", "function": {"name": ...}})"},
           {R"({"tool_choice":{"type":"function","function":{"name":"move"}}})",
            R"(tool_choice: names a function but no "tools" are offered)"},
           {R"({"tools":[],"tool_choice":"required"})", R"(tool_choice: "required" needs a non-empty "tools" array)"},
       })
    EXPECT_EQ(refusal(c.body), c.message) << c.body;
}

TEST(ToolGrammar, Refusals) {
  // Here nullopt means the request was accepted; otherwise the kind tells a bad request
  // (invalidInput) from a tool that can't be turned into grammar (grammarInvalid).
  const auto kind = [](std::string_view b, std::optional<ToolCallFormat> f = ToolCallFormat::qwen35) {
    const auto g = native_tool_grammar(body(b), f);
    return g ? std::optional<FailureKind>() : std::optional<FailureKind>(g.error().kind);
  };
  // The parameters are pasted in as JSON text, which lets a case pass a schema of the wrong shape.
  const auto tool = [](std::string_view name, std::string_view params) {
    return std::string(R"({"function":{"name":")") + std::string(name) + R"(","parameters":)" + std::string(params) + "}}";
  };
  const std::string ok = R"({"type":"object","additionalProperties":false,"properties":{"a":{}}})";
  EXPECT_EQ(kind(R"({"tools":[],"tool_choice":"required"})"), FailureKind::invalidInput);
  // With an empty tools array an unknown choice is let through; the same word is refused further
  // down once a tool is offered.
  EXPECT_EQ(kind(R"({"tools":[],"tool_choice":"bogus"})"), std::nullopt);
  // Offered tools need a format this grammar can write: the json format and no format at all are
  // both refused as bad input.
  EXPECT_EQ(kind("{\"tools\":[" + tool("a", ok) + "]}", ToolCallFormat::json), FailureKind::invalidInput);
  EXPECT_EQ(kind("{\"tools\":[" + tool("a", ok) + "]}", std::nullopt), FailureKind::invalidInput);
  EXPECT_EQ(kind("{\"tool_choice\":\"bogus\",\"tools\":[" + tool("a", ok) + "]}"), FailureKind::invalidInput);
  // Each entry breaks one rule: a name of 65 characters, a dot or a space in it;
  // "additionalProperties" absent or true; the keyword "examples"; a required name listed twice or
  // never declared; a dot in a property name; a property schema that is a number; two tools of one
  // name. The last entry is two tools joined by a comma, which the array around it takes as they
  // are.
  for (const auto& bad : {tool(std::string(65, 'a'), ok), tool("a.b", ok), tool("a b", ok),
                          tool("a", R"({"type":"object","properties":{}})"),
                          tool("a", R"({"type":"object","additionalProperties":true})"),
                          tool("a", R"({"type":"object","additionalProperties":false,"examples":[]})"),
                          tool("a", R"({"type":"object","additionalProperties":false,"properties":{"a":{}},"required":["a","a"]})"),
                          tool("a", R"({"type":"object","additionalProperties":false,"required":["x"]})"),
                          tool("a", R"({"type":"object","additionalProperties":false,"properties":{"a.b":{}}})"),
                          tool("a", R"({"type":"object","additionalProperties":false,"properties":{"a":3}})"),
                          tool("a", ok) + "," + tool("a", ok)})
    EXPECT_EQ(kind("{\"tools\":[" + bad + "]}"), FailureKind::grammarInvalid) << bad;
  // The longest name allowed: 64 characters pass where 65 failed above.
  EXPECT_EQ(kind("{\"tools\":[" + tool(std::string(64, 'a'), ok) + "]}"), std::nullopt);
}

// A names schema the rewrite cannot write as one pattern property reaches the engine as it
// stands, and the engine holds it: only names that schema takes are written.
TEST(ToolGrammar, NamesSchemasBeyondALengthReachTheEngine) {
  std::vector<std::string> tokens;
  // One token per byte value, so any text can be matched byte by byte. The count-and-character
  // constructor matters for byte 0, which as a C string would give an empty token.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  const auto vocabulary = runtime::GrammarVocabulary::from_tokens(tokens, {}, 0);
  struct Case {
    std::string schema;
    std::vector<std::string> accepted, refused;
  };
  // In the second case "long" is a declared property, yet it is refused: its four characters
  // exceed the limit of 3, so the names schema binds declared names too. In the first, "aB" fails
  // on its name and "x" on its value.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"object","propertyNames":{"pattern":"^[a-z]+$"},"additionalProperties":{"type":"integer"}})",
            {R"({"ab":1})", "{}"}, {R"({"aB":1})", R"({"ab":"x"})"}},
           {R"({"type":"object","properties":{"long":{}},"propertyNames":{"type":"string","maxLength":3},"additionalProperties":{}})",
            {R"({"abc":1})"}, {R"({"long":1})", R"({"abcd":1})"}},
           {R"({"type":"object","propertyNames":{"enum":["x","y"]}})", {R"({"x":1,"y":[]})"}, {R"({"z":1})"}},
           // No name meets it: only the empty object.
           {R"({"type":"object","additionalProperties":{},"propertyNames":{"type":"string","minLength":5,"maxLength":3}})",
            {"{}"}, {R"({"abcd":1})", R"({"":1})"}},
       }) {
    const auto rewritten = native_parameter_schema(*json::parse(c.schema));
    ASSERT_TRUE(rewritten.has_value()) << c.schema;
    EXPECT_EQ(*rewritten, *json::parse(c.schema)) << "left as it stands: " << c.schema;
    // The start rule is the schema alone, with no tool tags around it, so the texts are bare JSON.
    auto m = runtime::GrammarMatcher::compile("start: %json " + native_grammar_source(*rewritten), vocabulary);
    ASSERT_TRUE(m.has_value()) << c.schema << ": " << m.error().message;
    for (const auto& t : c.accepted) {
      // Consuming moves the matcher on, so each text gets its own clone and starts from the
      // beginning.
      auto x = (*m)->clone();
      // Both halves are needed: the bytes must be taken and the match must be able to end there,
      // or a mere prefix would pass.
      EXPECT_TRUE(x->consume_bytes(t) && x->accepting()) << c.schema << "\n  " << t;
    }
    for (const auto& t : c.refused) {
      auto x = (*m)->clone();
      // A refusal may come at a byte that isn't allowed or at the end of an unfinished text;
      // either makes the conjunction false.
      EXPECT_FALSE(x->consume_bytes(t) && x->accepting()) << c.schema << "\n  " << t;
    }
  }
}

TEST(ToolGrammar, CompiledGrammarAcceptsTheCallsItDescribes) {
  const auto g = native_tool_grammar(
      body(R"({"tools":[{"function":{"name":"edit","parameters":{"type":"object","additionalProperties":false,
          "properties":{"text":{"type":"string"},"count":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}},
          "required":["count"]}}}]})"),
      ToolCallFormat::qwen35);
  ASSERT_TRUE(g && *g);
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  const auto vocabulary = runtime::GrammarVocabulary::from_tokens(tokens, {}, 0);
  struct Case {
    std::string text;
    bool complete;  // false: refused
  };
  // Parameters must come in grammar order: "count" as the required one, then "tags" and "text",
  // which may be left out. In the second case the raw text ends after "line"; WS then takes the
  // one space, and "inside" is not "</function>", so the call fails. Quotes in a raw value need no
  // escapes. A bare "<function=edit>" fails because TEXT excludes it.
  for (const auto& c : std::vector<Case>{
           {"Sure. <tool_call>\n<function=edit>\n<parameter=count>\n3\n</parameter>\n</function>\n</tool_call>", true},
           {"<tool_call><function=edit><parameter=count>\n-2\n</parameter><parameter=tags>\n[\"a\", \"b\"]\n</parameter>"
            "<parameter=text>\nline\n</parameter> inside\n</parameter></function></tool_call>after",
            false},  // a raw value ends at the first terminator
           {"<tool_call><function=edit><parameter=count>\n1\n</parameter><parameter=text>\nraw \"x\"\n</parameter>"
            "</function></tool_call>",
            true},
           {"<tool_call><function=edit><parameter=text>\nx\n</parameter></function></tool_call>", false},  // count missing
           {"<tool_call><function=other></function></tool_call>", false},
           {"<function=edit>", false},
       }) {
    // Compiled afresh for each case, so no match state carries over.
    auto m = runtime::GrammarMatcher::compile(**g, vocabulary);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    const bool ok = (*m)->consume_bytes(c.text) && (*m)->accepting();
    EXPECT_EQ(ok, c.complete) << c.text;
  }
}

}  // namespace
}  // namespace fw::model_server
