// A chat completion body read into what the prompt is made of (messages, tools, extra
// template variables) and into the request's generation settings. Every refusal is
// invalid input, answered before any model work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/runtime_options.h"
#include "images/images.h"
#include "json/value.h"

namespace fw::model_server {

inline constexpr size_t kChatMessagesMaximum = 1000;
inline constexpr size_t kChatToolsMaximum = 200;
inline constexpr size_t kChatContentPartsMaximum = 16;
inline constexpr size_t kChatToolCallsMaximum = 16;
// Decoded bytes of one message image. The chat body limit (4,194,304 bytes) binds first:
// no image this large fits in a body that is admitted.
inline constexpr size_t kChatImageBytes = 5'242'880;
inline constexpr int64_t kChatImagePixels = 40'000'000;
inline constexpr size_t kChatModelCharacters = 200;
inline constexpr size_t kChatStopSequencesMaximum = 4;

// The prompt input: messages in the form the chat template reads ("role", "content",
// "tool_calls" with parsed "arguments", "tool_call_id", "name"), the tools (null when
// none) and the extra template variables.
struct ChatInput {
  json::Array messages;
  json::Value tools;
  json::Object extra;
  std::vector<RuntimeImage> images;
  std::vector<size_t> message_images;  // images of each message, in message order
};

// The text a vision-language model's template gives one image of a message.
inline constexpr std::string_view kImagePlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";
// The messages with each image of a message written as a placeholder before its text.
json::Array messages_with_image_placeholders(const ChatInput& input);

Result<ChatInput> chat_user_input(const json::Object& body);
// A cheap scan: does any message hold an "image_url" content part? Decodes nothing.
bool chat_input_contains_images(const json::Object& body);

struct ChatReasoningBudget {
  int64_t tokens = 0;
  int64_t min_answer_tokens = 1;
  bool qwen3_transition = false;  // else the immediate transition
};

struct ChatSettings {
  std::optional<int64_t> max_tokens;
  std::string max_tokens_key = "max_tokens";  // the key that set it, for a refusal to name
  std::string model;
  float temperature = 0.6f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  int32_t top_k = 0;
  std::optional<float> presence_penalty;
  std::optional<float> repeat_penalty;  // none when absent or exactly 1
  bool stream = false;
  std::optional<ChatReasoningBudget> budget;
  bool response_format = false;  // a well-formed JSON-schema output request
  // "stop": the content ends before the first occurrence of any of these.
  std::vector<std::string> stop;
};

// The request's own keys with the command-line sampling defaults, checked in full.
Result<ChatSettings> chat_settings(const json::Object& body, const RuntimeOptions& options);

}  // namespace fw::model_server
