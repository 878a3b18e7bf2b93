// Looks a source operation up by name in the fixed table of source_operations.h, from text or
// from raw bytes; an unknown name is refused with the list of valid ones, shown lossily.
#include "request/source_operations.h"

#include "base/lossy_utf8.h"
#include "base/shared_names.h"

namespace data::source {

decode::DecodeResult<size_t> visit_source_operation(std::string_view name) {
  for (size_t i = 0; i < kOperationCount; ++i)
    if (kOperationNames[i] == name) return i;
  return decode::refuse(decode::unknown_variant(name, kOperationNames));
}

decode::DecodeResult<size_t> visit_source_operation_bytes(std::span<const uint8_t> bytes) {
  std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < kOperationCount; ++i)
    if (kOperationNames[i] == name) return i;
  // The unknown name is echoed with one U+FFFD per byte of a sequence it cannot read whole.
  return decode::refuse(decode::unknown_variant(lossy_utf8(name, LossyReplacement::PerByte), kOperationNames));
}

}  // namespace data::source
