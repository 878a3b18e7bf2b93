#include "reference_pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "test_files.h"

namespace stretch {
namespace {

constexpr double kRate = 16000;

// Interleaved stereo frames from one generator per channel.
template <class Left, class Right>
std::vector<float> frames(std::size_t n, Left left, Right right) {
  std::vector<float> out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<float>(left(i));
    out[2 * i + 1] = static_cast<float>(right(i));
  }
  return out;
}

auto sine(double hz, double amplitude) {
  return [=](std::size_t i) { return amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kRate); };
}
// A square wave whose squares sum exactly, so two of them can carry equal energy.
auto square(int period, double amplitude) {
  return [=](std::size_t i) { return (int(i % period) < period / 2) ? amplitude : -amplitude; };
}
auto silence() {
  return [](std::size_t) { return 0.0; };
}

double pitch_of(const std::vector<float>& f) { return estimate_reference_pitch(f, std::int64_t(f.size() / 2)); }

TEST(ReferencePitch, SinesGiveTheirFrequencyAtWholeLags) {
  // 16,000 / 80 = 200 Hz and 16,000 / 64 = 250 Hz fall on whole lags.
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, sine(200, 0.5), sine(200, 0.5))), 200.0);
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, sine(250, 0.1), silence())), 250.0);
  // 220 Hz lies between lags: the dip's lag is 73 (219.18 Hz) or 72 (222.2 Hz), never interpolated.
  double between = pitch_of(frames(16000, sine(220, 0.5), sine(220, 0.5)));
  EXPECT_TRUE(between == 16000.0 / 73 || between == 16000.0 / 72) << between;
}

TEST(ReferencePitch, NoUsablePitchGivesZero) {
  // Too short: one frame under the 1,536-frame window.
  EXPECT_EQ(pitch_of(frames(1535, sine(200, 0.5), sine(200, 0.5))), 0.0);
  // Silence.
  EXPECT_EQ(pitch_of(frames(16000, silence(), silence())), 0.0);
  // Nine windows in all: fewer than ten voiced windows, however clean the tone.
  EXPECT_EQ(pitch_of(frames(1536 + 8 * 160, sine(200, 0.5), sine(200, 0.5))), 0.0);
  // Ten windows are enough.
  EXPECT_DOUBLE_EQ(pitch_of(frames(1536 + 9 * 160, sine(200, 0.5), sine(200, 0.5))), 200.0);
  // A 1 kHz tone dips first at lag 16, the shortest lag examined: no estimate, although
  // its lags 32 and 48 would qualify. A period of 17 samples is the highest pitch kept.
  EXPECT_EQ(pitch_of(frames(16000, sine(1000, 0.5), sine(1000, 0.5))), 0.0);
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, sine(16000.0 / 17, 0.5), sine(16000.0 / 17, 0.5))), 16000.0 / 17);
  // White-ish noise has no dip under the threshold.
  unsigned seed = 12345;
  auto noise = [&](std::size_t) {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 9) & 0xFFFF) / 32768.0 - 1.0;
  };
  EXPECT_EQ(pitch_of(frames(16000, noise, noise)), 0.0);
}

TEST(ReferencePitch, QuietWindowsAreNotCounted) {
  // A loud 200 Hz half and a half of 250 Hz 40 dB down, under the gate: only 200 Hz counts,
  // although the quiet windows are the majority.
  auto signal = [](std::size_t i) {
    return i < 6000 ? sine(200, 0.5)(i) : sine(250, 0.005)(i);
  };
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, signal, signal)), 200.0);
}

TEST(ReferencePitch, TheLouderChannelIsMeasuredAndChannelZeroOnATie) {
  // Channel 0 at 200 Hz (period 80), channel 1 at 250 Hz (period 64).
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, square(80, 0.5), square(64, 0.5))), 200.0);
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, square(80, 0.5), square(64, 0.5001))), 250.0);
  EXPECT_DOUBLE_EQ(pitch_of(frames(16000, square(80, 0.5001), square(64, 0.5))), 200.0);
}

TEST(ReferencePitch, OnlyTheFirst480000FramesAreMeasured) {
  TempDir dir;
  // 30 s of silence, then a tone: the tone is never read, so there is no pitch; and the
  // channel choice sees only the silent part too.
  auto late_tone = [](std::size_t i) { return i < 480000 ? 0.0 : sine(200, 0.5)(i); };
  std::string path = dir.file("late.pcm");
  write_pcm(path, frames(480000 + 32000, late_tone, late_tone));
  auto reader = PcmReader::open(path);
  ASSERT_TRUE(reader.has_value());
  auto pitch = measure_reference(*reader);
  ASSERT_TRUE(pitch.has_value());
  EXPECT_EQ(*pitch, 0.0);

  std::string early = dir.file("early.pcm");
  write_pcm(early, frames(480000 + 32000, sine(250, 0.5), sine(250, 0.5)));
  auto early_reader = PcmReader::open(early);
  ASSERT_TRUE(early_reader.has_value());
  EXPECT_DOUBLE_EQ(measure_reference(*early_reader).value(), 250.0);
}

TEST(ReferencePitch, BadLengthsAndShortReadsAreRefused) {
  TempDir dir;
  struct Case {
    std::size_t bytes;
    StretchError error;
  } cases[] = {{0, StretchError::invalid_pcm_length}, {12, StretchError::invalid_pcm_length},
               {7, StretchError::invalid_pcm_length}};
  for (const auto& c : cases) {
    std::string path = dir.file("ref" + std::to_string(c.bytes) + ".pcm");
    write_bytes(path, std::string(c.bytes, '\0'));
    auto reader = PcmReader::open(path);
    ASSERT_TRUE(reader.has_value());
    auto pitch = measure_reference(*reader);
    ASSERT_FALSE(pitch.has_value()) << c.bytes;
    EXPECT_EQ(pitch.error(), c.error);
  }
}

}  // namespace
}  // namespace stretch
