// The project family's dispatcher: runs one operation that needs only the project store on an
// opened project, in the transaction frame every such operation shares. The frame begins with
// the connection's own statement, commits only when the operation succeeded, and returns the
// value only after the commit; any failure, a failing COMMIT included, rolls back, so nothing
// of a failed operation (nor of a soft refusal) remains in the database.
#pragma once

#include <functional>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"
#include "project/project_inputs.h"
#include "session/project_context.h"

namespace data::project {

inline constexpr auto kCompositeActionRequired = error_codes::kCompositeActionRequired;

// What an operation run inside the frame answers: its value, and whether what it wrote stays.
struct Outcome {
  json::Value value;
  bool keep = true;
};

// {"ok": false, "errorCode": code}: declines a change for a reason the caller can act on. It
// travels as a success value; what the operation had written is rolled back.
Outcome soft_refusal(std::string_view code);

// Runs `work` inside one transaction on the project connection.
Result<json::Value> in_transaction(ProjectContext& context, const std::function<Result<Outcome>()>& work);

// The author evidence sync (the "syncAuthorEvidence" operation) reads the project's documents,
// plotline and outline, whose modules sit beside this one; its module installs it here, and
// until then the operation is not built. It runs inside the dispatcher's transaction frame
// with the project connection, the project root and the run's start time.
using AuthorEvidenceSync = Result<json::Value> (*)(sqlite::Connection& connection, const std::string& root, int64_t now);
void install_author_evidence_sync(AuthorEvidenceSync sync);
bool author_evidence_sync_installed();

// One operation of the family that needs only the project store. A composite operation (one
// that also works on the vector store) is refused with "local_data_composite_action_required"
// and touches nothing.
Result<json::Value> dispatch_project(ProjectContext& context, Action action);

}  // namespace data::project
