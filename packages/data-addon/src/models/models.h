// The `models` command family: the registry of locally installed model assets and the model
// chosen per task scope ("local-model-state.sqlite"), the project's one embedding model, and
// the routing of the vector rebuild workspace operations (models/project_vectors.h). The
// registry only records what the host reports; it never reads model files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/data_error.h"
#include "decode/decode.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
struct SessionState;
}  // namespace data

namespace data::models {

inline constexpr uint64_t kMaxTimestamp = 9007199254740991;  // 2^53 - 1
inline constexpr auto kTimestampInvalid = error_codes::kTimestampInvalid;
inline constexpr std::string_view kEmbeddingModelChanged = "project_embedding_model_changed";
inline constexpr std::string_view kEmbeddingModelInvalid = "project_embedding_model_invalid";

// ---- Inputs and the family's Action --------------------------------------------------

enum class InstallationState { Missing, Downloading, Ready, Failed, Staged, Deprecated };
inline constexpr std::string_view kInstallationStates[] = {"missing", "downloading", "ready",
                                                           "failed",  "staged",      "deprecated"};

decode::Status decode_installation_state(const json::Value& value, InstallationState& out);

struct ReadInstallation {
  std::string model_id;
  static constexpr auto json_record() {
    return decode::record<ReadInstallation>("ReadInstallationInput", decode::field("modelId", &ReadInstallation::model_id));
  }
};
struct ListPreferences {};
struct SetPreference {
  std::string scope;
  std::string model_id;
  uint64_t now = 0;
  static constexpr auto json_record() {
    return decode::record<SetPreference>("PreferenceInput", decode::field("scope", &SetPreference::scope),
                                         decode::field("modelId", &SetPreference::model_id),
                                         decode::field("now", &SetPreference::now).expect("usize"));
  }
};
struct InstallationInput {
  std::string model_id;
  std::optional<std::string> asset_id;
  std::optional<std::string> asset_version;
  std::optional<std::string> variant_id;
  InstallationState state = InstallationState::Missing;
  std::string manifest_digest;
  std::string root;
  uint64_t ready_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> last_error;
  uint64_t now = 0;
  static constexpr auto json_record() {
    return decode::record<InstallationInput>(
        "InstallationInput", decode::field("modelId", &InstallationInput::model_id),
        decode::field("assetId", &InstallationInput::asset_id),
        decode::field("assetVersion", &InstallationInput::asset_version),
        decode::field("variantId", &InstallationInput::variant_id),
        decode::field("state", &InstallationInput::state).with(&decode_installation_state),
        decode::field("manifestDigest", &InstallationInput::manifest_digest),
        decode::field("root", &InstallationInput::root),
        decode::field("readyBytes", &InstallationInput::ready_bytes).expect("usize"),
        decode::field("totalBytes", &InstallationInput::total_bytes).expect("usize"),
        decode::field("lastError", &InstallationInput::last_error),
        decode::field("now", &InstallationInput::now).expect("usize"));
  }
};
struct ReadProjectEmbedding {};
// {modelId, updatedAt}: the input of initializeProjectEmbedding (Select false) and of
// selectProjectLocalEmbedding (Select true).
template <bool Select>
struct ProjectEmbeddingInput {
  std::string model_id;
  uint64_t updated_at = 0;
  static constexpr auto json_record() {
    return decode::record<ProjectEmbeddingInput>("ProjectEmbeddingInput",
                                                 decode::field("modelId", &ProjectEmbeddingInput::model_id),
                                                 decode::field("updatedAt", &ProjectEmbeddingInput::updated_at).expect("usize"));
  }
};
using InitializeProjectEmbedding = ProjectEmbeddingInput<false>;
using SelectProjectLocalEmbedding = ProjectEmbeddingInput<true>;
// {embedding}: the input of the three rebuild operations that name a space.
enum class RebuildStep { Prepare, Cleanup, Publish };
template <RebuildStep Step>
struct RebuildInput {
  request::EmbeddingSpace embedding;
  static constexpr auto json_record() {
    return decode::record<RebuildInput>("ProjectVectorRebuildInput", decode::field("embedding", &RebuildInput::embedding));
  }
};
using PrepareProjectVectorRebuild = RebuildInput<RebuildStep::Prepare>;
using CleanupProjectVectorRebuild = RebuildInput<RebuildStep::Cleanup>;
using PublishProjectVectorRebuild = RebuildInput<RebuildStep::Publish>;
struct ReleaseProjectVectorRebuild {};

inline constexpr std::string_view kOperations[] = {
    "readInstallation",           "listPreferences",           "setPreference",
    "recordInstallation",         "readProjectEmbedding",      "initializeProjectEmbedding",
    "selectProjectLocalEmbedding", "prepareProjectVectorRebuild", "cleanupProjectVectorRebuild",
    "publishProjectVectorRebuild", "releaseProjectVectorRebuild"};

struct Action {
  std::variant<ReadInstallation, ListPreferences, SetPreference, InstallationInput, ReadProjectEmbedding,
               InitializeProjectEmbedding, SelectProjectLocalEmbedding, PrepareProjectVectorRebuild,
               CleanupProjectVectorRebuild, PublishProjectVectorRebuild, ReleaseProjectVectorRebuild>
      value;
  static constexpr auto json_union() { return decode::adjacently_tagged<Action>("Action", kOperations); }
  std::string_view operation() const { return kOperations[value.index()]; }
};

// The family's decoder (deserialize_models_action); registered by register_decoder.
decode::DecodeResult<Action> deserialize_models_action(const json::Value& action);
void register_decoder();

// The decoded Action of a family action (decoding the framing form when no decoder was
// registered); "local_data_invalid_request" when it does not decode.
Result<Action> action_of(const request::FamilyAction& action);

// ---- Validators ----------------------------------------------------------------------

// Not empty, at most 160 UTF-16 units, no character below U+0020 nor in U+007F..U+009F;
// otherwise `error_code`.
Result<void> validate_model_id(std::string_view model_id, std::string_view error_code);
// At most 2^53 - 1, else "local_data_timestamp_invalid".
Result<void> check_timestamp(uint64_t value);

// ---- Local model registry (models store) ---------------------------------------------

Result<json::Value> read_installation(sqlite::Connection& connection, const std::string& model_id);
Result<json::Value> list_preferences(sqlite::Connection& connection);
Result<json::Value> set_preference(sqlite::Connection& connection, const SetPreference& input);
Result<json::Value> record_installation(sqlite::Connection& connection, const InstallationInput& input);

// ---- Project embedding model (project store) -----------------------------------------

// {"modelId","updatedAt"} or null.
Result<json::Value> read_project_embedding_model(sqlite::Connection& connection);
Result<json::Value> write_project_embedding_model(sqlite::Connection& connection, std::string_view model_id,
                                                  uint64_t updated_at);
// Succeeds when the recorded model is exactly `model_id`; else "project_embedding_model_changed"
// with details {"requestedModel", "currentModel" (null without a record)}.
Result<void> ensure_project_embedding_model(sqlite::Connection& connection, std::string_view model_id);
Result<bool> project_embedding_model_matches(sqlite::Connection& connection, std::string_view model_id);
// The location is checked first; then the record is read through the open context's
// connection, or through a temporary read-only connection when the project is not open.
Result<json::Value> read_project_embedding_model_of_file(const std::string& database_path, ProjectContext* context);

Result<json::Value> initialize_project_embedding(sqlite::Connection& connection, const InitializeProjectEmbedding& input);
Result<json::Value> select_project_local_embedding(sqlite::Connection& connection,
                                                   const SelectProjectLocalEmbedding& input);

// ---- Family entry points --------------------------------------------------------------

// Runs a models action on the opened store: operations 0-3 need the models store, 4-10 the
// project store ("local_data_scope_invalid" otherwise, nothing read).
Result<json::Value> dispatch(ProjectContext& context, const request::DataScope& scope,
                             const request::FamilyAction& action);

// The route of publishProjectVectorRebuild: a project scope is required, the staged
// store's folder chain must be real private folders, then the project is opened (never
// creating) and the action runs through dispatch.
Result<json::Value> run_publish_project_vector_rebuild(SessionState& session, const request::DataScope& scope,
                                                       const request::FamilyAction& action);

}  // namespace data::models
