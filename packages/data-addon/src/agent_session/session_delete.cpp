// deleteMany, the removal of an unpublished fork's log and the recovery at opening. The plan
// is checked completely before anything moves; renames happen before "BEGIN IMMEDIATE" and
// each is followed by a folder flush, so that after a crash the pending name is on disk
// whenever the row deletion might be.
#include "agent_session/session_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"
#include "base/data_error.h"
#include "base/failpoint.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "locks/command_locks.h"
#include "locks/task_lease.h"

namespace data::agent_session {
namespace {

constexpr std::string_view kTransactionInvalid = "novel_agent_session_log_delete_transaction_invalid";
constexpr std::string_view kIdsDuplicate = "novel_agent_session_ids_duplicate";
constexpr std::string_view kLogMissing = "novel_agent_session_log_missing";
constexpr std::string_view kDeletePending = "novel_agent_session_log_delete_pending";
constexpr std::string_view kRollbackFailed = "novel_agent_session_log_delete_rollback_failed";
constexpr std::string_view kDeleteConflict = "novel_agent_session_log_delete_conflict";

DataError io_failed(int err) { return DataError::from_io_error(error_codes::kIoFailed, err); }

// A test can make one step fail as the system would (the failpoint's `fires`), to show the
// roll-back and clean-up paths without needing a file system that misbehaves on cue.
bool injected_failure([[maybe_unused]] std::string_view point) {
#ifdef FABLEWICK_FAILPOINTS
  return failpoint::fires(point);
#else
  return false;
#endif
}

// Renames and removals name both entries relative to the held log folder, never by path.
int rename_file(int dir, const std::string& from, const std::string& to, std::string_view point) {
  if (injected_failure(point)) return EIO;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

int remove_file(int dir, const std::string& name, std::string_view point) {
  if (injected_failure(point)) return EIO;
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
}

std::string pending_name_of(const std::string& log) {
  return log.substr(0, log.size() - kLogExtension.size()) + std::string(kPendingExtension);
}

// Nothing at the name (not followed): true; an entry: false; a failing look: the errno.
struct Look {
  bool missing = false;
  int error = 0;
};
Look look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {false, 0};
  if (errno == ENOENT) return {true, 0};
  return {false, errno};
}
Look look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {false, 0};
  if (errno == ENOENT) return {true, 0};
  return {false, errno};
}

std::string error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

json::Value warning(std::string_view code, std::string message) {
  json::Object w;
  w.insert("errorCode", json::Value(std::string(code)));
  w.insert("message", json::Value(std::move(message)));
  return json::Value(std::move(w));
}

// Names of the log and of its pending form in the log folder.
struct PlanEntry {
  std::string log;
  std::string pending;
};

Result<std::vector<PlanEntry>> plan_deletes(sqlite::Connection& connection, const LogFolder& logs,
                                            const std::string& lease_folder, const std::vector<std::string>& ids) {
  std::vector<PlanEntry> plan;
  for (const std::string& id : ids) {
    auto log_bytes = TRY(read_log_bytes(connection, id));
    if (!log_bytes) return fail(std::string(codes::kSessionNotFound));
    if (TRY(task_lease::is_held(lease_folder, task_lease::kAgentSession, id))) {
      return fail(std::string(codes::kSessionInProgress));
    }
    std::string log = TRY(log_name(id));
    std::string pending = pending_name_of(log);
    Look entry = look_at(logs.fd(), log);
    if (entry.error) return fail(io_failed(entry.error));
    if (entry.missing) {
      if (*log_bytes == 0) continue;  // never written: nothing to move
      return fail(std::string(kLogMissing));
    }
    // Refuses a link, a replaced or hard-linked file and one shorter than its log_bytes.
    TRY(open_log(LogStore{connection, logs}, id, LogMode::Read));
    Look earlier = look_at(logs.fd(), pending);
    if (!earlier.missing && !earlier.error) return fail(std::string(kDeletePending));
    plan.push_back({std::move(log), std::move(pending)});
  }
  return plan;
}

Result<void> exec(sqlite::Connection& connection, const std::string& sql) {
  if (auto r = connection.exec(sql); !r) return fail(sqlite::to_data_error(r.error()));
  return {};
}

// Renames, then the row deletes in one durable transaction. `moved` lists the renames done.
Result<void> commit_session_deletes(sqlite::Connection& connection, const std::vector<PlanEntry>& plan,
                                    const std::vector<std::string>& ids, std::vector<const PlanEntry*>& moved,
                                    const LogFolder& logs) {
  TRY(exec(connection, "PRAGMA synchronous=FULL"));
  for (const PlanEntry& entry : plan) {
    if (int err = rename_file(logs.fd(), entry.log, entry.pending, "session_delete.rename")) return fail(io_failed(err));
    moved.push_back(&entry);
    sync_folder_best_effort(logs.fd());
    FABLEWICK_FAILPOINT("session_delete.renamed");
  }
  FABLEWICK_FAILPOINT("session_delete.before_commit");
  auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Immediate);
  if (!transaction) return fail(sqlite::to_data_error(transaction.error()));
  for (const std::string& id : ids) {
    auto deleted = sqlite::execute_with_values(connection, "DELETE FROM novel_agent_sessions WHERE id=?", {id});
    if (!deleted) return fail(sqlite::to_data_error(deleted.error()));
  }
  // A failed COMMIT is rolled back by the guard.
  if (auto committed = transaction->commit(); !committed) return fail(sqlite::to_data_error(committed.error()));
  FABLEWICK_FAILPOINT("session_delete.after_commit");
  return {};
}

