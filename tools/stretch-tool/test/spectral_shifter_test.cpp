// The shifter streamed through the timeline on synthetic signals.
#include "spectral_shifter.h"

#include <kiss_fftr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <vector>

#include "timeline.h"

namespace stretch {
namespace {

// Builds synthetic stereo signals, sends them through a SpectralShifter and measures what comes
// out. Signal generators are callables from frame index to sample value; one helper interleaves
// two of them, and the result is streamed by run_timeline, which pulls input and pushes output
// through callbacks. Checks then take one channel back out and reduce it to a peak frequency, a
// spectral centroid or an RMS level. One test bypasses the timeline and calls process directly on
// planar buffers to compare call sizes.
constexpr double kRate = 48000;
constexpr double kTwoPi = 2 * std::numbers::pi;

struct Shape {
  float transpose = 0;
  float formant = 0;
  // Fundamental as a fraction of the sample rate, so 200 Hz is written 200/48000. Shapes with no
  // stated fundamental leave it 0.
  float base = 0;
};

// Runs a whole stereo signal through a fresh shifter, so no state carries over between calls. The
// input must hold an even number of samples, left first.
std::vector<float> stream(const std::vector<float>& interleaved, Shape shape) {
  SpectralShifter shifter;
  shifter.configure(2, 5760, 1440);
  shifter.set_transpose_semitones(shape.transpose);
  shifter.set_formant_semitones(shape.formant);
  shifter.set_formant_base(shape.base);
  // Counts samples, not frames, because the spans handed to the callbacks are interleaved.
  std::size_t read = 0;
  std::vector<float> out;
  auto result = run_timeline(
      shifter, static_cast<std::int32_t>(interleaved.size() / 2),
      [&](std::span<float> frames) -> Result<void> {
        std::copy_n(interleaved.begin() + read, frames.size(), frames.begin());
        read += frames.size();
        return {};
      },
      [&](std::span<const float> frames) -> Result<void> {
        out.insert(out.end(), frames.begin(), frames.end());
        return {};
      });
  EXPECT_TRUE(result.has_value());
  // Every input sample must be requested exactly once; a matching output size alone would not show
  // this.
  EXPECT_EQ(read, interleaved.size());
  return out;
}

template <class Left, class Right>
std::vector<float> frames(std::size_t n, Left left, Right right) {
  std::vector<float> out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<float>(left(i));
    out[2 * i + 1] = static_cast<float>(right(i));
  }
  return out;
}

auto tone(double hz, double amplitude) {
  return [=](std::size_t i) { return amplitude * std::sin(kTwoPi * hz * double(i) / kRate); };
}
// A voice-like buzz: harmonics of f0 under one resonance around `formant_hz`.
auto buzz(double f0, double formant_hz) {
  // Harmonics stop below 8 kHz, so 150 Hz gives 53 of them. Gain is 1 at the formant and halves
  // 250 Hz away: with the formant at 1000 Hz, the 1050 Hz harmonic gets 1/1.04, about 0.96. The
  // 0.7 * h phase staggers the partials so that they do not all start at zero together.
  return [=](std::size_t i) {
    double v = 0;
    for (int h = 1; f0 * h < 8000; ++h) {
      double f = f0 * h;
      double gain = 1.0 / (1.0 + std::pow((f - formant_hz) / 250.0, 2));
      v += 0.2 * gain * std::sin(kTwoPi * f * double(i) / kRate + 0.7 * h);
    }
    return v;
  };
}
auto noise(unsigned seed) {
  // Hashes the seed and index rather than keeping a running generator, so a sample depends only on
  // its position and each run gets the same signal. Results lie in [-1, 1).
  return [seed](std::size_t i) mutable {
    unsigned x = seed ^ static_cast<unsigned>(i * 2654435761u);
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return double(x & 0xFFFF) / 32768.0 - 1.0;
  };
}

std::vector<float> channel(const std::vector<float>& interleaved, int c, std::size_t from, std::size_t to) {
  std::vector<float> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(interleaved[2 * i + c]);
  return out;
}

// Magnitude spectrum of a Hann-windowed stretch of samples (length even).
std::vector<float> spectrum(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<float> windowed(n);
  for (int i = 0; i < n; ++i) windowed[i] = x[i] * float(0.5 - 0.5 * std::cos(kTwoPi * i / n));
  // With null memory arguments kiss_fftr_alloc allocates the state itself, hence the matching free
  // below. The real transform needs an even n and yields n / 2 + 1 bins.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  kiss_fftr(cfg, windowed.data(), bins.data());
  kiss_fftr_free(cfg);
  std::vector<float> mags(bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k) mags[k] = std::hypot(bins[k].r, bins[k].i);
  return mags;
}

// Resolution is one bin, kRate / x.size(). For 65536 samples that is about 0.73 Hz, so a 110 Hz
// tone peaks in bin 150 and reads as 109.86 Hz.
double peak_hz(const std::vector<float>& x) {
  auto mags = spectrum(x);
  auto peak = std::max_element(mags.begin(), mags.end()) - mags.begin();
  return double(peak) * kRate / double(x.size());
}

// Magnitude-weighted mean frequency.
double centroid_hz(const std::vector<float>& x) {
  auto mags = spectrum(x);
  double weighted = 0, total = 0;
  for (std::size_t k = 0; k < mags.size(); ++k) {
    weighted += double(k) * mags[k];
    total += mags[k];
  }
  return weighted / total * kRate / double(x.size());
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return std::sqrt(sum / double(x.size()));
}

TEST(SpectralShifter, LatencyFitsTheTimeline) {
  SpectralShifter shifter;
  shifter.configure(2, 5760, 1440);
  EXPECT_GE(shifter.input_latency(), 0);
  EXPECT_GE(shifter.output_latency(), 0);
  EXPECT_LE(shifter.input_latency(), kLeadIn);
  EXPECT_LE(shifter.input_latency() + shifter.output_latency(), kMaxLatency);
}

TEST(SpectralShifter, OutputHasTheInputsFrameCountAndFiniteSamples) {
  const Shape shapes[] = {{0, 0, 0}, {-12, 0, 200.f / 48000}, {24, 12, 0}, {-24, -12, 100.f / 48000}};
  // One frame, two frames, and lengths just below, at and just above the sizes given to configure;
  // 30011 is a multiple of neither.
  const std::size_t lengths[] = {1, 2, 1439, 1440, 5761, 30011};
  for (const Shape& shape : shapes) {
    for (std::size_t n : lengths) {
      auto in = frames(n, noise(1), buzz(180, 700));
      auto out = stream(in, shape);
      ASSERT_EQ(out.size(), in.size()) << "frames " << n << " transpose " << shape.transpose;
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    }
  }
}

TEST(SpectralShifter, SilenceStaysSilence) {
  auto silent = [](std::size_t) { return 0.0; };
  for (Shape shape : {Shape{0, 0, 0}, Shape{-7, 3, 150.f / 48000}, Shape{19, -12, 0}}) {
    auto out = stream(frames(20000, silent, silent), shape);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  }
  // A silent channel stays silent while the other is shifted: the channels share phases,
  // never samples.
  auto out = stream(frames(30000, buzz(150, 900), silent), {5, 2, 150.f / 48000});
  auto right = channel(out, 1, 0, 30000);
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));
  // Guards against a shifter that passes by muting everything. The first 10000 frames are skipped
  // so that the start does not affect the level.
  EXPECT_GT(rms(channel(out, 0, 10000, 30000)), 0.01);
}

