// The models family as the command runner sees it: which actions read under shared read,
// which vector folders each one locks, and the handlers. The rebuild steps lock the staging
// folder of the embedding space they name; choosing or initialising a project model locks
// the live store and every rebuild folder, since either may be replaced.
#include "models/models_family.h"

#include "models/models.h"
#include "models/project_vectors.h"
#include "session/family_registry.h"

namespace data::models {
namespace {

// The staging folder of the embedding space a rebuild step names (none outside a project).
Result<std::optional<std::string>> staging_folder_of(const Action& action, const request::DataScope& scope) {
  const auto* project = std::get_if<request::DataScope::Project>(&scope.value);
  if (project == nullptr) return std::optional<std::string>();
  const request::EmbeddingSpace* space = std::visit(
      [](const auto& step) -> const request::EmbeddingSpace* {
        if constexpr (requires { step.embedding; }) {
          return &step.embedding;
        } else {
          return nullptr;
        }
      },
      action.value);
  if (space == nullptr) return std::optional<std::string>();
  auto paths = TRY(project_vectors::resolve_paths(project->database_path, *space));
  return std::optional<std::string>(paths.staging);
}

Result<CommandPlan> plan(const request::FamilyAction& family_action, const request::DataScope& scope) {
  Action action = TRY(action_of(family_action));
  CommandPlan plan;
  plan.shared_read = std::holds_alternative<ReadProjectEmbedding>(action.value);
  const bool chooses_model = std::holds_alternative<InitializeProjectEmbedding>(action.value) ||
                             std::holds_alternative<SelectProjectLocalEmbedding>(action.value);
  const bool prepares = std::holds_alternative<PrepareProjectVectorRebuild>(action.value);
  const bool publishes = std::holds_alternative<PublishProjectVectorRebuild>(action.value);
  if (prepares || publishes || std::holds_alternative<CleanupProjectVectorRebuild>(action.value)) {
    if (auto staging = TRY(staging_folder_of(action, scope))) plan.vector_folders.push_back(std::move(*staging));
  }
  plan.locks_project_vectors = chooses_model || publishes;
  plan.locks_all_rebuilds = chooses_model || prepares;
  return plan;
}

Result<json::Value> run(const RunRequest& request) {
  Action action = TRY(action_of(request.action));
  if (std::holds_alternative<PublishProjectVectorRebuild>(action.value)) {
    return run_publish_project_vector_rebuild(request.session, request.scope, request.action);
  }
  return run_on_context(&dispatch, request);
}

}  // namespace

void install_family() {
  register_decoder();
  FamilyDescriptor& family = family_descriptor(request::Family::Models);
  family = FamilyDescriptor{};
  family.check_scope = &any_scope;
  family.plan = &plan;
  family.on_request = &run;
}

}  // namespace data::models
