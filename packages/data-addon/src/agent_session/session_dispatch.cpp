// The session dispatch. Writers of the session store run under "BEGIN IMMEDIATE", so an
// operation's checks and its writes cannot interleave with another writer; reads without a
// transaction run each statement in autocommit mode.
#include "agent_session/session_dispatch.h"

#include "agent_session/session_delete.h"
#include "agent_session/session_queries.h"
#include "base/shared_read_mode.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "locks/task_lease.h"
#include "session/family_registry.h"

namespace data::agent_session {

bool session_operation_built(Op op) noexcept {
  switch (op) {
    case Op::List:
    case Op::MemoryRead:
    case Op::DeleteMany:
    case Op::RunRelease:
    case Op::HealthInspect:
      return true;
    default:
      return false;
  }
}

Result<std::string> prepare_log_folder(const ProjectContext& context) {
  if (!context.sessions_folder) return fail(std::string(codes::kScopeInvalid));
  const std::string& folder = *context.sessions_folder;
  if (shared_read_mode()) {
    auto exists = directory_exists(folder);
    if (!exists) {
      // A status failure is an I/O failure; a link or file on the way is the path's fault.
      return fail(std::move(exists).error());
    }
    if (!*exists) return fail(file_write::kSharedReadWriteRefused);
    TRY(file_write::create_private_dirs(folder, false));
    return folder;
  }
  TRY(file_write::create_private_dirs(folder, true));
  return folder;
}

Result<json::Value> session_store_execute(const Action& action, SessionStoreContext&) {
  // The executor operations (create, read, update, turns, SDK writes...) are not part of this
  // build; the dispatch refuses them before a store is opened, so this is only reached by a
  // caller that skipped that check.
  return fail(unsupported_operation("session", action.name()));
}

Result<json::Value> run_in_transaction(SessionStoreContext& store, bool immediate, const Action& action,
                                       const StoreExecutor& execute) {
  if (auto begun = store.connection.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
    return fail(sqlite::to_data_error(begun.error()));
  }
  auto rollback = [&store] {
    if (store.connection.in_transaction()) (void)store.connection.exec("ROLLBACK");
  };
  auto value = execute(action, store);
  if (!value) {
    rollback();
    return value;
  }
  if (auto committed = store.connection.exec("COMMIT"); !committed) {
    rollback();
    return fail(sqlite::to_data_error(committed.error()));
  }
  return value;
}

Result<json::Value> list_sessions(sqlite::Connection& connection) {
  auto rows = TRY(query_row_objects(
      connection,
      "SELECT s.*,COUNT(t.id) AS turn_count,EXISTS(SELECT 1 FROM novel_agent_composer_drafts d WHERE "
      "d.session_id=s.id) AS has_draft,(SELECT CASE WHEN latest.status='running' THEN CASE WHEN EXISTS(SELECT 1 FROM "
      "novel_agent_run_checkpoints c WHERE c.session_id=latest.session_id AND c.request_id=latest.request_id) THEN "
      "'paused' ELSE 'interrupted' END ELSE latest.status END FROM novel_agent_session_turns latest WHERE "
      "latest.session_id=s.id ORDER BY latest.started_at DESC,latest.id DESC LIMIT 1) AS latest_turn_status FROM "
      "novel_agent_sessions s LEFT JOIN novel_agent_session_turns t ON t.session_id=s.id GROUP BY s.id ORDER BY "
      "s.updated_at DESC,s.created_at DESC"));
  return json::Value(json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())));
}

Result<json::Value> dispatch(ProjectContext& context, const Action& action) {
  std::string log_folder = TRY(prepare_log_folder(context));
  if (!context.lease_folder) return fail(std::string(codes::kScopeInvalid));
  SessionStoreContext store{context.connection, std::move(log_folder), *context.lease_folder};
  if (!session_operation_built(action.op())) return fail(unsupported_operation("session", action.name()));

  switch (action.op()) {
    case Op::Read:
      return run_in_transaction(store, false, action);
    case Op::Create:
    case Op::RecoverRead:
    case Op::Update:
    case Op::BindTab:
    case Op::ComposerSave:
    case Op::TurnBegin:
    case Op::TurnClosePaused:
    case Op::TurnCheckpoint:
    case Op::TurnPause:
    case Op::TurnResume:
    case Op::TurnFinish:
    case Op::SdkWrite:
      return run_in_transaction(store, true, action);
    case Op::List:
      return list_sessions(store.connection);
    case Op::MemoryRead: {
      auto text = TRY(read_memory_markdown(store.connection, action.input<Op::MemoryRead>().session_id));
      return text ? json::Value(std::move(*text)) : json::Value();
    }
    case Op::RunRelease:
      TRY(task_lease::release(store.lease_folder, task_lease::kAgentSession, action.input<Op::RunRelease>().session_id));
      return json::Value();
    case Op::DeleteMany:
      return delete_sessions(store.connection, store.log_folder, store.lease_folder,
                             action.input<Op::DeleteMany>().session_ids);
    default:
      return fail(unsupported_operation("session", action.name()));
  }
}

Result<void> recover_pending_log_deletes(ProjectContext& context) {
  if (!context.sessions_folder) return {};
  return recover_pending_log_deletes(context.connection, *context.sessions_folder);
}

}  // namespace data::agent_session
