#include "project/project_family.h"

#include "project/project_dispatch.h"
#include "project/project_inputs.h"
#include "request/family_action.h"
#include "session/family_registry.h"

namespace data::project {
namespace {

// The operations this build serves.
bool is_built(Op op) {
  switch (op) {
    case Op::Stats:
    case Op::TimelineQuery:
    case Op::EvidenceChunks:
    case Op::GraphQuery:
    case Op::GraphUpsert:
    case Op::DigestQuery:
      return true;
    case Op::SyncAuthorEvidence:
      return false;
    default:
      return !is_composite(op);
  }
}

Result<CommandPlan> plan(const request::FamilyAction& family_action, const request::DataScope&) {
  const Action action = TRY(family_action_as<Action>(family_action));
  if (!is_built(action.op())) return fail(unsupported_operation("project", action.name()));
  CommandPlan plan;
  plan.shared_read = action.op() == Op::Stats;
  return plan;
}

Result<json::Value> run(ProjectContext& context, const request::DataScope&, const request::FamilyAction& family_action) {
  Action action = TRY(family_action_as<Action>(family_action));
  return dispatch_project(context, std::move(action));
}

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Project);
  family = FamilyDescriptor{};
  family.check_scope = &require_project_scope;
  family.plan = &plan;
  family.on_context = &run;
}

}  // namespace data::project
