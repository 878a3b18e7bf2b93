// Reads tool calls out of a model's reply as it arrives: plain text, finished calls checked
// against the request's tools, and the one rejection after which the rest is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/tool_grammar.h"
#include "common/diagnostics.h"
#include "common/failure.h"
#include "common/model_api.h"
#include "json/value.h"

namespace fw::model_server {

enum class ToolCallRejection { malformedSyntax, incompleteOutput, missingToolName, undeclaredTool, invalidArguments };

struct ToolCodecOutput {
  enum class Kind { text, call, rejected };
  Kind kind = Kind::text;
  std::string text;                        // text
  std::string name;                        // call
  json::Object arguments;                  // call
  // call: the arguments as one JSON object text, each value as the model wrote it (whitespace
  // outside strings dropped): a number keeps its digits, however wide.
  std::string arguments_text;
  std::optional<std::string> id;           // call: the codec never gives one
  ToolCallRejection reason = ToolCallRejection::malformedSyntax;  // rejected
  ToolCallFormat format = ToolCallFormat::xmlFunction;            // rejected
  std::optional<std::string> tool_name;    // rejected: the call's tool when known
  // rejected: the refusal came from the total-size limit, not from the call itself.
  bool output_limit = false;
  size_t preview_limit = 32'768;           // rejected

  bool operator==(const ToolCodecOutput&) const = default;
};

class NativeToolCodec {
 public:
  static constexpr size_t kOutputLimitBytes = 33'554'432;

  // invalidInput for a format other than the two "<function=" formats; grammarInvalid for a
  // tool that does not decode or a repeated name. `limit` is the total-size limit (tests
  // lower it).
  static Result<NativeToolCodec> make(std::optional<ToolCallFormat> format, const json::Array& tools,
                                      size_t limit = kOutputLimitBytes);

  std::vector<ToolCodecOutput> process_chunk(std::string_view chunk);
  std::vector<ToolCodecOutput> process_end();
  // Where the unfinished or rejected call stood; none in plain text.
  std::optional<DiagnosticSnapshot::ToolFrame> interrupted_frame() const;

 private:
  enum class Stage { prose, function, parameter, body, closing, failed };
  enum class Match { no, yes, undecided };

  NativeToolCodec() = default;
  void drain(std::vector<ToolCodecOutput>& out);
  void reject(ToolCallRejection reason, std::vector<ToolCodecOutput>& out, bool limit = false);
  Match matches(std::string_view tag) const;
  void skip_whitespace();
  std::optional<DiagnosticSnapshot::ToolFrame> frame() const;

  std::unordered_map<std::string, NativeToolDefinition> definitions_;
  ToolCallFormat format_ = ToolCallFormat::xmlFunction;
  size_t limit_ = kOutputLimitBytes;
  Stage stage_ = Stage::prose;
  std::string buffer_;
  size_t cursor_ = 0;
  std::optional<NativeToolDefinition> tool_;
  json::Object arguments_;
  std::string arguments_text_;
  std::string parameter_;
  size_t stage_start_ = 0;
  std::optional<DiagnosticSnapshot::ToolFrame> rejected_frame_;
  bool raw_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t total_bytes_ = 0;
};

}  // namespace fw::model_server
