// Compute kernels in f32 over weights kept as stored: affine group-quantised (4 or 8 bits,
// the packing published model folders use: values packed little-end first into 32-bit words,
// value = scale * q + bias per group of a row) or float (f32, f16, bf16). The wide-vector
// paths live in their own units and are chosen once by a cpuid check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/threads.h"

namespace fw::runtime {

enum class FloatType { F32, F16, BF16 };

// One weight matrix of `rows` x `cols` (out x in). Quantised: group_size a multiple of 32
// and at most kMaxQuantGroups groups per row.
inline constexpr int64_t kMaxQuantGroups = 2048;
struct Matrix {
  int64_t rows = 0;
  int64_t cols = 0;
  int bits = 0;  // 4 or 8: quantised; 0: float storage
  int group_size = 0;
  const uint32_t* q = nullptr;      // rows x cols*bits/32 words
  const void* scales = nullptr;     // rows x cols/group_size
  const void* biases = nullptr;     // rows x cols/group_size
  FloatType sb_type = FloatType::BF16;
  const void* w = nullptr;          // float storage: rows x cols
  FloatType w_type = FloatType::F32;
  // The same quantised weights laid out for the AVX-512 and AVX2 row kernels (see pack_tiles), or null.
  // q, scales and biases stay valid: the other paths and dequantize_row read those.
  const uint8_t* tiles = nullptr;
  size_t nbytes() const;
};

// A quantised matrix whose row count is a multiple of kTileRows, repacked so that each tile
// of kTileRows rows is one contiguous run the vector kernels stream front to back, group
// after group: the group's kTileRows scales, its kTileRows biases (as stored), then for each
// block of 32 columns the weights in 64-byte steps, where bytes 4l..4l+3 are four columns of
// row l (4-bit: a step's low nibbles are one set of four columns, its high nibbles the next;
// the columns in the order x is quantised in). A 512-bit integer dot product then takes four
// columns of sixteen rows against four values of x, and every row keeps its sum in its own
// lane (AVX2 reads each step as two halves of eight rows, with the same sums). Consecutive
// tiles follow each other, so a thread's rows are one stream.
// tiled_bytes is 0 when W is not packable or the selected kernel path would not read tiles.
inline constexpr int64_t kTileRows = 16;
size_t tiled_bytes(const Matrix& W);
// Writes tiled_bytes(W) bytes (64-byte aligned `out`), threaded over tiles.
void pack_tiles(const Matrix& W, uint8_t* out);

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);
static inline float bf16_to_float(uint16_t h) {
  uint32_t u = static_cast<uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}
