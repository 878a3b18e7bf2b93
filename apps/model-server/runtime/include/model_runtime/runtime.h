// Public interface of the CPU language-model runtime: memory counters, tokenizer, chat
// template, text and embedding models chosen by config.json "model_type", and the per-layer
// caches a caller keeps between forward passes. Failures are values (`Result<T>`); nothing
// here throws to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace fw::runtime {

// Stable snake_case failure codes.
inline constexpr std::string_view kErrInvalidInput = "invalid_input";
inline constexpr std::string_view kErrIo = "io_failed";
inline constexpr std::string_view kErrBadWeights = "weights_invalid";
inline constexpr std::string_view kErrBadConfig = "config_invalid";
inline constexpr std::string_view kErrUnsupportedModel = "unsupported_model_type";
inline constexpr std::string_view kErrTokenizerMissing = "tokenizer_missing";
inline constexpr std::string_view kErrTokenizerInvalid = "tokenizer_invalid";
inline constexpr std::string_view kErrUnsupportedTokenizer = "unsupported_tokenizer_class";
inline constexpr std::string_view kErrMissingChatTemplate = "missing_chat_template";
inline constexpr std::string_view kErrTemplate = "chat_template_failed";
inline constexpr std::string_view kErrNotImplemented = "not_implemented";

struct Error {
  std::string code;     // one of the kErr* codes
  std::string message;  // human-readable detail
};

template <class T>
using Result = fw::Expected<T, Error>;

inline std::unexpected<Error> fail(std::string_view code, std::string message) {
  return std::unexpected(Error{std::string(code), std::move(message)});
}

// ---------------------------------------------------------------------------------------
// Memory: every model buffer goes through one allocator. Counters are atomics and can be
// read from any thread at any time.
struct MemoryCounters {
  int64_t active_bytes = 0;       // live buffers plus mapped weight bytes in use
  int64_t cache_bytes = 0;        // freed buffers kept for reuse
  int64_t peak_active_bytes = 0;  // highest active_bytes since start or reset_peak_memory
};
MemoryCounters memory_counters();
// Largest number of bytes the buffer cache keeps; a lower limit frees cached blocks at once.
// Returns the previous limit.
size_t set_cache_limit(size_t bytes);
size_t cache_limit();
// Frees every cached block.
void clear_cache();
void reset_peak_memory();

// Worker threads used by kernels. 1 runs on the caller. Until this is called the count is
// the runtime's own choice: at most 8 (fewer where fewer cores are usable), and on loading a
// language model whatever decodes it fastest without idle cores (up to 16 for a 4B-sized
// model); once called, the count set stays.
void set_num_threads(int n);
int num_threads();

// ---------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------
// Layer caches: one per model layer, in layer order.
enum class CacheKind {
  KeyValue,  // attention keys and values per position: trimmable to any earlier position
  State,     // recurrent state arrays summarising all positions: never trimmable
};

class LayerCache {
 public:
  virtual ~LayerCache() = default;
  virtual CacheKind kind() const = 0;
  // Positions held.
  virtual int64_t offset() const = 0;
  virtual bool trimmable() const = 0;
  // Removes up to n trailing positions; answers the number removed (0 when untrimmable).
  virtual int64_t trim(int64_t n) = 0;
  // An independent deep copy.
  virtual std::shared_ptr<LayerCache> copy() const = 0;
  // Bytes held by the cache's buffers.
  virtual size_t nbytes() const = 0;
};

using CacheList = std::vector<std::shared_ptr<LayerCache>>;

// Trims every layer by n positions; answers the smallest number removed over the layers
// (0 when any layer is untrimmable: nothing is trimmed then).
int64_t trim_cache(CacheList& cache, int64_t n);
CacheList copy_cache(const CacheList& cache);

// ---------------------------------------------------------------------------------------
// Models.

// The family names accepted from config.json "model_type".
enum class Architecture {
  Qwen3,       // dense Qwen3 text model ("qwen3")
  Qwen35Text,  // Qwen3.5 text-only form ("qwen3_5_text")
  Qwen35,      // Qwen3.5 full form read as text ("qwen3_5"; vision tower not loaded)
};
std::optional<Architecture> architecture_for_model_type(std::string_view model_type);
bool is_qwen35_family(Architecture a);

struct ModelInfo {
  std::string model_type;
  Architecture architecture = Architecture::Qwen3;
  int32_t vocab_size = 0;
  int32_t hidden_size = 0;
  int32_t num_layers = 0;
  int32_t bits = 16;           // 4 or 8 when quantised, 16 for float weights
  int32_t group_size = 0;      // quantisation group size, 0 for float weights
  size_t weight_bytes = 0;     // bytes of all weights as stored
  size_t decode_bytes_per_token = 0;  // weight bytes one decoding step reads
  // Cache bytes one decoding step reads besides: at position p, (p + 1) positions of keys and
  // values (kv_bytes_per_position, all full-attention layers together) and the recurrent
  // state of the linear-attention layers (state_bytes, convolution inputs included).
  size_t kv_bytes_per_position = 0;
  size_t state_bytes = 0;
  std::vector<int32_t> eos_token_ids;  // from config.json, may be empty
};

