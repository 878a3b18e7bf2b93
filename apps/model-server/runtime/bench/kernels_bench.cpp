// Matrix-vector throughput of the quantised kernels (GB/s of weights streamed), per vector
// path, on a matrix that stays in cache (256 rows), one far larger than the last-level
// cache (16384 rows) and one of a 4B-sized model's bytes per token; matrix products of a
// prompt's worth of tokens (tokens/s through one 2048 x 2048 matrix) for 4-bit, 8-bit and
// bf16 weights, and of 4-bit and 8-bit ones in tiles. tiled:1 repacks the rows into tiles as
// models are at load.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "tensor/threads.h"
#include "model_runtime/runtime.h"

using namespace fw::runtime;

namespace {

void BM_Matvec(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const char* path = state.range(2) == 0 ? "avx512" : state.range(2) == 1 ? "avx2" : "generic";
  if (!force_kernel_path(path)) {
    state.SkipWithError("path not available");
    return;
  }
  set_num_threads(threads);
  const int64_t rows = state.range(3), cols = 4096, group = 64;
  std::vector<uint32_t> q(static_cast<size_t>(rows * cols * bits / 32));
  std::mt19937 rng(1);
  for (auto& w : q) w = static_cast<uint32_t>(rng());
  std::vector<uint16_t> sb(static_cast<size_t>(rows * cols / group), float_to_bf16(0.01f));
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.bits = bits;
  m.group_size = group;
  m.q = q.data();
  m.scales = sb.data();
  m.biases = sb.data();
  // tiled: the rows repacked into the kernels' tiles, as models are at load.
  Buffer<uint8_t> run(state.range(4) ? std::max<size_t>(1, tiled_bytes(m)) : 0);
  if (state.range(4)) {
    if (!tiled_bytes(m)) {
      state.SkipWithError("path reads no tiles");
      return;
    }
    pack_tiles(m, run.data());
    m.tiles = run.data();
  }
  std::vector<float> x(static_cast<size_t>(cols), 0.5f), y(static_cast<size_t>(rows));
  for (auto _ : state) {
    matvec(m, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.nbytes()));
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

void BM_Matmul(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int64_t n = state.range(1);
  set_num_threads(static_cast<int>(state.range(2)));
  const int64_t rows = 2048, cols = 2048, group = 64;
  std::mt19937 rng(1);
  std::vector<uint32_t> q(bits ? static_cast<size_t>(rows * cols * bits / 32) : 0);
  for (auto& w : q) w = static_cast<uint32_t>(rng());
  std::vector<uint16_t> sb(bits ? static_cast<size_t>(rows * cols / group) : 0, float_to_bf16(0.01f));
  std::vector<uint16_t> wf(bits ? 0 : static_cast<size_t>(rows * cols));
  std::normal_distribution<float> g(0.f, 0.05f);
  for (auto& w : wf) w = float_to_bf16(g(rng));
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.bits = bits;
  if (bits) {
    m.group_size = group;
    m.q = q.data();
    m.scales = sb.data();
    m.biases = sb.data();
  } else {
    m.w = wf.data();
    m.w_type = FloatType::BF16;
  }
  // tiled: as models hold their quantised matrices after load (float weights never are).
  Buffer<uint8_t> run(state.range(3) && bits ? std::max<size_t>(1, tiled_bytes(m)) : 0);
  if (state.range(3)) {
    if (!bits || !tiled_bytes(m)) {
      state.SkipWithError("no tiles for these weights on this path");
      return;
    }
    pack_tiles(m, run.data());
    m.tiles = run.data();
  }
  std::vector<float> x(static_cast<size_t>(n * cols)), y(static_cast<size_t>(n * rows));
  std::normal_distribution<float> gx(0.f, 1.f);
  for (auto& f : x) f = gx(rng);
  for (auto _ : state) {
    matmul(m, x.data(), n, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["tok_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Matmul)
    ->ArgsProduct({{4, 8, 0}, {256}, {16}, {0}})
    ->ArgNames({"bits", "tokens", "threads", "tiled"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A prompt's products as a loaded model runs them, on one thread (the kernels alone) and on
// sixteen.
BENCHMARK(BM_Matmul)
    ->ArgsProduct({{4, 8}, {256}, {1, 16}, {1}})
    ->ArgNames({"bits", "tokens", "threads", "tiled"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Matvec)
    ->ArgsProduct({{4, 8}, {1, 16}, {0, 1}, {256, 16384}, {0, 1}})
    ->ArgNames({"bits", "threads", "path", "rows", "tiled"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// One tiled 4-bit matrix of about a 4B-sized model's bytes per token (2.4 GB): the most a
// decoded token's products could stream at that thread count, with no phase end at all.
BENCHMARK(BM_Matvec)
    ->ArgsProduct({{4}, {8, 16}, {0}, {1 << 20}, {1}})
    ->ArgNames({"bits", "threads", "path", "rows", "tiled"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

namespace {

// The cost of one parallel loop with almost no work: what each of decoding's ~140 loops per
// token pays before any weight is read.
void BM_Dispatch(benchmark::State& state) {
  set_num_threads(static_cast<int>(state.range(0)));
  std::vector<float> sink(256, 0.f);
  for (auto _ : state) {
    parallel_for(256, 1, [&](size_t b, size_t e, int) {
      for (size_t i = b; i < e; ++i) sink[i] += 1.f;
    });
  }
  benchmark::DoNotOptimize(sink.data());
}

}  // namespace

BENCHMARK(BM_Dispatch)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

namespace {

// The cost of the phase ends of a decoded token alone: 141 dependent phases (a 0.6B model's
// layers and its head) of 64 chunks that do almost nothing, so the time per phase is what
// claiming, counting and waiting cost at the thread count. The second of every layer's five
// is claimed in order, as attention's is.
void BM_PhaseEnds(benchmark::State& state) {
  set_num_threads(static_cast<int>(state.range(0)));
  constexpr int kPhases = 141;
  std::vector<float> sink(64 * 16, 0.f);
  LoopBody body = [](const void* ctx, size_t b, size_t e, int) {
    float* s = static_cast<float*>(const_cast<void*>(ctx));
    for (size_t i = b; i < e; ++i) s[i * 16] += 1.f;
  };
  std::vector<Phase> phases(kPhases, Phase{64, 1, body, sink.data()});
  for (int p = 1; p < kPhases; p += 5) phases[static_cast<size_t>(p)].in_order = true;
  for (auto _ : state) parallel_phases(phases.data(), kPhases);
  benchmark::DoNotOptimize(sink.data());
  state.counters["per_phase"] = benchmark::Counter(kPhases, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_PhaseEnds)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
