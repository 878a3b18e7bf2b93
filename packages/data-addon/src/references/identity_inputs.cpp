// Decodes the referenceIdentities inputs (and each `edits` element) by operation position
// while the request is read; kinds only, the operations check the content.
#include "references/identity_inputs.h"

#include "decode/alternatives.h"
#include "request/source_action.h"

namespace data::reference_identities {

decode::DecodeResult<std::any> decode_reference_identities_input(size_t index, const json::Value* input) {
  if (input == nullptr) return decode::refuse(decode::missing_input());
  auto as = [&]<class T>() { return decode::as_any(decode::as<Action, T>(*input)); };
  switch (index) {
    case 0: return as.template operator()<Read>();
    case 1: return as.template operator()<List>();
    case 2: return as.template operator()<Snapshot>();
    case 3: return as.template operator()<Summaries>();
    case 4: return as.template operator()<Create>();
    case 5: return as.template operator()<Update>();
    case 6: return as.template operator()<Merge>();
    case 7: return as.template operator()<Delete>();
    case 8: return as.template operator()<Clear>();
    case 9: return as.template operator()<Write>();
    case 10: return as.template operator()<ClearCheckpoint>();
    case 11: return as.template operator()<Edits>();
    default: return std::any();
  }
}

}  // namespace data::reference_identities
