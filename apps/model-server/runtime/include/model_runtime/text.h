// The text tier's public face: the tokenizer (byte-level BPE from tokenizer.json, strictly
// loaded) and the chat-template interpreter it renders prompts with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model_runtime/result.h"

namespace fw::runtime {

// Failure codes of the tokenizer and the chat template.
inline constexpr std::string_view kErrTokenizerMissing = "tokenizer_missing";
inline constexpr std::string_view kErrTokenizerInvalid = "tokenizer_invalid";
inline constexpr std::string_view kErrUnsupportedTokenizer = "unsupported_tokenizer_class";
inline constexpr std::string_view kErrMissingChatTemplate = "missing_chat_template";
inline constexpr std::string_view kErrTemplate = "chat_template_failed";

// Tokenizer: tokenizer.json (byte-level BPE) with tokenizer_config.json, loaded strictly.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Reads DIR/tokenizer.json and DIR/tokenizer_config.json. A missing file, unreadable
  // JSON, a model other than byte-level BPE or an unknown "tokenizer_class" fails.
  static Result<std::shared_ptr<Tokenizer>> load(const std::filesystem::path& dir);

  // Added and special tokens are split out first; add_special applies the configured
  // post-processing (beginning/end tokens), if any.
  virtual std::vector<int32_t> encode(std::string_view text, bool add_special) const = 0;
  // Invalid UTF-8 produced by byte tokens decodes as U+FFFD.
  virtual std::string decode(std::span<const int32_t> ids, bool skip_special) const = 0;
  virtual std::optional<int32_t> token_to_id(std::string_view token) const = 0;
  // The token's text as the vocabulary writes it (byte-level form for ordinary tokens).
  virtual std::optional<std::string> id_to_token(int32_t id) const = 0;
  virtual bool is_special(int32_t id) const = 0;
  // One past the largest id that has a token text.
  virtual int32_t vocab_size() const = 0;

  virtual std::optional<std::string> bos_token() const = 0;
  virtual std::optional<std::string> eos_token() const = 0;
  virtual std::optional<std::string> unk_token() const = 0;
  virtual std::optional<std::string> pad_token() const = 0;
  virtual std::string tokenizer_class() const = 0;

  virtual bool has_chat_template() const = 0;
  // Bytes the encoder's memory of merged pieces holds; bounded, whatever is encoded.
  virtual size_t piece_cache_bytes() const { return 0; }
  // Renders the chat template with `messages` (array), `tools` (array or null),
  // `add_generation_prompt` and the members of `extra` (for example "enable_thinking") as
  // template variables. No template: kErrMissingChatTemplate. Template failure or
  // raise_exception: kErrTemplate with the message.
  virtual Result<std::string> apply_chat_template(const fw::json::Value& messages,
                                                  const fw::json::Value& tools,
                                                  bool add_generation_prompt,
                                                  const fw::json::Object& extra) const = 0;
};

// Renders a chat template text directly (the interpreter behind apply_chat_template).
Result<std::string> render_chat_template(std::string_view source, const fw::json::Object& context);

}  // namespace fw::runtime
