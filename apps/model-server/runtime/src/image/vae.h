// The autoencoder: a convolutional encoder (RGB -> mean and log variance of the latent
// channels at 1/2^(levels-1) of the size) and decoder, the 1x1 convolutions around the latent
// space, the latent batch-norm statistics, and tiled decoding for large latents. Networks run
// channel-last; the interface is [B, C, H, W].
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

struct VaeConfig {
  int64_t in_channels = 3, out_channels = 3, latent_channels = 32;
  std::vector<int64_t> block_out_channels{128, 256, 512, 512};
  std::optional<std::vector<int64_t>> decoder_block_out_channels;
  int64_t layers_per_block = 2, norm_num_groups = 32, patch = 2;
  const std::vector<int64_t>& decoder_channels() const {
    return decoder_block_out_channels ? *decoder_block_out_channels : block_out_channels;
  }
  int64_t scale() const { return int64_t{1} << (block_out_channels.size() - 1); }
};

struct GroupNormLayer {
  int64_t groups = 32;
  std::vector<float> weight, bias;
};
Array group_norm(const GroupNormLayer& g, const Array& x);

struct ResnetBlock {
  GroupNormLayer norm1, norm2;
  Conv2d conv1, conv2;
  std::optional<Conv2d> shortcut;  // where the channel count changes
};
Array resnet_block(const ResnetBlock& r, const Array& x);

struct AttentionBlock {
  GroupNormLayer norm;
  Linear q, k, v, out;
};
Array attention_block(const AttentionBlock& a, const Array& x);

// Nearest-neighbour doubling, then the convolution.
Array upsample(const Conv2d& conv, const Array& x);
// One zero row at the bottom and column at the right, then the stride-2 convolution.
Array downsample(const Conv2d& conv, const Array& x);

struct VaeLevel {
  std::vector<ResnetBlock> blocks;
  std::optional<Conv2d> resample;  // down (encoder) or up (decoder)
};
struct VaeMid {
  ResnetBlock resnet1;
  AttentionBlock attention;
  ResnetBlock resnet2;
};
struct VaeNetwork {
  Conv2d conv_in;
  std::vector<VaeLevel> levels;
  VaeMid mid;
  GroupNormLayer norm_out;
  Conv2d conv_out;
};

// One tile along an axis, in latent pixels: covers [start, end) and drops crop_start and
// crop_end pixels of its decoded result at either end.
struct TileRegion {
  int64_t start, end, crop_start, crop_end;
  bool operator==(const TileRegion&) const = default;
};
// Tiles of `tile` pixels with at least `overlap` in common, the last ending at `length`;
// each overlap is split in its middle (the earlier tile keeping the larger half). Refused:
// length < 1, overlap < 0, tile - overlap < 1.
Result<std::vector<TileRegion>> tile_regions(int64_t length, int64_t tile, int64_t overlap);

struct VaeTiling {
  int64_t tile_size = 64, tile_overlap = 8, min_tile_threshold = 128;
};

class Autoencoder {
 public:
  // `cancel`, when set, stops loading between shards and after binding.
  static Result<std::unique_ptr<Autoencoder>> load(const std::filesystem::path& dir,
                                                   const std::atomic<bool>* cancel = nullptr);

  // [B, in, H, W] -> [B, L, H/s, W/s] (the mean; with `sample`, mean + exp(logvar/2) * noise).
  Result<Array> encode(const Array& image, NoiseGenerator* sample = nullptr) const;
  // [B, L, h, w] -> [B, out, s*h, s*w].
  Result<Array> decode(const Array& latents) const;
  // Tiled when a side exceeds the threshold, whole otherwise.
  Result<Array> decode_with_tiling(const Array& latents, const VaeTiling& tiling = {}) const;
  // Each tile decoded alone and cropped at the middle of its overlaps; no blending.
  Result<Array> decode_tiled(const Array& latents, int64_t tile_size, int64_t overlap) const;

  const VaeConfig& config() const { return cfg_; }
  const std::vector<float>& running_mean() const { return running_mean_; }
  const std::vector<float>& running_var() const { return running_var_; }

  VaeNetwork encoder, decoder;
  Conv2d quant_conv, post_quant_conv;

 private:
  Array run_decoder(const Array& z_nhwc) const;
  VaeConfig cfg_;
  std::vector<float> running_mean_, running_var_;
  std::shared_ptr<void> weights_;
};

// [B, C, H, W] <-> [B, H, W, C].
Array to_channels_last(const Array& x);
Array to_channels_first(const Array& x);

}  // namespace fw::runtime::image
