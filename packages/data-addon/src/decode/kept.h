// A record field kept as the host sent it (repeated keys collapsed) beside its decoded value:
// the framing form written back from a decoded request then carries the field exactly as it
// came, whatever shape its own decoder accepted.
#pragma once

#include "decode/decode.h"
#include "json/value.h"

namespace data::decode {

template <class T>
struct Kept {
  json::Value raw;
  T value{};

  const json::Value& json_form() const { return raw; }
};

// The field decoded by `decode_value` (a DecodeResult<T>(const json::Value&)) and kept.
template <class T, class Decode>
Status decode_kept(const json::Value& value, Kept<T>& out, Decode&& decode_value) {
  auto decoded = decode_value(value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  out.raw = collapse_repeated(value);
  out.value = std::move(*decoded);
  return {};
}

}  // namespace data::decode
