// The token mask where an object's next key starts, over the real Qwen3 vocabulary, for an
// object of N optional members (N = 300, 1000, 5000). The parse there holds every member
// that may come next, so its cost grows with N; `us_per_member` stays flat when it grows
// linearly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "model_runtime/grammar.h"
#include "model_runtime/runtime.h"

using namespace fw::runtime;

namespace {

std::shared_ptr<const GrammarVocabulary> vocabulary() {
  static const auto v = [] {
    const auto dir = default_tokenizer_dir();
    std::ifstream in(dir / "tokenizer.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto t = Tokenizer::load(dir);
    if (!t) std::fprintf(stderr, "cannot load the tokenizer\n"), std::exit(1);
    auto r = GrammarVocabulary::from_tokenizer_json(text.str(), *(*t)->token_to_id("<|im_end|>"));
    if (!r) std::fprintf(stderr, "cannot build the vocabulary\n"), std::exit(1);
    return *r;
  }();
  return v;
}

std::string wide(int64_t n) {
  std::string s = R"(start: %json {"type":"object","properties":{)";
  for (int64_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"m") + std::to_string(i) + R"(":{"type":"integer"})";
  return s + "}}";
}

void BM_KeyStartMask(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto compiled = GrammarMatcher::compile(wide(n), vocabulary());
  if (!compiled) {
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  std::vector<uint32_t> mask;
  // After the first member's value: the comma starts the next key, and the parse row made
  // there holds every member that may follow. Each iteration makes that row afresh (from a
  // clone) and takes its mask; the lexer's masks are shared, so the row is what is timed.
  auto before = (*compiled)->clone();
  before->consume_bytes("{\"m0\":1");
  before->compute_mask(mask);
  for (auto _ : state) {
    auto m = before->clone();
    m->consume_bytes(",");
    m->compute_mask(mask);
    benchmark::DoNotOptimize(mask.data());
  }
  state.counters["us_per_member"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_KeyStartMask)->Arg(300)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
