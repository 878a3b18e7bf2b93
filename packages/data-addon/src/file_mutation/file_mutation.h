// The fileMutation source operation: eighteen operations on document files and the project
// settings. `execute` runs one on an opened project (the door every writer of an existing
// document goes through); the seven that need no project database also run on the project
// root alone (`inspect_project`, settings.h), which is how the router sends them.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "file_mutation/input.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation.h"

namespace data::file_mutation {

inline constexpr auto kProjectScopeRequired = error_codes::kProjectScopeRequired;

Result<json::Value> execute(ProjectContext& context, const Action& action);

// The handlers of the source route: with the opened project, and with the project root alone.
Result<json::Value> run_with_store(ProjectContext& context, const source::SourceAction& action);
Result<json::Value> run_without_store(const std::string& root, const source::SourceAction& action);


// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::file_mutation
