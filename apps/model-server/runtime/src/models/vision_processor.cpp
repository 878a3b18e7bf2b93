// The input processor of models/vision_processor.h: preprocessor_config.json read and
// checked, each image's size fitted to the pixel budget, bicubic resizing, and the
// normalised patches the encoder takes.
#include "models/vision_processor.h"

#include <algorithm>
#include <cmath>

#include "json/reader.h"
#include "weights/model_files.h"

namespace fw::runtime::vision {

namespace {

// The upper limit for both pixel budgets, 2^40: small enough that a budget converts to double
// exactly in fit_to_budget.
constexpr int64_t kMaxBudget = int64_t{1} << 40;

// A missing or null key gives the fallback, which is not range-checked itself. A value of the
// wrong type or outside [lo, hi] is an error, not clamped.
Result<int64_t> int_key(const fw::json::Value& v, const char* key, int64_t lo, int64_t hi, int64_t fallback) {
  const auto* e = v.get(key);
  if (!e || e->is_null()) return fallback;
  auto n = e->as_i64();
  if (!n || *n < lo || *n > hi) return fail(kErrBadConfig, std::string("unsupported preprocessor_config.") + key);
  return *n;
}

// A missing or null key leaves `out` untouched, so the caller's defaults stay in force. An error
// can leave earlier entries already written, so the caller must then drop the config.
Result<void> triple(const fw::json::Value& v, const char* key, float (&out)[3], bool positive) {
  const auto* e = v.get(key);
  if (!e || e->is_null()) return {};
  const auto* a = e->as_array();
  if (!a || a->size() != 3) return fail(kErrBadConfig, std::string("unsupported preprocessor_config.") + key);
  for (size_t i = 0; i < 3; ++i) {
    auto n = (*a)[i].as_f64();
    if (!n || !std::isfinite(*n) || (positive && *n <= 0)) return fail(kErrBadConfig, std::string("unsupported preprocessor_config.") + key);
    out[i] = static_cast<float>(*n);
  }
  return {};
}

// The weight is 1 at distance 0 and 0 at distance 1 and from 2 on. Between 1 and 2 it is negative:
// cubic(0.5) = 0.5625 and cubic(1.5) = -0.0625, so four taps halfway between pixels sum to 2 *
// (0.5625 - 0.0625) = 1.
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

// Per output index: the first source index and the normalised weights.
struct Taps {
  std::vector<int64_t> first;
  std::vector<std::vector<float>> w;
};

Taps taps(int64_t in, int64_t out) {
  Taps t;
  // Enlarging keeps fs at 1, so the kernel spans two source pixels each side; shrinking stretches
  // it by the scale. For 4 to 2, scale = fs = 2 and support = 4, so output 0 (center 1) takes all
  // of sources 0 to 3.
  const double scale = static_cast<double>(in) / static_cast<double>(out), fs = std::max(scale, 1.0), support = 2.0 * fs;
  for (int64_t i = 0; i < out; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(center - support + 0.5));
    const int64_t hi = std::min<int64_t>(in, static_cast<int64_t>(center + support + 0.5));
    std::vector<float> w;
    double sum = 0;
    for (int64_t x = lo; x < hi; ++x) sum += cubic((static_cast<double>(x) - center + 0.5) / fs);
    // Dividing by the sum makes the weights total 1 even where the window is cut off at an image
    // border, so borders do not darken.
    for (int64_t x = lo; x < hi; ++x)
      w.push_back(static_cast<float>(sum != 0 ? cubic((static_cast<double>(x) - center + 0.5) / fs) / sum : 0));
    t.first.push_back(lo);
    t.w.push_back(std::move(w));
  }
  return t;
}

}  // namespace

