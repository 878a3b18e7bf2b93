// The session family's reader. The records declare their fields in session_requests.h; this
// file holds the one field rule the shared record decoder has no flag for, and the
// registration that hands routing the operation's name whatever form named it.
#include "agent_session/session_requests.h"

#include <any>

#include "request/request.h"

namespace data::agent_session {

decode::Status decode_defaulted_bool(const json::Value& value, std::optional<bool>& out) {
  bool flag = false;
  if (auto r = decode::decode_value(value, flag); !r) return r;
  out = flag;
  return {};
}

decode::DecodeResult<Action> deserialize_session_action(const json::Value& action) {
  return decode::from_value<Action>(action);
}

void register_decoder() {
  request::register_action_decoder(request::Family::Session, &request::decode_named_action_as<Action>, kOperations);
}

}  // namespace data::agent_session
