// AVX-512 (with VNNI) build of the row kernels (compiled with -mavx512f and friends; called
// only after the cpuid check in kernels.cpp).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/expf_steps.h"
#include "tensor/kernels.h"

namespace fw::runtime {

#define VEC_W 16
#define VEC_F __m512
#define VEC_I __m512i
#define VEC_ZERO() _mm512_setzero_ps()
#define VEC_SET1(v) _mm512_set1_ps(v)
#define VEC_SET1_I(v) _mm512_set1_epi32(v)
#define VEC_LOAD(p) _mm512_loadu_ps(p)
#define VEC_STORE(p, v) _mm512_storeu_ps(p, v)
#define VEC_FMA(a, b, c) _mm512_fmadd_ps(a, b, c)
#define VEC_ADD(a, b) _mm512_add_ps(a, b)
#define VEC_HSUM(v) _mm512_reduce_add_ps(v)
#define VEC_CVT_U8(p) _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define VEC_AND(a, b) _mm512_and_si512(a, b)
#define VEC_SRLI4(a) _mm512_srli_epi32(a, 4)
#define VEC_I2F(a) _mm512_cvtepi32_ps(a)
#define VEC_CVT_F16(p) _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))
#define VEC_CVT_BF16(p) \
  _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16))

// VNNI: unsigned times signed bytes, four products summed into each int32 lane.
#define DOT_U8_S8(acc, w, x) _mm256_dpbusd_epi32(acc, w, x)
#define DOT_Q8_S8(acc, w, x) _mm256_dpbusd_epi32(acc, w, x)

// Tokens sharing each unpacked weight block (as many as the registers hold).
#define VEC_TOKENS 4

#define VEC_MUL(a, b) _mm512_mul_ps(a, b)
#define VEC_SUB(a, b) _mm512_sub_ps(a, b)
#define VEC_MAX(a, b) _mm512_max_ps(a, b)
#define VEC_ROUND(a) _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
// 2^n for integral n in [-127, 127], built in the exponent field.
#define VEC_POW2I(n) _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23))
// v where x >= lo, else 0.
#define VEC_ZERO_BELOW(x, lo, v) _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, lo, _CMP_GE_OQ), v)
// Rows of a matrix-product tile: 2 x 12 accumulators of the 32 registers.
#define GEMM_MR 12
// Vectors of the output row per pass of the attention's weighted sum (4 x 4 accumulators).
#define WS_CH 4

#include "tensor/kernels_isa.inc"

namespace {

// The portable quantisation of x (kernels.cpp) sixteen values at a time: the same step, the
// same products x * (1 / step) rounded to nearest even (the default rounding mode, as
// nearbyint uses), the same clamp, the same group sums in the same order. This unit may use
// FMA; the portable loop can not, so contracting the group sum's multiply-add is turned off.
__attribute__((optimize("fp-contract=off"))) void quantize_x_kernel(const float* x, int64_t cols, int bits, int group, int8_t* q, float* d, float* gsum) {
  std::fill(gsum, gsum + cols / group, 0.f);
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  for (int64_t blk = 0; blk < cols; blk += 32) {
    __m512 a = _mm512_loadu_ps(x + blk), b = _mm512_loadu_ps(x + blk + 16);
    // max_ps answers its second operand when the first is NaN: like the portable loop, a NaN
    // never becomes the block's largest magnitude.
    __m512 m = _mm512_max_ps(_mm512_and_ps(a, abs_mask), _mm512_setzero_ps());
    m = _mm512_max_ps(_mm512_and_ps(b, abs_mask), m);
    const float amax = _mm512_reduce_max_ps(m);
    const float step = amax / 127.f;
    const float inv = step > 0.f ? 1.f / step : 0.f;
    d[blk / 32] = step;
    if (bits == 4) {
      const __m512 e = _mm512_permutex2var_ps(a, even, b), o = _mm512_permutex2var_ps(a, odd, b);
      a = e;
      b = o;
    }
    const __m512 vinv = _mm512_set1_ps(inv);
    const __m512i qa = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(a, vinv)), lo), hi);
    const __m512i qb = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(b, vinv)), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + blk), _mm512_cvtepi32_epi8(qa));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + blk + 16), _mm512_cvtepi32_epi8(qb));
    const int32_t isum = _mm512_reduce_add_epi32(_mm512_add_epi32(qa, qb));
    gsum[blk / group] += step * static_cast<float>(isum);
  }
}

