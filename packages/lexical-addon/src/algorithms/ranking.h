// The six named orderings of a candidate-graph pass and rank_by_score. Every ordering is a
// stable sort whose float keys decide only on a strict "less" (equal values and NaN pass to
// the next key) and whose last key makes it total, so no result depends on the sort method.
#pragma once

#include <cstdint>
#include <vector>

#include "background/background.h"
#include "candidates/candidate_records.h"

namespace lexical {

struct ScoredNode {
  double centrality = 0, top_edge_weight = 0, mean_edge_weight = 0, total_edge_weight = 0;
  uint64_t surface_length = 0;
  double lexical_score = 0, frequency_signal = 0, distribution_signal = 0, cohesion_signal = 0;
  double occurrences_per_document = 0, document_dispersion = 0, document_share = 0;
  double context_entropy = 0, context_variety = 0, noise_penalty = 0;
  uint64_t collation_position = 0;
  uint32_t occurrence_count = 0;
};

// -1 when a is strictly greater (descending key decides for a), +1 when strictly smaller, 0 otherwise.
inline int float_desc(double a, double b) { return a > b ? -1 : (b > a ? 1 : 0); }

// 1: neighbour list entries (position, weight): weight descending, position ascending.
void sort_neighbors(std::vector<std::pair<uint64_t, double>>& list);
// 2: kept positions by surface under the collator; returns collation_position per kept position.
std::vector<uint64_t> surface_collation_positions(const std::vector<const std::string*>& surfaces,
                                                  const LocaleCollator& collator);
// 3: lexical_score desc, occurrence_count desc, collation_position asc; returns 1-based ranks.
std::vector<uint64_t> lexical_score_ranks(const std::vector<ScoredNode>& rows);
// 4: one group's members (kept positions, ascending) by signal ascending.
void sort_group_by_signal(std::vector<uint64_t>& members, const std::vector<double>& signal);
// 5: score desc, lexical_score desc, collation_position asc; 1-based ranks (rank_by_score).
std::vector<uint64_t> rank_by_score(const std::vector<ScoredNode>& rows, const std::vector<double>& scores);
// 6: fused_score desc, occurrence_count desc, surface under the collator asc.
void sort_by_fused_score(CandidateList& list, const LocaleCollator& collator);

}  // namespace lexical
