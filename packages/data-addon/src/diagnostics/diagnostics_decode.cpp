// Reading the diagnostics family's actions: the record of one completed run, a pruning time
// and a summary window, with the exact refusals of the shared record decoder.
#include "diagnostics/diagnostics.h"

#include "decode/alternatives.h"
#include "request/request.h"

namespace data::diagnostics {

decode::Status decode_execution(const json::Value& value, Execution& out) {
  return decode::enum_by_name(value, kExecutions, out);
}

decode::DecodeResult<Action> deserialize_diagnostics_action(const json::Value& action) {
  return decode::from_value<Action>(action);
}

void register_decoder() {
  request::register_action_decoder(request::Family::Diagnostics, &decode::as<std::any, Action>, kOperations);
}

}  // namespace data::diagnostics
