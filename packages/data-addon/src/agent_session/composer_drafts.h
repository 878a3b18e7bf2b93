// The unsent composer draft of a session and its images. Images live in their own table so a
// prompt autosave does not rewrite them: a save whose images equal the stored ones writes no
// image row. A draft may wait in a queue behind a run; the link is released once that run is
// neither live nor paused.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_session/session_dispatch.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

// The draft row as stored (twelve snake_case columns), or null.
Result<json::Value> read_draft_row(sqlite::Connection& connection, std::string_view session_id);
// The reply object the host shows, or null; with guards also one ImageGuard per image.
Result<std::pair<json::Value, std::vector<json::Value>>> draft_reply(sqlite::Connection& connection,
                                                                     std::string_view session_id,
                                                                     const json::Value& draft_row, bool with_guards);
Result<json::Value> read_draft(sqlite::Connection& connection, std::string_view session_id);

// The status of the turn the draft is queued after, or null.
Result<json::Value> queued_after_status(sqlite::Connection& connection, std::string_view session_id,
                                        const json::Value& draft);
bool is_queue_link_stale(const json::Value& draft, const json::Value& status, const std::set<std::string>& live);
Result<void> release_stale_queue_link(sqlite::Connection& connection, std::string_view session_id,
                                      const std::set<std::string>& live);

// composerSave (inside the store transaction) and composerDelete (its own transaction).
Result<json::Value> save_draft(sqlite::Connection& connection, const ComposerSaveInput& input);
Result<json::Value> delete_draft(SessionStoreContext& store, const TimedSessionInput& input);

}  // namespace data::agent_session
