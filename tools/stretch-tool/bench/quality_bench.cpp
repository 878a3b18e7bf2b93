// Shift quality benchmark (not a test): runs the shifter over two spoken sentences (made at
// run time by espeak-ng, a male and a female voice) and a synthetic voice whose ideal output
// is known, at the transpositions a caller typically asks for, with the formants kept (F;
// speech also with them moved with the pitch, N), and prints one Markdown table row per
// voice, engine, mode and shift:
//   pitch   share of voiced 10 ms frames within 20 cents of the expected pitch / share read
//           an octave off (either way); expected is the ideal output's own track for the
//           synthetic voice, the input's track moved by the interval for speech;
//   floor   for speech, the share within 20 cents of an output that follows the voice
//           exactly, moved by the interval, voiced where the row's output is: it misses only
//           the frames where the input's own track is an outlier (an octave from the voice
//           around it, or one frame off two neighbours that agree), where the expected pitch
//           is the tracker's error and no faithful output reaches it; beside it the same
//           output's octave errors (the frames where the input's track is an octave off);
//   env     rms distance in dB between the output's smooth spectral envelope and the
//           input's (formant preservation; the level difference is taken out), over voiced
//           frames for speech;
//   lsd     mean log-spectral distance in dB to the ideal output, 50 Hz to 8 kHz (synthetic
//           voice only: speech has no ideal output);
//   h1..h3  level of the first three harmonics against the ideal output's, dB (synthetic);
//   inter   energy between the harmonics against the energy on them, dB (ideal beside it;
//           synthetic);
//   level   output level against the input's, dB (the ideal output's beside it: a voice
//           moved down has more harmonics under the same envelope; for speech with the
//           formants kept, estimated from the input by the same rule, its harmonics taking
//           the input's envelope at their new frequencies, and on the synthetic voices that
//           estimate beside the true ideal's; with them moved, no change);
//   rtf     processing seconds per second of audio on one core;
//   and for speech: the onset pre-echo (the 2-12 kHz band in the 40-4 ms before each of the
//   input's bursts against the 30 ms after it, in dB over the input's own figure, the mean
//   over the bursts, their count beside it), the aperiodicity (the tracker's normalised
//   difference over the input's voiced frames, near 0 for a periodic voice) and H1-H2 (the
//   first harmonic's level against the second's at the expected pitch), each with the
//   input's own beside it.
// A sung bass line with a vibrato gets the synthetic voice's rows (its ideal is known), and
// "pa" syllables after near-silence the worst burst's pre-echo with the input's own figure
// (the floor). `--material FOLDER` adds every WAV file there as recorded speech, with the
// spoken sentences' rows (bench/quality_bench.sh builds such a folder from Debian packages).
// When Rubber Band's command-line tool (`rubberband`, Debian's rubberband-cli; not a
// dependency) is on the PATH, the same rows follow for its R2 and R3 engines (-F for F), so
// the comparison can be repeated; their rtf is the whole run of the tool
// (start-up and file transfer included). Without espeak-ng the spoken rows say so.
// Near voiced onsets of speech (150 ms after 50 ms without a pitch) the pitch within 20
// cents and the level change are given apart. Clicks 10 and 20 dB under the synthetic
// voice's peak give the voiced-click rows (their 8-20 kHz part: share within 5 ms, pre-echo).
// A click train gives the transient row: how far each click moves, its level change and
// the share of its energy that comes before it. The last line is the real-time factor
// for 60 s of stereo 48 kHz (goal: under 0.05).
//
// Under the table, when R3 ran: in how many speech runs from -5 to +5 semitones ours is
// within 20 cents at least as often as R3, and in how many at least as often as the lower of
// R3 and ours' floor; in how many F runs ours has at most R3's octave errors, and at most the
// higher of R3's and ours' floor; in how many runs ours and R3 change the level within
// 0.5 dB of the ideal's change, and ours within 0.5 dB of R3's.
//
// With --audit, a second report follows the table (the table itself is unchanged): for every
// speech run, each frame that counts against ours or against R3, with the input's track and
// its tracker strength, the neighbours' values and both outputs' values, each miss
// classified: (a) the input's own track is off the voice around it (an outlier between two
// voiced neighbours or an octave from the local voice, where an output on the voice misses;
// or a stretch's edge frame at the tracker's cut-off, more than 20 cents from its
// neighbour); (b) one of the first frames of a voiced stretch; (c) any other. Per run: the
// misses by class and the score of an output that follows the voice exactly (one that
// copies the signal may repeat the tracker's error on it and score there).
//
// Usage: stretch_quality_bench [--ours] [--audit] [--material FOLDER] [--voice TEXT]... [--shift S]...
//                              [--mode F|N] [OUTPUT.md]
// (the table also goes to standard output; --ours leaves the peers out, for quick rounds).
// --voice keeps only the speech inputs whose name holds TEXT and leaves out every other row
// (synthetic, sung, "pa", clicks, the real-time factor); --shift keeps only the given shifts
// (semitones, each flag one); --mode keeps only F or N: a single row reruns in a minute.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../test/voice_quality.h"

namespace {

using namespace stretch::quality;

constexpr std::size_t kFrames = 4 * 48000;
constexpr std::size_t kFrom = 24000;
constexpr std::size_t kTo = kFrames - 6000;
constexpr float kShifts[] = {-12.0f, -5.0f, -3.5f, 2.0f, 5.0f};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// ---- WAV in and out (the two external tools speak it) --------------------------------------

uint32_t le(const std::string& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The first channel of a 16-bit or float WAV, and its rate; none when the bytes are not one.
// A data size larger than what follows (a stream's placeholder) means "to the end".
std::optional<std::pair<std::vector<float>, double>> parse_wav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  int format = 0, channels = 0, bits = 0;
  double rate = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    std::size_t size = le(b, at + 4, 4);
    at += 8;
    if (id == "fmt " && at + 16 <= b.size()) {
      format = static_cast<int>(le(b, at, 2));
      channels = static_cast<int>(le(b, at + 2, 2));
      rate = le(b, at + 4, 4);
      bits = static_cast<int>(le(b, at + 14, 2));
    } else if (id == "data") {
      size = std::min(size, b.size() - at);
      const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
      if (channels < 1 || rate <= 0 || (!pcm16 && !float32)) return std::nullopt;
      const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
      std::vector<float> out(size / frame);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t p = at + i * frame;
        if (pcm16) {
          out[i] = static_cast<float>(static_cast<int16_t>(le(b, p, 2)) / 32768.0);
        } else {
          const uint32_t v = le(b, p, 4);
          std::memcpy(&out[i], &v, 4);
        }
      }
      return std::pair{std::move(out), rate};
    }
    at += size + (size & 1);
  }
  return std::nullopt;
}

