// The FMA path of the image encoder (built with AVX2, FMA and F16C; called only after the
// check in vision_fma.cpp). See vision_fma.h.
//
// Products. C = A B runs in register tiles of 6 rows by 16 outputs (twelve 8-wide
// accumulators, two vectors of B and one broadcast value of A per step). B is packed in
// panels of 16 outputs, [inner][16]: a dense layer's weights are converted to f32 and packed
// once per layer into the calling thread's storage; keys and values are packed per frame, by
// the qkv product itself where its ranges of outputs hold whole heads.
// A dense layer's rows are packed once in micro-panels of 6 rows, [inner][6] (normalised on
// the way when a layer norm comes first); a task takes them a chunk of 256 inner values at a
// time, so that its rows stay in the second-level cache while the 16-output panels of its
// weight range pass through the first. Attention's queries carry the softmax's scale and
// log2(e) and 8, so that its weights are powers of 2 of the scores (in eighths) less their
// running maximum.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "models/vision_encoder.h"
#include "models/vision_fma.h"
#include "tensor/memory.h"
#include "tensor/threads.h"

namespace fw::runtime::vision::fma {

namespace {

constexpr int64_t kMR = 6, kNR = 16;
// A dense task: a block of 96 rows by a range of 8 panels (128 outputs), the inner values in
// chunks of 256.
constexpr int64_t kRows = 96, kRange = 8, kChunk = 256;

int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Tasks [0, n) claimed `batch` at a time by every worker from one counter: on a busy machine a
// worker that loses its core holds up only the tasks it has claimed, not a fixed share of the
// loop. body(claim) runs once per worker (its set-up, then its tasks: claim(b, e) gives the
// next range, false when none is left).
template <class Body>
void claim_tasks(int64_t n, int64_t batch, Body&& body) {
  std::atomic<int64_t> next{0};
  auto claim = [&](int64_t& b, int64_t& e) {
    b = next.fetch_add(batch, std::memory_order_relaxed);
    if (b >= n) return false;
    e = std::min(n, b + batch);
    return true;
  };
  parallel_for(static_cast<size_t>(pool_size()), 1, [&](size_t, size_t, int) { body(claim); });
}

// A thread's own scratch, kept from one loop to the next and grown as needed (no shared
// buffer cache and its lock in every loop): the calling thread's packed rows, a task's sums,
// scores, the calling thread's packed weights of the current product (the largest layer's
// stays held: 64 MiB for a 4,096 x 4,096 merger) and of the next one (packed while the
// current one runs), an attention output block, a weight row, the rows one step hands to the
// next (see PackedRows), and the attention's queries, keys and values.
enum Slot { kRowsPacked, kSums, kScores, kWeights, kWeightsNext, kOutput, kWeightRow, kHandoff, kNormed, kAttention, kSlots };
float* scratch(Slot slot, size_t n) {
  struct Held {
    float* p = nullptr;
    size_t n = 0;
    ~Held() { std::free(p); }
  };
  thread_local Held slots[kSlots];
  Held& s = slots[slot];
  if (s.n < n) {
    std::free(s.p);
    s.p = nullptr;
    s.n = 0;
    s.p = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64));
    if (!s.p) throw std::bad_alloc();
    s.n = n;
  }
  return s.p;
}

// C (6 x 16, row stride ldc) = A B, or C += A B with `accumulate`, over k inner steps. B
// holds 16 values per step. A packed (kPacked): 6 values per step; otherwise rows of A with
// stride lda (row r, step p at a[r * lda + p]).
template <bool kPacked>
inline void tile6x16(const float* __restrict a, int64_t lda, const float* __restrict b, int64_t k, float* __restrict c,
                     int64_t ldc, bool accumulate) {
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (accumulate) {
    c00 = _mm256_loadu_ps(c), c01 = _mm256_loadu_ps(c + 8);
    c10 = _mm256_loadu_ps(c + ldc), c11 = _mm256_loadu_ps(c + ldc + 8);
    c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
  } else {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  }
  const float* a0 = a;
  const float* a1 = a + lda;
  const float* a2 = a + 2 * lda;
  const float* a3 = a + 3 * lda;
  const float* a4 = a + 4 * lda;
  const float* a5 = a + 5 * lda;
#pragma GCC unroll 4
  for (int64_t p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
    b += kNR;
    __m256 x;
    if constexpr (kPacked) {
      x = _mm256_broadcast_ss(a + 0), c00 = _mm256_fmadd_ps(x, b0, c00), c01 = _mm256_fmadd_ps(x, b1, c01);
      x = _mm256_broadcast_ss(a + 1), c10 = _mm256_fmadd_ps(x, b0, c10), c11 = _mm256_fmadd_ps(x, b1, c11);
      x = _mm256_broadcast_ss(a + 2), c20 = _mm256_fmadd_ps(x, b0, c20), c21 = _mm256_fmadd_ps(x, b1, c21);
      x = _mm256_broadcast_ss(a + 3), c30 = _mm256_fmadd_ps(x, b0, c30), c31 = _mm256_fmadd_ps(x, b1, c31);
      x = _mm256_broadcast_ss(a + 4), c40 = _mm256_fmadd_ps(x, b0, c40), c41 = _mm256_fmadd_ps(x, b1, c41);
      x = _mm256_broadcast_ss(a + 5), c50 = _mm256_fmadd_ps(x, b0, c50), c51 = _mm256_fmadd_ps(x, b1, c51);
      a += kMR;
    } else {
      x = _mm256_broadcast_ss(a0 + p), c00 = _mm256_fmadd_ps(x, b0, c00), c01 = _mm256_fmadd_ps(x, b1, c01);
      x = _mm256_broadcast_ss(a1 + p), c10 = _mm256_fmadd_ps(x, b0, c10), c11 = _mm256_fmadd_ps(x, b1, c11);
      x = _mm256_broadcast_ss(a2 + p), c20 = _mm256_fmadd_ps(x, b0, c20), c21 = _mm256_fmadd_ps(x, b1, c21);
      x = _mm256_broadcast_ss(a3 + p), c30 = _mm256_fmadd_ps(x, b0, c30), c31 = _mm256_fmadd_ps(x, b1, c31);
      x = _mm256_broadcast_ss(a4 + p), c40 = _mm256_fmadd_ps(x, b0, c40), c41 = _mm256_fmadd_ps(x, b1, c41);
      x = _mm256_broadcast_ss(a5 + p), c50 = _mm256_fmadd_ps(x, b0, c50), c51 = _mm256_fmadd_ps(x, b1, c51);
    }
  }
  _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01);
  _mm256_storeu_ps(c + ldc, c10), _mm256_storeu_ps(c + ldc + 8, c11);
  _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
  _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
  _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
  _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}

