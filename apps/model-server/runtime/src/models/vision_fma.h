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

// Y (n x W2.rows) = act(X W1^T + b1) W2^T + b2, the middle handed from one product to the next
// already packed (W2.cols == W1.rows; act is not Add).
void mlp(const Matrix& W1, const float* b1, const Matrix& W2, const float* b2, const float* X, int64_t n, Epilogue act, float* Y);

// One encoder block's weights: attention (qkv: 3D x D, proj) after norm1, MLP (fc1, fc2) after
// norm2; biases may be null.
struct Block {
  const Matrix* qkv = nullptr;
  const float* qkv_bias = nullptr;
  const Matrix* proj = nullptr;
  const float* proj_bias = nullptr;
  const Matrix* fc1 = nullptr;
  const float* fc1_bias = nullptr;
  const Matrix* fc2 = nullptr;
  const float* fc2_bias = nullptr;
  Norm norm1{}, norm2{};
};

// The blocks in turn over x (n x D, in place): x += proj(attention(qkv(norm1(x)))), then
// x += fc2(act(fc1(norm2(x)))), with frame_attention's frames, rotation and scale. The same
// values as those steps through dense_normed, frame_attention and dense, but no step's results
// are stored as rows and packed again by the next: each hands them on already packed (the qkv
// product straight into the attention's layouts where its ranges of outputs hold whole heads),
// and each step packs the next one's weights and normalised rows in its own loop. Every patch
// belongs to a frame.
void blocks(const Block* blocks, size_t count, Epilogue act, float* x, int64_t n, int64_t heads,
            const std::vector<std::pair<int64_t, int64_t>>& frames, const float* cos, const float* sin, float scale);

}  // namespace fw::runtime::vision::fma