void write_wav(const std::string& path, const std::vector<float>& mono) {
  std::string b = "RIFF";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint32_t data = static_cast<uint32_t>(mono.size() * 4);
  put(36 + data, 4);
  b += "WAVEfmt ";
  put(16, 4), put(3, 2), put(1, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(32, 2);
  b += "data";
  put(data, 4);
  for (float x : mono) {
    uint32_t v;
    std::memcpy(&v, &x, 4);
    put(v, 4);
  }
  std::ofstream(path, std::ios::binary) << b;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// To 48 kHz by a windowed sinc (Blackman, 32 zero crossings a side) cut at 95% of the lower
// Nyquist frequency, so that no image of the source band reaches the measures.
std::vector<float> to_48k(const std::vector<float>& x, double rate) {
  const double step = rate / kRate, cut = 0.95 * std::min(1.0, 1.0 / step);
  constexpr int kHalf = 32;
  const double reach = kHalf / cut;
  std::vector<float> out(static_cast<std::size_t>(double(x.size()) / step));
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = double(n) * step;
    double sum = 0;
    for (long k = static_cast<long>(std::ceil(t - reach)); k <= static_cast<long>(std::floor(t + reach)); ++k) {
      if (k < 0 || k >= static_cast<long>(x.size())) continue;
      const double d = t - double(k), a = kTwoPi * cut * d / 2;
      const double sinc = d == 0 ? 1 : std::sin(a) / a;
      const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * d / reach) + 0.08 * std::cos(kTwoPi * d / reach);
      sum += x[static_cast<std::size_t>(k)] * cut * sinc * w;
    }
    out[n] = static_cast<float>(sum);
  }
  return out;
}

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A fixed sentence spoken by espeak-ng, at 48 kHz and the level of the synthetic voice's
// peaks; none when espeak-ng is not installed or fails.
std::optional<std::vector<float>> speak(const char* voice, const char* sentence) {
  const std::string command = std::string("espeak-ng --stdout -s 150 ") + voice + " \"" + sentence + "\" 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) bytes.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  auto wav = parse_wav(bytes);
  if (!wav || wav->first.size() < 48000) return std::nullopt;
  std::vector<float> out = to_48k(wav->first, wav->second);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  for (float& v : out) v *= 0.3f / std::max(peak, 1e-6f);
  return out;
}

// A recorded voice from a WAV file, at 48 kHz and the same peak level as the spoken ones.
std::optional<std::vector<float>> recorded(const std::string& path) {
  auto wav = parse_wav(read_all(path));
  if (!wav || wav->first.size() < 4800) return std::nullopt;
  std::vector<float> out = to_48k(wav->first, wav->second);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  for (float& v : out) v *= 0.3f / std::max(peak, 1e-6f);
  return out;
}

// ---- the engines --------------------------------------------------------------------------

struct Shifted {
  std::vector<float> out;
  double rtf = 0;
};

Shifted ours(const std::vector<float>& mono, float semitones, double base_hz, bool keep_formants = true) {
  const auto input = stereo(mono, 0.9);
  const double start = now();
  // Formants not kept: they move with the pitch, as in a plain transposition.
  Shifted s{left(shift(input, semitones, keep_formants ? 0.0f : semitones, static_cast<float>(base_hz))), 0};
  s.rtf = (now() - start) / (double(mono.size()) / kRate);
  return s;
}

// Rubber Band's tool on the same mono input; `engine` is "-2" or "-3".
std::optional<Shifted> rubber_band(const std::vector<float>& mono, float semitones, const char* engine,
                                   const std::string& folder, bool keep_formants = true) {
  const std::string in = folder + "/in.wav", out = folder + "/out.wav";
  write_wav(in, mono);
  std::filesystem::remove(out);
  const double start = now();
  const std::string command = std::string("rubberband -q ") + engine + (keep_formants ? " -F" : "") + " -p " +
                              format("%.2f", semitones) + " " + in + " " + out + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const double seconds = now() - start;
  auto wav = parse_wav(read_all(out));
  if (!wav) return std::nullopt;
  wav->first.resize(mono.size(), 0.0f);
  return Shifted{std::move(wav->first), seconds / (double(mono.size()) / kRate)};
}

// ---- measures -----------------------------------------------------------------------------

struct Pitch {
  double close = 0, octave = 0;
};

Pitch pitch_against(const std::vector<double>& track, const std::vector<double>& expected) {
  int voiced = 0, close = 0, octave = 0;
  for (std::size_t i = 0; i < std::min(track.size(), expected.size()); ++i) {
    if (track[i] <= 0 || expected[i] <= 0) continue;
    ++voiced;
    const double c = cents(track[i], expected[i]);
    if (std::abs(c) <= 20) ++close;
    if (std::abs(std::abs(c) - 1200) <= 100) ++octave;
  }
  return {100.0 * close / std::max(voiced, 1), 100.0 * octave / std::max(voiced, 1)};
}

double median_pitch(const std::vector<double>& track) {
  std::vector<double> voiced;
  for (double f : track)
    if (f > 0) voiced.push_back(f);
  if (voiced.empty()) return 120;
  std::nth_element(voiced.begin(), voiced.begin() + voiced.size() / 2, voiced.end());
  return voiced[voiced.size() / 2];
}

