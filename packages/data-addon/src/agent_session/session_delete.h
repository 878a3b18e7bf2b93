// Session deletion with its transcript logs, and the recovery of deletions a crash cut short.
// The database rows and the log files must never drift apart, so every planned log is first
// renamed to "<id>.jsonl.deleting" (folder flushed), the rows are deleted in one transaction
// committed with synchronous=FULL, and only then are the pending files removed. Whatever the
// moment of a crash, the disk tells what to finish: a pending file whose session row still
// exists goes back, one whose row is gone is removed (recover_pending_log_deletes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_session/session_log.h"
#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

inline constexpr std::string_view kPendingExtension = ".jsonl.deleting";

// deleteMany: {"deletedCount": ids given, "warnings": [{"errorCode","message"}...]}. Runs its
// own transaction, so the connection must be in autocommit mode. Nothing changes when the
// plan fails; after a failed commit the logs are moved back (rows untouched).
Result<json::Value> delete_sessions(sqlite::Connection& connection, const LogFolder& logs,
                                    const std::string& lease_folder, const std::vector<std::string>& session_ids);

// After a failed fork: removes the log left for a session id that has no row.
Result<void> discard_unpublished_log(sqlite::Connection& connection, const LogFolder& logs,
                                     std::string_view session_id);

// Finishes interrupted deletions in a log folder when its store is opened: a pending file
// whose session row exists goes back under its log name, one whose row is gone is removed.
// The first entry that cannot be finished stops the recovery (and the opening): a pending
// name that is no session id ("novel_agent_session_invalid"), a pending file that is not a
// plain single-link file ("novel_agent_session_log_invalid"), or a session that holds both
// its log and a pending file ("novel_agent_session_log_delete_conflict"). Entries handled
// before it stay handled. A missing folder has nothing to finish.
Result<void> recover_pending_log_deletes(sqlite::Connection& connection, const LogFolder& logs);
Result<void> recover_pending_log_deletes(sqlite::Connection& connection, const std::string& log_folder);

}  // namespace data::agent_session
