// The plan of a source action, read from its operation's rules (session/source_operation_rules.h),
// which each owner module describes in its operation's descriptor next to its handlers; the
// list of descriptors (routing/source_operations.cpp) only lists the owners.
#pragma once

#include "request/source_action.h"
#include "session/family_registry.h"
#include "session/source_operation_rules.h"

namespace data::source {

const OperationRules& rules_of(Operation operation);

// Fails loudly at start-up (after every owner registered) when an operation has no rule set
// or more than one: a routing table that drifted from its owners is a build fault.
void check_operation_rules();

// The source family's plan of one decoded action.
CommandPlan plan_of(const SourceAction& action);

}  // namespace data::source
