// Decodes the referenceSourceIndex inputs by operation position while the request is read;
// shapes only, the operations check the content.
#include "references/source_index_inputs.h"

#include "decode/alternatives.h"
#include "request/source_action.h"

namespace data::source_index {

decode::DecodeResult<std::any> decode_reference_source_index_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  switch (index) {
    case 0: return decode::as_any(decode::from_value<Replace>(*input));
    case 1: return decode::as_any(decode::from_value<PublishChapters>(*input));
    case 2: return decode::as_any(decode::from_value<HydrateIdentity>(*input));
    case 3: return decode::as_any(decode::from_value<PrepareDocuments>(*input));
    default: return std::any();
  }
}

}  // namespace data::source_index
