// The image networks' layers of image/layers.h over the runtime's kernels, all in f32, and
// the work split that runs independent rows on the worker threads.
#include "image/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/threads.h"

namespace fw::runtime::image {

Array linear(const Linear& l, const Array& x) {
  const int64_t in = l.in(), out = l.out();
  const int64_t n = x.numel() / std::max<int64_t>(1, in);
  std::vector<int64_t> shape = x.shape;
  shape.back() = out;
  Array y(shape);
  if (n > 0) matmul(l.m, x.ptr(), n, y.ptr());
  if (!l.bias.empty()) {
    parallel_for(static_cast<size_t>(n), 64, [&](size_t b, size_t e, int) {
      for (size_t t = b; t < e; ++t) {
        float* row = y.ptr() + static_cast<int64_t>(t) * out;
        for (int64_t o = 0; o < out; ++o) row[o] += l.bias[static_cast<size_t>(o)];
      }
    });
  }
  return y;
}

Linear make_linear(int64_t out, int64_t in, const std::vector<float>& w, std::vector<float> bias) {
  Linear l;
  l.owned = Buffer<float>(static_cast<size_t>(out * in));
  std::memcpy(l.owned.data(), w.data(), static_cast<size_t>(out * in) * sizeof(float));
  l.m.rows = out;
  l.m.cols = in;
  l.m.w = l.owned.data();
  l.m.w_type = FloatType::F32;
  l.bias = std::move(bias);
  return l;
}

Conv2d make_conv(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding, const std::vector<float>& w,
                 std::vector<float> bias) {
  Conv2d c;
  c.in = in;
  c.out = out;
  c.kernel = kernel;
  c.stride = stride;
  c.padding = padding;
  const int64_t K = c.patch();
  c.wt = Buffer<float>(static_cast<size_t>(K * out));
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < K; ++i) c.wt[static_cast<size_t>(i * out + o)] = w[static_cast<size_t>(o * K + i)];
  c.bias = std::move(bias);
  return c;
}

// Output pixels go to the workers in blocks: each block's patches (k*k*in values per pixel)
// are gathered into a buffer of the worker's own (a 1x1 convolution reads its input rows in
// place) and multiplied with the transposed kernel, so no more than a block of patches per
// worker exists at a time.
Array conv2d(const Conv2d& c, const Array& x, int64_t extra_end) {
  const int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3), k = c.kernel, s = c.stride, p = c.padding;
  const int64_t Ho = (H + 2 * p + extra_end - k) / s + 1, Wo = (W + 2 * p + extra_end - k) / s + 1;
  Array y({B, Ho, Wo, c.out});
  const int64_t K = k * k * C, pixels = B * Ho * Wo;
  const bool direct = k == 1 && s == 1 && p == 0;
  constexpr int64_t kBlock = 48;
  const int64_t blocks = (pixels + kBlock - 1) / kBlock;
  parallel_for(static_cast<size_t>(blocks), 1, [&](size_t b0, size_t e0, int) {
    Buffer<float> cols(direct ? 0 : static_cast<size_t>(kBlock * K));
    for (size_t blk = b0; blk < e0; ++blk) {
      const int64_t px0 = static_cast<int64_t>(blk) * kBlock, n = std::min(kBlock, pixels - px0);
      const float* A = x.ptr() + px0 * C;
      if (!direct) {
        for (int64_t i = 0; i < n; ++i) {
          const int64_t px = px0 + i, bb = px / (Ho * Wo), oy = px / Wo % Ho, ox = px % Wo;
          float* dst = cols.data() + i * K;
          for (int64_t ky = 0; ky < k; ++ky) {
            const int64_t iy = oy * s + ky - p;
            for (int64_t kx = 0; kx < k; ++kx) {
              const int64_t ix = ox * s + kx - p;
              float* d = dst + (ky * k + kx) * C;
              if (iy < 0 || iy >= H || ix < 0 || ix >= W) std::memset(d, 0, static_cast<size_t>(C) * sizeof(float));
              else std::memcpy(d, x.ptr() + ((bb * H + iy) * W + ix) * C, static_cast<size_t>(C) * sizeof(float));
            }
          }
        }
        A = cols.data();
      }
      float* Y = y.ptr() + px0 * c.out;
      gemm_f32(A, K, c.wt.data(), c.out, Y, c.out, n, c.out, K);
      if (!c.bias.empty())
        for (int64_t i = 0; i < n; ++i)
          for (int64_t o = 0; o < c.out; ++o) Y[i * c.out + o] += c.bias[static_cast<size_t>(o)];
    }
  });
  return y;
}

