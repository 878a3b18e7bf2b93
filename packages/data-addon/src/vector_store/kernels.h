// Dot products of 32-bit float vectors summed in double precision (every product of two
// floats is exact in a double), in the widest instruction set the processor offers: AVX-512,
// else AVX2, else plain code, chosen once at run time.
#pragma once

#include <cstddef>

namespace data::vector_store::kernels {

using DotFn = double (*)(const float* a, const float* b, size_t n);

double dot_scalar(const float* a, const float* b, size_t n);
double dot_avx2(const float* a, const float* b, size_t n);
double dot_avx512(const float* a, const float* b, size_t n);

// The kernel chosen for this processor, and its name ("avx512", "avx2" or "scalar").
DotFn dot();
const char* dot_name();

}  // namespace data::vector_store::kernels
