// The tile path of the image encoder (built with the tile and AVX-512 instruction sets; called
// only after the check in vision_tiles.cpp). See vision_tiles.h for the precision scheme.
//
// Operands. A left operand (activations) is two bf16 copies, hi and lo, row-major with rows
// padded to 32 and columns to 32 with zeros. A right operand (the rows of W, or keys, or the
// columns of V) is packed in tiles of 16 outputs by 32 inner values: tile (j, s) holds, in row
// r and 32-bit column c, the pair (inner 2r, 2r + 1) of output 16j + c at inner step s, which
// is the layout the bf16 tile product reads; outputs are padded to 32, inner values to 32.
// A block of 32 x 32 results keeps four accumulator tiles; two tiles of each operand load
// per step.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "models/vision_tiles.h"
#include "tensor/memory.h"
#include "tensor/threads.h"

namespace fw::runtime::vision::tiles {

namespace {

constexpr int64_t kTile = 512;  // bf16 values in one packed 16 x 32 tile

int64_t up32(int64_t v) { return (v + 31) / 32 * 32; }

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

// A thread's own scratch, kept from one loop to the next (a few slots per element type, each
// grown as needed; slots 3 and 4 of uint16_t hold the calling thread's packed weights). Taking it from the runtime's shared buffer cache instead meant every worker
// took that cache's one lock at the start and end of every loop; on a busy machine a worker
// that lost its core holding the lock held up the others.
template <class T>
T* scratch(int slot, size_t n) {
  struct Slot {
    T* p = nullptr;
    size_t n = 0;
    ~Slot() { std::free(p); }
  };
  thread_local Slot slots[5];
  Slot& s = slots[slot];
  if (s.n < n) {
    std::free(s.p);
    s.p = nullptr;
    s.n = 0;
    s.p = static_cast<T*>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64));
    if (!s.p) throw std::bad_alloc();
    s.n = n;
  }
  return s.p;
}

struct TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

// Every tile 16 rows of 64 bytes. Configured at the start of each worker's share of a loop
// and released at its end, so no thread keeps the tile state beyond a loop.
struct TileScope {
  TileScope() {
    TileConfig c;
    for (int i = 0; i < 8; ++i) {
      c.rows[i] = 16;
      c.colsb[i] = 64;
    }
    _tile_loadconfig(&c);
  }
  ~TileScope() { _tile_release(); }
  TileScope(const TileScope&) = delete;
  TileScope& operator=(const TileScope&) = delete;
};

inline __m512 widen_bf16(__m256i h) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)); }

// Splits up to 16 values (mask) into hi and lo halves; infinities and NaN keep a zero lo.
inline void split16(__m512 x, __mmask16 m, uint16_t* hi, uint16_t* lo) {
  const __m256i h = (__m256i)_mm512_cvtneps_pbh(x);
  const __m512 hf = widen_bf16(h);
  const __mmask16 special = _mm512_fpclass_ps_mask(hf, 0x99);  // NaN, +inf, -inf
  const __m512 rest = _mm512_maskz_sub_ps(static_cast<__mmask16>(~special), x, hf);
  const __m256i l = (__m256i)_mm512_cvtneps_pbh(rest);
  _mm256_mask_storeu_epi16(hi, m, h);
  _mm256_mask_storeu_epi16(lo, m, l);
}

// 32 softmax weights (finite) into hi and lo: hi keeps the upper 16 bits of each value (the
// bf16 it truncates to), lo the rest rounded to bf16, together about 16 significant bits.
inline void split_weights32(__m512 a, __m512 b, uint16_t* hi, uint16_t* lo) {
  const __m512 top = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0xffff0000u)));
  const __m512 ah = _mm512_and_ps(a, top), bh = _mm512_and_ps(b, top);
  _mm512_storeu_si512(hi, (__m512i)_mm512_cvtne2ps_pbh(bh, ah));
  _mm512_storeu_si512(lo, (__m512i)_mm512_cvtne2ps_pbh(_mm512_sub_ps(b, bh), _mm512_sub_ps(a, ah)));
}

