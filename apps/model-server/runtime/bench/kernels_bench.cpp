// Matrix-vector throughput of the quantised kernels (GB/s of weights streamed), per vector
// path, on a matrix that stays in cache (256 rows) and one far larger than the last-level
// cache (16384 rows).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels.h"
#include "threads.h"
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
  std::vector<float> x(static_cast<size_t>(cols), 0.5f), y(static_cast<size_t>(rows));
  for (auto _ : state) {
    matvec(m, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.nbytes()));
  force_kernel_path("avx512") || force_kernel_path("avx2");
}

}  // namespace

BENCHMARK(BM_Matvec)
    ->ArgsProduct({{4, 8}, {1, 16}, {0, 1}, {256, 16384}})
    ->ArgNames({"bits", "threads", "path", "rows"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
