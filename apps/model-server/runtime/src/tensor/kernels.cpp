// Kernel dispatch and the parts that need no wide vectors: the generic row kernels, the
// threaded matrix-vector and matrix-matrix products, norms, rotary embedding and softmax.
#include "tensor/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include <immintrin.h>

#include "tensor/memory.h"
#include "tensor/threads.h"

namespace fw::runtime {

float half_to_float(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t u;
  if (exp == 0) {
    if (mant == 0) {
      u = sign;
    } else {
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ff;
      u = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    u = sign | 0x7f800000u | (mant << 13);
  } else {
    u = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t float_to_half(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  uint32_t sign = (u >> 16) & 0x8000;
  int32_t exp = static_cast<int32_t>((u >> 23) & 0xff) - 127 + 15;
  uint32_t mant = u & 0x7fffff;
  if (((u >> 23) & 0xff) == 0xff) return static_cast<uint16_t>(sign | 0x7c00 | (mant ? 0x200 : 0));
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  if (exp <= 0) {
    if (exp < -10) return static_cast<uint16_t>(sign);
    mant |= 0x800000;
    uint32_t shift = static_cast<uint32_t>(14 - exp);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1fff;
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;
  return static_cast<uint16_t>(half);
}

float load_float(FloatType t, const void* p, int64_t i) {
  switch (t) {
    case FloatType::F32: return static_cast<const float*>(p)[i];
    case FloatType::F16: return half_to_float(static_cast<const uint16_t*>(p)[i]);
    case FloatType::BF16: return bf16_to_float(static_cast<const uint16_t*>(p)[i]);
  }
  return 0.f;
}

static size_t t_size(FloatType t) { return t == FloatType::F32 ? 4 : 2; }

size_t Matrix::nbytes() const {
  if (bits) {
    size_t sb = (t_size(sb_type)) * static_cast<size_t>(rows * (cols / group_size)) * 2;
    return static_cast<size_t>(rows) * static_cast<size_t>(cols) * bits / 8 + sb;
  }
  return static_cast<size_t>(rows * cols) * t_size(w_type);
}

void dequantize_row(const Matrix& W, int64_t r, float* out) {
  if (!W.bits) {
    for (int64_t c = 0; c < W.cols; ++c) out[c] = load_float(W.w_type, W.w, r * W.cols + c);
    return;
  }
  const int64_t ngroups = W.cols / W.group_size;
  const int64_t wpr = W.cols * W.bits / 32;
  const uint32_t* q = W.q + r * wpr;
  const int per = 32 / W.bits;
  const uint32_t mask = (1u << W.bits) - 1;
  const int words_per_group = W.group_size / per;
  for (int64_t g = 0; g < ngroups; ++g) {
    const float s = load_float(W.sb_type, W.scales, r * ngroups + g);
    const float b = load_float(W.sb_type, W.biases, r * ngroups + g);
    const uint32_t* qg = q + g * words_per_group;
    float* o = out + g * W.group_size;
    for (int w = 0; w < words_per_group; ++w) {
      const uint32_t word = qg[w];
      for (int j = 0; j < per; ++j) o[w * per + j] = s * static_cast<float>((word >> (j * W.bits)) & mask) + b;
    }
  }
}

Matrix row_view(const Matrix& W, int64_t r0, int64_t r1) {
  Matrix v = W;
  v.rows = r1 - r0;
  if (W.bits) {
    const size_t sb = static_cast<size_t>(W.cols / W.group_size) * t_size(W.sb_type) * static_cast<size_t>(r0);
    v.q = W.q + r0 * (W.cols * W.bits / 32);
    v.scales = static_cast<const uint8_t*>(W.scales) + sb;
    if (W.biases) v.biases = static_cast<const uint8_t*>(W.biases) + sb;
    // (A tile's bytes as pack_tiles lays them out, whichever kernel path is selected now.)
    const size_t per_group = 2 * kTileRows * t_size(W.sb_type) + static_cast<size_t>(kTileRows * W.group_size * W.bits / 8);
    if (W.tiles) v.tiles = W.tiles + static_cast<size_t>(W.cols / W.group_size) * per_group * static_cast<size_t>(r0 / kTileRows);
  } else {
    v.w = static_cast<const uint8_t*>(W.w) + static_cast<size_t>(r0 * W.cols) * t_size(W.w_type);
  }
  return v;
}

size_t tiled_bytes(const Matrix& W) {
  if ((W.bits != 4 && W.bits != 8) || W.rows % kTileRows != 0 || !W.q || W.cols % 32 != 0) return 0;
  const std::string_view path = kernel_path();
  if (path != "avx512" && path != "avx2") return 0;
  const size_t per_group = 2 * kTileRows * t_size(W.sb_type) + static_cast<size_t>(kTileRows * W.group_size * W.bits / 8);
  return static_cast<size_t>(W.rows / kTileRows) * static_cast<size_t>(W.cols / W.group_size) * per_group;
}

void pack_tiles(const Matrix& W, uint8_t* out) {
  const size_t sb = t_size(W.sb_type);
  const int64_t ngroups = W.cols / W.group_size, blocks = W.group_size / 32;
  const size_t per_group = 2 * kTileRows * sb + static_cast<size_t>(kTileRows * W.group_size * W.bits / 8);
  const int64_t row_bytes = W.cols * W.bits / 8;
  parallel_for(static_cast<size_t>(W.rows / kTileRows), 8, [&](size_t b, size_t e, int) {
    for (size_t tile = b; tile < e; ++tile) {
      const int64_t r0 = static_cast<int64_t>(tile) * kTileRows;
      uint8_t* o = out + tile * static_cast<size_t>(ngroups) * per_group;
      for (int64_t g = 0; g < ngroups; ++g) {
        for (int64_t l = 0; l < kTileRows; ++l) {
          const size_t at = static_cast<size_t>((r0 + l) * ngroups + g) * sb;
          std::memcpy(o + l * sb, static_cast<const uint8_t*>(W.scales) + at, sb);
          std::memcpy(o + (kTileRows + l) * sb, static_cast<const uint8_t*>(W.biases) + at, sb);
        }
        o += 2 * kTileRows * sb;
        for (int64_t blk = 0; blk < blocks; ++blk) {
          // Each row's 32 values of the block in the order x is quantised in (4-bit: the
          // even columns, then the odd ones).
          uint8_t v[kTileRows][32];
          for (int64_t l = 0; l < kTileRows; ++l) {
            const uint8_t* src = reinterpret_cast<const uint8_t*>(W.q) + (r0 + l) * row_bytes + (g * blocks + blk) * W.bits * 4;
            for (int i = 0; i < 32; ++i) v[l][i] = W.bits == 4 ? static_cast<uint8_t>(i < 16 ? src[i] & 0x0F : src[i - 16] >> 4) : src[i];
          }
          // Eight steps of four positions; 4-bit packs steps 2u (low nibbles) and 2u + 1 (high).
          if (W.bits == 4) {
            for (int u = 0; u < 4; ++u, o += 64)
              for (int64_t l = 0; l < kTileRows; ++l)
                for (int i = 0; i < 4; ++i) o[l * 4 + i] = static_cast<uint8_t>(v[l][8 * u + i] | (v[l][8 * u + 4 + i] << 4));
          } else {
            for (int st = 0; st < 8; ++st, o += 64)
              for (int64_t l = 0; l < kTileRows; ++l)
                for (int i = 0; i < 4; ++i) o[l * 4 + i] = v[l][4 * st + i];
          }
        }
      }
    }
  });
}

namespace {

// The generic path multiplies the exact x with the dequantised rows.
void generic_quant_rows(const Matrix& W, const QuantX& qx, int64_t r0, int64_t r1, float* y) {
  const float* x = qx.x;
  std::vector<float> row(static_cast<size_t>(W.cols));
  for (int64_t r = r0; r < r1; ++r) {
    dequantize_row(W, r, row.data());
    float s = 0.f;
    for (int64_t c = 0; c < W.cols; ++c) s += row[c] * x[c];
    y[r] = s;
  }
}

void generic_float_rows(const Matrix& W, const float* x, int64_t r0, int64_t r1, float* y) {
  for (int64_t r = r0; r < r1; ++r) {
    float s = 0.f;
    for (int64_t c = 0; c < W.cols; ++c) s += load_float(W.w_type, W.w, r * W.cols + c) * x[c];
    y[r] = s;
  }
}

float generic_dot(const float* a, const float* b, int64_t n) {
  float s = 0.f;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void generic_axpy(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void generic_quant_rows_tokens(const Matrix& W, const QuantX* qx, float* const* y, int n, int64_t r0, int64_t r1) {
  for (int t = 0; t < n; ++t) generic_quant_rows(W, qx[t], r0, r1, y[t]);
}

void generic_gemm(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t m, int64_t n,
                  int64_t k) {
  for (int64_t i = 0; i < m; ++i) {
    float* c = C + i * ldc;
    std::fill(c, c + n, 0.f);
    for (int64_t e = 0; e < k; ++e) generic_axpy(A[i * lda + e], B + e * ldb, c, n);
  }
}

float generic_exp_shift_sum(float* x, int64_t n, float shift) {
  float s = 0.f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - shift;
    x[i] = d < -87.3f ? 0.f : std::exp(d);
    s += x[i];
  }
  return s;
}

float generic_scale_mask_max(float* x, const float* mask, int64_t n, float scale) {
  float m = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = x[i] * scale + (mask ? mask[i] : 0.f);
    m = std::max(m, x[i]);
  }
  return m;
}

const IsaKernels kGeneric{"generic", generic_quant_rows, generic_quant_rows_tokens, generic_float_rows, generic_dot,
                          generic_axpy, generic_gemm, generic_exp_shift_sum, generic_scale_mask_max};

const IsaKernels* detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vnni"))
    return avx512_kernels();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return avx2_kernels();
  return &kGeneric;
}

const IsaKernels*& selected() {
  static const IsaKernels* k = detect();
  return k;
}

}  // namespace

const IsaKernels& isa() { return *selected(); }
const char* kernel_path() { return selected()->name; }

bool force_kernel_path(const char* name) {
  const IsaKernels* best = detect();
  std::string_view n(name);
  if (n == "generic") {
    selected() = &kGeneric;
    return true;
  }
  if (n == "avx2" && (best == avx2_kernels() || best == avx512_kernels())) {
    selected() = avx2_kernels();
    return true;
  }
  if (n == "avx512" && best == avx512_kernels()) {
    selected() = avx512_kernels();
    return true;
  }
  return false;
}

namespace {

// x (cols values) quantised for one weight format (bits, group size) into q (cols), d (cols / 32)
// and gsum (cols / group): see QuantX.
void quantize_x(const float* x, int64_t cols, int bits, int group, int8_t* q, float* d, float* gsum) {
  if (auto* wide = isa().quantize_x) return wide(x, cols, bits, group, q, d, gsum);
  std::fill(gsum, gsum + cols / group, 0.f);
  for (int64_t blk = 0; blk < cols; blk += 32) {
    const float* xb = x + blk;
    float amax = 0.f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(xb[i]));
    const float step = amax / 127.f;
    const float inv = step > 0.f ? 1.f / step : 0.f;
    d[blk / 32] = step;
    int8_t* qb = q + blk;
    int32_t isum = 0;
    for (int i = 0; i < 32; ++i) {
      // 4-bit blocks hold the even positions first, then the odd ones.
      int src = bits == 4 ? (i < 16 ? 2 * i : 2 * (i - 16) + 1) : i;
      int v = std::clamp(static_cast<int>(std::nearbyint(xb[src] * inv)), -127, 127);
      qb[i] = static_cast<int8_t>(v);
      isum += v;
    }
    gsum[blk / group] += step * static_cast<float>(isum);
  }
}

}  // namespace

namespace {

// The activation as one thread reads it during one product: each thread that takes part
// normalises (when asked) and quantises x into its own scratch on its first chunk, so the
// caller does no serial step before the workers start and no barrier separates the two. The
// scratch only grows, so a product allocates nothing once the first token has run. Every
// thread computes the same values the caller would have (same functions, same input).
struct ThreadX {
  uint64_t call = 0;
  const float* x = nullptr;  // the exact (normalised) vector the products read
  std::vector<float> xn, tmp;
  struct Format {
    int bits = 0, group = 0;
    std::vector<int8_t> q;
    std::vector<float> d, gsum;
  } formats[4];
  int nformats = 0;
};

thread_local ThreadX t_x;
std::atomic<uint64_t> g_calls{0};

template <class T>
T* grown(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// This thread's view of x for the product `P` (prepared on its first chunk of it).
const ThreadX& thread_x(const ProductLoop& P, int64_t cols) {
  ThreadX& t = t_x;
  if (t.call == P.call) return t;
  t.call = P.call;
  t.x = P.x;
  if (P.normed) {
    float* xn = grown(t.xn, static_cast<size_t>(cols));
    rms_norm(P.x, P.norm.w, cols, P.norm.eps, xn);
    t.x = xn;
  }
  t.nformats = P.nformats;
  for (int i = 0; i < P.nformats; ++i) {
    auto& F = t.formats[i];
    F.bits = P.fbits[i];
    F.group = P.fgroup[i];
    quantize_x(t.x, cols, F.bits, F.group, grown(F.q, static_cast<size_t>(cols)), grown(F.d, static_cast<size_t>(cols / 32)),
               grown(F.gsum, static_cast<size_t>(cols / F.group)));
  }
  return t;
}

// Rows [r0, r1) of W x into y (indexed by row), with x as this thread prepared it.
void rows_of(const IsaKernels& k, const Matrix& W, const ThreadX& t, int format, int64_t r0, int64_t r1, float* y) {
  if (W.bits) {
    const auto& F = t.formats[format];
    QuantX qx{t.x, F.q.data(), F.d.data(), F.gsum.data()};
    k.quant_rows(W, qx, r0, r1, y);
  } else {
    k.float_rows(W, t.x, r0, r1, y);
  }
}

// Rows per work unit: the kernels' step, a pair of rows or a tile (any unit boundary is
// correct; these keep two threads from computing the same tile).
int64_t unit_rows(int count, const Matrix* const* Ws) {
  for (int i = 0; i < count; ++i)
    if (Ws[i]->tiles) return kTileRows;
  return 2;
}

// Grain: about 32 KiB of weights.
size_t pair_grain(int64_t bytes, int64_t units) {
  const int64_t bytes_per_unit = std::max<int64_t>(1, bytes / std::max<int64_t>(1, units));
  return static_cast<size_t>(std::max<int64_t>(1, 32768 / bytes_per_unit));
}

// The loop's body: units [ub, ue) of the rows of all its matrices in order.
void product_body(const void* ctx, size_t ub, size_t ue, int) {
  const ProductLoop& P = *static_cast<const ProductLoop*>(ctx);
  const IsaKernels& k = isa();
  const ThreadX& t = thread_x(P, P.Ws[0]->cols);
  if (P.kind == ProductLoop::kGated) {
    const int64_t rows = P.Ws[0]->rows;
    const int64_t r0 = static_cast<int64_t>(ub) * P.step, r1 = std::min<int64_t>(rows, static_cast<int64_t>(ue) * P.step);
    float* u = grown(t_x.tmp, static_cast<size_t>(r1 - r0)) - r0;
    float* out = P.ys[0];
    rows_of(k, *P.Ws[0], t, P.which[0], r0, r1, out);
    rows_of(k, *P.Ws[1], t, P.which[1], r0, r1, u);
    silu_times(out + r0, u + r0, out + r0, r1 - r0);
    return;
  }
  const bool add = P.kind == ProductLoop::kAdd;
  const int64_t total = P.starts[P.count];
  int64_t b = static_cast<int64_t>(ub) * P.step, e = std::min<int64_t>(total, static_cast<int64_t>(ue) * P.step);
  for (int i = 0; i < P.count && b < e; ++i) {
    const int64_t s0 = P.starts[i], s1 = P.starts[i + 1];
    if (b >= s1) continue;
    const int64_t r0 = b - s0, r1 = std::min(e, s1) - s0;
    // Adding: the rows land in this thread's scratch (indexed from r0), then into y.
    float* y = add ? grown(t_x.tmp, static_cast<size_t>(r1 - r0)) - r0 : P.ys[i];
    rows_of(k, *P.Ws[i], t, P.which[i], r0, r1, y);
    if (add)
      for (int64_t r = r0; r < r1; ++r) P.ys[i][r] += y[r];
    b = std::min(e, s1);
  }
}

void prefetch_span(const void* p, size_t bytes) {
  const char* b = static_cast<const char*>(p);
  for (size_t i = 0; i < bytes; i += 64) _mm_prefetch(b + i, _MM_HINT_T1);
}

// Asks for the bytes rows_of reads for rows [r0, r1) of W, into L2.
void prefetch_rows(const Matrix& W, int64_t r0, int64_t r1) {
  if (r0 >= r1) return;
  if (W.tiles) {
    const size_t tile = tiled_bytes(W) / static_cast<size_t>(W.rows / kTileRows);
    const int64_t t0 = r0 / kTileRows, t1 = (r1 + kTileRows - 1) / kTileRows;
    prefetch_span(W.tiles + static_cast<size_t>(t0) * tile, static_cast<size_t>(t1 - t0) * tile);
  } else if (W.bits) {
    const size_t row = static_cast<size_t>(W.cols) * static_cast<size_t>(W.bits) / 8;
    prefetch_span(reinterpret_cast<const char*>(W.q) + static_cast<size_t>(r0) * row, static_cast<size_t>(r1 - r0) * row);
    const size_t sb = static_cast<size_t>(W.cols / W.group_size) * t_size(W.sb_type);
    prefetch_span(static_cast<const char*>(W.scales) + static_cast<size_t>(r0) * sb, static_cast<size_t>(r1 - r0) * sb);
    if (W.biases)
      prefetch_span(static_cast<const char*>(W.biases) + static_cast<size_t>(r0) * sb, static_cast<size_t>(r1 - r0) * sb);
  } else {
    const size_t row = static_cast<size_t>(W.cols) * t_size(W.w_type);
    prefetch_span(static_cast<const char*>(W.w) + static_cast<size_t>(r0) * row, static_cast<size_t>(r1 - r0) * row);
  }
}

// The loop's prefetch: the weights of units [ub, ue), as product_body walks them.
void product_prefetch(const void* ctx, size_t ub, size_t ue, int) {
  const ProductLoop& P = *static_cast<const ProductLoop*>(ctx);
  if (P.kind == ProductLoop::kGated) {
    const int64_t rows = P.Ws[0]->rows;
    const int64_t r0 = static_cast<int64_t>(ub) * P.step, r1 = std::min<int64_t>(rows, static_cast<int64_t>(ue) * P.step);
    prefetch_rows(*P.Ws[0], r0, r1);
    prefetch_rows(*P.Ws[1], r0, r1);
    return;
  }
  const int64_t total = P.starts[P.count];
  const int64_t b = static_cast<int64_t>(ub) * P.step, e = std::min<int64_t>(total, static_cast<int64_t>(ue) * P.step);
  for (int i = 0; i < P.count; ++i) {
    const int64_t s0 = P.starts[i], s1 = P.starts[i + 1];
    if (b < s1 && e > s0) prefetch_rows(*P.Ws[i], std::max(b, s0) - s0, std::min(e, s1) - s0);
  }
}

ProductLoop setup(int count, const Matrix* const* Ws, const float* x, float* const* ys, const XNorm* norm,
                  ProductLoop::Kind kind) {
  ProductLoop P;
  P.count = count;
  P.kind = kind;
  P.x = x;
  if (norm) {
    P.norm = *norm;
    P.normed = true;
  }
  P.call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const Matrix& W = *Ws[i];
    P.Ws[i] = &W;
    P.ys[i] = ys[i];
    P.which[i] = -1;
    bytes += static_cast<int64_t>(W.nbytes());
    P.starts[i + 1] = P.starts[i] + W.rows;
    if (!W.bits) continue;
    for (int f = 0; f < P.nformats; ++f)
      if (P.fbits[f] == W.bits && P.fgroup[f] == W.group_size) P.which[i] = f;
    if (P.which[i] < 0) {
      P.fbits[P.nformats] = W.bits;
      P.fgroup[P.nformats] = W.group_size;
      P.which[i] = P.nformats++;
    }
  }
  // The gated pair walks the rows of both matrices together.
  const int64_t total = kind == ProductLoop::kGated ? Ws[0]->rows : P.starts[count];
  P.step = unit_rows(count, Ws);
  P.units = static_cast<size_t>((total + P.step - 1) / P.step);
  P.grain = pair_grain(bytes, static_cast<int64_t>(P.units));
  return P;
}

void run(const ProductLoop& P) { parallel_for_raw(P.units, P.grain, product_body, &P); }

}  // namespace

ProductLoop product_loop(int count, const Matrix* const* Ws, const float* x, float* const* ys, const XNorm* norm) {
  return setup(std::min(count, kMostProducts), Ws, x, ys, norm, ProductLoop::kSet);
}

ProductLoop product_add_loop(const Matrix& W, const float* x, float* y) {
  const Matrix* ws[1] = {&W};
  float* out[1] = {y};
  return setup(1, ws, x, out, nullptr, ProductLoop::kAdd);
}

ProductLoop product_gated_loop(const Matrix& gate, const Matrix& up, const float* x, float* out, const XNorm* norm) {
  const Matrix* ws[2] = {&gate, &up};
  float* ys[2] = {out, nullptr};
  return setup(2, ws, x, ys, norm, ProductLoop::kGated);
}

void renew(ProductLoop& P, const float* x, float* y) {
  P.x = x;
  if (y) P.ys[0] = y;
  P.call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
}

Phase ProductLoop::phase() const { return Phase{units, grain, product_body, this, product_prefetch}; }

void matvec_many(int count, const Matrix* const* Ws, const float* x, float* const* ys, const XNorm* norm) {
  for (int i = 0; i < count; i += 4) run(product_loop(std::min(count - i, 4), Ws + i, x, ys + i, norm));
}

void matvec(const Matrix& W, const float* x, float* y) {
  const Matrix* ws[1] = {&W};
  float* out[1] = {y};
  run(product_loop(1, ws, x, out, nullptr));
}

void matvec_add(const Matrix& W, const float* x, float* y) { run(product_add_loop(W, x, y)); }

void matvec_gated(const Matrix& gate, const Matrix& up, const float* x, float* out, const XNorm* norm) {
  run(product_gated_loop(gate, up, x, out, norm));
}

// Every output element is computed by the same row kernel with the same input as matvec
// gives it, whatever n is: a token's logits must not depend on how the tokens were batched
// (a prompt in one pass, a cached prefix plus the rest, or one token at a time all give the
// same numbers). Each token's x is quantised once; then a block of weight rows stays in cache
// while every token of a chunk goes through it, the quantised kernels unpacking each weight
// block once for several tokens.
namespace {

enum class MatmulKind { kSet, kAdd, kGated };

// Row blocks of about 32 KiB of weights (an even count: the kernels' step is a pair of rows),
// fewer rows when that leaves too few blocks to share among the workers.
int64_t row_block(const Matrix& W, int64_t ntc) {
  const int64_t rows = W.rows;
  const int64_t row_bytes = std::max<int64_t>(1, static_cast<int64_t>(W.nbytes()) / std::max<int64_t>(1, rows));
  int64_t rb = std::clamp<int64_t>(32768 / row_bytes, 2, 512);
  const int64_t want_blocks = 4 * static_cast<int64_t>(pool_size());
  rb = (std::max<int64_t>(2, std::min(rb, (rows + want_blocks - 1) / want_blocks)) + 1) & ~int64_t{1};
  if (W.tiles) {
    // Whole tiles, in pairs where that still leaves every worker a few blocks: the kernels
    // take two tiles at once for four tokens or more (a pair shares each load of x).
    const int64_t pair = 2 * kTileRows;
    rb = (rows / pair) * ntc >= want_blocks ? (rb + pair - 1) / pair * pair : (rb + kTileRows - 1) / kTileRows * kTileRows;
  }
  return rb;
}

// The products of `count` matrices (at most four) with the same n tokens X, optionally
// normalised first (norm: each row by rms_norm into `normed`). X is normalised and quantised
// once per weight format in one loop; then one loop runs the row blocks of every matrix.
// kAdd: Ys[0] += X W^T (one matrix); kGated: Ys[0] = silu(X Ws[0]^T) * (X Ws[1]^T).
void matmul_impl(int count, const Matrix* const* Ws, const float* X, int64_t n, float* const* Ys, MatmulKind kind,
                 const XNorm* norm, float* normed) {
  const int64_t cols = Ws[0]->cols;
  const float* const raw = X;
  if (norm) {
    if (n == 1) rms_norm(raw, norm->w, cols, norm->eps, normed);
    X = normed;
  }
  if (n == 1) {
    if (kind == MatmulKind::kAdd) matvec_add(*Ws[0], X, Ys[0]);
    else if (kind == MatmulKind::kGated) matvec_gated(*Ws[0], *Ws[1], X, Ys[0]);
    else matvec_many(count, Ws, X, Ys);
    return;
  }
  const IsaKernels& k = isa();
  // The weight formats among the matrices, each with x quantised for it.
  struct Format {
    int bits = 0, group = 0;
    Buffer<int8_t> q;
    Buffer<float> d, g;
  };
  Format formats[4];
  int nformats = 0, which[4] = {-1, -1, -1, -1};
  for (int i = 0; i < count; ++i) {
    const Matrix& W = *Ws[i];
    if (!W.bits) continue;
    int f = 0;
    while (f < nformats && (formats[f].bits != W.bits || formats[f].group != W.group_size)) ++f;
    if (f == nformats) {
      Format& F = formats[nformats++];
      F.bits = W.bits;
      F.group = W.group_size;
      F.q = Buffer<int8_t>(static_cast<size_t>(n * cols));
      F.d = Buffer<float>(static_cast<size_t>(n * (cols / 32)));
      F.g = Buffer<float>(static_cast<size_t>(n * (cols / W.group_size)));
    }
    which[i] = f;
  }
  if (norm || nformats) {
    parallel_for(static_cast<size_t>(n), 4, [&](size_t b, size_t e, int) {
      for (size_t t = b; t < e; ++t) {
        const int64_t i = static_cast<int64_t>(t);
        if (norm) rms_norm(raw + i * cols, norm->w, cols, norm->eps, normed + i * cols);
        for (int f = 0; f < nformats; ++f) {
          Format& F = formats[f];
          quantize_x(X + i * cols, cols, F.bits, F.group, F.q.data() + i * cols, F.d.data() + i * (cols / 32),
                     F.g.data() + i * (cols / F.group));
        }
      }
    });
  }
  constexpr int64_t tc = 64;
  const int64_t ntc = (n + tc - 1) / tc;
  // The matrices' row blocks one after the other; within a matrix, task % nrb is the row
  // block and task / nrb the token chunk.
  int64_t rbs[4] = {}, nrbs[4] = {}, first[5] = {};
  const int jobs = kind == MatmulKind::kGated ? 1 : count;
  for (int i = 0; i < jobs; ++i) {
    rbs[i] = row_block(*Ws[i], ntc);
    nrbs[i] = (Ws[i]->rows + rbs[i] - 1) / rbs[i];
    first[i + 1] = first[i] + nrbs[i] * ntc;
  }
  // Adding: each block lands in a scratch copy first and is added to Y by the task that
  // computed it. Gated: the up product's block lands there, and the task combines it.
  const int64_t rows0 = Ws[0]->rows;
  Buffer<float> tmp(kind != MatmulKind::kSet ? static_cast<size_t>(n * rows0) : 0);
  auto rows_of = [&](int i, int64_t r0, int64_t r1, int64_t t0, int64_t t1, float* out) {
    const Matrix& W = *Ws[i];
    const int64_t rows = W.rows;
    if (W.bits) {
      const Format& F = formats[which[i]];
      const int64_t nblk = cols / 32, ngroups = cols / F.group;
      QuantX qx[tc];
      float* ys[tc];
      for (int64_t t = t0; t < t1; ++t) {
        qx[t - t0] = QuantX{X + t * cols, F.q.data() + t * cols, F.d.data() + t * nblk, F.g.data() + t * ngroups};
        ys[t - t0] = out + t * rows;
      }
      k.quant_rows_tokens(W, qx, ys, static_cast<int>(t1 - t0), r0, r1);
    } else {
      for (int64_t t = t0; t < t1; ++t) k.float_rows(W, X + t * cols, r0, r1, out + t * rows);
    }
  };
  parallel_for(static_cast<size_t>(first[jobs]), 1, [&](size_t b, size_t e, int) {
    for (size_t task = b; task < e; ++task) {
      int i = 0;
      while (static_cast<int64_t>(task) >= first[i + 1]) ++i;
      const int64_t local = static_cast<int64_t>(task) - first[i];
      const int64_t rows = Ws[i]->rows;
      const int64_t r0 = local % nrbs[i] * rbs[i], r1 = std::min(rows, r0 + rbs[i]);
      const int64_t t0 = local / nrbs[i] * tc, t1 = std::min(n, t0 + tc);
      float* Y = Ys[i];
      switch (kind) {
        case MatmulKind::kSet: rows_of(i, r0, r1, t0, t1, Y); break;
        case MatmulKind::kAdd:
          rows_of(i, r0, r1, t0, t1, tmp.data());
          for (int64_t t = t0; t < t1; ++t) {
            float* __restrict y = Y + t * rows;
            const float* __restrict a = tmp.data() + t * rows;
            for (int64_t r = r0; r < r1; ++r) y[r] += a[r];
          }
          break;
        case MatmulKind::kGated:
          rows_of(0, r0, r1, t0, t1, Y);
          rows_of(1, r0, r1, t0, t1, tmp.data());
          for (int64_t t = t0; t < t1; ++t) {
            float* __restrict y = Y + t * rows;
            const float* __restrict u = tmp.data() + t * rows;
            silu_times(y + r0, u + r0, y + r0, r1 - r0);
          }
          break;
      }
    }
  });
}

}  // namespace

void matmul(const Matrix& W, const float* X, int64_t n, float* Y) {
  const Matrix* ws[1] = {&W};
  matmul_impl(1, ws, X, n, &Y, MatmulKind::kSet, nullptr, nullptr);
}

void matmul_add(const Matrix& W, const float* X, int64_t n, float* Y) {
  const Matrix* ws[1] = {&W};
  matmul_impl(1, ws, X, n, &Y, MatmulKind::kAdd, nullptr, nullptr);
}

void matmul_many(int count, const Matrix* const* Ws, const float* X, int64_t n, float* const* Ys, const XNorm* norm,
                 float* normed) {
  for (int i = 0; i < count; i += 4) {
    matmul_impl(std::min(4, count - i), Ws + i, X, n, Ys + i, MatmulKind::kSet, norm, normed);
    // Later matrices read the rows already normalised.
    if (norm) X = normed, norm = nullptr;
  }
}

void matmul_gated(const Matrix& gate, const Matrix& up, const float* X, int64_t n, float* out, const XNorm* norm,
                  float* normed) {
  const Matrix* ws[2] = {&gate, &up};
  matmul_impl(2, ws, X, n, &out, MatmulKind::kGated, norm, normed);
}

void matmul_reference(const Matrix& W, const float* X, int64_t n, float* Y) {
  std::vector<float> row(static_cast<size_t>(W.cols));
  for (int64_t r = 0; r < W.rows; ++r) {
    dequantize_row(W, r, row.data());
    for (int64_t i = 0; i < n; ++i) {
      double s = 0;
      for (int64_t c = 0; c < W.cols; ++c) s += static_cast<double>(row[c]) * X[i * W.cols + c];
      Y[i * W.rows + r] = static_cast<float>(s);
    }
  }
}

void rms_norm(const float* x, const float* w, int64_t n, float eps, float* out) {
  double ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  float inv = 1.0f / std::sqrt(static_cast<float>(ss / n) + eps);
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] * inv * (w ? w[i] : 1.0f);
}

void rope_table(int64_t rot, int64_t pos, float theta, float* cs, float* sn) {
  const int64_t half = rot / 2;
  for (int64_t i = 0; i < half; ++i) {
    double freq = std::pow(static_cast<double>(theta), -2.0 * static_cast<double>(i) / static_cast<double>(rot));
    double a = static_cast<double>(pos) * freq;
    cs[i] = static_cast<float>(std::cos(a));
    sn[i] = static_cast<float>(std::sin(a));
  }
}

void rope_apply(float* x, int64_t heads, int64_t head_dim, int64_t rot, const float* cs, const float* sn) {
  const int64_t half = rot / 2;
  for (int64_t h = 0; h < heads; ++h) {
    float* v = x + h * head_dim;
    for (int64_t i = 0; i < half; ++i) {
      float a = v[i], b = v[i + half];
      v[i] = a * cs[i] - b * sn[i];
      v[i + half] = b * cs[i] + a * sn[i];
    }
  }
}

void rope(float* x, int64_t heads, int64_t head_dim, int64_t rot, int64_t pos, float theta) {
  float cs[512], sn[512];
  rope_table(std::min<int64_t>(rot, 1024), pos, theta, cs, sn);
  rope_apply(x, heads, head_dim, rot, cs, sn);
}

void attend_head(const float* q, const float* keys, const float* values, int64_t len, int64_t d,
                 float scale, float* sc, float* out) {
  const IsaKernels& k = isa();
  for (int64_t j = 0; j < len; ++j) sc[j] = k.dot(q, keys + j * d, d) * scale;
  softmax(sc, len);
  std::fill(out, out + d, 0.f);
  for (int64_t j = 0; j < len; ++j) k.axpy(sc[j], values + j * d, out, d);
}

void attend_heads(const float* q, int64_t qstride, int nq, const float* keys, const float* values, int64_t len0,
                  int64_t d, float scale, float* scratch, float* out, int64_t ostride) {
  const IsaKernels& k = isa();
  if (!k.dot_rows || !k.weighted_rows || d % k.dot_step != 0 || d % k.sum_step != 0) {
    for (int i = 0; i < nq; ++i) attend_head(q + i * qstride, keys, values, len0 + i, d, scale, scratch, out + i * ostride);
    return;
  }
  const int64_t ld = len0 + nq;
  // Scores over the longest length (the later positions of an earlier query are never read).
  k.dot_rows(q, qstride, nq, keys, len0 + nq - 1, d, scale, scratch, ld);
  for (int i = 0; i < nq; ++i) softmax(scratch + i * ld, len0 + i);
  // The positions every query sees in one pass, then each query's own last ones, continuing
  // the same sums in the same order.
  k.weighted_rows(scratch, ld, nq, values, d, len0, d, out, ostride);
  for (int i = 1; i < nq; ++i)
    for (int64_t j = len0; j < len0 + i; ++j) k.axpy(scratch[i * ld + j], values + j * d, out + i * ostride, d);
}

bool attend_pieces_offered(int64_t d) {
  const IsaKernels& k = isa();
  return k.dot_rows && k.weighted_rows && d % k.dot_step == 0 && d % k.sum_step == 0;
}

int64_t attend_column_step() { return isa().sum_step; }

void attend_scores(const float* q, int64_t qstride, int nq, const float* keys, int64_t len, int64_t d, float scale,
                   float* sc, int64_t ldsc) {
  isa().dot_rows(q, qstride, nq, keys, len, d, scale, sc, ldsc);
}

void attend_values(const float* p, int64_t ldp, int nq, const float* values, int64_t d, int64_t len, int64_t width,
                   float* out, int64_t ostride) {
  isa().weighted_rows(p, ldp, nq, values, d, len, width, out, ostride);
}

void gated_delta_step(float* S, const float* q, const float* kk, const float* v, float decay, float beta,
                      int64_t dk, int64_t dv, float* out) {
  gated_delta_steps(S, q, kk, v, 0, &decay, &beta, 1, dk, dv, out, 0);
}

namespace {

void delta_step_loop(float* S, const float* q, const float* kk, const float* v, float decay, float beta, int64_t dk,
                     int64_t dv, float* out) {
  const IsaKernels& k = isa();
  float mem[1024];
  std::fill(mem, mem + dv, 0.f);
  // Decay the state and read what it currently recalls for k.
  for (int64_t i = 0; i < dk; ++i) {
    float* row = S + i * dv;
    for (int64_t j = 0; j < dv; ++j) row[j] *= decay;
    k.axpy(kk[i], row, mem, dv);
  }
  for (int64_t j = 0; j < dv; ++j) mem[j] = (v[j] - mem[j]) * beta;
  std::fill(out, out + dv, 0.f);
  for (int64_t i = 0; i < dk; ++i) {
    float* row = S + i * dv;
    k.axpy(kk[i], mem, row, dv);
    k.axpy(q[i], row, out, dv);
  }
}

}  // namespace

void gated_delta_steps(float* S, const float* q, const float* k, const float* v, int64_t stride, const float* decay,
                       const float* beta, int64_t n, int64_t dk, int64_t dv, float* out, int64_t ostride) {
  const IsaKernels& K = isa();
  if (K.delta_steps && dv % K.delta_cols == 0) return K.delta_steps(S, q, k, v, stride, decay, beta, n, dk, dv, out, ostride);
  for (int64_t t = 0; t < n; ++t)
    delta_step_loop(S, q + t * stride, k + t * stride, v + t * stride, decay[t], beta[t], dk, dv, out + t * ostride);
}

void silu_times(const float* g, const float* u, float* out, int64_t n) {
  if (auto* wide = isa().silu_times) return wide(g, u, out, n);
  silu_times_scalar(g, u, out, n);
}

void gemm_f32(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t m, int64_t n,
              int64_t k) {
  isa().gemm(A, lda, B, ldb, C, ldc, m, n, k);
}

float exp_shift_sum(float* x, int64_t n, float shift) { return isa().exp_shift_sum(x, n, shift); }

float scale_mask_max(float* x, const float* mask, int64_t n, float scale) { return isa().scale_mask_max(x, mask, n, scale); }

// The maximum, the shifted exponentials and their sum on the wide path (a float sum: every
// term lies in (0, 1] and the largest is 1, so it loses nothing that matters to the weights).
void softmax(float* x, int64_t n) {
  const IsaKernels& k = isa();
  const float m = k.scale_mask_max(x, nullptr, n, 1.0f);
  const float inv = 1.0f / k.exp_shift_sum(x, n, m);
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

}  // namespace fw::runtime