// The level change of the ideal shift that keeps the formants, estimated from the input
// alone, as the synthetic voices' ideal output defines it: every voiced 10 ms frame's
// harmonics under 5 kHz take the input's envelope through its harmonics at their new
// frequencies, the first harmonic keeping its excess over that envelope; the band above
// 5 kHz and the unvoiced frames keep their power, as a noise under a kept envelope does.
// Moved down, a voice has more harmonics under the same envelope and gains level; moved up,
// fewer. Each frame weighs by the energy of its central 10 ms.
double ideal_level_db(const std::vector<float>& mono, const std::vector<double>& track, double ratio) {
  constexpr std::size_t kStep = 480, kCentre = 1024, kLength = 4096;
  constexpr double kTop = 5000;
  double in = 0, out = 0;
  for (std::size_t i = 0; i < track.size(); ++i) {
    const std::size_t centre = i * kStep + kCentre;
    if (centre + kStep / 2 > mono.size()) break;
    double energy = 0;
    for (std::size_t n = centre - kStep / 2; n < centre + kStep / 2; ++n) energy += double(mono[n]) * mono[n];
    in += energy;
    const double f0 = track[i];
    if (f0 <= 0 || centre < kLength / 2 || centre + kLength / 2 > mono.size()) {
      out += energy;
      continue;
    }
    const float* window = mono.data() + centre - kLength / 2;
    const auto power = power_spectrum(window, static_cast<int>(kLength));
    const double bin_hz = kRate / kLength;
    // Each harmonic's power: the bins within half a harmonic spacing of it.
    std::vector<double> harmonics;
    for (int h = 1; h * f0 <= kTop; ++h) {
      double sum = 0;
      for (std::size_t k = static_cast<std::size_t>(std::ceil((h - 0.5) * f0 / bin_hz));
           double(k) * bin_hz < (h + 0.5) * f0 && k < power.size(); ++k) {
        sum += power[k];
      }
      harmonics.push_back(std::max(sum, 1e-30));
    }
    if (harmonics.size() < 3) {
      out += energy;
      continue;
    }
    // The envelope through them from the second on: a Catmull-Rom spline in log power (a
    // resonance's peak between two harmonics is not a straight line), held below the second
    // and above the last. The first harmonic's excess over it belongs to the source (a
    // speaking voice's H1 often stands well above H2), so it moves with the fundamental.
    std::vector<double> log_power;
    for (std::size_t h = 1; h < harmonics.size(); ++h) log_power.push_back(std::log(harmonics[h]));
    auto at = [&](double hz) {
      const double x = std::clamp(hz / f0 - 2, 0.0, double(log_power.size() - 1));
      const std::size_t k = std::min(static_cast<std::size_t>(x), log_power.size() - 2);
      const double t = x - double(k), p1 = log_power[k], p2 = log_power[k + 1];
      const double p0 = k > 0 ? log_power[k - 1] : p1, p3 = k + 2 < log_power.size() ? log_power[k + 2] : p2;
      const double y = p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
      return std::exp(y);
    };
    double before = 0, after = 0;
    for (double p : harmonics) before += p;
    after += harmonics[0] / at(f0) * at(f0 * ratio);
    for (int h = 2; h * f0 * ratio <= kTop; ++h) after += at(h * f0 * ratio);
    double low = 0, all = 0;
    for (std::size_t k = 0; k < power.size(); ++k) {
      all += power[k];
      if (double(k) * bin_hz <= kTop) low += power[k];
    }
    const double share = all > 0 ? low / all : 1;
    out += energy * (share * after / std::max(before, 1e-30) + (1 - share));
  }
  return db(out / std::max(in, 1e-30));
}

std::string synthetic_row(const Voice& voice, const char* engine, float semitones, const std::vector<float>& mono,
                          double estimated_level, const Shifted& shifted) {
  const double ratio = std::exp2(semitones / 12.0);
  const std::vector<float>& out = shifted.out;
  const auto ideal = voice.render(kFrames, ratio);
  // Pitch: the ideal's own track is the expected pitch frame by frame.
  const Pitch pitch = pitch_against(pitch_track(out, kFrom, kTo), pitch_track(ideal, kFrom, kTo));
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
  return format("| %s | %s | %+.1f | %.1f%% / %.1f%% | — | %.2f | %.2f | %+.1f | %+.1f | %+.1f | %.1f (%.1f) | %+.2f (%+.2f; from the input %+.2f) | %.4f |",
                voice.name, engine, semitones, pitch.close, pitch.octave, envelope,
                log_spectral_distance_db(out, ideal, kFrom, kTo), got[0] - want[0], got[1] - want[1], got[2] - want[2],
                interharmonic_db(out, kFrom, voice.f0 * ratio), interharmonic_db(ideal, kFrom, voice.f0 * ratio),
                rms_db(out, kFrom, kTo) - rms_db(mono, kFrom, kTo), rms_db(ideal, kFrom, kTo) - rms_db(mono, kFrom, kTo),
                estimated_level, shifted.rtf);
}

// Track frames (10 ms) of speech that lie within 150 ms after a voiced onset, one that
// follows at least 50 ms without a pitch: where a transient rule meets a voice.
std::vector<bool> near_onsets(const std::vector<double>& track) {
  constexpr std::size_t kQuiet = 5, kAfter = 15;
  std::vector<bool> near(track.size(), false);
  for (std::size_t i = kQuiet; i < track.size(); ++i) {
    bool onset = track[i] > 0;
    for (std::size_t j = i - kQuiet; onset && j < i; ++j) onset = track[j] <= 0;
    for (std::size_t j = i; onset && j < std::min(track.size(), i + kAfter); ++j) near[j] = true;
  }
  return near;
}

// The bursts of speech (a plosive's release, a word's onset): 1 ms steps whose 2-12 kHz energy
// rises 20 dB over the mean of the 40 ms before it and comes within 30 dB of the loudest
// step, at least 100 ms apart.
std::vector<std::size_t> bursts_of(const std::vector<float>& band) {
  constexpr std::size_t kStep = 48, kBefore = 40, kApart = 100;
  std::vector<double> steps(band.size() / kStep);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (std::size_t n = i * kStep; n < (i + 1) * kStep; ++n) steps[i] += double(band[n]) * band[n];
  }
  const double loudest = steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end());
  std::vector<std::size_t> out;
  for (std::size_t i = kBefore; i + 30 < steps.size(); ++i) {
    double mean = 0;
    for (std::size_t j = i - kBefore; j < i; ++j) mean += steps[j] / kBefore;
    if (steps[i] < 100 * mean || steps[i] < loudest * 1e-3) continue;
    if (!out.empty() && i * kStep < out.back() + kApart * kStep) continue;
    out.push_back(i * kStep);
  }
  return out;
}

// A burst's pre-echo: the 2-12 kHz level in the 40-4 ms before it (floored at `floor_db`:
// a recording's digital silence would make any output's figure look endless) against the
// 30 ms from it on, in dB.
double pre_echo_at(const std::vector<float>& band, std::size_t at, double floor_db) {
  return std::max(rms_db(band, at - 1920, at - 192), floor_db) - rms_db(band, at, at + 1440);
}

// Strengths at or above this read the voice barely under the tracker's 0.15 cut-off.
constexpr double kNearCutOff = 0.12;
// Frames into a voiced stretch (after at least two unvoiced frames) that count as its onset.
constexpr std::size_t kOnsetFrames = 3;

// The pitch the input's neighbours show at frame i (their geometric mean, or the one voiced
// neighbour), 0 when neither is voiced; `both` says whether both were.
double neighbours_pitch(const std::vector<TrackFrame>& in, std::size_t i, bool& both) {
  const double before = i > 0 ? in[i - 1].hz : 0, after = i + 1 < in.size() ? in[i + 1].hz : 0;
  both = before > 0 && after > 0;
  if (both) return std::sqrt(before * after);
  return std::max(before, after);
}

// Where the input's own track stands against the voice around frame i. An outlier: an
// octave from the local voice (the median of the voiced frames within three either side), or
// more than 20 cents from both voiced neighbours, which agree with each other within 40 cents
// (not a glide). An edge: beside one voiced neighbour only, read at the tracker's cut-off,
// more than 20 cents from it. An output that follows the voice scores a miss at every
// outlier; at an edge the voice may truly glide.
enum class InputFrame { kOnVoice, kOutlier, kEdge };

