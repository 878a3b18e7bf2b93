/*
 * Follows candidates through the later mining stages and then through whole runs. The unit tests
 * build lists by hand and check merging, the quality gate, pooling and ranking, nesting and arc
 * reranking one at a time; the pipeline tests feed generated chapters in and look at hints,
 * diagnostics and the step counter. Order within a candidate list carries meaning throughout, so
 * most checks compare surfaces as sequences. The closing tests cover input limits and random text,
 * which also goes through the window matcher.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/arc.h"
#include "algorithms/nested.h"
#include "corpus_fixture.h"
#include "lexical_test_support.h"
#include "matching/matching.h"
#include "pipeline/pipeline.h"

namespace lexical {
namespace {

using namespace std::string_literals;

// The label is copied before surface is moved from; swapped, the label could come out empty.
// Fields not set here keep their defaults, and the tests change just the ones they need.
LexicalCandidate cand(std::string surface, uint32_t count = 10) {
  LexicalCandidate c;
  c.label = surface;
  c.surface = std::move(surface);
  c.occurrence_count = count;
  return c;
}

std::vector<std::string> surfaces(const CandidateList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.surface);
  return out;
}

TEST(Merge, InterleavesByRelativeRankTokenListWinsTies) {
  auto collator = testing::collator("zh");
  CandidateList tokens = {cand("t1"), cand("t2"), cand("t3"), cand("t4")};
  CandidateList chars = {cand("c1"), cand("c2")};
  auto m = merge_candidate_lists(tokens, chars, *collator);
  // Ranks are the one-based position divided by the list length. The tokens get 0.25, 0.5, 0.75
  // and 1, the characters 0.5 and 1. So c1 ties with t2 and c2 with t4, and in both ties the token
  // entry goes first.
  EXPECT_EQ(surfaces(m.merged), (std::vector<std::string>{"t1", "t2", "c1", "t3", "t4", "c2"}));
  EXPECT_EQ(m.nesting_label_set, (HashSet<std::string>{"c1", "c2"}));

  // Dropped: a label the token list has, and a positive edge penalty (-0.0 stays). The kept
  // one keeps the rank of its unfiltered index: 3 / 3.
  CandidateList chars2 = {cand("t1"), cand("e"), cand("k")};
  chars2[1].edge_penalty = 0.5;
  // Negative zero compares equal to zero, so it must not count as a penalty. A test on the sign
  // bit would drop this candidate.
  chars2[2].edge_penalty = -0.0;
  // The second t1 in the token list collapses into the first. The nesting set holds just the
  // labels that came from the character list and survived, so t1 is not in it although both lists
  // have it.
  auto m2 = merge_candidate_lists({cand("t1"), cand("t2"), cand("t1")}, chars2, *collator);
  EXPECT_EQ(surfaces(m2.merged), (std::vector<std::string>{"t1", "t2", "k"}));
  EXPECT_EQ(m2.nesting_label_set, (HashSet<std::string>{"k"}));
  EXPECT_EQ(surfaces(merge_candidate_lists({}, {cand("a"), cand("b"), cand("a")}, *collator).merged),
            (std::vector<std::string>{"a", "b"}));
}

TEST(QualityGate, Rules) {
  // A row fills the fields in declaration order, so a value put in the wrong place still compiles.
  // A candidate needs no edge penalty, must not be mostly a fragment unless its cohesion is high,
  // and must then satisfy one of two alternatives on percentiles and fused score.
  struct Case {
    const char* name;
    double edge, fragment_share, standalone_share;
    uint32_t standalone_count;
    double freq, dist, cohesion, graph, fused;
    bool kept;
  } cases[] = {
      {"edge penalty", 0.5, 0, 1, 10, 1, 1, 1, 1, 30000, false},
      {"mostly a fragment", 0, 0.95, 0.01, 4, 1, 1, 0.89, 1, 30000, false},
      {"fragment but cohesive", 0, 0.95, 0.01, 4, 0, 0, 0.9, 0, 30000, true},
      {"first alternative at its bounds", 0, 0, 1, 10, 0, 0, 0.6, 0, 200, true},
      {"second alternative", 0, 0, 1, 10, 0.59, 0.6, 0.4, 0.6, 150, true},
      {"second alternative too weak", 0, 0, 1, 10, 0.59, 0.6, 0.4, 0.6, 99.99, false},
      {"NaN fused score", 0, 0, 1, 10, 1, 1, 1, 1, std::nan(""), false},
      {"fragment of its pass: all zero", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
  };
  // The fragment pair differs at cohesion 0.89 and 0.9, where the exception begins. The second
  // alternative passes with a frequency of 0.59 while distribution and graph stand at 0.6, so not
  // all three have to reach 0.6. A NaN score fails because ordered comparisons with NaN are false.
  for (const auto& c : cases) {
    LexicalCandidate x = cand("x");
    x.edge_penalty = c.edge;
    x.fragment_share = c.fragment_share;
    x.standalone_share = c.standalone_share;
    x.standalone_count = c.standalone_count;
    x.frequency_percentile = c.freq;
    x.distribution_percentile = c.dist;
    x.cohesion_percentile = c.cohesion;
    x.graph_percentile = c.graph;
    x.fused_score = c.fused;
    EXPECT_EQ(apply_quality_gate({x}).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(Selection, PoolIndexTruncateHints) {
  CandidateList gated = {cand("a"), cand("B"), cand("c"), cand("a"), cand("d"), cand("e"), cand("f"), cand("a")};
  const auto excluded = collect_label_set({"b", "e"});
  // Exclusion compares exact strings, so of the eight entries only "e" drops out.
  EXPECT_EQ(count_unexcluded_candidates(gated, excluded), 7u);  // "B" differs from "b" by case
  // The set holds zero-based positions in the gated list, not labels: 2 removes "c" and 4 removes
  // "d". "e" goes through the exclusion set. Positions are those before any removal, so filtering
  // the excluded labels first would shift them and remove the wrong entries.
  auto pooled = pool_candidates(gated, {2, 4}, excluded);
  EXPECT_EQ(surfaces(pooled), (std::vector<std::string>{"a", "B", "a", "f", "a"}));
  // Ranks are one-based over the pooled list a, B, a, f, a. A repeated label overwrites its
  // earlier rank, so "a" ends at 5.
  const auto ranks = index_lexical_ranks(pooled);
  EXPECT_EQ(ranks.at("a"), 5u);  // the last position wins
  // A hint carries two ranks: its own place in the list passed in, and the place its label had in
  // the pool. For "f" these are 1 and 4.
  auto hints = build_candidate_hints({cand("f"), cand("a"), cand("zz")}, ranks);
  ASSERT_TRUE(hints.has_value());
  ASSERT_EQ(hints->size(), 3u);
  EXPECT_EQ((*hints)[0].lexical_rank, 4u);
  EXPECT_EQ((*hints)[1].lexical_rank, 5u);
  EXPECT_EQ((*hints)[2].lexical_rank, 1u);  // absent from the index
  EXPECT_EQ((*hints)[2].rank, 3u);
  EXPECT_EQ(truncate_candidates(pooled, 2).size(), 2u);
  EXPECT_TRUE(truncate_candidates(pooled, 0).empty());
}

// Fills the character segments and leaves the token segments empty, so these documents suit the
// character mode only.
CorpusDocument characters_doc(std::vector<std::string> segments) {
  CorpusDocument d;
  for (auto& s : segments) d.character_segments.push_back(CorpusSegment{std::move(s), {}, std::nullopt});
  return d;
}

TEST(Nested, CharacterModeDecisions) {
  MiningStepCounter steps;
  // Every occurrence of 甲乙 lies inside 甲乙丙: hard delete; 甲乙丙 itself is retained.
  std::vector<CorpusDocument> docs = {characters_doc(std::vector<std::string>(5, "甲乙丙"))};
  auto r = classify_nested_candidates(docs, {cand("甲乙"), cand("甲乙丙")}, CandidateMode::Characters, {}, steps);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(surfaces(*r), (std::vector<std::string>{"甲乙丙"}));
  EXPECT_EQ((*r)[0].fragment_share, 0.0);
  EXPECT_EQ((*r)[0].standalone_share, 1.0);
  // The count is replaced by what was found in the documents: the candidate came in with 10 and
  // leaves with 5.
  EXPECT_EQ((*r)[0].occurrence_count, 5u);
  // Two steps for the one document.
  EXPECT_EQ(steps.read(), 2u);

  // T = 10, 9 inside 甲乙丙 (9 occurrences), 1 free: deferred behind the kept ones; a
  // candidate that never occurs is kept unchanged.
  std::vector<std::string> segs(9, "甲乙丙");
  segs.push_back("甲乙");
  std::vector<CorpusDocument> docs2 = {characters_doc(segs)};
  auto untouched = cand("丁戊", 77);
  // The share inside the longer candidate is 9 / 10 = 0.9, high enough to move 甲乙 to the end but
  // not to delete it, as one occurrence stands free. 丁戊 has no occurrence here and keeps its own
  // count of 77, so the counts in the result may come from two sources.
  auto r2 = classify_nested_candidates(docs2, {cand("甲乙"), cand("甲乙丙"), untouched}, CandidateMode::Characters, {}, steps);
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(surfaces(*r2), (std::vector<std::string>{"甲乙丙", "丁戊", "甲乙"}));
  EXPECT_EQ((*r2)[2].fragment_share, 0.9);
  EXPECT_EQ((*r2)[2].standalone_share, 0.1);
  EXPECT_EQ((*r2)[2].occurrence_count, 10u);
  EXPECT_EQ((*r2)[2].standalone_count, 1u);
  EXPECT_EQ((*r2)[1].occurrence_count, 77u);

  // A label in the nesting set is dominated by any covering occurrence: 甲乙 occurs 10
  // times, 2 inside 甲乙丙 (pair test 2/10 fails) but protected, so those two are not
  // independent.
  std::vector<std::string> segs3(8, "甲乙");
  segs3.push_back("甲乙丙");
  segs3.push_back("甲乙丙");
  std::vector<CorpusDocument> docs3 = {characters_doc(segs3)};
  auto r3 = classify_nested_candidates(docs3, {cand("甲乙"), cand("甲乙丙")}, CandidateMode::Characters, {"甲乙"}, steps);
  // Protected: 10 occurrences minus the 2 covered ones leave 8 standing alone.
  EXPECT_EQ((*r3)[0].standalone_count, 8u);
  auto r4 = classify_nested_candidates(docs3, {cand("甲乙"), cand("甲乙丙")}, CandidateMode::Characters, {}, steps);
  // Same documents without protection. A share of 2 / 10 is too small for the longer candidate to
  // dominate, so the covered occurrences count as independent as well and the number is 10.
  EXPECT_EQ((*r4)[0].standalone_count, 10u);

  MiningStepCounter none;
  // With one candidate there is nothing it could be nested in. It is returned without a pass over
  // the documents, although 甲乙 never stands alone in them.
  EXPECT_EQ(classify_nested_candidates(docs, {cand("甲乙")}, CandidateMode::Characters, {}, none)->size(), 1u);
  EXPECT_EQ(none.read(), 0u);
}

TEST(Nested, TokenModeSplitsSurfaceAtSpaces) {
  MiningStepCounter steps;
  CorpusDocument d;
  // Tokens inside a segment are separated by NUL bytes, so the literal needs the s suffix to reach
  // past "new".
  for (int i = 0; i < 6; ++i) d.token_segments.push_back(CorpusSegment{"new\0york\0city"s, {}, std::nullopt});
  // The double space must not produce an empty token, or "new  york" would not match the segment.
  // Split into two tokens, it lies inside the longer name all 6 times and is deleted.
  auto r = classify_nested_candidates({d}, {cand("new  york"), cand("new york city")}, CandidateMode::SpacedTokens, {}, steps);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(surfaces(*r), (std::vector<std::string>{"new york city"}));
}

CorpusDocument tokens_doc(const std::string& text) {
  CorpusDocument d;
  d.token_segments.push_back(CorpusSegment{text, {}, std::nullopt});
  return d;
}

TEST(Arcs, FusionOfIncomingOrderAndArcRank) {
  MiningStepCounter steps;
  // Incoming positions 0 and 1 with arc ranks 2 and 1: 0.024458 > 0.024326, the order stays.
  std::vector<CorpusDocument> docs = {tokens_doc("alpha\0beta"s), tokens_doc("beta")};
  // The score is 1 / (61 + position) + 0.5 / (60 + arc rank). For alpha this is 1/61 + 0.5/62 =
  // 0.024458, for beta 1/62 + 0.5/61 = 0.024326. The incoming order weighs twice as much as the
  // arc rank, so a lead of one arc rank does not overturn it.
  auto r = rerank_with_arc_scores({cand("alpha", 1), cand("beta", 1000)}, docs, false, steps);
  EXPECT_EQ(surfaces(r), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(steps.read(), 2u);

  // Arc ranks 100 and 1: 0.019518 < 0.024326, the second moves ahead.
  CandidateList list = {cand("missing", 1), cand("alpha", 1000)};
  std::string text = "alpha";
  for (int i = 2; i < 100; ++i) {
    list.push_back(cand("w" + std::to_string(i), 5));
    text += "\0w"s + std::to_string(i);
  }
  // The empty document brings the number of documents to two. With a single one the list comes
  // back as it went in, as the last case below shows.
  auto r2 = rerank_with_arc_scores(std::move(list), {tokens_doc(text), tokens_doc("")}, false, steps);
  EXPECT_EQ(r2[0].surface, "alpha");
  EXPECT_EQ(r2[1].surface, "w2");  // 1/63 + 0.5/62 still beats "missing"

  MiningStepCounter none;
  // One document: no reordering and no steps, although "a" occurs in it and "b" does not.
  EXPECT_EQ(surfaces(rerank_with_arc_scores({cand("b"), cand("a")}, {tokens_doc("a")}, false, none)),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(none.read(), 0u);
}

// The smallest input that passes validation, given a usable locale and documents. Stopwords,
// exclusions and background folders stay at their defaults.
MiningInput input_of(const std::string& locale, std::vector<std::string> docs) {
  MiningInput in;
  in.locale = locale;
  in.documents = std::move(docs);
  in.max_candidates = 50;
  return in;
}

TEST(Pipeline, EnglishRunFindsTheCast) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < 12; ++i) docs.push_back(testing::english_chapter(i, 4000));
  auto in = input_of("en", docs);
  in.stopwords = {"the", "a", "and", "said", "that", "was", "of"};
  in.excluded_normalized_labels = {"oxford"};
  // Taken before the input is moved into the slot, as there is nothing left to plan from
  // afterwards.
  const uint32_t planned = planned_steps(in);
  std::optional<MiningInput> slot = std::move(in);
  MiningStepCounter steps;
  auto out = mining_pipeline_run(slot, steps);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The run takes the input out of the slot, so a caller that wants a second run must fill it
  // again. The empty slot at the end of this test gives an error and not a crash.
  EXPECT_FALSE(slot.has_value());
  std::vector<std::string> labels;
  for (const auto& h : out->candidate_hints) labels.push_back(h.label);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Harriet Vane"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Mervyn Bunter"), labels.end());
  // The exclusion is given in normalized form, "oxford", while the hint would carry the display
  // form, "Oxford".
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Oxford"), labels.end());
  for (size_t i = 0; i < out->candidate_hints.size(); ++i) EXPECT_EQ(out->candidate_hints[i].rank, i + 1);
  EXPECT_EQ(out->diagnostics.document_count, 12u);
  EXPECT_EQ(out->diagnostics.source_character_count, 48000u);
  EXPECT_EQ(out->diagnostics.hinted_candidate_count, out->candidate_hints.size());
  // The counter has to land exactly on the number announced beforehand, or progress computed from
  // the two would stop short or overshoot. 12 documents at 8 steps each make 96.
  EXPECT_EQ(steps.read(), planned);
  EXPECT_EQ(planned, 96u);

  std::optional<MiningInput> empty;
  EXPECT_EQ(mining_pipeline_run(empty, steps).error().message(), "reference_lexical_native_pipeline_input_invalid");
}

TEST(Pipeline, ChineseRunMakesTwoPassesAndEveryStep) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < 6; ++i) docs.push_back(testing::chinese_chapter(i, 3000));
  auto in = input_of("ZH-Hant-TW", docs);
  const uint32_t planned = planned_steps(in);
  // 12 steps for each of the 6 documents, against 8 in the English run: the second pass has to be
  // in the plan too. The upper-case ZH must be recognised as Chinese for that.
  EXPECT_EQ(planned, 72u);
  std::optional<MiningInput> slot = std::move(in);
  MiningStepCounter steps;
  auto out = mining_pipeline_run(slot, steps);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::string> labels;
  for (const auto& h : out->candidate_hints) labels.push_back(h.normalized_label);

  EXPECT_NE(std::find(labels.begin(), labels.end(), "张无忌"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "光明顶"), labels.end());
  EXPECT_EQ(steps.read(), planned);
}

TEST(Pipeline, BackgroundTableDropsCommonWords) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < 12; ++i) docs.push_back(testing::english_chapter(i, 4000));
  auto in = input_of("en-GB", docs);
  in.stopwords = {"the", "a", "and", "said", "that", "was", "of"};
  in.max_candidates = 3;
  // Copied and not moved, because the same input runs again below with a background table added.
  std::optional<MiningInput> slot = in;
  MiningStepCounter steps;
  auto plain = mining_pipeline_run(slot, steps);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->candidate_hints.size(), 3u);
  const std::string common = plain->candidate_hints[0].normalized_label;

  // A table of a few hundred terms in two members with CR LF line ends, where the first
  // hint is as common as a word can be: the re-ranking leaves it out.
  const auto dir = testing::make_temp_dir();
  std::string first, second;
  // Every line ends in CR LF. A carriage return left in place would stay attached to the number
  // behind the tab.
  for (int i = 0; i < 200; ++i) first += "filler" + std::to_string(i) + "\t" + std::to_string(i) + "\r\n";
  for (int i = 0; i < 150; ++i) second += "other" + std::to_string(i) + "\t" + std::to_string(800 - i) + "\r\n";
  // 800 equals the highest value in the table, that of "other0", so no term ranks as more common
  // than this one.
  second += common + "\t800\r\n";
  // Two gzip members in one file: a reader that stops after the first would see only the filler
  // terms and miss the one that matters. The table is named en although the locale is en-GB, so
  // the lookup goes by language.
  testing::write_gzip(dir / "en.tsv.gz", {first, second});
  // The first folder does not exist. It has to be passed over without an error for the table in
  // the second one to be found.
  in.background_asset_directories = {(dir / "missing").string(), dir.string()};
  slot = in;
  auto ranked = mining_pipeline_run(slot, steps);
  ASSERT_TRUE(ranked.has_value()) << ranked.error().message();
  // Still three hints: the dropped word is replaced by the next candidate, so the cut to the
  // maximum comes after the reranking.
  ASSERT_EQ(ranked->candidate_hints.size(), 3u);
  for (const auto& h : ranked->candidate_hints) EXPECT_NE(h.normalized_label, common);
}

TEST(Pipeline, BackgroundFailsBeforeLocaleAndLocaleBeforeSegmentation) {
  const auto dir = testing::make_temp_dir();
  testing::write_raw(dir / "de.tsv.gz", "not gzip");
  // The input is wrong in two ways, a broken table and a malformed locale, so the error returned
  // shows which is looked at first. The table is found by the part before the dash, even though
  // the tag as a whole does not parse.
  auto in = input_of("de-!!", {"Text"});
  in.background_asset_directories = {dir.string()};
  std::optional<MiningInput> slot = in;
  MiningStepCounter steps;
  EXPECT_TRUE(mining_pipeline_run(slot, steps).error().message().starts_with("reference_lexical_background_asset_unreadable:"));
  // With the table readable, the same input gets as far as the locale error.
  testing::write_gzip(dir / "de.tsv.gz", {"wort\t100\n"});
  slot = in;
  EXPECT_EQ(mining_pipeline_run(slot, steps).error().message(), "reference_lexical_native_locale_invalid:Invalid subtag");
  slot = input_of("en-u-co-phonebk", {"Text"});
  EXPECT_EQ(mining_pipeline_run(slot, steps).error().message(), "reference_lexical_native_locale_invalid:Invalid subtag");
  // None of the three runs reached the work on documents.
  EXPECT_EQ(steps.read(), 0u);
}

TEST(Pipeline, NoCandidatesStillReportsCounts) {
  std::optional<MiningInput> slot = input_of("en", {"a few words", "nothing repeats here"});
  MiningStepCounter steps;
  auto out = mining_pipeline_run(slot, steps);
  ASSERT_TRUE(out.has_value());
  // Finding nothing is a result and not an error. The n-gram count stays above zero because it is
  // taken before candidates are filtered.
  EXPECT_TRUE(out->candidate_hints.empty());
  EXPECT_EQ(out->diagnostics.document_count, 2u);
  EXPECT_GT(out->diagnostics.raw_ngram_count, 0u);
  EXPECT_EQ(out->diagnostics.pooled_candidate_count, 0u);
}

TEST(MiningInputLimits, ValidationOrder) {
  auto base = [] { return input_of("en", {"text"}); };
  struct Case {
    const char* name;
    MiningInput input;
    const char* error;
  };
  std::vector<Case> cases;
  // Each case starts from a valid input and changes one thing, so the error can only come from
  // that change.
  auto add = [&](const char* name, auto change, const char* error) {
    MiningInput in = base();
    change(in);
    cases.push_back(Case{name, std::move(in), error});
  };
  add("empty locale", [](auto& in) { in.locale = ""; }, "reference_lexical_native_input_limit:locale");
  add("no documents", [](auto& in) { in.documents.clear(); }, "reference_lexical_native_pipeline_input_invalid");
  add("5001 documents", [](auto& in) { in.documents.assign(5001, "x"); }, "reference_lexical_native_input_limit:documents");
  add("long document", [](auto& in) { in.documents = {std::string(120001, 'x')}; },
      "reference_lexical_native_input_limit:document_characters");
  // Each document is exactly at its own limit of 120000, so just the sum of 6,120,000 can be
  // refused.
  add("total", [](auto& in) { in.documents.assign(51, std::string(120000, 'x')); },
      "reference_lexical_native_input_limit:document_characters_total");
  add("max 0", [](auto& in) { in.max_candidates = 0; }, "reference_lexical_native_input_limit:max_candidates");
  add("max 1001", [](auto& in) { in.max_candidates = 1001; }, "reference_lexical_native_input_limit:max_candidates");
  add("empty label", [](auto& in) { in.excluded_normalized_labels = {""}; },
      "reference_lexical_native_input_limit:excluded_normalized_label");
  add("nine folders", [](auto& in) { in.background_asset_directories.assign(9, "d"); },
      "reference_lexical_native_input_limit:background_asset_directories");
  add("empty folder", [](auto& in) { in.background_asset_directories = {""}; },
      "reference_lexical_native_input_limit:background_asset_directory");
  for (const auto& c : cases) {
    auto r = validate_mining_input(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  auto fine = base();
  std::string wide;
  // One such character takes 4 bytes in UTF-8 but 2 units in UTF-16. The text has 240000 bytes and
  // still passes, so the limit counts UTF-16 units; a check on the byte length would refuse it.
  for (int i = 0; i < 60000; ++i) wide += "\U00010400";
  fine.documents = {wide};  // 60,000 supplementary characters are exactly 120,000 units
  fine.max_candidates = 1000;
  fine.background_asset_directories.assign(8, "d");
  EXPECT_TRUE(validate_mining_input(fine).has_value());
}

}  // namespace
}  // namespace lexical

namespace lexical {
namespace {

// Arbitrary text (every plane, marks, controls, NULs, lone punctuation) never makes a run
// fail or read out of bounds; repeated so that candidates form.
TEST(Pipeline, ArbitraryTextIsAlwaysMined) {
  // A fixed seed makes the texts the same on each run, so a failure can be repeated. The generator
  // is not reset between locales, which therefore get different texts.
  testing::Lcg rng{42};
  auto random_text = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // Weights in tenths: 3 for Latin letters, 1 each for space, a narrow range of 50 Han
      // characters, combining marks, ASCII with controls, and Katakana, and 2 for any code point.
      // The narrow ranges make repeats likely.
      const uint32_t pick = rng.next() % 10;
      char32_t c;
      if (pick < 3) c = 'a' + rng.next() % 26;
      else if (pick < 4) c = U' ';
      else if (pick < 5) c = 0x4E00 + rng.next() % 50;
      else if (pick < 6) c = 0x300 + rng.next() % 0x70;  // combining marks
      else if (pick < 7) c = rng.next() % 0x80;           // ASCII, NUL and controls included
      else if (pick < 8) c = 0x30A0 + rng.next() % 0x60;  // Katakana
      else c = 1 + rng.next() % 0x10FFFF;
      // Surrogates have no valid UTF-8 form, so they are replaced before encoding and the text
      // stays well formed.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // Three bytes with 4, 6 and 6 bits: U+4E00 becomes E4 B8 80.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  for (const char* locale : {"en", "ja", "ko"}) {
    std::vector<std::string> docs;
    const std::string base = random_text(400);
    // The shared base stands twice in each of six documents, so its pieces occur at least 12 times
    // and survive as candidates. The random middle part differs from document to document.
    for (int i = 0; i < 6; ++i) docs.push_back(base + random_text(200) + base);
    // An empty document has to pass as well and is counted: 7 in the diagnostics.
    docs.push_back("");
    MiningInput in;
    in.locale = locale;
    // Copied, because the same texts serve as windows for the session below.
    in.documents = docs;
    in.max_candidates = 30;
    // Empty strings in the word lists must do no harm.
    in.stopwords = {"a", ""};
    in.compact_function_words = {"の", ""};
    std::optional<MiningInput> slot = std::move(in);
    MiningStepCounter steps;
    auto out = mining_pipeline_run(slot, steps);
    ASSERT_TRUE(out.has_value()) << locale << ": " << out.error().message();
    EXPECT_EQ(out->diagnostics.document_count, 7u);

    // The expected count equals the number of windows pushed, the empty one included; otherwise
    // finish would refuse the session as incomplete.
    auto session = WindowMatcherSession::create(locale, {"abc", "一丁"}, static_cast<uint32_t>(docs.size()));
    ASSERT_TRUE(session.has_value());
    std::vector<WindowInput> windows;
    for (size_t i = 0; i < docs.size(); ++i) windows.push_back(WindowInput{"w" + std::to_string(i), static_cast<uint32_t>(i), docs[i]});
    ASSERT_TRUE((*session)->push_windows(0, std::move(windows)).has_value());
    EXPECT_TRUE((*session)->finish().has_value());
  }
}

}  // namespace
}  // namespace lexical
