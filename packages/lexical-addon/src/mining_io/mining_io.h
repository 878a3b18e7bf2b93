// What crosses the boundary with the host: the validated mining input and the output of a
// run. Limits are checked once, at construction, in a fixed order (the first violated one is
// reported).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace lexical {

struct MiningInput {
  std::string locale;
  std::vector<std::string> documents;
  std::vector<std::string> excluded_normalized_labels;
  uint32_t max_candidates = 0;
  std::vector<std::string> stopwords;
  std::vector<std::string> compact_function_words;
  std::vector<std::string> background_asset_directories;
};

struct CandidateHint {
  std::string label;
  std::string normalized_label;
  uint32_t lexical_rank = 0;
  uint32_t rank = 0;
};

struct MiningDiagnostics {
  uint32_t document_count = 0;
  uint32_t source_character_count = 0;
  uint32_t raw_ngram_count = 0;
  uint32_t qualified_candidate_count = 0;
  uint32_t pooled_candidate_count = 0;
  uint32_t fragment_candidate_count = 0;
  uint32_t hinted_candidate_count = 0;
};

struct MiningOutput {
  std::vector<CandidateHint> candidate_hints;
  MiningDiagnostics diagnostics;
};

// The input limits, in their reporting order.
Result<void> validate_mining_input(const MiningInput& input);
// 12 per document for ja, ko and zh locales, else 8.
uint32_t planned_steps(const MiningInput& input);

}  // namespace lexical