TEST(SpectralShifter, NoShiftGivesTheInputBackAligned) {
  // Noise and a buzz over a chunk boundary of the timeline: the same frames come back in
  // place, up to float rounding.
  const std::size_t n = kChunkFrames + 20000;
  auto in = frames(n, noise(7), buzz(210, 1200));
  auto out = stream(in, {0, 0, 210.f / 48000});
  ASSERT_EQ(out.size(), in.size());
  double signal = 0, error = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    signal += double(in[i]) * in[i];
    error += (double(in[i]) - out[i]) * (double(in[i]) - out[i]);
  }
  const double snr_db = 10 * std::log10(signal / error);
  // 80 dB means the error energy is below 1e-8 of the signal energy, or an RMS error under 1/10000
  // of the signal's.
  EXPECT_GT(snr_db, 80.0);
  // The frames right at the chunk boundary are as exact as the rest.
  for (std::size_t i = 2 * (kChunkFrames - 20000); i < 2 * (kChunkFrames + 20); ++i) {
    ASSERT_NEAR(out[i], in[i], 1e-3) << "sample " << i;
  }
}

TEST(SpectralShifter, AnOctaveDownHalvesATone) {
  // The measured window, frames 24000 to 89536, stays clear of both ends of the 96000-frame
  // signal.
  auto out = stream(frames(96000, tone(220, 0.5), tone(220, 0.5)), {-12, 0, 220.f / 48000});
  for (int c = 0; c < 2; ++c) {
    double hz = peak_hz(channel(out, c, 24000, 24000 + 65536));
    EXPECT_NEAR(hz, 110.0, 110.0 * 0.03) << "channel " << c;
  }
}

TEST(SpectralShifter, TranspositionMovesHarmonicsButKeepsTheFormant) {
  const double f0 = 150;
  auto in = frames(96000, buzz(f0, 1000), buzz(f0, 1000));
  auto base = float(f0 / kRate);
  auto window = [](const std::vector<float>& x) { return channel(x, 0, 24000, 24000 + 65536); };
  const double centroid_in = centroid_hz(window(in));

  // Up a fifth: the fundamental moves by 2^(7/12); the spectral balance stays near 1 kHz
  // and the level stays close to the input's.
  auto up = stream(in, {7, 0, base});
  auto up_mags = spectrum(window(up));
  // The strongest harmonic is now a multiple of the new fundamental.
  const double new_f0 = f0 * std::exp2(7.0 / 12);
  double strongest = peak_hz(window(up));
  double harmonic = std::round(strongest / new_f0);
  // The new fundamental is about 224.7 Hz, so the tolerance is about 11 Hz. An unmoved harmonic at
  // 1050 Hz would be compared with 5 * 224.7 = 1123.7 Hz and fail.
  EXPECT_NEAR(strongest, harmonic * new_f0, new_f0 * 0.05);
  EXPECT_NEAR(centroid_hz(window(up)) / centroid_in, 1.0, 0.15);
  EXPECT_NEAR(20 * std::log10(rms(window(up)) / rms(window(in))), 0.0, 4.0);

  // A formant shift of an octave alone moves the balance up, the harmonics stay.
  auto formant_up = stream(in, {0, 12, base});
  EXPECT_GT(centroid_hz(window(formant_up)) / centroid_in, 1.4);
  double strongest_formant = peak_hz(window(formant_up));
  // The ratio to the old fundamental must be nearly whole; 0.05 allows 7.5 Hz of drift.
  EXPECT_NEAR(strongest_formant / f0, std::round(strongest_formant / f0), 0.05);
}

