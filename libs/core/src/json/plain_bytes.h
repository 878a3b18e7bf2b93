// Shared by the reader and the writer: runs of string text that need no look of their own
// are passed over eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fw::json::detail {

// Whether none of the eight bytes at `p` is a quote, a backslash, a control character or a
// byte from 0x80 up. (The tests can report such a byte falsely, never miss one.)
inline bool plain_word(const char* p) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

// The length of the run of plain bytes (no quote, backslash, control character or byte from
// 0x80 up) that starts `p`, at most `n`: sixteen bytes at a time where SSE2 is there, eight
// otherwise, then byte by byte. Exact: the run ends at the first byte that is not plain.
inline size_t plain_run(const char* p, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes from 0x80 up are negative and so below 0x20 as signed bytes: one compare finds
    // both those and the control characters.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpgt_epi8(space, v));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (n - i >= 8 && plain_word(p + i)) i += 8;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

}  // namespace fw::json::detail
