// What the command runner knows of a family: one descriptor per family, filled in by the
// module that owns the family when the module table is installed. The runner reads nothing
// else to decide a command's scope, whether it opens the store, whether it may run under
// shared read, which folders it locks and which handler serves it; a family without a
// handler is refused with "local_data_unsupported_operation" before anything is locked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "session/project_context.h"
#include "session/session_state.h"

namespace data {

inline constexpr auto kUnsupportedOperation = error_codes::kUnsupportedOperation;

// What one decoded action needs of the runner. Computed once per request by the family's
// planner, before any lock is taken.
struct CommandPlan {
  // Opens the scope's store before the handler runs.
  bool needs_context = true;
  // May run under the shared-read plan (a reading action; a write is refused and retried).
  bool shared_read = false;
  // Takes the store lock at all (the database family's inspections and repository holds
  // work on the files and leases themselves).
  bool takes_locks = true;
  // Completes or rolls back the project's unfinished publications first. Off for actions
  // that must see a store as it is (the database family, a session log health check).
  bool recovers_publications = true;
  // Drops the session's context of the store when the file under it was replaced (off for
  // `close`, which closes that context itself).
  bool drops_stale_context = true;
  // Vector folders locked with the store: the project's live vector store, every rebuild
  // staging folder, and any further folders the action names.
  bool locks_project_vectors = false;
  bool locks_all_rebuilds = false;
  std::vector<std::string> vector_folders;
  // The project store a vectors-scope action works in (the project its input's databasePath
  // names): its store lock stays held while the action runs, and a shared-read grant is
  // taken on it, with the vectors directory as the grant's one vector folder.
  std::optional<request::DataScope> project_store;
  // The reply when the project has no workspace yet: there is nothing to find, and the
  // lock step would create one.
  std::optional<json::Value> answer_without_workspace;
};

// Everything a handler may need about the request it serves.
struct RunRequest {
  SessionState& session;
  const request::DataScope& scope;
  const ScopePaths& paths;
  const request::FamilyAction& action;
  const CommandPlan& plan;
};

struct FamilyDescriptor {
  // The scope the action needs, checked before any lock or store is touched.
  using ScopeRule = Result<void> (*)(const request::DataScope& scope, const request::FamilyAction& action);
  // The action's plan for its (already checked) scope.
  using Planner = Result<CommandPlan> (*)(const request::FamilyAction& action, const request::DataScope& scope);
  // Handlers: on the scope's opened store, or with the whole request (families that open
  // stores themselves or choose by action), or on the input alone (scope-free actions).
  using ContextHandler = std::function<Result<json::Value>(ProjectContext&, const request::DataScope&,
                                                           const request::FamilyAction&)>;
  using RequestHandler = std::function<Result<json::Value>(const RunRequest&)>;
  using PlainHandler = std::function<Result<json::Value>(const request::FamilyAction&)>;

  // Actions served on their input alone: the request must then carry no scope.
  using ScopeFreeTest = bool (*)(const request::FamilyAction& action);

  ScopeFreeTest is_scope_free = nullptr;
  ScopeRule check_scope = nullptr;
  Planner plan = nullptr;
  ContextHandler on_context;
  RequestHandler on_request;
  PlainHandler on_plain;

  bool built() const { return on_context || on_request || on_plain; }
};

// The process-wide descriptors, one per family. Filled before requests run (module load, or
// a test's set-up); requests only read them.
FamilyDescriptor& family_descriptor(request::Family family);

// "the operation <family>.<operation> is not available in this build".
DataError unsupported_operation(std::string_view family, std::string_view operation);
// The operation name of a family action ("" when it has none).
std::string_view operation_name_of(const request::FamilyAction& action);

// Scope rules shared by several families.
Result<void> require_project_scope(const request::DataScope& scope, const request::FamilyAction& action);
Result<void> any_scope(const request::DataScope& scope, const request::FamilyAction& action);

// Runs a context handler: opens the scope's store (once per session) and calls it.
Result<json::Value> run_on_context(const FamilyDescriptor::ContextHandler& handler, const RunRequest& request);

}  // namespace data
