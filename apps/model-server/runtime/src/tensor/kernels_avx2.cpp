// AVX2 + FMA build of the row kernels (compiled with -mavx2 -mfma -mf16c; called only after
// the cpuid check in kernels.cpp).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/expf_steps.h"
#include "tensor/kernels.h"

namespace fw::runtime {

// AVX2 has no byte dot product with int32 accumulation: maddubs sums byte products in
// pairs to int16 (4-bit weights times int8 x stay far below the int16 limit), madd with ones
// widens to int32. 8-bit weights would overflow those pairs, so they widen to int16 first
// and madd sums the pairs straight into int32.
static inline __m256i dot4_avx2(__m256i acc, __m256i w, __m256i x) {
  const __m256i p = _mm256_maddubs_epi16(w, x);
  return _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}
static inline __m256i dot8_avx2(__m256i acc, __m256i w, __m256i x) {
  const __m256i wl = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(w));
  const __m256i wh = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(w, 1));
  const __m256i xl = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(x));
  const __m256i xh = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(x, 1));
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(wl, xl));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(wh, xh));
}
#define DOT_U8_S8(acc, w, x) dot4_avx2(acc, w, x)
#define DOT_Q8_S8(acc, w, x) dot8_avx2(acc, w, x)

static inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 s = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, s);
  s = _mm_add_ss(s, sh);
  return _mm_cvtss_f32(s);
}

#define VEC_W 8
#define VEC_F __m256
#define VEC_I __m256i
#define VEC_ZERO() _mm256_setzero_ps()
#define VEC_SET1(v) _mm256_set1_ps(v)
#define VEC_SET1_I(v) _mm256_set1_epi32(v)
#define VEC_LOAD(p) _mm256_loadu_ps(p)
#define VEC_STORE(p, v) _mm256_storeu_ps(p, v)
#define VEC_FMA(a, b, c) _mm256_fmadd_ps(a, b, c)
#define VEC_ADD(a, b) _mm256_add_ps(a, b)
#define VEC_HSUM(v) hsum256(v)
#define VEC_CVT_U8(p) _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))
#define VEC_AND(a, b) _mm256_and_si256(a, b)
#define VEC_SRLI4(a) _mm256_srli_epi32(a, 4)
#define VEC_I2F(a) _mm256_cvtepi32_ps(a)
#define VEC_CVT_F16(p) _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define VEC_CVT_BF16(p) \
  _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16))

// Tokens sharing each unpacked weight block (as many as the registers hold).
#define VEC_TOKENS 2

#define VEC_MUL(a, b) _mm256_mul_ps(a, b)
#define VEC_SUB(a, b) _mm256_sub_ps(a, b)
#define VEC_MAX(a, b) _mm256_max_ps(a, b)
#define VEC_ROUND(a) _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
// 2^n for integral n in [-127, 127], built in the exponent field.
#define VEC_POW2I(n) _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23))
// v where x >= lo, else 0.
#define VEC_ZERO_BELOW(x, lo, v) _mm256_and_ps(_mm256_cmp_ps(x, lo, _CMP_GE_OQ), v)

#include "tensor/kernels_isa.inc"