// e^x for x <= 88 (a degree-6 polynomial after range reduction by ln 2; relative error near
// 2e-7); below -87.3 it is 0.
inline __m256 exp8(__m256 x) {
  const __m256 xc = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), xc);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n built in the exponent field: n lies in [-126, 127] here.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 v = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  return _mm256_and_ps(v, _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_GE_OQ));
}

// 2^(u / 8) for u <= 0, the weights of a softmax whose scores come in eighths of a power of 2:
// u = 8 n + j + f with n and j integral, 0 <= j < 8 and |f| <= 1/2; 2^(j / 8) from a table of
// eight, 2^(f / 8) from a cubic (relative error under 2e-7 with the f32 rounding of its steps
// and of the table), n added to the result's exponent field. The table costs one lane shuffle
// where a wider polynomial would cost two more fused multiply-adds, and those units are what
// the products around it are waiting for. Adding 1.5 * 2^23 rounds u to 8 n + j in the low
// bits of the sum: the shuffle reads j from its low three bits, and the arithmetic shift by
// three gives n (the constant's bits shift out). Below -1000 u is taken as -1000: a weight of
// at most 2^-125 of the largest, which is 1, changes no sum of them (the exponent stays in
// the normal range).
inline __m256 exp2_eighths_weight8(__m256 u) {
  u = _mm256_max_ps(u, _mm256_set1_ps(-1000.f));
  const __m256 magic = _mm256_set1_ps(12582912.f);
  const __m256 v = _mm256_add_ps(u, magic);
  const __m256 f = _mm256_sub_ps(u, _mm256_sub_ps(v, magic));
  const __m256 table = _mm256_setr_ps(1.f, 1.09050775f, 1.18920708f, 1.29683959f, 1.41421354f, 1.54221082f, 1.68179286f,
                                      1.8340081f);
  const __m256 t = _mm256_permutevar8x32_ps(table, _mm256_castps_si256(v));
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.0840646224e-4f), f, _mm256_set1_ps(3.7535391712e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(8.6643397570e-2f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, f), t, t);
  const __m256i n = _mm256_slli_epi32(_mm256_srai_epi32(_mm256_castps_si256(v), 3), 23);
  return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), n));
}

// 0.5 v (1 + tanh(u)), u = sqrt(2/pi) (v + 0.044715 v^3), with tanh(u) = 1 - 2 / (e^(2u) + 1).
inline __m256 gelu_tanh8(__m256 v) {
  const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.7978845608028654f),
                                 _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(0.044715f), v), _mm256_mul_ps(v, v), v));
  const __m256 e = exp8(_mm256_min_ps(_mm256_add_ps(u, u), _mm256_set1_ps(88.f)));
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(1.f), _mm256_div_ps(_mm256_set1_ps(2.f), _mm256_add_ps(e, _mm256_set1_ps(1.f))));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.f), t));
}

float gelu_erf1(float f) { return 0.5f * f * (1.0f + std::erf(f * 0.70710678118654752f)); }

// Row o of W as f32: float storage converted directly, grouped weights through the runtime's
// dequantisation.
void weight_row(const Matrix& W, int64_t o, float* out) {
  const int64_t n = W.cols;
  if (W.bits) return dequantize_row(W, o, out);
  if (W.w_type == FloatType::F32) {
    std::memcpy(out, static_cast<const float*>(W.w) + o * n, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  const uint16_t* w = static_cast<const uint16_t*>(W.w) + o * n;
  int64_t k = 0;
  if (W.w_type == FloatType::BF16) {
    for (; k + 8 <= n; k += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
      _mm256_storeu_ps(out + k, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)));
    }
    for (; k < n; ++k) out[k] = bf16_to_float(w[k]);
  } else {
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
    for (; k < n; ++k) out[k] = half_to_float(w[k]);
  }
}

// W's rows packed in panels of 16 outputs, [cols][16] each, outputs past W.rows zero.
struct PackedW {
  const float* p = nullptr;
  int64_t panels = 0, cols = 0;
  const float* panel(int64_t j, int64_t k0) const { return p + (j * cols + k0) * kNR; }
};