// One row of n values into hi and lo rows of `padded` values (zeros past n).
void split_row(const float* x, int64_t n, int64_t padded, uint16_t* hi, uint16_t* lo) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) split16(_mm512_loadu_ps(x + i), 0xffff, hi + i, lo + i);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    split16(_mm512_maskz_loadu_ps(m, x + i), m, hi + i, lo + i);
    i += 16;
  }
  i = std::min(i, n);
  std::fill(hi + i, hi + padded, uint16_t{0});
  std::fill(lo + i, lo + padded, uint16_t{0});
}

// Scalar split for the packing of right operands.
inline void split1(float x, uint16_t& hi, uint16_t& lo) {
  hi = float_to_bf16(x);
  const float h = bf16_to_float(hi);
  lo = std::isfinite(h) ? float_to_bf16(x - h) : uint16_t{0};
}

// C (32 x 32, row stride ldc floats) = A rows [0, 32) times the packed tiles b0 (outputs
// 0-15) and b1 (16-31) over `steps` inner steps of 32. A is hi and optionally lo (row stride
// lda values); B is hi and optionally lo (the same tile layout). Products: Ahi Bhi, Alo Bhi,
// Ahi Blo.
// With `accumulate`, C's values are added to rather than replaced.
inline void block32(const uint16_t* ahi, const uint16_t* alo, int64_t lda, const uint16_t* b0hi, const uint16_t* b1hi,
                    const uint16_t* b0lo, const uint16_t* b1lo, int64_t steps, float* C, int64_t ldc,
                    bool accumulate = false) {
  const int64_t sa = lda * 2, sc = ldc * 4;
  if (accumulate) {
    _tile_loadd(0, C, sc);
    _tile_loadd(1, C + 16, sc);
    _tile_loadd(2, C + 16 * ldc, sc);
    _tile_loadd(3, C + 16 * ldc + 16, sc);
  } else {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  }
  for (int64_t s = 0; s < steps; ++s) {
    const int64_t ao = s * 32, bo = s * kTile;
    _tile_loadd(6, b0hi + bo, 64);
    _tile_loadd(7, b1hi + bo, 64);
    _tile_loadd(4, ahi + ao, sa);
    _tile_loadd(5, ahi + 16 * lda + ao, sa);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
    if (b0lo) {
      _tile_loadd(6, b0lo + bo, 64);
      _tile_loadd(7, b1lo + bo, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(2, 5, 6);
      _tile_dpbf16ps(3, 5, 7);
      if (alo) {
        _tile_loadd(6, b0hi + bo, 64);
        _tile_loadd(7, b1hi + bo, 64);
      }
    }
    if (alo) {
      _tile_loadd(4, alo + ao, sa);
      _tile_loadd(5, alo + 16 * lda + ao, sa);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(2, 5, 6);
      _tile_dpbf16ps(3, 5, 7);
    }
  }
  _tile_stored(0, C, sc);
  _tile_stored(1, C + 16, sc);
  _tile_stored(2, C + 16 * ldc, sc);
  _tile_stored(3, C + 16 * ldc + 16, sc);
}

// Position of inner value k of output o in a packed operand with `steps` inner steps.
inline int64_t packed_at(int64_t o, int64_t k, int64_t steps) {
  return ((o / 16) * steps + k / 32) * kTile + (k % 32 / 2) * 32 + (o % 16) * 2 + (k & 1);
}

// e^x for x <= 88.7 (a degree-6 polynomial after range reduction by ln 2; relative error near
// 2e-7); below -87.3 it is 0.
inline __m512 exp16(__m512 x) {
  const __m512 xc = _mm512_max_ps(x, _mm512_set1_ps(-87.3f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), xc);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512 v = _mm512_scalef_ps(p, n);
  return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_GE_OQ), v);
}

// 2^t for t <= 0, the weights of a softmax: t = n + f with n integral and |f| <= 1/2, 2^f
// from its series to the sixth power (relative error near 1e-7), scaled by 2^n; below -150
// the result is 0.
inline __m512 exp2_weight16(__m512 t) {
  t = _mm512_max_ps(t, _mm512_set1_ps(-150.f));
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  __m512 p = _mm512_set1_ps(1.5403530393381606e-4f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3333558146428443e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618129107628477e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550410866482158e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.2402265069591007f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.6931471805599453f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.f));
  return _mm512_scalef_ps(p, n);
}

