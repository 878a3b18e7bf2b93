// Encoding speed of the real Qwen3 tokenizer on letters, digits and mixed prose at 8k, 128k
// and 1M characters. Each iteration encodes a text it has not seen before (seeded by the
// iteration), so the piece cache never answers a whole text from an earlier pass. The
// counter ns_per_char stays flat across the sizes when encoding is linear in the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "base/utf8.h"
#include "model_runtime/runtime.h"

using namespace fw::runtime;

namespace {

enum Kind : int64_t { kLetters = 0, kDigits = 1, kMixed = 2 };

const Tokenizer& tokenizer() {
  static const std::shared_ptr<Tokenizer> t = [] {
    auto r = Tokenizer::load(default_tokenizer_dir());
    if (!r) {
      std::fprintf(stderr, "cannot load the tokenizer: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return *r;
  }();
  return *t;
}

// `chars` code points of the kind asked for. Letters: random lower-case letters in one run
// (one pre-tokenizer piece, the merge loop's worst case). Digits: random digits (one piece
// per digit). Mixed: words of letters with capitals, numbers, punctuation, spaces, line
// breaks and some accented and CJK characters, as prose has.
std::string make_text(Kind kind, size_t chars, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(chars * 2);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  if (kind == kLetters) {
    for (size_t i = 0; i < chars; ++i) s.push_back(static_cast<char>('a' + pick(26)));
    return s;
  }
  if (kind == kDigits) {
    for (size_t i = 0; i < chars; ++i) s.push_back(static_cast<char>('0' + pick(10)));
    return s;
  }
  static const char32_t kOther[] = {U'é', U'ü', U'ß', U'ñ', U'漢', U'字', U'の', U'—', U'“', U'”'};
  static const char* kPunct[] = {", ", ". ", "! ", "? ", "; ", ": ", "\n", "\n\n", " - ", "'s "};
  size_t n = 0;
  while (n < chars) {
    const size_t r = pick(100);
    if (r < 70) {
      const size_t len = 1 + pick(9);
      for (size_t k = 0; k < len && n < chars; ++k, ++n)
        s.push_back(static_cast<char>((k == 0 && pick(8) == 0 ? 'A' : 'a') + pick(26)));
      if (n < chars) s.push_back(' '), ++n;
    } else if (r < 80) {
      const size_t len = 1 + pick(6);
      for (size_t k = 0; k < len && n < chars; ++k, ++n) s.push_back(static_cast<char>('0' + pick(10)));
    } else if (r < 90) {
      fw::utf8::append(s, kOther[pick(std::size(kOther))]);
      ++n;
    } else {
      const std::string p = kPunct[pick(std::size(kPunct))];
      for (char c : p)
        if (n < chars) s.push_back(c), ++n;
    }
  }
  return s;
}

void BM_Encode(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto chars = static_cast<size_t>(state.range(1));
  const auto& t = tokenizer();
  // One sequence of seeds for the whole process: the library runs this function several
  // times (to size the iteration count, for repetitions), and a text seen in an earlier
  // run could be answered from the piece cache.
  static uint64_t seed = 1;
  size_t bytes = 0, tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = make_text(kind, chars, seed++);
    state.ResumeTiming();
    auto ids = t.encode(text, false);
    benchmark::DoNotOptimize(ids.data());
    bytes += text.size();
    tokens += ids.size();
  }
  static const char* kNames[] = {"letters", "digits", "mixed"};
  state.SetLabel(kNames[kind]);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ns_per_char"] = benchmark::Counter(
      static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens) / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Encode)
    ->ArgsProduct({{kLetters, kDigits, kMixed}, {8'000, 128'000, 1'000'000}})
    ->ArgNames({"kind", "chars"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2);

BENCHMARK_MAIN();