// Removes a deleted session's lease file unless some holder still has it locked.
Result<void> remove_lease_file(const std::string& lease_folder, const std::string& id) {
  const std::string path = task_lease::name(lease_folder, task_lease::kAgentSession, id);
  {
    auto registry = TRY(task_lease::lock_registry());
    if (registry.holds(path)) return fail(std::string(error_codes::kTaskLeaseHeld));
  }
  Look entry = look(path);
  if (entry.missing) return {};
  if (entry.error) return fail(io_failed(entry.error));
  auto lock = TRY(command_locks::lock_file(path, command_locks::LockMode::TryExclusive));
  if (!lock) return fail(std::string(error_codes::kTaskLeaseHeld));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_failed(errno));
  return {};
}

}  // namespace

Result<json::Value> delete_sessions(sqlite::Connection& connection, const LogFolder& logs,
                                    const std::string& lease_folder, const std::vector<std::string>& ids) {
  if (connection.in_transaction()) return fail(std::string(kTransactionInvalid));
  std::vector<PlanEntry> plan;
  if (!ids.empty()) {
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (!seen.insert(id).second) return fail(std::string(kIdsDuplicate));
    }
    plan = TRY(plan_deletes(connection, logs, lease_folder, ids));
  }
  auto saved_row = TRY(query_row_object(connection, "PRAGMA synchronous"));
  const json::Value* saved_value = saved_row ? saved_row->get("synchronous") : nullptr;
  const std::optional<int64_t> saved = saved_value ? saved_value->as_i64() : std::nullopt;
  if (!saved) return fail(DataError::from_sqlite_access_error("PRAGMA synchronous returned no integer"));
  const std::string restore_sql = "PRAGMA synchronous=" + std::to_string(*saved);

  std::vector<const PlanEntry*> moved;
  auto committed = commit_session_deletes(connection, plan, ids, moved, logs);
  if (!committed) {
    json::Array restore_errors;
    for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) {
      if (int err = rename_file(logs.fd(), (*entry)->pending, (*entry)->log, "session_delete.restore")) {
        restore_errors.push_back(json::Value(io_failed(err).message.value_or("")));
      } else {
        sync_folder_best_effort(logs.fd());
      }
    }
    (void)connection.exec(restore_sql);
    if (restore_errors.empty()) return fail(std::move(committed).error());
    json::Object details;
    details.insert("restoreErrors", json::Value(std::move(restore_errors)));
    return fail(DataError::rewrap(kRollbackFailed, std::move(committed).error()).with_details(json::Value(std::move(details))));
  }

  // After the commit nothing fails the operation: problems become warnings.
  json::Array warnings;
  if (auto restored = connection.exec(restore_sql); !restored) {
    warnings.push_back(warning("delete_sync_restore_failed", restored.error().message));
  }
  for (const PlanEntry* entry : moved) {
    if (int err = remove_file(logs.fd(), entry->pending, "session_delete.remove_pending")) {
      warnings.push_back(warning("delete_cleanup_failed", io_failed(err).message.value_or("")));
    } else {
      sync_folder_best_effort(logs.fd());
      FABLEWICK_FAILPOINT("session_delete.removed");
    }
  }
  for (const std::string& id : ids) {
    if (auto removed = remove_lease_file(lease_folder, id); !removed) {
      warnings.push_back(warning("delete_lease_cleanup_failed", error_text(removed.error())));
    }
  }
  json::Object reply;
  reply.insert("deletedCount", json::Value(static_cast<unsigned long long>(ids.size())));
  reply.insert("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(reply));
}

