// The bearer check every route runs first, the JSON reply builder, and the one mapping from
// a failure to the HTTP status and body the host receives. The mapping is a table so that
// it reads, and is tested, as one list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "json/value.h"
#include "common/runtime_options.h"

namespace fw::model_server {

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

std::string_view reason_phrase(int status) noexcept;

// A reply whose body is the compact JSON text of the object.
Reply json_reply(const json::Object& object, int status = 200);

// {"error": {"code": "mlx_grammar_invalid", ...}}: shared with the event-stream writer.
const json::Object& grammar_error();
// The same with the engine's reason when the failure's detail carries one.
json::Object grammar_error(std::string_view detail);
// {"error": {"code": "mlx_generation_incomplete", ..., "reason": R, ...}}.
json::Object incomplete_error(GenerationIncompleteReason reason);

// Whether an Authorization field value is exactly "Bearer " followed by the credential.
bool bearer_accepted(std::optional<std::string_view> authorization, const Credential& credential);

// The answer to a failure, or none for a cancellation (the connection is dropped instead).
// Writes the failure's error log record where the mapping asks for one.
std::optional<Reply> failure_reply(const Failure& failure);

}  // namespace fw::model_server
