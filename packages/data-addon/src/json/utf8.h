// UTF-8 checks shared by the reader (which refuses invalid text) and the writer (which never
// emits it).
#pragma once

#include <cstddef>
#include <string_view>

namespace data::json::utf8 {

// For a byte >= 0x80 at s[i]: the length of the valid sequence starting there, or 0 when it
// is invalid; then *bad_length (when given) is the length of its maximal invalid subpart
// (the bytes that one replacement character stands for).
inline size_t sequence_length(std::string_view s, size_t i, size_t* bad_length = nullptr) noexcept {
  auto b = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80 && b(k) < 0x100; };
  unsigned c = b(i);
  size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  size_t good = need ? 1 : 0;
  if (need) {
    unsigned c1 = b(i + 1);
    if (c1 >= lo && c1 <= hi) {
      good = 2;
      while (good < need && cont(i + good)) ++good;
    }
  }
  if (need && good == need) return need;
  if (bad_length) *bad_length = good ? good : 1;
  return 0;
}

}  // namespace data::json::utf8