namespace {

// The portable quantisation of x (kernels.cpp) eight values at a time: the same step, the
// same products x * (1 / step) rounded to nearest even (the default rounding mode, as
// nearbyint uses; a NaN converts to INT_MIN as the portable cast does and clamps to -127),
// the same clamp, the same group sums in the same order. Every thread of a product quantises
// its x, so the portable loop cost a tenth of a 16-thread token. This unit may use FMA; the
// portable loop can not, so contracting the group sum's multiply-add is turned off.
__attribute__((optimize("fp-contract=off"))) void quantize_x_kernel(const float* x, int64_t cols, int bits, int group,
                                                                    int8_t* q, float* d, float* gsum) {
  std::fill(gsum, gsum + cols / group, 0.f);
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  // After the two packs the dwords of a block are in the order 0, 2, 4, 6, 1, 3, 5, 7 of
  // eight-value runs' halves; this puts them back in order.
  const __m256i unpack = _mm256_set_epi32(7, 3, 6, 2, 5, 1, 4, 0);
  for (int64_t blk = 0; blk < cols; blk += 32) {
    __m256 v[4];
    for (int i = 0; i < 4; ++i) v[i] = _mm256_loadu_ps(x + blk + 8 * i);
    // max_ps answers its second operand when the first is NaN: like the portable loop, a NaN
    // never becomes the block's largest magnitude.
    __m256 m = _mm256_max_ps(_mm256_and_ps(v[0], abs_mask), _mm256_setzero_ps());
    for (int i = 1; i < 4; ++i) m = _mm256_max_ps(_mm256_and_ps(v[i], abs_mask), m);
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const float step = amax / 127.f;
    const float inv = step > 0.f ? 1.f / step : 0.f;
    d[blk / 32] = step;
    if (bits == 4) {
      // Even positions of the block first, then the odd ones.
      const __m256i order = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
      __m256 e[4];
      for (int i = 0; i < 4; ++i) e[i] = _mm256_permutevar8x32_ps(v[i], order);  // evens low, odds high
      v[0] = _mm256_permute2f128_ps(e[0], e[1], 0x20);
      v[1] = _mm256_permute2f128_ps(e[2], e[3], 0x20);
      v[2] = _mm256_permute2f128_ps(e[0], e[1], 0x31);
      v[3] = _mm256_permute2f128_ps(e[2], e[3], 0x31);
    }
    const __m256 vinv = _mm256_set1_ps(inv);
    __m256i qi[4];
    for (int i = 0; i < 4; ++i)
      qi[i] = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v[i], vinv)), lo), hi);
    const __m256i p01 = _mm256_packs_epi32(qi[0], qi[1]), p23 = _mm256_packs_epi32(qi[2], qi[3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), unpack);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + blk), bytes);
    __m256i s = _mm256_add_epi32(_mm256_add_epi32(qi[0], qi[1]), _mm256_add_epi32(qi[2], qi[3]));
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4e));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xb1));
    const int32_t isum = _mm_cvtsi128_si32(s4);
    gsum[blk / group] += step * static_cast<float>(isum);
  }
}

// silu_times eight values at a time: the AVX-512 kernel's steps (the C library's expf in
// doubles, tensor/expf_steps.h) four doubles at a time, the table entries by a gather.
__attribute__((optimize("fp-contract=off"))) void silu_times_kernel(const float* g, const float* u, float* out, int64_t n) {
  using namespace expf_steps;
  const __m256d inv_ln2_n = _mm256_set1_pd(kInvLn2N), shift = _mm256_set1_pd(kShift);
  const __m256d c0 = _mm256_set1_pd(kC0), c1 = _mm256_set1_pd(kC1), c2 = _mm256_set1_pd(kC2), one_d = _mm256_set1_pd(1.0);
  const __m256i low5 = _mm256_set1_epi64x(31);
  const long long* table = reinterpret_cast<const long long*>(kTable);
  auto exp_of = [&](__m256d xd) {
    const __m256d z = _mm256_fmadd_pd(inv_ln2_n, xd, shift);
    const __m256i ki = _mm256_castpd_si256(z);
    const __m256d kd = _mm256_sub_pd(z, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
    const __m256i t = _mm256_add_epi64(_mm256_i64gather_epi64(table, _mm256_and_si256(ki, low5), 8), _mm256_slli_epi64(ki, 47));
    const __m256d p = _mm256_fmadd_pd(r, c0, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, c2, one_d);
    y = _mm256_fmadd_pd(p, r2, y);
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
  };
  const __m256i top_mask = _mm256_set1_epi32(0x7ff), top_limit = _mm256_set1_epi32(kTopLimit);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0x80000000u))), one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(g + i);
    const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), top_mask);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(top, top_limit))) {
      silu_times_scalar(g + i, u ? u + i : nullptr, out + i, 8);
      continue;
    }
    const __m256 nx = _mm256_xor_ps(x, sign);
    const __m128 lo = exp_of(_mm256_cvtps_pd(_mm256_castps256_ps128(nx)));
    const __m128 hi = exp_of(_mm256_cvtps_pd(_mm256_extractf128_ps(nx, 1)));
    __m256 y = _mm256_div_ps(x, _mm256_add_ps(one, _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1)));
    if (u) y = _mm256_mul_ps(y, _mm256_loadu_ps(u + i));
    _mm256_storeu_ps(out + i, y);
  }
  silu_times_scalar(g + i, u ? u + i : nullptr, out + i, n - i);
}

}  // namespace

static const IsaKernels kAvx2{"avx2", quant_rows, quant_rows_tokens, float_rows, dot, axpy, gemm_kernel, exp_shift_sum_kernel,
                                       scale_mask_max_kernel, quantize_x_kernel, dot_rows, weighted_rows, 2 * VEC_W, WS_CH * VEC_W,
                                       delta_steps, VEC_W, silu_times_kernel};
const IsaKernels* avx2_kernels() { return &kAvx2; }

}  // namespace fw::runtime
