// The FMA path's check and switch. Built for any x86-64: the vector code itself is in
// vision_fma_avx2.cpp, built for AVX2 and called only after this check.
#include "models/vision_fma.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>

namespace fw::runtime::vision::fma {

// In vision_fma_avx2.cpp.
void dense_avx2(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e, const Norm* norm);
void frame_attention_avx2(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                          const float* cos, const float* sin, float scale, float* out);
void mlp_avx2(const Matrix& W1, const float* b1, const Matrix& W2, const float* b2, const float* X, int64_t n, Epilogue act,
              float* Y);
void blocks_avx2(const Block* bl, size_t count, Epilogue act, float* x, int64_t n, int64_t heads,
                 const std::vector<std::pair<int64_t, int64_t>>& frames, const float* cos, const float* sin, float scale);

namespace {

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  if (!fma || !osxsave || !avx || !f16c) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 5))) return false;  // AVX2
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;  // the OS saves the XMM and YMM state
}

std::atomic<bool> turned_off{false};

}  // namespace

bool available() {
  static const bool ok = detect();
  return ok;
}

bool enabled() { return available() && !turned_off.load(std::memory_order_relaxed); }

bool set_enabled(bool on) { return !turned_off.exchange(!on); }

void dense(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e) {
  if (!available()) std::abort();
  dense_avx2(W, bias, X, n, Y, e, nullptr);
}

void dense_normed(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e, const Norm& norm) {
  if (!available()) std::abort();
  dense_avx2(W, bias, X, n, Y, e, &norm);
}

void frame_attention(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                     const float* cos, const float* sin, float scale, float* out) {
  if (!available()) std::abort();
  frame_attention_avx2(qkv, D, heads, frames, cos, sin, scale, out);
}

void mlp(const Matrix& W1, const float* b1, const Matrix& W2, const float* b2, const float* X, int64_t n, Epilogue act, float* Y) {
  if (!available() || act == Epilogue::Add || W2.cols != W1.rows) std::abort();
  mlp_avx2(W1, b1, W2, b2, X, n, act, Y);
}

void blocks(const Block* bl, size_t count, Epilogue act, float* x, int64_t n, int64_t heads,
            const std::vector<std::pair<int64_t, int64_t>>& frames, const float* cos, const float* sin, float scale) {
  if (!available() || act == Epilogue::Add) std::abort();
  blocks_avx2(bl, count, act, x, n, heads, frames, cos, sin, scale);
}

}  // namespace fw::runtime::vision::fma
