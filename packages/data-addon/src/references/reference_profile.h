// The profile of a reference work: the published profile ".reference-profile.json" (cards,
// composed results, archive, meta) and the state of the profiling run preparing the next one
// ".reference-profile-run-state.json" (the run, its composed results). A run is held by the
// "reference-profile" task lease of the work from the commit that takes it until a commit of a
// state other than running, a publish, a clear or a release.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "decode/alternatives.h"
#include "decode/decode.h"
#include "json/value.h"
#include "request/source_action.h"
#include "session/source_operation.h"

namespace data::reference_profile {

inline constexpr std::string_view kProfileFileName = project_files::kReferenceProfileName;
inline constexpr std::string_view kRunStateFileName = project_files::kReferenceProfileRunStateName;
inline constexpr std::string_view kProfileInvalid = "reference_profile_invalid";
inline constexpr std::string_view kProfileBusy = "reference_profile_busy";

struct Read { std::string source_work_id; };
struct Status { std::string source_work_id; };
struct Archive { std::string source_work_id; };
struct Commit {
  std::string source_work_id;
  json::Value run;
};
struct Release { std::string source_work_id; };
struct SaveCards {
  std::string source_work_id;
  json::Value cards;  // an object
};
struct SaveCompose {
  std::string source_work_id;
  json::Value results;  // an object
};
struct Publish {
  std::string source_work_id;
  json::Value archive, meta;
  std::vector<std::string> card_keys, compose_keys;
};
struct Clear { std::string source_work_id; };
using Action = std::variant<Read, Status, Archive, Commit, Release, SaveCards, SaveCompose, Publish, Clear>;

decode::DecodeResult<Action> decode_reference_profile_action(size_t index, const json::Value& input);
// The same held for the source registry (an absent "input" refused first).
inline constexpr auto& decode_action_input = decode::boxed<&decode_reference_profile_action>;

// {"run": the run object or null, "compose": the digest-keyed entries}.
json::Value read_compose(const json::Value& run_state);
// The compact text and one line feed.
Result<std::string> compact_json_line_or_invalid(const json::Value& value);

// One publication: the new profile (create-only without previous bytes, else guarded by them)
// and the removal of the run-state file where it exists.
Result<void> publish_profile_file(const std::string& project_root, const std::optional<std::string>& previous,
                                  const std::filesystem::path& profile_path, std::string_view profile_bytes,
                                  const std::filesystem::path& run_state_path);
// One publication: the removal of both files where they exist and the profile counter of the
// usage record started afresh.
Result<void> clear_profile_files(const std::string& project_root, const std::filesystem::path& profile_path,
                                 const std::filesystem::path& run_state_path, std::string_view source_work_id);

Result<json::Value> run_action(const std::string& project_root, const Action& action);
Result<json::Value> run_action(const std::string& project_root, const source::NestedAction& action);

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::reference_profile