Array group_norm(const Array& x, int64_t G, float eps, const std::vector<float>& weight, const std::vector<float>& bias) {
  const int64_t B = x.dim(0), C = x.dim(-1), HW = x.numel() / std::max<int64_t>(1, B * C), cg = C / G;
  Array y(x.shape);
  parallel_for(static_cast<size_t>(B * G), 1, [&](size_t b0, size_t e0, int) {
    for (size_t bg = b0; bg < e0; ++bg) {
      const int64_t b = static_cast<int64_t>(bg) / G, g = static_cast<int64_t>(bg) % G;
      const float* base = x.ptr() + b * HW * C + g * cg;
      double sum = 0;
      for (int64_t i = 0; i < HW; ++i)
        for (int64_t j = 0; j < cg; ++j) sum += base[i * C + j];
      const double n = static_cast<double>(HW * cg), mean = sum / n;
      double sq = 0;
      for (int64_t i = 0; i < HW; ++i)
        for (int64_t j = 0; j < cg; ++j) {
          const double d = base[i * C + j] - mean;
          sq += d * d;
        }
      const float m = static_cast<float>(mean), inv = 1.0f / std::sqrt(static_cast<float>(sq / n) + eps);
      float* out = y.ptr() + b * HW * C + g * cg;
      for (int64_t i = 0; i < HW; ++i)
        for (int64_t j = 0; j < cg; ++j) {
          const int64_t c = g * cg + j;
          out[i * C + j] = (base[i * C + j] - m) * inv * weight[static_cast<size_t>(c)] + bias[static_cast<size_t>(c)];
        }
    }
  });
  return y;
}

Array layer_norm(const Array& x, float eps) {
  const int64_t D = x.dim(-1), rows = x.numel() / std::max<int64_t>(1, D);
  Array y(x.shape);
  parallel_for(static_cast<size_t>(rows), 16, [&](size_t b, size_t e, int) {
    for (size_t r = b; r < e; ++r) {
      const float* in = x.ptr() + static_cast<int64_t>(r) * D;
      double s = 0;
      for (int64_t i = 0; i < D; ++i) s += in[i];
      const double mean = s / static_cast<double>(D);
      double q = 0;
      for (int64_t i = 0; i < D; ++i) q += (in[i] - mean) * (in[i] - mean);
      const float m = static_cast<float>(mean), inv = 1.0f / std::sqrt(static_cast<float>(q / static_cast<double>(D)) + eps);
      float* out = y.ptr() + static_cast<int64_t>(r) * D;
      for (int64_t i = 0; i < D; ++i) out[i] = (in[i] - m) * inv;
    }
  });
  return y;
}

void rms_norm_rows(Array& x, const std::vector<float>& weight, float eps) {
  const int64_t D = static_cast<int64_t>(weight.size()), rows = x.numel() / std::max<int64_t>(1, D);
  parallel_for(static_cast<size_t>(rows), 64, [&](size_t b, size_t e, int) {
    for (size_t r = b; r < e; ++r) {
      float* row = x.ptr() + static_cast<int64_t>(r) * D;
      rms_norm(row, weight.data(), D, eps, row);
    }
  });
}

float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

Activation activation_for_name(std::string_view name) {
  if (name == "gelu") return Activation::GELU;
  if (name == "relu") return Activation::ReLU;
  return Activation::SiLU;
}

void activate_inplace(Array& x, Activation a) {
  parallel_for(static_cast<size_t>(x.numel()), 4096, [&](size_t b, size_t e, int) {
    for (size_t i = b; i < e; ++i) {
      const float v = x.data[i];
      x.data[i] = a == Activation::GELU ? gelu(v) : a == Activation::ReLU ? std::max(v, 0.0f) : silu(v);
    }
  });
}

