// One candidate-graph pass: n-gram counting, candidate keys and their occurrence statistics,
// the quality stage, a co-occurrence graph over windows of 128 units with PageRank, the
// eleven ranking values and the pass's final order.
#pragma once

#include <string>
#include <vector>

#include "algorithms/quality.h"
#include "algorithms/ranking.h"
#include "background/background.h"
#include "candidates/candidate_records.h"
#include "errors/error.h"
#include "hashing/hashing.h"
#include "progress/step_counter.h"
#include "segmentation/corpus.h"

namespace lexical {

// Insertion-ordered key counts: the keys live in one arena, found through an
// open-addressing table that keeps each key's hash, so counting millions of n-grams costs
// no allocation per key and no string compare on a hash mismatch.
class OrderedCounts {
 public:
  void add(std::string_view key);
  size_t size() const noexcept { return counts_.size(); }
  std::string_view key(size_t i) const noexcept { return std::string_view(arena_).substr(offsets_[i], lengths_[i]); }
  uint32_t count(size_t i) const noexcept { return counts_[i]; }

 private:
  void grow();
  SeededHash hash_;
  std::string arena_;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> counts_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
};

struct NgramCounts {
  std::vector<OrderedCounts> tables;  // index n-1 for length n
  uint64_t raw_ngram_count = 0;
  uint64_t total_unit_count = 0;
};

NgramCounts count_ngrams(const std::vector<CorpusDocument>& documents, const CandidateGraphConfig& config,
                         MiningStepCounter& steps);
std::vector<std::pair<std::string, uint32_t>> merge_frequent_ngrams(const NgramCounts& counts, uint32_t min_count);
std::vector<std::string> qualifying_keys(const std::vector<std::pair<std::string, uint32_t>>& table,
                                         const CandidateGraphConfig& config);
bool starts_with_capital(std::string_view text);
Result<std::vector<CandidateQualityMetadata>> collect_quality_metadata(const std::vector<CorpusDocument>& documents,
                                                                       const std::vector<std::string>& keys,
                                                                       const KeyIndex& index,
                                                                       const CandidateGraphConfig& config,
                                                                       MiningStepCounter& steps);

// Co-occurrence graph.
using WindowSelection = std::vector<uint64_t>;
using AdjacencyList = std::vector<std::pair<uint64_t, double>>;
struct GraphCentrality {
  double centrality = 0, top_edge_weight = 0, mean_edge_weight = 0, total_edge_weight = 0;
};
bool window_candidate_precedes(const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b,
                               const std::vector<const CandidateQuality*>& nodes);
WindowSelection select_window_candidates(const std::vector<std::pair<uint64_t, uint32_t>>& entries,
                                         const std::vector<const CandidateQuality*>& nodes);
std::vector<WindowSelection> collect_window_selections(const std::vector<CorpusDocument>& documents,
                                                       const KeyIndex& node_index,
                                                       const std::vector<const CandidateQuality*>& nodes,
                                                       const CandidateGraphConfig& config, MiningStepCounter& steps);
Result<std::vector<AdjacencyList>> build_cooccurrence_graph(const std::vector<WindowSelection>& selections, size_t n);
std::vector<GraphCentrality> rank_graph_nodes(const std::vector<AdjacencyList>& adjacency);

// Scoring and final order.
void score_graph_nodes(std::vector<CandidateQuality>& records, const std::vector<size_t>& kept,
                       const std::vector<GraphCentrality>& centrality, const LocaleCollator& collator);
CandidateList order_candidates(std::vector<CandidateQuality> records, const LocaleCollator& collator);

struct GraphPassResult {
  CandidateList candidates;
  uint64_t raw_ngram_count = 0;
};
Result<GraphPassResult> run_candidate_graph(const std::vector<CorpusDocument>& documents,
                                            const std::vector<std::string>& stopwords,
                                            const std::vector<std::string>& compact_function_words,
                                            const CandidateGraphConfig& config, const LocaleCollator& collator,
                                            MiningStepCounter& steps);

}  // namespace lexical
