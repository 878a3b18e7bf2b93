// Dot products of 32-bit float vectors summed in double precision (every product of two
// floats is exact in a double), in the widest instruction set the processor offers: AVX-512,
// else AVX2, else plain code, chosen once at run time.
#pragma once

#include <cstddef>

namespace data::vector_store::kernels {

using DotFn = double (*)(const float* a, const float* b, size_t n);
// The same with `a` already widened to doubles (a query scanned against many rows).
using WideDotFn = double (*)(const double* a, const float* b, size_t n);

double dot_scalar(const float* a, const float* b, size_t n);
double dot_avx2(const float* a, const float* b, size_t n);
double dot_avx512(const float* a, const float* b, size_t n);
double wide_dot_scalar(const double* a, const float* b, size_t n);
double wide_dot_avx2(const double* a, const float* b, size_t n);
double wide_dot_avx512(const double* a, const float* b, size_t n);

// The kernels chosen for this processor, and their name ("avx512", "avx2" or "scalar").
DotFn dot();
WideDotFn wide_dot();
const char* dot_name();

}  // namespace data::vector_store::kernels