void silu_inplace(Array& x) {
  parallel_for(static_cast<size_t>(x.numel()), 4096, [&](size_t b, size_t e, int) {
    for (size_t i = b; i < e; ++i) x.data[i] = silu(x.data[i]);
  });
}

Array silu_of(const Array& x) {
  Array y(x.shape);
  parallel_each(x.numel(), 4096, [&](int64_t i) { y[i] = silu(x[i]); });
  return y;
}

// Blocks of query rows go through two matrix products: scores against the transposed keys,
// then the softmax weights against the values.
Array attention(const Array& q, const Array& k, const Array& v, float scale, const float* mask) {
  const int64_t B = q.dim(0), H = q.dim(1), Lq = q.dim(2), d = q.dim(3), Hkv = k.dim(1), Lk = k.dim(2);
  const int64_t group = H / std::max<int64_t>(1, Hkv);
  Array out(q.shape);
  Buffer<float> kt(static_cast<size_t>(B * Hkv * d * Lk));
  parallel_for(static_cast<size_t>(B * Hkv), 1, [&](size_t b0, size_t e0, int) {
    for (size_t bh = b0; bh < e0; ++bh) {
      const float* src = k.ptr() + static_cast<int64_t>(bh) * Lk * d;
      float* dst = kt.data() + static_cast<int64_t>(bh) * d * Lk;
      for (int64_t j = 0; j < Lk; ++j)
        for (int64_t e = 0; e < d; ++e) dst[e * Lk + j] = src[j * d + e];
    }
  });
  constexpr int64_t kRows = 48;
  const int64_t blocks = (Lq + kRows - 1) / kRows;
  parallel_for(static_cast<size_t>(B * H * blocks), 1, [&](size_t b0, size_t e0, int) {
    Buffer<float> S(static_cast<size_t>(kRows * Lk));
    for (size_t task = b0; task < e0; ++task) {
      const int64_t t = static_cast<int64_t>(task);
      const int64_t bh = t / blocks, q0 = t % blocks * kRows, nq = std::min(kRows, Lq - q0);
      const int64_t b = bh / H, h = bh % H, hk = b * Hkv + h / group;
      gemm_f32(q.ptr() + (bh * Lq + q0) * d, d, kt.data() + hk * d * Lk, Lk, S.data(), Lk, nq, Lk, d);
      for (int64_t i = 0; i < nq; ++i) {
        float* row = S.data() + i * Lk;
        const float* mrow = mask ? mask + (q0 + i) * Lk : nullptr;
        const float m = scale_mask_max(row, mrow, Lk, scale);
        if (m == -INFINITY) {  // nothing to attend to: weights (and output) zero
          std::fill(row, row + Lk, 0.f);
          continue;
        }
        const float inv = 1.0f / exp_shift_sum(row, Lk, m);
        for (int64_t j = 0; j < Lk; ++j) row[j] *= inv;
      }
      gemm_f32(S.data(), Lk, v.ptr() + hk * Lk * d, d, out.ptr() + (bh * Lq + q0) * d, d, nq, d, Lk);
    }
  });
  return out;
}

void parallel_each(int64_t n, int64_t grain, const std::function<void(int64_t)>& fn) {
  if (n <= 0) return;
  parallel_for(static_cast<size_t>(n), static_cast<size_t>(std::max<int64_t>(1, grain)), [&](size_t b, size_t e, int) {
    for (size_t i = b; i < e; ++i) fn(static_cast<int64_t>(i));
  });
}

Array to_heads(const Array& x, int64_t heads, int64_t offset, int64_t width) {
  const int64_t B = x.dim(0), L = x.dim(1), D = x.dim(2), W = width < 0 ? D : width, d = W / heads;
  Array y({B, heads, L, d});
  parallel_each(B * L, 64, [&](int64_t t) {
    const int64_t b = t / L, l = t % L;
    for (int64_t h = 0; h < heads; ++h)
      std::memcpy(y.ptr() + ((b * heads + h) * L + l) * d, x.ptr() + t * D + offset + h * d, static_cast<size_t>(d) * sizeof(float));
  });
  return y;
}

