#include "project/project_family.h"

#include "session/family_registry.h"

namespace data::project {
namespace {

Result<CommandPlan> plan(const request::FamilyAction& action, const request::DataScope&) {
  CommandPlan plan;
  plan.shared_read = operation_name_of(action) == "stats";
  return plan;
}

}  // namespace

void install_family() {
  FamilyDescriptor& family = family_descriptor(request::Family::Project);
  family = FamilyDescriptor{};
  family.check_scope = &require_project_scope;
  family.plan = &plan;
}

}  // namespace data::project
