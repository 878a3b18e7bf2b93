// The tool side of a chat reply: the deltas a reply makes, however it streams in; the rules of
// the request's "tool_choice" and "parallel_tool_calls"; the reason each rejection fails with.
#include <gtest/gtest.h>

#include "chat/tool_reply.h"
#include "json/reader.h"

namespace fw::model_server {
namespace {

// The extra text goes between the tools array and the closing brace, so it must be empty or start
// with a comma.
json::Object body(std::string_view extra = "") {
  std::string text = R"({"tools":[{"type":"function","function":{"name":"go","parameters":{"type":"object",
      "additionalProperties":false,"properties":{"n":{"type":"integer"},"why":{"type":"string"}},"required":["n"]}}}])";
  text += extra;
  text += "}";
  return *json::parse(text)->as_object();
}

ToolReply reply(const json::Object& b, size_t limit = NativeToolCodec::kOutputLimitBytes) {
  int next = 0;
  // The counter is captured by copy: the id maker outlives this function, and each reply numbers
  // its calls from "id0".
  auto r = ToolReply::make(b, ToolCallFormat::qwen35, [next]() mutable { return "id" + std::to_string(next++); }, limit);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

struct Fed {
  std::string deltas;  // the deltas as one JSON array text, adjacent content joined
  std::optional<GenerationIncompleteReason> failure;
};

// Plays the chunks through one reply and stops at the first failure, keeping the deltas made up to
// then.
Fed feed(const json::Object& b, const std::vector<std::string>& chunks, size_t limit = NativeToolCodec::kOutputLimitBytes) {
  auto r = reply(b, limit);
  std::vector<json::Object> deltas;
  Fed fed;
  for (const auto& c : chunks) {
    if (auto ok = r.text(c, deltas); !ok) {
      fed.failure = ok.error().reason;
      break;
    }
  }
  // The end is reported only if no chunk failed, so the first reason stands. A call left open is
  // found here, as no chunk by itself shows that the rest is missing.
  if (!fed.failure)
    if (auto ok = r.end(deltas); !ok) fed.failure = ok.error().reason;
  json::Array joined;
  // Where text is cut depends on the chunks, so neighbouring content deltas are merged before
  // comparing. A tool call between two texts keeps them apart, which preserves the order.
  for (auto& d : deltas) {
    const auto* c = d.find("content");
    if (c && !joined.empty() && joined.back().get("content")) {
      auto& prev = *joined.back().as_object()->find("content");
      prev = json::Value(*prev.as_string() + *c->as_string());
    } else {
      joined.emplace_back(std::move(d));
    }
  }
  fed.deltas = json::Value(std::move(joined)).dump();
  return fed;
}

// The first call has line breaks between its tags and the second has none; both spellings must be
// read alike.
const std::string kReply =
    "Sure. <tool_call>\n<function=go>\n<parameter=n>\n3\n</parameter>\n<parameter=why>\nfast\n</parameter>\n"
    "</function>\n</tool_call>\nand <tool_call><function=go><parameter=n>\n-1\n</parameter></function></tool_call>";

TEST(ToolReply, SameDeltasUnderEverySplit) {
  // The arguments are JSON text inside a string: "n" is the number 3 by its schema, while "why" is
  // quoted. The newline after the first call belongs to the text that follows.
  const std::string expected =
      R"([{"content":"Sure. "},)"
      R"({"tool_calls":[{"index":0,"id":"id0","type":"function","function":{"name":"go","arguments":"{\"n\":3,\"why\":\"fast\"}"}}]},)"
      R"({"content":"\nand "},)"
      R"({"tool_calls":[{"index":1,"id":"id1","type":"function","function":{"name":"go","arguments":"{\"n\":-1}"}}]}])";
  EXPECT_EQ(feed(body(), {kReply}).deltas, expected);
  // Both ends are included, so one piece is empty at 0 and at the full length; between them the
  // cut falls inside each tag, name and value in turn.
  for (size_t i = 0; i <= kReply.size(); ++i) {
    const auto f = feed(body(), {kReply.substr(0, i), kReply.substr(i)});
    EXPECT_EQ(f.deltas, expected) << i;
    EXPECT_FALSE(f.failure) << i;
  }
}

TEST(ToolReply, RulesAndRejectionReasons) {
  using R = GenerationIncompleteReason;
  const std::string one = "<tool_call><function=go><parameter=n>\n1\n</parameter></function></tool_call>";
  struct Case {
    std::string extra;
    std::string text;
    std::optional<R> failure;
  };
  // Sixteen calls are the most a reply may hold without a stricter request; the seventeenth is
  // refused.
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += one;
  seventeen = sixteen + one;
  // Under "none" even the declared "go" counts as undeclared. A call without its closing tags is
  // incomplete output, whereas a closed one lacking the required "n" has invalid arguments.
  const std::vector<Case> cases = {
      {R"(,"tool_choice":"none")", "hi " + one, R::toolCallUndeclared},
      {R"(,"parallel_tool_calls":false)", one, std::nullopt},
      {R"(,"parallel_tool_calls":false)", one + one, R::toolCallLimitExceeded},
      {R"(,"parallel_tool_calls":true)", one + one, std::nullopt},
      {"", sixteen, std::nullopt},
      {"", seventeen, R::toolCallLimitExceeded},
      {"", "<function=go>", R::toolCallMalformedSyntax},
      {"", "<tool_call><function=go><parameter=n>\n1", R::toolCallIncompleteOutput},
      {"", "<tool_call><function=>", R::toolCallMissingName},
      {"", "<tool_call><function=stop>", R::toolCallUndeclared},
      {"", "<tool_call><function=go></function>", R::toolCallInvalidArguments},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(body(c.extra), {c.text}).failure, c.failure) << c.extra << " " << c.text;
  // Text before a rejection is still delivered; nothing after it.
  const auto f = feed(body(), {"before <function=go> after", "more"});
  // The text " after" shares a chunk with the rejected tag, so it is the reply that drops it;
  // "more" is never fed.
  EXPECT_EQ(f.deltas, R"([{"content":"before "}])");
  EXPECT_EQ(f.failure, R::toolCallMalformedSyntax);
}

TEST(ToolReply, RunawayOutputIsTheOutputLimit) {
  // The codec refuses it as invalid arguments; the reply names the output limit.
  const auto f = feed(body(), {"0123456789", "<tool_call><function=go>", "<parameter=n>\n1\n"}, 40);
  EXPECT_EQ(f.failure, GenerationIncompleteReason::outputLimitExceeded);
  EXPECT_EQ(f.deltas, R"([{"content":"0123456789"}])");
  ToolCodecOutput refused;
  refused.kind = ToolCodecOutput::Kind::rejected;
  refused.reason = ToolCallRejection::invalidArguments;
  EXPECT_EQ(rejection_reason(refused), GenerationIncompleteReason::toolCallInvalidArguments);
  // With the same rejection reason, the flag alone changes the outcome and takes precedence over
  // it.
  refused.output_limit = true;
  EXPECT_EQ(rejection_reason(refused), GenerationIncompleteReason::outputLimitExceeded);
}

}  // namespace
}  // namespace fw::model_server
