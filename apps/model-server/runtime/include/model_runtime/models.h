// The models tier's public face: text and embedding models chosen by config.json
// "model_type", the per-layer caches a caller keeps between forward passes, and the loaders.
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

#include "model_runtime/result.h"

namespace fw::runtime {

// Failure codes of the model loaders (and of a model asked for what it cannot do).
inline constexpr std::string_view kErrUnsupportedModel = "unsupported_model_type";
inline constexpr std::string_view kErrNotImplemented = "not_implemented";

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

}  // namespace fw::runtime
