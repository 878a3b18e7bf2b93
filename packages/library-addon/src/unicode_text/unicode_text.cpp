// Full lower-case mapping, White_Space trimming and code point counts of UTF-8 text, over
// ICU.
#include "unicode_text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "base/utf8.h"

namespace library::text {

// When ICU reports a failure the text comes back unchanged, with nothing to tell the caller so.
std::string lower(std::string_view utf8) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  // Lower-casing can lengthen UTF-8, so the 16 spare bytes are a first guess. Twenty U+0130 take
  // 40 bytes in and 60 out, over the 56 offered; ICU then reports the length it needs and the
  // second round offers 61.
  for (int round = 0; round < 2; ++round) {
    // ICU calls do nothing when handed a code that already signals failure, so the first round's
    // overflow must be cleared.
    err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                           static_cast<int32_t>(utf8.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(utf8);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(utf8);
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = fw::utf8::decode(s, begin);
    if (!u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_WHITE_SPACE)) break;
    begin += d.len;
  }
  size_t end = s.size();
  // Stopping at begin makes all-white text an empty view.
  while (end > begin) {
    const size_t start = fw::utf8::previous_start(s, end);
    const auto d = fw::utf8::decode(s, start);
    if (!u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_WHITE_SPACE)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += fw::utf8::decode(s, i).len) ++n;
  return n;
}

}  // namespace library::text