// Whether the input's track at frame i, beside a voiced neighbour, reads an octave from the
// local voice: there an output that follows the voice scores an octave error.
bool octave_off_voice(const std::vector<TrackFrame>& in, std::size_t i) {
  bool both = false;
  if (in[i].hz <= 0 || neighbours_pitch(in, i, both) <= 0) return false;
  std::vector<double> local;
  for (std::size_t j = i >= 3 ? i - 3 : 0; j <= i + 3 && j < in.size(); ++j) {
    if (in[j].hz > 0) local.push_back(in[j].hz);
  }
  std::nth_element(local.begin(), local.begin() + local.size() / 2, local.end());
  return std::abs(std::abs(cents(in[i].hz, local[local.size() / 2])) - 1200) <= 100;
}

InputFrame input_frame(const std::vector<TrackFrame>& in, std::size_t i) {
  bool both = false;
  const double around = neighbours_pitch(in, i, both);
  if (in[i].hz <= 0 || around <= 0) return InputFrame::kOnVoice;
  if (octave_off_voice(in, i)) return InputFrame::kOutlier;
  if (std::abs(cents(in[i].hz, around)) <= 20) return InputFrame::kOnVoice;
  if (both) return std::abs(cents(in[i - 1].hz, in[i + 1].hz)) <= 40 ? InputFrame::kOutlier : InputFrame::kOnVoice;
  return in[i].strength >= kNearCutOff ? InputFrame::kEdge : InputFrame::kOnVoice;
}

// What the speech rows measure of the input itself, once per input.
struct InputMeasures {
  std::vector<float> band;          // 2-12 kHz
  std::vector<std::size_t> bursts;  // in that band
  double floor_db = 0;              // 80 dB under the band's loudest 30 ms after a burst
  double aperiodicity = 0, h1_h2 = 0;
  std::vector<bool> outlier;  // per track frame: the input's own track is an outlier there
  std::vector<bool> octave;   // per track frame: that outlier is an octave from the voice
};

// The onset pre-echo of `out` against the input's own, in dB, the mean over the input's
// bursts.
double onset_pre_echo(const InputMeasures& input, const std::vector<float>& out) {
  const auto out_band = band(out, 2000, 12000, 1000);
  double sum = 0;
  for (std::size_t b : input.bursts) {
    sum += pre_echo_at(out_band, b, input.floor_db) - pre_echo_at(input.band, b, input.floor_db);
  }
  return input.bursts.empty() ? 0.0 : sum / double(input.bursts.size());
}

// The output's aperiodicity: the tracker's normalised difference at its chosen lag (at its
// smallest where it reads no pitch), the mean over the frames voiced in `expected`. A
// periodic voice scores near 0.
double aperiodicity(const std::vector<TrackFrame>& frames, const std::vector<double>& expected) {
  double sum = 0;
  int n = 0;
  for (std::size_t i = 0; i < frames.size() && i < expected.size(); ++i) {
    if (expected[i] <= 0) continue;
    sum += frames[i].strength;
    ++n;
  }
  return n ? sum / n : 0;
}

// H1-H2: the level of the first harmonic against the second, in dB, at the expected pitch
// of each voiced 10 ms frame (a Hann-windowed 2,048-frame transform at each), the mean.
double h1_h2(const std::vector<float>& x, const std::vector<double>& expected) {
  constexpr int kSpan = 2048;
  double sum = 0;
  int n = 0;
  auto level = [&](std::size_t from, double hz) {
    std::complex<double> a = 0;
    for (int i = 0; i < kSpan; ++i) {
      const double w = 0.5 - 0.5 * std::cos(kTwoPi * i / kSpan);
      a += w * double(x[from + i]) * std::polar(1.0, -kTwoPi * hz * double(i) / kRate);
    }
    return std::norm(a);
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t from = i * 480;
    if (expected[i] <= 0 || from + kSpan > x.size()) continue;
    sum += db(level(from, expected[i]) / std::max(level(from, 2 * expected[i]), 1e-30));
    ++n;
  }
  return n ? sum / n : 0;
}

// Speech has no ideal output: the expected pitch is the input's track moved by the interval,
// and the envelope is compared on the input's voiced frames, each smoothed at its own pitch.
// The last two columns take only the frames near voiced onsets: pitch within 20 cents and
// the level change there (each track frame's central 10 ms).
InputMeasures measure_input(const std::vector<float>& mono, const std::vector<double>& input_track);

// The floor beside a speech row's pitch: the share within 20 cents that an output scores
// which follows the voice exactly, moved by the interval, and is voiced where the row's
// output is. It sits on the expected pitch wherever the input's own track is on the voice
// and misses wherever that track is an outlier (an octave from the voice around it, or one
// frame off two neighbours that agree): there the expected pitch is the tracker's error on
// the input, not the voice, and no faithful output reaches it. Where that track is an octave
// off, such an output scores an octave error: the floor of the octave errors.
struct SpokenScore {
  double close = 0, floor = 0, octave = 0, octave_floor = 0;  // percentages
  double level = 0;                                            // the level change, dB
};

