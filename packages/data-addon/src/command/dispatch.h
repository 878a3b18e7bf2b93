// run_command: one decoded request against a session, as one straight pipeline: plan the
// command from its family's descriptor, check its scope, take its locks (shared read when
// the plan allows, else exclusive), prepare the session's contexts, run the handler, and
// release the locks whatever the outcome.
#pragma once

#include <span>
#include <string_view>

#include "command/execute.h"
#include "request/request.h"
#include "session/family_registry.h"
#include "session/session_state.h"

namespace data {

RunOutcome run_command(SessionState& session, request::Request request);

// The plan of a command for its scope: open and close have their own; a family action
// gets its family's plan.
Result<CommandPlan> plan_command(const request::Command& command, const request::DataScope& scope);

// Hands the embeddings payload to the vector operation that carries vectors; every other
// command refuses it with the bare "local_data_invalid_request".
Result<void> attach_vector_payload(request::Request& request, std::span<const float> embeddings);

}  // namespace data
