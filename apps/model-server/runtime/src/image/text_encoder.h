// The prompt encoder: a Qwen3 decoder used as an encoder over exactly 512 positions. The
// context is the hidden states after layers 9, 18 and 27 side by side (3 x hidden values per
// token); later layers and the final norm are bound but never run. Sizes come from the
// weights folder's config.json.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "image/binder.h"
#include "image/layers.h"
#include "model_runtime/result.h"

namespace fw::runtime::image {

// Failure code of a bad encoder input; the message is the reason ("qwen3_input_shape",
// "qwen3_input_values", "qwen3_hidden_states").
inline constexpr std::string_view kErrImageTensorInvalid = "image_tensor_invalid";

inline constexpr int64_t kTextPositions = 512;
inline constexpr int kContextLayers[3] = {9, 18, 27};

struct TextEncoderConfig {
  int64_t hidden = 2560, layers = 36, heads = 32, kv_heads = 8, head_dim = 128, intermediate = 9728, vocab = 151936;
  float eps = 1e-6f, rope_theta = 1000000.0f;
};

// A token or mask input as the caller holds it: a shape, whether its elements are 32-bit
// integers, and the values.
struct TokenTensor {
  std::vector<int64_t> shape;
  bool int32 = true;
  std::vector<int64_t> values;
};

struct EncoderLayer {
  Linear q, k, v, o, gate, up, down;
  std::vector<float> q_norm, k_norm, input_norm, post_norm;
};

class TextEncoder {
 public:
  static Result<std::unique_ptr<TextEncoder>> load(const std::filesystem::path& dir,
                                                   const std::atomic<bool>* cancel = nullptr);

  // Hidden states after layers 9, 18 and 27, each (1, 512, hidden). `cancel`, when set,
  // stops the pass between layers with kErrCancelled.
  Result<std::map<int, Array>> hidden_states(const TokenTensor& ids, const TokenTensor& mask,
                                             const std::atomic<bool>* cancel = nullptr) const;
  // (1, 512, 3 * hidden): layer 9's state, then 18's, then 27's along the feature axis.
  Result<Array> encode(const TokenTensor& ids, const TokenTensor& mask, const std::atomic<bool>* cancel = nullptr) const;

  const TextEncoderConfig& config() const { return cfg_; }
  // The additive attention mask over 512 positions: -inf where the key is after the query
  // or a pad position, 0 elsewhere.
  static std::vector<float> attention_mask(const std::vector<int64_t>& mask);

  // Exposed for tests composing a layer by hand.
  Linear embed;
  std::vector<EncoderLayer> layers;
  std::vector<float> final_norm;
  // h + attention(norm(h)), then + mlp(norm(h)), for one layer at positions 0..L-1.
  Array layer_forward(const EncoderLayer& l, const Array& h, const float* mask) const;

 private:
  TextEncoderConfig cfg_;
  std::shared_ptr<void> weights_;
};

}  // namespace fw::runtime::image