// 0.5 v (1 + tanh(u)), u = sqrt(2/pi) (v + 0.044715 v^3), with tanh(u) = 1 - 2 / (e^(2u) + 1).
inline __m512 gelu_tanh16(__m512 v) {
  const __m512 u = _mm512_mul_ps(_mm512_set1_ps(0.7978845608028654f),
                                 _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(0.044715f), v), _mm512_mul_ps(v, v), v));
  const __m512 e = exp16(_mm512_min_ps(_mm512_add_ps(u, u), _mm512_set1_ps(88.f)));
  const __m512 t = _mm512_sub_ps(_mm512_set1_ps(1.f), _mm512_div_ps(_mm512_set1_ps(2.f), _mm512_add_ps(e, _mm512_set1_ps(1.f))));
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(_mm512_set1_ps(1.f), t));
}

// The right operand of a dense layer: W's rows packed, hi always, lo unless W is bf16. The
// packing lives in the calling thread's storage, reused by the next layer (grown to the
// largest layer: for the published shapes 8 MiB for hi, as much again for lo with weights
// that are not bf16), so that an image's layers do not each take fresh memory.
struct PackedW {
  const uint16_t* hi = nullptr;
  const uint16_t* lo = nullptr;
  int64_t steps = 0, outs = 0;
};

PackedW pack_weights(const Matrix& W) {
  PackedW p;
  p.steps = up32(W.cols) / 32;
  p.outs = up32(W.rows);
  const bool exact = !W.bits && W.w_type == FloatType::BF16;
  const size_t size = static_cast<size_t>(p.outs * p.steps * 32);
  uint16_t* const phi = scratch<uint16_t>(3, size);
  uint16_t* const plo = exact ? nullptr : scratch<uint16_t>(4, size);
  p.hi = phi;
  p.lo = plo;
  const int64_t blocks = p.outs / 16, steps = p.steps, cols = W.cols;
  claim_tasks(blocks, 4, [&](auto& claim) {
    float* row = exact ? nullptr : scratch<float>(1, static_cast<size_t>(cols));
    for (int64_t b0, b1; claim(b0, b1);)
    for (int64_t blk = b0; blk < b1; ++blk) {
      uint16_t* hi = phi + blk * steps * kTile;
      uint16_t* lo = exact ? nullptr : plo + blk * steps * kTile;
      std::fill(hi, hi + steps * kTile, uint16_t{0});
      if (lo) std::fill(lo, lo + steps * kTile, uint16_t{0});
      for (int64_t c = 0; c < 16; ++c) {
        const int64_t o = blk * 16 + c;
        if (o >= W.rows) break;
        if (exact && cols % 32 == 0) {
          // Each pair of inner values is one 32-bit word: column c of row r of each tile.
          // (The mapped weights need not be 4-byte aligned: copied bytewise.)
          const uint16_t* w = static_cast<const uint16_t*>(W.w) + o * cols;
          uint16_t* dst = hi + 2 * c;
          for (int64_t s = 0; s < steps; ++s, w += 32, dst += kTile)
            for (int64_t r = 0; r < 16; ++r) std::memcpy(dst + r * 32, w + 2 * r, 4);
        } else if (exact) {
          const uint16_t* w = static_cast<const uint16_t*>(W.w) + o * cols;
          for (int64_t k = 0; k < cols; ++k) hi[packed_at(c, k, steps)] = w[k];
        } else {
          dequantize_row(W, o, row);
          for (int64_t k = 0; k < cols; ++k) split1(row[k], hi[packed_at(c, k, steps)], lo[packed_at(c, k, steps)]);
        }
      }
    }
  });
  return p;
}

// The left operand: n rows of `cols` values split into hi and lo, rows padded to 32.
Split empty_split(int64_t n, int64_t cols) {
  Split s;
  s.n = n;
  s.cols = cols;
  // One extra cache line per row: a stride of a power of two would put the 16 rows of a tile
  // in the same few cache sets.
  s.stride = up32(cols) + 32;
  s.rows = up32(n);
  s.hi = Buffer<uint16_t>(static_cast<size_t>(s.rows * s.stride));
  s.lo = Buffer<uint16_t>(s.hi.size());
  return s;
}