// W's panels in the calling thread's storage (filled by pack_panel); two slots, so that one
// product's weights can be packed while another's are in use.
PackedW weight_panels(const Matrix& W, Slot slot = kWeights) {
  PackedW w;
  w.panels = round_up(W.rows, kNR) / kNR;
  w.cols = W.cols;
  w.p = scratch(slot, static_cast<size_t>(w.panels * w.cols * kNR));
  return w;
}

// Panel j of W into its place; `rows` holds 16 weight rows.
void pack_panel(const Matrix& W, const PackedW& w, int64_t j, float* rows) {
  const int64_t cols = W.cols;
  for (int64_t c = 0; c < kNR; ++c) {
    const int64_t o = j * kNR + c;
    if (o < W.rows) weight_row(W, o, rows + c * cols);
    else std::fill(rows + c * cols, rows + (c + 1) * cols, 0.f);
  }
  // 16 rows into [cols][16]: 8 x 8 transposes would be faster, but this runs once per layer
  // against thousands of rows of products.
  float* panel = const_cast<float*>(w.p) + j * cols * kNR;
  for (int64_t k = 0; k < cols; ++k)
    for (int64_t c = 0; c < kNR; ++c) panel[k * kNR + c] = rows[c * cols + k];
}

// Rows [0, rows) and columns [0, cols) of the sums (row stride lds), plus bias, through the
// epilogue into Y (row stride ldy).
void finish(const float* sums, int64_t lds, int64_t rows, int64_t cols, const float* bias, float* Y, int64_t ldy, Epilogue e) {
  for (int64_t i = 0; i < rows; ++i) {
    const float* s = sums + i * lds;
    float* y = Y + i * ldy;
    int64_t j = 0;
    for (; j + 8 <= cols; j += 8) {
      __m256 v = _mm256_loadu_ps(s + j);
      if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
      switch (e) {
        case Epilogue::Store: break;
        case Epilogue::GeluTanh: v = gelu_tanh8(v); break;
        case Epilogue::GeluErf: {
          alignas(32) float t[8];
          _mm256_store_ps(t, v);
          for (float& f : t) f = gelu_erf1(f);
          v = _mm256_load_ps(t);
          break;
        }
        case Epilogue::Add: v = _mm256_add_ps(_mm256_loadu_ps(y + j), v); break;
      }
      _mm256_storeu_ps(y + j, v);
    }
    for (; j < cols; ++j) {
      float v = s[j] + (bias ? bias[j] : 0.f);
      switch (e) {
        case Epilogue::Store: break;
        case Epilogue::GeluTanh: v = gelu_tanh(v); break;
        case Epilogue::GeluErf: v = gelu_erf1(v); break;
        case Epilogue::Add: v += y[j]; break;
      }
      y[j] = v;
    }
  }
}

}  // namespace

// Rows in the products' packed form: per block of 96 rows and chunk of 256 inner values one
// run of 16 micro-panels of 6 rows, [chunk][6] each; rows of the last block past n are zero.
// A step hands its results to the product after it in this form, so that they are never
// stored as rows and packed again; one value serves layer after layer (its storage grows as
// needed).
// Its storage is a slot of the calling thread's own (never the runtime's buffer cache: a
// megapixel image's hand-offs would push the language model's buffers out of that cache, and
// the prefill that follows an image would fault its memory in again on every layer).
struct PackedRows {
  Slot slot;
  float* p = nullptr;
  int64_t n = 0, cols = 0;
  float* data() const { return p; }
};

// Where value (row, k) of rows of K values lies in the packed form.
inline float* packed_at(float* base, int64_t K, int64_t row, int64_t k) {
  const int64_t b = row / kRows, r = row % kRows, k0 = k / kChunk * kChunk, kc = std::min(kChunk, K - k0);
  return base + b * kRows * K + k0 * kRows + (r / kMR) * kc * kMR + (k - k0) * kMR + r % kMR;
}

// Packed storage for n rows of K values, the rows of the last block past n zero.
float* shape_packed(PackedRows& rows, int64_t n, int64_t K) {
  const int64_t rblocks = (n + kRows - 1) / kRows;
  const size_t need = static_cast<size_t>(rblocks * kRows * K);
  rows.p = scratch(rows.slot, need);
  rows.n = n, rows.cols = K;
  if (n % kRows) std::fill(rows.p + (rblocks - 1) * kRows * K, rows.p + need, 0.f);
  return rows.p;
}

// As finish, into packed rows (first row r0, first column c0; columns [c0, c0 + cols) lie in
// one chunk of inner values of the next layer). No Add epilogue: the rows are new.
void finish_packed(const float* sums, int64_t lds, int64_t r0, int64_t rows, int64_t c0, int64_t cols, const float* bias, Epilogue e,
                   PackedRows& next) {
  alignas(32) float row[kRange * kNR];
  for (int64_t i = 0; i < rows; ++i) {
    finish(sums + i * lds, lds, 1, cols, bias, row, 0, e);
    float* dst = packed_at(next.data(), next.cols, r0 + i, c0);
    for (int64_t j = 0; j < cols; ++j) dst[j * kMR] = row[j];
  }
}

