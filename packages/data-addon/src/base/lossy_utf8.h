// Bytes shown as text: every byte sequence that is not well-formed UTF-8 replaced by U+FFFD,
// so that a name or path read from disk or from a request can go into a reply or a message.
// Two ways of counting the replacements, each kept where a reply already shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace data {

enum class LossyReplacement : uint8_t {
  // One U+FFFD per maximal invalid subpart: "a\xE2\x82" reads "a\uFFFD".
  MaximalSubpart,
  // One U+FFFD per byte of an ill-formed or truncated sequence: "a\xE2\x82" reads
  // "a\uFFFD\uFFFD". The refusal of an unknown request operation names it so.
  PerByte,
};

std::string lossy_utf8(std::string_view bytes, LossyReplacement replacement = LossyReplacement::MaximalSubpart);

}  // namespace data
