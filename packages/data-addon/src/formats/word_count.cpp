// Word counting over scalar values. Character classes come from ICU's property data (the
// Script property, not Script_Extensions), the same Unicode version as the normalisation
// and segmentation of the text module.
#include "formats/word_count.h"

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

}  // namespace

bool is_word_char(char32_t c) { return !is_cjk(c) && in_word_class(c); }

uint64_t count_words(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    cps.push_back(d.cp);
    i += d.len;
  }
  uint64_t count = 0;
  size_t i = 0;
  const size_t n = cps.size();
  while (i < n) {
    const char32_t c = cps[i];
    if (is_cjk(c)) {
      ++count;
      ++i;
      continue;
    }
    if (!in_word_class(c)) {
      if (is_emoji(c)) ++count;
      ++i;
      continue;
    }
    ++i;
    while (i < n) {
      if (is_word_char(cps[i])) {
        ++i;
      } else if (is_joiner(cps[i]) && i + 1 < n && is_word_char(cps[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    ++count;
  }
  return count;
}

}  // namespace data::markdown