// The queries, keys and values of every frame in the layouts the attention's products read
// (see frame_attention_avx2), and where each patch's go.
struct AttentionLayout {
  struct Frame {
    int64_t f0 = 0, L = 0, Lk = 0, Lq = 0, qblocks = 0;
    size_t per_head_q = 0, per_head_k = 0, per_head_v = 0;
    float* qs = nullptr;
    float* ks = nullptr;
    float* vs = nullptr;
  };
  int64_t D = 0, heads = 0, hd = 0, half = 0, hdp = 0, dpanels = 0;
  float qscale = 0;
  const float* cos = nullptr;
  const float* sin = nullptr;
  std::vector<Frame> frames;
  std::vector<int64_t> frame_of;  // per patch

  static constexpr int64_t kQueries = 96;

  AttentionLayout(int64_t D_, int64_t heads_, const std::vector<std::pair<int64_t, int64_t>>& spans, const float* c, const float* s,
                  float scale)
      : D(D_), heads(heads_), hd(D_ / heads_), half(hd / 2), hdp(round_up(hd, kNR)), dpanels(hdp / kNR), cos(c), sin(s) {
    // Queries carry the scale, log2(e) and 8, so that a score is already the exponent of 2
    // its weight needs, in eighths.
    qscale = scale * 1.44269504088896341f * 8.f;
    int64_t patches = 0;
    for (const auto& [f0, L] : spans) patches = std::max(patches, f0 + L);
    frame_of.assign(static_cast<size_t>(patches), -1);
    for (const auto& [f0, L] : spans) {
      Frame f;
      f.f0 = f0, f.L = L, f.Lk = round_up(L, kNR), f.Lq = round_up(L, kQueries), f.qblocks = f.Lq / kQueries;
      f.per_head_q = static_cast<size_t>(f.Lq * hd), f.per_head_k = static_cast<size_t>(f.Lk * hd),
      f.per_head_v = static_cast<size_t>(dpanels * f.Lk * kNR);
      for (int64_t p = f0; p < f0 + L; ++p) frame_of[static_cast<size_t>(p)] = static_cast<int64_t>(frames.size());
      frames.push_back(f);
    }
    // Every frame's queries, keys and values in one slot of the calling thread's (kept out
    // of the runtime's buffer cache, as the hand-offs are).
    size_t total = 0;
    for (const auto& f : frames) total += (f.per_head_q + f.per_head_k + f.per_head_v) * static_cast<size_t>(heads);
    float* at = scratch(kAttention, total);
    for (auto& f : frames) {
      f.qs = at, at += f.per_head_q * static_cast<size_t>(heads);
      f.ks = at, at += f.per_head_k * static_cast<size_t>(heads);
      f.vs = at, at += f.per_head_v * static_cast<size_t>(heads);
    }
    // Zero queries past each frame (their rows are computed, never stored) and zero keys and
    // values in the last panel (their scores are computed, never used).
    for (auto& f : frames)
      for (int64_t h = 0; h < heads; ++h)
        for (int64_t l = f.L; l < f.Lq; ++l) {
          float* qd = f.qs + h * f.per_head_q + (l / kMR * hd) * kMR + l % kMR;
          for (int64_t d = 0; d < hd; ++d) qd[d * kMR] = 0.f;
          if (l < f.Lk) {
            float* kd = f.ks + h * f.per_head_k + (l / kNR * hd) * kNR + l % kNR;
            float* vd = f.vs + h * f.per_head_v + l * kNR;
            for (int64_t d = 0; d < hd; ++d) kd[d * kNR] = 0.f;
            for (int64_t jd = 0; jd < dpanels; ++jd) std::fill(vd + jd * f.Lk * kNR, vd + jd * f.Lk * kNR + kNR, 0.f);
          }
        }
  }

  // Patch p's query or key of head h (hd values, not yet rotated) into its place.
  void place_query(int64_t p, int64_t h, const float* src) {
    if (Frame* f = frame_at(p)) {
      const int64_t l = p - f->f0;
      rotate_into(f->qs + h * f->per_head_q + (l / kMR * hd) * kMR + l % kMR, kMR, p, src, qscale);
    }
  }
  void place_key(int64_t p, int64_t h, const float* src) {
    if (Frame* f = frame_at(p)) {
      const int64_t l = p - f->f0;
      rotate_into(f->ks + h * f->per_head_k + (l / kNR * hd) * kNR + l % kNR, kNR, p, src, 1.f);
    }
  }
  // The frame of patch p; a patch of no frame attends to nothing.
  Frame* frame_at(int64_t p) {
    const int64_t fi = frame_of[static_cast<size_t>(p)];
    return fi < 0 ? nullptr : &frames[static_cast<size_t>(fi)];
  }
  // src rotated by patch p's angles (the first half of the head pairs with the second) and
  // scaled, every `stride`-th value of dst.
  void rotate_into(float* dst, int64_t stride, int64_t p, const float* src, float scale) const {
    const float* c = cos + p * half;
    const float* s = sin + p * half;
    for (int64_t i = 0; i < half; ++i) {
      dst[i * stride] = (src[i] * c[i] - src[i + half] * s[i]) * scale;
      dst[(i + half) * stride] = (src[i + half] * c[i] + src[i] * s[i]) * scale;
    }
  }
  void place_value(int64_t p, int64_t h, const float* src) {
    Frame* f = frame_at(p);
    if (!f) return;
    float* vd = f->vs + h * f->per_head_v + (p - f->f0) * kNR;
    for (int64_t jd = 0; jd < dpanels; ++jd) {
      float* const dst = vd + jd * f->Lk * kNR;
      const int64_t d0 = jd * kNR, nd = std::min(kNR, hd - d0);
      std::memcpy(dst, src + d0, static_cast<size_t>(nd) * sizeof(float));
      std::fill(dst + nd, dst + kNR, 0.f);
    }
  }
};

