// The image encoder's dense layers and attention as f32 products on 256-bit FMA vectors, for
// machines without the bf16 matrix tiles. An image gives thousands of patches, so every layer
// is a large matrix product; a cache-blocked product with a register tile of 6 rows by 16
// outputs keeps the FMA units busy where the runtime's row kernels (made for one token at a
// time) do not. Sums are plain f32 with fused multiply-adds, accurate to a few units in the
// last place of the sum of the terms' magnitudes.
//
// Only the encoder calls this; the tiles take precedence where the machine has them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "models/vision_tiles.h"
#include "tensor/kernels.h"
#include "tensor/memory.h"

namespace fw::runtime::vision::fma {

using Epilogue = tiles::Epilogue;

// The CPU has AVX2, FMA and F16C and the OS saves the vector state.
bool available();
// Whether the encoder uses this path (when the tiles are off or absent): available and not
// turned off. Tests and benchmarks turn it off to run the portable path; returns the
// previous setting.
bool enabled();
bool set_enabled(bool on);

// Y (n x W.rows, row stride W.rows) from X (n x W.cols) for any weight storage (bf16, f16,
// f32 or grouped 4/8-bit); bias has W.rows values or is null. Threaded. Needs available()
// (aborts without it).
void dense(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e);

// The same product of the rows of X layer-normalised first ((x - mean) / sqrt(variance + eps)
// * w + b, the statistics summed in double as the encoder's separate norm does, in another
// order), normalised while they are packed: no normalised copy is written and read back.
struct Norm {
  const float* w;
  const float* b;
  float eps;
};
void dense_normed(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e, const Norm& norm);

// Attention of every patch to the patches of its own frame, as tiles::frame_attention:
// qkv (patches x 3D), queries and keys rotated by cos and sin (patches x hd / 2) first,
// frames (first patch, patch count), out (patches x D).
void frame_attention(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                     const float* cos, const float* sin, float scale, float* out);

// Rows in the products' packed form: per block of 96 rows and chunk of 256 inner values one
// run of 16 micro-panels of 6 rows, [chunk][6] each; rows of the last block past n are zero.
// A step hands its results to the dense layer after it in this form, so that they are never
// stored as rows and packed again; one value serves layer after layer (its storage grows as
// needed).
struct PackedRows {
  Buffer<float> data;
  int64_t n = 0, cols = 0;
};

// dense_normed with its results (after the epilogue, which is not Add) packed into `next`.
void dense_normed(const Matrix& W, const float* bias, const float* X, int64_t n, Epilogue e, const Norm& norm, PackedRows& next);
// dense of packed rows (X.cols == W.cols).
void dense(const Matrix& W, const float* bias, const PackedRows& X, float* Y, Epilogue e);

// Layer norm, the qkv product (W: 3D x D) and frame_attention in one, the attention's output
// packed into `out`: the product's results go straight into the layouts the attention reads
// (no qkv rows stored and read back). The same values as dense_normed, frame_attention and
// packing; every patch belongs to a frame.
void normed_attention(const Matrix& W, const float* bias, const float* X, int64_t n, const Norm& norm, int64_t heads,
                      const std::vector<std::pair<int64_t, int64_t>>& frames, const float* cos, const float* sin, float scale,
                      PackedRows& out);

}  // namespace fw::runtime::vision::fma
