// One mining run's stages in order, from background tables to the hint records, and the small
// list operations (gates, truncation, rank indexes) between them.
#include "pipeline/pipeline.h"

#include <algorithm>
#include <numeric>

#include "algorithms/arc.h"
#include "algorithms/graph.h"
#include "algorithms/nested.h"
#include "locales/locale.h"
#include "matching/matching.h"
#include "segmentation/corpus.h"

namespace lexical {

// Interleaves two ranked lists by relative rank, position divided by list length. Second of 4 and
// fifth of 10 both give 0.5, and such a tie goes to the token list.
MergeResult merge_candidate_lists(CandidateList token_list, CandidateList character_list,
                                  const LocaleCollator& collator) {
  const size_t n1 = token_list.size();
  const size_t n2 = character_list.size();
  HashSet<std::string> token_labels;
  // The surfaces are copied before the loop below moves the candidates out of token_list.
  for (const auto& c : token_list) token_labels.insert(c.surface);
  struct Entry {
    LexicalCandidate c;
    double relative_rank;
    uint8_t origin;
  };
  std::vector<Entry> entries;
  entries.reserve(n1 + n2);
  MergeResult out;
  for (size_t i = 0; i < n1; ++i)
    entries.push_back(Entry{std::move(token_list[i]), static_cast<double>(i + 1) / static_cast<double>(std::max<size_t>(n1, 1)), 0});
  for (size_t j = 0; j < n2; ++j) {
    auto& c = character_list[j];
    // Skipped character candidates still use up their position j, so the others keep the rank they
    // had in the full list. The negated comparison also drops a NaN penalty.
    if (!(c.edge_penalty == 0.0) || token_labels.contains(c.surface)) continue;
    // Records which merged surfaces come from the character list alone; classify_nested_candidates
    // receives this set. It must be filled before c is moved.
    out.nesting_label_set.insert(c.surface);
    entries.push_back(Entry{std::move(c), static_cast<double>(j + 1) / static_cast<double>(std::max<size_t>(n2, 1)), 1});
  }
  token_list.clear();
  character_list.clear();
  // Ties go by origin, then the higher occurrence count, then the collator; entries the collator
  // finds equal keep their input order.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.relative_rank < b.relative_rank) return true;
    if (b.relative_rank < a.relative_rank) return false;
    if (a.origin != b.origin) return a.origin < b.origin;
    if (a.c.occurrence_count != b.c.occurrence_count) return a.c.occurrence_count > b.c.occurrence_count;
    return collator.compare(a.c.surface, b.c.surface) < 0;
  });
  HashSet<std::string> kept;
  // Only the best-placed entry of each surface survives. The set stores its own copy, so moving
  // the candidate afterwards does no harm.
  for (auto& e : entries)
    if (kept.insert(e.c.surface).second) out.merged.push_back(std::move(e.c));
  return out;
}

HashSet<std::string> collect_label_set(const std::vector<std::string>& labels) {
  return HashSet<std::string>(labels.begin(), labels.end());
}

uint64_t count_unexcluded_candidates(const CandidateList& list, const HashSet<std::string>& excluded) {
  if (excluded.empty()) return list.size();
  uint64_t n = 0;
  for (const auto& c : list) n += excluded.contains(c.surface) ? 0 : 1;
  return n;
}

CandidateList apply_quality_gate(CandidateList list) {
  auto keep = [](const LexicalCandidate& c) {
    if (c.edge_penalty > 0) return false;
    // All four conditions must hold to reject a candidate as a fragment; a cohesion percentile of
    // 0.9 or more is enough to escape this test.
    if (c.fragment_share >= 0.95 && c.standalone_count <= 4 && c.standalone_share < 0.02 && c.cohesion_percentile < 0.9)
      return false;
    // Either of two routes is enough. A candidate with cohesion 0.5, graph 0.7, frequency 0.6 and
    // a fused score of 150 misses the first but passes the second.
    const bool first = c.cohesion_percentile >= 0.6 && c.fused_score >= 200;
    const bool second = c.graph_percentile >= 0.6 && (c.frequency_percentile >= 0.6 || c.distribution_percentile >= 0.6) &&
                        c.cohesion_percentile >= 0.4 && c.fused_score >= 100;
    return first || second;
  };
  // The partition has to be stable because the order of the list carries the ranking that later
  // stages read.
  list.erase(std::stable_partition(list.begin(), list.end(), keep), list.end());
  return list;
}