// Rows [0, rows) and columns [0, cols) of a qkv product's sums (row stride lds; first row r0,
// first column c0, whole heads of one of the three parts), plus bias, into the attention's
// layouts.
void finish_attention(const float* sums, int64_t lds, int64_t r0, int64_t rows, int64_t c0, int64_t cols, const float* bias,
                      AttentionLayout& at) {
  const int64_t part = c0 / at.D, h0 = c0 % at.D / at.hd, nh = cols / at.hd;
  float head[256];
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t hh = 0; hh < nh; ++hh) {
      const float* s = sums + i * lds + hh * at.hd;
      const float* b = bias ? bias + hh * at.hd : nullptr;
      for (int64_t d = 0; d < at.hd; ++d) head[d] = s[d] + (b ? b[d] : 0.f);
      if (part == 0) at.place_query(r0 + i, h0 + hh, head);
      else if (part == 1) at.place_key(r0 + i, h0 + hh, head);
      else at.place_value(r0 + i, h0 + hh, head);
    }
}

// Block b of n rows of X (K values each) packed at ap (see PackedRows), layer-normalised on
// the way with `norm`.
void pack_block(const float* X, int64_t n, int64_t K, int64_t b, const Norm* norm, float* ap) {
  // A normalised row's mean and reciprocal deviation, from sums in double as the separate
  // norm takes them.
  float mean[kRows], inv[kRows];
  if (norm)
    for (int64_t r = 0; r < kRows && b * kRows + r < n; ++r) {
      // Four lanes, each summing every fourth term (a single chain of additions would wait
      // on each one's latency).
      const float* in = X + (b * kRows + r) * K;
      __m256d s4 = _mm256_setzero_pd();
      int64_t i = 0;
      for (; i + 4 <= K; i += 4) s4 = _mm256_add_pd(s4, _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
      alignas(32) double lanes[4];
      _mm256_store_pd(lanes, s4);
      double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      for (; i < K; ++i) s += in[i];
      const double mu = s / static_cast<double>(K);
      const __m256d mu4 = _mm256_set1_pd(mu);
      __m256d q4 = _mm256_setzero_pd();
      for (i = 0; i + 4 <= K; i += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + i)), mu4);
        q4 = _mm256_fmadd_pd(d, d, q4);
      }
      _mm256_store_pd(lanes, q4);
      double q = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
      for (; i < K; ++i) q += (in[i] - mu) * (in[i] - mu);
      mean[r] = static_cast<float>(mu);
      inv[r] = 1.0f / std::sqrt(static_cast<float>(q / static_cast<double>(K)) + norm->eps);
    }
  for (int64_t k0 = 0; k0 < K; k0 += kChunk) {
    const int64_t kc = std::min(kChunk, K - k0);
    float* run = ap + b * kRows * K + k0 * kRows;
    for (int64_t r = 0; r < kRows; ++r) {
      const int64_t row = b * kRows + r;
      float* dst = run + (r / kMR) * kc * kMR + r % kMR;
      if (row < n && norm) {
        const float* src = X + row * K + k0;
        const float* w = norm->w + k0;
        const float* nb = norm->b + k0;
        const float m = mean[r], iv = inv[r];
        for (int64_t k = 0; k < kc; ++k) dst[k * kMR] = (src[k] - m) * iv * w[k] + nb[k];
      } else if (row < n) {
        const float* src = X + row * K + k0;
        for (int64_t k = 0; k < kc; ++k) dst[k * kMR] = src[k];
      } else {
        for (int64_t k = 0; k < kc; ++k) dst[k * kMR] = 0.f;
      }
    }
  }
}

// Work for the next step, done in a product's own loop (one wait for the slowest thread fewer
// per step, and the packing runs while other threads still multiply): the next product's
// weights packed into `panels` (their tasks come first), and, with `rows`, Y's rows
// layer-normalised and packed for it, each block as soon as its last range of outputs is in.
struct Prepare {
  const Matrix* W = nullptr;
  const PackedW* panels = nullptr;
  const Norm* norm = nullptr;
  PackedRows* rows = nullptr;
};

