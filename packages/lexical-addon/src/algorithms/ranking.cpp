// The named orderings of a pass: neighbour lists, collation positions, score ranks and the
// fused-score sort, each a stable sort made total by its last key.
#include "algorithms/ranking.h"

#include <algorithm>
#include <numeric>

namespace lexical {

// float_desc answers -1 for the larger first argument, so d < 0 puts the heavier neighbour first,
// and equal or NaN weights fall through to the position. For example (7, 0.5), (2, 0.5), (4, 0.9)
// becomes 4, 2, 7.
void sort_neighbors(std::vector<std::pair<uint64_t, double>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (int d = float_desc(a.second, b.second)) return d < 0;
    return a.first < b.first;
  });
}

std::vector<uint64_t> surface_collation_positions(const std::vector<const std::string*>& surfaces,
                                                  const LocaleCollator& collator) {
  // order lists surface indices in collated sequence and position is its inverse. For pear, apple,
  // fig the order is 1, 2, 0, so the result is 2, 0, 1: pear comes last.
  std::vector<uint64_t> order(surfaces.size());
  std::iota(order.begin(), order.end(), 0);
  // Surfaces the collator calls equal keep their input order, so each one still gets its own
  // position.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return collator.compare(*surfaces[a], *surfaces[b]) < 0;
  });
  std::vector<uint64_t> position(surfaces.size());
  for (size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
  return position;
}

namespace {
// Inverts a sorted list of row indices into ranks counted from 1: sorted 2, 0, 1 gives ranks 2, 3,
// 1. Tied rows still get different ranks.
std::vector<uint64_t> ranks_of(const std::vector<uint64_t>& sorted) {
  std::vector<uint64_t> rank(sorted.size());
  for (size_t k = 0; k < sorted.size(); ++k) rank[sorted[k]] = k + 1;
  return rank;
}
}  // namespace

std::vector<uint64_t> lexical_score_ranks(const std::vector<ScoredNode>& rows) {
  std::vector<uint64_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const auto& x = rows[a];
    const auto& y = rows[b];
    if (int d = float_desc(x.lexical_score, y.lexical_score)) return d < 0;
    if (x.occurrence_count != y.occurrence_count) return x.occurrence_count > y.occurrence_count;
    return x.collation_position < y.collation_position;
  });
  return ranks_of(order);
}

// signal is indexed by the member's value, not by its place in members, so it must cover the
// largest member. Equal signals keep the incoming order.
void sort_group_by_signal(std::vector<uint64_t>& members, const std::vector<double>& signal) {
  std::stable_sort(members.begin(), members.end(), [&](uint64_t a, uint64_t b) { return signal[a] < signal[b]; });
}

// scores runs parallel to rows and needs at least as many entries.
std::vector<uint64_t> rank_by_score(const std::vector<ScoredNode>& rows, const std::vector<double>& scores) {
  std::vector<uint64_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  if (order.size() >= 2) {
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      if (int d = float_desc(scores[a], scores[b])) return d < 0;
      if (int d = float_desc(rows[a].lexical_score, rows[b].lexical_score)) return d < 0;
      return rows[a].collation_position < rows[b].collation_position;
    });
  }
  return ranks_of(order);
}

void sort_by_fused_score(CandidateList& list, const LocaleCollator& collator) {
  std::stable_sort(list.begin(), list.end(), [&](const LexicalCandidate& a, const LexicalCandidate& b) {
    if (int d = float_desc(a.fused_score, b.fused_score)) return d < 0;
    if (a.occurrence_count != b.occurrence_count) return a.occurrence_count > b.occurrence_count;
    // The collator runs only when score and count both tie.
    return collator.compare(a.surface, b.surface) < 0;
  });
}

}  // namespace lexical