// fragments holds positions in this very list, so the list must not be reordered or filtered
// between find_fragment_labels and this call. Kept candidates are moved forward in place and stay
// in order.
CandidateList pool_candidates(CandidateList list, const HashSet<size_t>& fragments,
                              const HashSet<std::string>& excluded) {
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (fragments.contains(i) || excluded.contains(list[i].surface)) continue;
    // The test avoids moving an element onto itself while nothing has been dropped yet.
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
  return list;
}

HashMap<std::string, uint64_t> index_lexical_ranks(const CandidateList& pooled) {
  HashMap<std::string, uint64_t> index;
  // Ranks start at 1. The surfaces are copied, so the index outlives the list when that is moved
  // on.
  for (size_t i = 0; i < pooled.size(); ++i) index[pooled[i].surface] = i + 1;
  return index;
}

CandidateList truncate_candidates(CandidateList list, size_t n) {
  if (list.size() > n) list.resize(n);
  return list;
}

Result<std::vector<CandidateHint>> build_candidate_hints(CandidateList list,
                                                         const HashMap<std::string, uint64_t>& ranks) {
  std::vector<CandidateHint> hints;
  hints.reserve(list.size());
  for (size_t p = 0; p < list.size(); ++p) {
    auto& c = list[p];
    // A surface missing from the index gets rank 1. The lookup has to come before the surface is
    // moved into the hint.
    uint64_t lexical_rank = 1;
    if (auto it = ranks.find(c.surface); it != ranks.end()) {
      if (it->second > UINT32_MAX) return fail(ErrorKind::IntegerOverflow, "lexical_rank");
      lexical_rank = it->second;
    }
    const uint64_t rank = static_cast<uint64_t>(p) + 1;
    if (rank > UINT32_MAX) return fail(ErrorKind::IntegerOverflow, "rank");
    hints.push_back(CandidateHint{std::move(c.label), std::move(c.surface), static_cast<uint32_t>(lexical_rank),
                                  static_cast<uint32_t>(rank)});
  }
  return hints;
}

