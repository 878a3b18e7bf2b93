#include "agent_session/session_family.h"

#include "session/family_registry.h"

namespace data::agent_session {
namespace {

constexpr std::string_view kHealthInspect = "healthInspect";

Result<void> check_scope(const request::DataScope& scope, const request::FamilyAction& action) {
  const bool project = std::holds_alternative<request::DataScope::Project>(scope.value);
  if (operation_name_of(action) == kHealthInspect) {
    if (!project) return fail(project_scope_required_error());
  } else if (!project && !std::holds_alternative<request::DataScope::Application>(scope.value)) {
    return fail("local_data_session_scope_required");
  }
  return {};
}

Result<CommandPlan> plan(const request::FamilyAction& action, const request::DataScope&) {
  std::string_view op = operation_name_of(action);
  CommandPlan plan;
  plan.shared_read = op == "list" || op == "read" || op == kHealthInspect;
  plan.needs_context = op != kHealthInspect;
  plan.recovers_publications = op != kHealthInspect;
  return plan;
}

}  // namespace

void install_family() {
  FamilyDescriptor& family = family_descriptor(request::Family::Session);
  family = FamilyDescriptor{};
  family.check_scope = &check_scope;
  family.plan = &plan;
}

}  // namespace data::agent_session