std::string spoken_row(const char* name, const char* engine, float semitones, const std::vector<float>& mono,
                       const std::vector<double>& input_track, const InputMeasures& input, double ideal_level,
                       const Shifted& shifted, SpokenScore* score = nullptr) {
  const double ratio = std::exp2(semitones / 12.0);
  const std::vector<float>& out = shifted.out;
  std::vector<double> expected(input_track);
  for (double& f : expected) f *= ratio;
  const auto frames = pitch_track_frames(out, 0, out.size());
  std::vector<double> track;
  for (const TrackFrame& f : frames) track.push_back(f.hz);
  const Pitch pitch = pitch_against(track, expected);
  int voiced = 0, outliers = 0, octaves = 0;
  for (std::size_t i = 0; i < std::min(track.size(), expected.size()); ++i) {
    if (track[i] <= 0 || expected[i] <= 0) continue;
    ++voiced;
    if (i < input.outlier.size() && input.outlier[i]) ++outliers;
    if (i < input.octave.size() && input.octave[i]) ++octaves;
  }
  const double floor = 100.0 * (voiced - outliers) / std::max(voiced, 1);
  const double octave_floor = 100.0 * octaves / std::max(voiced, 1);
  const double level = rms_db(out, 0, out.size()) - rms_db(mono, 0, mono.size());
  if (score) *score = {pitch.close, floor, pitch.octave, octave_floor, level};
  const auto near = near_onsets(input_track);
  std::vector<double> near_track(track), near_expected(expected);
  double near_in = 0, near_out = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (near[i]) {
      for (std::size_t n = i * 480 + 784; n < i * 480 + 1264 && n < out.size(); ++n) {
        near_in += double(mono[n]) * mono[n];
        near_out += double(out[n]) * out[n];
      }
      continue;
    }
    if (i < near_track.size()) near_track[i] = 0;
    near_expected[i] = 0;
  }
  const Pitch near_pitch = pitch_against(near_track, near_expected);
  double envelope = 0;
  int windows = 0;
  for (std::size_t i = 0; i < input_track.size(); i += 5) {
    const std::size_t s = i * 480;
    if (input_track[i] <= 0 || s + 4096 > mono.size()) continue;
    envelope += envelope_distance_db(smooth_envelope_db(out.data() + s, input_track[i] * ratio),
                                     smooth_envelope_db(mono.data() + s, input_track[i]));
    ++windows;
  }
  envelope /= std::max(windows, 1);
  const double pre_echo = onset_pre_echo(input, out);
  return format("| %s | %s | %+.1f | %.1f%% / %.1f%% | %.1f%% / %.1f%% | %.2f | — | — | — | — | — | %+.2f (%+.2f) | %.4f | %.1f%% | %+.2f | %+.1f (%d) | %.2f (%.2f) | %+.1f (%+.1f) |",
                name, engine, semitones, pitch.close, pitch.octave, floor, octave_floor, envelope, level, ideal_level,
                shifted.rtf,
                near_pitch.close,
                db(near_out / std::max(near_in, 1e-30)), pre_echo, static_cast<int>(input.bursts.size()),
                aperiodicity(frames, expected), input.aperiodicity, h1_h2(out, expected), input.h1_h2);
}

InputMeasures measure_input(const std::vector<float>& mono, const std::vector<double>& input_track) {
  InputMeasures out;
  out.band = band(mono, 2000, 12000, 1000);
  const auto frames = pitch_track_frames(mono, 0, mono.size());
  out.aperiodicity = aperiodicity(frames, input_track);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out.outlier.push_back(input_frame(frames, i) == InputFrame::kOutlier);
    out.octave.push_back(octave_off_voice(frames, i));
  }
  out.h1_h2 = h1_h2(mono, input_track);
  out.bursts = bursts_of(out.band);
  double loudest = -300;
  for (std::size_t b : out.bursts) loudest = std::max(loudest, rms_db(out.band, b, b + 1440));
  out.floor_db = loudest - 80;
  return out;
}

// The "pa" fixture: its bursts' pre-echo (2-12 kHz, 40-4 ms before each against the 30 ms
// after it; the worst burst) and the input's own beside it, the floor.
std::string plosive_row(const char* name, const char* engine, float semitones, const Plosives& fixture,
                        const Shifted& shifted) {
  return format("| %s | %s | %+.1f | pre-echo %.1f dB (input %.1f) |", name, engine, semitones,
                fixture.pre_echo_db(shifted.out), fixture.pre_echo_db(fixture.mono));
}

