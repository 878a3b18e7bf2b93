// The image encoder's dense layers and attention on the CPU's bf16 matrix tiles. An image
// gives thousands of patches, so every layer is a large matrix product; the tile unit does
// those at many times the rate of f32 vector arithmetic.
//
// Precision: an f32 operand is split into two bf16 parts, hi = bf16(x) (the softmax weights:
// x truncated to bf16) and lo = bf16(x - hi), which together hold about 16 significant bits;
// every product of bf16 values is exact in the f32 accumulators. A product sums hi*hi, lo*hi
// and hi*lo (lo*lo lies below that precision); bf16 weights, as the published encoders store
// them, need no lo part. The error of a product stays within about 1e-5 of the sum of its
// terms' magnitudes.
//
// Only the encoder calls this; it keeps the portable path (the runtime's matrix kernels)
// for machines without tiles.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/memory.h"

namespace fw::runtime::vision::tiles {

// The CPU has the bf16 tile and vector instructions and the OS granted the tile state.
bool available();
// Whether the encoder uses the tiles: available and not turned off. Tests turn them off to
// run the portable path on a machine that has them; returns the previous setting.
bool enabled();
bool set_enabled(bool on);

enum class Epilogue {
  Store,     // Y = X W^T + bias
  GeluTanh,  // Y = gelu_tanh(X W^T + bias)
  GeluErf,   // Y = gelu(X W^T + bias), the exact form
  Add,       // Y += X W^T + bias
};

// Y (n x W.rows, row stride W.rows) from X (n x W.cols) for any weight storage (bf16, f16,
// f32 or grouped 4/8-bit); bias has W.rows values or is null. Threaded. Both calls need
// available() (they abort without it).
void dense(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e);

// Activations split for the tiles: n rows of `cols` values as hi and lo parts, the storage
// padded with zeros to whole tiles. A dense layer hands its result to the next in this form
// without storing and re-reading it in f32.
struct Split {
  Buffer<uint16_t> hi, lo;
  int64_t n = 0, cols = 0;
  int64_t rows = 0, stride = 0;  // the padded storage: rows (a multiple of 32), values per row
};
// dense's result (Store or an activation) split instead of stored; the same values as
// splitting dense's f32 output.
Split dense_split(const Matrix& W, const float* bias, const float* X, int64_t n, Epilogue e);
// dense with its input already split (X.cols == W.cols).
void dense(const Matrix& W, const float* bias, const Split& X, float* Y, Epilogue e);
Split dense_split(const Matrix& W, const float* bias, const Split& X, Epilogue e);
// Layer normalisation of n rows of `cols` values (population statistics in double, then
// (x - mean) / sqrt(var + eps) * w + b in f32), split for the product that follows.
Split layer_norm_split(const float* X, int64_t n, int64_t cols, const float* w, const float* b, float eps);

// Attention of every patch to the patches of its own frame. qkv is (patches x 3D): queries,
// keys and values, each `heads` heads of D / heads values. Queries and keys are rotated first
// (the first half of a head pairs with the second half) by cos and sin, (patches x hd / 2).
// frames: (first patch, patch count). out is (patches x D), heads side by side.
void frame_attention(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                     const float* cos, const float* sin, float scale, float* out);

}  // namespace fw::runtime::vision::tiles
