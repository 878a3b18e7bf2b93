// The referenceIdentities action: reading a work's identities (also without the project
// database), the listings and summaries, and the mutating operations (create, update, merge,
// delete, clear, write, clearCheckpoint, edits). A mutating operation is one database
// transaction bound to one publication: both take effect together or not at all, and a soft
// answer ({"ok":false,"errorCode":...}) leaves nothing behind.
#pragma once

#include <functional>
#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "references/identity_inputs.h"
#include "request/source_action.h"
#include "session/project_context.h"
#include "session/source_operation.h"

namespace data::reference_identities {

inline constexpr size_t kMaxEdits = 100000;

// "identity-" and the first 24 hex digits of SHA-256 of a fresh random UUID, not yet used by
// any of the identities.
std::string new_identity_id(const json::Value& identities);

// The read path: only `read`, answered from the artifact (repaired on disk when needed).
Result<json::Value> run_read(const std::string& project_root, const Action& action);
// Every other operation, with the opened project.
Result<json::Value> run_with_project(ProjectContext& context, const Action& action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_identities
