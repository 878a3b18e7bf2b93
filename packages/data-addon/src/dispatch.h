// run_command: one decoded request against a session. Checks the scope the command needs,
// chooses shared-read or exclusive access, takes the store locks, brings the session's
// cached contexts up to date, routes the family to its handler and releases the locks.
#pragma once

#include <span>
#include <string_view>

#include "execute.h"
#include "project_context.h"
#include "request/request.h"
#include "session_state.h"

namespace data {

inline constexpr std::string_view kUnsupportedOperation = "local_data_unsupported_operation";

RunOutcome run_command(SessionState& session, request::Request request);

// Hands the embeddings payload to the vector operation that carries vectors; every other
// command refuses it with the bare "local_data_invalid_request".
Result<void> attach_vector_payload(request::Request& request, std::span<const float> embeddings);

}  // namespace data

namespace data {
// Exclusive path only: drops a stale context, switches query-only connections back, and
// recovers the project's unfinished publications before the command runs.
Result<void> prepare_contexts_for_command(SessionState& session, const request::DataScope& scope,
                                          const ScopePaths& paths, const request::Command& command);
}  // namespace data
