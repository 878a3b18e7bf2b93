// The session row: the normalised reference selection and the insertion of a new session.
// A selection keeps at most 64 distinct trimmed ids; a selection without a usable id is
// stored as automatic, and any other mode text with ids counts as a selection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

inline constexpr size_t kMaxReferenceWorks = 64;

struct ReferenceSelection {
  std::string mode;  // "automatic" or "selected"
  std::vector<std::string> ids;
};
ReferenceSelection normalize_reference_selection(std::string_view mode, const std::vector<std::string>& ids);

// Inserts the session row inside the caller's transaction (log_bytes starts at 0).
Result<void> insert_session(sqlite::Connection& connection, std::string_view session_id, const CreateInput& input);

}  // namespace data::agent_session
