// Every command passes through run_command. Scope checks come before any lock is taken,
// so a refused request creates nothing; locks are released when the run ends, whatever
// its outcome (they are owned by guards on this frame).
#include "command/dispatch.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/cancel.h"
#include "base/data_error.h"
#include "base/project_files.h"
#include "file_write/probe.h"
#include "session/command_lock_plans.h"
#include "session/root_check.h"
#include "session/project_context.h"
#include "scanner/scanner.h"
#include "store/database.h"
#include "vector/vector_action.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data {
namespace {

using request::Command;
using request::DataScope;
using request::Family;

using request::is_project;
using request::is_vectors;

RunOutcome close_all(SessionState& session) {
  session.vector_contexts.clear();
  command_locks::close_kept_lock_files();
  json::Array failures;
  auto contexts = std::move(session.project_contexts);
  session.project_contexts.clear();
  for (auto& [key, context] : contexts) {
    if (auto closed = close_project_context(std::move(*context)); !closed) {
      failures.push_back(closed.error().to_value());
    }
  }
  if (failures.empty()) return json::Value();
  json::Object details;
  details.insert("failures", json::Value(std::move(failures)));
  return std::unexpected(DataError(std::string(error_codes::kCloseFailed), std::nullopt, json::Value(std::move(details))));
}

RunOutcome close_scope(SessionState& session, const ScopePaths& paths) {
  vector::close_vector_context(session, paths.store_key);
  command_locks::close_kept_lock_files();
  auto found = session.project_contexts.find(paths.store_key);
  if (found == session.project_contexts.end()) return json::Value();
  auto context = std::move(found->second);
  session.project_contexts.erase(found);
  TRY(close_project_context(std::move(*context)));
  return json::Value();
}

// An action whose family has no handler in this build is refused before anything is
// locked or created.
DataError unsupported(const request::Command& command) {
  auto family = command.family();
  return unsupported_operation(family ? request::family_name(*family) : std::string_view(),
                               command.action() ? operation_name_of(*command.action()) : std::string_view());
}

RunOutcome route(SessionState& session, const DataScope& scope, const ScopePaths& paths, const Command& command,
                 const CommandPlan& plan) {
  if (const auto* open = std::get_if<Command::Open>(&command.value)) {
    if (is_vectors(scope)) {
      // Opening a store creates its chunk table; "createIfMissing" plays no part.
      const auto& vectors = std::get<DataScope::Vectors>(scope.value);
      VectorContext* context = TRY(vector::open_vector_context(session, vectors, paths.store_key));
      return vector::run_vector_operation_to_json(*context, vector::Initialize{});
    }
    TRY(open_project_context(session, scope, paths, open->create_if_missing));
    return json::Value();
  }
  if (std::holds_alternative<Command::Close>(command.value)) return close_scope(session, paths);
  const FamilyDescriptor& family = family_descriptor(*command.family());
  RunRequest request{session, scope, paths, *command.action(), plan};
  if (family.on_request) return family.on_request(request);
  if (family.on_context) return run_on_context(family.on_context, request);
  return fail(unsupported(command));
}

// Path checks of a project scope that need no lock: the host's path is valid, and the
// database file (when present) and its companions are regular single-link files. They run
// before the lock step so that a refused request leaves nothing behind. `open` with
// createIfMissing creates the missing project folder (mode 0700) here, before the lock
// step needs it. Answers the identity of the database file when it is there.
// `held_root`: the descriptor of the project root this run holds for its walks, or -1.
Result<std::optional<FileIdentity>> check_project_paths(const DataScope& scope, const Command& command,
                                                        int held_root) {
  if (!is_project(scope)) return std::optional<FileIdentity>();
  const std::string& path = std::get<DataScope::Project>(scope.value).database_path;
  std::filesystem::path database(path);
  if (database.parent_path().empty() || !database.has_filename()) return fail(scope_invalid_error());
  const auto* open = std::get_if<Command::Open>(&command.value);
  bool create = open != nullptr && open->create_if_missing;
  if (create) TRY(file_write::create_private_dirs(database.parent_path().string(), true));
  // A missing file (or folder) is fine here; opening decides what it means.
  return database::check_database_companions_and_identity(database, held_root);
}

// A project whose database file is missing is not opened by a command that may not create
// it: the answer comes before the lock step, which would create the workspace, its lock file
// and the project-open lease. None when the command runs. `database_seen`: the database file
// the path checks just found in its real folder chain, which answers both checks below.
Result<std::optional<json::Value>> answer_for_absent_project(const DataScope& scope, const Command& command,
                                                             const CommandPlan& plan,
                                                             const std::optional<FileIdentity>& database_seen) {
  using Answer = std::optional<json::Value>;
  if (!is_project(scope)) return Answer();
  std::filesystem::path database(std::get<DataScope::Project>(scope.value).database_path);
  if (plan.answer_without_workspace) {
    auto workspace = TRY(file_write::probe_identity((database.parent_path() / project_files::kWorkspaceRoot).string()));
    if (!workspace) return Answer(*plan.answer_without_workspace);
    return Answer();
  }
  const auto* open = std::get_if<Command::Open>(&command.value);
  const bool needs_existing = open ? !open->create_if_missing : plan.needs_context;
  if (!needs_existing || database_seen) return Answer();
  if (!TRY(file_write::check_ancestors(database.string()))) return fail("project_database_file_missing");
  if (!TRY(file_write::regular_file_identity(database.string()))) return fail("project_database_file_missing");
  return Answer();
}

// ---- Staged search index rebuild ----------------------------------------------------------

// The scanner request of a source -> scanner -> rebuildSearch command, nullptr otherwise.
const source::ScannerRequest* rebuild_search_request(const Command& command) {
  if (command.family() != Family::Source) return nullptr;
  const source::SourceAction* action = source::source_action_of(*command.action());
  if (action == nullptr || action->operation != source::Operation::Scanner) return nullptr;
  const auto* request = action->input_as<source::ScannerRequest>();
  if (request == nullptr) return nullptr;
  const auto* typed = std::any_cast<scanner::Action>(&request->action.decoded);
  if (typed == nullptr || !std::holds_alternative<scanner::RebuildSearchAction>(*typed)) return nullptr;
  return request;
}

// A request for one internal rebuild step, with the scope of the rebuild request.
request::Request internal_scanner_request(const DataScope& scope, const std::string& locale, std::string_view name,
                                          scanner::Action step) {
  source::NestedAction nested;
  nested.index = source::NestedAction::kInternal;
  nested.name = name;
  nested.decoded = std::move(step);
  source::SourceAction action{source::Operation::Scanner,
                              source::SourceInput(std::in_place_type<source::ScannerRequest>,
                                                  source::ScannerRequest{locale, std::move(nested)})};
  request::Command::Source family;
  family.action.generic = source::generic_form(action);
  family.action.decoded = std::move(action);
  request::Request out;
  out.scope = scope;
  out.command.value = std::move(family);
  return out;
}

// Before the rebuild request runs: the job is prepared and kept in the project's context,
// its documents are read ahead outside any transaction, and then one short step after
// another runs, each as a request of its own with its own locks. The rebuild request then
// finishes with what is left of the kept job.
Result<void> run_staged_rebuild(SessionState& session, const DataScope& scope, const ScopePaths& paths,
                                const source::ScannerRequest& rebuild) {
  const auto& selection = std::get<scanner::RebuildSearchAction>(std::any_cast<const scanner::Action&>(
      rebuild.action.decoded));
  TRY(run_command(session, internal_scanner_request(scope, rebuild.locale, "prepareRebuild",
                                                    scanner::PrepareRebuildAction{selection.scope})));
  session.shared_read_used = false;
  if (auto found = session.project_contexts.find(paths.store_key); found != session.project_contexts.end()) {
    ProjectContext& context = *found->second;
    if (scanner::SearchRebuildJob* job = scanner::kept_rebuild_job(context); job && context.root)
      TRY(scanner::prefetch_rebuild_documents(*context.root, *job));
  }
  for (;;) {
    TRY(cancel::check_canceled());
    json::Value more = TRY(run_command(session, internal_scanner_request(scope, rebuild.locale, "rebuildStep",
                                                                         scanner::RebuildStepAction{})));
    if (more != json::Value(true)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  session.shared_read_used = false;
  return {};
}

}  // namespace

Result<CommandPlan> plan_command(const Command& command, const DataScope& scope) {
  if (std::holds_alternative<Command::Open>(command.value)) return CommandPlan{};
  if (std::holds_alternative<Command::Close>(command.value)) {
    CommandPlan plan;
    // Closing closes the context itself and must not open or repair the store first.
    plan.needs_context = false;
    plan.drops_stale_context = false;
    plan.recovers_publications = false;
    return plan;
  }
  const FamilyDescriptor& family = family_descriptor(*command.family());
  if (family.plan == nullptr) return CommandPlan{};
  return family.plan(*command.action(), scope);
}

Result<void> attach_vector_payload(request::Request& request, std::span<const float> embeddings) {
  if (request.command.family() != request::Family::Vector || !request.scope || !is_vectors(*request.scope)) {
    return fail(invalid_request_data_error());
  }
  // The payload is cut into the decoded action before anything is routed.
  return vector::attach_vectors(*request.command.action(), std::get<DataScope::Vectors>(request.scope->value),
                                embeddings);
}

RunOutcome run_command(SessionState& session, request::Request req) {
  session.shared_read_used = false;
  session.store_checked.clear();
  const Command& command = req.command;
  if (std::holds_alternative<Command::CloseAll>(command.value)) {
    if (req.scope) return fail(invalid_request_data_error());
    return close_all(session);
  }
  auto family_id = command.family();
  const FamilyDescriptor* family = family_id ? &family_descriptor(*family_id) : nullptr;
  const request::FamilyAction* action = command.action();

  // 1. Actions served on their input alone.
  if (family && family->is_scope_free && family->is_scope_free(*action)) {
    if (req.scope) return fail(invalid_request_data_error());
    if (!family->on_plain) return fail(unsupported(command));
    return family->on_plain(*action);
  }

  // 2. The scope, its locations and the paths under it, checked before anything is locked.
  if (!req.scope) return fail(error_codes::kScopeRequired);
  const DataScope& scope = *req.scope;
  if (family && family->check_scope) TRY(family->check_scope(scope, *action));
  // A vectors scope is checked whole before any folder is made for it.
  if (is_vectors(scope) && std::holds_alternative<Command::Open>(command.value)) {
    TRY(vector::check_vectors_scope(std::get<DataScope::Vectors>(scope.value)));
  }
  ScopePaths paths = TRY(session_scope_paths(session, scope));
  // Every walk of a folder under the project root starts from the root's folder for the rest
  // of the run, checked once here. Not before an open that may create the root, and not
  // around a staged rebuild, whose steps run (and check the root) as requests of their own.
  std::optional<file_write::RootWalkScope> root_walks;
  // The held root's descriptor while this run's scope is the one holding it (a scope opened
  // inside another holds nothing and closes the descriptor it was given), else -1.
  int held_root = -1;
  auto hold_root = [&] {
    if (root_walks || !paths.root) return;
    auto dir = checked_root_folder(*paths.root);
    if (!dir) return;
    const bool held_before = file_write::held_root_path(*paths.root).has_value();
    const int fd = dir->get();
    root_walks.emplace(*paths.root, std::move(*dir));
    if (!held_before && file_write::held_root_path(*paths.root)) held_root = fd;
  };
  const source::ScannerRequest* rebuild =
      !session.exclusive_retry && is_project(scope) ? rebuild_search_request(command) : nullptr;
  const auto* open = std::get_if<Command::Open>(&command.value);
  if (rebuild == nullptr && !(open != nullptr && open->create_if_missing)) hold_root();
  const std::optional<FileIdentity> database_seen = TRY(check_project_paths(scope, command, held_root));
  if (family && !family->built()) return fail(unsupported(command));
  if (rebuild != nullptr) TRY(run_staged_rebuild(session, scope, paths, *rebuild));
  hold_root();

  // 3. The plan; a project that is not there is answered now; then the locks.
  CommandPlan plan = TRY(plan_command(command, scope));
  if (auto answer = TRY(answer_for_absent_project(scope, command, plan, database_seen))) return std::move(*answer);
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  auto shared = TRY(acquire_shared_read(session, scope, paths, plan));
  session.lock_wait += Clock::now() - started;
  std::optional<CommandLocks> exclusive;
  if (shared) {
    TRY(cancel::check_canceled());
    if (auto found = session.project_contexts.find(shared->store_key()); found != session.project_contexts.end()) {
      TRY(set_query_only(*found->second, true));
    }
    session.shared_read_used = true;
  } else {
    started = Clock::now();
    auto locks = acquire_command_locks(scope, paths, plan);
    if (!locks) return fail(command_locks::map_lock_error(std::move(locks).error()));
    session.lock_wait += Clock::now() - started;
    exclusive = std::move(*locks);
    TRY(cancel::check_canceled());
    // 4. The session's contexts brought up to date, the project's publications finished.
    TRY(prepare_contexts_for_command(session, scope, paths, plan, &*exclusive));
    // A vectors scope keeps its vector folder locks; the project's store lock it shares is
    // released so that project commands are not held up by chunk store work.
    // An action that works in the project's store keeps that lock.
    if (is_vectors(scope) && !plan.project_store) {
      exclusive->store.reset();
      session.store_checked.clear();
    }
  }

  // 5. The handler.
  return route(session, scope, paths, command, plan);
}

}  // namespace data
