// The identities of a reference work as every identity operation reads them: the work's
// ".reference-identities.json" through a read that never fails on its content. What is
// invalid is dropped, broken parent links are removed, and a file that changed that way is
// rewritten in its canonical form after its bytes were kept under the recovery folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "base/project_files.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::reference_identities {

inline constexpr std::string_view kIdentitiesFileName = project_files::kReferenceIdentitiesName;
inline constexpr std::string_view kArtifactInvalid = "reference_identity_artifact_invalid";

struct LoadedArtifact {
  json::Value artifact;
  // The file's bytes as they stand after the read (none when there is no file).
  std::optional<std::string> stored;
};

// The artifact file of a listed work: "reference_invalid_path" for an id that is not a
// canonical UUID, the work lookup's failures otherwise.
Result<std::filesystem::path> artifact_path(const std::string& project_root, std::string_view source_work_id);
// The canonical artifact; the empty one when there is no file (nothing is written then).
Result<LoadedArtifact> load_artifact(const std::string& project_root, std::string_view source_work_id);
Result<json::Value> load_identities(const std::string& project_root, std::string_view source_work_id);

// The identity-generation run state as the identity operations read it: only its known keys,
// checked against the work. A state that changed by that is rewritten, and an invalid one
// (text that is not JSON included) removed, each after its bytes were kept aside; either way
// while the file still holds the bytes read.
struct LoadedRunState {
  json::Value value;
  std::string state_hash;  // 64 hex digits of the stored text
  std::string stored;      // the file's text as it stands after the read
};
Result<std::optional<LoadedRunState>> load_run_state(const std::string& project_root, std::string_view source_work_id);

// Whether a run or the artifact shows a finished breakdown of the whole work.
bool has_completed_breakdown(const json::Value& artifact, const json::Value* run_state);
Result<bool> work_identity_status(const std::string& project_root, std::string_view source_work_id);

// {"ok":true,"hasCompletedBreakdown","identities":[... with "sourceWindowCount"]} over one work
// or (none) every listed work.
Result<json::Value> summarize_works(sqlite::Connection& connection, const std::string& project_root,
                                    const std::optional<std::string>& source_work_id);
// One {"sourceWorkId","ok","identityCount","searchableIdentityCount"} per id (every listed work
// without a list); a work that fails to load is {"sourceWorkId","ok":false}, except failures
// that send the request round again with exclusive access.
inline constexpr size_t kMaxSummaryIds = 100000;
Result<json::Value> count_summaries(sqlite::Connection& connection, const std::string& project_root,
                                    const std::optional<std::vector<std::string>>& source_work_ids);

}  // namespace data::reference_identities
