// Word counting over scalar values. Character classes come from ICU's property data (the
// Script property, not Script_Extensions), the same Unicode version as the normalisation
// and segmentation of the text module.
#include "formats/word_count.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::markdown {

namespace {

bool is_cjk(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

bool in_word_class(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const uint32_t category = U_MASK(u_charType(cp));
  return (category & (U_GC_ND_MASK | U_GC_M_MASK)) != 0;
}

bool is_emoji(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool is_joiner(char32_t c) { return c == 0x27 || c == 0x2D || c == 0x2BC || c == 0x2019; }

// The three classes of the code points below U+0800 (one- and two-byte UTF-8: Latin, Greek,
// Cyrillic, Hebrew, Arabic...), taken once from the same ICU calls, so that ordinary prose
// costs a table load per character instead of three property lookups.
enum ClassBits : uint8_t { kCjk = 1, kWordClass = 2, kEmoji = 4 };
constexpr char32_t kTableEnd = 0x800;

const std::array<uint8_t, kTableEnd>& class_table() {
  static const std::array<uint8_t, kTableEnd> table = [] {
    std::array<uint8_t, kTableEnd> t{};
    for (char32_t c = 0; c < kTableEnd; ++c)
      t[c] = static_cast<uint8_t>((is_cjk(c) ? kCjk : 0) | (in_word_class(c) ? kWordClass : 0) |
                                  (is_emoji(c) ? kEmoji : 0));
    return t;
  }();
  return table;
}

uint8_t classes_of(char32_t c, const std::array<uint8_t, kTableEnd>& table) {
  if (c < kTableEnd) return table[c];
  return static_cast<uint8_t>((is_cjk(c) ? kCjk : 0) | (in_word_class(c) ? kWordClass : 0) |
                              (is_emoji(c) ? kEmoji : 0));
}

bool word_char_of(uint8_t classes) { return (classes & (kCjk | kWordClass)) == kWordClass; }

}  // namespace

bool is_word_char(char32_t c) { return word_char_of(classes_of(c, class_table())); }

namespace {

// The scalar value at byte i and its length in bytes.
inline size_t scalar_at(std::string_view text, size_t i, char32_t& cp) {
  utf8::Decoded d = utf8::decode(text, i);
  cp = d.cp;
  return d.len;
}

}  // namespace

namespace {

// For each byte value: whether it is, on its own, an ASCII word character (a letter or a
// digit). Bytes from 0x80 up are never marked; they start or continue longer sequences.
const std::array<bool, 256>& ascii_word_bytes() {
  static const std::array<bool, 256> marks = [] {
    std::array<bool, 256> m{};
    for (char32_t c = 0; c < 0x80; ++c) m[c] = word_char_of(class_table()[c]);
    return m;
  }();
  return marks;
}

// For each byte value: whether it is an ASCII byte that neither starts a word nor counts
// alone (spaces, punctuation, controls).
const std::array<bool, 256>& ascii_gap_bytes() {
  static const std::array<bool, 256> marks = [] {
    std::array<bool, 256> m{};
    for (char32_t c = 0; c < 0x80; ++c) m[c] = (class_table()[c] & (kCjk | kWordClass | kEmoji)) == 0;
    return m;
  }();
  return marks;
}

}  // namespace

uint64_t count_words(std::string_view text) {
  // One pass over the bytes: a word is a word character followed by word characters, or by
  // a joiner with a word character after it; each CJK character and each pictograph outside
  // a word counts alone. Runs of ASCII letters and digits, and of ASCII bytes between words,
  // are stepped over a byte at a time without decoding.
  const auto& table = class_table();
  const auto& word_byte = ascii_word_bytes();
  const auto& gap_byte = ascii_gap_bytes();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t count = 0;
  const size_t n = text.size();
  size_t i = 0;
  char32_t cp = 0;
  while (i < n) {
    while (i < n && gap_byte[bytes[i]]) ++i;
    if (i == n) break;
    size_t len = scalar_at(text, i, cp);
    const uint8_t classes = classes_of(cp, table);
    i += len;
    if (classes & kCjk) {
      ++count;
      continue;
    }
    if (!(classes & kWordClass)) {
      if (classes & kEmoji) ++count;
      continue;
    }
    while (i < n) {
      if (word_byte[bytes[i]]) {
        ++i;
        continue;
      }
      len = scalar_at(text, i, cp);
      if (word_char_of(classes_of(cp, table))) {
        i += len;
        continue;
      }
      if (!is_joiner(cp) || i + len >= n) break;
      char32_t after = 0;
      size_t after_len = scalar_at(text, i + len, after);
      if (!word_char_of(classes_of(after, table))) break;
      i += len + after_len;
    }
    ++count;
  }
  return count;
}

namespace {

WordTally::Kind kind_of(char32_t c, const std::array<uint8_t, kTableEnd>& table) {
  if (word_char_of(classes_of(c, table))) return WordTally::Kind::Letter;
  return is_joiner(c) ? WordTally::Kind::Joiner : WordTally::Kind::Other;
}

}  // namespace

WordTally tally_words(std::string_view text) {
  WordTally t;
  t.words = count_words(text);
  const auto& table = class_table();
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    WordTally::Kind kind = kind_of(d.cp, table);
    if (t.chars < 2) t.first[t.chars++] = kind;
    t.last[1] = t.last[0];
    t.last[0] = kind;
    i += d.len;
  }
  return t;
}

WordTally join(const WordTally& a, const WordTally& b) {
  using Kind = WordTally::Kind;
  if (a.chars == 0) return b;
  if (b.chars == 0) return a;
  WordTally t;
  t.words = a.words + b.words;
  // A letter that starts b's first word continues a's last one.
  if (b.first[0] == Kind::Letter &&
      (a.last[0] == Kind::Letter || (a.last[0] == Kind::Joiner && a.last[1] == Kind::Letter)))
    --t.words;
  // Or b begins with a joiner and a letter, which a letter at a's end joins.
  else if (b.chars == 2 && b.first[0] == Kind::Joiner && b.first[1] == Kind::Letter && a.last[0] == Kind::Letter)
    --t.words;
  t.chars = static_cast<uint8_t>(std::min(2, a.chars + b.chars));
  t.first = a.first;
  if (a.chars == 1) t.first[1] = b.first[0];
  t.last = b.last;
  if (b.chars == 1) t.last[1] = a.last[0];
  return t;
}

}  // namespace data::markdown
