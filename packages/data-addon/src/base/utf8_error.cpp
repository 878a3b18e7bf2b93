// The message text of the first UTF-8 fault in a byte string; the wording is the one every
// module reports for an undecodable file (see utf8_error.h).
#include "base/utf8_error.h"

#include "base/utf8.h"

namespace data {

std::string utf8_error_text(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t n = fw::utf8::sequence_length(bytes, i, &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    // A valid start whose sequence runs into the end of the text is incomplete; anything
    // else is an invalid sequence of the maximal invalid subpart's length.
    if (i + bad >= bytes.size() && bad > 0) {
      auto lead = static_cast<unsigned char>(bytes[i]);
      if (lead >= 0xC2 && lead <= 0xF4) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(bad == 0 ? 1 : bad) + " bytes from index " + std::to_string(i);
  }
  return {};
}

}  // namespace data
