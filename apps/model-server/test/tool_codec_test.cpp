// Tool calls read out of a reply as it streams in: the same result however the reply is cut
// into chunks, one rejection that swallows the rest, and where an unfinished call stood.
#include <gtest/gtest.h>

#include "chat/tool_codec.h"
#include "json/reader.h"

namespace fw::model_server {
void PrintTo(const ToolCodecOutput& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << " text \"" << o.text << "\" name " << o.name << " args "
      << json::Value(o.arguments).dump() << " reason " << static_cast<int>(o.reason) << " limit " << o.output_limit
      << "}";
}

namespace {

using Kind = ToolCodecOutput::Kind;

const char* kTools = R"([
  {"type":"function","function":{"name":"edit","parameters":{"type":"object","additionalProperties":false,
    "properties":{"path":{"type":"string"},"count":{"type":"integer"},"meta":{"type":"object"}},"required":["path"]}}},
  {"type":"function","function":{"name":"look","parameters":{"type":"object","additionalProperties":false,"properties":{"q":{"type":["string","null"]}}}}}
])";

NativeToolCodec codec(size_t limit = NativeToolCodec::kOutputLimitBytes) {
  auto tools = json::parse(kTools);
  auto c = NativeToolCodec::make(ToolCallFormat::qwen35, *tools->as_array(), limit);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Adjacent text pieces joined, so that results of different chunkings compare.
struct Outcome {
  std::vector<ToolCodecOutput> outputs;
  std::optional<DiagnosticSnapshot::ToolFrame> frame;
};

void add(std::vector<ToolCodecOutput>& all, std::vector<ToolCodecOutput> more) {
  for (auto& o : more) {
    if (o.kind == Kind::text && !all.empty() && all.back().kind == Kind::text)
      all.back().text += o.text;
    else
      all.push_back(std::move(o));
  }
}

Outcome run(const std::vector<std::string>& chunks, bool end = true, size_t limit = NativeToolCodec::kOutputLimitBytes) {
  auto c = codec(limit);
  Outcome r;
  for (const auto& chunk : chunks) add(r.outputs, c.process_chunk(chunk));
  if (end) add(r.outputs, c.process_end());
  r.frame = c.interrupted_frame();
  return r;
}

bool same_frame(const std::optional<DiagnosticSnapshot::ToolFrame>& a,
                const std::optional<DiagnosticSnapshot::ToolFrame>& b) {
  if (!a || !b) return !a && !b;
  // The byte counts include whatever had arrived with the rejected bytes, so they depend on
  // the chunking; where the call stood does not.
  return a->stage == b->stage && a->tool_name == b->tool_name && a->schema_path == b->schema_path;
}

ToolCodecOutput text(std::string t) {
  ToolCodecOutput o;
  o.text = std::move(t);
  return o;
}
ToolCodecOutput call(std::string name, std::string_view args) {
  ToolCodecOutput o;
  o.kind = Kind::call;
  o.name = std::move(name);
  o.arguments = *json::parse(args)->as_object();
  o.arguments_text = std::string(args);
  return o;
}
ToolCodecOutput rejected(ToolCallRejection reason, std::optional<std::string> tool = std::nullopt) {
  ToolCodecOutput o;
  o.kind = Kind::rejected;
  o.reason = reason;
  o.format = ToolCallFormat::qwen35;
  o.tool_name = std::move(tool);
  return o;
}

const std::string kTwoCalls =
    "Let me <b>fix</b> it.<tool_call> \n<function=edit>\n<parameter=path>\nch 1\n</parameter>\n"
    "<parameter=meta>\n{\"k\":\"a\\\"\\n</parameter>\"}\n</parameter>\n</function>\n</tool_call>between"
    "<tool_call><function=look></function></tool_call> end <tool";

TEST(ToolCodec, EverySplitGivesTheSameResult) {
  const std::vector<ToolCodecOutput> expected = {
      text("Let me <b>fix</b> it."),
      call("edit", R"({"path":"ch 1","meta":{"k":"a\"\n</parameter>"}})"),
      text("between"),
      call("look", "{}"),
      text(" end <tool"),
  };
  const std::string& s = kTwoCalls;
  const Outcome whole = run({s});
  EXPECT_EQ(whole.outputs, expected);
  EXPECT_FALSE(whole.frame);
  // Every cut into two and three pieces, and one byte at a time.
  for (size_t i = 0; i <= s.size(); ++i)
    for (size_t j = i; j <= s.size(); ++j) {
      const Outcome r = run({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
      ASSERT_EQ(r.outputs, expected) << i << "," << j;
    }
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes).outputs, expected);
}