// Clicks inside a steady voice, `under_db` under the voice's peak, every 100 ms. The voice's
// harmonics stop at 5 kHz (below 8 kHz even moved up by 5 semitones), so the click's part of
// the output is its 8 to 20 kHz band, less that of the voice alone: the share of its
// energy within 5 ms of the click, and the pre-echo, the energy from 50 ms before to 5 ms
// before it against the energy within 5 ms, in dB (mean over the clicks).
std::string voiced_click_row(const char* engine, float semitones, double under_db, const std::vector<float>& voice,
                             const std::vector<float>& voice_out, const auto& run) {
  constexpr std::size_t kPeriod = 4800, kNear = 240, kReach = 2400;
  float peak = 0;
  for (float v : voice) peak = std::max(peak, std::abs(v));
  std::vector<float> input(voice);
  std::vector<std::size_t> at;
  for (std::size_t n = kFrom; n + kPeriod <= kTo; n += kPeriod) {
    input[n] += static_cast<float>(peak * std::pow(10.0, -under_db / 20));
    at.push_back(n);
  }
  auto shifted = run(input);
  if (!shifted) return format("| voiced clicks -%.0f dB | %s | %+.1f | failed |", under_db, engine, semitones);
  std::vector<float> difference(shifted->out.size());
  for (std::size_t n = 0; n < difference.size(); ++n) difference[n] = shifted->out[n] - voice_out[n];
  const auto band = high_band(difference);
  double share = 0, echo = 0;
  for (std::size_t c : at) {
    double near = 0, before = 0, all = 0;
    for (std::size_t n = c - kReach; n < c + kReach; ++n) {
      const double e = double(band[n]) * band[n];
      all += e;
      if (n + kNear >= c && n <= c + kNear) near += e;
      if (n + kNear < c) before += e;
    }
    share += near / std::max(all, 1e-30);
    echo += db(before / std::max(near, 1e-30));
  }
  return format("| voiced clicks -%.0f dB | %s | %+.1f | within 5 ms %.1f%% | pre-echo %+.1f dB |", under_db, engine,
                semitones, 100 * share / double(at.size()), echo / double(at.size()));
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

// ---- the per-frame audit ---------------------------------------------------------------------

// A frame counts against an engine when it is voiced in both the input and the output and
// the output is more than 20 cents off (a miss) or an octave off (an octave error).
struct FrameVerdict {
  bool counted = false, miss = false, octave = false;
  double cents = 0;
};

FrameVerdict verdict(double got, double expected) {
  FrameVerdict v;
  if (got <= 0 || expected <= 0) return v;
  v.counted = true;
  v.cents = cents(got, expected);
  v.miss = std::abs(v.cents) > 20;
  v.octave = std::abs(std::abs(v.cents) - 1200) <= 100;
  return v;
}

bool onset_frame(const std::vector<TrackFrame>& in, std::size_t i) {
  std::size_t voiced = 0;
  for (std::size_t j = i + 1; j-- > 0 && in[j].hz > 0;) ++voiced;
  if (voiced == 0 || voiced > kOnsetFrames || i + 1 < voiced + 2) return false;
  return in[i + 1 - voiced - 1].hz <= 0 && in[i + 1 - voiced - 2].hz <= 0;
}

// 'a', 'b' or 'c' for a frame that counts against an output (see the usage note above).
char classify(const std::vector<TrackFrame>& in, std::size_t i) {
  if (input_frame(in, i) != InputFrame::kOnVoice) return 'a';
  return onset_frame(in, i) ? 'b' : 'c';
}

struct EngineTally {
  int voiced = 0, misses = 0, octaves = 0;
  int miss_class[3] = {0, 0, 0}, octave_class[3] = {0, 0, 0};
};

std::string track_value(const TrackFrame& f) {
  return f.hz > 0 ? format("%.1f (%.3f)", f.hz, f.strength) : format("unvoiced (%.3f)", f.strength);
}

// One run's audit: a summary line, then a row per frame that counts against either output.
std::string audit_run(const char* name, char mode, float semitones, const std::vector<TrackFrame>& in,
                      const std::vector<float>& ours_out, const std::vector<float>* r3_out) {
  const double ratio = std::exp2(semitones / 12.0);
  const auto ours_track = pitch_track_frames(ours_out, 0, ours_out.size());
  const auto r3_track = r3_out ? pitch_track_frames(*r3_out, 0, r3_out->size()) : std::vector<TrackFrame>{};
  auto at = [](const std::vector<TrackFrame>& t, std::size_t i) { return i < t.size() ? t[i] : TrackFrame{}; };
  EngineTally ours, r3;
  int outliers = 0;  // frames voiced in the input and ours where the input's track is an outlier
  std::string outlier_frames, edge_frames;
  std::ostringstream rows;
  auto tally = [&](EngineTally& t, const FrameVerdict& v, char cls) {
    if (!v.counted) return;
    ++t.voiced;
    if (v.miss) ++t.misses, ++t.miss_class[cls - 'a'];
    if (v.octave) ++t.octaves, ++t.octave_class[cls - 'a'];
  };
  auto describe = [&](const FrameVerdict& v, char cls) {
    if (!v.counted) return std::string("—");
    if (!v.miss) return std::string("scores");
    return format("%s (%c)", v.octave ? "octave" : "miss", cls);
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].hz <= 0) continue;
    const double expected = in[i].hz * ratio;
    const TrackFrame o = at(ours_track, i), r = at(r3_track, i);
    const FrameVerdict vo = verdict(o.hz, expected), vr = verdict(r.hz, expected);
    const char co = vo.miss ? classify(in, i) : 'c';
    const char cr = vr.miss ? classify(in, i) : 'c';
    tally(ours, vo, co);
    if (r3_out) tally(r3, vr, cr);
    if (vo.counted) {
      const InputFrame kind = input_frame(in, i);
      if (kind == InputFrame::kOutlier) ++outliers, outlier_frames += format(" %zu", i);
      if (kind == InputFrame::kEdge) edge_frames += format(" %zu", i);
    }
    if (!vo.miss && !vr.miss) continue;
    const TrackFrame before = i > 0 ? in[i - 1] : TrackFrame{}, after = at(in, i + 1);
    rows << format("| %zu | %.3f | %s | %s / %s | %.1f | %s %+.0f | %s | %s %+.0f | %s |\n", i,
                   (double(i) * 480 + 1024) / kRate, track_value(in[i]).c_str(), track_value(before).c_str(),
                   track_value(after).c_str(), expected, track_value(o).c_str(), vo.cents, describe(vo, co).c_str(),
                   track_value(r).c_str(), vr.cents, r3_out ? describe(vr, cr).c_str() : "—");
  }
  auto summary = [](const EngineTally& t) {
    return format("%.1f%% within 20 cents (%d of %d frames miss: a %d, b %d, c %d), octave errors %d (a %d, b %d, c %d)",
                  100.0 * (t.voiced - t.misses) / std::max(t.voiced, 1), t.misses, t.voiced, t.miss_class[0],
                  t.miss_class[1], t.miss_class[2], t.octaves, t.octave_class[0], t.octave_class[1], t.octave_class[2]);
  };
  std::ostringstream out;
  out << format("#### %s %c %+.1f\n\n", name, mode, semitones) << "- ours: " << summary(ours) << '\n';
  if (r3_out) out << "- R3: " << summary(r3) << '\n';
  out << format("- an output that follows the voice (voiced where ours is) misses the %d frames where the input's "
                "track is an outlier (%s): it scores %.1f%%; edge frames at the cut-off, where it may miss: %s\n\n",
                outliers, outlier_frames.empty() ? "none" : ("frames" + outlier_frames).c_str(),
                100.0 * (ours.voiced - outliers) / std::max(ours.voiced, 1),
                edge_frames.empty() ? "none" : ("frames" + edge_frames).c_str());
  if (rows.str().empty()) return out.str() + "No frame counts against either output.\n\n";
  out << "| frame | t s | input Hz (strength) | neighbours | expected Hz | ours Hz (strength) cents | ours | "
         "R3 Hz (strength) cents | R3 |\n|---|---|---|---|---|---|---|---|---|\n"
      << rows.str() << '\n';
  return out.str();
}