Result<void> discard_unpublished_log(sqlite::Connection& connection, const LogFolder& logs,
                                     std::string_view session_id) {
  if (connection.in_transaction()) return fail(std::string(kTransactionInvalid));
  auto row = TRY(query_row_object(connection, "SELECT 1 FROM novel_agent_sessions WHERE id=?", {std::string(session_id)}));
  if (row) return {};  // the session exists: its log stays
  const std::string name = TRY(log_name(session_id));
  Look entry = look_at(logs.fd(), name);
  if (entry.missing) return {};
  if (entry.error) return fail(io_failed(entry.error));
  {
    file_write::UniqueFd fd(::openat(logs.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_failed(errno));
    TRY(check_file_identity_at(fd.get(), logs.fd(), name));
  }
  if (::unlinkat(logs.fd(), name.c_str(), 0) != 0) return fail(io_failed(errno));
  sync_folder_best_effort(logs.fd());
  return {};
}

Result<void> recover_pending_log_deletes(sqlite::Connection& connection, const LogFolder& logs) {
  const int dir = logs.fd();
  std::vector<std::string> names = TRY(file_write::list_directory(dir));
  for (const std::string& name : names) {
    if (name.size() < kPendingExtension.size() ||
        name.compare(name.size() - kPendingExtension.size(), kPendingExtension.size(), kPendingExtension) != 0) {
      continue;
    }
    const std::string id = name.substr(0, name.size() - kPendingExtension.size());
    // A pending name that carries no session id cannot be told apart from damage: the opening
    // stops rather than guess.
    const std::string log = TRY(log_name(id));
    {
      // A link, folder or shared file under a pending name is not a log we moved aside.
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_failed(errno));
      if (!S_ISREG(st.st_mode)) return fail(std::string(codes::kLogInvalid));
      file_write::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return fail(io_failed(errno));
      TRY(check_file_identity_at(fd.get(), dir, name));
    }
    FABLEWICK_FAILPOINT("session_recovery.checked_one");
    auto row = TRY(query_row_object(connection, "SELECT 1 FROM novel_agent_sessions WHERE id=?", {id}));
    if (row) {
      // The deletion never committed. With a log under the live name as well, which copy is
      // right cannot be told from here: the opening stops and both stay as they are.
      Look live = look_at(dir, log);
      if (live.error) return fail(io_failed(live.error));
      if (!live.missing) return fail(std::string(kDeleteConflict));
      if (::renameat(dir, name.c_str(), dir, log.c_str()) != 0) return fail(io_failed(errno));
    } else {
      if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(io_failed(errno));
    }
    sync_folder_best_effort(dir);
    FABLEWICK_FAILPOINT("session_recovery.finished_one");
  }
  return {};
}

Result<void> recover_pending_log_deletes(sqlite::Connection& connection, const std::string& log_folder) {
  if (!TRY(directory_exists(log_folder))) return {};
  LogFolder logs = TRY(LogFolder::open(log_folder, false));
  return recover_pending_log_deletes(connection, logs);
}

}  // namespace data::agent_session