Array from_heads(const Array& x) {
  const int64_t B = x.dim(0), H = x.dim(1), L = x.dim(2), d = x.dim(3);
  Array y({B, L, H * d});
  parallel_each(B * L, 64, [&](int64_t t) {
    const int64_t b = t / L, l = t % L;
    for (int64_t h = 0; h < H; ++h)
      std::memcpy(y.ptr() + t * H * d + h * d, x.ptr() + ((b * H + h) * L + l) * d, static_cast<size_t>(d) * sizeof(float));
  });
  return y;
}

RotaryTables multi_axis_rotary(const int32_t* ids, int64_t n, int64_t axes, const std::vector<int64_t>& dims, float theta) {
  int64_t total = 0;
  for (auto d : dims) total += d;
  RotaryTables t{Array({n, total}), Array({n, total})};
  int64_t off = 0;
  for (size_t a = 0; a < dims.size(); ++a) {
    const int64_t d = dims[a];
    for (int64_t j = 0; j < d / 2; ++j) {
      const float freq = 1.0f / std::pow(theta, static_cast<float>(2 * j) / static_cast<float>(d));
      for (int64_t p = 0; p < n; ++p) {
        const float angle = static_cast<float>(ids[p * axes + static_cast<int64_t>(a)]) * freq;
        const float c = std::cos(angle), s = std::sin(angle);
        float* cr = t.cos.ptr() + p * total + off + 2 * j;
        float* sr = t.sin.ptr() + p * total + off + 2 * j;
        cr[0] = cr[1] = c;
        sr[0] = sr[1] = s;
      }
    }
    off += d;
  }
  return t;
}

void apply_interleaved_rotary(Array& x, const RotaryTables& t, int64_t row0) {
  const int64_t B = x.dim(0), H = x.dim(1), L = x.dim(2), d = x.dim(3), D = t.cos.dim(1);
  parallel_for(static_cast<size_t>(B * H * L), 64, [&](size_t b, size_t e, int) {
    for (size_t r = b; r < e; ++r) {
      const int64_t l = static_cast<int64_t>(r) % L;
      float* v = x.ptr() + static_cast<int64_t>(r) * d;
      const float* c = t.cos.ptr() + (row0 + l) * D;
      const float* s = t.sin.ptr() + (row0 + l) * D;
      for (int64_t i = 0; i + 1 < d; i += 2) {
        const float a = v[i], bb = v[i + 1];
        v[i] = a * c[i] - bb * s[i];
        v[i + 1] = bb * c[i + 1] + a * s[i + 1];
      }
    }
  });
}

Array timestep_projection(const std::vector<float>& t, int64_t channels, bool flip, float shift, float scale) {
  const int64_t B = static_cast<int64_t>(t.size()), half = channels / 2;
  Array y({B, 2 * half});
  for (int64_t i = 0; i < half; ++i) {
    const float freq = std::exp(-9.2103405f * static_cast<float>(i) / (static_cast<float>(half) - shift));
    for (int64_t b = 0; b < B; ++b) {
      const float arg = t[static_cast<size_t>(b)] * freq * scale;
      float* row = y.ptr() + b * 2 * half;
      row[flip ? i : half + i] = std::cos(arg);
      row[flip ? half + i : i] = std::sin(arg);
    }
  }
  return y;
}

Array concat_last(const std::vector<const Array*>& parts) {
  std::vector<int64_t> shape = parts[0]->shape;
  int64_t total = 0;
  for (const auto* p : parts) total += p->dim(-1);
  shape.back() = total;
  Array y(shape);
  const int64_t rows = y.numel() / std::max<int64_t>(1, total);
  parallel_each(rows, 64, [&](int64_t r) {
    int64_t off = 0;
    for (const auto* p : parts) {
      const int64_t w = p->dim(-1);
      std::memcpy(y.ptr() + r * total + off, p->ptr() + r * w, static_cast<size_t>(w) * sizeof(float));
      off += w;
    }
  });
  return y;
}

Array slice_axis1(const Array& x, int64_t r0, int64_t r1) {
  const int64_t B = x.dim(0), L = x.dim(1), D = x.dim(2);
  Array y({B, r1 - r0, D});
  for (int64_t b = 0; b < B; ++b)
    std::memcpy(y.ptr() + b * (r1 - r0) * D, x.ptr() + (b * L + r0) * D, static_cast<size_t>((r1 - r0) * D) * sizeof(float));
  return y;
}

}  // namespace fw::runtime::image
