// Shared by the reader and the writer: runs of string text that need no look of their own
// are passed over eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>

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

}  // namespace fw::json::detail
