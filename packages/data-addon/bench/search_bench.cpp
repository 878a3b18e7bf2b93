// Text search over a generated project of 1,000,000 words (1,000 chapters of 1,000 words,
// scanned into the caches and the full-text index) next to a bare SQLite instr query over
// the same content table in the same run. A rare word occurs in three chapters, a common
// one everywhere. The goal is a rare-word search within 1.5x of the bare query and under
// 20 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "scanner/scanner.h"
#include "search/matcher.h"
#include "search/search.h"
#include "bench_project.h"

namespace {

using namespace data;

constexpr int kChapters = 1000;
constexpr int kWords = 1000;

using bench::Project;

Project& project() {
  static Project out;
  static bool ready = [] {
    bench::make_project(out, "searchbench", kChapters, [](int index, std::mt19937& rng) {
      // A rare word in three chapters.
      return bench::chapter_text(index, kWords, rng, [index](int word, std::string& text) {
        if (index % 333 == 5 && word == 500) text += "zephyr ";
      });
    });
    scanner::Action action = scanner::IndexJobAction{scanner::IndexJob{scanner::FullScanJob{{"chapters"}}}};
    if (!scanner::execute_scanner_action(out.context->connection, out.root.string(), action, "en")) std::abort();
    return true;
  }();
  (void)ready;
  return out;
}

void bare_instr(benchmark::State& state, const std::string& word) {
  Project& p = project();
  sqlite::Connection& db = p.context->connection;
  for (auto _ : state) {
    auto query = db.prepare(
        "SELECT section,doc_id,relative_path,title,body FROM search_index_fts WHERE section IN (?) "
        "AND (instr(body,?)>0 OR instr(title,?)>0)");
    if (!query || !sqlite::bind_values(*query, {std::string("chapter"), word, word})) state.SkipWithError("prepare");
    size_t rows = 0;
    while (*query->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

void search(benchmark::State& state, const std::string& word, bool case_sensitive) {
  Project& p = project();
  search::Options options;
  options.case_sensitive = case_sensitive;
  options.scope = std::vector<search::SearchScope>{search::SearchScope::Chapter};
  for (auto _ : state) {
    auto prepared = search::search_project(*p.context, word, options, "en", std::nullopt);
    if (!prepared) {
      state.SkipWithError(prepared.error().error_code.c_str());
      break;
    }
    auto result = search::write_search_results(std::move(*prepared));
    if (!result) state.SkipWithError(result.error().error_code.c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The parts of a search: the coverage check, the cache rows, the prefilter.
void BM_PartCoverage(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(scanner::search_index_coverage(p.context->connection, {"chapters"}));
}
void BM_PartCacheRows(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(scanner::load_section_cache(p.context->connection, "chapters"));
}
void BM_PartPrefilterRare(benchmark::State& state) {
  Project& p = project();
  search::fts::PrefilterQuery query;
  query.sections = std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter};
  query.text = "zephyr";
  for (auto _ : state) benchmark::DoNotOptimize(search::fts::prefilter_candidates(p.context->connection, query));
}
BENCHMARK(BM_PartCoverage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartCacheRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartPrefilterRare)->Unit(benchmark::kMillisecond);

void BM_BareInstrRare(benchmark::State& state) { bare_instr(state, "zephyr"); }
void BM_SearchRareCaseSensitive(benchmark::State& state) { search(state, "zephyr", true); }
void BM_SearchRareIgnoringCase(benchmark::State& state) { search(state, "zephyr", false); }
void BM_BareInstrCommon(benchmark::State& state) { bare_instr(state, "river"); }
void BM_SearchCommonCaseSensitive(benchmark::State& state) { search(state, "river", true); }
void BM_SearchCommonIgnoringCase(benchmark::State& state) { search(state, "river", false); }

BENCHMARK(BM_BareInstrRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareIgnoringCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInstrCommon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonIgnoringCase)->Unit(benchmark::kMillisecond);

}  // namespace

// One text of a million matches: the list of every match (what a hit used to hold) next to
// counting them while keeping the five that get a snippet. "heldBytes" is what the matches
// held at the end of one pass.
const std::string& crowded_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 1000000; ++i) out += "cat ";
    return out;
  }();
  return text;
}

void BM_MatchesListed(benchmark::State& state) {
  auto matcher = search::build_matcher("cat", false, false);
  size_t held = 0;
  for (auto _ : state) {
    auto matches = search::find_matches(*matcher, crowded_text());
    held = matches->capacity() * sizeof(search::Match);
    benchmark::DoNotOptimize(matches);
  }
  state.counters["heldBytes"] = static_cast<double>(held);
}

void BM_MatchesCounted(benchmark::State& state) {
  auto matcher = search::build_matcher("cat", false, false);
  std::vector<search::Match> first;
  size_t held = 0;
  for (auto _ : state) {
    auto count = search::count_matches(*matcher, crowded_text(), 5, first);
    held = first.capacity() * sizeof(search::Match);
    benchmark::DoNotOptimize(count);
  }
  state.counters["heldBytes"] = static_cast<double>(held);
}

BENCHMARK(BM_MatchesListed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchesCounted)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