// With `in` the rows come packed (X is not read), with `pre` the weights; with `at` or `next`
// the results go to the attention's layouts or, packed, to the next layer instead of Y.
void products(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e, const Norm* norm,
              AttentionLayout* at, const PackedRows* in = nullptr, PackedRows* next = nullptr, const PackedW* pre = nullptr,
              const Prepare* prep = nullptr) {
  if (in) n = in->n;
  if (next) shape_packed(*next, n, W.rows);
  if (prep && prep->rows) shape_packed(*prep->rows, n, W.rows);
  if (n <= 0 || W.rows <= 0) return;
  const int64_t K = W.cols, out = W.rows;
  const PackedW w = pre ? *pre : weight_panels(W);
  // A task is a block of 96 rows by a range of 8 panels (128 outputs); the inner values go
  // in chunks of 256: the block's rows for a chunk (96 KiB) and the range's weights for it
  // (128 KiB) stay in the second-level cache, one panel's (16 KiB) in the first while the
  // block's 16 micro-panels pass it. Consecutive tasks share their weight range.
  const int64_t rblocks = (n + kRows - 1) / kRows, ranges = (w.panels + kRange - 1) / kRange;
  // The rows packed once, in the calling thread's storage, for every range of outputs to read
  // (packing them per task cost a quarter of the time): per block of 96 rows and chunk of
  // inner values one contiguous run (so a task's chunk does not fall into a few cache sets)
  // of 16 micro-panels of 6 rows, [chunk][6] each; rows past n are zero.
  float* const ap = in ? in->data() : scratch(kRowsPacked, static_cast<size_t>(rblocks * kRows * K));
  auto packed_rows = [&](int64_t r0, int64_t k0) { return ap + r0 * K + k0 * kRows; };
  // The weights' panels (two per task) and the rows' blocks are packed in one loop: one wait
  // for the slowest thread instead of two.
  const int64_t wtasks = pre ? 0 : (w.panels + 1) / 2;
  if (const int64_t tasks = wtasks + (in ? 0 : rblocks); tasks > 0)
    claim_tasks(tasks, 1, [&](auto& claim) {
      float* wrows = nullptr;
      for (int64_t t0, t1; claim(t0, t1);)
        for (int64_t t = t0; t < t1; ++t) {
          if (t < wtasks) {
            if (!wrows) wrows = scratch(kWeightRow, static_cast<size_t>(kNR * K));
            for (int64_t j = 2 * t; j < std::min(w.panels, 2 * t + 2); ++j) pack_panel(W, w, j, wrows);
            continue;
          }
          pack_block(X, n, K, t - wtasks, norm, ap);
        }
    });
  const int64_t ptasks = prep && prep->W ? (prep->panels->panels + 1) / 2 : 0;
  // Per block, the ranges of outputs done so far (for the next step's rows).
  std::unique_ptr<std::atomic<int64_t>[]> done;
  if (prep && prep->rows) {
    done.reset(new std::atomic<int64_t>[static_cast<size_t>(rblocks)]);
    for (int64_t b = 0; b < rblocks; ++b) done[static_cast<size_t>(b)].store(0, std::memory_order_relaxed);
  }
  claim_tasks(ptasks + ranges * rblocks, 1, [&](auto& claim) {
    float* sums = scratch(kSums, static_cast<size_t>(kRows * kRange * kNR));
    float* wrows = nullptr;
    for (int64_t t0, t1; claim(t0, t1);)
      for (int64_t t = t0; t < t1; ++t) {
        if (t < ptasks) {
          const Matrix& W2 = *prep->W;
          if (!wrows) wrows = scratch(kWeightRow, static_cast<size_t>(kNR * W2.cols));
          for (int64_t j = 2 * t; j < std::min(prep->panels->panels, 2 * t + 2); ++j) pack_panel(W2, *prep->panels, j, wrows);
          continue;
        }
        const int64_t rg = (t - ptasks) / rblocks, rb = (t - ptasks) % rblocks, r0 = rb * kRows, rows = std::min(kRows, n - r0);
        const int64_t micro = (rows + kMR - 1) / kMR;
        const int64_t p0 = rg * kRange, p1 = std::min(w.panels, p0 + kRange), lds = (p1 - p0) * kNR;
        for (int64_t k0 = 0; k0 < K; k0 += kChunk) {
          const int64_t kc = std::min(kChunk, K - k0);
          const float* run = packed_rows(r0, k0);
          for (int64_t j = p0; j < p1; ++j) {
            const float* bp = w.panel(j, k0);
            for (int64_t m = 0; m < micro; ++m)
              tile6x16<true>(run + m * kc * kMR, 0, bp, kc, sums + m * kMR * lds + (j - p0) * kNR, lds, k0 > 0);
          }
        }
        const int64_t c0 = p0 * kNR;
        if (at) finish_attention(sums, lds, r0, rows, c0, std::min(out, p1 * kNR) - c0, bias ? bias + c0 : nullptr, *at);
        else if (next) finish_packed(sums, lds, r0, rows, c0, std::min(out, p1 * kNR) - c0, bias ? bias + c0 : nullptr, e, *next);
        else finish(sums, lds, rows, std::min(out, p1 * kNR) - c0, bias ? bias + c0 : nullptr, Y + r0 * out + c0, out, e);
        // The last range of a block in: its rows are final, so the next step's can be made.
        if (done && done[static_cast<size_t>(rb)].fetch_add(1, std::memory_order_acq_rel) + 1 == ranges)
          pack_block(Y, n, out, rb, prep->norm, prep->rows->data());
      }
  });
}

void dense_avx2(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e, const Norm* norm) {
  products(W, bias, X, n, Y, e, norm, nullptr);
}

