// How a command family reads its own Action out of a request. Every family keeps the one
// rule: the action decoded when the request was read is used as it is; a request built
// without the family's decoder is decoded now, and a refusal is "local_data_invalid_request".
#pragma once

#include <utility>

#include "base/data_error.h"
#include "decode/decode.h"
#include "request/request.h"

namespace data {

template <class Action>
Result<Action> family_action_as(const request::FamilyAction& action) {
  if (const Action* decoded = action.get<Action>()) return *decoded;
  auto decoded = decode::from_value<Action>(action.generic);
  if (!decoded) return fail(DataError::from_json_error(error_codes::kInvalidRequest, decoded.error()));
  return std::move(*decoded);
}

}  // namespace data
