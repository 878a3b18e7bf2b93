// The session dispatch. Writers of the session store run under "BEGIN IMMEDIATE", so an
// operation's checks and its writes cannot interleave with another writer; reads without a
// transaction run each statement in autocommit mode.
#include "agent_session/session_dispatch.h"

#include "agent_session/composer_drafts.h"
#include "agent_session/session_delete.h"
#include "agent_session/session_fork.h"
#include "agent_session/session_read.h"
#include "agent_session/session_sdk.h"
#include "agent_session/session_turns.h"
#include "base/failpoint.h"
#include "base/ids.h"
#include "agent_session/session_queries.h"
#include "base/shared_read_mode.h"
#include "file_write/errors.h"
#include "file_write/probe.h"
#include "locks/task_lease.h"
#include "session/family_registry.h"

namespace data::agent_session {

// The dispatch calls this before it looks at the operation, so even one that only touches rows
// fails when the folder is unset or cannot be opened.
Result<LogFolder> prepare_log_folder(const ProjectContext& context) {
  if (!context.sessions_folder) return fail(std::string(codes::kScopeInvalid));
  const std::string& folder = *context.sessions_folder;
  if (shared_read_mode()) {
    auto exists = directory_exists(folder);
    if (!exists) {
      // A status failure is an I/O failure; a link or file on the way is the path's fault.
      return fail(std::move(exists).error());
    }
    // In shared read mode an absent folder ends the operation here, and the open call below with
    // true is never reached.
    if (!*exists) return fail(file_write::kSharedReadWriteRefused);
    return LogFolder::open(folder, false);
  }
  return LogFolder::open(folder, true);
}

// Runs one operation inside the transaction that run_in_transaction has begun; it neither begins
// nor commits itself. The cases must match those the dispatch sends through run_in_transaction:
// one added there but not here ends in the default branch, and its transaction is rolled back.
Result<json::Value> session_store_execute(const Action& action, SessionStoreContext& store) {
  switch (action.op()) {
    case Op::Create:
      return create_session(store, action.input<Op::Create>());
    case Op::Read:
      return read_session(store, action.input<Op::Read>(), true);
    case Op::RecoverRead:
      return recover_read(store, action.input<Op::RecoverRead>());
    case Op::Update:
      return update_session(store, action.input<Op::Update>());
    case Op::BindTab:
      return bind_tab(store.connection, action.input<Op::BindTab>());
    case Op::ComposerSave:
      return save_draft(store.connection, action.input<Op::ComposerSave>());
    case Op::TurnBegin:
      return turn_begin(store, action.input<Op::TurnBegin>());
    case Op::TurnClosePaused:
      return turn_close_paused(store, action.input<Op::TurnClosePaused>());
    case Op::TurnCheckpoint:
      return turn_checkpoint(store, action.input<Op::TurnCheckpoint>());
    case Op::TurnPause:
      return turn_pause(store, action.input<Op::TurnPause>());
    case Op::TurnResume:
      return turn_resume(store, action.input<Op::TurnResume>());
    case Op::TurnFinish:
      return turn_finish(store, action.input<Op::TurnFinish>());
    case Op::SdkWrite:
      return sdk::write(store.connection, action.input<Op::SdkWrite>());
    default:
      // The dispatch sends only the operations above here.
      return fail(unsupported_operation("session", action.name()));
  }
}

namespace {

// forkPublish: on failure the log left for the new id is removed; a failed removal is
// reported beside the fork's own error.
Result<json::Value> fork_publish(SessionStoreContext& store, const ForkInput& input) {
  // The id is made here and handed to publish_fork, so that the failure path below knows which log
  // to remove.
  const std::string new_id = new_uuid_v4();
  auto published = publish_fork(store, input, new_id);
  if (published) return published;
  DataError error = std::move(published).error();
  // discard_unpublished_log refuses to run while a transaction is open, so this function must be
  // called in autocommit mode and publish_fork must have ended its own transaction before it
  // returns an error. If a row for new_id exists after all, the log is kept and the call succeeds.
  if (auto cleaned = discard_unpublished_log(store.connection, store.log_folder, new_id); !cleaned) {
    json::Object details;
    details.insert("cleanupError", cleaned.error().to_value());
    error = std::move(error).with_details(json::Value(std::move(details)));
  }
  return fail(std::move(error));
}

}  // namespace

// The value is handed back only once COMMIT has succeeded, so a caller never gets a result whose
// writes were lost. The connection must be in autocommit mode on entry, because SQLite refuses a
// BEGIN inside a transaction; execute is not called when BEGIN fails.
Result<json::Value> run_in_transaction(SessionStoreContext& store, bool immediate, const Action& action,
                                       const StoreExecutor& execute) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
  // through the operation. DEFERRED takes no lock until the first statement.
  if (auto begun = store.connection.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
    return fail(sqlite::to_data_error(begun.error()));
  }
  auto rollback = [&store] {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail; hence the check. The result is dropped so that the caller sees the first
    // error.
    if (store.connection.in_transaction()) (void)store.connection.exec("ROLLBACK");
  };
  auto value = execute(action, store);
  if (!value) {
    rollback();
    return value;
  }
  FABLEWICK_FAILPOINT("session_transaction.before_commit");
  // A COMMIT that fails as busy leaves the transaction open. Without the rollback the next BEGIN
  // on this connection would fail.
  if (auto committed = store.connection.exec("COMMIT"); !committed) {
    rollback();
    return fail(sqlite::to_data_error(committed.error()));
  }
  FABLEWICK_FAILPOINT("session_transaction.after_commit");
  return value;
}

