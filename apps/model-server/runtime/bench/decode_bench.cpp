// Decoding and prefill speed on a generated model of Qwen3-0.6B's shape with 4-bit weights,
// next to the limit memory bandwidth sets: every decoded token reads all layer weights and
// the output head once, so tokens/s can not exceed bandwidth / weight bytes per token.
// Counters: tok_s (tokens per second), limit_tok_s (that bound from the measured read
// bandwidth), of_limit (the ratio), read_GB_s (the bandwidth measurement).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tensor/memory.h"
#include "model_runtime/runtime.h"
#include "tensor/threads.h"

using namespace fw::runtime;

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<LanguageModel> model;
  double read_bw = 0;  // bytes per second, all threads
  Fixture() {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    std::filesystem::path root = base && *base ? base : "/tmp";
    dir = root / ("runtime-bench-" + std::to_string(::getpid()));
    TestModelOptions o;
    o.shape = TestModelShape::Qwen3_0_6B;
    o.arch = Architecture::Qwen3;
    o.bits = 4;
    o.tokenizer_dir = default_tokenizer_dir();
    if (auto r = write_test_model(dir, o); !r) {
      std::fprintf(stderr, "cannot write model: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    model = std::move(*load_language_model(dir));
    read_bw = measure_bandwidth(static_cast<int>(std::thread::hardware_concurrency()));
  }
  ~Fixture() {
    model.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Best of several passes of summing a 1 GiB buffer of integers with every worker (integer
  // sums vectorise, so the loop waits on memory, not on adds).
  static double measure_bandwidth(int threads) {
    set_num_threads(threads);
    const size_t n = (size_t{1} << 30) / sizeof(uint64_t);
    Buffer<uint64_t> buf(n);
    parallel_for(n, 1 << 16, [&](size_t b, size_t e, int) {
      for (size_t i = b; i < e; ++i) buf[i] = i;
    });
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      std::vector<uint64_t> sums(static_cast<size_t>(threads) * 8, 0);
      auto t0 = std::chrono::steady_clock::now();
      parallel_for(n, 1 << 16, [&](size_t b, size_t e, int w) {
        uint64_t a = 0;
        const uint64_t* p = buf.data();
        for (size_t i = b; i < e; ++i) a += p[i];
        sums[static_cast<size_t>(w) * 8] += a;
      });
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(sums.data());
      best = std::max(best, static_cast<double>(n * sizeof(uint64_t)) / s);
    }
    return best;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::vector<int32_t> kPrompt = {9707, 11, 1879, 0, 151644, 872, 198, 2610, 525, 264, 10950, 17847, 13, 151645, 198, 151644};

void BM_ReadBandwidth(benchmark::State& state) {
  double bw = 0;
  for (auto _ : state) bw = Fixture::measure_bandwidth(static_cast<int>(state.range(0)));
  state.counters["read_GB_s"] = bw / 1e9;
}

void BM_Decode(benchmark::State& state) {
  auto& f = fixture();
  set_num_threads(static_cast<int>(state.range(0)));
  auto cache = f.model->make_cache();
  auto lg = f.model->forward(kPrompt, cache);
  int32_t next = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    next = static_cast<int32_t>(std::max_element(lg->values.begin(), lg->values.end()) - lg->values.begin());
    lg = f.model->forward(std::span(&next, 1), cache);
    ++tokens;
    if (cache[0]->offset() > 512) trim_cache(cache, cache[0]->offset() - static_cast<int64_t>(kPrompt.size()));
  }
  state.counters["tok_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  const double bytes = static_cast<double>(f.model->info().decode_bytes_per_token);
  state.counters["weight_MB_per_tok"] = bytes / 1e6;
  state.counters["limit_tok_s"] = f.read_bw / bytes;
  state.counters["read_GB_s"] = f.read_bw / 1e9;
}

void BM_Prefill(benchmark::State& state) {
  auto& f = fixture();
  set_num_threads(static_cast<int>(state.range(0)));
  std::vector<int32_t> prompt;
  for (int i = 0; i < state.range(1); ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 7);
  int64_t tokens = 0;
  for (auto _ : state) {
    auto cache = f.model->make_cache();
    auto lg = f.model->forward(prompt, cache);
    benchmark::DoNotOptimize(lg);
    tokens += static_cast<int64_t>(prompt.size());
  }
  state.counters["tok_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Prefill)->Args({16, 256})->Args({1, 64})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
