// Shift quality benchmark (not a test): runs the shifter over synthetic voices whose ideal
// output is known, at the transpositions a caller typically asks for, with the formants
// kept, and prints one Markdown table row per voice and shift:
//   pitch   share of voiced 10 ms frames within 20 cents of the ideal pitch / share read
//           an octave off (either way);
//   env     rms distance in dB between the output's smooth spectral envelope and the
//           input's (formant preservation; the level difference is taken out);
//   lsd     mean log-spectral distance in dB to the ideal output, 50 Hz to 8 kHz;
//   h1..h3  level of the first three harmonics against the ideal output's, dB;
//   inter   energy between the harmonics against the energy on them, dB (ideal beside it);
//   level   output level against the input's, dB (the ideal output's beside it: a voice
//           moved down has more harmonics under the same envelope);
//   rtf     processing seconds per second of audio on one core.
// A click train gives the transient row: how far each click moves, its level change and
// the share of its energy that comes before it. The last line is the real-time factor
// for 60 s of stereo 48 kHz (goal: under 0.05).
//
// Usage: stretch_quality_bench [OUTPUT.md]   (the table also goes to standard output)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../test/voice_quality.h"

namespace {

using namespace stretch::quality;

constexpr std::size_t kFrames = 4 * 48000;
constexpr std::size_t kFrom = 24000;
constexpr std::size_t kTo = kFrames - 6000;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

std::string voice_row(const Voice& voice, float semitones) {
  const double ratio = std::exp2(semitones / 12.0);
  const auto mono = voice.render(kFrames, 1.0);
  const auto input = stereo(mono, 0.9);
  const double start = now();
  const auto out = left(shift(input, semitones, 0.0f, voice.f0));
  const double rtf = (now() - start) / (double(kFrames) / kRate);
  const auto ideal = voice.render(kFrames, ratio);

  // Pitch: the ideal's own track is the expected pitch frame by frame (it carries the vibrato).
  const auto track = pitch_track(out, kFrom, kTo);
  const auto expected = pitch_track(ideal, kFrom, kTo);
  int voiced = 0, close = 0, octave = 0;
  for (std::size_t i = 0; i < track.size(); ++i) {
    if (track[i] <= 0 || expected[i] <= 0) continue;
    ++voiced;
    const double c = cents(track[i], expected[i]);
    if (std::abs(c) <= 20) ++close;
    if (std::abs(std::abs(c) - 1200) <= 100) ++octave;
  }

  double envelope = 0;
  int windows = 0;
  for (std::size_t s = kFrom; s + 4096 <= kTo; s += 4800) {
    envelope += envelope_distance_db(smooth_envelope_db(out.data() + s, voice.f0 * ratio),
                                     smooth_envelope_db(mono.data() + s, voice.f0));
    ++windows;
  }
  envelope /= windows;

  const auto got = harmonic_levels(out, kFrom, voice.f0 * ratio, 3);
  const auto want = harmonic_levels(ideal, kFrom, voice.f0 * ratio, 3);
  return format("| %s | %+.1f | %.1f%% / %.1f%% | %.2f | %.2f | %+.1f | %+.1f | %+.1f | %.1f (%.1f) | %+.2f (%+.2f) | %.4f |",
                voice.name, semitones, 100.0 * close / std::max(voiced, 1), 100.0 * octave / std::max(voiced, 1),
                envelope, log_spectral_distance_db(out, ideal, kFrom, kTo), got[0] - want[0], got[1] - want[1],
                got[2] - want[2], interharmonic_db(out, kFrom, voice.f0 * ratio),
                interharmonic_db(ideal, kFrom, voice.f0 * ratio), rms_db(out, kFrom, kTo) - rms_db(mono, kFrom, kTo),
                rms_db(ideal, kFrom, kTo) - rms_db(mono, kFrom, kTo), rtf);
}

std::string click_row(float semitones) {
  constexpr std::size_t kPeriod = 12000, kClicks = 16, kNear = 240;
  std::vector<float> clicks(kPeriod * kClicks, 0.0f);
  for (std::size_t i = 0; i < kClicks; ++i) clicks[i * kPeriod + kPeriod / 2] = 0.5f;
  const auto out = left(shift(stereo(clicks), semitones, 0.0f, 0.0f));
  double worst_move = 0, worst_level = 0, worst_before = 0;
  for (std::size_t i = 0; i < kClicks; ++i) {
    const std::size_t at = i * kPeriod + kPeriod / 2;
    std::size_t loudest = at - kPeriod / 2;
    double before = 0, near = 0, all = 0;
    for (std::size_t n = at - kPeriod / 2; n < at + kPeriod / 2; ++n) {
      const double e = double(out[n]) * out[n];
      if (std::abs(out[n]) > std::abs(out[loudest])) loudest = n;
      all += e;
      if (n + kNear < at) before += e;
      if (n + kNear >= at && n <= at + kNear) near += e;
    }
    worst_move = std::max(worst_move, std::abs(double(loudest) - double(at)) / kRate * 1000);
    const double level = db(near / 0.25);
    if (std::abs(level) > std::abs(worst_level)) worst_level = level;
    worst_before = std::max(worst_before, before / std::max(all, 1e-30));
  }
  return format("| clicks | %+.1f | worst move %.2f ms | level %+.2f dB | before %.2f%% |", semitones, worst_move,
                worst_level, 100 * worst_before);
}

double sixty_seconds_rtf() {
  const Voice voice{"rtf", 140, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}, 300, 0.02};
  const auto mono = voice.render(48000 * 10, 1.0);
  std::vector<float> input;
  input.reserve(2 * 48000 * 60);
  for (int i = 0; i < 6; ++i) {
    const auto part = stereo(mono, 0.8);
    input.insert(input.end(), part.begin(), part.end());
  }
  const double start = now();
  const auto out = shift(input, -3.5f, 2.0f, 140);
  return (now() - start) / 60.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Voice voices[] = {
      {"low 100 Hz", 100, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}, 300, 0.005},
      {"high 220 Hz", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}, 300, 0.005},
      {"high 220 Hz vibrato 3%", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}, 300, 0.03},
  };
  std::ostringstream table;
  table << "| voice | semitones | pitch within 20 cents / octave errors | env dB | lsd dB | h1 | h2 | h3 | inter dB "
           "(ideal) | level dB (ideal) | rtf |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Voice& voice : voices) {
    for (float semitones : {-12.0f, -5.0f, -3.5f, 2.0f, 5.0f}) {
      table << voice_row(voice, semitones) << '\n';
      std::cerr << '.' << std::flush;
    }
  }
  table << '\n';
  for (float semitones : {-12.0f, -5.0f, 5.0f}) table << click_row(semitones) << '\n';
  table << "\nReal-time factor, 60 s stereo 48 kHz, one core: " << format("%.4f", sixty_seconds_rtf()) << '\n';
  std::cerr << '\n';
  std::cout << table.str();
  if (argc > 1) std::ofstream(argv[1]) << table.str();
  return 0;
}
