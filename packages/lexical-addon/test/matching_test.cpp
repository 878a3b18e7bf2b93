/*
 * Covers label matching from the bottom up: how a label becomes a search pattern, how the
 * automaton reports hits, how hits in a segmented window turn into label indexes, and how a
 * session collects windows and picks a small set that covers the labels found. A session is fed in
 * batches by running index and finished once, so its tests follow one object through refusals,
 * accepted batches and the end. The expected error strings are part of what is checked.
 */
#include <gtest/gtest.h>

#include "locales/locale.h"
#include "matching/matching.h"

namespace lexical {
namespace {

using namespace std::string_literals;

TEST(LabelPattern, WordModeWrapsWholeTokensCjkModeKeepsText) {
  // The s suffix matters: the patterns hold NUL bytes, and a plain C string would end at the first
  // one. Runs of spaces collapse into one separator, and a NUL also stands at both ends so that a
  // hit cannot start or stop inside a token.
  EXPECT_EQ(label_pattern("  New   York ", MatchMode::Word), "\0new\0york\0"s);
  EXPECT_EQ(label_pattern("New York", MatchMode::Cjk), "new york");
  // The last Σ becomes ς and not σ because it ends the word, so lowercasing has to see the
  // neighbouring letters and cannot go character by character.
  EXPECT_EQ(label_pattern("ΟΔΟΣ", MatchMode::Word), "\0οδος\0"s);            // final sigma
  EXPECT_EQ(label_pattern("Cafe\xCC\x81", MatchMode::Word), "\0caf\xC3\xA9\0"s);  // NFC
  EXPECT_EQ(label_pattern("Straße", MatchMode::Word), "\0straße\0"s);          // no folding beyond lowercase
}

TEST(AhoCorasick, ReportsEveryOverlappingOccurrence) {
  auto ac = AhoCorasick::build({"he", "she", "hers", "e"});
  ASSERT_TRUE(ac.has_value());
  std::vector<std::tuple<uint32_t, size_t, size_t>> got;
  ac->for_each_match("ushers", [&](const AhoCorasick::Match& m) { got.emplace_back(m.pattern, m.start, m.end); });
  // Sorted so that the test does not depend on the order in which hits are reported. Offsets are
  // half open: in "ushers" the pattern "she" covers bytes 1 to 3 and is reported as 1, 4.
  std::sort(got.begin(), got.end());
  const std::vector<std::tuple<uint32_t, size_t, size_t>> want = {{0, 2, 4}, {1, 1, 4}, {2, 2, 6}, {3, 3, 4}};
  EXPECT_EQ(got, want);
}

// Turns one text into the segmented document that window_hits reads. The step counter is only
// there to satisfy the calls; its value is dropped.
CorpusDocument window_of(const std::string& locale, const std::string& text) {
  MiningStepCounter steps;
  auto c = segment_documents(locale, {text}, is_cjk_locale(locale), steps);
  EXPECT_TRUE(c.has_value());
  // Character segments are a second stage on top of segmentation and are built for CJK locales
  // alone, the ones whose labels are matched as plain text.
  if (is_cjk_locale(locale)) build_character_segments(c->documents, steps);
  return std::move(c->documents[0]);
}

TEST(WindowHits, WordModeMatchesOnlyWholeConsecutiveTokensOfOneSegment) {
  auto m = build_label_matcher({"new york", "york", "harry potter"}, MatchMode::Word);
  // Two layers: the outer result is empty on an error, the inner one when there are no labels to
  // match.
  ASSERT_TRUE(m.has_value() && m->has_value());
  struct Case {
    const char* text;
    std::vector<uint32_t> hits;
  } cases[] = {
      {"They flew to New York.", {0, 1}},
      {"newyork", {}},
      {"new yorkshire", {}},
      {"harry. potter", {}},           // a segment boundary between the tokens
      {"Harrys Potter", {}},
      {"York", {1}},                   // a segment of one token
  };
  // "York" is found both inside "New York" and alone, as the two patterns may overlap and share
  // the closing NUL. The last argument is the number of labels in the matcher.
  for (const auto& c : cases) EXPECT_EQ(window_hits(**m, window_of("en", c.text), 3), c.hits) << c.text;
  auto cjk = build_label_matcher({"北京", "ab", "ー"}, MatchMode::Cjk);
  ASSERT_TRUE(cjk.has_value() && cjk->has_value());
  // 北京 is found inside the longer run 去北京市, as no token borders are asked for. The Latin "ab" and
  // the mark ー both stand in the text and still give no hit.
  EXPECT_EQ(window_hits(**cjk, window_of("zh", "去北京市ab コーヒー"), 3), (std::vector<uint32_t>{0}));
}

TEST(LabelMatcher, RefusesLabelsWithEqualPatterns) {
  // The first pair becomes equal through lowercasing, the second through collapsed spaces. Both
  // differ as raw strings, so the clash shows only once the patterns are built.
  for (auto labels : {std::vector<std::string>{"York", "york"}, std::vector<std::string>{"new york", "new  york"}}) {
    auto m = build_label_matcher(labels, MatchMode::Word);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "reference_lexical_native_input_limit:normalized_label_patterns_unique");
  }
  auto none = build_label_matcher({}, MatchMode::Word);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(FragmentLabels, LabelsMostlyInsideOneLongerLabel) {
  MiningStepCounter steps;
  auto corpus = segment_documents("en", {"harry potter. harry potter. harry said"}, false, steps);
  ASSERT_TRUE(corpus.has_value());
  MiningStepCounter counter;
  // "potter" lies inside "harry potter" 2 times out of 2 and is a fragment. "harry" has 2 of its 3
  // occurrences there, a share of 0.67, which is not enough. The result holds label indexes, hence
  // 2.
  auto f = find_fragment_labels(corpus->documents, {"harry potter", "harry", "potter"}, false, counter);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (HashSet<size_t>{2}));
  EXPECT_EQ(counter.read(), 1u);

