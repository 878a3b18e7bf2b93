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

namespace {

// The routing view carries the operation's name, also when the request gave its position
// number or the single-key form {"read": null}.
decode::DecodeResult<std::any> decode_session_action(const json::Value& value) {
  auto action = deserialize_session_action(value);
  if (!action) return std::unexpected(std::move(action).error());
  json::Object generic;
  generic.insert("operation", json::Value(action->name()));
  generic.insert("input", json::Value());
  return std::any(request::DecodedAction{std::any(std::move(*action)), json::Value(std::move(generic))});
}

}  // namespace

void register_decoder() {
  request::register_action_decoder(request::Family::Session, &decode_session_action, kOperations);
}

}  // namespace data::agent_session
