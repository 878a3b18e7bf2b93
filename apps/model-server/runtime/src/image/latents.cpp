// The latent layouts and position ids of image/latents.h, and the noise generator (seeded,
// or from the system's entropy): packing and unpacking between the autoencoder's and the
// transformer's layouts, with every size that does not divide evenly refused.
#include "image/latents.h"

#include <cmath>
#include <limits>
#include <string>

namespace fw::runtime::image {
namespace {

Result<void> need(bool ok, const char* what) {
  if (!ok) return fail(kErrInvalidInput, what);
  return {};
}

}  // namespace

Result<Array> pack_patchified_to_sequence(const Array& x) {
  if (auto r = need(x.rank() == 4, "latents must have four axes"); !r) return std::unexpected(r.error());
  const int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Array out({B, H * W, C});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < H * W; ++t) out[(b * H * W + t) * C + c] = x[(b * C + c) * H * W + t];
  return out;
}

Result<Array> unpack_sequence_to_patchified(const Array& x, int64_t height, int64_t width) {
  if (x.rank() != 3 || height < 16 || width < 16 || height % 16 || width % 16 ||
      x.dim(1) != (height / 16) * (width / 16))
    return fail(kErrInvalidInput, "token count does not match the picture size");
  const int64_t B = x.dim(0), L = x.dim(1), C = x.dim(2);
  Array out({B, C, height / 16, width / 16});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t t = 0; t < L; ++t)
      for (int64_t c = 0; c < C; ++c) out[(b * C + c) * L + t] = x[(b * L + t) * C + c];
  return out;
}

Result<Array> pack_latents_to_patchified(const Array& x, int64_t p) {
  if (x.rank() != 4 || p < 1 || x.dim(2) % p || x.dim(3) % p)
    return fail(kErrInvalidInput, "latent size is not a multiple of the patch size");
  const int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), h = H / p, w = W / p;
  Array out({B, C * p * p, h, w});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t i = 0; i < p; ++i)
        for (int64_t j = 0; j < p; ++j) {
          const int64_t oc = c * p * p + i * p + j;
          for (int64_t y = 0; y < h; ++y)
            for (int64_t xx = 0; xx < w; ++xx)
              out[((b * C * p * p + oc) * h + y) * w + xx] = x[((b * C + c) * H + y * p + i) * W + xx * p + j];
        }
  return out;
}

Result<Array> unpatchify_latents(const Array& x, int64_t c, int64_t p) {
  if (x.rank() != 4 || p < 1 || c < 1 || x.dim(1) != c * p * p)
    return fail(kErrInvalidInput, "channel count does not match channels x patch x patch");
  const int64_t B = x.dim(0), h = x.dim(2), w = x.dim(3), H = h * p, W = w * p;
  Array out({B, c, H, W});
  for (int64_t b = 0; b < B; ++b)
    for (int64_t ch = 0; ch < c; ++ch)
      for (int64_t i = 0; i < p; ++i)
        for (int64_t j = 0; j < p; ++j) {
          const int64_t ic = ch * p * p + i * p + j;
          for (int64_t y = 0; y < h; ++y)
            for (int64_t xx = 0; xx < w; ++xx)
              out[((b * c + ch) * H + y * p + i) * W + xx * p + j] = x[((b * c * p * p + ic) * h + y) * w + xx];
        }
  return out;
}

PositionIds text_position_ids(int64_t length) {
  PositionIds ids;
  ids.rows = std::max<int64_t>(0, length);
  ids.v.assign(static_cast<size_t>(ids.rows * 4), 0);
  for (int64_t l = 0; l < ids.rows; ++l) ids.v[static_cast<size_t>(l * 4 + 3)] = static_cast<int32_t>(l);
  return ids;
}

Result<PositionIds> image_position_ids(int64_t height, int64_t width, int64_t p) {
  if (p < 1 || height < 0 || width < 0) return fail(kErrInvalidInput, "invalid picture size or patch size");
  const int64_t gh = (height / 8) / p, gw = (width / 8) / p;
  PositionIds ids;
  ids.rows = gh * gw;
  ids.v.assign(static_cast<size_t>(ids.rows * 4), 0);
  for (int64_t h = 0; h < gh; ++h)
    for (int64_t w = 0; w < gw; ++w) {
      int32_t* r = ids.v.data() + (h * gw + w) * 4;
      r[1] = static_cast<int32_t>(h);
      r[2] = static_cast<int32_t>(w);
    }
  return ids;
}

Result<CombinedIds> combine_position_ids(int64_t text_length, int64_t height, int64_t width, int64_t p) {
  auto img = image_position_ids(height, width, p);
  if (!img) return std::unexpected(img.error());
  CombinedIds c;
  c.text = text_position_ids(text_length);
  c.image = std::move(*img);
  c.joined.rows = c.text.rows + c.image.rows;
  c.joined.v = c.text.v;
  c.joined.v.insert(c.joined.v.end(), c.image.v.begin(), c.image.v.end());
  return c;
}

