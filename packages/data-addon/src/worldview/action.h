// The worldview action of the source family: reading the maps, the first config, the section
// reset, one map mutation (from the editor or, guarded by expectations, from the agent), the
// rewrite of a lost sidecar, image installation and the listing of quarantined sidecars.
// Every write is one publication; reads build everything in memory and write nothing.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "request/source_action.h"
#include "session/source_operation.h"
#include "worldview/action_input.h"

namespace data {
struct ProjectContext;
}

namespace data::worldview {

// Runs one decoded action; `context` is null when the project was not opened with its store.
Result<json::Value> run_action(const std::string& project_root, ProjectContext* context, const Action& action);


// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::worldview