// The arguments text keeps every value as written: an integer wider than 64 bits keeps its
// digits (the parsed value would be a rounded double), and only whitespace between tokens goes.
TEST(ToolCodec, ArgumentsKeepEachValueAsWritten) {
  const auto r = run({"<tool_call><function=edit><parameter=path>\na \"b\"\n</parameter>"
                      "<parameter=count>\n65353404364229950000123456789\n</parameter>"
                      "<parameter=meta>\n{ \"n\" : [1.50, -0.0, 2E+3],\n  \"s\": \"x  y\\u00e9\" }\n</parameter>"
                      "</function></tool_call>"});
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs[0].arguments_text,
            R"({"path":"a \"b\"","count":65353404364229950000123456789,"meta":{"n":[1.50,-0.0,2E+3],"s":"x  y\u00e9"}})");
  // Still one JSON object whose members are the arguments.
  const auto parsed = json::parse(r.outputs[0].arguments_text);
  ASSERT_TRUE(parsed && parsed->as_object());
  EXPECT_EQ(*parsed->get("path")->as_string(), "a \"b\"");
}

TEST(ToolCodec, RejectionsSwallowTheRestUnderEverySplit) {
  struct Case {
    std::string reply;
    std::vector<ToolCodecOutput> outputs;
    std::optional<std::string> frame_stage;
    bool followed = true;  // more text after the reply
  };
  using R = ToolCallRejection;
  const std::vector<Case> cases = {
      {"hi <function=edit> rest", {text("hi "), rejected(R::malformedSyntax)}, std::nullopt},
      {"<tool_call>\n<function=>", {rejected(R::missingToolName)}, "function"},
      {"<tool_call><function=nope> x", {rejected(R::undeclaredTool)}, "function"},
      {"<tool_call><function=edit><parameter=path>\na\n</parameter><parameter=path>\nb\n</parameter></function>",
       {rejected(R::invalidArguments, "edit")}, "parameter"},
      {"<tool_call><function=edit><parameter=count>\n3\n</parameter></function></tool_call> more",
       {rejected(R::invalidArguments, "edit")}, "parameter"},
      {"<tool_call><function=edit><parameter=bogus>\n1\n</parameter>", {rejected(R::invalidArguments, "edit")},
       "parameter"},
      {"<tool_call><function=edit><parameter=path>x\n</parameter>", {rejected(R::malformedSyntax, "edit")},
       "parameter"},
      {"<tool_call><function=edit><parameter=count>\nthree\n</parameter>", {rejected(R::invalidArguments, "edit")},
       "body"},
      {"<tool_call><function=look></function> x</tool_call>", {rejected(R::malformedSyntax, "look")}, "closing"},
      {"a<tool_call><function=edit><parameter=", {text("a"), rejected(R::incompleteOutput, "edit")}, "parameter", false},
  };
  for (const auto& c : cases) {
    const std::string more = c.followed ? "<tool_call><function=look></function></tool_call> after" : "";
    const Outcome whole = run({c.reply, more});
    EXPECT_EQ(whole.outputs, c.outputs) << c.reply;
    ASSERT_EQ(whole.frame.has_value(), c.frame_stage.has_value()) << c.reply;
    if (c.frame_stage) {
      EXPECT_EQ(whole.frame->stage, *c.frame_stage) << c.reply;
    }
    for (size_t i = 0; i <= c.reply.size(); ++i) {
      const Outcome r = run({c.reply.substr(0, i), c.reply.substr(i), more});
      EXPECT_EQ(r.outputs, c.outputs) << c.reply << " @" << i;
      EXPECT_TRUE(same_frame(r.frame, whole.frame)) << c.reply << " @" << i;
    }
  }
}

