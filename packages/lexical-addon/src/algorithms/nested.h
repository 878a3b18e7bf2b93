// Nested candidates: where a candidate's occurrences lie relative to longer candidates that
// cover them decides whether it stays, moves behind the kept ones, or goes.
#pragma once

#include <string>
#include <unordered_set>

#include "candidates/candidate_records.h"
#include "errors/error.h"
#include "hashing/hashing.h"
#include "progress/step_counter.h"
#include "segmentation/corpus.h"

namespace lexical {

enum class NestedAction : uint8_t { Retain, RetainUnchanged, Defer, SoftDelete, HardDelete };
std::string_view nested_action_name(NestedAction action);

Result<CandidateList> classify_nested_candidates(const std::vector<CorpusDocument>& documents, CandidateList candidates,
                                                 CandidateMode mode,
                                                 const HashSet<std::string>& nesting_label_set,
                                                 MiningStepCounter& steps);

}  // namespace lexical
