// The shared Unicode operations over ICU (NFC/NFKC, full lower-casing, White_Space
// trimming, UTF-16 lengths) and the letter and mark tests frozen at Unicode 8.0.
#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include "base/utf8.h"

namespace lexical::unicode {

namespace {

// A missing normalizer or an ICU failure returns the text unchanged, so callers get no sign that
// normalization did not happen.
std::string normalize(const icu::Normalizer2* n, std::string_view text) {
  if (n == nullptr) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// ICU carries Unicode 15; the letter and mark tests are fixed at Unicode 8.0, so a character
// counts only when ICU says it was assigned in 8.0 or earlier. Its category is ICU's current
// one, which for characters of that age is the 8.0 category in all but a handful of
// reclassifications.
bool assigned_by_unicode_8(char32_t c) noexcept {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (age[0] == 0 && age[1] == 0) return false;  // unassigned
  // Major version first, then minor: 7.0 and 8.0 pass, 9.0 fails.
  return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

}  // namespace

// `status` is not read because a failed lookup gives a null instance, which normalize handles. The
// instance belongs to ICU and must not be deleted.
std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  return normalize(icu::Normalizer2::getNFCInstance(status), text);
}

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  return normalize(icu::Normalizer2::getNFKCInstance(status), text);
}

// The empty locale means root rules, so "I" becomes "i" even in Turkish text. The result can be
// longer than the input: U+0130 takes two bytes and becomes "i" plus U+0307, three bytes.
std::string to_lower(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool is_white_space(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The result is a view into `text` and lives no longer than it does.
std::string_view trim_white_space(std::string_view text) noexcept {
  size_t start = 0;
  while (start < text.size()) {
    const auto d = fw::utf8::decode(text, start);
    if (!is_white_space(d.cp)) break;
    start += d.len;
  }
  // For text that is all white space `start` is already at the end, so this loop is skipped and
  // the view is empty.
  size_t end = text.size();
  while (end > start) {
    const size_t prev = fw::utf8::previous_start(text, end);
    if (!is_white_space(fw::utf8::decode(text, prev).cp)) break;
    end = prev;
  }
  return text.substr(start, end - start);
}

// The ranges have to be tested before the age: Tangut entered Unicode in 9.0, so
// assigned_by_unicode_8 would turn it away.
bool is_letter(char32_t c) noexcept {
  if ((c >= 0x3400 && c <= 0x4DB5) || (c >= 0x4E00 && c <= 0x9FD5) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0x17000 && c <= 0x187EC) || (c >= 0x20000 && c <= 0x2A6D6) || (c >= 0x2A700 && c <= 0x2B734) ||
      (c >= 0x2B740 && c <= 0x2B81D) || (c >= 0x2B820 && c <= 0x2CEA1))
    return true;
  if (!assigned_by_unicode_8(c)) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & U_GC_L_MASK) != 0;
}

bool is_mark(char32_t c) noexcept {
  if (!assigned_by_unicode_8(c)) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// The long vowel mark U+30FC has Script Common, so it is not CJK here and ends a character run in
// build_character_segments.
bool is_cjk_script(char32_t c) noexcept {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

// "A", digits and Han characters give true, "a" false. U+00DF uppercases to "SS", two units
// against one, so the length test already rejects it.
bool uppercases_to_itself(char32_t c) noexcept {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToUpper(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return false;
  return n == in_len && u_memcmp(out, in, n) == 0;
}

// A character above U+FFFF takes a surrogate pair and counts 2, as in the length of a JavaScript
// string.
size_t utf16_length(std::string_view text) noexcept {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto d = fw::utf8::decode(text, i);
    units += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return units;
}

// Counts code points, not what a reader sees as one character: "e" plus U+0301 is 2.
size_t count_chars(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += fw::utf8::decode(text, i).len) ++n;
  return n;
}

}  // namespace lexical::unicode
