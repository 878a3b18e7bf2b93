// Arc reordering: each candidate's arc score from where its documents cluster, fused with
// the incoming order by reciprocal rank; only the order of the list changes.
#include "algorithms/arc.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lexical {

// With fewer than two candidates or two documents there is nothing to reorder, and the list comes
// back unchanged.
CandidateList rerank_with_arc_scores(CandidateList candidates, const std::vector<CorpusDocument>& documents,
                                     bool character_units, MiningStepCounter& steps) {
  const size_t d_count = documents.size();
  const size_t n = candidates.size();
  if (n < 2 || d_count < 2) return candidates;
  KeyIndex keys;
  keys.reserve(n);
  size_t longest = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string key = candidates[i].surface;
    // Surfaces separate tokens with spaces, but lookup keys use a zero byte. Without the swap,
    // multi-token candidates would not be found.
    if (!character_units) std::replace(key.begin(), key.end(), ' ', '\0');
    longest = std::max(longest, count_key_units(key, character_units));
    keys.insert(key, i);
  }
  std::vector<std::vector<uint32_t>> doc_lists(n);
  // One flag per candidate, so a document is listed once however often the candidate occurs in it.
  std::vector<uint8_t> seen(n);
  for (size_t d = 0; d < d_count; ++d) {
    steps.advance();
    std::fill(seen.begin(), seen.end(), 0);
    for (const auto& seg : selected_segments(documents[d], character_units)) {
      const auto units = TextUnits::split(seg.text, character_units);
      const size_t count = units.size();
      for (size_t j = 0; j < count; ++j)
        for (size_t e = 1; e <= std::min(count - j, longest); ++e)
          if (const uint64_t* idx = keys.get(units.slice(j, e))) seen[*idx] = 1;
    }
    for (size_t i = 0; i < n; ++i)
      if (seen[i]) doc_lists[i].push_back(static_cast<uint32_t>(d));
  }
  // The window spans a tenth of the documents, at least one: 100 documents give 10, and 4 give 1.
  const double width_real = std::round(static_cast<double>(d_count) * 0.1);
  const size_t w = std::max<size_t>(1, static_cast<size_t>(width_real));
  std::vector<double> score(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const auto& list = doc_lists[i];
    if (list.empty()) continue;
    size_t best = 0;
    size_t b = 0;
    // The lists ascend, so one forward pass finds the fullest window. For documents 2, 3, 9 and
    // width 2 the best is 2, a concentration of 2/3.
    for (size_t y = 0; y < list.size(); ++y) {
      while (list[y] - list[b] >= w) ++b;
      best = std::max(best, y - b + 1);
    }
    const double concentration = static_cast<double>(best) / static_cast<double>(list.size());
    score[i] = concentration * std::log(1.0 + candidates[i].occurrence_count);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (score[a] > score[b]) return true;
    if (score[b] > score[a]) return false;
    return a < b;
  });
  std::vector<double> fused(n);
  for (size_t q = 0; q < n; ++q) {
    const size_t i = order[q];
    // Both ranks count from 1, and i starts at 0, hence 61. First place in both orders gives 1/61
    // + 0.5/61.
    fused[i] = 1.0 / (static_cast<double>(i) + 61.0) + 0.5 / (static_cast<double>(q + 1) + 60.0);
  }
  std::vector<size_t> final_order(n);
  std::iota(final_order.begin(), final_order.end(), 0);
  std::stable_sort(final_order.begin(), final_order.end(), [&](size_t a, size_t b) {
    if (fused[a] > fused[b]) return true;
    if (fused[b] > fused[a]) return false;
    return a < b;
  });
  CandidateList out;
  out.reserve(n);
  // final_order holds each index once, so no candidate is moved from twice.
  for (size_t i : final_order) out.push_back(std::move(candidates[i]));
  return out;
}

}  // namespace lexical
