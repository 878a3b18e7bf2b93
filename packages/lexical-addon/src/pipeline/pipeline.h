// One mining run end to end, on the run's worker thread: background tables, collator,
// segmentation, one or two candidate-graph passes (and their merge), nested candidates,
// gating, fragment removal, arcs, the final cut and the hint records. Also the small list
// operations between the stages.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "background/background.h"
#include "candidates/candidate_records.h"
#include "errors/error.h"
#include "hashing/hashing.h"
#include "mining_io/mining_io.h"
#include "progress/step_counter.h"

namespace lexical {

struct MergeResult {
  CandidateList merged;
  HashSet<std::string> nesting_label_set;
};
MergeResult merge_candidate_lists(CandidateList token_list, CandidateList character_list,
                                  const LocaleCollator& collator);

HashSet<std::string> collect_label_set(const std::vector<std::string>& labels);
uint64_t count_unexcluded_candidates(const CandidateList& list, const HashSet<std::string>& excluded);
CandidateList apply_quality_gate(CandidateList list);
CandidateList pool_candidates(CandidateList list, const HashSet<size_t>& fragments,
                              const HashSet<std::string>& excluded);
HashMap<std::string, uint64_t> index_lexical_ranks(const CandidateList& pooled);
CandidateList truncate_candidates(CandidateList list, size_t n);
Result<std::vector<CandidateHint>> build_candidate_hints(CandidateList list,
                                                         const HashMap<std::string, uint64_t>& ranks);

// Takes the input out of the slot; an empty slot is "pipeline_input_invalid".
Result<MiningOutput> mining_pipeline_run(std::optional<MiningInput>& input, MiningStepCounter& steps);

}  // namespace lexical