// silu(x) = x / (1 + expf(-x)) sixteen values at a time. The scalar form calls the C
// library's expf, so the exponential here is that function's own steps in doubles
// (tensor/expf_steps.h), each rounded where it rounds it: the fused multiply-adds stay
// fused and nothing else is contracted. A vector with a lane it takes its special cases for
// goes through the scalar form itself.
__attribute__((optimize("fp-contract=off"))) void silu_times_kernel(const float* g, const float* u, float* out, int64_t n) {
  using namespace expf_steps;
  const __m512d inv_ln2_n = _mm512_set1_pd(kInvLn2N), shift = _mm512_set1_pd(kShift);
  const __m512d c0 = _mm512_set1_pd(kC0), c1 = _mm512_set1_pd(kC1), c2 = _mm512_set1_pd(kC2), one_d = _mm512_set1_pd(1.0);
  const __m512i t0 = _mm512_load_si512(kTable), t1 = _mm512_load_si512(kTable + 8), t2 = _mm512_load_si512(kTable + 16),
                t3 = _mm512_load_si512(kTable + 24), bit4 = _mm512_set1_epi64(16);
  auto exp_of = [&](__m512d xd) {
    const __m512d z = _mm512_fmadd_pd(inv_ln2_n, xd, shift);
    const __m512i ki = _mm512_castpd_si512(z);
    const __m512d kd = _mm512_sub_pd(z, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2_n, xd, kd);
    // kTable[ki % 32] from the four registers that hold it (the index's low four bits pick
    // within a pair of them, bit 4 the pair)
    const __m512i lo = _mm512_permutex2var_epi64(t0, ki, t1), hi = _mm512_permutex2var_epi64(t2, ki, t3);
    const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, bit4), lo, hi), _mm512_slli_epi64(ki, 47));
    const __m512d p = _mm512_fmadd_pd(r, c0, c1);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, c2, one_d);
    y = _mm512_fmadd_pd(p, r2, y);
    return _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_castsi512_pd(t)));
  };
  const __m512i top_mask = _mm512_set1_epi32(0x7ff), top_limit = _mm512_set1_epi32(kTopLimit);
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int32_t>(0x80000000u))), one = _mm512_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(g + i);
    const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20), top_mask);
    if (_mm512_cmpgt_epi32_mask(top, top_limit)) {
      silu_times_scalar(g + i, u ? u + i : nullptr, out + i, 16);
      continue;
    }
    const __m512 nx = _mm512_xor_ps(x, sign);
    const __m256 lo = exp_of(_mm512_cvtps_pd(_mm512_castps512_ps256(nx)));
    const __m256 hi = exp_of(_mm512_cvtps_pd(_mm512_extractf32x8_ps(nx, 1)));
    const __m512 e = _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    __m512 y = _mm512_div_ps(x, _mm512_add_ps(one, e));
    if (u) y = _mm512_mul_ps(y, _mm512_loadu_ps(u + i));
    _mm512_storeu_ps(out + i, y);
  }
  silu_times_scalar(g + i, u ? u + i : nullptr, out + i, n - i);
}

}  // namespace

static const IsaKernels kAvx512{"avx512", quant_rows, quant_rows_tokens, float_rows, dot, axpy, gemm_kernel, exp_shift_sum_kernel,
                                       scale_mask_max_kernel, quantize_x_kernel, dot_rows, weighted_rows, 2 * VEC_W, WS_CH * VEC_W,
                                       delta_steps, VEC_W, silu_times_kernel};
const IsaKernels* avx512_kernels() { return &kAvx512; }

}  // namespace fw::runtime
