// Real-time factor of the shifter on the processing timeline: processing seconds per
// second of 48 kHz stereo audio (goal: under 0.05 on one core), for a 60 s input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "reference_pitch.h"
#include "spectral_shifter.h"
#include "timeline.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;

std::vector<float> voice_like(std::size_t frames) {
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = double(i) / kRate;
    // A gliding buzz with a little noise, so peaks move and every bin has energy.
    double f0 = 140 + 30 * std::sin(2 * std::numbers::pi * 0.5 * t);
    double v = 0;
    for (int h = 1; h <= 30; ++h) v += 0.3 / h * std::sin(2 * std::numbers::pi * f0 * h * t);
    double n = double((i * 2654435761u) & 0xFFFF) / 65536.0 - 0.5;
    out[2 * i] = static_cast<float>(v + 0.01 * n);
    out[2 * i + 1] = static_cast<float>(0.8 * v - 0.01 * n);
  }
  return out;
}

void run(benchmark::State& state, float transpose, float formant, int block = 5760, float base_hz = 150.0f) {
  const std::vector<float> input = voice_like(std::size_t{kRate} * kSeconds);
  const auto frames = static_cast<std::int32_t>(input.size() / 2);
  for (auto _ : state) {
    stretch::SpectralShifter shifter;
    shifter.configure(2, block, block / 4);
    shifter.set_transpose_semitones(transpose);
    shifter.set_formant_semitones(formant);
    shifter.set_formant_base(base_hz / kRate);
    std::size_t read = 0;
    double sink = 0;
    auto result = stretch::run_timeline(
        shifter, frames,
        [&](std::span<float> f) -> stretch::Result<void> {
          std::copy_n(input.begin() + read, f.size(), f.begin());
          read += f.size();
          return {};
        },
        [&](std::span<const float> f) -> stretch::Result<void> {
          sink += f.front();
          return {};
        });
    benchmark::DoNotOptimize(sink);
    if (!result) state.SkipWithError("timeline failed");
  }
  // Seconds of processing per second of audio.
  state.counters["rtf"] = benchmark::Counter(double(state.iterations()) * kSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Shift60sStereo(benchmark::State& state) { run(state, -3.5f, 2.0f); }
void BM_Unshifted60sStereo(benchmark::State& state) { run(state, 0.0f, 0.0f); }
// A low voice moved up a fourth with its formants kept: the program's shortest block and
// so the most frames per second.
void BM_LowVoiceUp60sStereo(benchmark::State& state) {
  run(state, 5.0f, 0.0f, stretch::block_for_voice(100.0f / kRate, 5.0f, 0.0f), 100.0f);
}

// The reference measurement on 30 s of a voiced 16 kHz reference (its whole budget).
void BM_ReferencePitch30s(benchmark::State& state) {
  std::vector<float> reference(2 * 480000);
  for (std::size_t i = 0; i < 480000; ++i) {
    reference[2 * i] = reference[2 * i + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 180 * double(i) / 16000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(stretch::estimate_reference_pitch(reference, 480000));
}

BENCHMARK(BM_Shift60sStereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unshifted60sStereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LowVoiceUp60sStereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferencePitch30s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
