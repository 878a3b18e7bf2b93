// The plan of a source action, read from its operation's rules (session/source_operation_rules.h).
// The rules of operations whose owner modules are not built yet are kept here; an owner
// registers its own and its rows leave this table.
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