Split split_rows(const float* X, int64_t n, int64_t cols) {
  Split s = empty_split(n, cols);
  claim_tasks(s.rows, 32, [&](auto& claim) {
    for (int64_t b, e; claim(b, e);)
      for (int64_t i = b; i < e; ++i) {
        uint16_t* hi = s.hi.data() + i * s.stride;
        uint16_t* lo = s.lo.data() + i * s.stride;
        if (i < n) {
          split_row(X + i * cols, cols, s.stride, hi, lo);
        } else {
          std::fill(hi, hi + s.stride, uint16_t{0});
          std::fill(lo, lo + s.stride, uint16_t{0});
        }
      }
  });
  return s;
}

// Rows [0, rows) and columns [0, cols) of a 32 x 32 block C (row stride ldc), plus bias, into
// Y (stride ldy), or with `to` split into its rows instead (from row r0 and column c0; the
// block's columns past cols get zeros).
void finish_block(const float* C, int64_t rows, int64_t cols, const float* bias, float* Y, int64_t ldy, Epilogue e,
                  int64_t ldc, Split* to = nullptr, int64_t r0 = 0, int64_t c0 = 0) {
  const __mmask16 m0 = cols >= 16 ? 0xffff : static_cast<__mmask16>((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? 0xffff : cols <= 16 ? 0 : static_cast<__mmask16>((1u << (cols - 16)) - 1);
  const __m512 b0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 b1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
  for (int64_t i = 0; i < rows; ++i) {
    float* y = Y ? Y + i * ldy : nullptr;
    __m512 v0 = _mm512_add_ps(_mm512_loadu_ps(C + i * ldc), b0);
    __m512 v1 = _mm512_add_ps(_mm512_loadu_ps(C + i * ldc + 16), b1);
    switch (e) {
      case Epilogue::Store: break;
      case Epilogue::GeluTanh:
        v0 = gelu_tanh16(v0);
        v1 = gelu_tanh16(v1);
        break;
      case Epilogue::GeluErf: {
        alignas(64) float t[32];
        _mm512_store_ps(t, v0);
        _mm512_store_ps(t + 16, v1);
        for (float& f : t) f = 0.5f * f * (1.0f + std::erf(f * 0.70710678118654752f));
        v0 = _mm512_load_ps(t);
        v1 = _mm512_load_ps(t + 16);
        break;
      }
      case Epilogue::Add:
        v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(m0, y), v0);
        v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(m1, y + 16), v1);
        break;
    }
    if (to) {
      uint16_t* hi = to->hi.data() + (r0 + i) * to->stride + c0;
      uint16_t* lo = to->lo.data() + (r0 + i) * to->stride + c0;
      split16(_mm512_maskz_mov_ps(m0, v0), 0xffff, hi, lo);
      split16(_mm512_maskz_mov_ps(m1, v1), 0xffff, hi + 16, lo + 16);
      continue;
    }
    _mm512_mask_storeu_ps(y, m0, v0);
    _mm512_mask_storeu_ps(y + 16, m1, v1);
  }
}

}  // namespace

