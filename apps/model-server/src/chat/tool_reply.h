// The tool side of a chat reply: the response text goes through the tool-call codec, and what
// comes out becomes "content" and "tool_calls" deltas under the request's tool rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_codec.h"
#include "common/diagnostics.h"
#include "common/failure.h"
#include "json/value.h"

namespace fw::model_server {

// The reason a generation fails with for a rejected call; a refusal for size is the output
// limit, whatever reason the codec gave.
GenerationIncompleteReason rejection_reason(const ToolCodecOutput& rejected);

class ToolReply {
 public:
  static constexpr size_t kMaxCalls = 16;

  // The body's "tools" must be a non-empty array. `new_id` names each call.
  static Result<ToolReply> make(const json::Object& body, std::optional<ToolCallFormat> format,
                                std::function<std::string()> new_id,
                                size_t limit = NativeToolCodec::kOutputLimitBytes);

  // Appends the deltas the text completes, in order; on failure (a generation-incomplete
  // reason) the deltas before it are still appended and must still be sent.
  Result<void> text(std::string_view chunk, std::vector<json::Object>& deltas);
  // The end of the response text.
  Result<void> end(std::vector<json::Object>& deltas);

  std::optional<DiagnosticSnapshot::ToolFrame> interrupted_frame() const { return codec_.interrupted_frame(); }
  bool rejected() const { return rejected_; }
  size_t calls() const { return calls_; }

 private:
  explicit ToolReply(NativeToolCodec codec) : codec_(std::move(codec)) {}
  Result<void> outputs(std::vector<ToolCodecOutput> outs, std::vector<json::Object>& deltas);

  NativeToolCodec codec_;
  std::function<std::string()> new_id_;
  bool choice_none_ = false;
  bool serial_ = false;
  bool rejected_ = false;
  size_t calls_ = 0;
};

}  // namespace fw::model_server
