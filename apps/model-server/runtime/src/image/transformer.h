// The diffusion transformer: a dual-stream part (image and text tokens with their own
// weights attending jointly), then a single-stream part over the joined sequence, steered by
// shift/scale/gate sets computed once per call from the timestep embedding. Every width,
// depth and head count comes from the weights folder's config.json; the layers sit at the
// module paths the checkpoint names are rewritten to ("transformerBlocks.0.attn.toQ").
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "image/latents.h"
#include "image/layers.h"
#include "model_runtime/result.h"

namespace fw::runtime::image {

struct TransformerConfig {
  int64_t in_channels = 128;
  int64_t out_channels = 128;
  int64_t num_layers = 5;
  int64_t num_single_layers = 20;
  int64_t attention_head_dim = 128;
  int64_t num_attention_heads = 24;
  int64_t joint_attention_dim = 7680;
  int64_t timestep_channels = 256;
  bool guidance_embeds = false;
  std::vector<int64_t> axes_dims_rope{32, 32, 32, 32};
  float rope_theta = 2000.0f;
  float mlp_ratio = 3.0f;
  int64_t inner_dim() const { return num_attention_heads * attention_head_dim; }
  int64_t mlp_hidden() const { return static_cast<int64_t>(static_cast<float>(inner_dim()) * mlp_ratio); }
};

struct ModulationParams {
  Array shift, scale, gate;  // (B, dim)
};

struct Modulation {
  int64_t dim = 0, sets = 0;
  Linear linear;  // dim -> 3 * dim * sets
};
std::vector<ModulationParams> modulation(const Modulation& m, const Array& temb);
// x * (1 + scale) + shift and x * gate, the (B, dim) sets broadcast over the tokens of (B, N, dim).
void apply_modulation(Array& x, const Array& shift, const Array& scale);
void apply_gate(Array& x, const Array& gate);

struct JointAttention {
  int64_t heads = 0, head_dim = 0;
  Linear to_q, to_k, to_v, add_q, add_k, add_v, to_out, to_add_out;
  std::vector<float> norm_q, norm_k, norm_added_q, norm_added_k;
};
// (image output, text output); tables cover the text rows first, then the image rows.
std::pair<Array, Array> joint_attention(const JointAttention& a, const Array& img, const Array& txt,
                                        const RotaryTables* rope);

struct ParallelAttention {
  int64_t heads = 0, head_dim = 0, mlp_hidden = 0;
  Linear to_qkv_mlp, to_out;
  std::vector<float> norm_q, norm_k;
};
Array parallel_attention(const ParallelAttention& a, const Array& x, const RotaryTables* rope);

struct FeedForward {
  int64_t inner = 0;
  Linear proj, out;  // dim -> 2 * inner (gate half first), inner -> dim
};
Array feed_forward(const FeedForward& f, const Array& x);

struct DoubleBlock {
  JointAttention attn;
  FeedForward ff, ff_context;
};
// Returns (text, image). Missing sets leave that part unmodulated and ungated.
std::pair<Array, Array> double_block(const DoubleBlock& b, const Array& img, const Array& txt, const RotaryTables* rope,
                                     const std::vector<ModulationParams>* img_sets,
                                     const std::vector<ModulationParams>* txt_sets);

struct SingleBlock {
  ParallelAttention attn;
};
Array single_block(const SingleBlock& b, const Array& x, const RotaryTables* rope, const std::vector<ModulationParams>* sets);

struct MemoryOptimization {
  int64_t eval_frequency = 8;
  bool clear_cache_on_eval = false;
  bool eval_between_phases = true;
};

class Transformer {
 public:
  // Reads DIR/config.json and binds every tensor of DIR.
  // `cancel`, when set, stops loading between shards and after binding.
  static Result<std::unique_ptr<Transformer>> load(const std::filesystem::path& dir,
                                                   const std::atomic<bool>* cancel = nullptr);

  // hidden (B, S, in_channels), context (B, T, joint_attention_dim), one timestep per batch
  // item (the schedule's sigma), optional guidance, position ids of both streams.
  Result<Array> forward(const Array& hidden, const Array& context, const std::vector<float>& timestep,
                        const std::optional<std::vector<float>>& guidance, const PositionIds& img_ids,
                        const PositionIds& txt_ids) const;
  const TransformerConfig& config() const { return cfg_; }
  MemoryOptimization memory_optimization;

  // Layers, readable by tests that compose them by hand.
  Linear x_embedder, context_embedder, time_linear1, time_linear2, guidance_linear1, guidance_linear2;
  Modulation mod_img, mod_txt, mod_single;
  std::vector<DoubleBlock> double_blocks;
  std::vector<SingleBlock> single_blocks;
  Linear norm_out_linear, proj_out;

  // (B) timesteps (already scaled by 1000) -> temb (B, inner).
  Array time_embedding(const std::vector<float>& t, const std::optional<std::vector<float>>& g) const;

 private:
  TransformerConfig cfg_;
  std::shared_ptr<void> weights_;
};

// (x normalised without affine) * (1 + scale) + shift, with (scale, shift) = linear(SiLU(cond)).
Array ada_layer_norm_continuous(const Linear& l, const Array& x, const Array& cond, float eps);

}  // namespace fw::runtime::image
