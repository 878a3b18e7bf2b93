// Shift quality on a synthetic harmonic voice whose ideal output is known: a transposition
// that keeps the formants must leave the first harmonics where the voice's envelope puts
// them at the new pitch (a lost fundamental makes a pitch tracker read the octave above).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <vector>

#include "voice_quality.h"

namespace stretch::quality {
namespace {

constexpr std::size_t kFrames = 3 * 48000;
constexpr std::size_t kFrom = 48000;  // past the onset and the shifter's warm-up
constexpr std::size_t kTo = kFrames - 6000;

const Voice kLow{"low", 100, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
const Voice kHigh{"high", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}};

TEST(ShiftQuality, FormantPreservingShiftsKeepTheFirstHarmonicsAndThePitch) {
  for (const Voice* voice : {&kLow, &kHigh}) {
    const auto input = stereo(voice->render(kFrames, 1.0), 0.9);
    for (float semitones : {-12.0f, -5.0f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << voice->name << " voice, " << semitones << " semitones");
      const double ratio = std::exp2(semitones / 12.0);
      const auto out = left(shift(input, semitones, 0.0f, voice->f0));
      ASSERT_EQ(out.size(), kFrames);
      const auto ideal = voice->render(kFrames, ratio);

      const auto got = harmonic_levels(out, kFrom, voice->f0 * ratio, 3);
      const auto want = harmonic_levels(ideal, kFrom, voice->f0 * ratio, 3);
      for (int h = 0; h < 3; ++h) EXPECT_NEAR(got[h], want[h], 3.0) << "harmonic " << h + 1;

      const auto track = pitch_track(out, kFrom, kTo);
      const auto [voiced, close] = frames_on_pitch(track, voice->f0 * ratio);
      EXPECT_GT(voiced, int(track.size()) * 9 / 10);
      EXPECT_GE(close, voiced * 95 / 100) << close << " of " << voiced << " frames within 20 cents";
    }
  }
}

TEST(ShiftQuality, AVoiceAboveItsReferencePitchKeepsItsHarmonics) {
  // A speaking voice rises well above the median its reference gives: the envelope must
  // still bridge its harmonics, or it ripples at the voice's period and every second
  // harmonic of the moved voice is cut (a tracker then reads the wrong octave).
  struct Case {
    const Voice* voice;
    double above;  // the voice's pitch over the reference's
    float semitones;
  };
  for (const Case& c : {Case{&kHigh, 1.3, -12.0f}, Case{&kHigh, 1.3, -5.0f}, Case{&kLow, 1.4, 5.0f}}) {
    SCOPED_TRACE(testing::Message() << c.voice->name << " voice " << c.above << "x its reference, " << c.semitones
                                    << " semitones");
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto out = left(shift(stereo(c.voice->render(kFrames, 1.0), 0.9), c.semitones, 0.0f, c.voice->f0 / c.above));
    ASSERT_EQ(out.size(), kFrames);
    const auto ideal = c.voice->render(kFrames, ratio);
    const auto got = harmonic_levels(out, kFrom, c.voice->f0 * ratio, 4);
    const auto want = harmonic_levels(ideal, kFrom, c.voice->f0 * ratio, 4);
    for (int h = 0; h < 4; ++h) EXPECT_NEAR(got[h], want[h], 3.0) << "harmonic " << h + 1;
  }
}

TEST(ShiftQuality, FormantsMovedWithThePitchKeepEachHarmonicsLevel) {
  // Moved with the formants, every harmonic keeps its level. The shifts leave the low
  // voice's odd harmonics near half a bin past a whole-bin move, where frames that held the
  // partial off its phase track's frequency would partly cancel.
  const auto input = stereo(kLow.render(kFrames, 1.0), 0.9);
  const auto before = harmonic_levels(left(input), kFrom, kLow.f0, 6);
  for (float semitones : {2.0f, -3.5f}) {
    SCOPED_TRACE(testing::Message() << semitones << " semitones");
    const double ratio = std::exp2(semitones / 12.0);
    const auto out = left(shift(input, semitones, semitones, kLow.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto after = harmonic_levels(out, kFrom, kLow.f0 * ratio, 6);
    for (int h = 0; h < 6; ++h) EXPECT_NEAR(after[h], before[h], 0.5) << "harmonic " << h + 1;
  }
}

TEST(ShiftQuality, ACreakyVoiceMovedWithItsFormantsKeepsItsSubharmonic) {
  // A creaky voice's period doubles: every other pulse is weaker, and a pitch tracker reads
  // half the pulse rate. Its partials at that half lie halfway between the harmonics of the
  // pulse rate, within two bins of their lobes in the block a voice moved up gets; taken into
  // a harmonic's region they moved with its shift, off the middle between the moved
  // harmonics, and the output read the pulse rate, an octave above the moved voice. A pulse
  // train through a voice's formants, each case's alternation deep enough that the input
  // reads half its rate, under a reference at 154 Hz (the voice's speaking pitch).
  struct Case {
    double rate;  // pulses per second
    double weak;  // every other pulse's amplitude against the others'
    float semitones;
  };
  constexpr std::size_t kLength = 2 * 48000, kStart = 24000, kEnd = kLength - 6000;
  for (const Case& c : {Case{120, 0.5, 5.0f}, Case{130, 0.55, 5.0f}, Case{140, 0.5, 5.0f}, Case{140, 0.5, 2.0f}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " pulses a second, every other " << c.weak << " times, "
                                    << c.semitones << " semitones");
    // The harmonics of half the rate: the even ones carry the pulses' mean, the odd ones half
    // their difference; in cosine phase they add up to the pulses.
    const double half = c.rate / 2;
    std::vector<float> mono(kLength);
    for (int h = 1; h * half < 8000; ++h) {
      const double amplitude = 0.02 * (h % 2 == 0 ? (1 + c.weak) / 2 : (1 - c.weak) / 2) * kLow.envelope(h * half);
      for (std::size_t n = 0; n < kLength; ++n) {
        mono[n] += static_cast<float>(amplitude * std::cos(kTwoPi * h * half * double(n) / kRate));
      }
    }
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto in_track = pitch_track(mono, kStart, kEnd);
    const OnPitch in = frames_on_pitch(in_track, half);
    ASSERT_EQ(in.close, int(in_track.size()));
    const auto out = left(shift(stereo(mono, 0.9), c.semitones, c.semitones, 154));
    ASSERT_EQ(out.size(), kLength);
    const auto track = pitch_track(out, kStart, kEnd);
    EXPECT_GE(frames_on_pitch(track, half * ratio).close, int(track.size()) * 9 / 10) << "of " << track.size();
  }
}

TEST(ShiftQuality, AHighVoiceThatGlidesKeepsItsPitchAndLevel) {
  // A speaking voice glides: the high voice with a vibrato of 4% at 5 Hz moves by some 30 Hz
  // within a tenth of a second. A block much longer than a dozen of its periods blurs the
  // glide, so the moved voice lags its own pitch and loses level where overlapping frames
  // disagree on it.
  Voice gliding = kHigh;
  gliding.vibrato = 0.04;
  const auto input = stereo(gliding.render(kFrames, 1.0), 0.9);
  const double input_db = rms_db(left(input), kFrom, kTo);
  struct Case {
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{-5.0f, false}, Case{2.0f, false}, Case{5.0f, false}, Case{5.0f, true}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto out = left(shift(input, c.semitones, c.keep_formants ? 0.0f : c.semitones, gliding.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto track = pitch_track(out, kFrom, kTo);
    const auto expected = pitch_track(gliding.render(kFrames, ratio), kFrom, kTo);
    const TrackAgreement agreement = compare_tracks(track, expected);
    EXPECT_GT(agreement.voiced, int(track.size()) * 9 / 10);
    EXPECT_LE(agreement.worst_cents, 8.0) << "cents off the voice's own glide";
    // Moved with its formants, the voice keeps its level.
    if (!c.keep_formants) {
      EXPECT_NEAR(rms_db(out, kFrom, kTo) - input_db, 0.0, 0.25);
    }
  }
}

TEST(ShiftQuality, AHighVoiceMovedDownAnOctaveKeepsItsGlide) {
  // The high voice with a vibrato of 4% at 5 Hz, moved down an octave with its formants
  // kept: the longest block blurs the glide, so the moved voice drifts off it (12 cents) and
  // a tracker finds it voiced in under half the frames where the ideal output is.
  Voice gliding = kHigh;
  gliding.vibrato = 0.04;
  const auto out = left(shift(stereo(gliding.render(kFrames, 1.0), 0.9), -12.0f, 0.0f, gliding.f0));
  ASSERT_EQ(out.size(), kFrames);
  const auto ideal = gliding.render(kFrames, 0.5);
  const auto expected = pitch_track(ideal, kFrom, kTo);
  const int ideal_voiced = static_cast<int>(std::count_if(expected.begin(), expected.end(), [](double hz) { return hz > 0; }));
  const TrackAgreement agreement = compare_tracks(pitch_track(out, kFrom, kTo), expected);
  EXPECT_GE(agreement.voiced, ideal_voiced * 8 / 10) << "of " << ideal_voiced << " frames voiced in the ideal output";
  EXPECT_LE(agreement.worst_cents, 8.0) << "cents off the voice's own glide";
  EXPECT_NEAR(rms_db(out, kFrom, kTo) - rms_db(ideal, kFrom, kTo), 0.0, 0.5);
}

TEST(ShiftQuality, ABreathyVoiceMovedDownAnOctaveWithItsFormantsKeptStaysOnItsPitch) {
  // A breathy voice's harmonics in the valley between its formants barely stand above its
  // breath. Moved down an octave with the formants kept, that valley feeds the output's first
  // formants, and the envelopes' ratio lifted the breath there as much as the harmonics: with
  // the louder breath a tracker found the voice in 40 of the 181 frames where the same voice
  // at the new pitch, with the same breath, is voiced, 14 of them an octave off (now 70, 8).
  // With the fainter breath the voice stays voiced throughout, and on its pitch.
  struct Case {
    double breath;
    double voiced_share;  // of the ideal output's voiced frames, at least
    double octave_share;  // of the frames voiced in both, at most
  };
  for (const Case c : {Case{0.04, 0.95, 0.0}, Case{0.08, 0.30, 0.15}}) {
    Voice voice = kHigh;
    voice.vibrato = 0.02;
    std::uint32_t seed = 12345;
    std::vector<float> breath(kFrames);
    for (float& v : breath) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(c.breath * (double(seed >> 8) / double(1 << 24) - 0.5));
    }
    auto with_breath = [&](std::vector<float> x) {
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += breath[i];
      return x;
    };
    const auto out = left(shift(stereo(with_breath(voice.render(kFrames, 1.0)), 0.9), -12.0f, 0.0f, voice.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto expected = pitch_track(with_breath(voice.render(kFrames, 0.5)), kFrom, kTo);
    const auto track = pitch_track(out, kFrom, kTo);
    int ideal_voiced = 0, voiced = 0, octave = 0;
    for (std::size_t i = 0; i < expected.size() && i < track.size(); ++i) {
      if (!(expected[i] > 0)) continue;
      ++ideal_voiced;
      if (!(track[i] > 0)) continue;
      ++voiced;
      if (std::abs(std::abs(cents(track[i], expected[i])) - 1200) <= 100) ++octave;
    }
    EXPECT_GE(voiced, c.voiced_share * ideal_voiced) << "breath " << c.breath << ": of " << ideal_voiced << " frames";
    EXPECT_LE(octave, c.octave_share * voiced) << "breath " << c.breath << ": of " << voiced << " voiced frames";
  }
}

TEST(ShiftQuality, AGlidingVoiceMovedDownWithItsFormantsKeptStaysVoiced) {
  // Within one block a gliding voice's upper harmonics sweep across many bins, each by its
  // own share of the glide. Moved down with the formants kept, an output harmonic takes a
  // higher input harmonic's sweep: moved as it is, it kept that harmonic's width in Hz, too
  // wide for its new frequency (by the inverse of the ratio), and the sweeps filled the
  // valleys between the output's closer harmonics. A tracker found the high voice voiced in
  // 157 frames at -5 semitones and 177 at -3.5 where the ideal output is voiced in 181.
  struct Case {
    const Voice* voice;
    float semitones;
    int share;  // per cent of the ideal output's voiced frames
  };
  for (const Case& c : {Case{&kHigh, -5.0f, 95}, Case{&kHigh, -3.5f, 99}}) {
    SCOPED_TRACE(testing::Message() << c.voice->name << " voice, " << c.semitones << " semitones");
    Voice gliding = *c.voice;
    gliding.vibrato = 0.04;
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto out = left(shift(stereo(gliding.render(kFrames, 1.0), 0.9), c.semitones, 0.0f, gliding.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto ideal = gliding.render(kFrames, ratio);
    const auto expected = pitch_track(ideal, kFrom, kTo);
    const int ideal_voiced =
        static_cast<int>(std::count_if(expected.begin(), expected.end(), [](double hz) { return hz > 0; }));
    const TrackAgreement agreement = compare_tracks(pitch_track(out, kFrom, kTo), expected);
    EXPECT_GE(agreement.voiced * 100, ideal_voiced * c.share)
        << "of " << ideal_voiced << " frames voiced in the ideal output";
    EXPECT_NEAR(rms_db(out, kFrom, kTo) - rms_db(ideal, kFrom, kTo), 0.0, 0.5);
  }
}

// Short syllables of a voice: each `seconds` long under a squared-sine swell, its pitch
// gliding up by `rise` times from the voice's own, `gap` seconds of silence after each; at
// `ratio` times its pitch with the formants where they are.
std::vector<float> gliding_syllables(const Voice& voice, double ratio, double seconds, double gap, double rise) {
  std::vector<float> out(kFrames, 0.0f);
  std::vector<double> phase(200, 0.0);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double into = std::fmod(double(i) / kRate, seconds + gap) / seconds;
    if (into >= 1) continue;
    const double swell = std::sin(std::numbers::pi * into) * std::sin(std::numbers::pi * into);
    const double f = voice.f0 * ratio * std::pow(rise, into);
    double v = 0;
    for (int h = 1; h < 200 && f * h < 0.45 * kRate; ++h) {
      phase[h] += kTwoPi * f * h / kRate;
      v += voice.envelope(f * h) * std::sin(phase[h] + 0.37 * h * h);
    }
    out[i] = static_cast<float>(0.08 * swell * v);
  }
  return out;
}

TEST(ShiftQuality, ShortGlidingSyllablesOfALowerVoiceMovedDownWithItsFormantsKeptStayOnPitch) {
  // Speech glides fast within short voiced stretches. Moved down by less than eight
  // semitones with the formants kept, a voice under 210 Hz gets about twelve of its periods:
  // the longest block blurred such a stretch, and a tracker found a 180 Hz voice gliding up
  // 30 % in 150 ms syllables on pitch in 41 of the 68 frames where it finds the ideal
  // output voiced (a 150 Hz voice: 11 of 36).
  struct Case {
    double f0;
    float semitones;
  };
  for (const Case& c : {Case{180, -5.0f}, Case{150, -5.0f}}) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz, " << c.semitones << " semitones");
    const Voice voice{"speaking", c.f0, {{700, 110}, {1200, 130}, {2600, 200}, {3600, 250}}};
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto out =
        left(shift(stereo(gliding_syllables(voice, 1.0, 0.15, 0.1, 1.3), 0.9), c.semitones, 0.0f, voice.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto expected = pitch_track(gliding_syllables(voice, ratio, 0.15, 0.1, 1.3), 0, kFrames);
    const auto track = pitch_track(out, 0, kFrames);
    int ideal_voiced = 0, close = 0;
    for (std::size_t i = 0; i < expected.size() && i < track.size(); ++i) {
      if (expected[i] <= 0) continue;
      ++ideal_voiced;
      if (track[i] > 0 && std::abs(cents(track[i], expected[i])) <= 20) ++close;
    }
    ASSERT_GT(ideal_voiced, 30);
    EXPECT_GE(close * 100, ideal_voiced * 85) << "of " << ideal_voiced << " frames voiced in the ideal output";
  }
}

TEST(ShiftQuality, ALowVoiceMovedUpKeepsItsGlideAndLevel) {
  // The low voice with a vibrato of 4% at 5 Hz, moved up: the pitch must follow its glide,
  // and with the formants kept the envelope must follow it too. A block of twelve of its
  // periods blurs both: the moved voice drifts off its own glide (9 to 11 cents at +5) and
  // loses level where overlapping frames disagree on the pitch (against the ideal output
  // with the formants kept, 0.2 dB at +2 and 0.8 dB at +5; against the input with them
  // moved along, 0.3 and 0.7 dB).
  Voice gliding = kLow;
  gliding.vibrato = 0.04;
  const auto mono = gliding.render(kFrames, 1.0);
  const auto input = stereo(mono, 0.9);
  struct Case {
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{2.0f, true}, Case{5.0f, true}, Case{2.0f, false}, Case{5.0f, false}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const double ratio = std::exp2(c.semitones / 12.0);
    const auto out = left(shift(input, c.semitones, c.keep_formants ? 0.0f : c.semitones, gliding.f0));
    ASSERT_EQ(out.size(), kFrames);
    const auto ideal = gliding.render(kFrames, ratio);
    const auto track = pitch_track(out, kFrom, kTo);
    const TrackAgreement agreement = compare_tracks(track, pitch_track(ideal, kFrom, kTo));
    // Moved along, the formants leave some frames too rough for the tracker, at any block.
    EXPECT_GT(agreement.voiced, int(track.size()) * (c.keep_formants ? 9 : 7) / 10);
    EXPECT_LE(agreement.worst_cents, 8.0) << "cents off the voice's own glide";
    // Kept, the formants give the ideal output's level; moved along, the input's.
    const double level = rms_db(out, kFrom, kTo) - rms_db(c.keep_formants ? ideal : mono, kFrom, kTo);
    EXPECT_NEAR(level, 0.0, c.keep_formants ? 0.15 : 0.2);
  }
}

TEST(ShiftQuality, AHissThatEndsInAPauseStaysOutOfIt) {
  // Moved with the steady phase track, each window that holds the hiss's end smears it over
  // the pause after it (the old rule left it 14 to 20 dB under the hiss there), and a pitch
  // tracker whose window opens on that tail reads the next voice off its pitch.
  const HissThenVoice fixture = hiss_then_voice(kHigh, kFrames, kFrom);
  struct Case {
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{-3.5f, false}, Case{5.0f, false}, Case{5.0f, true}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const auto out = left(shift(stereo(fixture.mono, 0.9), c.semitones, c.keep_formants ? 0.0f : c.semitones, kHigh.f0));
    ASSERT_EQ(out.size(), kFrames);
    EXPECT_GE(fixture.pause_under_hiss_db(out), 24.0);
  }
}

TEST(ShiftQuality, ClicksStaySharpAndInPlace) {
  // Single-sample clicks every 250 ms; each must come out within 5 ms of where it went in,
  // at its level (its energy within 5 ms), with under 2% of its energy ahead of it.
  constexpr std::size_t kPeriod = 12000, kClicks = 12, kNear = 240;
  std::vector<float> clicks(kPeriod * kClicks, 0.0f);
  for (std::size_t i = 0; i < kClicks; ++i) clicks[i * kPeriod + kPeriod / 2] = 0.5f;
  const auto input = stereo(clicks);
  for (float semitones : {-12.0f, -5.0f, 5.0f}) {
    for (float base_hz : {0.0f, 100.0f}) {
      SCOPED_TRACE(testing::Message() << semitones << " semitones, base " << base_hz << " Hz");
      const auto out = left(shift(input, semitones, 0.0f, base_hz));
      ASSERT_EQ(out.size(), clicks.size());
      for (std::size_t i = 0; i < kClicks; ++i) {
        const std::size_t at = i * kPeriod + kPeriod / 2, from = at - kPeriod / 2, to = at + kPeriod / 2;
        std::size_t loudest = from;
        double before = 0, near = 0, all = 0;
        for (std::size_t n = from; n < to; ++n) {
          const double e = double(out[n]) * out[n];
          if (std::abs(out[n]) > std::abs(out[loudest])) loudest = n;
          all += e;
          if (n + kNear < at) before += e;
          if (n + kNear >= at && n <= at + kNear) near += e;
        }
        SCOPED_TRACE(testing::Message() << "click " << i);
        EXPECT_LE(std::abs(double(loudest) - double(at)), double(kNear));
        EXPECT_NEAR(db(near / 0.25), 0.0, 3.0);
        EXPECT_LT(before, 0.02 * all);
      }
    }
  }
}

TEST(ShiftQuality, ClicksInsideAVoiceStaySharp) {
  // Clicks 10 and 20 dB under a steady voice's peak, every 100 ms (so every window holds
  // one). The voice stops at 5 kHz, so the output's 8-20 kHz band less that of the voice
  // alone is the click's: at least 95% of it within 5 ms of the click.
  constexpr std::size_t kPeriod = 4800, kNear = 240;
  const auto voice = kLow.render(kFrames, 1.0, 0.08, 5000);
  float peak = 0;
  for (float v : voice) peak = std::max(peak, std::abs(v));
  for (float semitones : {-12.0f, -5.0f, 5.0f}) {
    const auto alone = left(shift(stereo(voice), semitones, 0.0f, kLow.f0));
    for (double under_db : {10.0, 20.0}) {
      SCOPED_TRACE(testing::Message() << semitones << " semitones, clicks " << under_db << " dB under");
      auto input = voice;
      std::vector<std::size_t> at;
      for (std::size_t n = kFrom; n + kPeriod <= kTo; n += kPeriod) {
        input[n] += static_cast<float>(peak * std::pow(10.0, -under_db / 20));
        at.push_back(n);
      }
      const auto out = left(shift(stereo(input), semitones, 0.0f, kLow.f0));
      ASSERT_EQ(out.size(), alone.size());
      std::vector<float> difference(out.size());
      for (std::size_t n = 0; n < out.size(); ++n) difference[n] = out[n] - alone[n];
      const auto band = high_band(difference);
      for (std::size_t c : at) {
        double near = 0, all = 0;
        for (std::size_t n = c - kPeriod / 2; n < c + kPeriod / 2; ++n) {
          all += double(band[n]) * band[n];
          if (n + kNear >= c && n <= c + kNear) near += double(band[n]) * band[n];
        }
        EXPECT_GE(near, 0.95 * all) << "click at " << c;
      }
    }
  }
}

TEST(ShiftQuality, AClickLeavesTheHarmonicsOfAVoiceOnTheirTracks) {
  // A click resets the bins it raises in every frame that holds it, while the voice's
  // harmonics keep their phase tracks. Moved down, the edge bins of a harmonic's lobe map
  // back onto reset bins; overwritten, a harmonic changed by as much as its own level in
  // those frames an octave down (-2 to +4 dB against it), by -22 to -28 dB at -5 and -3.5.
  // A bin stays the lobe's unless the click brings more power there. The voice lies off the
  // transform's bin grid, as a real one does, so its lobes fill their edge bins.
  const Voice voice{"off the grid", 104.3, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  const auto mono = voice.render(kFrames, 1.0, 0.08, 5000);
  const VoiceWithClick fixture = voice_with_click(mono, 2 * 48000 + 137, 10.0);
  struct Case {
    float semitones;
    bool keep_formants;
    double most_db;
  };
  for (const Case& c : {Case{-12.0f, false, -10.0}, Case{-12.0f, true, -10.0}, Case{-5.0f, false, -32.0},
                        Case{-5.0f, true, -32.0}, Case{-3.5f, true, -32.0}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const float formant = c.keep_formants ? 0.0f : c.semitones;
    const auto alone = left(shift(stereo(mono), c.semitones, formant, voice.f0));
    const auto out = left(shift(stereo(fixture.mono), c.semitones, formant, voice.f0));
    ASSERT_EQ(out.size(), kFrames);
    ASSERT_EQ(alone.size(), kFrames);
    EXPECT_LE(fixture.harmonic_change_db(out, alone, voice.f0 * std::exp2(c.semitones / 12), 8), c.most_db);
  }
}

TEST(ShiftQuality, AClickInsideAVoiceLeavesNoCopyOfItAtTheUnshiftedPitch) {
  // A click resets the bins it raises in every frame that holds it. The bins of a harmonic's
  // region that it did not raise are the voice's: given the input's own phases they carried
  // the voice at its unshifted pitch for those frames (27 to 32 dB under the shifted
  // harmonics), which pulled a pitch tracker towards the input's pitch around the click.
  struct Case {
    double f0;
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{104.3, -3.5f, true}, Case{104.3, -5.0f, true}, Case{104.3, -3.5f, false},
                        Case{97.1, -2.0f, true}, Case{140.9, -3.5f, true}}) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz, " << c.semitones << " semitones, formants "
                                    << (c.keep_formants ? "kept" : "moved"));
    Voice voice = kHigh;
    voice.f0 = c.f0;
    const float formant = c.keep_formants ? 0.0f : c.semitones;
    const auto mono = voice.render(kFrames, 1.0, 0.08, 5000);
    const VoiceWithClick fixture = voice_with_click(mono, 2 * 48000 + 137, 10.0);
    const auto alone = left(shift(stereo(mono), c.semitones, formant, voice.f0));
    const auto out = left(shift(stereo(fixture.mono), c.semitones, formant, voice.f0));
    ASSERT_EQ(out.size(), kFrames);
    ASSERT_EQ(alone.size(), kFrames);
    EXPECT_LE(fixture.unshifted_trace_db(out, alone, voice.f0, std::exp2(c.semitones / 12), 12), -38.0);
  }
}

TEST(ShiftQuality, LinesHalfwayBetweenTheHarmonicsStayUnderThemWhenTheFormantsAreKept) {
  // Moved up with the formants kept, a voice's lines halfway between its harmonics land
  // halfway between the output's, a component at twice its period. Where the output's
  // formant sits over the input's valley, the envelopes' ratio bends between two harmonics,
  // and the line halfway rose 7 to 8 dB against the harmonics beside it: it came out above
  // them, and a pitch tracker heard the octave below in every frame at +5 semitones. Moved
  // down, the output's formant takes its lines from the input's band above it, and where it
  // sits over the input's valley the line halfway rose 7 to 8 dB so at -3.5 semitones.
  struct Case {
    double f0;
    float semitones;
  };
  for (const Case& c : {Case{220, 5.0f}, Case{200, 5.0f}, Case{240, 5.0f}, Case{220, 3.0f}, Case{240, -3.5f},
                        Case{260, -3.5f}}) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz, " << c.semitones << " semitones");
    const double ratio = std::exp2(c.semitones / 12.0);
    const HalfwayLines voice = halfway_lines(c.f0, ratio, -40.0, kFrames);
    const auto out = left(shift(stereo(voice.mono), c.semitones, 0.0f, c.f0));
    ASSERT_EQ(out.size(), kFrames);
    EXPECT_LE(voice.worst_rise_db(out, kFrom), 3.0) << "dB the lines halfway rose against the harmonics beside them";
    const auto track = pitch_track(out, kFrom, kTo);
    const auto [voiced, close] = frames_on_pitch(track, c.f0 * ratio);
    EXPECT_GT(voiced, int(track.size()) * 9 / 10);
    EXPECT_GE(close, voiced * 95 / 100) << close << " of " << voiced << " frames within 20 cents";
  }
}

TEST(ShiftQuality, AFirstHarmonicAboveTheEnvelopeKeepsItsLeadOverTheSecond) {
  // A speaking voice's first harmonic often stands well above the envelope its others trace.
  // Held into the envelope, it lifted the envelope at the fundamental: moved down with the
  // formants kept, the second harmonic landed there and took that lift, and the output's
  // first two harmonics came out level (H1-H2 some 9 dB under the input's); moved up, the
  // first harmonic took the envelope's rise over it and stood 5 dB too high.
  for (const double f0 : {110.0, 160.0}) {
    const Voice voice{"first harmonic raised", f0, {{700, 110}, {1200, 130}, {2600, 200}, {3500, 250}}, 300, 0, 4.0};
    const auto input = stereo(voice.render(kFrames, 1.0), 0.9);
    for (float semitones : {-5.0f, -3.5f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << f0 << " Hz, " << semitones << " semitones");
      const double ratio = std::exp2(semitones / 12.0);
      const auto out = left(shift(input, semitones, 0.0f, f0));
      ASSERT_EQ(out.size(), kFrames);
      const auto got = harmonic_levels(out, kFrom, f0 * ratio, 2);
      const auto want = harmonic_levels(voice.render(kFrames, ratio), kFrom, f0 * ratio, 2);
      EXPECT_NEAR(got[0] - got[1], want[0] - want[1], 3.0) << "H1-H2, dB";
      EXPECT_NEAR(got[0], want[0], 3.0) << "H1 against the ideal's, dB";
      const auto track = pitch_track(out, kFrom, kTo);
      const auto [voiced, close] = frames_on_pitch(track, f0 * ratio);
      EXPECT_GT(voiced, int(track.size()) * 9 / 10);
      EXPECT_GE(close, voiced * 95 / 100) << close << " of " << voiced << " frames within 20 cents";
    }
  }
}

TEST(ShiftQuality, APlosivesBurstStaysOutOfTheSilenceBeforeIt) {
  // "pa" syllables after near-silence. Each frame whose window held a burst moved it with
  // the voice's phase track and spread it over the window: 2-12 kHz in the 40-4 ms before
  // the burst stood 17 to 20 dB under the 30 ms from it on, where the input has 59. The
  // bounds are what a multi-resolution shifter gets on this fixture (-36.4 dB at -5
  // semitones with the formants kept, -27.4 at +5 with them moved, -45.9 and -47.9 at -3.5).
  // The short block ahead of a burst moved it over its own window (-44 dB at -3.5) until the
  // frames that hold the burst gave their input back unmoved. The bursts keep their level,
  // and the vowels after them their pitch.
  struct Case {
    const Voice* voice;
    float semitones;
    bool keep_formants;
    double bound_db;
  };
  const Voice male{"male", 120, {{650, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  for (const Case& c : {Case{&male, -5.0f, true, -36.4}, Case{&male, 5.0f, false, -27.4}, Case{&kHigh, -5.0f, true, -36.4},
                        Case{&kHigh, 5.0f, false, -27.4}, Case{&male, -3.5f, true, -45.9},
                        Case{&male, -3.5f, false, -47.9}}) {
    SCOPED_TRACE(testing::Message() << c.voice->name << " voice, " << c.semitones << " semitones, formants "
                                    << (c.keep_formants ? "kept" : "moved"));
    const Plosives fixture = plosives(*c.voice, 4);
    const auto out =
        left(shift(stereo(fixture.mono, 0.9), c.semitones, c.keep_formants ? 0.0f : c.semitones, c.voice->f0));
    ASSERT_EQ(out.size(), fixture.mono.size());
    EXPECT_LE(fixture.pre_echo_db(out), c.bound_db) << "dB before the bursts against after them";
    // The bursts themselves come out at their level.
    EXPECT_NEAR(rms_db(band(out, 2000, 12000, 1000), fixture.bursts[1], fixture.bursts[1] + 1440),
                rms_db(band(fixture.mono, 2000, 12000, 1000), fixture.bursts[1], fixture.bursts[1] + 1440), 2.0);
    const auto [voiced, close] = fixture.vowels_on_pitch(out, c.voice->f0 * std::exp2(c.semitones / 12.0));
    const auto [input_voiced, input_close] = fixture.vowels_on_pitch(fixture.mono, c.voice->f0);
    EXPECT_GE(voiced, input_voiced * 9 / 10);
    EXPECT_GE(close, voiced * 95 / 100) << close << " of " << voiced << " vowel frames within 20 cents";
  }
}

TEST(ShiftQuality, AWordsAbruptOnsetStaysOutOfTheSilenceBeforeIt) {
  // Words that start within 1 ms after near-silence. The long block a voice's harmonics need
  // spread each onset's upper band over its window, up to a block ahead of it: 2-12 kHz in
  // the 40-4 ms before the onset stood 18 to 34 dB under the 30 ms from it on, where the input
  // has 53. Over a noise that fills the top of the band (a room's), where a voice band-limited
  // to 5 kHz barely raises the third difference, it stood 19 to 24 dB under, the input 31 to
  // 33. The bounds are what a multi-resolution shifter gets on these fixtures. The onsets keep
  // their level.
  struct Case {
    const Voice* voice;
    float semitones;
    bool keep_formants;
    double bound_db;
    float noise = 1e-4f;
    double top_hz = 0.45 * kRate;
  };
  const Voice male{"male", 120, {{650, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  for (const Case& c : {Case{&male, -12.0f, true, -36.0}, Case{&male, -5.0f, true, -44.5}, Case{&male, 5.0f, false, -35.9},
                        Case{&kHigh, -5.0f, true, -40.7}, Case{&kHigh, 5.0f, true, -38.1},
                        Case{&kHigh, 5.0f, false, -35.5}, Case{&male, -5.0f, true, -30.2, 1e-3f, 5000},
                        Case{&male, 5.0f, false, -33.7, 1e-3f, 5000}, Case{&kHigh, -5.0f, true, -30.1, 1e-3f, 5000},
                        Case{&kHigh, -3.5f, true, -31.0, 1e-3f, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.voice->name << " voice, " << c.semitones << " semitones, formants "
                                    << (c.keep_formants ? "kept" : "moved") << ", noise " << c.noise);
    const Plosives fixture = word_onsets(*c.voice, 4, c.noise, c.top_hz);
    const auto out =
        left(shift(stereo(fixture.mono, 0.9), c.semitones, c.keep_formants ? 0.0f : c.semitones, c.voice->f0));
    ASSERT_EQ(out.size(), fixture.mono.size());
    EXPECT_LE(fixture.pre_echo_db(out), c.bound_db) << "dB before the onsets against after them";
    // A voice band-limited under the band's top moves its edge into the band when moved up.
    for (std::size_t at : fixture.bursts) {
      if (c.top_hz < 20000 && !c.keep_formants) break;
      EXPECT_NEAR(rms_db(band(out, 2000, 12000, 1000), at, at + 1440),
                  rms_db(band(fixture.mono, 2000, 12000, 1000), at, at + 1440), 3.0)
          << "the onset's upper band at " << at;
    }
  }
}

TEST(ShiftQuality, ABurstAfterAReverberantTailStaysOutOfTheTail) {
  // In a noisy reverberant room a burst follows the tail of the voice before it. The short
  // block took over ahead of an onset only where the onset's first 10 ms held twice the plain
  // power of the 32 ms before it, which the tail's low harmonics kept such a burst under: the
  // long block spread its upper band over the tail, 2-12 kHz in the 40-4 ms before it 3 to 6
  // dB over the input's own figure (formants kept: +5.1 at -12 semitones, +3.3 at +2, +5.8 at
  // +5). Taken over there too, it stands within 1.3 dB of the input's.
  struct Case {
    float semitones;
    bool keep_formants;
  };
  const Voice male{"male", 120, {{650, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  const Plosives fixture = bursts_after_tails(male, 4);
  const double input_db = fixture.pre_echo_db(fixture.mono);
  for (const Case& c : {Case{-12.0f, true}, Case{-5.0f, true}, Case{2.0f, true}, Case{5.0f, true}, Case{5.0f, false}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const auto out = left(shift(stereo(fixture.mono, 0.9), c.semitones, c.keep_formants ? 0.0f : c.semitones, male.f0));
    ASSERT_EQ(out.size(), fixture.mono.size());
    EXPECT_LE(fixture.pre_echo_db(out) - input_db, 2.0) << "dB before the bursts against after them, over the input's";
    // Moved up, the frames that hold a burst leave it 2 to 4 dB under the input's, with or
    // without the short block ahead of it.
    for (std::size_t at : fixture.bursts) {
      if (c.semitones > 0) break;
      EXPECT_NEAR(rms_db(band(out, 2000, 12000, 1000), at, at + 1440),
                  rms_db(band(fixture.mono, 2000, 12000, 1000), at, at + 1440), 2.0)
          << "the burst's upper band at " << at;
    }
  }
}

TEST(ShiftQuality, AVoiceRunningIntoABurstLeavesNoCopyOfItAtTheUnshiftedPitch) {
  // A burst that follows a voice keeps in place the bins its first 10 ms raised, in every
  // frame that holds it. Near a frame's end those 10 ms are a short cut of the window, whose
  // spectrum smears each harmonic over many bins: weighed bin by bin against the part before
  // it, the bins beside the voice's harmonics counted as the burst's, and the voice sounded
  // at its unshifted pitch ahead of the burst (20 to 35 dB under the shifted harmonics), which
  // pulled a tracker up to 50 cents off on speech running into a plosive. Weighed against
  // the loudest the part before held within the cut's resolution, it stays over 40 dB under.
  struct Case {
    double f0;
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{220, 2.0f, false}, Case{220, 2.0f, true}, Case{220, -3.5f, true}, Case{100, 5.0f, true}}) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz, " << c.semitones << " semitones, formants "
                                    << (c.keep_formants ? "kept" : "moved"));
    Voice voice = kHigh;
    voice.f0 = c.f0;
    const float formant = c.keep_formants ? 0.0f : c.semitones;
    const VoiceIntoBurst fixture = voice_into_burst(voice, 2 * 48000, 48000 + 137);
    const auto alone = left(shift(stereo(fixture.alone), c.semitones, formant, voice.f0));
    const auto out = left(shift(stereo(fixture.mono), c.semitones, formant, voice.f0));
    ASSERT_EQ(out.size(), fixture.mono.size());
    ASSERT_EQ(alone.size(), fixture.mono.size());
    EXPECT_LE(fixture.unshifted_trace_db(out, alone, voice.f0, std::exp2(c.semitones / 12), 4), -40.0);
  }
}

TEST(ShiftQuality, AVoiceRunningIntoAFricativeLeavesNoCopyOfItAtTheUnshiftedPitch) {
  // A fricative's hiss that starts under a voice going on is a lasting start like a burst,
  // but it adds nothing louder than the voice before it: parted from the voice all the same,
  // the bins where it rose over the voice kept the voice at its unshifted pitch in every frame
  // that held the start, up to as loud as the shifted voice itself (recorded speech running
  // into an "s" was read up to 45 cents off). Such a start moves with the regions; its 2 to
  // 10 kHz hiss spread ahead of it lies under the voice.
  struct Case {
    float semitones;
    bool keep_formants;
  };
  for (const Case& c : {Case{2.0f, false}, Case{2.0f, true}, Case{5.0f, false}, Case{5.0f, true}, Case{-5.0f, false}}) {
    SCOPED_TRACE(testing::Message() << c.semitones << " semitones, formants " << (c.keep_formants ? "kept" : "moved"));
    const float formant = c.keep_formants ? 0.0f : c.semitones;
    const VoiceIntoHiss fixture = voice_into_hiss(kHigh, 2 * 48000, 48000 + 137);
    const auto alone = left(shift(stereo(fixture.alone), c.semitones, formant, kHigh.f0));
    const auto out = left(shift(stereo(fixture.mono), c.semitones, formant, kHigh.f0));
    ASSERT_EQ(out.size(), fixture.mono.size());
    ASSERT_EQ(alone.size(), fixture.mono.size());
    EXPECT_LE(fixture.unshifted_trace_db(out, alone, kHigh.f0, std::exp2(c.semitones / 12), 4), -15.0);
  }
}

TEST(ShiftQuality, AVoiceThatStopsShortOfABurstKeepsItsPitchToItsEnd) {
  // A vowel that stops dead in a stop's closure, 30 ms of near-silence, then a burst weaker in
  // the upper band than the vowel (a "k" after a vowel, as on speech). The short block takes
  // over the upper band ahead of an onset after a quiet stretch, as far as the long block
  // spreads it (up to a block ahead). Reaching back over the vowel, it gave the vowel's upper
  // harmonics to a block too short to part them: moved down 3.5 semitones the last 50 ms of
  // the vowel came out barely periodic (the tracker's normalised difference 0.03 to 0.07 where
  // the input has none; on speech the last voiced frames before such a burst read unvoiced,
  // and the last one 28 cents sharp). A sound as loud in the upper band as the onset masks
  // what the long block spreads of it, so the short block now starts at the quiet's start.
  constexpr std::size_t kFirst = 24000, kVowel = 12000, kClosure = 1440, kBurst = 192, kAspiration = 1920;
  constexpr std::size_t kBurstAt = kFirst + kVowel + kClosure, kSecond = kBurstAt + kBurst + kAspiration;
  std::vector<float> mono(kSecond + kVowel + 12000, 0.0f);
  std::uint32_t seed = 11;
  auto white = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f;
  };
  for (float& v : mono) v = 1e-4f * white();
  const auto vowel = kHigh.render(kVowel, 1.0, 0.08);
  for (std::size_t n = 0; n < kVowel; ++n) {
    mono[kFirst + n] += static_cast<float>(std::min(1.0, double(n) / 480) * vowel[n]);
    mono[kSecond + n] += static_cast<float>(std::min(1.0, double(kVowel - n) / 480) * vowel[n]);
  }
  add_stop_burst(mono, kBurstAt, kBurst, kAspiration, 0.05, 0.006, white);
  const auto high_in = band(mono, 2000, 12000, 1000);
  const double input_closure_db = rms_db(high_in, kBurstAt - 1200, kBurstAt - 192) - rms_db(high_in, kBurstAt, kBurstAt + 1440);
  // The tracker's frames whose window lies within the first vowel, from 50 ms after its start
  // (past its own onset's).
  const auto input_track = pitch_track_frames(mono, kFirst + 2400, kBurstAt + 4800);
  const std::size_t frames = (kVowel - 2400 - 2048) / 480 + 1;
  for (const float semitones : {-3.5f, 2.0f}) {
    SCOPED_TRACE(testing::Message() << semitones << " semitones");
    const auto out = left(shift(stereo(mono, 0.9), semitones, 0.0f, kHigh.f0));
    ASSERT_EQ(out.size(), mono.size());
    const auto track = pitch_track_frames(out, kFirst + 2400, kBurstAt + 4800);
    ASSERT_GE(track.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      ASSERT_GT(input_track[i].hz, 0);
      ASSERT_GT(track[i].hz, 0);
      EXPECT_LE(std::abs(cents(track[i].hz, kHigh.f0 * std::exp2(semitones / 12.0))), 20.0);
      EXPECT_LE(track[i].strength, input_track[i].strength + 0.03);
    }
    // The burst and the vowel's end stay out of the closure.
    const auto high = band(out, 2000, 12000, 1000);
    EXPECT_LE(rms_db(high, kBurstAt - 1200, kBurstAt - 192) - rms_db(high, kBurstAt, kBurstAt + 1440),
              input_closure_db + 10.0);
  }
}

TEST(ShiftQuality, AVoiceThatSwellsLeavesNoCopyOfItAtTheUnshiftedPitchAheadOfTheSwell) {
  // A sounding voice that swells four times louder within two of its periods (as a speaking
  // voice does when its pulses sharpen) rises in the upper band as an onset does. Taken for an
  // onset after a quiet stretch, the short block took over the voice's upper band for up to a
  // block ahead of the swell: too short to part its harmonics, it kept the voice's pulses
  // where they were, and moved up, the upper harmonics sounded at their unshifted pitch 11 to
  // 24 dB over the shifted ones (on speech such frames read 20 to 30 cents off). The swell's
  // first period repeats the period before it, which a burst's noise does not: the voice keeps
  // the long block.
  constexpr std::size_t kAt = 48000 + 137, kSwell = 480;
  for (const Voice& voice : {kHigh, kLow}) {
    const auto steady = voice.render(2 * 48000, 1.0, 0.02);
    std::vector<float> mono(steady);
    for (std::size_t n = kAt; n < mono.size(); ++n) {
      const double x = std::min(1.0, double(n - kAt) / kSwell);
      mono[n] *= static_cast<float>(1.0 + 3.0 * (0.5 - 0.5 * std::cos(std::numbers::pi * x)));
    }
    for (const float semitones : {2.0f, 5.0f}) {
      for (const bool keep_formants : {true, false}) {
        SCOPED_TRACE(testing::Message() << voice.name << ", " << semitones << " semitones, formants "
                                        << (keep_formants ? "kept" : "moved"));
        const float formant = keep_formants ? 0.0f : semitones;
        const auto out = left(shift(stereo(mono, 0.9), semitones, formant, voice.f0));
        const auto alone = left(shift(stereo(steady, 0.9), semitones, formant, voice.f0));
        ASSERT_EQ(out.size(), mono.size());
        // Each harmonic from 1.4 to 6 kHz, over windows that end 5 to 50 ms before the swell.
        for (int h = static_cast<int>(std::ceil(1400 / voice.f0)); h * voice.f0 <= 6000; ++h) {
          SCOPED_TRACE(testing::Message() << "harmonic " << h);
          EXPECT_LE(unshifted_trace_db(out, alone, voice.f0 * h, std::exp2(semitones / 12), 1, kAt - 2400, kAt - 240),
                    -10.0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace stretch::quality