// Logits of `positions` consecutive positions, row-major positions x vocab.
struct Logits {
  int64_t positions = 0;
  int64_t vocab = 0;
  std::vector<float> values;
  std::span<const float> row(int64_t p) const {
    return {values.data() + p * vocab, static_cast<size_t>(vocab)};
  }
  std::span<const float> last() const { return row(positions - 1); }
};

// A prompt of the vision-language form with every image placeholder expanded to its image's
// tokens, and the three rotary positions (time, row, column) of each token.
struct MultimodalPrompt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> positions[3];
  int64_t next_position = 0;  // the position of the first token after the prompt
};

// A causal language model. Not thread-safe: one caller at a time (the server serialises).
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual const ModelInfo& info() const = 0;
  // Fresh empty caches, one per layer.
  virtual CacheList make_cache() const = 0;
  // Runs `tokens` after the positions the caches hold and appends them to the caches.
  // all_positions false: logits of the last position only. Fails on an empty input, an id
  // outside the vocabulary or caches that do not belong to this model.
  virtual Result<Logits> forward(std::span<const int32_t> tokens, CacheList& cache,
                                 bool all_positions = false) = 0;
  // Runs a prompt with images on empty caches: each `image_token` of the prompt takes the
  // next hidden-wide row of `image_rows` instead of its embedding. Later `forward` calls
  // continue the positions where the prompt left them.
  virtual Result<Logits> forward_multimodal(const MultimodalPrompt& prompt, int32_t image_token,
                                            std::span<const float> image_rows, CacheList& cache,
                                            bool all_positions = false) {
    (void)prompt, (void)image_token, (void)image_rows, (void)cache, (void)all_positions;
    return fail(kErrNotImplemented, "this model takes no images");
  }
};

// Reads DIR/config.json and the weights (model.safetensors or model.safetensors.index.json).
Result<std::unique_ptr<LanguageModel>> load_language_model(const std::filesystem::path& dir);

enum class Pooling { LastToken, Mean, FirstToken };

// A text model used for embeddings: final hidden states pooled as configured by
// 1_Pooling/config.json (last token when absent).
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual const ModelInfo& info() const = 0;
  virtual Pooling pooling() const = 0;
  virtual int32_t dimension() const = 0;
  // One text's pooled vector; normalize scales it to unit Euclidean length.
  virtual Result<std::vector<float>> embed(std::span<const int32_t> tokens, bool normalize) = 0;
};

Result<std::unique_ptr<EmbeddingModel>> load_embedding_model(const std::filesystem::path& dir);

// Reads config.json only: the model type and what the loader would build.
Result<ModelInfo> read_model_info(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------------------
// Test model folders made from random weights and the real tokenizer files.
// Image: a folder of the image pipeline (tokenizer, text_encoder, transformer, vae); its
// shapes are Tiny and Quarter (a quarter of the published widths). Qwen35_0_8B is the
// language model of the smallest published vision-language folder (24 layers, width 1,024,
// 8 heads of 256, MLP 3,584), with the vocabulary of the tokenizer files it is given.
enum class TestModelKind { Chat, Decision, Embedding, Image };
// Dense4B is the size of the models writers run (width 2,560, 36 layers, 32 query and 8
// key-value heads of 128, MLP 9,728, tied embeddings): about 2 GB at 4 bits.
enum class TestModelShape { Tiny, Qwen3_0_6B, Quarter, Qwen35_0_8B, Dense4B };
// The shape a make-test-model name ("tiny", "0.6b", "quarter", "4b") stands for.
std::optional<TestModelShape> test_model_shape_named(std::string_view name);
struct TestModelOptions {
  TestModelKind kind = TestModelKind::Chat;
  TestModelShape shape = TestModelShape::Tiny;
  int bits = 4;                      // 4, 8 or 16
  std::optional<Architecture> arch;  // default: Qwen35Text for chat/decision, Qwen3 for embedding
  std::filesystem::path tokenizer_dir;  // holds tokenizer.json and tokenizer_config.json
  uint64_t seed = 1;
  // Chat or decision: the Qwen3.5 vision-language form (an image encoder and
  // preprocessor_config.json beside the language model, three-axis rotary positions).
  bool vision = false;
};
Result<void> write_test_model(const std::filesystem::path& dir, const TestModelOptions& options);
// The tokenizer folder the build knows (the pinned npm package's files).
std::filesystem::path default_tokenizer_dir();

}  // namespace fw::runtime
