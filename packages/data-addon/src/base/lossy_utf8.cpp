// The one lossy reading of bytes as UTF-8 (see lossy_utf8.h): the maximal subparts come from
// utf8::append_lossy, the per-byte count from utf8::decode, which steps one byte past any
// sequence it cannot take whole.
#include "base/lossy_utf8.h"

#include "base/shared_names.h"

namespace data {

std::string lossy_utf8(std::string_view bytes, LossyReplacement replacement) {
  std::string out;
  out.reserve(bytes.size());
  if (replacement == LossyReplacement::MaximalSubpart) {
    utf8::append_lossy(out, bytes);
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    const utf8::Decoded d = utf8::decode(bytes, i);
    utf8::append(out, d.cp);
    i += d.len;
  }
  return out;
}

}  // namespace data
