// Dropping a session closes the stores it still holds (their own drop releases leases).
#include "session/session_state.h"

#include "session/project_context.h"
#include "session/vector_context.h"

namespace data {

SessionState::SessionState(RuntimeHandle runtime_handle) : runtime(std::move(runtime_handle)) {}

SessionState::~SessionState() = default;

}  // namespace data
