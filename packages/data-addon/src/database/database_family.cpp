// The scope is checked before anything else and the project is never opened here: the
// inspection and the recovery work on the files themselves, and "prepare" removes the
// project's context from the session before it looks at anything, so that after it the
// project is closed in this session whether or not there was something to recover.
#include "database/database_family.h"

#include <filesystem>

#include "base/project_files.h"
#include "decode/alternatives.h"
#include "request/family_action.h"
#include "session/family_registry.h"
#include "models/models.h"
#include "session/project_context.h"
#include "session/scope.h"
#include "session/session_state.h"
#include "locks/task_lease.h"

namespace data::database_family {

decode::DecodeResult<Action> deserialize_database_action(const json::Value& action) {
  return decode::from_value<Action>(action);
}

void register_decoder() {
  request::register_action_decoder(request::Family::Database, &decode::as<std::any, Action>, kOperations);
}

std::string lease_folder_of(const std::string& project_root) {
  return (std::filesystem::path(project_root) / project_files::kTaskLeasesFolder).string();
}

}  // namespace data::database_family

namespace data {
namespace {

using namespace database_family;

}  // namespace

Result<json::Value> run_database_action(SessionState& session, const request::DataScope& scope,
                                        const request::FamilyAction& family_action) {
  const auto* project = std::get_if<request::DataScope::Project>(&scope.value);
  if (!project) return fail(project_scope_required_error());
  Action action = TRY(family_action_as<Action>(family_action));
  // The store of a project scope is its "databasePath" itself; the key is its canonical form.
  const std::string& database_path = project->database_path;
  const std::string key =
      TRY(scope::canonical_store_path(location_of(scope)));
  auto cached = session.project_contexts.find(key);
  const std::string root = std::filesystem::path(database_path).parent_path().string();
  auto require_root = [&]() -> Result<void> {
    if (root.empty()) return fail(scope_invalid_error());
    return {};
  };

  return std::visit(
      [&](auto& op) -> Result<json::Value> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Inspect>) {
          return database::inspect_database_files(database_path);
        } else if constexpr (std::is_same_v<Op, PrepareInput>) {
          std::unique_ptr<ProjectContext> taken;
          if (cached != session.project_contexts.end()) {
            taken = std::move(cached->second);
            session.project_contexts.erase(cached);
          }
          // A context the recovery does not close is released when `taken` goes.
          auto close_taken = [&taken]() -> Result<void> {
            if (!taken) return {};
            auto context = std::move(taken);
            return close_project_context(std::move(*context));
          };
          TRY(database::recover_project_database(database_path, op, close_taken));
          json::Object reply;
          reply.insert("warnings", json::Value::array());
          return json::Value(std::move(reply));
        } else if constexpr (std::is_same_v<Op, ConfigurationInspect>) {
          ProjectContext* context = cached != session.project_contexts.end() ? cached->second.get() : nullptr;
          return models::read_project_embedding_model_of_file(database_path, context);
        } else if constexpr (std::is_same_v<Op, AppendAudit>) {
          TRY(require_root());
          TRY(database::append_health_audit(root, op.entry));
          return json::Value();
        } else if constexpr (std::is_same_v<Op, OpenAnywhere>) {
          TRY(require_root());
          return json::Value(TRY(task_lease::is_held(lease_folder_of(root), "project-open", "project")));
        } else if constexpr (std::is_same_v<Op, CheckpointRepositoryHold>) {
          TRY(require_root());
          return json::Value(TRY(task_lease::hold_repository(lease_folder_of(root), op.exclusive)));
        } else {
          static_assert(std::is_same_v<Op, CheckpointRepositoryRelease>);
          TRY(task_lease::release_repository_hold(op.hold_id));
          return json::Value();
        }
      },
      action.value);
}

namespace database_family {
namespace {

// Actions that work on the files and leases themselves and take no command lock.
Result<CommandPlan> plan(const request::FamilyAction& family_action, const request::DataScope&) {
  Action action = TRY(family_action_as<Action>(family_action));
  CommandPlan plan;
  plan.needs_context = false;
  plan.recovers_publications = false;
  plan.takes_locks = !(std::holds_alternative<Inspect>(action.value) ||
                       std::holds_alternative<ConfigurationInspect>(action.value) ||
                       std::holds_alternative<CheckpointRepositoryHold>(action.value) ||
                       std::holds_alternative<CheckpointRepositoryRelease>(action.value));
  // No workspace: no project-open lease can be held anywhere.
  if (std::holds_alternative<OpenAnywhere>(action.value)) plan.answer_without_workspace = json::Value(false);
  return plan;
}

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Database);
  family = FamilyDescriptor{};
  family.check_scope = &any_scope;
  family.plan = &plan;
  family.on_request = [](const RunRequest& request) {
    return run_database_action(request.session, request.scope, request.action);
  };
}

}  // namespace database_family

}  // namespace data
