// UTF-8 decoding, encoding and validation for every module: the one place that knows which
// byte sequences are well-formed. `decode` steps leniently (a malformed byte reads as U+FFFD
// one byte wide, so no input can make a walk overrun or stall); `sequence_length` and
// `is_valid` are strict (no overlong forms, surrogates or values past U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fw::utf8 {

struct Decoded {
  char32_t cp;
  size_t len;  // bytes taken, at least 1
};

inline Decoded decode(std::string_view s, size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07; min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

// Start of the code point that ends just before byte end (end > 0).
inline size_t previous_start(std::string_view s, size_t end) noexcept {
  size_t i = end - 1;
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  // Accept the candidate only when it decodes to exactly the bytes up to end.
  if (decode(s, i).len == end - i) return i;
  return end - 1;
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline size_t utf16_units(char32_t cp) noexcept { return cp > 0xFFFF ? 2 : 1; }

// Length in UTF-16 code units of valid UTF-8: one per character, two for a 4-byte sequence.
inline size_t utf16_length(std::string_view s) noexcept {
  // One unit per byte that starts a sequence, and a second for a four-byte lead (0xF0 and up,
  // which also starts one). Eight bytes at a time as scalar_count below: each byte's lane gets
  // 1 for a continuation byte (10xxxxxx) in one sum and 1 for a byte 1111xxxx in the other,
  // and the lanes are summed every 255 words, before one can overflow.
  constexpr uint64_t kLow = 0x0101010101010101ULL, kPairs = 0x00FF00FF00FF00FFULL;
  auto lane_sum = [](uint64_t lanes) {
    const uint64_t pairs = (lanes & kPairs) + ((lanes >> 8) & kPairs);
    return static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
  };
  const char* p = s.data();
  size_t left = s.size();
  size_t continuation = 0, four_byte = 0;
  while (left >= 8) {
    uint64_t continuing = 0, leading = 0;
    const size_t words = left / 8 < 255 ? left / 8 : 255;
    for (size_t k = 0; k < words; ++k, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      continuing += (word >> 7) & ~(word >> 6) & kLow;
      leading += (word >> 7) & (word >> 6) & (word >> 5) & (word >> 4) & kLow;
    }
    left -= words * 8;
    continuation += lane_sum(continuing);
    four_byte += lane_sum(leading);
  }
  for (; left > 0; ++p, --left) {
    const auto b = static_cast<unsigned char>(*p);
    continuation += (b & 0xC0) == 0x80;
    four_byte += b >= 0xF0;
  }
  return s.size() - continuation + four_byte;
}

// Characters (scalar values) of valid UTF-8: every byte that does not continue a sequence.
// Eight bytes at a time: each byte's lane gets 1 for a continuation byte (10xxxxxx), and the
// lanes are summed every 255 words, before one can overflow.
inline size_t scalar_count(std::string_view s) noexcept {
  constexpr uint64_t kLow = 0x0101010101010101ULL, kPairs = 0x00FF00FF00FF00FFULL;
  const char* p = s.data();
  size_t left = s.size();
  size_t continuation = 0;
  while (left >= 8) {
    uint64_t lanes = 0;
    const size_t words = left / 8 < 255 ? left / 8 : 255;
    for (size_t k = 0; k < words; ++k, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      lanes += (word >> 7) & ~(word >> 6) & kLow;
    }
    left -= words * 8;
    const uint64_t pairs = (lanes & kPairs) + ((lanes >> 8) & kPairs);
    continuation += static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; left > 0; ++p, --left) continuation += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
  return s.size() - continuation;
}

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

// Whether the bytes are well-formed UTF-8.
inline bool is_valid(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time while they last.
    if (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
inline void append_lossy(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    size_t bad = 1;
    if (const size_t n = sequence_length(bytes, i, &bad)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
}

}  // namespace fw::utf8
