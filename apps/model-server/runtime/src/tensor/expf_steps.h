// The constants of the C library's expf as its FMA build computes it (glibc, the build its
// dispatch picks on any machine with AVX2 and FMA), for the wide SiLU kernels that must give
// its values bit for bit: k = round(x * 32 / ln 2) by adding and removing 1.5 * 2^52,
// r = x * 32 / ln 2 - k in one fused step, 2^(k/32) as a table entry with k's high bits added
// into its exponent, and a cubic in r:
//   y = fma(fma(r, c0, c1), r * r, fma(r, c2, 1)) * 2^(k/32), rounded to float.
// Arguments with |x| >= 88, infinities and NaNs take that function's own special cases.
#pragma once

#include <cstdint>

namespace fw::runtime::expf_steps {

inline constexpr double kInvLn2N = 0x1.71547652b82fep+5, kShift = 0x1.8p52;
inline constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
// The top twelve bits past the sign (exponent and three mantissa bits) above which a float
// argument takes the special cases: |x| >= 88.
inline constexpr int32_t kTopLimit = 0x42a;
// 2^(i/32) as a double's bits, less i << 47, so that adding k << 47 gives 2^(k/32).
alignas(64) inline constexpr uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

}  // namespace fw::runtime::expf_steps
