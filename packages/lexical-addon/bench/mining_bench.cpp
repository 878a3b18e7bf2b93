// Mining a 1,000,000-character reference work: 100 chapters of 10,000 characters, each
// half English and half Chinese prose with a recurring cast. Reports wall time per run and
// the process's peak resident memory (ru_maxrss) as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "corpus_fixture.h"
#include "pipeline/pipeline.h"

namespace {

// Prose with a large vocabulary, so the n-gram tables grow as they do on real text: random
// Latin words and random characters of the CJK Unified Ideographs block, in sentences.
std::string random_prose(size_t index, size_t characters, bool han) {
  lexical::testing::Lcg rng{index * 31337 + (han ? 7 : 11)};
  std::string out;
  size_t count = 0;
  while (count < characters) {
    const size_t words = 4 + rng.next() % 8;
    for (size_t w = 0; w < words && count < characters; ++w) {
      const size_t len = han ? 1 + rng.next() % 3 : 2 + rng.next() % 8;
      for (size_t k = 0; k < len; ++k) {
        if (han) {
          const char32_t c = 0x4E00 + rng.next() % 3500;
          out += static_cast<char>(0xE0 | (c >> 12));
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += static_cast<char>('a' + rng.next() % 26);
        }
        ++count;
      }
      if (!han) {
        out += ' ';
        ++count;
      }
    }
    out += han ? "\xE3\x80\x82" : ". ";  // U+3002 or a full stop
    count += han ? 1 : 2;
  }
  return out;
}

// 100 chapters of about 10,000 characters: each a quarter recurring English cast, a quarter
// random English, a quarter recurring Chinese cast, a quarter random Chinese.
std::vector<std::string> mixed_corpus() {
  std::vector<std::string> docs;
  for (size_t i = 0; i < 100; ++i)
    docs.push_back(lexical::testing::english_chapter(i, 2500) + "\n" + random_prose(i, 2500, false) + "\n" +
                   lexical::testing::chinese_chapter(i, 2500) + random_prose(i, 2490, true));
  return docs;
}

void run_mining(benchmark::State& state, const char* locale) {
  const auto docs = mixed_corpus();
  uint64_t characters = 0;
  uint32_t hints = 0;
  for (auto _ : state) {
    lexical::MiningInput in;
    in.locale = locale;
    in.documents = docs;
    in.max_candidates = 200;
    in.stopwords = {"the", "a", "and", "said", "that", "was", "of", "before"};
    std::optional<lexical::MiningInput> slot = std::move(in);
    lexical::MiningStepCounter steps;
    auto out = lexical::mining_pipeline_run(slot, steps);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    characters = out->diagnostics.source_character_count;
    hints = out->diagnostics.hinted_candidate_count;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["source_characters"] = static_cast<double>(characters);
  state.counters["hints"] = hints;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_MineMixedZh(benchmark::State& state) { run_mining(state, "zh"); }
void BM_MineMixedEn(benchmark::State& state) { run_mining(state, "en"); }

}  // namespace

BENCHMARK(BM_MineMixedZh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MineMixedEn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