Result<MiningOutput> mining_pipeline_run(std::optional<MiningInput>& slot, MiningStepCounter& steps) {
  if (!slot) return fail(ErrorKind::PipelineInputInvalid);
  // The input is taken out of the slot before any work, so a run uses it up even when a later
  // stage fails, and a second call with the same slot gets PipelineInputInvalid.
  MiningInput input = std::move(*slot);
  slot.reset();

  // This stage takes no step counter, so a failure here comes before any progress is counted.
  TRY(const auto tables, load_background_tables(input.locale, input.background_asset_directories));
  const bool cjk = is_cjk_locale(input.locale);
  TRY(const auto collator, LocaleCollator::create(input.locale));
  TRY(auto corpus, segment_documents(input.locale, std::move(input.documents), cjk, steps));
  const uint64_t document_count = corpus.documents.size();
  auto& docs = corpus.documents;

  const auto token_config = CandidateGraphConfig::for_mode(cjk ? CandidateMode::CompactTokens : CandidateMode::SpacedTokens);
  TRY(auto token_pass, run_candidate_graph(docs, input.stopwords, input.compact_function_words, token_config, *collator, steps));
  uint64_t raw_ngram_count = token_pass.raw_ngram_count;

  CandidateList nested;
  if (cjk) {
    // Has to run before the character pass, which goes over the same docs again.
    build_character_segments(docs, steps);
    const auto char_config = CandidateGraphConfig::for_mode(CandidateMode::Characters);
    TRY(auto char_pass, run_candidate_graph(docs, input.stopwords, input.compact_function_words, char_config, *collator, steps));
    raw_ngram_count += char_pass.raw_ngram_count;
    auto merged = merge_candidate_lists(std::move(token_pass.candidates), std::move(char_pass.candidates), *collator);
    TRY(nested, classify_nested_candidates(docs, std::move(merged.merged), CandidateMode::Characters,
                                           merged.nesting_label_set, steps));
  } else {
    TRY(nested, classify_nested_candidates(docs, std::move(token_pass.candidates), CandidateMode::SpacedTokens, {}, steps));
  }

  const auto excluded = collect_label_set(input.excluded_normalized_labels);
  // Counted before the quality gate, so the figure includes candidates the gate will drop but not
  // the excluded labels.
  const uint64_t qualified = count_unexcluded_candidates(nested, excluded);
  CandidateList gated = apply_quality_gate(std::move(nested));
  std::vector<std::string> labels;
  labels.reserve(gated.size());
  // Labels are collected in the order of gated, so the indexes returned by find_fragment_labels
  // are also positions in gated.
  for (const auto& c : gated) labels.push_back(c.surface);
  TRY(const auto fragments, find_fragment_labels(docs, labels, cjk, steps));
  labels.clear();
  CandidateList pooled = pool_candidates(std::move(gated), fragments, excluded);
  const uint64_t pooled_count = pooled.size();
  // Ranks are fixed before the reranking below; a hint therefore carries both its place in the
  // pool and its final place.
  const auto ranks = index_lexical_ranks(pooled);
  CandidateList arcs = rerank_with_arc_scores(std::move(pooled), docs, cjk, steps);
  // Twice the requested number is kept so that background reranking can bring in candidates from
  // below the cut. For 50 requested hints 100 go on; without background tables the list is simply
  // cut to 50.
  CandidateList cut = truncate_candidates(std::move(arcs), 2 * static_cast<size_t>(input.max_candidates));
  CandidateList final_list = tables.language != BackgroundLanguage::None
                                 ? rerank_by_background(std::move(cut), input.max_candidates, tables)
                                 : truncate_candidates(std::move(cut), input.max_candidates);
  TRY(auto hints, build_candidate_hints(std::move(final_list), ranks));

  // The order of this table decides which counter is named when several are too large.
  const std::pair<const char*, uint64_t> counters[] = {
      {"hinted_candidate_count", hints.size()},
      {"document_count", document_count},
      {"source_character_count", corpus.source_character_count},
      {"raw_ngram_count", raw_ngram_count},
      {"qualified_candidate_count", qualified},
      {"pooled_candidate_count", pooled_count},
      {"fragment_candidate_count", fragments.size()},
  };
  // All counters are checked here before the casts below, which would otherwise silently cut off
  // high bits.
  for (const auto& [name, value] : counters)
    if (value > UINT32_MAX) return fail(ErrorKind::IntegerOverflow, name);
  MiningOutput out;
  out.diagnostics.hinted_candidate_count = static_cast<uint32_t>(hints.size());
  out.diagnostics.document_count = static_cast<uint32_t>(document_count);
  out.diagnostics.source_character_count = static_cast<uint32_t>(corpus.source_character_count);
  out.diagnostics.raw_ngram_count = static_cast<uint32_t>(raw_ngram_count);
  out.diagnostics.qualified_candidate_count = static_cast<uint32_t>(qualified);
  out.diagnostics.pooled_candidate_count = static_cast<uint32_t>(pooled_count);
  out.diagnostics.fragment_candidate_count = static_cast<uint32_t>(fragments.size());
  out.candidate_hints = std::move(hints);
  return out;
}

}  // namespace lexical
