// The author's own prompt skills: packages in a library root that may stand in for one of
// the host's system skills, and the bindings that say which one is in force. Every
// operation builds the author state first (repairing stale targets and bindings on disk),
// compares it with what the host last saw, and answers with the state after its change.
#pragma once

#include "json/value.h"
#include "lib/error_code.h"
#include "lib/tool_library.h"

namespace library {

Result<fw::json::Value> run_author_operation(const ToolRequest& request);

}  // namespace library