// The attention's layouts, per frame: the rotated queries packed in micro-panels of 6, the
// rotated keys packed in panels of 16 keys over the head's dimensions and the values packed
// in panels of 16 dimensions over the keys, all heads at once. Each block of 96 queries of a
// head runs over the keys in chunks of 256 (so that the chunk's keys and values, scores and
// weights stay in the core's second-level cache), keeping per query the largest score so
// far, the sum of the weights and the unnormalised output, rescaled when the largest score
// grows.
// Into rows (out, patches x D) or, with `packed`, into the packed rows of the next product.
void attend(AttentionLayout& at, float* out, PackedRows* packed = nullptr) {
  const int64_t D = at.D, hd = at.hd, hdp = at.hdp, dpanels = at.dpanels;
  constexpr int64_t kQueries = AttentionLayout::kQueries, kKeys = 256, ldS = kKeys + 8;  // (+8: rows off the same cache sets)
  for (const auto& fr : at.frames) {
    const int64_t f0 = fr.f0, L = fr.L, Lk = fr.Lk, qblocks = fr.qblocks;
    claim_tasks(at.heads * qblocks, 1, [&](auto& claim) {
      float* S = scratch(kScores, static_cast<size_t>(kQueries * ldS));
      float* O = scratch(kOutput, static_cast<size_t>(kQueries * hdp));
      float mx[kQueries], sum[kQueries];
      for (int64_t t0, t1; claim(t0, t1);)
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t h = t / qblocks, q0 = t % qblocks * kQueries;
          // The frame's last block runs only the micro-panels that hold its queries.
          const int64_t micro = (std::min(kQueries, L - q0) + kMR - 1) / kMR, rows = micro * kMR;
          const float* qh = fr.qs + h * fr.per_head_q + q0 * hd;  // q0 / 6 whole micro-panels
          const float* kh = fr.ks + h * fr.per_head_k;
          const float* vh = fr.vs + h * fr.per_head_v;
          std::fill(O, O + kQueries * hdp, 0.f);
          std::fill(mx, mx + kQueries, -INFINITY);
          std::fill(sum, sum + kQueries, 0.f);
          for (int64_t c0 = 0; c0 < L; c0 += kKeys) {
            const int64_t valid = std::min(kKeys, L - c0), panels = (valid + kNR - 1) / kNR;
            for (int64_t j = 0; j < panels; ++j) {
              const float* kp = kh + (c0 / kNR + j) * hd * kNR;
              for (int64_t m = 0; m < micro; ++m)
                tile6x16<true>(qh + m * kMR * hd, 0, kp, hd, S + m * kMR * ldS + j * kNR, ldS, false);
            }
            for (int64_t i = 0; i < rows; ++i) {
              float* srow = S + i * ldS;
              __m256 m8 = _mm256_set1_ps(-INFINITY);
              int64_t j = 0;
              for (; j + 8 <= valid; j += 8) m8 = _mm256_max_ps(m8, _mm256_loadu_ps(srow + j));
              alignas(32) float lanes[8];
              _mm256_store_ps(lanes, m8);
              float top = -INFINITY;
              for (float v : lanes) top = std::max(top, v);
              for (; j < valid; ++j) top = std::max(top, srow[j]);
              top = std::max(mx[i], top);
              const float alpha = mx[i] == top ? 1.f : mx[i] == -INFINITY ? 0.f : std::exp2((mx[i] - top) * 0.125f);
              mx[i] = top;
              // Weights 2^(s - top) in place of the scores.
              const __m256 shift = _mm256_set1_ps(top);
              __m256 acc = _mm256_setzero_ps();
              for (j = 0; j + 8 <= valid; j += 8) {
                const __m256 w = exp2_eighths_weight8(_mm256_sub_ps(_mm256_loadu_ps(srow + j), shift));
                acc = _mm256_add_ps(acc, w);
                _mm256_storeu_ps(srow + j, w);
              }
              float part = 0.f;
              if (j < valid) {
                alignas(32) float tail[8] = {};
                for (int64_t r = j; r < valid; ++r) tail[r - j] = srow[r];
                const __m256 w = exp2_eighths_weight8(_mm256_sub_ps(_mm256_load_ps(tail), shift));
                _mm256_store_ps(tail, w);
                for (int64_t r = j; r < valid; ++r) part += (srow[r] = tail[r - j]);
              }
              _mm256_store_ps(lanes, acc);
              for (float v : lanes) part += v;
              sum[i] = sum[i] * alpha + part;
              if (alpha != 1.f) {
                float* o = O + i * hdp;
                for (int64_t d = 0; d < hdp; ++d) o[d] *= alpha;
              }
            }
            for (int64_t jd = 0; jd < dpanels; ++jd) {
              const float* vp = vh + (jd * Lk + c0) * kNR;
              for (int64_t m = 0; m < micro; ++m)
                tile6x16<false>(S + m * kMR * ldS, ldS, vp, valid, O + m * kMR * hdp + jd * kNR, hdp, true);
            }
          }
          for (int64_t i = 0; i < kQueries && q0 + i < L; ++i) {
            const float inv = 1.0f / sum[i];
            const int64_t p = f0 + q0 + i;
            if (!packed) {
              float* dst = out + p * D + h * hd;
              for (int64_t d = 0; d < hd; ++d) dst[d] = O[i * hdp + d] * inv;
            } else if (h * hd / kChunk == (h * hd + hd - 1) / kChunk) {
              // The head's values lie in one chunk of the next product's inner values.
              float* dst = packed_at(packed->data(), D, p, h * hd);
              for (int64_t d = 0; d < hd; ++d) dst[d * kMR] = O[i * hdp + d] * inv;
            } else {
              for (int64_t d = 0; d < hd; ++d) *packed_at(packed->data(), D, p, h * hd + d) = O[i * hdp + d] * inv;
            }
          }
        }
    });
  }
}

