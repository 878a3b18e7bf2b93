// Shared by the reader and the writer: runs of string text that need no look of their own
// are passed over eight bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fw::json::detail {

// Whether none of the sizeof(Word) bytes at `p` is a quote, a backslash, a control character
// or a byte from 0x80 up. (The tests can report such a byte falsely, never miss one.)
template <typename Word>
inline bool plain_bytes_of(const char* p) noexcept {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ull), kHigh = static_cast<Word>(0x8080808080808080ull);
  Word w;
  std::memcpy(&w, p, sizeof w);
  auto has_zero = [](Word v) -> Word { return (v - kOnes) & ~v & kHigh; };
  const Word below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

// The test for the eight bytes at `p`, and for four.
inline bool plain_word(const char* p) noexcept { return plain_bytes_of<uint64_t>(p); }
inline bool plain_word4(const char* p) noexcept { return plain_bytes_of<uint32_t>(p); }

// Whether the n bytes at `p` (fewer than sixteen) are all plain, on at most two overlapping
// words; false may also mean that a word test reported a plain byte falsely.
inline bool plain_tail(const char* p, size_t n) noexcept {
  if (n >= 8) return plain_word(p) && plain_word(p + n - 8);
  if (n >= 4) return plain_word4(p) && plain_word4(p + n - 4);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return true;
}

// The length of the run of string text that starts at `from` and is copied as it stands: plain
// bytes and whole well-formed UTF-8 sequences (as utf8::sequence_length takes them). It ends at
// the first quote, backslash or control character, or at the first byte from 0x80 up that does
// not start a well-formed sequence. Sixteen bytes at a time where SSE2 is there: a block of
// plain bytes is passed at once, and in a block with bytes from 0x80 up only the bytes that
// start a sequence are looked at. A sequence may be checked past its block, never past `s`.
inline size_t text_run(std::string_view s, size_t from) noexcept {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
  size_t covered = from;  // the bytes before this belong to a sequence already checked
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1f);
  const __m128i space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A block of plain bytes goes by on one test: bytes from 0x80 up are negative, and so below
    // 0x20 as signed bytes, like the control characters.
    const __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpgt_epi8(space, v));
    if (_mm_movemask_epi8(odd) == 0) {
      i += 16;
      continue;
    }
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);  // 0x00 to 0x1f
    const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control)));
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // Only the bytes before the first special one can belong to the run. A sequence never
    // takes a special byte as its continuation, so the checks stop before it.
    if (special != 0) high &= (special & (0u - special)) - 1;
    while (high != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(high));
      high &= high - 1;
      if (at < covered) continue;
      const size_t length = utf8::sequence_length(s, at);
      if (length == 0) return at - from;
      covered = at + length;
    }
    if (special != 0) return i + static_cast<size_t>(__builtin_ctz(special)) - from;
    i += 16;
  }
#endif
  if (i < covered) i = covered;
  // The short rest of a text is most often plain throughout: one or two word tests say so.
  if (n - i < 16 && plain_tail(p + i, n - i)) return n - from;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
      continue;
    }
    const size_t length = utf8::sequence_length(s, i);
    if (length == 0) break;
    i += length;
  }
  return i - from;
}

}  // namespace fw::json::detail
