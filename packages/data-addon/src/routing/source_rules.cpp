// The plan of a source action, read from the rules of its operation's descriptor; the rules
// themselves live with their owners.
#include "routing/source_rules.h"

#include "routing/source_operations.h"

namespace data::source {

const OperationRules& rules_of(Operation operation) { return *source_operation(operation).rules; }

void check_operation_rules() { (void)source_operation(Operation::Audio); }

CommandPlan plan_of(const SourceAction& action) {
  const OperationRules& rules = rules_of(action.operation);
  CommandPlan plan;
  plan.needs_context = rules.needs_store(action);
  plan.shared_read = rules.shared_read(action);
  plan.locks_project_vectors = rules.locks_project_vectors(action);
  plan.locks_all_rebuilds = rules.locks_all_rebuilds(action);
  return plan;
}

}  // namespace data::source
