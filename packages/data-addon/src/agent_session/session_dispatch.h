// How a session operation reaches its work: the store context taken from the opened store,
// the log folder prepared, the transaction each operation runs in, and the routine that
// serves it.
#pragma once

#include <functional>
#include <string>

#include "agent_session/session_log.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "session/project_context.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

// What every session operation receives: the store connection, the log folder (held open:
// every log is reached through it) and the task-lease folder.
struct SessionStoreContext {
  sqlite::Connection& connection;
  LogFolder log_folder;
  std::string lease_folder;
};

// The context's log folder, created (0700, parents too) unless the request runs with shared
// read access, where a missing folder is "local_data_shared_read_write_refused"; opened by
// the verified walk from "/".
Result<LogFolder> prepare_log_folder(const ProjectContext& context);

// Runs one decoded session action on an opened project or application store.
Result<json::Value> dispatch(ProjectContext& context, const Action& action);

// The store executor: runs an operation's statements inside the caller's open transaction.
Result<json::Value> session_store_execute(const Action& action, SessionStoreContext& store);

using StoreExecutor = std::function<Result<json::Value>(const Action&, SessionStoreContext&)>;
// "BEGIN IMMEDIATE" (or "BEGIN DEFERRED" for a read), the executor, then COMMIT; any failure
// rolls back and the executor's own error is the one returned.
Result<json::Value> run_in_transaction(SessionStoreContext& store, bool immediate, const Action& action,
                                       const StoreExecutor& execute = session_store_execute);

// The session list: every session's row with turn_count, has_draft and latest_turn_status,
// most recently updated first.
Result<json::Value> list_sessions(sqlite::Connection& connection);

// The store-opened step: finishes interrupted deletions in the store's log folder.
Result<void> recover_pending_log_deletes(ProjectContext& context);

}  // namespace data::agent_session