// How far the speech rows' ideal level, estimated from the input, lies from the true ideal's
// on synthetic voices whose ideal output is known: the worst over the shifts, per voice.
// Among them voices whose first harmonic stands over the envelope, and a high one whose
// harmonics lie too far apart to trace a narrow first formant between them.
std::string ideal_estimate_check(const Voice& synthetic, const Voice& sung) {
  const Voice voices[] = {
      synthetic,
      sung,
      {"120 Hz, H1 3x over the envelope", 120, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}, 300, 0.01, 3.0},
      {"75 Hz, H1 2x", 75, {{500, 110}, {1400, 130}, {2500, 200}, {3500, 250}}, 300, 0.02, 2.0},
      {"220 Hz, H1 3x, first formant 800 Hz 110 wide", 220, {{800, 110}, {1500, 130}, {2800, 200}, {3800, 250}},
       300, 0.01, 3.0},
  };
  std::string out = "Speech's ideal level change estimated from the input, against the true ideal's on synthetic voices "
                    "(the worst over the shifts):";
  for (const Voice& voice : voices) {
    const auto mono = voice.render(kFrames, 1.0);
    const auto track = pitch_track(mono, 0, mono.size());
    double worst = 0;
    for (float semitones : kShifts) {
      const double ratio = std::exp2(semitones / 12.0);
      const auto ideal = voice.render(kFrames, ratio);
      const double error = ideal_level_db(mono, track, ratio) - (rms_db(ideal, 0, ideal.size()) - rms_db(mono, 0, mono.size()));
      if (std::abs(error) > std::abs(worst)) worst = error;
    }
    out += format(" %s %+.2f dB;", voice.name, worst);
  }
  out.back() = '.';
  return out + '\n';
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
  const Voice synthetic{"synthetic 100 Hz", 100, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}, 300, 0.005};
  struct Spoken {
    const char* name;
    const char* voice;  // espeak-ng's voice and pitch options
    const char* sentence;
  };
  const Spoken spoken[] = {
      {"espeak-ng male", "-v en-us -p 35", "The quiet harbor lantern burned until morning, and nobody came to the gate."},
      {"espeak-ng female", "-v en-us+f3 -p 60", "She walked across the silver bridge and sang a winter song to the river."},
  };
  // --smoke: ours alone, the synthetic voice at one shift and no speech, so that CTest can
  // show in a few seconds that the bench still runs.
  bool smoke = false, ours_only = false, audit = false;
  std::string material;  // a folder of recorded speech, one WAV file per input
  std::vector<std::string> voices;  // --voice: only speech whose name holds one of these
  std::vector<float> only_shifts;   // --shift: only these shifts
  std::string mode;                 // --mode: "F" or "N" only
  for (; argc > 1 && std::string(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string flag = argv[1];
    smoke = smoke || flag == "--smoke";
    ours_only = ours_only || smoke || flag == "--ours";
    audit = audit || flag == "--audit";
    const bool valued = argc > 2 && (flag == "--material" || flag == "--voice" || flag == "--shift" || flag == "--mode");
    if (!valued) continue;
    if (flag == "--material") material = argv[2];
    if (flag == "--voice") voices.push_back(argv[2]);
    if (flag == "--shift") only_shifts.push_back(std::strtof(argv[2], nullptr));
    if (flag == "--mode") mode = argv[2];
    --argc, ++argv;
  }
  const bool speech_only = !voices.empty();
  auto wanted_voice = [&](const std::string& name) {
    if (voices.empty()) return true;
    return std::any_of(voices.begin(), voices.end(), [&](const std::string& v) { return name.find(v) != std::string::npos; });
  };
  std::vector<float> shifts = smoke ? std::vector<float>{-5.0f} : std::vector<float>(std::begin(kShifts), std::end(kShifts));
  if (!only_shifts.empty()) {
    std::erase_if(shifts, [&](float s) { return std::find(only_shifts.begin(), only_shifts.end(), s) == only_shifts.end(); });
  }
  const std::vector<float> click_shifts = smoke ? std::vector<float>{-5.0f} : std::vector<float>{-12.0f, -5.0f, 5.0f};
  const bool peer = !ours_only && on_path("rubberband");
  char folder_template[] = "/tmp/stretch-quality-XXXXXX";
  const std::string folder = peer && ::mkdtemp(folder_template) ? folder_template : "";
  struct Engine {
    const char* name;
    const char* option;  // none for ours
  };
  std::vector<Engine> engines{{"ours", nullptr}};
  if (!folder.empty()) engines.insert(engines.end(), {{"Rubber Band R2", "-2"}, {"Rubber Band R3", "-3"}});
  auto run = [&](const Engine& engine, const std::vector<float>& mono, float semitones, double base_hz,
                 bool keep_formants = true) {
    if (!engine.option) return std::optional<Shifted>(ours(mono, semitones, base_hz, keep_formants));
    return rubber_band(mono, semitones, engine.option, folder, keep_formants);
  };

  std::ostringstream table, audit_report;
  table << "Engines with (F) keep the formants; (N) move them with the pitch.\n\n"
           "| voice | engine | semitones | pitch within 20 cents / octave errors | floor: voice-following output (same) | "
           "env dB | lsd dB | h1 | h2 | h3 | "
           "inter dB (ideal) | level dB (ideal) | rtf | near onsets: within 20 cents | near onsets: level dB | "
           "onset pre-echo dB over the input (bursts) | aperiodicity (input) | H1-H2 dB (input) |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  struct Speech {
    std::string name;
    std::optional<std::vector<float>> mono;
  };
  std::vector<Speech> speech;
  for (const Spoken& voice : spoken) {
    if (!smoke && wanted_voice(voice.name)) speech.push_back({voice.name, speak(voice.voice, voice.sentence)});
  }
  if (!material.empty() && !smoke) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(material)) {
      if (entry.path().extension() == ".wav") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (wanted_voice(file.stem().string())) speech.push_back({file.stem().string(), recorded(file.string())});
    }
  }
  // Every speech run's scores, ours and R3's, beside the ideal's level change, for the counts
  // under the table.
  struct RunFigures {
    bool keep = true;
    float semitones = 0;
    bool has_r3 = false;
    double ideal = 0;  // level, dB
    SpokenScore ours, r3;
  };
  std::vector<RunFigures> figures;
  for (const Speech& input : speech) {
    const char* voice_name = input.name.c_str();
    const auto& mono = input.mono;
    if (!mono) {
      table << "| " << voice_name << " | — | could not be made or read |\n";
      continue;
    }
    const auto track = pitch_track(*mono, 0, mono->size());
    const double base = median_pitch(track);
    const InputMeasures measured = measure_input(*mono, track);
    for (const bool keep : {true, false}) {
      if (!mode.empty() && mode != (keep ? "F" : "N")) continue;
      // Kept for the audit: ours and R3's output of each shift.
      std::vector<std::optional<Shifted>> kept_ours(shifts.size()), kept_r3(shifts.size());
      const std::size_t first_figures = figures.size();
      for (float semitones : shifts) {
        // Moved with the pitch, the formants' ideal is a plain transposition: the same level.
        const double ideal = keep ? ideal_level_db(*mono, track, std::exp2(semitones / 12.0)) : 0.0;
        figures.push_back({keep, semitones, false, ideal, {}, {}});
      }
      for (const Engine& engine : engines) {
        const std::string name = std::string(engine.name) + (keep ? " (F)" : " (N)");
        for (std::size_t k = 0; k < shifts.size(); ++k) {
          const float semitones = shifts[k];
          auto shifted = run(engine, *mono, semitones, base, keep);
          SpokenScore score;
          RunFigures& run_figures = figures[first_figures + k];
          table << (shifted ? spoken_row(voice_name, name.c_str(), semitones, *mono, track, measured, run_figures.ideal,
                                         *shifted, &score)
                            : format("| %s | %s | %+.1f | failed |", voice_name, name.c_str(), semitones))
                << '\n';
          if (shifted && !engine.option) run_figures.ours = score;
          if (shifted && engine.option && std::string(engine.option) == "-3") {
            run_figures.r3 = score, run_figures.has_r3 = true;
          }
          if (audit && !engine.option) kept_ours[k] = shifted;
          if (audit && engine.option && std::string(engine.option) == "-3") kept_r3[k] = shifted;
          std::cerr << '.' << std::flush;
        }
      }
      if (!audit) continue;
      const auto frames = pitch_track_frames(*mono, 0, mono->size());
      for (std::size_t k = 0; k < shifts.size(); ++k) {
        if (!kept_ours[k]) continue;
        audit_report << audit_run(voice_name, keep ? 'F' : 'N', shifts[k], frames, kept_ours[k]->out,
                                  kept_r3[k] ? &kept_r3[k]->out : nullptr);
      }
    }
  }
  // The shares are compared unrounded: a row printed equal to R3's may fall short of it.
  int compared = 0, at_r3 = 0, at_floor = 0;
  for (const RunFigures& r : figures) {
    if (!r.has_r3 || std::abs(r.semitones) > 5) continue;
    ++compared;
    at_r3 += r.ours.close >= r.r3.close;
    at_floor += r.ours.close >= std::min(r.r3.close, r.ours.floor);
  }
  std::string count =
      compared == 0 ? ""
                    : format("Speech from -5 to +5 semitones, F and N: ours within 20 cents at least R3's in %d of %d "
                             "runs; at least R3's or ours' floor, where that is lower, in %d of %d.\n",
                             at_r3, compared, at_floor, compared);
  int f_runs = 0, octave_at_r3 = 0, octave_at_floor = 0;
  for (const RunFigures& f : figures) {
    if (!f.keep || !f.has_r3) continue;
    ++f_runs;
    octave_at_r3 += f.ours.octave <= f.r3.octave;
    octave_at_floor += f.ours.octave <= std::max(f.r3.octave, f.ours.octave_floor);
  }
  if (f_runs > 0) {
    count += format("Speech F, every shift: ours' octave errors at most R3's in %d of %d runs; at most R3's or ours' "
                    "floor, where that is higher, in %d of %d.\n",
                    octave_at_r3, f_runs, octave_at_floor, f_runs);
  }
  for (const bool keep : {true, false}) {
    int n = 0, ours_close = 0, r3_close = 0, ours_r3 = 0;
    for (const RunFigures& f : figures) {
      if (f.keep != keep || !f.has_r3) continue;
      ++n;
      ours_close += std::abs(f.ours.level - f.ideal) <= 0.5;
      r3_close += std::abs(f.r3.level - f.ideal) <= 0.5;
      ours_r3 += std::abs(f.ours.level - f.r3.level) <= 0.5;
    }
    if (n == 0) continue;
    count += format("Speech level, %s: ours within 0.5 dB of the ideal's change in %d of %d runs, R3 in %d; ours within "
                    "0.5 dB of R3 in %d.\n",
                    keep ? "F (the ideal estimated from the input)" : "N (the ideal: no change)", ours_close, n, r3_close,
                    ours_r3);
  }
  if (!speech_only) {
    // The level estimated from the input as for speech, per shift, beside the true ideal's.
    auto estimated_levels = [&](const std::vector<float>& mono) {
      const auto track = pitch_track(mono, 0, mono.size());
      std::vector<double> out;
      for (float semitones : shifts) out.push_back(ideal_level_db(mono, track, std::exp2(semitones / 12.0)));
      return out;
    };
    const auto mono = synthetic.render(kFrames, 1.0);
    const auto estimated = estimated_levels(mono);
    for (const Engine& engine : engines) {
      for (std::size_t k = 0; k < shifts.size(); ++k) {
        const float semitones = shifts[k];
        auto shifted = run(engine, mono, semitones, synthetic.f0);
        table << (shifted ? synthetic_row(synthetic, engine.name, semitones, mono, estimated[k], *shifted)
                          : format("| %s | %s | %+.1f | failed |", synthetic.name, engine.name, semitones))
              << '\n';
        std::cerr << '.' << std::flush;
      }
    }
    // A sung line: a bass with a vibrato of 3 % at 5 Hz, whose ideal output is the same voice
    // at the new pitch.
    const Voice sung{"sung bass, vibrato", 98, {{600, 110}, {1000, 130}, {2400, 200}, {3300, 250}}, 300, 0.03};
    const auto sung_mono = sung.render(kFrames, 1.0);
    const auto sung_estimated = smoke ? std::vector<double>{} : estimated_levels(sung_mono);
    for (const Engine& engine : engines) {
      for (std::size_t k = 0; k < shifts.size(); ++k) {
        if (smoke) break;
        const float semitones = shifts[k];
        auto shifted = run(engine, sung_mono, semitones, sung.f0);
        table << (shifted ? synthetic_row(sung, engine.name, semitones, sung_mono, sung_estimated[k], *shifted)
                          : format("| %s | %s | %+.1f | failed |", sung.name, engine.name, semitones))
              << '\n';
        std::cerr << '.' << std::flush;
      }
    }
    table << '\n';
    // "pa" syllables: a burst's pre-echo into the near-silence before it.
    const Voice plosive_voice{"pa", 120, {{650, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
    const Plosives fixture = plosives(plosive_voice, 4);
    for (const Engine& engine : engines) {
      for (const bool keep : {true, false}) {
        const std::string name = std::string(engine.name) + (keep ? " (F)" : " (N)");
        for (float semitones : shifts) {
          if (smoke) break;
          auto shifted = run(engine, fixture.mono, semitones, plosive_voice.f0, keep);
          table << (shifted ? plosive_row("\"pa\" syllables", name.c_str(), semitones, fixture, *shifted)
                            : format("| \"pa\" syllables | %s | %+.1f | failed |", name.c_str(), semitones))
                << '\n';
          std::cerr << '.' << std::flush;
        }
      }
    }
    table << '\n';
    const auto band_limited = synthetic.render(kFrames, 1.0, 0.08, 5000);
    for (const Engine& engine : engines) {
      for (float semitones : click_shifts) {
        const auto voice_out = run(engine, band_limited, semitones, synthetic.f0);
        if (!voice_out) continue;
        for (double under : {10.0, 20.0}) {
          auto with_clicks = [&](const std::vector<float>& input) { return run(engine, input, semitones, synthetic.f0); };
          table << voiced_click_row(engine.name, semitones, under, band_limited, voice_out->out, with_clicks) << '\n';
          std::cerr << '.' << std::flush;
        }
      }
    }
    table << '\n';
    for (float semitones : click_shifts) table << click_row(semitones) << '\n';
    if (!smoke) {
      table << '\n' << ideal_estimate_check(synthetic, sung);
      table << "\nReal-time factor, 60 s stereo 48 kHz, one core: " << format("%.4f", sixty_seconds_rtf()) << '\n';
    }
  }
  if (!folder.empty()) std::filesystem::remove_all(folder);
  if (!count.empty()) table << '\n' << count;
  if (audit) {
    table << "\n### Per-frame audit of the speech runs\n\n"
             "Each row is a frame that counts against ours or R3 (t: the centre of its 2,048-frame window; "
             "strength: the tracker's normalised difference, voiced under 0.15). Classes: (a) the input's own "
             "track is off the voice its neighbours show (an outlier, or a stretch's edge frame at the cut-off), "
             "(b) one of the first three frames of a voiced stretch, (c) other.\n\n"
          << audit_report.str();
  }
  std::cerr << '\n';
  std::cout << table.str();
  if (argc > 1) std::ofstream(argv[1]) << table.str();
  return 0;
}
