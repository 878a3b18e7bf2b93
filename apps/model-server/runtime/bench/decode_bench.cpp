// Decoding and prefill speed on generated models of Qwen3-0.6B's shape (the dense form and
// the hybrid form, 4-bit and 8-bit weights) and decoding on a 4B-sized dense 4-bit one
// (make-test-model --shape 4b) at 1, 8 and 16 threads and the runtime's default count
// (threads/0; the counter "threads" says which), each next to the limit
// memory bandwidth sets at that thread count: every decoded token reads all layer weights and
// the output head once, and the cache besides (at position p the keys and values of p + 1
// positions in every full-attention layer, the recurrent state of every linear one), so
// tokens/s can not exceed bandwidth / bytes per token.
// Counters: tok_s (tokens per second); limit_tok_s, the bound from the read bandwidth
// measured with the same number of threads (read_probe.h) over weights and cache bytes (averaged over the
// decoded tokens' positions), and of_limit, tok_s over it; weights_limit_tok_s and
// of_weights_limit, the same over the weight bytes alone; read_GB_s (the bandwidth
// measurement); weight_MB_per_tok and cache_MB_per_tok. The label names the form.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "read_probe.h"
#include "model_runtime/runtime.h"
#include "tensor/threads.h"

using namespace fw::runtime;

namespace {

struct Form {
  const char* label;
  Architecture arch;
  int bits;
  TestModelShape shape = TestModelShape::Qwen3_0_6B;
};
constexpr Form kForms[] = {{"dense 4-bit", Architecture::Qwen3, 4},
                           {"dense 8-bit", Architecture::Qwen3, 8},
                           {"hybrid 4-bit", Architecture::Qwen35Text, 4},
                           {"hybrid 8-bit", Architecture::Qwen35Text, 8},
                           {"4b dense 4-bit", Architecture::Qwen3, 4, TestModelShape::Dense4B}};
constexpr int64_t kSmallForms = 4;  // the 0.6B ones; the 4B-sized folder (~2 GB) decodes only

// The machine's read bandwidth with `threads` threads (read_probe.h: unpinned threads, 1 MiB
// chunks from one counter, a 2 GiB huge-page buffer, the widest loads).
double measure_bandwidth(int threads) { return bench::read_probe(threads); }

// Read bandwidth per thread count, measured once.
double bandwidth(int threads) {
  static std::map<int, double> measured;
  auto it = measured.find(threads);
  if (it == measured.end()) it = measured.emplace(threads, measure_bandwidth(threads)).first;
  return it->second;
}

// One generated model folder per form, written when first used.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<LanguageModel> model;
  explicit Fixture(const Form& form) {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    std::filesystem::path root = base && *base ? base : "/tmp";
    dir = root / ("runtime-bench-" + std::to_string(::getpid()) + "-" + std::to_string(form.bits) + "-" +
                  std::to_string(static_cast<int>(form.arch)) + "-" + std::to_string(static_cast<int>(form.shape)));
    TestModelOptions o;
    o.shape = form.shape;
    o.arch = form.arch;
    o.bits = form.bits;
    o.tokenizer_dir = default_tokenizer_dir();
    if (auto r = write_test_model(dir, o); !r) {
      std::fprintf(stderr, "cannot write model: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    model = std::move(*load_language_model(dir));
  }
  ~Fixture() {
    model.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture(int64_t form) {
  // One model in memory at a time: the next form replaces it.
  static std::unique_ptr<Fixture> f;
  static int64_t which = -1;
  if (which != form) {
    f.reset();
    f = std::make_unique<Fixture>(kForms[form]);
    which = form;
  }
  return *f;
}

const std::vector<int32_t> kPrompt = {9707, 11, 1879, 0, 151644, 872, 198, 2610, 525, 264, 10950, 17847, 13, 151645, 198, 151644};

void BM_ReadBandwidth(benchmark::State& state) {
  double bw = 0;
  for (auto _ : state) bw = measure_bandwidth(static_cast<int>(state.range(0)));
  state.counters["read_GB_s"] = bw / 1e9;
  state.SetLabel(bench::read_probe_loads());
}

void BM_Decode(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  // 0: the count the runtime picks by default for this model.
  const int threads = state.range(1) ? static_cast<int>(state.range(1))
                                     : default_thread_count(f.model->info().decode_bytes_per_token, usable_cores(),
                                                            idle_cores(usable_cores()));
  state.counters["threads"] = threads;
  const double read_bw = bandwidth(threads);
  set_num_threads(threads);
  auto cache = f.model->make_cache();
  auto lg = f.model->forward(kPrompt, cache);
  int32_t next = 0;
  int64_t tokens = 0;
  const ModelInfo& info = f.model->info();
  double cache_bytes = 0;  // over all decoded tokens
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next = static_cast<int32_t>(std::max_element(lg->values.begin(), lg->values.end()) - lg->values.begin());
    cache_bytes += static_cast<double>(info.kv_bytes_per_position) * static_cast<double>(cache[0]->offset() + 1) +
                   static_cast<double>(info.state_bytes);
    lg = f.model->forward(std::span(&next, 1), cache);
    ++tokens;
    if (cache[0]->offset() > 512) trim_cache(cache, cache[0]->offset() - static_cast<int64_t>(kPrompt.size()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(tokens) / std::max(seconds, 1e-9);
  state.counters["tok_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  const double weights = static_cast<double>(info.decode_bytes_per_token);
  const double cache_per_tok = cache_bytes / static_cast<double>(std::max<int64_t>(tokens, 1));
  state.counters["weight_MB_per_tok"] = weights / 1e6;
  state.counters["cache_MB_per_tok"] = cache_per_tok / 1e6;
  state.counters["limit_tok_s"] = read_bw / (weights + cache_per_tok);
  state.counters["of_limit"] = rate / (read_bw / (weights + cache_per_tok));
  state.counters["weights_limit_tok_s"] = read_bw / weights;
  state.counters["of_weights_limit"] = rate / (read_bw / weights);
  state.counters["read_GB_s"] = read_bw / 1e9;
  state.SetLabel(kForms[state.range(0)].label);
}

void BM_Prefill(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  set_num_threads(static_cast<int>(state.range(1)));
  std::vector<int32_t> prompt;
  for (int i = 0; i < state.range(2); ++i) prompt.push_back(kPrompt[static_cast<size_t>(i) % kPrompt.size()] + i % 7);
  int64_t tokens = 0;
  for (auto _ : state) {
    auto cache = f.model->make_cache();
    auto lg = f.model->forward(prompt, cache);
    benchmark::DoNotOptimize(lg);
    tokens += static_cast<int64_t>(prompt.size());
  }
  state.counters["tok_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetLabel(kForms[state.range(0)].label);
}

// Forms in order (each model is written once), threads 1, 8, 16 and the default (0).
void decode_args(benchmark::internal::Benchmark* b) {
  for (int64_t form = 0; form < static_cast<int64_t>(std::size(kForms)); ++form)
    for (int64_t threads : {1, 8, 16, 0}) b->Args({form, threads});
}

void prefill_args(benchmark::internal::Benchmark* b) {
  for (int64_t form = 0; form < kSmallForms; ++form)
    for (int64_t threads : {1, 8, 16}) b->Args({form, threads, threads == 1 ? 64 : 256});
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Apply(decode_args)->ArgNames({"form", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Prefill)->Apply(prefill_args)->ArgNames({"form", "threads", "tokens"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
