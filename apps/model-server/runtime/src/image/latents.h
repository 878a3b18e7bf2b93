// Moves latents between the autoencoder's spatial layout (B, C, H, W) and the transformer's
// token layout (B, tokens, C), builds the four-axis position ids (T, H, W, L) the rotary
// embedding reads, and (de)normalises latents with the autoencoder's batch-norm statistics.
// Sizes that do not divide evenly are refused as invalid input rather than guessed at.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "image/array.h"
#include "model_runtime/result.h"

namespace fw::runtime::image {

// (rows, 4) 32-bit position ids, row-major.
struct PositionIds {
  int64_t rows = 0;
  std::vector<int32_t> v;  // rows * 4
  const int32_t* row(int64_t r) const { return v.data() + r * 4; }
};

// (B, C, H, W) -> (B, H*W, C): tokens row by row, left to right.
Result<Array> pack_patchified_to_sequence(const Array& x);
// (B, L, C) with the picture's pixel size -> (B, C, height/16, width/16).
Result<Array> unpack_sequence_to_patchified(const Array& x, int64_t height, int64_t width);
// (B, C, H, W) -> (B, C*p*p, H/p, W/p); channel c*p*p + i*p + j holds offset (i, j) of channel c.
Result<Array> pack_latents_to_patchified(const Array& x, int64_t patch);
// The inverse: (B, c*p*p, H, W) -> (B, c, H*p, W*p).
Result<Array> unpatchify_latents(const Array& x, int64_t latent_channels, int64_t patch);

PositionIds text_position_ids(int64_t length);
// For a picture of height x width pixels: ((height/8/p) * (width/8/p)) rows (0, h, w, 0).
Result<PositionIds> image_position_ids(int64_t height, int64_t width, int64_t patch);
struct CombinedIds {
  PositionIds text, image, joined;  // joined: text rows first
};
Result<CombinedIds> combine_position_ids(int64_t text_length, int64_t height, int64_t width, int64_t patch);
// Rows (scale + index*scale, h, w, 0) over a latent_height x latent_width grid.
Result<PositionIds> single_reference_position_ids(int64_t latent_height, int64_t latent_width, int64_t index,
                                                  int64_t scale);
// Image j takes index j; an image of height 0 adds nothing; surplus widths are ignored.
Result<PositionIds> reference_position_ids(const std::vector<int64_t>& heights, const std::vector<int64_t>& widths,
                                           int64_t scale);

// Each size rounded up to a multiple of 8*p.
std::pair<int64_t, int64_t> validate_dimensions(int64_t height, int64_t width, int64_t patch);
struct LatentDimensions {
  int64_t latent_height, latent_width, patches;
};
LatentDimensions latent_dimensions(int64_t height, int64_t width);

// Standard normal f32 noise. Seeded, it repeats exactly (the tests set the seed through the
// pipeline's interface); unseeded, each generator starts from fresh system entropy.
class NoiseGenerator {
 public:
  NoiseGenerator();
  explicit NoiseGenerator(uint64_t seed);
  float normal();
  void fill(Array& a);

 private:
  std::mt19937_64 rng_;
  bool has_spare_ = false;
  float spare_ = 0.f;
};
// (batch, channels*p*p, height/(8p), width/(8p)) of standard normal noise.
Result<Array> patchified_noise(NoiseGenerator& gen, int64_t batch, int64_t height, int64_t width,
                               int64_t latent_channels, int64_t patch);

// Channel axis 1 of x (B, C, ...): (x - mean) / sqrt(var + eps) and its inverse.
Result<Array> normalize_latents(const Array& x, const std::vector<float>& mean, const std::vector<float>& var, float eps);
Result<Array> denormalize_latents(const Array& x, const std::vector<float>& mean, const std::vector<float>& var, float eps);

}  // namespace fw::runtime::image
