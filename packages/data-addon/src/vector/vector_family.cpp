// The vector family for the command runner: every operation needs a vectors scope, checked
// whole before anything is locked or created. The chunk store operations run in the executor
// on the session's context of the scope; the reference-window steps run in the project whose
// workspace holds the scope (the plan, the inspection and the finalisation with the project
// database their input names, the first two under the shared-read plan).
#include "vector/vector_family.h"

#include <filesystem>

#include "base/data_error.h"
#include "session/family_registry.h"
#include "session/scope.h"
#include "session/project_context.h"
#include "vector/reference_vector_commit.h"
#include "vector/reference_vector_finalize.h"
#include "vector/reference_vector_inspect.h"
#include "vector/reference_vector_plan.h"
#include "vector/vector_action.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data::vector {
namespace {

using request::DataScope;


Result<std::optional<std::string>> vectors_root(const DataScope::Vectors& scope) {
  return project_root_for_scope({scope::ScopeKind::Vectors, scope.directory});
}

// The project of a reference-window step: the vectors scope must lie in the workspace of the
// project that holds `database_path`.
Result<void> check_reference_project(const DataScope::Vectors& scope, const std::string& database_path) {
  std::optional<std::string> root = TRY(vectors_root(scope));
  if (!root) return fail(std::string(error_codes::kProjectScopeRequired));
  std::filesystem::path database(database_path);
  if (database.parent_path().empty() || !database.has_filename()) return fail(std::string(error_codes::kProjectVectorScopeInvalid));
  auto folder = scope::canonicalize_scope_path(database.parent_path().string());
  if (!folder || *folder != *root) return fail(std::string(error_codes::kProjectVectorScopeInvalid));
  return {};
}

Result<void> check_scope(const DataScope& scope, const request::FamilyAction& family_action) {
  const auto* vectors = std::get_if<DataScope::Vectors>(&scope.value);
  if (vectors == nullptr) return fail(std::string(kVectorScopeRequired));
  TRY(check_vectors_scope(*vectors));
  const Action* action = vector_action_of(family_action);
  if (action == nullptr) return fail(invalid_request_data_error());
  if (std::holds_alternative<ReferenceWindowsCommitInput>(action->value)) {
    if (!TRY(vectors_root(*vectors))) return fail(std::string(error_codes::kProjectScopeRequired));
  } else if (const auto* plan = std::get_if<PlanReferenceWindowsInput>(&action->value)) {
    TRY(check_reference_project(*vectors, plan->database_path));
  } else if (const auto* inspect = std::get_if<InspectReferenceWindowsInput>(&action->value)) {
    TRY(check_reference_project(*vectors, inspect->database_path));
  } else if (const auto* finalize = std::get_if<ReferenceWindowsFinalizeInput>(&action->value)) {
    TRY(check_reference_project(*vectors, finalize->database_path));
  }
  return {};
}

// The database path of a reference-window step that works in the project store.
const std::string* project_database_of(const Action& action) {
  if (const auto* plan = std::get_if<PlanReferenceWindowsInput>(&action.value)) return &plan->database_path;
  if (const auto* inspect = std::get_if<InspectReferenceWindowsInput>(&action.value)) return &inspect->database_path;
  if (const auto* finalize = std::get_if<ReferenceWindowsFinalizeInput>(&action.value)) return &finalize->database_path;
  return nullptr;
}

Result<CommandPlan> plan(const request::FamilyAction& family_action, const DataScope&) {
  CommandPlan plan;
  // The store is the chunk table of the scope's directory, not a project database.
  plan.needs_context = false;
  const Action* action = vector_action_of(family_action);
  if (action == nullptr) return plan;
  if (const std::string* database = project_database_of(*action)) {
    plan.project_store = DataScope{DataScope::Project{*database}};
    // The plan and the inspection only read: they run side by side under shared read, and a
    // write they need (a span row or a source cache) sends them round again alone.
    if (!std::holds_alternative<ReferenceWindowsFinalizeInput>(action->value)) {
      plan.shared_read = true;
      plan.needs_context = true;
    }
  }
  return plan;
}

Operation operation_of(Action&& action) {
  return std::visit(
      [](auto&& input) -> Operation {
        using T = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<T, Initialize> || std::is_same_v<T, Optimize> || std::is_same_v<T, UpsertInput> ||
                      std::is_same_v<T, SearchInput> || std::is_same_v<T, ListInput> ||
                      std::is_same_v<T, DeleteMatchingInput> || std::is_same_v<T, DeleteReferenceChaptersInput>) {
          return Operation(std::move(input));
        } else {
          return Operation(Initialize{});  // never reached: refused by the scope check
        }
      },
      std::move(action.value));
}

Result<json::Value> run(const RunRequest& request) {
  const auto& vectors = std::get<DataScope::Vectors>(request.scope.value);
  // The decoded action belongs to this run alone (the runner owns the request), so its
  // records and vectors are moved into the operation rather than copied.
  Action* action = vector_action_of(const_cast<request::FamilyAction&>(request.action));
  if (action == nullptr) return fail(invalid_request_data_error());
  std::string_view operation = Action::kNames[action->value.index()];
  VectorContext* context = TRY(open_vector_context(request.session, vectors, request.paths.store_key));
  if (!is_reference_window_operation(operation)) {
    return run_vector_operation_to_json(*context, operation_of(std::move(*action)));
  }
  if (auto* commit = std::get_if<ReferenceWindowsCommitInput>(&action->value)) {
    std::optional<std::string> root = TRY(vectors_root(vectors));
    if (!root) return fail(std::string(error_codes::kProjectScopeRequired));
    return reference_vector_commit::commit_windows(*root, *context, std::move(*commit));
  }
  if (!request.plan.project_store) return fail(invalid_request_data_error());
  ProjectContext* project = TRY(open_project_context(request.session, *request.plan.project_store, false));
  if (!project->root) return fail(std::string(error_codes::kProjectScopeRequired));
  // The chunk table may have been opened before the project; the context is current again.
  context = TRY(open_vector_context(request.session, vectors, request.paths.store_key));
  if (const auto* inspect = std::get_if<InspectReferenceWindowsInput>(&action->value)) {
    return reference_vector_inspect::inspect_windows(*project->root, *context, project->connection, *inspect);
  }
  if (const auto* finalize = std::get_if<ReferenceWindowsFinalizeInput>(&action->value)) {
    return reference_vector_finalize::finalize_windows(*project->root, *context, project->connection,
                                                       project->begin_statement, *finalize);
  }
  const auto& plan_input = std::get<PlanReferenceWindowsInput>(action->value);
  return reference_vector_plan::plan_windows(*project->root, *context, project->connection, plan_input);
}

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Vector);
  family = FamilyDescriptor{};
  family.check_scope = &check_scope;
  family.plan = &plan;
  family.on_request = &run;
}

}  // namespace data::vector