// COUNT(t.id) skips the null row of the LEFT JOIN, so a session without turns counts 0, and its
// latest_turn_status is null. The latest turn is the one with the highest started_at, ties going
// to the higher id. A stored 'running' is never passed on: with three turns, the newest running
// and with a checkpoint, the row shows turn_count 3 and 'paused'; without the checkpoint it shows
// 'interrupted'.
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
  LogFolder log_folder = TRY(prepare_log_folder(context));
  if (!context.lease_folder) return fail(std::string(codes::kScopeInvalid));
  // The folder is moved into the store, so code below must use store.log_folder and not the local.
  SessionStoreContext store{context.connection, std::move(log_folder), *context.lease_folder};

  switch (action.op()) {
    case Op::Read:
      // The deferred transaction gives all statements of the read one snapshot without holding off
      // writers.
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
      // A session without memory text replies null, which differs from an empty string.
      return text ? json::Value(std::move(*text)) : json::Value();
    }
    case Op::RunRelease:
      TRY(task_lease::release(store.lease_folder, task_lease::kAgentSession, action.input<Op::RunRelease>().session_id));
      return json::Value();
    case Op::DeleteMany:
      // Stays outside run_in_transaction: delete_sessions refuses an open transaction, and SQLite
      // does not change the synchronous setting inside one.
      return delete_sessions(store.connection, store.log_folder, store.lease_folder,
                             action.input<Op::DeleteMany>().session_ids);
    case Op::Digests:
      return read_digests(store, action.input<Op::Digests>());
    case Op::ComposerDelete:
      // delete_draft begins its own transaction, so wrapping it in another would make its BEGIN
      // fail.
      return delete_draft(store, action.input<Op::ComposerDelete>());
    case Op::ContinuationRead:
      return read_continuation(store, action.input<Op::ContinuationRead>());
    case Op::PausedTurnsRead:
      return read_paused_turns(store, action.input<Op::PausedTurnsRead>());
    case Op::RunCheckpointRead:
      return read_run_checkpoint(store.connection, action.input<Op::RunCheckpointRead>());
    case Op::SdkRead: {
      const SdkReadInput& input = action.input<Op::SdkRead>();
      auto items = TRY(sdk::read_items(store.connection, input.session_id, input.limit));
      return json::Value(json::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    }
    case Op::ForkSourceRead:
      return fork_source_read(store, action.input<Op::ForkSourceRead>());
    case Op::ForkPublish:
      return fork_publish(store, action.input<Op::ForkPublish>());
    default:
      return fail(unsupported_operation("session", action.name()));
  }
}

// An unset folder means nothing to recover and counts as success here, whereas prepare_log_folder
// rejects it.
Result<void> recover_pending_log_deletes(ProjectContext& context) {
  if (!context.sessions_folder) return {};
  return recover_pending_log_deletes(context.connection, *context.sessions_folder);
}

}  // namespace data::agent_session