static inline uint16_t float_to_bf16(float f) {
  uint32_t u;
  __builtin_memcpy(&u, &f, 4);
  if ((u & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((u >> 16) | 0x40);
  u += 0x7fff + ((u >> 16) & 1);  // round to nearest even
  return static_cast<uint16_t>(u >> 16);
}
float load_float(FloatType t, const void* p, int64_t i);

// Row r of W as f32 (cols values).
void dequantize_row(const Matrix& W, int64_t r, float* out);

// Rows [r0, r1) of W as a matrix of their own, over the same bytes (r0 and r1 multiples of
// kTileRows when W is tiled), so each row's product is bit for bit W's.
Matrix row_view(const Matrix& W, int64_t r0, int64_t r1);

// y[rows] = W x. Threaded over rows.
void matvec(const Matrix& W, const float* x, float* y);
// An RMS norm a product applies to its input first (what rms_norm(x, w, cols, eps) gives):
// each thread of the product normalises and quantises x itself, so no serial step and no
// extra loop precede the product.
struct XNorm {
  const float* w = nullptr;
  float eps = 0.f;
};
// Several products of the same x in one parallel loop (one dispatch instead of several):
// ys[i] = Ws[i] x, or Ws[i] rms_norm(x) with `norm`. All matrices have x's length as cols.
void matvec_many(int count, const Matrix* const* Ws, const float* x, float* const* ys, const XNorm* norm = nullptr);
// A matrix-vector product set up as one loop, to run alone or as a phase of a parallel
// region (parallel_phases): the rows, kernels and results of matvec_many (at most
// kMostProducts matrices, of at most four weight formats; row views of a few matrices in
// an order of the caller's), matvec_add or matvec_gated. It must stay in place while its
// loop runs.
inline constexpr int kMostProducts = 24;
struct ProductLoop {
  enum Kind : uint8_t { kSet, kAdd, kGated };
  const Matrix* Ws[kMostProducts] = {};
  float* ys[kMostProducts] = {};
  int count = 0;
  Kind kind = kSet;
  const float* x = nullptr;
  XNorm norm;
  bool normed = false;
  uint64_t call = 0;  // tells each thread's scratch of one product from the next
  int64_t starts[kMostProducts + 1] = {};
  int64_t step = 1;
  size_t units = 0, grain = 1;
  int fbits[4] = {}, fgroup[4] = {}, nformats = 0;
  int8_t which[kMostProducts] = {};
  Phase phase() const;
};
ProductLoop product_loop(int count, const Matrix* const* Ws, const float* x, float* const* ys, const XNorm* norm = nullptr);
ProductLoop product_add_loop(const Matrix& W, const float* x, float* y);
// The same loop again over x (new contents, maybe at a new place) into y for its first
// matrix (null: where it was): no thread takes its scratch of the previous run for this one.
void renew(ProductLoop& P, const float* x, float* y);
ProductLoop product_gated_loop(const Matrix& gate, const Matrix& up, const float* x, float* out, const XNorm* norm = nullptr);
// y[rows] += W x: each y[r] gains exactly the value matvec gives, in the same loop.
void matvec_add(const Matrix& W, const float* x, float* y);
// out[r] = silu(gate x)[r] * (up x)[r], both products in one loop (gate and up have the same
// shape); each value equals matvec's results combined afterwards.
void matvec_gated(const Matrix& gate, const Matrix& up, const float* x, float* out, const XNorm* norm = nullptr);
// Y[n x rows] = X[n x cols] W^T. Row i of Y is exactly what matvec gives for row i of X
// (same kernels, same rounding of x), so results never depend on how tokens are batched.
void matmul(const Matrix& W, const float* X, int64_t n, float* Y);
// Y += X W^T, each element gaining exactly what matmul gives.
void matmul_add(const Matrix& W, const float* X, int64_t n, float* Y);
// Several products of the same X in one pass (X quantised once per weight format, one
// parallel loop over every matrix's rows): Ys[i] = X Ws[i]^T; with `norm`, of X's rows each
// normalised by rms_norm first, written to `normed` (n x cols). Each element is exactly what
// matmul gives (after rms_norm).
void matmul_many(int count, const Matrix* const* Ws, const float* X, int64_t n, float* const* Ys,
                 const XNorm* norm = nullptr, float* normed = nullptr);
// out = silu(X gate^T) * (X up^T) elementwise, in the same pass as matmul_many (gate and up
// have the same shape); each value equals matmul's results combined afterwards.
void matmul_gated(const Matrix& gate, const Matrix& up, const float* X, int64_t n, float* out,
                  const XNorm* norm = nullptr, float* normed = nullptr);
// Naive references used by tests.
void matmul_reference(const Matrix& W, const float* X, int64_t n, float* Y);

// Name of the selected vector path ("avx512", "avx2" or "generic"), and a way for tests to
// force one (returns false when the machine lacks it).
const char* kernel_path();
bool force_kernel_path(const char* name);

// Elementwise and small kernels.
void rms_norm(const float* x, const float* w, int64_t n, float eps, float* out);
// x: heads x head_dim; rotates the first rot_dims of each head (halves layout) at `pos`.
void rope(float* x, int64_t heads, int64_t head_dim, int64_t rot_dims, int64_t pos, float theta);
// rope in two steps, so that one position's angles serve every head and layer: cos and sin
// of the rot_dims / 2 angles at `pos` into cs and sn, then the rotation with them.
void rope_table(int64_t rot_dims, int64_t pos, float theta, float* cs, float* sn);
void rope_apply(float* x, int64_t heads, int64_t head_dim, int64_t rot_dims, const float* cs, const float* sn);
void softmax(float* x, int64_t n);
// One head of attention over `len` positions (keys and values: len rows of d floats).
// scratch holds len floats.
void attend_head(const float* q, const float* keys, const float* values, int64_t len, int64_t d,
                 float scale, float* scratch, float* out);
// attend_head for nq queries of one head over the same keys, query i (at q + i * qstride)
// seeing the first len0 + i positions, into out + i * ostride: each result is bit for bit
// what attend_head gives that query alone, with each key and value loaded once for all of
// them. scratch holds nq * (len0 + nq) floats.
void attend_heads(const float* q, int64_t qstride, int nq, const float* keys, const float* values, int64_t len0,
                  int64_t d, float scale, float* scratch, float* out, int64_t ostride);
// attend_heads in pieces that threads can share, for the nq queries of one key/value head
// at one length (a decoded token's query heads of a group): the scores of a run of
// positions (keys: the run's first key row; sc: its first score), the softmax of each row
// once all its scores are in (softmax above), then the weighted values of a run of columns
// (values and out at the run's first column; width a multiple of attend_column_step()).
// However the positions and columns are cut, each output is bit for bit what attend_head
// gives that query. Offered on the wide paths for head widths they take
// (attend_pieces_offered); the generic path keeps attend_heads whole.
bool attend_pieces_offered(int64_t d);
int64_t attend_column_step();
void attend_scores(const float* q, int64_t qstride, int nq, const float* keys, int64_t len, int64_t d, float scale,
                   float* sc, int64_t ldsc);
void attend_values(const float* p, int64_t ldp, int nq, const float* values, int64_t d, int64_t len, int64_t width,
                   float* out, int64_t ostride);
// One step of the gated delta rule for one head. S (dk x dv) decays by `decay`, then learns
// the association k -> v at rate beta (delta rule), and is read with q into out (dv).
void gated_delta_step(float* S, const float* q, const float* k, const float* v, float decay, float beta,
                      int64_t dk, int64_t dv, float* out);
// n such steps of one head in order: token t reads q, k and v at t * stride past the given
// pointers, decay[t] and beta[t], and writes its output at out + t * ostride. Every value is
// bit for bit what gated_delta_step gives token after token.
void gated_delta_steps(float* S, const float* q, const float* k, const float* v, int64_t stride, const float* decay,
                       const float* beta, int64_t n, int64_t dk, int64_t dv, float* out, int64_t ostride);
// f32 matrix product on the caller's thread (see IsaKernels::gemm), and the shifted
// exponentials of a softmax row (IsaKernels::exp_shift_sum).
void gemm_f32(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t m, int64_t n,
              int64_t k);
float exp_shift_sum(float* x, int64_t n, float shift);
float scale_mask_max(float* x, const float* mask, int64_t n, float scale);
static inline float silu(float x) { return x / (1.0f + __builtin_expf(-x)); }
// out[i] = silu(g[i]) * u[i] (u null: silu(g[i])), each value bit for bit what silu gives;
// out may be g or u.
void silu_times(const float* g, const float* u, float* out, int64_t n);
// silu_times one value at a time: the form the wide kernels must equal, and theirs for the
// lanes and tails they leave to it.
static inline void silu_times_scalar(const float* g, const float* u, float* out, int64_t n) {
  if (u)
    for (int64_t i = 0; i < n; ++i) out[i] = silu(g[i]) * u[i];
  else
    for (int64_t i = 0; i < n; ++i) out[i] = silu(g[i]);
}

// x as the quantised kernels read it. The vector paths multiply the weights' integers with
// x quantised to int8 per block of 32 values (q[i] ~ x[i] / d[block]) using integer dot
// products, then scale by d[block] and the group's scale. The bias term uses the group sums
// of the same rounded x: with affine weights (scale * q + bias) the two terms nearly cancel,
// and only rounding both alike keeps the error to that of the weights times rounded x. Within
// each block of 32 values, 4-bit formats store x's even positions first, then the odd ones,
// matching the low and high nibbles of the weight bytes.
struct QuantX {
  const float* x = nullptr;       // the exact vector (the generic path uses it)
  const int8_t* q = nullptr;      // cols values
  const float* d = nullptr;       // per block of 32
  const float* gsum = nullptr;    // per group: sum of the rounded x (sum of d * q)
};

// Internal: the per-ISA row kernels (y[r] for r in [r0, r1)).
struct IsaKernels {
  const char* name;
  void (*quant_rows)(const Matrix& W, const QuantX& x, int64_t r0, int64_t r1, float* y);
  // quant_rows for n tokens (x[t] into y[t]), each result exactly what quant_rows gives.
  void (*quant_rows_tokens)(const Matrix& W, const QuantX* x, float* const* y, int n, int64_t r0, int64_t r1);
  void (*float_rows)(const Matrix& W, const float* x, int64_t r0, int64_t r1, float* y);
  float (*dot)(const float* a, const float* b, int64_t n);
  void (*axpy)(float a, const float* x, float* y, int64_t n);  // y += a x
  // C (m x n) = A (m x k) B (k x n), f32, row strides lda, ldb, ldc. One thread.
  void (*gemm)(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t m, int64_t n,
               int64_t k);
  // x[i] = exp(x[i] - shift) (0 below -87.3, so -inf gives 0) for x[i] <= shift; returns the sum.
  float (*exp_shift_sum)(float* x, int64_t n, float shift);
  // x[i] = x[i] * scale + mask[i] (mask may be null); returns the largest x[i].
  float (*scale_mask_max)(float* x, const float* mask, int64_t n, float scale);
  // x quantised for the quantised row kernels (see QuantX), bit for bit what the portable
  // loop gives; null: that loop is used.
  void (*quantize_x)(const float* x, int64_t cols, int bits, int group, int8_t* q, float* d, float* gsum) = nullptr;
  // Several queries' attention at once (see attend_heads), each value exactly what dot and
  // axpy give: scores sc[i][j] = dot(q_i, key_j) * scale, and out_i = sum of p_i[j] value_j
  // from zero in order of j; d must be a multiple of dot_step / sum_step. Null: not offered.
  void (*dot_rows)(const float* q, int64_t qstride, int nq, const float* keys, int64_t len, int64_t d, float scale,
                   float* sc, int64_t ldsc) = nullptr;
  // (weighted_rows reads value rows ldv apart, d of them: a run of columns of wider rows.)
  void (*weighted_rows)(const float* p, int64_t ldp, int nq, const float* values, int64_t ldv, int64_t len, int64_t d,
                        float* out, int64_t ostride) = nullptr;
  int64_t dot_step = 0, sum_step = 0;
  // gated_delta_steps for dv a multiple of delta_cols (each value exactly what the
  // token-by-token loop gives). Null: not offered.
  void (*delta_steps)(float* S, const float* q, const float* k, const float* v, int64_t stride, const float* decay,
                      const float* beta, int64_t n, int64_t dk, int64_t dv, float* out, int64_t ostride) = nullptr;
  int64_t delta_cols = 0;
  // silu_times on the wide path. Null: the scalar loop.
  void (*silu_times)(const float* g, const float* u, float* out, int64_t n) = nullptr;
};
const IsaKernels* avx512_kernels();
const IsaKernels* avx2_kernels();
const IsaKernels& isa();

}  // namespace fw::runtime
