// The identity artifact of a reference work (".reference-identities.json"): the identities
// found in the work, the selected chapters, the candidate chunks prepared for review and the
// checkpoint of an interrupted review. The strict check every writer passes its value
// through, the canonical form (key order fixed, unknown keys dropped, integral numbers as
// integers) and the pieces the repairing read reuses.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "json/value.h"

namespace data::identity_artifact {

inline constexpr std::string_view kArtifactInvalid = "reference_identity_artifact_invalid";
inline constexpr size_t kMaxIdentities = 100000;
inline constexpr size_t kMaxChapterIds = 100000;
inline constexpr size_t kMaxChunks = 5000;
inline constexpr size_t kMaxLabelUnits = 240;

inline constexpr std::string_view kIdentityTypes[] = {"character", "faction", "species", "culture", "scene", "power",
                                                      "event",     "item",    "role",    "rule",    "other"};

// The keys of a review checkpoint, in their stored order.
inline constexpr std::string_view kCheckpointKeys[] = {"runId",
                                                       "sourceHash",
                                                       "selectedChapterIds",
                                                       "selectedWindowHash",
                                                       "chunkTargetTokens",
                                                       "chunkMaxTokens",
                                                       "reviewerModelCacheKey",
                                                       "classifiedCandidates",
                                                       "reviewedCandidateNormalizedLabels",
                                                       "usedClassificationWindowIds",
                                                       "chatCallsUsed"};

// "identity-" and 24 characters from 0-9 and a-f.
bool is_identity_id(std::string_view id) noexcept;
bool is_identity_type(std::string_view type) noexcept;

// {"schemaVersion":1,"identities":[],"selectedChapterIds":[],"candidateChunks":[],
//  "submittedCandidateLabels":[]}
json::Value empty_artifact();

// Rebuilds the object with only the listed keys, in list order; integral numbers within
// 2^53 - 1 become integers. Not an object: "reference_identity_artifact_invalid".
Result<void> canonicalize_object(json::Value& value, std::span<const std::string_view> keys);

// The strings of an array of 1..=max_units UTF-16 units, each once, at most max_count of
// them; anything else gives [].
json::Value normalize_string_list(const json::Value* value, size_t max_count, size_t max_units);

// The index of the first identity that breaks the parent rules.
std::optional<size_t> find_invalid_parent(const json::Array& identities);

// The chunk rules; the chunk, its spans and their segments are canonicalised when they pass.
// With an expected work id, the chunk's sourceWorkId must equal it.
Result<void> check_candidate_chunk(json::Value& chunk, std::optional<std::string_view> expected_work_id);
// The checkpoint rules (exactly the eleven keys); canonicalised when it passes.
Result<void> check_checkpoint(json::Value& checkpoint);

// The canonical artifact when it passes every rule for this work.
Result<json::Value> load_checked(json::Value artifact, std::string_view source_work_id);

// Pretty JSON with two-space indentation and one "\n", as every writer stores the artifact.
std::string artifact_text(const json::Value& artifact);

}  // namespace data::identity_artifact