namespace {

// The product of split rows x with W, finished into Y or split into `to`.
void dense_core(const Matrix& W, const float* bias, const Split& x, float* Y, Epilogue e, Split* to) {
  const int64_t n = x.n;
  if (n <= 0 || W.rows <= 0) return;
  const PackedW w = pack_weights(W);
  const int64_t out = W.rows, oblocks = w.outs / 32, rblocks = x.rows / 32;
  // A task is one block of 32 rows by a range of output blocks. The inner values go in
  // chunks of 256: a chunk of the rows (32 KiB, hi and lo) stays in the first-level cache
  // while the range's weights for it pass, the sums waiting in a buffer between chunks.
  // Consecutive tasks share their weight range (at most 512 KiB, kept in the second level).
  constexpr int64_t kChunkSteps = 8;
  const int64_t range = std::clamp<int64_t>((int64_t{512} << 10) / (32 * w.steps * 32 * 2), 1, 8);
  const int64_t ranges = (oblocks + range - 1) / range;
  const uint16_t* no_lo = nullptr;
  claim_tasks(ranges * rblocks, 2, [&](auto& claim) {
    TileScope scope;
    float* acc = scratch<float>(0, static_cast<size_t>(32 * range * 32));
    const int64_t ldc = range * 32;
    for (int64_t t0, t1; claim(t0, t1);)
      for (int64_t t = t0; t < t1; ++t) {
      const int64_t rg = static_cast<int64_t>(t) / rblocks, rb = static_cast<int64_t>(t) % rblocks, r0 = rb * 32;
      const int64_t ob0 = rg * range, ob1 = std::min(oblocks, ob0 + range);
      const uint16_t* ahi = x.hi.data() + r0 * x.stride;
      const uint16_t* alo = x.lo.data() + r0 * x.stride;
      for (int64_t s0 = 0; s0 < w.steps; s0 += kChunkSteps) {
        const int64_t steps = std::min(kChunkSteps, w.steps - s0);
        for (int64_t ob = ob0; ob < ob1; ++ob) {
          const int64_t off = (ob * 2 * w.steps + s0) * kTile;
          const uint16_t* b0 = w.hi + off;
          const uint16_t* b1 = b0 + w.steps * kTile;
          const uint16_t* l0 = w.lo ? w.lo + off : no_lo;
          const uint16_t* l1 = l0 ? l0 + w.steps * kTile : no_lo;
          block32(ahi + s0 * 32, alo + s0 * 32, x.stride, b0, b1, l0, l1, steps, acc + (ob - ob0) * 32, ldc, s0 > 0);
        }
      }
      for (int64_t ob = ob0; ob < ob1; ++ob)
        finish_block(acc + (ob - ob0) * 32, std::min<int64_t>(32, n - r0), std::min<int64_t>(32, out - ob * 32),
                     bias ? bias + ob * 32 : nullptr, Y ? Y + r0 * out + ob * 32 : nullptr, out, e, ldc, to, r0, ob * 32);
    }
  });
}

}  // namespace

void dense_amx(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e) {
  dense_core(W, bias, split_rows(X, n, W.cols), Y, e, nullptr);
}

namespace {

void zero_padding_rows(Split& s) {
  for (int64_t r = s.n; r < s.rows; ++r) {
    std::fill(s.hi.data() + r * s.stride, s.hi.data() + (r + 1) * s.stride, uint16_t{0});
    std::fill(s.lo.data() + r * s.stride, s.lo.data() + (r + 1) * s.stride, uint16_t{0});
  }
}

}  // namespace

Split dense_split_split_amx(const Matrix& W, const float* bias, const Split& X, Epilogue e) {
  Split to = empty_split(X.n, W.rows);
  zero_padding_rows(to);
  dense_core(W, bias, X, nullptr, e, &to);
  return to;
}

Split dense_split_amx(const Matrix& W, const float* bias, const float* X, int64_t n, Epilogue e) {
  return dense_split_split_amx(W, bias, split_rows(X, n, W.cols), e);
}

Split layer_norm_split_amx(const float* X, int64_t n, int64_t cols, const float* w, const float* b, float eps) {
  Split s = empty_split(n, cols);
  zero_padding_rows(s);
  claim_tasks(n, 16, [&](auto& claim) {
    float* row = scratch<float>(1, static_cast<size_t>(cols));
    for (int64_t r0, r1; claim(r0, r1);)
      for (int64_t r = r0; r < r1; ++r) {
        const float* in = X + r * cols;
        __m512d s0 = _mm512_setzero_pd(), s1 = s0;
        int64_t i = 0;
        for (; i + 16 <= cols; i += 16) {
          const __m512 v = _mm512_loadu_ps(in + i);
          s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
          s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
        }
        double sum = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
        for (; i < cols; ++i) sum += in[i];
        const double mean = sum / static_cast<double>(cols);
        const __m512d vm = _mm512_set1_pd(mean);
        s0 = s1 = _mm512_setzero_pd();
        for (i = 0; i + 16 <= cols; i += 16) {
          const __m512 v = _mm512_loadu_ps(in + i);
          const __m512d d0 = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), vm);
          const __m512d d1 = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))), vm);
          s0 = _mm512_fmadd_pd(d0, d0, s0);
          s1 = _mm512_fmadd_pd(d1, d1, s1);
        }
        double sq = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
        for (; i < cols; ++i) sq += (in[i] - mean) * (in[i] - mean);
        const float m = static_cast<float>(mean), inv = 1.0f / std::sqrt(static_cast<float>(sq / static_cast<double>(cols)) + eps);
        float* out = row;
        for (int64_t k = 0; k < cols; ++k) out[k] = (in[k] - m) * inv * w[k] + b[k];
        split_row(out, cols, s.stride, s.hi.data() + r * s.stride, s.lo.data() + r * s.stride);
      }
  });
  return s;
}

