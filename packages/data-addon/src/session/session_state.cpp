// Dropping a session closes the stores it still holds (their own drop releases leases).
#include "session/session_state.h"

#include "base/data_error.h"
#include "session/project_context.h"
#include "session/vector_context.h"
#include "sqlite/sqlite.h"

namespace data {

bool is_shared_read_retryable(const DataError& error) {
  return error.error_code == error_codes::kSharedReadWriteRefused ||
         sqlite::result_code_of(error) == sqlite::kReadOnly;
}

SessionState::SessionState(RuntimeHandle runtime_handle) : runtime(std::move(runtime_handle)) {}

SessionState::~SessionState() = default;

}  // namespace data
