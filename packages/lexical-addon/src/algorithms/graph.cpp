// The candidate-graph pass: ordered n-gram counts, qualifying keys and their occurrence
// statistics, window selections, the co-occurrence graph with PageRank, and the pass's order.
#include "algorithms/graph.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/utf8.h"
#include "text/unicode.h"

namespace lexical {

// ---------- n-gram statistics ----------

void OrderedCounts::grow() {
  // Capacity starts at 64 and doubles, so it stays a power of two and the mask can stand in for a
  // modulo. Stored hashes place the entries again without reading any key text.
  const size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<uint32_t> slots(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < counts_.size(); ++i) {
    size_t at = hashes_[i] & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    // Slots hold the entry index plus one, which leaves 0 free to mean empty.
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

// Open addressing with linear probing over entries kept in order of first appearance. The slots
// hold only positions; key text, lengths, counts and hashes sit in parallel arrays that must grow
// together.
void OrderedCounts::add(std::string_view key) {
  // Keeps the table at most half full, so a probe always meets an empty slot and ends. With 64
  // slots and 32 entries, the next call doubles it, even if its key is already present. The test
  // also creates the first slots, before the mask is computed.
  if ((counts_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t h = hash_(key);
  const size_t mask = slots_.size() - 1;
  size_t at = h & mask;
  while (const uint32_t slot = slots_[at]) {
    const size_t i = slot - 1;
    if (hashes_[i] == h && this->key(i) == key) {
      ++counts_[i];
      return;
    }
    at = (at + 1) & mask;
  }
  // Must come before the pushes below, while counts_.size() is still the new entry's index. The
  // arena offset is likewise taken before the text is appended.
  slots_[at] = static_cast<uint32_t>(counts_.size() + 1);
  offsets_.push_back(arena_.size());
  lengths_.push_back(static_cast<uint32_t>(key.size()));
  arena_.append(key);
  counts_.push_back(1);
  hashes_.push_back(h);
}

// Table n-1 holds the n-grams of n units. No n-gram crosses a segment boundary: a segment of 5
// units with max_units 3 adds 5 + 4 + 3 = 12.
NgramCounts count_ngrams(const std::vector<CorpusDocument>& documents, const CandidateGraphConfig& config,
                         MiningStepCounter& steps) {
  NgramCounts out;
  out.tables.resize(config.max_units);
  const bool chars = by_characters(config.mode);
  for (const auto& doc : documents) {
    steps.advance();
    for (const auto& seg : selected_segments(doc, chars)) {
      const auto units = TextUnits::split(seg.text, chars);
      const size_t count = units.size();
      out.total_unit_count += count;
      for (size_t n = 1; n <= std::min<size_t>(count, config.max_units); ++n)
        for (size_t s = 0; s + n <= count; ++s) out.tables[n - 1].add(units.slice(s, n));
    }
  }
  for (const auto& t : out.tables) out.raw_ngram_count += t.size();
  return out;
}

// Entries come out shortest n-grams first and in order of first appearance within a length. Key
// indices, and later tie-breaks by index, follow from this order, so it must stay deterministic.
std::vector<std::pair<std::string, uint32_t>> merge_frequent_ngrams(const NgramCounts& counts, uint32_t min_count) {
  std::vector<std::pair<std::string, uint32_t>> table;
  for (const auto& t : counts.tables)
    for (size_t i = 0; i < t.size(); ++i)
      if (t.count(i) >= min_count) table.emplace_back(std::string(t.key(i)), t.count(i));
  return table;
}

std::vector<std::string> qualifying_keys(const std::vector<std::pair<std::string, uint32_t>>& table,
                                         const CandidateGraphConfig& config) {
  std::vector<std::string> keys;
  // Outside the spaced-token mode a surface of length 1 is too short to be a candidate.
  const uint64_t min_len = config.mode == CandidateMode::SpacedTokens ? 1 : 2;
  for (const auto& [key, count] : table) {
    if (count < config.min_count) continue;
    const uint64_t len = surface_length(key, config.mode);
    if (len >= min_len && len <= config.max_label_length) keys.push_back(key);
  }
  return keys;
}

// The first letter decides and anything before it is skipped, so "(Anna" is judged by its A. Text
// without letters returns false.
bool starts_with_capital(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto d = fw::utf8::decode(text, i);
    if (unicode::is_letter(d.cp)) return unicode::uppercases_to_itself(d.cp);
    i += d.len;
  }
  return false;
}

// index must map each key to its position in keys, because the looked-up number is used directly
// to address stats. Overlapping and nested occurrences are all counted.
Result<std::vector<CandidateQualityMetadata>> collect_quality_metadata(const std::vector<CorpusDocument>& documents,
                                                                       const std::vector<std::string>& keys,
                                                                       const KeyIndex& index,
                                                                       const CandidateGraphConfig& config,
                                                                       MiningStepCounter& steps) {
  const bool chars = by_characters(config.mode);
  const bool spaced = config.mode == CandidateMode::SpacedTokens;
  size_t longest = 1;
  if (!keys.empty()) {
    longest = 0;
    // The longest key, in units, bounds the slices looked up at each position.
    for (const auto& k : keys) longest = std::max(longest, count_key_units(k, chars));
  }
  std::vector<CandidateQualityMetadata> stats(keys.size());
  for (size_t d = 0; d < documents.size(); ++d) {
    steps.advance();
    for (const auto& seg : selected_segments(documents[d], chars)) {
      const auto units = TextUnits::split(seg.text, chars);
      std::optional<TextUnits> written;
      if (seg.surface_text) {
        written = TextUnits::split(*seg.surface_text, chars);
        // Positions found in the segment's text are reused in its written form, so both must split
        // into the same number of units. A mismatch fails the whole call.
        if (written->size() != units.size()) return fail(ErrorKind::SurfaceUnitLengthInvalid);
      }
      const size_t count = units.size();
      for (size_t s = 0; s < count; ++s) {
        for (size_t l = 1; l <= std::min(count - s, longest); ++l) {
          const std::string_view slice = units.slice(s, l);
          const uint64_t* idx = index.get(slice);
          if (!idx) continue;
          auto& st = stats[*idx];
          std::string form;
          if (spaced) form = (written ? *written : units).join_units(s, l, " ");
          // The first occurrence supplies a label. Only spaced tokens replace it later, when some
          // written form becomes the most frequent.
          if (!st.seen) {
            st.seen = true;
            st.label = spaced ? form : surface_form(slice, config.mode);
          }
          // Documents are visited in order, so comparing with the last one is enough to count
          // distinct documents.
          if (st.last_document && *st.last_document == d) {
            const double c = st.spread_run_count;
            st.spread_run_count += 1;
            // Keeps a running sum of c * ln(c) over documents without storing counts per document.
            // The third occurrence in a document adds 3 ln 3 - 2 ln 2, bringing its share to 3 ln
            // 3. A first occurrence adds nothing, since 1 * ln 1 is 0.
            st.spread_log_sum += (c + 1) * std::log(c + 1) - (c == 0 ? 0.0 : c * std::log(c));
          } else {
            st.last_document = d;
            st.document_count += 1;
            st.spread_run_count = 1;
          }
          st.observed_count += 1;
          if (starts_with_capital(spaced ? std::string_view(form) : slice)) st.capitalized_count += 1;
          if (spaced) {
            uint32_t new_count;
            auto it = st.written_index.find(form);
            if (it == st.written_index.end()) {
              st.written_index.emplace(form, static_cast<uint32_t>(st.written_forms.size()));
              st.written_forms.emplace_back(form, 1);
              new_count = 1;
            } else {
              new_count = ++st.written_forms[it->second].second;
            }
            // Strictly greater, so on a tie the form that reached the count first stays the label.
            if (new_count > st.label_count) {
              st.label = form;
              st.label_count = new_count;
            }
          }
          st.left_contexts.total += 1;
          // A segment's start and end count as neighbours of their own, "^" and "$". Occurrences
          // that the capped table turns away go to other_count, while total includes them.
          if (!st.left_contexts.offer(s == 0 ? std::string_view("^") : units.unit(s - 1), config.neighbor_cap))
            st.left_contexts.other_count += 1;
          st.right_contexts.total += 1;
          if (!st.right_contexts.offer(s + l == count ? std::string_view("$") : units.unit(s + l), config.neighbor_cap))
            st.right_contexts.other_count += 1;
        }
      }
    }
  }
  return stats;
}

// ---------- co-occurrence graph ----------

namespace {
constexpr size_t kWindowUnits = 128;
// Keeping 12 candidates limits a window to 66 pairs, which bounds the graph's cost however dense
// the text is.
constexpr size_t kWindowKeep = 12;
constexpr size_t kNeighborKeep = 12;

// A cohesion that is negative or not a number is treated as 0, which makes the last factor 1, so
// it neither raises nor lowers the priority.
double window_priority(const CandidateQuality& q, uint32_t c) {
  const double pmi = q.c.cohesion_pmi > 0 ? q.c.cohesion_pmi : 0.0;
  return q.length_factor * ((std::log(1.0 + c) * (std::log(1.0 + q.occurrences_per_document) + 1.0)) *
                            (std::log(1.0 + pmi) + 1.0));
}
}  // namespace

// Equal priorities fall back to the lower node index. Node indices within a window are unique, so
// the order does not depend on how the hash map lists its entries.
bool window_candidate_precedes(const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b,
                               const std::vector<const CandidateQuality*>& nodes) {
  const double pa = window_priority(*nodes[a.first], a.second);
  const double pb = window_priority(*nodes[b.first], b.second);
  if (pa > pb) return true;
  if (pb > pa) return false;
  return a.first < b.first;
}

WindowSelection select_window_candidates(const std::vector<std::pair<uint64_t, uint32_t>>& entries,
                                         const std::vector<const CandidateQuality*>& nodes) {
  if (entries.size() == 1) return {entries[0].first};
  auto sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const auto& a, const auto& b) { return window_candidate_precedes(a, b, nodes); });
  if (sorted.size() > kWindowKeep) sorted.resize(kWindowKeep);
  WindowSelection out;
  for (const auto& e : sorted) out.push_back(e.first);
  // Back to ascending index order, which the pair keys of the graph rely on: nodes 3 and 7 must
  // always meet as (3, 7), or their count would be split over two keys.
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts each document into consecutive windows of 128 units that do not overlap. A window runs on
// across segments but never into the next document.
std::vector<WindowSelection> collect_window_selections(const std::vector<CorpusDocument>& documents,
                                                       const KeyIndex& node_index,
                                                       const std::vector<const CandidateQuality*>& nodes,
                                                       const CandidateGraphConfig& config, MiningStepCounter& steps) {
  const bool chars = by_characters(config.mode);
  std::vector<WindowSelection> selections;
  HashMap<uint64_t, uint32_t> window;
  std::vector<std::pair<uint64_t, uint32_t>> entries;
  auto close = [&] {
    entries.assign(window.begin(), window.end());
    // A window without candidates still adds an empty selection, because the number of selections
    // is the window total in the co-occurrence formula.
    selections.push_back(entries.empty() ? WindowSelection{} : select_window_candidates(entries, nodes));
    window.clear();
  };
  for (const auto& doc : documents) {
    steps.advance();
    window.clear();
    size_t fill = 0;
    for (const auto& seg : selected_segments(doc, chars)) {
      const auto units = TextUnits::split(seg.text, chars);
      const size_t count = units.size();
      size_t p = 0;
      while (p < count) {
        // Takes what fits into both the segment and the open window. A segment of 300 units that
        // meets a window filled to 100 is taken as 28, 128, 128 and 16.
        const size_t t = std::min(count - p, kWindowUnits - fill);
        if (!nodes.empty()) {
          for (size_t s = p; s < p + t; ++s) {
            // Slices stop at the end of this piece, so a candidate that straddles a window edge or
            // a segment end is counted in neither part.
            for (size_t l = 1; l <= std::min<size_t>(p + t - s, config.max_units); ++l) {
              if (const uint64_t* k = node_index.get(units.slice(s, l))) window[*k] += 1;
            }
          }
        }
        fill += t;
        p += t;
        if (fill == kWindowUnits) {
          close();
          fill = 0;
        }
      }
    }
    // The shorter last window of a document counts as a full one.
    if (fill > 0) close();
  }
  return selections;
}

// Expects each selection to be ascending, without repeats and at most 12 long. The length and the
// index range are checked and fail the call; the ordering is not checked.
Result<std::vector<AdjacencyList>> build_cooccurrence_graph(const std::vector<WindowSelection>& selections, size_t n) {
  std::vector<uint32_t> window_count(n, 0);
  HashMap<uint64_t, uint32_t> pair_count;
  for (const auto& sel : selections) {
    if (sel.size() > kWindowKeep) return fail(ErrorKind::CandidateIndexInvalid);
    for (uint64_t k : sel)
      if (k >= n) return fail(ErrorKind::CandidateIndexInvalid);
    for (size_t a = 0; a < sel.size(); ++a) {
      window_count[sel[a]] += 1;
      // Packs the pair into one number, first * n + second, which the division and remainder below
      // undo.
      for (size_t b = a + 1; b < sel.size(); ++b) pair_count[sel[a] * n + sel[b]] += 1;
    }
  }
  const double w = static_cast<double>(selections.size());
  std::vector<AdjacencyList> adjacency(n);
  for (const auto& [key, c] : pair_count) {
    // One shared window is taken as chance; an edge needs at least two.
    if (c < 2) continue;
    const uint64_t i = key / n;
    const uint64_t j = key % n;
    const double p = static_cast<double>(window_count[i]) * static_cast<double>(window_count[j]);
    if (!(w > 0 && p > 0)) continue;
    // Compares the shared windows with what independent placement would give. With 100 windows,
    // nodes in 5 and 10 of them and 4 shared, the ratio is 400 / 50 = 8, so the value is 3 and the
    // edge weight 3 ln 5, about 4.83. Pairs at or below independence get no edge.
    double pmi = std::log2(w * c / p);
    if (!(pmi > 0)) continue;
    const double weight = pmi * std::log(1.0 + c);
    adjacency[i].emplace_back(j, weight);
    adjacency[j].emplace_back(i, weight);
  }
  for (auto& list : adjacency) {
    // The lists were filled in hash order, so they must be sorted before the cut. Each node cuts
    // its own list, so an edge can survive in one direction only.
    if (list.size() >= 2) sort_neighbors(list);
    if (list.size() > kNeighborKeep) list.resize(kNeighborKeep);
  }
  return adjacency;
}

// Weighted PageRank with damping 0.85 and a fixed 20 rounds, without a convergence test, so the
// running time depends only on the graph's size.
std::vector<GraphCentrality> rank_graph_nodes(const std::vector<AdjacencyList>& adjacency) {
  const size_t n = adjacency.size();
  std::vector<GraphCentrality> out(n);
  if (n == 0) return out;
  const double d = 0.85;
  const double nn = static_cast<double>(n);
  std::vector<double> out_weight(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (const auto& e : adjacency[i]) out_weight[i] += e.second;
  std::vector<double> rank(n, 1.0 / nn), next(n);
  for (int iter = 0; iter < 20; ++iter) {
    // Nodes without outgoing weight would lose their rank each round. Spreading it evenly over all
    // nodes keeps the ranks summing to 1, apart from rounding.
    double dangling = 0;
    for (size_t i = 0; i < n; ++i)
      if (!(out_weight[i] > 0)) dangling += rank[i];
    const double base = (d * dangling + (1.0 - d)) / nn;
    std::fill(next.begin(), next.end(), base);
    for (size_t i = 0; i < n; ++i) {
      if (!(out_weight[i] > 0)) continue;
      for (const auto& [j, w] : adjacency[i]) next[j] += ((rank[i] * d) / out_weight[i]) * w;
    }
    rank.swap(next);
  }
  for (size_t i = 0; i < n; ++i) {
    // Scaling by n makes the average 1 whatever the graph's size. Four nodes without edges each
    // keep rank 0.25 and come out at 1.
    out[i].centrality = rank[i] * nn;
    if (!adjacency[i].empty()) {
      double sum = 0;
      for (const auto& e : adjacency[i]) sum += e.second;
      // Relies on the neighbour sort having put the heaviest edge in front. Nodes without edges
      // keep the default edge figures.
      out[i].top_edge_weight = adjacency[i].front().second;
      out[i].mean_edge_weight = sum / static_cast<double>(adjacency[i].size());
      out[i].total_edge_weight = sum;
    }
  }
  return out;
}

// ---------- scoring ----------

namespace {

std::vector<double> group_percentiles(const std::vector<std::vector<uint64_t>>& groups, const std::vector<double>& signal) {
  std::vector<double> pct(signal.size(), 0.0);
  // Copied on purpose: the members are sorted in place, and the same groups are used again for the
  // other signals.
  for (auto members : groups) {
    if (members.size() == 1) {
      pct[members[0]] = 1.0;
      continue;
    }
    sort_group_by_signal(members, signal);
    const double size = static_cast<double>(members.size());
    size_t a = 0;
    while (a < members.size()) {
      size_t b = a;
      while (b + 1 < members.size() && signal[members[b + 1]] == signal[members[a]]) ++b;
      // Tied members share the mean of their ranks, divided by the group size. Positions 1 and 2
      // in a group of 5 are ranks 2 and 3, so both get 5 / 10 = 0.5.
      const double value = round2((static_cast<double>(a) + static_cast<double>(b) + 2.0) / (2.0 * size));
      for (size_t k = a; k <= b; ++k) pct[members[k]] = value;
      a = b + 1;
    }
  }
  return pct;
}

}  // namespace

// Row k, centrality[k] and records[kept[k]] describe the same candidate, and every array below is
// indexed by k. Records not listed in kept are left untouched.
void score_graph_nodes(std::vector<CandidateQuality>& records, const std::vector<size_t>& kept,
                       const std::vector<GraphCentrality>& centrality, const LocaleCollator& collator) {
  const size_t n = kept.size();
  if (n == 0) return;
  std::vector<const std::string*> surfaces(n);
  for (size_t k = 0; k < n; ++k) surfaces[k] = &records[kept[k]].c.surface;
  const auto collation = surface_collation_positions(surfaces, collator);
  std::vector<ScoredNode> rows(n);
  std::vector<double> graph_score(n), freq(n), dist(n), coh(n);
  for (size_t k = 0; k < n; ++k) {
    const auto& q = records[kept[k]];
    auto& r = rows[k];
    r.centrality = centrality[k].centrality;
    r.top_edge_weight = centrality[k].top_edge_weight;
    r.mean_edge_weight = centrality[k].mean_edge_weight;
    r.total_edge_weight = centrality[k].total_edge_weight;
    r.surface_length = q.surface_length;
    r.lexical_score = q.lexical_score;
    r.frequency_signal = q.frequency_signal;
    r.distribution_signal = q.distribution_signal;
    r.cohesion_signal = q.cohesion_signal;
    r.occurrences_per_document = q.occurrences_per_document;
    r.document_dispersion = q.document_dispersion;
    r.document_share = q.document_share;
    r.context_entropy = q.context_entropy;
    r.context_variety = q.context_variety;
    r.noise_penalty = q.noise_penalty;
    r.collation_position = collation[k];
    r.occurrence_count = q.c.occurrence_count;
    // The logarithms damp total weight and centrality, so a node with many weak edges does not
    // easily outrank one with a single strong edge.
    graph_score[k] = 1.5 * r.top_edge_weight + r.mean_edge_weight + std::log(1.0 + r.total_edge_weight) +
                     std::log(1.0 + r.centrality);
    freq[k] = r.frequency_signal;
    dist[k] = r.distribution_signal;
    coh[k] = r.cohesion_signal;
  }
  const auto lexical_ranks = lexical_score_ranks(rows);
  // Percentiles compare only candidates of equal surface length, since short strings tend to occur
  // more often than long ones.
  std::vector<std::vector<uint64_t>> groups;
  {
    HashMap<uint64_t, size_t> group_of;
    for (size_t k = 0; k < n; ++k) {
      // An existing length keeps its group number; a new one takes the next free number, and the
      // group is added right after.
      auto [it, inserted] = group_of.emplace(rows[k].surface_length, groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(k);
    }
  }
  const auto freq_pct = group_percentiles(groups, freq);
  const auto dist_pct = group_percentiles(groups, dist);
  const auto coh_pct = group_percentiles(groups, coh);
  const auto graph_pct = group_percentiles(groups, graph_score);
  const auto freq_rank = rank_by_score(rows, freq_pct);
  const auto dist_rank = rank_by_score(rows, dist_pct);
  const auto coh_rank = rank_by_score(rows, coh_pct);
  const auto graph_rank = rank_by_score(rows, graph_pct);

  std::vector<double> commonness(n), lexical_blend(n), percentile_blend(n);
  for (size_t k = 0; k < n; ++k) {
    const auto& r = rows[k];
    // Only a document share above 0.4 counts as common: 0.7 gives 0.5, and a share of 1 gives 1.
    double s = std::fmax((r.document_share - 0.4) / 0.6, 0.0);
    if (std::isnan(s)) s = 0.0;
    // Rises from 0 at 5 occurrences per document to 1 at 15. At 10 it is 0.5, which scales the
    // penalty below by 0.575, so candidates dense within their documents are penalised less.
    double t = (r.occurrences_per_document - 5.0) / 10.0;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    // The factors multiply, so a single zero, such as a low document share, removes the penalty
    // altogether.
    const double v = (r.context_variety * (r.context_entropy * (r.document_dispersion * s))) * (1.0 - 0.85 * t);
    commonness[k] = v;
    // Heavy noise still leaves a factor of 0.05, so the blends are never zeroed or turned negative
    // by it.
    const double f = std::fmax(1.0 - r.noise_penalty, 0.05);
    // Commonness cuts this blend hard, reaching its floor of 0.1 at v = 0.45, whereas the
    // percentile blend loses only half as much per unit of v.
    lexical_blend[k] = f * (r.lexical_score * std::fmax(1.0 - 2.0 * v, 0.1));
    percentile_blend[k] = f * (((0.4 * dist_pct[k] + 0.25 * coh_pct[k]) + 0.35 * graph_pct[k]) * (1.0 - 0.5 * v));
  }
  const auto r1 = rank_by_score(rows, lexical_blend);
  const auto r2 = rank_by_score(rows, percentile_blend);
  for (size_t k = 0; k < n; ++k) {
    auto& c = records[kept[k]].c;
    c.lexical_score_rank = lexical_ranks[k];
    c.frequency_percentile = freq_pct[k];
    c.frequency_percentile_rank = freq_rank[k];
    c.distribution_percentile = dist_pct[k];
    c.distribution_percentile_rank = dist_rank[k];
    c.cohesion_percentile = coh_pct[k];
    c.cohesion_percentile_rank = coh_rank[k];
    c.graph_percentile = graph_pct[k];
    c.graph_percentile_rank = graph_rank[k];
    c.commonness_penalty = round2(commonness[k]);
    // Fuses the two orders by reciprocal rank, the percentile order at weight 0.8. Ranks 1 and 1
    // give 1.8 / 61 * 1000000, about 29508.2. Without the scaling, the rounding would merge nearly
    // all scores.
    c.fused_score = round2((1.0 / (static_cast<double>(r1[k]) + 60.0) + 0.8 / (static_cast<double>(r2[k]) + 60.0)) * 1000000.0);
  }
}

// Takes over the records and keeps only their candidate part, so the quality figures are gone
// afterwards. Fragments are still in the list.
CandidateList order_candidates(std::vector<CandidateQuality> records, const LocaleCollator& collator) {
  CandidateList list;
  list.reserve(records.size());
  for (auto& q : records) list.push_back(std::move(q.c));
  records.clear();
  sort_by_fused_score(list, collator);
  return list;
}

// ---------- the pass ----------

Result<GraphPassResult> run_candidate_graph(const std::vector<CorpusDocument>& documents,
                                            const std::vector<std::string>& stopwords,
                                            const std::vector<std::string>& compact_function_words,
                                            const CandidateGraphConfig& config, const LocaleCollator& collator,
                                            MiningStepCounter& steps) {
  GraphPassResult result;
  QualityParameters params;
  std::vector<CandidateQualityMetadata> stats;
  {
    // The scope frees the n-gram tables, the bulky part, before the later walks begin.
    NgramCounts counts = count_ngrams(documents, config, steps);
    result.raw_ngram_count = counts.raw_ngram_count;
    params.total_unit_count = counts.total_unit_count;
    params.frequency_table = merge_frequent_ngrams(counts, config.min_count);
  }
  params.candidate_keys = qualifying_keys(params.frequency_table, config);
  KeyIndex key_index;
  key_index.reserve(params.candidate_keys.size());
  // Inserted under its own position, as collect_quality_metadata requires. If two keys were equal
  // the index would end up smaller than the list, which the next check turns into an error.
  for (size_t i = 0; i < params.candidate_keys.size(); ++i) key_index.insert(params.candidate_keys[i], i);
  if (key_index.size() != params.candidate_keys.size()) return fail(ErrorKind::CandidateKeyDuplicate);
  TRY(stats, collect_quality_metadata(documents, params.candidate_keys, key_index, config, steps));
  params.stopwords = stopwords;
  params.compact_function_words = compact_function_words;
  params.min_context_variety = config.min_context_variety;
  params.min_pmi = config.min_pmi;
  params.neighbor_cap = config.neighbor_cap;
  params.dominance_ratio = config.dominance_ratio;
  params.fragment_share_threshold = config.fragment_share_threshold;
  params.min_count = config.min_count;
  params.mode = config.mode;
  TRY(auto records, assess_candidate_quality(params, stats, documents.size()));
  stats.clear();

  std::vector<size_t> kept;
  std::vector<const CandidateQuality*> nodes;
  KeyIndex node_index;
  for (size_t i = 0; i < records.size(); ++i) {
    // Fragments get no graph node and no graph score, but they stay in records and so in the
    // result.
    if (records[i].is_fragment) continue;
    // Uses kept.size() before the push below, so the node number equals the candidate's position
    // in both kept and nodes.
    node_index.insert(records[i].key, kept.size());
    kept.push_back(i);
    // These pointers reach into records, which must not grow or be reordered while nodes is in
    // use.
    nodes.push_back(&records[i]);
  }
  // The third and last walk over the documents. Each walk advances steps once per document, so a
  // completed pass takes three steps per document.
  const auto selections = collect_window_selections(documents, node_index, nodes, config, steps);
  TRY(auto adjacency, build_cooccurrence_graph(selections, nodes.size()));
  const auto centrality = rank_graph_nodes(adjacency);
  // Scores are written into the records first, because the sort in order_candidates reads them and
  // the records are moved away there.
  score_graph_nodes(records, kept, centrality, collator);
  result.candidates = order_candidates(std::move(records), collator);
  return result;
}

}  // namespace lexical
