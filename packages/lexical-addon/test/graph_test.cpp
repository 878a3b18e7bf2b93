/*
 * Checks the path from tokenised documents to ranked candidates, first stage by stage and then in
 * one pass. N-gram counts and context statistics feed the quality rules, window selections become
 * a weighted graph for PageRank, and percentiles and ranks are blended into the fused score. The
 * key index ties the stages together: its values are positions in the parallel lists of keys,
 * statistics and nodes. Expected values are mostly small enough to work out by hand, and the
 * orderings are tested with deliberate ties.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/graph.h"
#include "lexical_test_support.h"

namespace lexical {
namespace {

using namespace std::string_literals;

TEST(TextUnits, SplitJoinSurface) {
  const std::string tokens = "a\0\0b"s;
  auto u = TextUnits::split(tokens, false);
  ASSERT_EQ(u.size(), 2u);
  // The empty unit between the two NULs is dropped, but offsets still refer to the original bytes:
  // "b" starts 3 bytes after "a".
  EXPECT_EQ(u.units[1].first - u.units[0].first, 3u);
  EXPECT_EQ(TextUnits::split("\0"s, false).size(), 0u);
  EXPECT_EQ(count_key_units("", true), 0u);
  const std::string abcd = "a\0b\0c\0d"s;
  auto v = TextUnits::split(abcd, false);
  EXPECT_EQ(v.join_units(1, 3, "\0"s), "b\0c\0d"s);
  // Joining with the separator the key already uses gives the same bytes as slicing it; join_units
  // matters when the separator changes.
  EXPECT_EQ(v.join_units(1, 3, "\0"s), std::string(v.slice(1, 3)));
  // A count of 0 gives an empty string even when the start lies past the end.
  EXPECT_EQ(v.join_units(9, 0, "x"), "");
  auto ideographs = TextUnits::split("北京大学", true);
  EXPECT_EQ(ideographs.join_units(1, 2, ""), "京大");
  EXPECT_EQ(surface_form("ab\0cd"s, CandidateMode::CompactTokens), "abcd");
  EXPECT_EQ(surface_form("ab\0cd"s, CandidateMode::SpacedTokens), "ab cd");
  // The same key has a length of 4 characters in compact mode but 2 tokens in spaced mode, so
  // lengths can be compared only within one mode.
  EXPECT_EQ(surface_length("ab\0cd"s, CandidateMode::CompactTokens), 4u);
  EXPECT_EQ(surface_length("ab\0cd"s, CandidateMode::SpacedTokens), 2u);
  EXPECT_EQ(surface_length("北京", CandidateMode::Characters), 2u);
  KeyIndex index;
  index.insert("x", 0);
  index.insert("y", 1);
  index.insert("x", 2);
  EXPECT_EQ(index.size(), 2u);
  // Inserting a key again replaces its value and does not grow the index.
  EXPECT_EQ(*index.get("x"), 2u);
}

// Each string becomes one segment with no breaks and no written form; tests that need a written
// form set surface_text afterwards.
CorpusDocument doc_of(std::vector<std::string> segment_texts) {
  CorpusDocument d;
  for (auto& t : segment_texts) d.token_segments.push_back(CorpusSegment{std::move(t), {}, std::nullopt});
  return d;
}

// Builds n distinct tokens, "w0" to "w" followed by n-1, joined by NUL with no separator at either
// end.
std::string tokens(size_t n, const std::string& word = "w") {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '\0';
    s += word + std::to_string(i);
  }
  return s;
}

TEST(NgramStatistics, CountsContextsAndSpread) {
  // a b a b: the key "a b" occurs twice with contexts (^, a) and (b, $).
  std::vector<CorpusDocument> docs = {doc_of({"a\0b\0a\0b"s})};
  auto config = CandidateGraphConfig::for_mode(CandidateMode::SpacedTokens);
  MiningStepCounter steps;
  auto counts = count_ngrams(docs, config, steps);
  // Units are counted by occurrence, so the repeated a and b make 4. The n-gram count below takes
  // distinct keys instead, which gives 7 over lengths 1 to 4.
  EXPECT_EQ(counts.total_unit_count, 4u);
  EXPECT_EQ(counts.raw_ngram_count, 2u + 2u + 2u + 1u);  // a b | ab ba | aba bab | abab
  std::vector<std::string> keys = {"a\0b"s};
  KeyIndex index;
  // The value 0 is the position of the key in keys, and the statistics come back in that same
  // order.
  index.insert(keys[0], 0);
  auto stats = collect_quality_metadata(docs, keys, index, config, steps);
  ASSERT_TRUE(stats.has_value());
  const auto& st = (*stats)[0];
  EXPECT_EQ(st.observed_count, 2u);
  ASSERT_EQ(st.left_contexts.entries.size(), 2u);
  // The markers ^ and $ stand for the segment's start and end. The first occurrence has ^ on its
  // left and a on its right, the second b and $.
  EXPECT_EQ(st.left_contexts.entries[0].first, "^");
  EXPECT_EQ(st.left_contexts.entries[1].first, "b");
  EXPECT_EQ(st.right_contexts.entries[0].first, "a");
  EXPECT_EQ(st.right_contexts.entries[1].first, "$");
  // One document went through two passes, count_ngrams and collect_quality_metadata, and each
  // added one step.
  EXPECT_EQ(steps.read(), 2u);

  // Three occurrences in document 0 and one in document 2: spread 3 ln 3. Written forms
  // Foo, foo, foo, Foo leave the label foo (a later tie keeps the earlier label).
  std::vector<CorpusDocument> spread = {doc_of({"foo\0foo\0foo"s}), doc_of({"bar"}), doc_of({"foo"})};
  spread[0].token_segments[0].surface_text = "Foo\0foo\0foo"s;
  spread[2].token_segments[0].surface_text = "Foo";
  std::vector<std::string> foo = {"foo"};
  KeyIndex foo_index;
  foo_index.insert("foo", 0);
  auto s2 = collect_quality_metadata(spread, foo, foo_index, config, steps);
  EXPECT_EQ((*s2)[0].document_count, 2u);
  // The sum takes n ln n over the documents holding the key: 3 ln 3 for document 0, and 1 ln 1 = 0
  // for document 2.
  EXPECT_DOUBLE_EQ((*s2)[0].spread_log_sum, 3 * std::log(3.0));
  // Foo leads with 1, foo overtakes it at 2, and the last Foo only draws level at 2, which does
  // not displace the label.
  EXPECT_EQ((*s2)[0].label, "foo");
  EXPECT_EQ((*s2)[0].label_count, 2u);
  EXPECT_EQ((*s2)[0].capitalized_count, 2u);

  std::vector<CorpusDocument> bad = {doc_of({"a\0b"s})};
  // Written forms are matched to units by position, so three written units for a two-unit text are
  // an error, not something to cut short.
  bad[0].token_segments[0].surface_text = "A\0B\0C"s;
  EXPECT_EQ(collect_quality_metadata(bad, keys, index, config, steps).error().message(),
            "reference_lexical_native_surface_unit_length_invalid");
}

TEST(Windows, CutEvery128UnitsWithinADocument) {
  auto config = CandidateGraphConfig::for_mode(CandidateMode::SpacedTokens);
  MiningStepCounter steps;
  KeyIndex none;
  struct Case {
    std::vector<std::string> segments;
    size_t windows;
  } cases[] = {{{tokens(300)}, 3}, {{tokens(128)}, 1}, {{tokens(100), tokens(60)}, 2}, {{}, 0}};
  for (const auto& c : cases) {
    std::vector<CorpusDocument> docs = {doc_of(c.segments)};
    // The node index is empty here, so windows are counted even when they select no node.
    EXPECT_EQ(collect_window_selections(docs, none, {}, config, steps).size(), c.windows);
  }
}

// A graph worked by hand. Windows {0,1}, {0,1}, {0,1,2}, {2}: W = 4, window counts 3, 3, 2;
// only the pair (0,1) shares two or more windows (3): pmi = log2(4 * 3 / 9) = log2(4/3),
// weight = log2(4/3) * ln 4. Node 2 is dangling. PageRank keeps the total mass 1 and node 2
// follows r' = (0.85 r + 0.15) / 3 from 1/3, so after 20 steps
// r2 = r* + (1/3 - r*) (0.85/3)^20 with r* = 0.15 / 2.15, and r0 = r1 = (1 - r2) / 2.
TEST(CooccurrenceGraph, PmiWeightsAndPageRankByHand) {
  auto adjacency = build_cooccurrence_graph({{0, 1}, {0, 1}, {0, 1, 2}, {2}}, 3);
  ASSERT_TRUE(adjacency.has_value());
  const double weight = std::log2(4.0 / 3.0) * std::log(4.0);
  ASSERT_EQ((*adjacency)[0].size(), 1u);
  EXPECT_EQ((*adjacency)[0][0].first, 1u);
  EXPECT_DOUBLE_EQ((*adjacency)[0][0].second, weight);
  // Node 2 shares just one window with each of the others, which is below the two needed for an
  // edge.
  EXPECT_TRUE((*adjacency)[2].empty());

  const auto c = rank_graph_nodes(*adjacency);
  // Node 2 receives only its third of the teleport mass and of its own dangling mass. The fixed
  // point of r = (0.85 r + 0.15) / 3 is therefore 0.15 / 2.15, about 0.0698.
  const double r_star = 0.15 / 2.15;
  const double r2 = r_star + (1.0 / 3.0 - r_star) * std::pow(0.85 / 3.0, 20);
  // Centrality is the rank times the number of nodes, so 1 is the average. After 20 steps the
  // distance from the fixed point is still about 9e-12 on this scale, far above the tolerance, so
  // one step more or less would fail the test.
  EXPECT_NEAR(c[2].centrality, 3 * r2, 1e-14);
  EXPECT_NEAR(c[0].centrality, 3 * (1 - r2) / 2, 1e-14);
  EXPECT_NEAR(c[1].centrality, c[0].centrality, 1e-15);
  // Node 0 has a single edge, so the largest, mean and total weights coincide.
  EXPECT_DOUBLE_EQ(c[0].top_edge_weight, weight);
  EXPECT_DOUBLE_EQ(c[0].mean_edge_weight, weight);
  EXPECT_DOUBLE_EQ(c[0].total_edge_weight, weight);
  EXPECT_EQ(c[2].total_edge_weight, 0.0);

  // One node without edges keeps everything; a pair sharing one window gets no edge.
  EXPECT_DOUBLE_EQ(rank_graph_nodes({{}})[0].centrality, 1.0);
  EXPECT_TRUE((*build_cooccurrence_graph({{0, 1}, {0}, {1}}, 2))[0].empty());
  EXPECT_TRUE(rank_graph_nodes({}).empty());
  EXPECT_EQ(build_cooccurrence_graph({{0, 5}}, 2).error().message(), "reference_lexical_native_candidate_index_invalid");
  // The parentheses build thirteen entries of index 0. The selection is refused although 0 is a
  // valid node among 20, with the same error as an index out of range.
  EXPECT_EQ(build_cooccurrence_graph({WindowSelection(13, 0)}, 20).error().message(),
            "reference_lexical_native_candidate_index_invalid");
}

// From text to graph: three windows of 128 tokens; x and y share the first two, the third
// holds neither. W = 3, window counts 2 and 2, pair count 2: pmi = log2(3 * 2 / 4), weight
// pmi * ln 3; the two nodes are symmetric, so PageRank leaves each at 1/2 (centrality 1).
TEST(CooccurrenceGraph, TinyCorpusByHand) {
  std::string text;
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 128; ++i) {
      if (!text.empty()) text += '\0';
      // x and y stand at positions 5 and 90 of the first two windows. Each round adds exactly 128
      // tokens, so the rounds line up with the window cuts.
      text += (w < 2 && i == 5) ? "x" : (w < 2 && i == 90) ? "y" : "f" + std::to_string(i);
    }
  }
  std::vector<CorpusDocument> docs = {doc_of({text})};
  CandidateQuality qx, qy;
  qx.key = "x";
  qy.key = "y";
  KeyIndex nodes;
  nodes.insert("x", 0);
  nodes.insert("y", 1);
  MiningStepCounter steps;
  // The pointers follow the index values: qx is node 0 and qy is node 1. Reordering one list
  // without the other would attach windows to the wrong node.
  auto selections = collect_window_selections(docs, nodes, {&qx, &qy},
                                              CandidateGraphConfig::for_mode(CandidateMode::SpacedTokens), steps);
  ASSERT_EQ(selections.size(), 3u);
  EXPECT_EQ(selections[0], (WindowSelection{0, 1}));
  EXPECT_EQ(selections[1], (WindowSelection{0, 1}));
  // The window without nodes must stay in the list because it counts towards W. With W = 2 the pmi
  // would be log2(2 * 2 / 4) = 0 instead of log2(1.5).
  EXPECT_TRUE(selections[2].empty());
  auto adjacency = build_cooccurrence_graph(selections, 2);
  ASSERT_EQ((*adjacency)[0].size(), 1u);
  EXPECT_DOUBLE_EQ((*adjacency)[0][0].second, std::log2(1.5) * std::log(3.0));
  const auto c = rank_graph_nodes(*adjacency);
  EXPECT_DOUBLE_EQ(c[0].centrality, 1.0);
  EXPECT_DOUBLE_EQ(c[1].centrality, 1.0);
}

// Gives a candidate three distinct left contexts and two right ones, enough to pass the context
// rule, so that a test can vary one other property. The totals are set to the count directly,
// whatever number of contexts was offered.
CandidateQualityMetadata seen_with_contexts(uint32_t count, uint32_t capitalized) {
  CandidateQualityMetadata st;
  st.seen = true;
  st.label = "label";
  st.observed_count = count;
  st.capitalized_count = capitalized;
  st.document_count = 1;
  for (const char* t : {"l1", "l2", "l3"}) st.left_contexts.offer(t, 24);
  for (const char* t : {"r1", "r2"}) st.right_contexts.offer(t, 24);
  st.left_contexts.total = st.right_contexts.total = count;
  return st;
}

// Mode and stopwords keep their defaults, which give spaced surfaces such as "x y". The statistics
// passed alongside must have one entry per candidate key, in the same order.
QualityParameters params_for(std::vector<std::pair<std::string, uint32_t>> table, std::vector<std::string> keys,
                             uint64_t units) {
  QualityParameters p;
  p.frequency_table = std::move(table);
  p.candidate_keys = std::move(keys);
  p.total_unit_count = units;
  return p;
}

TEST(Quality, CohesionPmiByHand) {
  // N = 1000, the pair counted 10 times and each word 10 times: pmi = log2(10 * 1000 / 100).
  auto p = params_for({{"x", 10}, {"y", 10}, {"x\0y"s, 10}}, {"x\0y"s}, 1000);
  auto r = assess_candidate_quality(p, {seen_with_contexts(10, 0)}, 1);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  // log2(100) is 6.6438..., stored rounded to two decimals, which is why an exact comparison
  // works.
  EXPECT_EQ((*r)[0].c.cohesion_pmi, 6.64);
  EXPECT_EQ((*r)[0].c.surface, "x y");
  EXPECT_EQ((*r)[0].surface_length, 2u);
  // Each word counted 100 times: pmi = log2(1) = 0 < 1.5, no record.
  p = params_for({{"x", 100}, {"y", 100}, {"x\0y"s, 10}}, {"x\0y"s}, 1000);
  EXPECT_TRUE(assess_candidate_quality(p, {seen_with_contexts(10, 0)}, 1)->empty());
}

TEST(Quality, DropRules) {
  struct Case {
    const char* name;
    QualityParameters params;
    std::vector<CandidateQualityMetadata> stats;
    size_t records;
  };
  auto compact = [](std::vector<std::pair<std::string, uint32_t>> t, std::vector<std::string> k) {
    auto p = params_for(std::move(t), std::move(k), 1000);
    p.mode = CandidateMode::CompactTokens;
    return p;
  };
  auto with_stopwords = params_for({{"the", 50}}, {"the"}, 1000);
  with_stopwords.stopwords = {"the"};
  // Fully capitalized and frequent, so the single right context put in below is what gets this
  // candidate dropped.
  auto narrow = seen_with_contexts(20, 20);
  narrow.right_contexts = ContextCounter{};
  narrow.right_contexts.offer("r", 24);
  // Several cases come in pairs around a limit: 59 of 100 capitalized drops a single word and 60
  // keeps it; a part counted 40 times against 10 drops the pair, 39 keeps it. The pairs have no
  // capitals at all and one still passes, so the capital rule does not apply to them. Their 100000
  // units keep the pmi above 11, clear of the cohesion floor.
  std::vector<Case> cases = {
      {"numeral", compact({{"三十", 20}}, {"三十"}), {seen_with_contexts(20, 0)}, 0},
      {"not a numeral", compact({{"第一章", 20}}, {"第一章"}), {seen_with_contexts(20, 0)}, 1},
      {"stopword", with_stopwords, {seen_with_contexts(50, 50)}, 0},
      {"rare", params_for({{"Rare", 4}}, {"Rare"}, 1000), {seen_with_contexts(4, 4)}, 0},
      {"one right context", params_for({{"w", 20}}, {"w"}, 1000), {narrow}, 0},
      {"59% capitalized", params_for({{"w", 100}}, {"w"}, 1000), {seen_with_contexts(100, 59)}, 0},
      {"60% capitalized", params_for({{"w", 100}}, {"w"}, 1000), {seen_with_contexts(100, 60)}, 1},
      {"dominated by a part", params_for({{"x", 40}, {"y", 10}, {"x\0y"s, 10}}, {"x\0y"s}, 100000),
       {seen_with_contexts(10, 0)}, 0},
      {"part below the ratio", params_for({{"x", 39}, {"y", 10}, {"x\0y"s, 10}}, {"x\0y"s}, 100000),
       {seen_with_contexts(10, 0)}, 1},
      {"unseen", params_for({{"w", 20}}, {"w"}, 1000), {CandidateQualityMetadata{}}, 0},
  };
  for (const auto& c : cases) {
    auto r = assess_candidate_quality(c.params, c.stats, 1);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->size(), c.records) << c.name;
  }
  // Three metadata entries match the three keys, so the length check passes and the repeated "x"
  // is what is reported.
  auto dup = params_for({}, {"x", "y", "x"}, 10);
  EXPECT_EQ(assess_candidate_quality(dup, std::vector<CandidateQualityMetadata>(3), 1).error().message(),
            "reference_lexical_native_candidate_key_duplicate");
  EXPECT_EQ(assess_candidate_quality(params_for({}, {}, 10), std::vector<CandidateQualityMetadata>(1), 1).error().message(),
            "reference_lexical_native_quality_metadata_length_invalid");
}

TEST(Quality, FragmentShareOfAContainedCandidate) {
  // "a" counted 40 (or 60), inside "a b" counted 36 (or 54): share 0.9.
  for (auto [f, container, fragment, penalty] : {std::tuple{40u, 36u, true, 0.0}, std::tuple{60u, 54u, false, 0.135}}) {
    auto p = params_for({{"a", f}, {"a\0b"s, container}}, {"a", "a\0b"s}, 100000);
    // The container "a b" has unseen metadata and yields no record itself, but its count in the
    // frequency table still feeds the share of "a".
    auto r = assess_candidate_quality(p, {seen_with_contexts(f, f), CandidateQualityMetadata{}}, 1);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    const auto& q = (*r)[0];
    EXPECT_EQ(q.c.fragment_share, 0.9);
    // What the container does not cover stands alone: 40 - 36 = 4 and 60 - 54 = 6. The share is
    // 0.9 both times, so the share alone does not decide whether a candidate is a fragment.
    EXPECT_EQ(q.c.standalone_count, static_cast<uint32_t>(std::round(0.1 * f)));
    EXPECT_EQ(q.is_fragment, fragment);
    // With one document the contexts leave only the fragment penalty in the noise.
    if (!fragment) {
      EXPECT_NEAR(q.noise_penalty, penalty, 1e-12);
    }
  }
}

// The six orderings.
TEST(Orderings, NeighborsCollationLexicalGroupScoreFused) {
  std::vector<std::pair<uint64_t, double>> neighbors = {{7, 2.0}, {3, 2.0}, {5, 4.5}};
  sort_neighbors(neighbors);
  // Heavier edges come first, and equal weights fall back to the lower node id, so 3 precedes 7
  // although it was listed later.
  EXPECT_EQ(neighbors[0].first, 5u);
  EXPECT_EQ(neighbors[1].first, 3u);
  EXPECT_EQ(neighbors[2].first, 7u);

  auto collator = testing::collator("en");
  const std::string beta = "beta", alpha = "alpha", gamma = "gamma", alpha2 = "alpha";
  // The result holds a position for each input, not the sorted inputs: beta is at 1, alpha at 0
  // and gamma at 2.
  EXPECT_EQ(surface_collation_positions({&beta, &alpha, &gamma}, *collator), (std::vector<uint64_t>{1, 0, 2}));
  // Equal strings still get distinct positions, in input order, so later ties on this value can
  // always be broken.
  EXPECT_EQ(surface_collation_positions({&alpha, &beta, &alpha2}, *collator), (std::vector<uint64_t>{0, 2, 1}));

  std::vector<ScoredNode> rows(3);
  rows[0].lexical_score = 2.0; rows[0].occurrence_count = 5; rows[0].collation_position = 2;
  rows[1].lexical_score = 2.0; rows[1].occurrence_count = 5; rows[1].collation_position = 0;
  rows[2].lexical_score = 2.0; rows[2].occurrence_count = 9; rows[2].collation_position = 1;
  // Ranks start at 1. The scores tie, so row 2 wins on its count of 9, and rows 0 and 1 are then
  // separated by collation position.
  EXPECT_EQ(lexical_score_ranks(rows), (std::vector<uint64_t>{3, 2, 1}));

  std::vector<uint64_t> group = {0, 1, 2};
  sort_group_by_signal(group, {1.0, 1.0, 1.0});
  EXPECT_EQ(group, (std::vector<uint64_t>{0, 1, 2}));

  EXPECT_EQ(rank_by_score(rows, {0.3, 0.9, 0.5}), (std::vector<uint64_t>{3, 1, 2}));
  rows[0].lexical_score = 3.0;
  // Negative and positive zero must count as equal. The tie then goes to row 0 on its lexical
  // score of 3.0; treating -0.0 as smaller would put row 1 first.
  EXPECT_EQ(rank_by_score(rows, {-0.0, 0.0, -1.0}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(rank_by_score({rows[0]}, {0.1}), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(rank_by_score({}, {}).empty());

  auto cand = [](const char* s, double fused, uint32_t count) {
    LexicalCandidate c;
    c.surface = s;
    c.fused_score = fused;
    c.occurrence_count = count;
    return c;
  };
  CandidateList list = {cand("zeta", 0, 9), cand("beta", 0, 3), cand("alpha", 0, 3), cand("top", 100.5, 1)};
  sort_by_fused_score(list, *collator);
  std::vector<std::string> got;
  for (const auto& c : list) got.push_back(c.surface);
  // The fused score decides first, then the occurrence count, then collation. Since beta was
  // listed before alpha, input order alone would not give this result.
  EXPECT_EQ(got, (std::vector<std::string>{"top", "zeta", "alpha", "beta"}));
}

// Sets the frequency signal and the lexical score to the same value and leaves the other signals
// at their defaults, so nodes tie on those. The length chooses the group in which percentiles are
// taken.
CandidateQuality node(const char* surface, double freq, uint64_t length) {
  CandidateQuality q;
  q.key = surface;
  q.c.surface = surface;
  q.c.occurrence_count = 10;
  q.surface_length = length;
  q.frequency_signal = freq;
  q.lexical_score = freq;
  return q;
}

TEST(GraphScoring, PercentilesRanksAndFusedScore) {
  // One length group of four with frequency signals 1, 2, 2, 5, and a group of one.
  std::vector<CandidateQuality> records = {node("a", 1, 1), node("b", 2, 1), node("c", 2, 1), node("d", 5, 1),
                                           node("long", 3, 2)};
  std::vector<size_t> kept = {0, 1, 2, 3, 4};
  std::vector<GraphCentrality> centrality(5);
  auto collator = testing::collator("en");
  score_graph_nodes(records, kept, centrality, *collator);
  // A percentile is (2 * below + other ties + 2) / (2 * group size), rounded to two decimals: "a"
  // gets 2/8 = 0.25, "b" and "c" get (2 + 1 + 2)/8 = 0.625, and "d" gets 8/8 = 1.
  EXPECT_EQ(records[0].c.frequency_percentile, 0.25);
  EXPECT_EQ(records[1].c.frequency_percentile, 0.63);
  EXPECT_EQ(records[2].c.frequency_percentile, 0.63);
  EXPECT_EQ(records[3].c.frequency_percentile, 1.0);
  // A group of one gets 2/2 = 1 whatever its signal, so "long" reaches the top percentile with a
  // middling value.
  EXPECT_EQ(records[4].c.frequency_percentile, 1.0);
  // All other signals tie: every member of the group of four gets (0 + 3 + 2) / 8 = 0.625.
  EXPECT_EQ(records[0].c.distribution_percentile, 0.63);
  // Ties on the percentile fall to lexical_score: "long" (3.0) before "a" (1.0).
  EXPECT_EQ(records[3].c.frequency_percentile_rank, 1u);
  // "d" and "long" tie at 1.0 across length groups, and the lexical scores 5 and 3 settle the
  // order.
  EXPECT_EQ(records[4].c.frequency_percentile_rank, 2u);
  EXPECT_EQ(records[3].c.lexical_score_rank, 1u);
  // "d" leads the lexical blend (r1 = 1) but the lone "long" leads the percentile blend.
  EXPECT_EQ(records[3].c.fused_score, 29296.67);  // 1/61 + 0.8/62
  EXPECT_EQ(records[4].c.fused_score, 29243.79);  // 1/62 + 0.8/61
  EXPECT_EQ(records[0].c.commonness_penalty, 0.0);
  auto ordered = order_candidates(std::move(records), *collator);
  // The lexical blend weighs 1 and the percentile blend 0.8, so first place in the lexical one
  // wins by 52.88 points.
  EXPECT_EQ(ordered[0].surface, "d");

  // First in both blends: round2((1/61 + 0.8/61) * 1e6).
  std::vector<CandidateQuality> pair = {node("x", 5, 1), node("y", 1, 1)};
  // The distribution signal points the same way as the frequency, which puts "x" first in both
  // blends. "y" is second in both and gets 1.8/62 * 1e6, or 29032.26.
  pair[0].distribution_signal = 5;
  pair[1].distribution_signal = 1;
  score_graph_nodes(pair, {0, 1}, std::vector<GraphCentrality>(2), *collator);
  EXPECT_EQ(pair[0].c.fused_score, 29508.2);
  EXPECT_EQ(pair[1].c.fused_score, 29032.26);
}

TEST(CandidateGraph, SmallPassAdvancesThreeStepsPerDocument) {
  MiningStepCounter steps;
  std::vector<CorpusDocument> docs = {doc_of({"one\0two\0three"s}), doc_of({})};
  auto collator = testing::collator("en");
  auto r = run_candidate_graph(docs, {}, {}, CandidateGraphConfig::for_mode(CandidateMode::SpacedTokens), *collator, steps);
  ASSERT_TRUE(r.has_value());
  // Each n-gram of the three distinct words occurs only once, so none survives as a candidate, yet
  // the raw count still reports 6.
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_EQ(r->raw_ngram_count, 3u + 2u + 1u);
  // Two documents at three steps each. The document without segments advances the counter as well,
  // so progress depends on the number of documents, not on their content.
  EXPECT_EQ(steps.read(), 6u);
}

}  // namespace
}  // namespace lexical