  // 7 of 10 inside one container: a fragment; 6 of 10: not. Nested in two different labels:
  // ambiguous, never a fragment.
  auto texts = [](int inside, int alone, const std::string& outer) {
    std::string t;
    for (int i = 0; i < inside; ++i) t += outer + ". ";
    for (int i = 0; i < alone; ++i) t += "bob. ";
    return t;
  };
  for (auto [inside, fragment] : {std::pair{7, true}, std::pair{6, false}}) {
    auto c = segment_documents("en", {texts(inside, 10 - inside, "bob smith")}, false, steps);
    auto r = find_fragment_labels(c->documents, {"bob smith", "bob"}, false, counter);
    EXPECT_EQ(r->contains(1), fragment) << inside;
  }
  auto c = segment_documents("en", {texts(5, 0, "bob smith") + texts(5, 0, "bob jones")}, false, steps);
  // All 10 occurrences of "bob" are nested, but each container holds only 5 of them.
  auto r = find_fragment_labels(c->documents, {"bob smith", "bob jones", "bob"}, false, counter);
  EXPECT_FALSE(r->contains(2));
  MiningStepCounter untouched;
  // Without labels the documents are not walked at all, so the counter stays at zero.
  EXPECT_TRUE(find_fragment_labels(c->documents, {}, false, untouched)->empty());
  EXPECT_EQ(untouched.read(), 0u);
}

std::string limit(const ReferenceLexicalError& e) { return e.message(); }

TEST(WindowMatcherSession, ConstructorRefusals) {
  // Several rows also pin the order of checks. The 1001 equal labels are refused for their count
  // and not as duplicates, and "Harry" twice is caught by the exact comparison before the pattern
  // comparison, which would refuse it too.
  struct Case {
    std::string locale;
    std::vector<std::string> labels;
    uint32_t expected;
    const char* error;
  } cases[] = {
      {"", {}, 0, "reference_lexical_native_input_limit:locale"},
      {std::string(101, 'a'), {}, 0, "reference_lexical_native_input_limit:locale"},
      {"en-u-co-phonebk", {}, 0, "reference_lexical_native_locale_invalid:Invalid subtag"},
      {"x1", {}, 0, "reference_lexical_native_locale_invalid:The given language subtag is invalid"},
      {"en", std::vector<std::string>(1001, "a"), 0, "reference_lexical_native_input_limit:normalized_labels"},
      {"en", {"   "}, 0, "reference_lexical_native_input_limit:normalized_label"},
      {"en", {std::string(241, 'a')}, 0, "reference_lexical_native_input_limit:normalized_label"},
      {"en", {"Harry", "Harry"}, 0, "reference_lexical_native_input_limit:normalized_labels_unique"},
      {"en", {"Harry", "harry"}, 0, "reference_lexical_native_input_limit:normalized_label_patterns_unique"},
      {"en", {}, 100001, "reference_lexical_native_input_limit:expected_window_count"},
  };
  for (const auto& c : cases) {
    auto s = WindowMatcherSession::create(c.locale, c.labels, c.expected);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(limit(s.error()), c.error);
  }
  // The accepted side of two limits at once: a label of 240 characters and 100000 expected
  // windows.
  EXPECT_TRUE(WindowMatcherSession::create("en", {std::string(240, 'a')}, 100000).has_value());
}

WindowInput win(std::string id, uint32_t order, std::string text) { return WindowInput{std::move(id), order, std::move(text)}; }

TEST(WindowMatcherSession, BatchesAreCheckedWholeBeforeCommit) {
  auto s = std::move(*WindowMatcherSession::create("en", {"harry potter", "hogwarts"}, 4));
  auto bad = s->push_windows(0, {win("a", 1, "Harry Potter"), win("b", 2, "x"), win("a", 3, "y")});
  EXPECT_EQ(limit(bad.error()), "reference_lexical_native_input_limit:catalog_window_ids_unique");
  // Reuses id "a" and order 1 at start index 0. That works only if the refused batch above left
  // nothing behind, not even its valid first entry.
  auto ok = s->push_windows(0, {win("a", 1, "Harry Potter at Hogwarts"), win("b", 2, "harry")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::pair<uint32_t, uint32_t>{2, 2}));
  // Two of four windows are in at this point. The start index must therefore be 2, and a batch of
  // three would make five. Ids and selection orders are also compared with the windows accepted
  // earlier, not just within the batch.
  struct Case {
    uint32_t start;
    std::vector<WindowInput> batch;
    const char* error;
  } refusals[] = {
      {0, {win("c", 3, "")}, "global_start_index"},
      {2, {win("c", 3, ""), win("d", 4, ""), win("e", 5, "")}, "windows"},
      {2, {win("", 3, "")}, "catalog_window_id"},
      {2, {win(std::string(181, 'i'), 3, "")}, "catalog_window_id"},
      {2, {win("b", 3, "")}, "catalog_window_ids_unique"},
      {2, {win("c", 1, "")}, "selection_orders_unique"},
      {2, {win("c", 3, std::string(120001, 'x'))}, "window_characters"},
  };
  for (auto& r : refusals) {
    auto res = s->push_windows(r.start, std::move(r.batch));
    ASSERT_FALSE(res.has_value()) << r.error;
    EXPECT_EQ(limit(res.error()), std::string("reference_lexical_native_input_limit:") + r.error);
  }
  // A finish that comes too early is refused but does not close the session, so the next push
  // still goes through.
  EXPECT_EQ(limit(s->finish().error()), "reference_lexical_native_input_limit:window_count_incomplete");
  ASSERT_TRUE(s->push_windows(2, {win("c", 0, "Hogwarts."), win("d", 3, "nothing here")}).has_value());
  auto done = s->finish();
  ASSERT_TRUE(done.has_value());
  // Windows without a hit are left out of the matches: window 1 has only "harry", half of a label.
  // Window 0 holds both labels, so window 2 adds nothing to the cover.
  ASSERT_EQ(done->matches.size(), 2u);
  EXPECT_EQ(done->matches[0].window_index, 0u);
  EXPECT_EQ(done->matches[0].label_indexes, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(done->matches[1].window_index, 2u);
  EXPECT_EQ(done->selected_window_indexes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(limit(s->finish().error()), "reference_lexical_native_input_limit:session_finished");
  EXPECT_EQ(limit(s->push_windows(4, {}).error()), "reference_lexical_native_input_limit:session_finished");
}

TEST(WindowMatcherSession, BatchCharacterTotal) {
  // Room for 51 windows, so that the extra window in the full batch is stopped by the character
  // total and not by the window count. 50 windows of 120000 make 6,000,000 characters, which still
  // pass; one more does not.
  auto s = std::move(*WindowMatcherSession::create("en", {}, 51));
  std::vector<WindowInput> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(win("w" + std::to_string(i), i, std::string(120000, 'x')));
  auto full = batch;
  full.push_back(win("last", 99, "y"));
  EXPECT_EQ(limit(s->push_windows(0, std::move(full)).error()),
            "reference_lexical_native_input_limit:window_batch_characters_total");
  EXPECT_EQ(s->push_windows(0, std::move(batch))->second, 50u);
}

TEST(CoveringWindows, GreedyCoverThenPruneThenSelectionOrder) {
  using W = WindowMatcherSession::AcceptedWindow;
  // Labels 0-3: window 5 {0,1,2}, window 8 {2,3}, window 9 {3}; 8 and 9 tie on gain 1, the
  // shorter text wins.
  std::vector<W> windows(10, W{"", 0, 10});
  // Selection orders fall as the index rises: window 5 has 95, window 8 has 92, window 9 has 91.
  // The result is sorted by this order, which is why 9 comes before 5 although 5 is picked first.
  for (uint32_t i = 0; i < 10; ++i) windows[i] = W{"w" + std::to_string(i), 100 - i, 10};
  windows[9].text_length = 5;
  std::vector<WindowMatch> matches = {{5, {0, 1, 2}}, {8, {2, 3}}, {9, {3}}};
  EXPECT_EQ(select_covering_windows(matches, windows), (std::vector<uint64_t>{9, 5}));
  windows[9].text_length = 10;  // equal lengths: the smaller selection order (window 9: 91)
  EXPECT_EQ(select_covering_windows(matches, windows), (std::vector<uint64_t>{9, 5}));
  // Window 8 now wins the tie on gain and length with order 1 against 91, and also leads the
  // result.
  windows[8].selection_order = 1;
  EXPECT_EQ(select_covering_windows(matches, windows), (std::vector<uint64_t>{8, 5}));

  // Two windows with the same labels: the shorter text is selected alone.
  std::vector<W> pair = {W{"a", 0, 50}, W{"b", 1, 20}};
  EXPECT_EQ(select_covering_windows({{0, {0, 1}}, {1, {0, 1}}}, pair), (std::vector<uint64_t>{1}));

  // A first pick that later windows cover completely is pruned: window 0 {0,1,2} is picked
  // first (gain 3, shorter than the others), then 1 {0,3} and 2 {1,2,4} cover it again.
  std::vector<W> three = {W{"a", 0, 10}, W{"b", 1, 100}, W{"c", 2, 100}};
  // Window 2 has gain 3 as well, so the short text of window 0 decides the first pick. Labels 3
  // and 4 then force windows 1 and 2 in, and together these hold 0, 1 and 2 too.
  EXPECT_EQ(select_covering_windows({{0, {0, 1, 2}}, {1, {0, 3}}, {2, {1, 2, 4}}}, three),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(select_covering_windows({}, three).empty());
}

}  // namespace
}  // namespace lexical
