// Opened stores: a ProjectContext is one SQLite store (project, application, models or
// diagnostics) with its connection, derived paths, database file identity, query-only flag
// and, for a project, one use of the process-wide "project-open" lease. The session keeps
// its contexts keyed by canonical store path until close or closeAll. A context holds no
// store lock: every command takes its own through the lock plans.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "locks/command_locks.h"
#include "base/data_error.h"
#include "file_write/probe.h"
#include "request/request.h"
#include "session/scope.h"
#include "store/schema.h"
#include "session/session_state.h"
#include "sqlite/sqlite.h"

namespace data {

// The scope reduced to its kind and path field, as the location functions take it.
scope::ScopeLocation location_of(const request::DataScope& scope);

Result<ScopePaths> resolve_scope_paths(const request::DataScope& scope);
// The same, remembered by the session for the host path it was resolved from. Reusing it is
// safe because every request's lock step walks the store's folder chain again from "/"
// without following a link, and re-reads the database file's identity.
Result<ScopePaths> session_scope_paths(SessionState& session, const request::DataScope& scope);

struct ProjectContext {
  ProjectContext() = default;
  // A moved-from context holds no lease, so its drop releases nothing.
  ProjectContext(ProjectContext&& other) noexcept;
  ProjectContext& operator=(ProjectContext&&) = delete;
  // Closing on drop releases the project-open lease; close_project_context reports errors.
  ~ProjectContext();

  std::string database_path;
  std::optional<std::string> root;             // project: the database file's folder
  std::optional<std::string> sessions_folder;  // project and application stores
  std::optional<std::string> lease_folder;     // project and application stores
  std::optional<std::string> project_open_lease;
  sqlite::Connection connection;
  FileIdentity identity{};
  bool query_only = false;
  StoreKind kind = StoreKind::Project;
  // The statement that opens this connection's transactions when a caller asks for none.
  std::string begin_statement = "BEGIN DEFERRED";
  // A search index rebuild kept between requests (the scanner's job); empty until a job is
  // prepared, emptied when a rebuild takes it, dropped with the context.
  std::shared_ptr<void> pending_rebuild;
  // Set when a change committed its database side but not its file publication. Every command
  // whose plan recovers publications completes it first (it is found on disk, so a crash
  // loses nothing) and clears the mark; the actions on the store's files and leases, which
  // lock none of the publication's paths, leave it for the next such command.
  bool publication_recovery_due = false;
};

// Work a module does on every store this session opens, before the context is kept (the
// agent-session store finishes deletions a crash cut short). A failure fails the opening and
// the new context is dropped. Installed once, before requests run.
using StoreOpenedHook = Result<void> (*)(ProjectContext& context);
void set_store_opened_hook(StoreOpenedHook hook);

// The session's context for the scope, opened on first use. Only `open` passes the host's
// createIfMissing; everything else passes false.
Result<ProjectContext*> open_project_context(SessionState& session, const request::DataScope& scope,
                                             bool create_if_missing);
Result<ProjectContext*> open_project_context(SessionState& session, const request::DataScope& scope,
                                             const ScopePaths& paths, bool create_if_missing);
Result<ProjectContext> open_project_store(const request::DataScope& scope, bool create_if_missing);
// Closes the connection (its error is the result), then releases the lease.
Result<void> close_project_context(ProjectContext context);
// Closes and forgets the cached context when its database file was replaced or removed.
Result<void> drop_stale_project_context(SessionState& session, const std::string& store_key);
// drop_stale_project_context for the lock step of a run, which holds the store's lock: a kept
// context found current is noted in session.store_checked, for the handler's open that follows.
Result<void> check_kept_project_context(SessionState& session, const std::string& store_key);
// open_project_context as a handler's first step: when the lock step has just found the kept
// context current (check_kept_project_context, nothing run since), that check is the open's
// own; the note is used once. Otherwise open_project_context itself.
Result<ProjectContext*> open_checked_project_context(SessionState& session, const request::DataScope& scope,
                                                     const ScopePaths& paths);
Result<void> set_query_only(ProjectContext& context, bool on);
// Deletes "file_publications" rows whose publication is no longer pending on disk: such a
// row is a stale commit marker.
Result<void> purge_orphan_publication_rows(ProjectContext& context);
// The scope's store lock: the project workspace lock, or the lock beside the store file.
Result<command_locks::LockFile> lock_store(const request::DataScope& scope, command_locks::LockMode mode);
Result<command_locks::LockFile> lock_store(const request::DataScope& scope, const ScopePaths& paths,
                                           command_locks::LockMode mode);

}  // namespace data
