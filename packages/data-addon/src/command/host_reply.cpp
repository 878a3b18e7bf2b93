// The check is exact rather than a byte count, so that a long reply of mostly non-ASCII text
// (fewer UTF-16 units than bytes) is still handed over whole when it fits.
#include "command/host_reply.h"

#include <cstdint>
#include <cstring>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "command/execute.h"

namespace data::host_reply {

size_t utf16_length(std::string_view utf8) noexcept {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // one unit per sequence start...
    if (c >= 0xF0) ++units;           // ...and a second for a four-byte sequence
  }
  return units;
}

bool is_ascii(std::string_view text) noexcept {
  // The high bits of 32 bytes at a time, or'ed together (the compiler keeps them in vector
  // registers), then the tail.
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) return false;
  }
  unsigned char high = 0;
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x80) == 0;
}

bool fits(std::string_view utf8, size_t limit) noexcept {
  // A UTF-8 text never has more UTF-16 units than bytes: the scan is needed only past the limit.
  return utf8.size() <= limit || utf16_length(utf8) <= limit;
}

std::string too_long_reply(size_t bytes) {
  return write_response(std::unexpected(
      DataError(std::string(error_codes::kInvalidJson),
                "the reply of " + std::to_string(bytes) + " bytes is longer than the host's longest string")));
}

std::string fit(std::string reply, size_t limit) {
  if (fits(reply, limit)) return reply;
  return too_long_reply(reply.size());
}

}  // namespace data::host_reply
