// The image encoder of the Qwen3-VL / Qwen3.5 vision-language models: a patch embedding over
// temporal patches (a 3-D convolution whose stride equals its kernel, i.e. one linear map per
// flattened patch), learned position embeddings interpolated bilinearly to each image's grid,
// pre-norm transformer blocks with 2-D rotary positions (rows in the first half of each head's
// rotary angles, columns in the second) that attend within one frame of one image, and the
// patch merger that folds each merge x merge block of patches into one language-model
// embedding. Some configurations also hand the language model features of earlier blocks
// (one extra merger per named block). Everything computes in f32 on the image layers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/layers.h"
#include "json/value.h"
#include "model_runtime/result.h"
#include "weights/safetensors.h"

namespace fw::runtime::vision {

struct VisionConfig {
  int64_t depth = 0, hidden = 0, intermediate = 0, heads = 0, in_channels = 3;
  int64_t patch = 16, temporal_patch = 2, merge = 2, out_hidden = 0, position_embeddings = 0;
  std::vector<int64_t> deepstack_layers;  // blocks whose output also goes through an extra merger
  bool tanh_gelu = true;                  // block MLP activation: tanh approximation or exact
  int64_t head_dim() const { return hidden / heads; }
  int64_t patch_values() const { return in_channels * temporal_patch * patch * patch; }
  int64_t grid_side() const;  // side of the square learned position grid
};
// Reads the "vision_config" object of a model's config.json; every key the encoder needs must
// be present with a value in range, and the shapes must agree (heads divide the width, an
// even rotary size per axis, a square position grid, deepstack layers inside the depth).
Result<VisionConfig> parse_vision_config(const fw::json::Value& vision_config);

// One image (or video) grid in patches: frames after temporal patching, rows, columns. Rows
// and columns are multiples of the merge size.
struct Grid {
  int64_t t = 1, h = 0, w = 0;
  int64_t patches() const { return t * h * w; }
};

struct Merger {
  bool postshuffle = false;  // normalise the merged vector (deepstack) rather than each patch
  std::vector<float> norm_w, norm_b;
  image::Linear fc1, fc2;
};

struct VisionBlock {
  std::vector<float> norm1_w, norm1_b, norm2_w, norm2_b;
  image::Linear qkv, proj, fc1, fc2;
};

struct VisionEncoder {
  VisionConfig config;
  image::Linear patch_embed;     // hidden x (channels * temporal * patch * patch), with bias
  std::vector<float> pos_embed;  // position_embeddings x hidden
  std::vector<VisionBlock> blocks;
  Merger merger;
  std::vector<Merger> deepstack;  // one per deepstack layer, in order
  std::shared_ptr<WeightStore> store;  // the mapped weights the layers view
};

struct VisionFeatures {
  image::Array embeddings;              // (merged tokens, out_hidden), images in order
  std::vector<image::Array> deepstack;  // one (merged tokens, out_hidden) per deepstack layer
};

// Encodes the patches of one or more images: `patches` is (sum of patches, patch_values) in
// the processor's order (merge blocks row by row, the patches of a block row by row).
Result<VisionFeatures> encode(const VisionEncoder& enc, const image::Array& patches, const std::vector<Grid>& grids);

// The encoder's weights under "model.visual." or "visual." (the patch kernel as
// [hidden, channels, temporal, patch, patch]) or "vision_tower." (converted folders: the
// kernel channels-last) of an opened weight store; every tensor under the prefix must be used.
Result<VisionEncoder> load_vision_encoder(const std::shared_ptr<WeightStore>& store, const VisionConfig& config);

// Parts of the forward pass, exposed for tests and the reference: the per-patch position
// embedding and the rotary (row, column) coordinates in patch order.
std::vector<float> interpolated_positions(const VisionEncoder& enc, const std::vector<Grid>& grids);
std::vector<int32_t> rotary_coordinates(const VisionConfig& config, const std::vector<Grid>& grids);
float gelu_tanh(float x);

}  // namespace fw::runtime::vision
