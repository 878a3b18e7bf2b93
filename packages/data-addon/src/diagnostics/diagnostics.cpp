// The diagnostics family: each action runs on the diagnostics store of the profile scope.
#include "diagnostics/diagnostics.h"

#include "base/data_error.h"
#include "request/family_action.h"
#include "session/family_registry.h"
#include "session/project_context.h"

namespace data::diagnostics {

Result<json::Value> dispatch(ProjectContext& context, const request::FamilyAction& family_action) {
  Action action = TRY(family_action_as<Action>(family_action));
  // The kind of the opened store is checked here, the requested scope in
  // require_diagnostics_scope; both refuse with the same code.
  if (context.kind != StoreKind::Diagnostics) return fail(error_codes::kDiagnosticsScopeRequired);
  return std::visit(
      [&](const auto& op) -> Result<json::Value> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Record>) {
          return insert(context.connection, op);
        } else if constexpr (std::is_same_v<Op, Now>) {
          return prune(context.connection, op.now);
        } else {
          // The last branch stands for Summary, the one alternative left; a new alternative in
          // Action would land here and fail to compile unless it had both now and range_days.
          return summary(context.connection, op.now, op.range_days);
        }
      },
      action.value);
}

namespace {

Result<void> require_diagnostics_scope(const request::DataScope& scope, const request::FamilyAction&) {
  if (!std::holds_alternative<request::DataScope::Diagnostics>(scope.value)) {
    return fail(error_codes::kDiagnosticsScopeRequired);
  }
  return {};
}

// Ignores both arguments, so insert, prune and summary all get the same default plan.
Result<CommandPlan> plan(const request::FamilyAction&, const request::DataScope&) { return CommandPlan{}; }

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Diagnostics);
  // Starting from a fresh descriptor drops whatever was set before, so a repeated install ends
  // with the same three callbacks.
  family = FamilyDescriptor{};
  family.check_scope = &require_diagnostics_scope;
  family.plan = &plan;
  family.on_context = [](ProjectContext& context, const request::DataScope&, const request::FamilyAction& action) {
    return dispatch(context, action);
  };
}

}  // namespace data::diagnostics
