// The tool side of a chat reply (chat/tool_reply.h): the codec's outputs turned into
// "content" and "tool_calls" deltas, and a rejection mapped to the reason the reply is
// incomplete.
#include "chat/tool_reply.h"

#include "chat/tool_grammar.h"

namespace fw::model_server {

// Feeds response text through the codec and turns what comes out into deltas, in order. make reads
// the request's rules once, then text is called per chunk and end once at the close, both passing
// through outputs. The call count lives across chunks, so indexes and limits cover the whole
// reply.
GenerationIncompleteReason rejection_reason(const ToolCodecOutput& rejected) {
  using R = GenerationIncompleteReason;
  if (rejected.output_limit) return R::outputLimitExceeded;
  switch (rejected.reason) {
    case ToolCallRejection::malformedSyntax: return R::toolCallMalformedSyntax;
    case ToolCallRejection::incompleteOutput: return R::toolCallIncompleteOutput;
    case ToolCallRejection::missingToolName: return R::toolCallMissingName;
    case ToolCallRejection::undeclaredTool: return R::toolCallUndeclared;
    case ToolCallRejection::invalidArguments: return R::toolCallInvalidArguments;
  }
  // Reached only when `reason` holds none of the listed values; without a default label a compiler
  // can warn about an enumerator that has no case.
  return R::toolCallRejected;
}

Result<ToolReply> ToolReply::make(const json::Object& body, std::optional<ToolCallFormat> format,
                                  std::function<std::string()> new_id, size_t limit) {
  const auto* tools = offered_tools(body);
  if (!tools) return fail(FailureKind::invalidInput);
  ToolReply reply(TRY(NativeToolCodec::make(format, *tools, limit)));
  reply.new_id_ = std::move(new_id);
  // Only the text "none" matters here; a forced choice object or any other value leaves the flag
  // false.
  if (const auto* c = body.find("tool_choice"); c && c->as_string()) reply.choice_none_ = *c->as_string() == "none";
  if (const auto* p = body.find("parallel_tool_calls"); p && p->is_bool()) reply.serial_ = !*p->as_bool();
  return reply;
}

Result<void> ToolReply::text(std::string_view chunk, std::vector<json::Object>& deltas) {
  return outputs(codec_.process_chunk(chunk), deltas);
}

// Closing the codec can itself yield outputs, such as a rejection for an unfinished call, so they
// take the same path as a chunk's.
Result<void> ToolReply::end(std::vector<json::Object>& deltas) { return outputs(codec_.process_end(), deltas); }

Result<void> ToolReply::outputs(std::vector<ToolCodecOutput> outs, std::vector<json::Object>& deltas) {
  for (auto& o : outs) {
    switch (o.kind) {
      case ToolCodecOutput::Kind::text:
        if (!o.text.empty()) deltas.push_back(json::Object{{"content", std::move(o.text)}});
        break;
      case ToolCodecOutput::Kind::rejected:
        // Set only for the codec's own rejections; calls failed below for "none" or the count
        // leave rejected() false.
        rejected_ = true;
        return fail(Failure::incomplete(rejection_reason(o)));
      case ToolCodecOutput::Kind::call: {
        if (choice_none_) return fail(Failure::incomplete(GenerationIncompleteReason::toolCallUndeclared));
        // With parallel calls off the second call fails, otherwise the seventeenth, when calls_ is
        // already 16.
        if ((serial_ && calls_ >= 1) || calls_ >= kMaxCalls)
          return fail(Failure::incomplete(GenerationIncompleteReason::toolCallLimitExceeded));
        // The index is the number of calls sent before, starting at 0. Arguments go out as the
        // model's own text, so wide numbers keep their digits.
        json::Object call{{"index", static_cast<int64_t>(calls_)},
                          {"id", o.id ? *o.id : new_id_()},
                          {"type", "function"},
                          {"function", json::Object{{"name", o.name}, {"arguments", o.arguments_text}}}};
        json::Array one;
        one.emplace_back(std::move(call));
        deltas.push_back(json::Object{{"tool_calls", std::move(one)}});
        ++calls_;
        break;
      }
    }
  }
  return {};
}

}  // namespace fw::model_server
