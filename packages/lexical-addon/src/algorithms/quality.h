// The quality stage of a candidate-graph pass: judges every candidate once from its
// occurrence statistics, drops numerals, stopwords, rare, context-poor, non-cohesive and
// dominated candidates, and builds the CandidateQuality record of each survivor.
#pragma once

#include <string>
#include <vector>

#include "candidates/candidate_records.h"
#include "errors/error.h"

namespace lexical {

struct QualityParameters {
  std::vector<std::pair<std::string, uint32_t>> frequency_table;
  std::vector<std::string> candidate_keys;
  std::vector<std::string> stopwords;
  std::vector<std::string> compact_function_words;
  uint64_t total_unit_count = 0;
  uint64_t min_context_variety = 2;
  double min_pmi = 1.5;
  uint64_t neighbor_cap = 24;
  double dominance_ratio = 4.0;
  double fragment_share_threshold = 0.85;
  uint32_t min_count = 5;
  CandidateMode mode = CandidateMode::SpacedTokens;
};

Result<std::vector<CandidateQuality>> assess_candidate_quality(const QualityParameters& params,
                                                               const std::vector<CandidateQualityMetadata>& stats,
                                                               uint64_t document_total);

}  // namespace lexical
