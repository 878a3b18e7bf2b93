// The SDK transcript of a session (the model history the host's agent continues from), its
// idempotent history transactions, and the pending runs that let an abandoned run be undone.
// Everything runs inside the caller's store transaction except the provider-data clean-up of
// a plain read, which opens its own "BEGIN IMMEDIATE" when none is open. A pending run's
// start position and rewrite snapshot stay valid because the clean-up is held back while a
// run of the session is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::agent_session::sdk {

// The pending runs of a session with their turn's status and checkpoint, newest run first.
inline constexpr std::string_view kPendingRunStatusQuery =
    "SELECT p.request_id,t.id AS turn_id,t.status,c.request_id AS checkpoint_request_id FROM "
    "novel_agent_session_pending_runs p LEFT JOIN novel_agent_session_turns t ON t.session_id=p.session_id AND "
    "t.request_id=p.request_id LEFT JOIN novel_agent_run_checkpoints c ON c.session_id=p.session_id AND "
    "c.request_id=p.request_id WHERE p.session_id=? ORDER BY p.started_at DESC,p.request_id DESC";

// Items after the highest position (0 for an empty transcript); replace renumbers from 0.
Result<void> append_items(sqlite::Connection& connection, std::string_view session_id,
                          const std::vector<json::Value>& items);
Result<void> replace_items(sqlite::Connection& connection, std::string_view session_id,
                           const std::vector<json::Value>& items);

// {"type", then the variant's fields in declared order}: what replays are compared against.
json::Value stored_transaction(const HistoryTransaction& transaction);

// The transcript (the most recent `limit` items when given), repaired first when an item
// needs it and no run is pending.
Result<std::vector<json::Value>> read_items(sqlite::Connection& connection, std::string_view session_id,
                                            std::optional<int64_t> limit);
inline Result<std::vector<json::Value>> read_all_items(sqlite::Connection& connection, std::string_view session_id) {
  return read_items(connection, session_id, std::nullopt);
}
bool provider_data_is_valid(const json::Value& provider_data);
Result<void> scrub_provider_data(sqlite::Connection& connection, std::string_view session_id);

Result<void> begin_pending_run(sqlite::Connection& connection, std::string_view session_id,
                               std::string_view request_id, int64_t started_at);
Result<void> capture_rewrite_snapshot(sqlite::Connection& connection, std::string_view session_id,
                                      const std::optional<std::string>& request_id);
Result<void> rollback_pending_run(sqlite::Connection& connection, std::string_view session_id,
                                  std::string_view request_id);
Result<bool> pending_run_needs_settling(const json::Value& row, const std::set<std::string>& leave_alone);
Result<void> reconcile_pending_runs(sqlite::Connection& connection, std::string_view session_id,
                                    const std::set<std::string>& leave_alone, int64_t now);
// The transcript side of finishing a run: its own writes undone, then the final items.
Result<void> settle_run_items(sqlite::Connection& connection, std::string_view session_id,
                              std::string_view request_id, const std::vector<json::Value>& items, bool replace);

// sdkWrite: the removed item for "pop" (or null), null for the other actions.
Result<json::Value> write(sqlite::Connection& connection, const WriteInput& input);

}  // namespace data::agent_session::sdk