void dense_split_in_amx(const Matrix& W, const float* bias, const Split& X, float* Y, Epilogue e) {
  dense_core(W, bias, X, Y, e, nullptr);
}

// out = x rotated: the first half of the head pairs with the second half.
static void rotate_half(const float* __restrict x, const float* __restrict c, const float* __restrict s, int64_t half,
                 float* __restrict out) {
  for (int64_t i = 0; i < half; ++i) {
    out[i] = x[i] * c[i] - x[i + half] * s[i];
    out[i + half] = x[i + half] * c[i] + x[i] * s[i];
  }
}

// Per frame: first the rotated queries split into rows, and the rotated keys and the values
// packed as right operands (keys: outputs are keys, inner values the head's dimensions;
// values: outputs are dimensions, inner values keys), all heads at once. Then each group of
// 64 queries of a head runs over the keys in chunks of 256 (so that the chunk's keys and
// values, scores and weights stay in the core's cache), keeping per query the largest score
// so far, the sum of the weights and the unnormalised output, rescaled when the largest
// score grows.
void frame_attention_amx(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                         const float* cos, const float* sin, float scale, float* out) {

  const int64_t hd = D / heads, half = hd / 2, hdp = up32(hd), dsteps = hdp / 32;
  constexpr int64_t kQueries = 64, kChunk = 256;
  for (const auto& [f0, L] : frames) {
    const int64_t Lp = up32(L), lblocks = Lp / 32, ksteps = Lp / 32;
    const size_t per_head_q = static_cast<size_t>(Lp * hdp);
    const size_t per_head_k = static_cast<size_t>(Lp * dsteps * 32);  // keys padded to 32 outputs
    const size_t per_head_v = static_cast<size_t>(hdp * ksteps * 32);
    Buffer<uint16_t> qhi(per_head_q * heads), qlo(qhi.size()), khi(per_head_k * heads), klo(khi.size()),
        vhi(per_head_v * heads), vlo(vhi.size());
    claim_tasks(heads * lblocks, 4, [&](auto& claim) {
      float* q = scratch<float>(2, static_cast<size_t>(2 * hdp));
      float* k = q + hdp;
      uint16_t* parts = scratch<uint16_t>(0, static_cast<size_t>(4 * hdp) * 32);  // k hi, k lo, v hi, v lo of 32 keys
      for (int64_t t0, t1; claim(t0, t1);)
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t h = t / lblocks, lb = t % lblocks;
        uint16_t* qh = qhi.data() + h * per_head_q;
        uint16_t* ql = qlo.data() + h * per_head_q;
        uint16_t* kh = khi.data() + h * per_head_k;
        uint16_t* kl = klo.data() + h * per_head_k;
        uint16_t* vh = vhi.data() + h * per_head_v;
        uint16_t* vl = vlo.data() + h * per_head_v;
        uint16_t* pk_hi = parts;
        uint16_t* pk_lo = pk_hi + 32 * hdp;
        uint16_t* pv_hi = pk_lo + 32 * hdp;
        uint16_t* pv_lo = pv_hi + 32 * hdp;
        // The block's 32 keys, rotated and split, one row each (zero rows past the frame).
        for (int64_t r = 0; r < 32; ++r) {
          const int64_t l = lb * 32 + r;
          if (l >= L) {
            std::fill(qh + l * hdp, qh + (l + 1) * hdp, uint16_t{0});
            std::fill(ql + l * hdp, ql + (l + 1) * hdp, uint16_t{0});
            for (uint16_t* p : {pk_hi, pk_lo, pv_hi, pv_lo}) std::fill(p + r * hdp, p + (r + 1) * hdp, uint16_t{0});
            continue;
          }
          const int64_t p = f0 + l;
          const float* row = qkv + p * 3 * D;
          const float* c = cos + p * half;
          const float* s = sin + p * half;
          const float* qs = row + h * hd;
          const float* ks = row + D + h * hd;
          rotate_half(qs, c, s, half, q);
          rotate_half(ks, c, s, half, k);
          split_row(q, hd, hdp, qh + l * hdp, ql + l * hdp);
          split_row(k, hd, hdp, pk_hi + r * hdp, pk_lo + r * hdp);
          split_row(row + 2 * D + h * hd, hd, hdp, pv_hi + r * hdp, pv_lo + r * hdp);
        }
        // Keys: tile (key block, dimension step), row = dimension pair, column = key.
        for (int64_t r = 0; r < 32; ++r) {
          const int64_t kb = lb * 2 + r / 16, col = r % 16;
          for (int64_t s = 0; s < dsteps; ++s) {
            uint32_t* th = reinterpret_cast<uint32_t*>(kh + (kb * dsteps + s) * kTile) + col;
            uint32_t* tl = reinterpret_cast<uint32_t*>(kl + (kb * dsteps + s) * kTile) + col;
            const uint32_t* sh = reinterpret_cast<const uint32_t*>(pk_hi + r * hdp + s * 32);
            const uint32_t* sl = reinterpret_cast<const uint32_t*>(pk_lo + r * hdp + s * 32);
            for (int64_t pr = 0; pr < 16; ++pr) {
              th[pr * 16] = sh[pr];
              tl[pr * 16] = sl[pr];
            }
          }
        }
        // Values: tile (dimension block, key step lb), row = key pair, column = dimension.
        for (int64_t j = 0; j < hdp / 16; ++j) {
          uint32_t* th = reinterpret_cast<uint32_t*>(vh + (j * ksteps + lb) * kTile);
          uint32_t* tl = reinterpret_cast<uint32_t*>(vl + (j * ksteps + lb) * kTile);
          for (int64_t pr = 0; pr < 16; ++pr)
            for (int64_t col = 0; col < 16; ++col) {
              const int64_t d = j * 16 + col;
              th[pr * 16 + col] = pv_hi[(2 * pr) * hdp + d] | static_cast<uint32_t>(pv_hi[(2 * pr + 1) * hdp + d]) << 16;
              tl[pr * 16 + col] = pv_lo[(2 * pr) * hdp + d] | static_cast<uint32_t>(pv_lo[(2 * pr + 1) * hdp + d]) << 16;
            }
        }
      }
    });
    const int64_t qgroups = (Lp + kQueries - 1) / kQueries;
    constexpr int64_t ldS = kChunk + 32;
    claim_tasks(heads * qgroups, 1, [&](auto& claim) {
      TileScope scope;
      float* S = scratch<float>(3, static_cast<size_t>(32 * ldS));
      float* O = scratch<float>(4, static_cast<size_t>(kQueries * hdp));
      uint16_t* phi = scratch<uint16_t>(1, static_cast<size_t>(32 * ldS));
      uint16_t* plo = scratch<uint16_t>(2, static_cast<size_t>(32 * ldS));
      float mx[kQueries], sum[kQueries];
      for (int64_t t0, t1; claim(t0, t1);)
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t h = t / qgroups, q0 = t % qgroups * kQueries;
        const int64_t subs = std::min<int64_t>(kQueries, Lp - q0) / 32;
        const uint16_t* kh = khi.data() + h * per_head_k;
        const uint16_t* kl = klo.data() + h * per_head_k;
        const uint16_t* vh = vhi.data() + h * per_head_v;
        const uint16_t* vl = vlo.data() + h * per_head_v;
        std::fill(O, O + kQueries * hdp, 0.f);
        std::fill(mx, mx + kQueries, -INFINITY);
        std::fill(sum, sum + kQueries, 0.f);
        for (int64_t c0 = 0; c0 < Lp; c0 += kChunk) {
          const int64_t cblocks = std::min(kChunk, Lp - c0) / 32, valid = std::min(kChunk, L - c0);
          for (int64_t sb = 0; sb < subs; ++sb) {
            const int64_t qr = q0 + sb * 32;
            const uint16_t* qh = qhi.data() + h * per_head_q + qr * hdp;
            const uint16_t* ql = qlo.data() + h * per_head_q + qr * hdp;
            for (int64_t b = 0; b < cblocks; ++b) {
              const int64_t kb = c0 / 32 + b;
              block32(qh, ql, hdp, kh + kb * 2 * dsteps * kTile, kh + (kb * 2 + 1) * dsteps * kTile, kl + kb * 2 * dsteps * kTile,
                      kl + (kb * 2 + 1) * dsteps * kTile, dsteps, S + b * 32, ldS);
            }
            for (int64_t i = 0; i < 32; ++i) {
              const int64_t qi = sb * 32 + i;
              float* srow = S + i * ldS;
              __m512 m0 = _mm512_set1_ps(-INFINITY), m1 = m0;
              int64_t j = 0;
              for (; j + 32 <= valid; j += 32) {
                m0 = _mm512_max_ps(m0, _mm512_loadu_ps(srow + j));
                m1 = _mm512_max_ps(m1, _mm512_loadu_ps(srow + j + 16));
              }
              for (; j < valid; j += 16) {
                const __mmask16 mk = valid - j >= 16 ? 0xffff : static_cast<__mmask16>((1u << (valid - j)) - 1);
                m0 = _mm512_mask_max_ps(m0, mk, m0, _mm512_loadu_ps(srow + j));
              }
              const float top = std::max(mx[qi], _mm512_reduce_max_ps(_mm512_max_ps(m0, m1)) * scale);
              const float alpha = mx[qi] == top ? 1.f : mx[qi] == -INFINITY ? 0.f : std::exp(mx[qi] - top);
              mx[qi] = top;
              // Weights 2^(s scale log2(e) - top log2(e)), 32 at a time (zeros past the frame).
              const __m512 mul = _mm512_set1_ps(scale * 1.44269504088896341f);
              const __m512 shift = _mm512_set1_ps(-top * 1.44269504088896341f);
              __m512 acc = _mm512_setzero_ps();
              uint16_t* hi = phi + i * ldS;
              uint16_t* lo = plo + i * ldS;
              for (j = 0; j < valid; j += 32) {
                const int64_t left = valid - j;
                const __mmask16 k0 = left >= 16 ? 0xffff : static_cast<__mmask16>((1u << left) - 1);
                const __mmask16 k1 = left >= 32 ? 0xffff : left <= 16 ? 0 : static_cast<__mmask16>((1u << (left - 16)) - 1);
                const __m512 e0 = _mm512_maskz_mov_ps(k0, exp2_weight16(_mm512_fmadd_ps(_mm512_loadu_ps(srow + j), mul, shift)));
                const __m512 e1 = _mm512_maskz_mov_ps(k1, exp2_weight16(_mm512_fmadd_ps(_mm512_loadu_ps(srow + j + 16), mul, shift)));
                acc = _mm512_add_ps(acc, _mm512_add_ps(e0, e1));
                split_weights32(e0, e1, hi + j, lo + j);
              }
              std::fill(hi + j, hi + cblocks * 32, uint16_t{0});
              std::fill(lo + j, lo + cblocks * 32, uint16_t{0});
              sum[qi] = sum[qi] * alpha + _mm512_reduce_add_ps(acc);
              if (alpha != 1.f) {
                float* o = O + qi * hdp;
                for (int64_t d = 0; d < hdp; ++d) o[d] *= alpha;
              }
            }
            for (int64_t db = 0; db < hdp / 32; ++db) {
              const int64_t s0 = c0 / 32;
              block32(phi, plo, ldS, vh + (db * 2 * ksteps + s0) * kTile, vh + ((db * 2 + 1) * ksteps + s0) * kTile,
                      vl + (db * 2 * ksteps + s0) * kTile, vl + ((db * 2 + 1) * ksteps + s0) * kTile, cblocks,
                      O + sb * 32 * hdp + db * 32, hdp, true);
            }
          }
        }
        for (int64_t qi = 0; qi < subs * 32 && q0 + qi < L; ++qi) {
          const float inv = 1.0f / sum[qi];
          float* dst = out + (f0 + q0 + qi) * D + h * hd;
          for (int64_t d = 0; d < hd; ++d) dst[d] = O[static_cast<size_t>(qi * hdp + d)] * inv;
        }
      }
    });
  }
}

}  // namespace fw::runtime::vision::tiles
