// One descriptor per source operation: whether an action runs on its input alone, whether
// it needs the opened store, whether it may run under shared read, and which vector folders
// it locks. Every rule reads the decoded action, so every accepted spelling of a name, a
// position or a single-key tag plans and routes the same way. Handlers are installed in the
// router's slots by the modules that serve the operations.
#pragma once

#include "request/source_action.h"
#include "session/family_registry.h"

namespace data::source {

struct OperationRules {
  using Test = bool (*)(const SourceAction&);
  Operation operation;
  Test plain;        // served from the input alone: no scope, no lock, no store
  Test needs_store;  // travels with the opened project store
  Test shared_read;  // a read that may run under the shared-read plan
  Test locks_project_vectors;  // writes or removes chunks of the project's vector store
  Test locks_all_rebuilds;     // may replace the vector store under a rebuild
};

const OperationRules& rules_of(Operation operation);

// The source family's plan of one decoded action.
CommandPlan plan_of(const SourceAction& action);

}  // namespace data::source