Result<PositionIds> single_reference_position_ids(int64_t lh, int64_t lw, int64_t index, int64_t scale) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (lh < 0 || lw < 0 || index < 0 || scale < 0 || (index + 1) > kMax / std::max<int64_t>(1, scale) ||
      lh > kMax || lw > kMax)
    return fail(kErrInvalidInput, "reference position ids do not fit 32-bit integers");
  const int32_t t = static_cast<int32_t>(scale + index * scale);
  PositionIds ids;
  ids.rows = lh * lw;
  ids.v.assign(static_cast<size_t>(ids.rows * 4), 0);
  for (int64_t h = 0; h < lh; ++h)
    for (int64_t w = 0; w < lw; ++w) {
      int32_t* r = ids.v.data() + (h * lw + w) * 4;
      r[0] = t;
      r[1] = static_cast<int32_t>(h);
      r[2] = static_cast<int32_t>(w);
    }
  return ids;
}

Result<PositionIds> reference_position_ids(const std::vector<int64_t>& heights, const std::vector<int64_t>& widths,
                                           int64_t scale) {
  if (widths.size() < heights.size()) return fail(kErrInvalidInput, "fewer reference widths than heights");
  PositionIds all;
  for (size_t j = 0; j < heights.size(); ++j) {
    if (heights[j] == 0) continue;
    auto one = single_reference_position_ids(heights[j], widths[j], static_cast<int64_t>(j), scale);
    if (!one) return std::unexpected(one.error());
    all.rows += one->rows;
    all.v.insert(all.v.end(), one->v.begin(), one->v.end());
  }
  return all;
}

std::pair<int64_t, int64_t> validate_dimensions(int64_t height, int64_t width, int64_t p) {
  const int64_t d = 8 * p;
  return {((height + d - 1) / d) * d, ((width + d - 1) / d) * d};
}

LatentDimensions latent_dimensions(int64_t height, int64_t width) {
  return {height / 8, width / 8, (height / 16) * (width / 16)};
}

NoiseGenerator::NoiseGenerator() {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd()};
  rng_.seed(seq);
}

NoiseGenerator::NoiseGenerator(uint64_t seed) : rng_(seed) {}

// Box-Muller over the generator's own bits: the same seed gives the same noise with any
// standard library.
float NoiseGenerator::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
  double u1 = static_cast<double>((rng_() >> 11) + 1) * kScale;  // (0, 1]
  double u2 = static_cast<double>(rng_() >> 11) * kScale;
  double r = std::sqrt(-2.0 * std::log(u1)), a = 2.0 * 3.14159265358979323846 * u2;
  spare_ = static_cast<float>(r * std::sin(a));
  has_spare_ = true;
  return static_cast<float>(r * std::cos(a));
}

void NoiseGenerator::fill(Array& a) {
  for (int64_t i = 0; i < a.numel(); ++i) a[i] = normal();
}

Result<Array> patchified_noise(NoiseGenerator& gen, int64_t batch, int64_t height, int64_t width, int64_t c,
                               int64_t p) {
  if (batch < 1 || c < 1 || p < 1 || height < 8 * p || width < 8 * p)
    return fail(kErrInvalidInput, "invalid noise size");
  Array a({batch, c * p * p, height / (8 * p), width / (8 * p)});
  gen.fill(a);
  return a;
}

namespace {

Result<Array> batch_norm(const Array& x, const std::vector<float>& mean, const std::vector<float>& var, float eps,
                         bool forward) {
  if (x.rank() < 2 || static_cast<size_t>(x.dim(1)) != mean.size() || var.size() != mean.size())
    return fail(kErrInvalidInput, "statistics do not match the channel count");
  const int64_t B = x.dim(0), C = x.dim(1), inner = x.numel() / std::max<int64_t>(1, B * C);
  Array out(x.shape);
  for (int64_t c = 0; c < C; ++c) {
    const float m = mean[static_cast<size_t>(c)], s = std::sqrt(var[static_cast<size_t>(c)] + eps);
    for (int64_t b = 0; b < B; ++b) {
      const int64_t base = (b * C + c) * inner;
      for (int64_t i = 0; i < inner; ++i) out[base + i] = forward ? (x[base + i] - m) / s : x[base + i] * s + m;
    }
  }
  return out;
}

}  // namespace

Result<Array> normalize_latents(const Array& x, const std::vector<float>& mean, const std::vector<float>& var, float eps) {
  return batch_norm(x, mean, var, eps, true);
}

Result<Array> denormalize_latents(const Array& x, const std::vector<float>& mean, const std::vector<float>& var,
                                  float eps) {
  return batch_norm(x, mean, var, eps, false);
}

}  // namespace fw::runtime::image
