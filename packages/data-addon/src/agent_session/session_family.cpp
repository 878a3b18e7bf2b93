// The session family's descriptor: scope rule, plan and handler, and the store-opened step.
// healthInspect alone runs without opening the store.
#include "agent_session/session_family.h"

#include <filesystem>

#include "agent_session/session_dispatch.h"
#include "agent_session/session_health.h"
#include "agent_session/session_requests.h"
#include "base/data_error.h"
#include "request/family_action.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::agent_session {
namespace {

constexpr std::string_view kHealthInspect = "healthInspect";

Result<void> check_scope(const request::DataScope& scope, const request::FamilyAction& action) {
  const bool project = std::holds_alternative<request::DataScope::Project>(scope.value);
  if (operation_name_of(action) == kHealthInspect) {
    if (!project) return fail(project_scope_required_error());
  } else if (!project && !std::holds_alternative<request::DataScope::Application>(scope.value)) {
    return fail(error_codes::kSessionScopeRequired);
  }
  return {};
}

Result<CommandPlan> plan(const request::FamilyAction& family_action, const request::DataScope&) {
  Action action = TRY(family_action_as<Action>(family_action));
  CommandPlan plan;
  if (action.op() == Op::HealthInspect) {
    // The inspection reads the files and rows as they are: no store lock (whose file would
    // have to be created), no opening, no publication recovery.
    plan.takes_locks = false;
    plan.needs_context = false;
    plan.recovers_publications = false;
    return plan;
  }
  plan.shared_read = action.op() == Op::List || action.op() == Op::Read;
  return plan;
}

// healthInspect works on the files as they are: the project's connection is used only when
// this session already has it open.
Result<json::Value> inspect(const RunRequest& request) {
  if (!request.paths.root) return fail(error_codes::kScopeInvalid);
  auto found = request.session.project_contexts.find(request.paths.store_key);
  sqlite::Connection* connection =
      found != request.session.project_contexts.end() ? &found->second->connection : nullptr;
  return inspect_health(request.paths.store_key, *request.paths.root, connection);
}

Result<json::Value> run(const RunRequest& request) {
  const Action action = TRY(family_action_as<Action>(request.action));
  if (action.op() == Op::HealthInspect) return inspect(request);
  return run_on_context(
      [&action](ProjectContext& context, const request::DataScope&, const request::FamilyAction&) {
        return dispatch(context, action);
      },
      request);
}

Result<void> on_store_opened(ProjectContext& context) { return recover_pending_log_deletes(context); }

}  // namespace

void install_family() {
  register_decoder();
  set_store_opened_hook(&on_store_opened);
  FamilyDescriptor& family = family_descriptor(request::Family::Session);
  family = FamilyDescriptor{};
  family.check_scope = &check_scope;
  family.plan = &plan;
  family.on_request = &run;
}

}  // namespace data::agent_session
