// The tile check and switch. Built for any x86-64: the tile code itself is in
// vision_tiles_amx.cpp, built for the instruction sets it uses and called only after this check.
#include "models/vision_tiles.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace fw::runtime::vision::tiles {

// In vision_tiles_amx.cpp.
void dense_amx(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e);
Split dense_split_amx(const Matrix& W, const float* bias, const float* X, int64_t n, Epilogue e);
void dense_split_in_amx(const Matrix& W, const float* bias, const Split& X, float* Y, Epilogue e);
Split dense_split_split_amx(const Matrix& W, const float* bias, const Split& X, Epilogue e);
Split layer_norm_split_amx(const float* X, int64_t n, int64_t cols, const float* w, const float* b, float eps);
void frame_attention_amx(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                         const float* cos, const float* sin, float scale, float* out);

namespace {

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 30)) && (b & (1u << 31));  // F DQ BW VL
  const bool amx = (d & (1u << 22)) && (d & (1u << 24));                                              // BF16, TILE
  if (!avx512 || !amx) return false;
  if (!__get_cpuid_count(7, 1, &a, &b, &c, &d) || !(a & (1u << 5))) return false;  // AVX512_BF16
  // The OS must enable the vector and tile state (XCR0: opmask, upper ZMM, high ZMM, tile
  // config and data) and grant this process the tile data.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const unsigned long long xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
  if ((xcr0 & 0xe6) != 0xe6 || (xcr0 & 0x60000) != 0x60000) return false;
  constexpr long kReqXcompPerm = 0x1023, kXfeatureTileData = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureTileData) == 0;
}

std::atomic<bool> turned_off{false};

}  // namespace

bool available() {
  static const bool ok = detect();
  return ok;
}

bool enabled() { return available() && !turned_off.load(std::memory_order_relaxed); }

bool set_enabled(bool on) { return !turned_off.exchange(!on); }

// The tile state is granted by the first check: calling without it would fault.
void dense(const Matrix& W, const float* bias, const float* X, int64_t n, float* Y, Epilogue e) {
  if (!available()) std::abort();
  dense_amx(W, bias, X, n, Y, e);
}

Split dense_split(const Matrix& W, const float* bias, const float* X, int64_t n, Epilogue e) {
  if (!available()) std::abort();
  return dense_split_amx(W, bias, X, n, e);
}

void dense(const Matrix& W, const float* bias, const Split& X, float* Y, Epilogue e) {
  if (!available()) std::abort();
  dense_split_in_amx(W, bias, X, Y, e);
}

Split dense_split(const Matrix& W, const float* bias, const Split& X, Epilogue e) {
  if (!available()) std::abort();
  return dense_split_split_amx(W, bias, X, e);
}

Split layer_norm_split(const float* X, int64_t n, int64_t cols, const float* w, const float* b, float eps) {
  if (!available()) std::abort();
  return layer_norm_split_amx(X, n, cols, w, b, eps);
}

void frame_attention(const float* qkv, int64_t D, int64_t heads, const std::vector<std::pair<int64_t, int64_t>>& frames,
                     const float* cos, const float* sin, float scale, float* out) {
  if (!available()) std::abort();
  frame_attention_amx(qkv, D, heads, frames, cos, sin, scale, out);
}

}  // namespace fw::runtime::vision::tiles
