// Shared by the reader and the writer: runs of string text that need no look of their own
// are passed over many bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#include <immintrin.h>
#define FW_JSON_AVX2_WHEN_THERE 1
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

#if defined(FW_JSON_AVX2_WHEN_THERE)
// Where the 32 bytes of v are not plain ASCII. Bytes from 0x80 up are negative, and so below
// 0x20 as signed bytes, like the control characters.
__attribute__((target("avx2"))) inline __m256i odd_bytes_avx2(__m256i v) noexcept {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                         _mm256_cmpgt_epi8(space, v));
}

// The bytes from `p` on, in whole blocks of 32 of the n, that are all plain ASCII (no quote,
// backslash, control character or byte from 0x80 up); the first block holding any other byte
// is left for the closer look of text_run. Only where the processor has AVX2 (avx2_there).
__attribute__((target("avx2"))) inline size_t plain_ascii_blocks_avx2(const char* p, size_t n) noexcept {
  size_t i = 0;
  while (n - i >= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(odd_bytes_avx2(a), odd_bytes_avx2(b))) != 0) break;
    i += 64;
  }
  while (n - i >= 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(odd_bytes_avx2(a)) != 0) break;
    i += 32;
  }
  return i;
}

inline bool avx2_there() noexcept {
  static const bool there = __builtin_cpu_supports("avx2");
  return there;
}
#endif

// The length of the run of string text that starts at `from` and is copied as it stands: plain
// bytes and whole well-formed UTF-8 sequences (as utf8::sequence_length takes them). It ends at
// the first quote, backslash or control character, or at the first byte from 0x80 up that does
// not start a well-formed sequence. Sixteen bytes at a time where SSE2 is there (a long plain
// ASCII stretch 64 at a time where AVX2 is): a block of plain bytes is passed at once, and in
// a block with bytes from 0x80 up only the bytes that start a sequence are looked at. A
// sequence may be checked past its block, never past `s`.
inline size_t text_run(std::string_view s, size_t from) noexcept {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
  size_t covered = from;  // the bytes before this belong to a sequence already checked
#if defined(FW_JSON_AVX2_WHEN_THERE)
  // Tried once per run, after a first block of plain bytes: most texts (keys, names) end in
  // their first block and never make the call.
  bool wide_tried = false;
#endif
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
#if defined(FW_JSON_AVX2_WHEN_THERE)
      // A long run of plain ASCII, the common case of prose, goes by 64 bytes at a time; the
      // block that ends it is looked at here as any other. (No sequence reaches past a plain
      // block, so none is left half checked.)
      if (!wide_tried && n - i >= 64 && avx2_there()) {
        wide_tried = true;
        i += plain_ascii_blocks_avx2(p + i, n - i);
      }
#endif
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
