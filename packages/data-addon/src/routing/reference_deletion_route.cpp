// The command level's referenceWork delete and clearWorks, in the order the header gives:
// the prepared hash checked first, so nothing is removed for a stale prepare.
#include "routing/reference_deletion_route.h"

#include "base/ids.h"
#include "reference_work/work_actions.h"
#include "session/project_context.h"
#include "session/session_state.h"
#include "vector/project_vector_chunks.h"

namespace data::source {

Result<json::Value> run_reference_deletion(SessionState& session, ProjectContext& context,
                                           const request::DataScope& scope, const NestedAction& action) {
  using namespace reference_work;
  if (!context.root) return fail(std::string(error_codes::kProjectScopeRequired));
  const std::string& root = *context.root;
  std::string expected;
  std::optional<std::string> id;
  if (action.name == "delete") {
    DeleteInput input = TRY(input_of<DeleteInput>(action));
    id = std::move(input.source_work_id);
    expected = std::move(input.expected_hash);
  } else {
    expected = TRY(input_of<ClearWorksInput>(action)).expected_hash;
  }
  if (id && !is_canonical_uuid(*id)) return error_result_json_value("invalid");
  std::optional<DeletionPlan> plan = TRY(plan_work_deletion(root, id));
  if (!plan) return error_result_json_value("not_found");
  if (plan->expected_hash != expected) return error_result_json_value("busy");
  TRY(scrub_candidate_tables(context.connection, id));
  TRY(vector::delete_reference_work_vectors(session, scope, root, id));
  return delete_work(root, id, *plan, expected);
}

}  // namespace data::source
