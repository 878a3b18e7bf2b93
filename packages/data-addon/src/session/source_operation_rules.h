// The plan rules of each source operation, described once, by the module that serves the
// operation: whether an action runs on its input alone, whether it needs the opened store,
// whether it may run under shared read, and which vector folders it locks. Every rule reads
// the decoded action, so every accepted spelling of a name, a position or a single-key tag
// plans and routes the same way. An owner module defines the rules of the operations it
// serves in their descriptors (session/source_operation.h), next to its handlers; the routing
// lists the descriptors and checks at start-up that every operation has exactly one.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "request/source_action.h"

namespace data::source {

struct OperationRules {
  using Test = bool (*)(const SourceAction&);
  Operation operation;
  Test plain;                  // served from the input alone: no scope, no lock, no store
  Test needs_store;            // travels with the opened project store
  Test shared_read;            // a read that may run under the shared-read plan
  Test locks_project_vectors;  // writes or removes chunks of the project's vector store
  Test locks_all_rebuilds;     // may replace the vector store under a rebuild
};

namespace rule {
inline bool always(const SourceAction&) { return true; }
inline bool never(const SourceAction&) { return false; }
// Whether the action's nested operation is one of `names`.
inline bool named(const SourceAction& action, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), action.nested_name()) != names.end();
}
}  // namespace rule

}  // namespace data::source