// Every frame's queries, keys and values from qkv rows (patches x 3D) into their layouts.
void place_from_rows(AttentionLayout& at, const float* qkv) {
  const int64_t D = at.D, hd = at.hd;
  for (const auto& fr : at.frames) {
    claim_tasks(at.heads * fr.qblocks, 2, [&](auto& claim) {
      for (int64_t t0, t1; claim(t0, t1);)
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t h = t / fr.qblocks, l0 = t % fr.qblocks * AttentionLayout::kQueries;
          for (int64_t l = l0; l < std::min(fr.L, l0 + AttentionLayout::kQueries); ++l) {
            const float* row = qkv + (fr.f0 + l) * 3 * D + h * hd;
            at.place_query(fr.f0 + l, h, row);
            at.place_key(fr.f0 + l, h, row + D);
            at.place_value(fr.f0 + l, h, row + 2 * D);
          }
        }
    });
  }
}

void frame_attention_avx2(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                          const float* cos, const float* sin, float scale, float* out) {
  AttentionLayout at(D, heads, frames, cos, sin, scale);
  place_from_rows(at, qkv);
  attend(at, out);
}

// fc1's results (through act) go to fc2 packed, and fc2's weights are packed in fc1's loop.
void mlp_avx2(const Matrix& W1, const float* b1, const Matrix& W2, const float* b2, const float* X, int64_t n, Epilogue act,
              float* Y) {
  PackedRows mid{kHandoff};
  const PackedW w2 = weight_panels(W2, kWeightsNext);
  const Prepare for_fc2{&W2, &w2, nullptr, nullptr};
  products(W1, b1, X, n, nullptr, act, nullptr, nullptr, nullptr, &mid, nullptr, &for_fc2);
  products(W2, b2, nullptr, n, Y, Epilogue::Store, nullptr, nullptr, &mid, nullptr, &w2, nullptr);
}

// Each step of a block does the packing of the one after it in its own loop (see Prepare): the
// next product's weights, alternating between two slots, and the normalised rows the MLP and
// the next block's qkv product read; the attention's output and the MLP's middle go to the next
// product packed. A block is five loops: qkv, attention, projection, fc1, fc2.
void blocks_avx2(const Block* bl, size_t count, Epilogue act, float* x, int64_t n, int64_t heads,
                 const std::vector<std::pair<int64_t, int64_t>>& frames, const float* cos, const float* sin, float scale) {
  if (count == 0 || n <= 0) return;
  PackedRows handoff{kHandoff}, normed{kNormed};
  bool have_normed = false;
  PackedW pre;
  bool have_pre = false;
  Slot cur = kWeightsNext;  // the slot `pre` is in
  auto other = [](Slot s) { return s == kWeights ? kWeightsNext : kWeights; };
  for (size_t i = 0; i < count; ++i) {
    const Block& b = bl[i];
    const int64_t D = b.qkv->cols, hd = D / heads;
    // Without weights packed ahead the qkv product packs its own into kWeights.
    Slot next_slot = have_pre ? other(cur) : kWeightsNext;
    AttentionLayout at(D, heads, frames, cos, sin, scale);
    PackedW wproj = weight_panels(*b.proj, next_slot);
    const Prepare for_proj{b.proj, &wproj, nullptr, nullptr};
    const PackedRows* rows_in = have_normed ? &normed : nullptr;
    if (b.qkv->rows == 3 * D && (kRange * kNR) % hd == 0 && D % (kRange * kNR) == 0 && hd <= 256) {
      products(*b.qkv, b.qkv_bias, x, n, nullptr, Epilogue::Store, &b.norm1, &at, rows_in, nullptr, have_pre ? &pre : nullptr,
               &for_proj);
    } else {
      Buffer<float> qkv(static_cast<size_t>(n * b.qkv->rows));
      products(*b.qkv, b.qkv_bias, x, n, qkv.data(), Epilogue::Store, &b.norm1, nullptr, rows_in, nullptr,
               have_pre ? &pre : nullptr, &for_proj);
      place_from_rows(at, qkv.data());
    }
    cur = next_slot, pre = wproj;
    shape_packed(handoff, n, D);
    attend(at, nullptr, &handoff);

    next_slot = other(cur);
    PackedW wfc1 = weight_panels(*b.fc1, next_slot);
    const Prepare for_fc1{b.fc1, &wfc1, &b.norm2, &normed};
    products(*b.proj, b.proj_bias, nullptr, n, x, Epilogue::Add, nullptr, nullptr, &handoff, nullptr, &pre, &for_fc1);
    cur = next_slot, pre = wfc1;

    next_slot = other(cur);
    PackedW wfc2 = weight_panels(*b.fc2, next_slot);
    const Prepare for_fc2{b.fc2, &wfc2, nullptr, nullptr};
    products(*b.fc1, b.fc1_bias, nullptr, n, nullptr, act, nullptr, nullptr, &normed, &handoff, &pre, &for_fc2);
    cur = next_slot, pre = wfc2;

    if (i + 1 < count) {
      next_slot = other(cur);
      PackedW wqkv = weight_panels(*bl[i + 1].qkv, next_slot);
      const Prepare for_qkv{bl[i + 1].qkv, &wqkv, &bl[i + 1].norm1, &normed};
      products(*b.fc2, b.fc2_bias, nullptr, n, x, Epilogue::Add, nullptr, nullptr, &handoff, nullptr, &pre, &for_qkv);
      cur = next_slot, pre = wqkv;
      have_pre = have_normed = true;
    } else {
      products(*b.fc2, b.fc2_bias, nullptr, n, x, Epilogue::Add, nullptr, nullptr, &handoff, nullptr, &pre, nullptr);
    }
  }
}

}  // namespace fw::runtime::vision::fma