TEST(SpectralShifter, HowTheInputIsCutIntoCallsDoesNotChangeTheOutput) {
  // Words that start abruptly after silence, so that the short block ahead of each onset
  // starts, crossfades and stops inside the calls as well as at their edges.
  constexpr std::size_t kFrames = 3 * 48000;
  std::vector<float> left(kFrames), right(kFrames);
  std::uint32_t seed = 11;
  for (std::size_t i = 0; i < kFrames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so the noise stays within 5e-5 of zero.
    const double noise = (static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f) * 1e-4;
    // Each 36000-frame period is half near-silence, half word. Time runs on through the gaps, so a
    // word need not start at a zero crossing: the first, at frame 18000, jumps straight to about
    // 0.11.
    const bool word = i % 36000 >= 18000;
    const double t = double(i) / kRate;
    const double voice = word ? 0.2 * std::sin(kTwoPi * 131 * t) + 0.05 * std::sin(kTwoPi * 3013 * t) : 0.0;
    left[i] = static_cast<float>(voice + noise);
    right[i] = static_cast<float>(0.8 * voice - noise);
  }
  auto run = [&](std::initializer_list<int> sizes) {
    // Each run gets its own shifter, since leftover state would make the two runs differ for
    // reasons unrelated to call size.
    SpectralShifter shifter;
    shifter.configure(2, 5760, 1440);
    shifter.set_transpose_semitones(-5.0f);
    shifter.set_formant_base(131.0f / 48000.0f);
    std::vector<float> out_left(kFrames), out_right(kFrames);
    std::size_t at = 0;
    for (std::size_t k = 0; at < kFrames; ++k) {
      // Cycles through the sizes and clamps the last call. One cycle of the cut run covers 5998
      // frames, so after 24 cycles 48 remain, taken as 1, 7 and 40. Sizes must be positive or the
      // loop never advances.
      const int n = static_cast<int>(std::min<std::size_t>(sizes.begin()[k % sizes.size()], kFrames - at));
      const std::array<const float*, 2> in{left.data() + at, right.data() + at};
      const std::array<float*, 2> out{out_left.data() + at, out_right.data() + at};
      shifter.process(in, out, n);
      at += static_cast<std::size_t>(n);
    }
    // The right channel is appended to the left, so a failing index of kFrames or more refers to
    // right sample index - kFrames.
    out_left.insert(out_left.end(), out_right.begin(), out_right.end());
    return out_left;
  };
  const auto whole = run({static_cast<int>(kFrames)});
  const auto cut = run({1, 7, 333, 1441, 120, 4096});
  ASSERT_EQ(whole.size(), cut.size());
  // Exact equality, not a tolerance: call boundaries may not alter even the rounding.
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], cut[i]) << "at " << i;
}

TEST(Timeline, FailuresStopTheStreamBeforeTheChunkIsWritten) {
  SpectralShifter shifter;
  shifter.configure(2, 5760, 1440);
  // Shared by both failure cases below, so the final zero covers the two runs together.
  int writes = 0;
  auto sink = [&](std::span<const float>) -> Result<void> {
    ++writes;
    return {};
  };
  auto failing_source = [](std::span<float>) -> Result<void> { return std::unexpected(StretchError::invalid_pcm); };
  auto read_failed = run_timeline(shifter, 1000, failing_source, sink);
  ASSERT_FALSE(read_failed.has_value());
  // The source's own error must come through unchanged.
  EXPECT_EQ(read_failed.error(), StretchError::invalid_pcm);
  EXPECT_EQ(writes, 0);

  SpectralShifter nan_shifter;
  nan_shifter.configure(2, 5760, 1440);
  // This source reports success and delivers NaN, so the error expected below has to come from a
  // check on the samples, not from the callback.
  auto nan_source = [](std::span<float> frames) -> Result<void> {
    std::fill(frames.begin(), frames.end(), std::nanf(""));
    return {};
  };
  auto nonfinite = run_timeline(nan_shifter, 1000, nan_source, sink);
  ASSERT_FALSE(nonfinite.has_value());
  EXPECT_EQ(nonfinite.error(), StretchError::nonfinite_sample);
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace stretch