TEST(ToolCodec, InterruptedFrame) {
  // Inside a value: stage, tool, parameter, bytes since the stage began, trailing blanks.
  {
    auto c = codec();
    c.process_chunk("<tool_call><function=edit>\n<parameter=path>\nab  \n");
    const auto f = c.interrupted_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stage, "body");
    EXPECT_EQ(f->tool_name, "edit");
    EXPECT_EQ(f->schema_path, "path");
    EXPECT_EQ(f->stage_bytes, 5);
    EXPECT_EQ(f->trailing_whitespace_bytes, 3);
    // The rejection at the end keeps that frame.
    const auto out = c.process_end();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, ToolCallRejection::incompleteOutput);
    EXPECT_TRUE(same_frame(c.interrupted_frame(), f));
    EXPECT_TRUE(c.process_chunk("more").empty());
    EXPECT_TRUE(c.process_end().empty());
  }
  // A parameter name over 64 bytes is left out of the frame; 64 is kept.
  for (const size_t n : {64u, 65u}) {
    const std::string name(n, 'p');
    auto tools = json::parse(R"([{"type":"function","function":{"name":"t","parameters":{"type":"object","additionalProperties":false,"properties":{")" +
                             name + R"(":{"type":"integer"}}}}}])");
    auto c = *NativeToolCodec::make(ToolCallFormat::xmlFunction, *tools->as_array());
    const auto out = c.process_chunk("<tool_call><function=t><parameter=" + name + ">\nx\n</parameter>");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, ToolCallRejection::invalidArguments);
    const auto f = c.interrupted_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stage, "body");
    EXPECT_EQ(f->schema_path.has_value(), n == 64);
  }
  // A rejection in plain text has no frame; plain text has none either.
  EXPECT_FALSE(run({"x <function=a>"}).frame);
  EXPECT_FALSE(run({"just text <"}, false).frame);
}

TEST(ToolCodec, RefusesOutputOverTheLimit) {
  const Outcome r = run({"0123456789", "<tool_call><function=edit>", "x"}, true, 36);
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_EQ(r.outputs[0], text("0123456789"));
  EXPECT_EQ(r.outputs[1].kind, Kind::rejected);
  EXPECT_EQ(r.outputs[1].reason, ToolCallRejection::invalidArguments);
  EXPECT_TRUE(r.outputs[1].output_limit);
  EXPECT_EQ(r.outputs[1].tool_name, "edit");
  ASSERT_TRUE(r.frame);
  EXPECT_EQ(r.frame->stage, "parameter");
  // Exactly at the limit is fine.
  EXPECT_EQ(run({"0123456789"}, true, 10).outputs, std::vector<ToolCodecOutput>{text("0123456789")});
}

TEST(ToolCodec, Construction) {
  auto tools = json::parse(kTools);
  EXPECT_EQ(NativeToolCodec::make(ToolCallFormat::json, *tools->as_array()).error().kind, FailureKind::invalidInput);
  EXPECT_EQ(NativeToolCodec::make(std::nullopt, *tools->as_array()).error().kind, FailureKind::invalidInput);
  auto twice = json::parse(R"([{"type":"function","function":{"name":"a","parameters":{"type":"object","additionalProperties":false}}},{"type":"function","function":{"name":"a","parameters":{"type":"object","additionalProperties":false}}}])");
  EXPECT_EQ(NativeToolCodec::make(ToolCallFormat::qwen35, *twice->as_array()).error().kind, FailureKind::grammarInvalid);
  EXPECT_TRUE(NativeToolCodec::make(ToolCallFormat::xmlFunction, *tools->as_array()).has_value());
}

}  // namespace
}  // namespace fw::model_server
