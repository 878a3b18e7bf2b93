// The candidate records passed between stages: occurrence statistics gathered per candidate
// key, the judged CandidateQuality record with its eleven ranking values, and the
// LexicalCandidate projection that every stage after the candidate graph passes on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/units.h"

namespace lexical {

// Insertion-ordered counter of texts, capped at a number of distinct texts.
struct ContextCounter {
  std::vector<std::pair<std::string, uint32_t>> entries;
  StringMap<uint32_t> index;
  uint32_t other_count = 0;
  uint32_t total = 0;

  bool offer(std::string_view text, uint64_t limit) {
    auto it = index.find(text);
    if (it != index.end()) {
      ++entries[it->second].second;
      return true;
    }
    if (entries.size() >= limit) return false;
    index.emplace(std::string(text), static_cast<uint32_t>(entries.size()));
    entries.emplace_back(std::string(text), 1);
    return true;
  }
  size_t variety() const noexcept { return entries.size(); }
};

struct CandidateQualityMetadata {
  bool seen = false;
  std::string label;
  uint32_t label_count = 0;
  // Written forms (SpacedTokens only), insertion-ordered.
  std::vector<std::pair<std::string, uint32_t>> written_forms;
  StringMap<uint32_t> written_index;
  uint32_t observed_count = 0;
  uint32_t capitalized_count = 0;
  uint64_t document_count = 0;
  std::optional<uint64_t> last_document;
  uint32_t spread_run_count = 0;
  double spread_log_sum = 0.0;
  ContextCounter left_contexts;
  ContextCounter right_contexts;
};

struct LexicalCandidate {
  std::string label;
  std::string surface;
  double cohesion_pmi = 0;
  double fragment_share = 0;
  double standalone_share = 0;
  double edge_penalty = 0;
  uint64_t lexical_score_rank = 0;
  double frequency_percentile = 0;
  uint64_t frequency_percentile_rank = 0;
  double distribution_percentile = 0;
  uint64_t distribution_percentile_rank = 0;
  double cohesion_percentile = 0;
  uint64_t cohesion_percentile_rank = 0;
  double graph_percentile = 0;
  uint64_t graph_percentile_rank = 0;
  double commonness_penalty = 0;
  double fused_score = 0;
  uint32_t occurrence_count = 0;
  uint32_t standalone_count = 0;
};

struct CandidateQuality {
  std::string key;
  LexicalCandidate c;  // the part that leaves the graph
  uint64_t surface_length = 0;
  double length_factor = 0;
  double lexical_score = 0;
  double frequency_signal = 0;
  double distribution_signal = 0;
  double cohesion_signal = 0;
  double occurrences_per_document = 0;
  double document_dispersion = 0;
  double document_share = 0;
  double context_entropy = 0;
  double context_variety = 0;
  double noise_penalty = 0;
  bool is_fragment = false;
};

using CandidateList = std::vector<LexicalCandidate>;

// x * 100 rounded half away from zero, divided by 100.
inline double round2(double x) { return __builtin_round(x * 100.0) / 100.0; }

}  // namespace lexical
