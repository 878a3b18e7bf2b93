// Looks a source operation up by name in the fixed table of source_operations.h, from text or
// from raw bytes; an unknown name is refused with the list of valid ones, shown lossily.
#include "request/source_operations.h"

#include "base/utf8.h"
#include "base/shared_names.h"

namespace data::source {

decode::DecodeResult<size_t> visit_source_operation(std::string_view name) {
  for (size_t i = 0; i < kOperationCount; ++i)
    if (kOperationNames[i] == name) return i;
  return decode::refuse(decode::unknown_variant(name, kOperationNames));
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto d = utf8::decode(text, i);
    utf8::append(out, d.cp);
    i += d.len;
  }
  return out;
}

decode::DecodeResult<size_t> visit_source_operation_bytes(std::span<const uint8_t> bytes) {
  std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < kOperationCount; ++i)
    if (kOperationNames[i] == name) return i;
  return decode::refuse(decode::unknown_variant(lossy_utf8(bytes), kOperationNames));
}

}  // namespace data::source