Result<ProcessorConfig> parse_processor_config(const fw::json::Value& v) {
  if (!v.is_object()) return fail(kErrBadConfig, "preprocessor_config.json is not an object");
  ProcessorConfig c;
  auto patch = int_key(v, "patch_size", 1, 64, 16);
  auto temporal = int_key(v, "temporal_patch_size", 1, 8, 2);
  auto merge = int_key(v, "merge_size", 1, 8, 2);
  auto mn = int_key(v, "min_pixels", 1, kMaxBudget, 65'536);
  auto mx = int_key(v, "max_pixels", 1, kMaxBudget, 16'777'216);
  // All five results are checked before any is dereferenced; the first failure in this order is
  // the one reported.
  for (auto* r : {&patch, &temporal, &merge, &mn, &mx})
    if (!*r) return std::unexpected(r->error());
  c.patch = *patch;
  c.temporal_patch = *temporal;
  c.merge = *merge;
  c.min_pixels = *mn;
  c.max_pixels = *mx;
  // Read after the top-level keys because it overrides them: an edge missing from "size" keeps the
  // min_pixels or max_pixels value already in c.
  if (const auto* size = v.get("size"); size && !size->is_null()) {
    if (!size->is_object()) return fail(kErrBadConfig, "unsupported preprocessor_config.size");
    auto lo = int_key(*size, "shortest_edge", 1, kMaxBudget, c.min_pixels);
    auto hi = int_key(*size, "longest_edge", 1, kMaxBudget, c.max_pixels);
    if (!lo || !hi) return fail(kErrBadConfig, "unsupported preprocessor_config.size");
    c.min_pixels = *lo;
    c.max_pixels = *hi;
  }
  // The largest budget must hold at least one merged patch, factor x factor pixels: 32 * 32 = 1024
  // with the defaults.
  if (c.min_pixels > c.max_pixels || c.max_pixels < c.factor() * c.factor())
    return fail(kErrBadConfig, "unsupported preprocessor_config pixel budget");
  if (auto r = triple(v, "image_mean", c.mean, false); !r) return std::unexpected(r.error());
  if (auto r = triple(v, "image_std", c.std, true); !r) return std::unexpected(r.error());
  return c;
}

Result<ProcessorConfig> read_processor_config(const std::filesystem::path& dir) {
  auto text = read_model_file(dir / "preprocessor_config.json", kMaxConfigFileBytes, kErrBadConfig);
  if (!text) return std::unexpected(text.error());
  auto parsed = fw::json::parse(*text);
  if (!parsed) return fail(kErrBadConfig, "preprocessor_config.json is not JSON");
  return parse_processor_config(*parsed);
}

// With the default config, 1000 x 700 gives 31.25 and 21.875 factors, rounded to 31 and 22, so 992
// x 704; that area is within the budget and neither branch below runs.
Result<Size> fit_to_budget(int64_t height, int64_t width, const ProcessorConfig& c) {
  // Has to come first: h * w is a divisor when scaling up.
  if (height < 1 || width < 1) return fail(kErrInvalidInput, "image has no pixels");
  if (std::max(height, width) > 200 * std::min(height, width)) return fail(kErrInvalidInput, "image aspect ratio over 200");
  const double f = static_cast<double>(c.factor()), h = static_cast<double>(height), w = static_cast<double>(width);
  // nearbyint rounds halves to even under the default rounding mode.
  double hb = std::nearbyint(h / f) * f, wb = std::nearbyint(w / f) * f;
  if (hb * wb > static_cast<double>(c.max_pixels)) {
    // 8000 x 6000 under the default budget: beta is about 1.691, the sides become 147.8 and 110.9
    // factors, and flooring gives 4704 x 3520.
    const double beta = std::sqrt(h * w / static_cast<double>(c.max_pixels));
    // A thin side could floor to zero; max keeps it at one factor.
    hb = std::max(f, std::floor(h / beta / f) * f);
    wb = std::max(f, std::floor(w / beta / f) * f);
  } else if (hb * wb < static_cast<double>(c.min_pixels)) {
    // A side that rounded to zero also lands here, since its area of 0 is below any min_pixels,
    // and the ceiling lifts it to at least one factor. 200 x 100 by default: beta is about 1.81,
    // giving 384 x 192.
    const double beta = std::sqrt(static_cast<double>(c.min_pixels) / (h * w));
    hb = std::ceil(h * beta / f) * f;
    wb = std::ceil(w * beta / f) * f;
  }
  // The area limit is tested while the sides are still doubles, so integer products of the fitted
  // size stay far from overflow.
  if (hb < f || wb < f || hb * wb > 1e12) return fail(kErrInvalidInput, "image cannot be fitted to the pixel budget");
  return Size{static_cast<int64_t>(hb), static_cast<int64_t>(wb)};
}

std::vector<uint8_t> resize_rgb(const uint8_t* rgb, int64_t H, int64_t W, int64_t OH, int64_t OW) {
  const Taps tx = taps(W, OW), ty = taps(H, OH);
  // Columns first into floats, then rows, rounding once at the end.
  std::vector<float> mid(static_cast<size_t>(H * OW * 3));
  // Each task writes only its own row of `mid`, so the workers need no locking.
  image::parallel_each(H, 8, [&](int64_t y) {
    for (int64_t x = 0; x < OW; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& w = tx.w[static_cast<size_t>(x)];
      const uint8_t* src = rgb + (y * W + tx.first[static_cast<size_t>(x)]) * 3;
      for (size_t k = 0; k < w.size(); ++k)
        for (int ch = 0; ch < 3; ++ch) acc[ch] += w[k] * static_cast<float>(src[k * 3 + static_cast<size_t>(ch)]);
      for (int ch = 0; ch < 3; ++ch) mid[static_cast<size_t>((y * OW + x) * 3 + ch)] = acc[ch];
    }
  });
  std::vector<uint8_t> out(static_cast<size_t>(OH * OW * 3));
  // An output row reads several rows of `mid`, so the first pass must be complete before this one
  // starts.
  image::parallel_each(OH, 8, [&](int64_t y) {
    const auto& w = ty.w[static_cast<size_t>(y)];
    const int64_t y0 = ty.first[static_cast<size_t>(y)];
    // The same channel of the row below lies OW * 3 floats on, so one loop covers all three
    // channels.
    for (int64_t x = 0; x < OW * 3; ++x) {
      float acc = 0;
      for (size_t k = 0; k < w.size(); ++k) acc += w[k] * mid[static_cast<size_t>((y0 + static_cast<int64_t>(k)) * OW * 3 + x)];
      // The kernel's negative weights can overshoot 0 to 255 near sharp edges; the clamp must
      // precede the cast, which is undefined for values out of range.
      out[static_cast<size_t>(y * OW * 3 + x)] = static_cast<uint8_t>(std::clamp(std::nearbyint(acc), 0.0f, 255.0f));
    }
  });
  return out;
}

int64_t ProcessedImage::tokens() const { return grid.patches() / (merge * merge); }

// `rgb` holds height * width * 3 interleaved bytes without row padding. When the size already
// fits, patches are cut straight from the caller's buffer.
Result<ProcessedImage> process_image(const uint8_t* rgb, int64_t height, int64_t width, const ProcessorConfig& c) {
  auto size = fit_to_budget(height, width, c);
  if (!size) return std::unexpected(size.error());
  const int64_t H = size->height, W = size->width, P = c.patch, T = c.temporal_patch, m = c.merge;
  std::vector<uint8_t> resized;
  const uint8_t* px = rgb;
  if (H != height || W != width) {
    resized = resize_rgb(rgb, height, width, H, W);
    px = resized.data();
  }
  ProcessedImage out;
  out.merge = m;
  // Both sides are multiples of P * m, so these divisions are exact and h and w divide evenly by
  // m.
  out.grid = Grid{1, H / P, W / P};
  const int64_t gh = out.grid.h, gw = out.grid.w, per = 3 * T * P * P;
  out.patches = image::Array({gh * gw, per});
  float scale[3], shift[3];
  for (int ch = 0; ch < 3; ++ch) {
    // Folds (v / 255 - mean) / std into one multiply and one add; with mean and std 0.5, 0 maps to
    // -1 and 255 to 1.
    scale[ch] = 1.0f / (255.0f * c.std[ch]);
    shift[ch] = -c.mean[ch] / c.std[ch];
  }
  // Patch order: merge blocks row by row, then the patches of a block; inside a patch:
  // channel, frame (the still image repeated), row, column.
  image::parallel_each(gh * gw, 16, [&](int64_t n) {
    const int64_t block = n / (m * m), in = n % (m * m);
    // With gw = 4 and m = 2, n = 5 is block 1, inner index 1: patch row 0, column 3.
    const int64_t pr = block / (gw / m) * m + in / m, pc = block % (gw / m) * m + in % m;
    float* dst = out.patches.ptr() + n * per;
    for (int64_t ch = 0; ch < 3; ++ch)
      for (int64_t t = 0; t < T; ++t)
        for (int64_t y = 0; y < P; ++y)
          for (int64_t x = 0; x < P; ++x) {
            const uint8_t v = px[((pr * P + y) * W + pc * P + x) * 3 + ch];
            *dst++ = static_cast<float>(v) * scale[ch] + shift[ch];
          }
  });
  return out;
}

Result<ExpandedPrompt> expand_prompt(std::span<const int32_t> tokens, int32_t image_token,
                                     std::span<const ProcessedImage> images) {
  const auto count = std::count(tokens.begin(), tokens.end(), image_token);
  // This check keeps images[image++] below within bounds.
  if (static_cast<size_t>(count) != images.size())
    return fail(kErrInvalidInput, "the prompt's image placeholders do not match the images");
  ExpandedPrompt out;
  int64_t next = 0;
  size_t image = 0;
  auto push = [&](int32_t tok, int64_t t, int64_t h, int64_t w) {
    out.tokens.push_back(tok);
    out.positions[0].push_back(static_cast<int32_t>(t));
    out.positions[1].push_back(static_cast<int32_t>(h));
    out.positions[2].push_back(static_cast<int32_t>(w));
  };
  for (int32_t tok : tokens) {
    if (tok != image_token) {
      push(tok, next, next, next);
      ++next;
      continue;
    }
    const auto& img = images[image++];
    const int64_t m = img.merge, bh = img.grid.h / m, bw = img.grid.w / m;
    for (int64_t t = 0; t < img.grid.t; ++t)
      for (int64_t r = 0; r < bh; ++r)
        for (int64_t col = 0; col < bw; ++col) push(image_token, next + t, next + r, next + col);
    // For text, an image of 2 x 3 blocks, then text: the first token is at 0, the image covers
    // rows 1 to 2 and columns 1 to 3, and the last token is at 1 + 3 = 4. That makes 8 tokens but
    // next_position 5, so the two must not be interchanged.
    next += std::max({img.grid.t, bh, bw});
  }
  out.next_position = next;
  return out;
}

}  // namespace fw::runtime::vision
