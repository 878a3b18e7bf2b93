#include "vector/vector_family.h"

#include "session/family_registry.h"

namespace data::vector {
namespace {

bool is_reference_window_operation(std::string_view operation) {
  return operation == "commitReferenceWindows" || operation == "finalizeReferenceWindows" ||
         operation == "inspectReferenceWindows" || operation == "planReferenceWindows";
}

Result<void> check_scope(const request::DataScope& scope, const request::FamilyAction& action) {
  if (!is_reference_window_operation(operation_name_of(action)) &&
      !std::holds_alternative<request::DataScope::Vectors>(scope.value)) {
    return fail("local_data_vector_scope_required");
  }
  return {};
}

Result<CommandPlan> plan(const request::FamilyAction&, const request::DataScope&) { return CommandPlan{}; }

}  // namespace

void install_family() {
  FamilyDescriptor& family = family_descriptor(request::Family::Vector);
  family = FamilyDescriptor{};
  family.check_scope = &check_scope;
  family.plan = &plan;
}

}  // namespace data::vector
