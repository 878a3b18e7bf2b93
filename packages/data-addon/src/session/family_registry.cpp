// The family descriptor table and the small pieces every family uses: the unsupported
// operation error, an action's operation name, the two scope rules and the context handler run.
#include "session/family_registry.h"

#include <array>

namespace data {

FamilyDescriptor& family_descriptor(request::Family family) {
  static std::array<FamilyDescriptor, 7> descriptors;
  return descriptors[static_cast<size_t>(family)];
}

DataError unsupported_operation(std::string_view family, std::string_view operation) {
  std::string what(family);
  if (!operation.empty()) what += "." + std::string(operation);
  return DataError(std::string(kUnsupportedOperation), "the operation " + what + " is not available in this build");
}

std::string_view operation_name_of(const request::FamilyAction& action) {
  const json::Value* op = action.generic.get("operation");
  if (op == nullptr || !op->as_string()) return {};
  return *op->as_string();
}

Result<void> require_project_scope(const request::DataScope& scope, const request::FamilyAction&) {
  if (!std::holds_alternative<request::DataScope::Project>(scope.value)) return fail(project_scope_required_error());
  return {};
}

Result<void> any_scope(const request::DataScope&, const request::FamilyAction&) { return {}; }

Result<json::Value> run_on_context(const FamilyDescriptor::ContextHandler& handler, const RunRequest& request) {
  ProjectContext* context = TRY(open_checked_project_context(request.session, request.scope, request.paths));
  return handler(*context, request.scope, request.action);
}

}  // namespace data
