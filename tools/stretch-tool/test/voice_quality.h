// Synthetic voices whose ideal shifted output can be synthesised directly, and the measures
// the quality test and the quality benchmark apply to the shifter's output: harmonic levels,
// a frame-wise pitch track, envelope and log-spectral distances, level change. 48 kHz.
#pragma once

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "spectral_shifter.h"
#include "timeline.h"

namespace stretch::quality {

inline constexpr double kRate = 48000;
inline constexpr double kTwoPi = 2 * std::numbers::pi;

struct Formant {
  double hz, bandwidth;
};

// A harmonic voice: a source flat below `tilt_hz` and falling 6 dB per octave above it (the
// glottal fall with the lips' radiation) through four resonances. The envelope is defined at every frequency, so the
// ideal output of a pitch shift that keeps the formants is the same voice at the new pitch.
struct Voice {
  const char* name;
  double f0;
  Formant formants[4];
  double tilt_hz = 300;
  double vibrato = 0;  // depth as a share of f0, at 5 Hz
  // The first harmonic's amplitude over what the envelope gives it: a source whose H1
  // stands above the harmonics the envelope traces, as a speaking voice's often does.
  double first = 1;

  double envelope(double hz) const {
    double gain = 1.0 / std::sqrt(1.0 + (hz / tilt_hz) * (hz / tilt_hz));
    for (const Formant& f : formants) {
      const std::complex<double> s(0, hz);
      const double w = f.hz, b = f.bandwidth / 2;
      // A two-pole resonance normalised to unit gain at DC.
      const std::complex<double> pole(-b, w);
      gain *= std::abs((pole * std::conj(pole)) / ((s - pole) * (s - std::conj(pole))));
    }
    // Breath and room keep the top of the band some 50 dB under the first formant, as in
    // a recording; a spectrum falling without end is not a voice.
    return gain + 0.01;
  }

  // Mono samples of this voice at `ratio` times its pitch, formants unchanged; harmonics
  // stop below `top_hz`.
  std::vector<float> render(std::size_t frames, double ratio, double level = 0.08, double top_hz = 0.45 * kRate) const {
    std::vector<float> out(frames);
    std::vector<double> phase(200, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(i) / kRate;
      const double f = f0 * ratio * (1 + vibrato * std::sin(kTwoPi * 5 * t));
      double v = 0;
      for (int h = 1; h < 200 && f * h < top_hz; ++h) {
        phase[h] += kTwoPi * f * h / kRate;
        // Phases spread so the wave is not one sharp pulse per period.
        v += envelope(f * h) * (h == 1 ? first : 1.0) * std::sin(phase[h] + 0.37 * h * h);
      }
      out[i] = static_cast<float>(level * v);
    }
    return out;
  }
};

inline std::vector<float> stereo(const std::vector<float>& mono, double right_gain = 1.0) {
  std::vector<float> out(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    out[2 * i] = mono[i];
    out[2 * i + 1] = static_cast<float>(mono[i] * right_gain);
  }
  return out;
}

inline std::vector<float> left(const std::vector<float>& interleaved) {
  std::vector<float> out(interleaved.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[2 * i];
  return out;
}

// Streams interleaved stereo through a fresh shifter on the processing timeline, configured
// as the program configures it.
inline std::vector<float> shift(const std::vector<float>& interleaved, float transpose, float formant, float base_hz) {
  SpectralShifter shifter;
  // The block the program chooses for the same settings.
  const int block = block_for_voice(static_cast<float>(base_hz / kRate), transpose, formant);
  shifter.configure(2, block, block / 4);
  shifter.set_transpose_semitones(transpose);
  shifter.set_formant_semitones(formant);
  shifter.set_formant_base(static_cast<float>(base_hz / kRate));
  std::size_t read = 0;
  std::vector<float> out;
  out.reserve(interleaved.size());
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
  if (!result) out.clear();
  return out;
}

// Power spectrum of a Hann-windowed stretch (even length).
inline std::vector<double> power_spectrum(const float* x, int n) {
  std::vector<float> windowed(n);
  for (int i = 0; i < n; ++i) windowed[i] = x[i] * float(0.5 - 0.5 * std::cos(kTwoPi * i / n));
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  kiss_fftr(cfg, windowed.data(), bins.data());
  kiss_fftr_free(cfg);
  std::vector<double> power(bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k) power[k] = double(bins[k].r) * bins[k].r + double(bins[k].i) * bins[k].i;
  return power;
}

inline double db(double power_ratio) { return 10 * std::log10(std::max(power_ratio, 1e-30)); }

// Levels in dB of harmonics 1..count of a steady voice at `f0`: the energy of each
// harmonic's main lobe in one long window starting at `from`.
inline constexpr int kLongWindow = 65536;
// The level in dB of a steady partial at `hz`: the energy of its main lobe in a power
// spectrum of kLongWindow frames.
inline double line_level_db(const std::vector<double>& power, double hz) {
  const int centre = static_cast<int>(std::lround(hz * kLongWindow / kRate));
  double sum = 0;
  for (int k = std::max(0, centre - 3); k <= centre + 3 && k < int(power.size()); ++k) sum += power[k];
  return db(sum);
}

inline std::vector<double> harmonic_levels(const std::vector<float>& x, std::size_t from, double f0, int count) {
  auto power = power_spectrum(x.data() + from, kLongWindow);
  std::vector<double> levels;
  for (int h = 1; h <= count; ++h) levels.push_back(line_level_db(power, f0 * h));
  return levels;
}

// Energy between the harmonics relative to the energy on them, in dB (one long window).
inline double interharmonic_db(const std::vector<float>& x, std::size_t from, double f0) {
  auto power = power_spectrum(x.data() + from, kLongWindow);
  const double spacing = f0 * kLongWindow / kRate;
  double on = 0, off = 0;
  for (std::size_t k = 1; k < power.size() && double(k) < 5000 * kLongWindow / kRate; ++k) {
    const double position = double(k) / spacing;
    const double distance = std::abs(position - std::round(position)) * spacing;
    (distance <= 3 ? on : off) += power[k];
  }
  return db(off / on);
}

// One pitch per 10 ms frame (0 where unvoiced), by the cumulative-mean normalised
// difference with a 0.15 threshold and parabolic refinement; 40 to 1000 Hz. Each frame also
// gives the tracker's strength: the normalised difference at the chosen lag (at the
// smallest over all lags where the frame is unvoiced; 1 for a silent frame), so a frame
// read just under the threshold can be told from a clear one.
inline constexpr double kTrackThreshold = 0.15;
struct TrackFrame {
  double hz = 0;
  double strength = 1;
};
inline std::vector<TrackFrame> pitch_track_frames(const std::vector<float>& x, std::size_t from, std::size_t to) {
  constexpr int kWindow = 2048, kMaxLag = 1200, kMinLag = 48, kStep = 480;
  std::vector<TrackFrame> out;
  std::vector<double> d(kMaxLag + 2);
  for (std::size_t s = from; s + kWindow + kMaxLag + 2 <= to; s += kStep) {
    double energy = 0;
    for (int i = 0; i < kWindow; ++i) energy += double(x[s + i]) * x[s + i];
    if (energy / kWindow < 1e-7) {
      out.push_back({});
      continue;
    }
    double running = 0;
    d[0] = 1;
    for (int tau = 1; tau <= kMaxLag + 1; ++tau) {
      double sum = 0;
      for (int i = 0; i < kWindow; ++i) {
        const double diff = double(x[s + i]) - x[s + i + tau];
        sum += diff * diff;
      }
      running += sum;
      d[tau] = running > 0 ? sum * tau / running : 1;
    }
    int lag = 0;
    for (int tau = kMinLag; tau <= kMaxLag; ++tau) {
      if (d[tau] < kTrackThreshold) {
        while (tau + 1 <= kMaxLag && d[tau + 1] < d[tau]) ++tau;
        lag = tau;
        break;
      }
    }
    if (lag == 0) {
      out.push_back({0, *std::min_element(d.begin() + kMinLag, d.begin() + kMaxLag + 1)});
      continue;
    }
    const double a = d[lag - 1], b = d[lag], c = d[lag + 1];
    const double denominator = a - 2 * b + c;
    const double refined = denominator > 0 ? lag + 0.5 * (a - c) / denominator : lag;
    out.push_back({kRate / refined, b});
  }
  return out;
}

inline std::vector<double> pitch_track(const std::vector<float>& x, std::size_t from, std::size_t to) {
  std::vector<double> out;
  for (const TrackFrame& f : pitch_track_frames(x, from, to)) out.push_back(f.hz);
  return out;
}

inline double cents(double hz, double expected) { return 1200 * std::log2(hz / expected); }

// How many frames of a pitch track are voiced, and how many of those lie within `within`
// cents of `hz`.
struct OnPitch {
  int voiced = 0, close = 0;
};
inline OnPitch frames_on_pitch(const std::vector<double>& track, double hz, double within = 20) {
  OnPitch out;
  for (double f : track) {
    if (f <= 0) continue;
    ++out.voiced;
    if (std::abs(cents(f, hz)) <= within) ++out.close;
  }
  return out;
}

// Two pitch tracks compared over the frames voiced in both: how many there are and the
// largest difference in cents.
struct TrackAgreement {
  int voiced = 0;
  double worst_cents = 0;
};
inline TrackAgreement compare_tracks(const std::vector<double>& track, const std::vector<double>& expected) {
  TrackAgreement out;
  for (std::size_t i = 0; i < track.size() && i < expected.size(); ++i) {
    if (track[i] <= 0 || expected[i] <= 0) continue;
    ++out.voiced;
    out.worst_cents = std::max(out.worst_cents, std::abs(cents(track[i], expected[i])));
  }
  return out;
}

// A smooth spectral envelope per frame: the log power spectrum averaged over a band of
// `smoothing_hz` around each frequency, after each bin is raised to the loudest within
// half a harmonic spacing. Returned in dB on a 50 Hz grid from 100 Hz to 5 kHz.
inline std::vector<double> smooth_envelope_db(const float* x, double f0) {
  constexpr int kLength = 4096;
  auto power = power_spectrum(x, kLength);
  const double bin_hz = kRate / kLength;
  const int reach = std::max(1, int(0.5 * f0 / bin_hz));
  std::vector<double> held(power.size());
  for (int k = 0; k < int(power.size()); ++k) {
    double m = 0;
    for (int j = std::max(0, k - reach); j <= std::min(int(power.size()) - 1, k + reach); ++j) m = std::max(m, power[j]);
    held[k] = db(m + 1e-20);
  }
  std::vector<double> out;
  const int band = std::max(1, int(f0 / bin_hz));
  for (double hz = 100; hz <= 5000; hz += 50) {
    const int centre = int(hz / bin_hz);
    double sum = 0;
    int n = 0;
    for (int k = std::max(0, centre - band); k <= centre + band && k < int(held.size()); ++k, ++n) sum += held[k];
    out.push_back(sum / n);
  }
  return out;
}

// Root-mean-square difference in dB of two envelopes after removing their mean offset
// (a level change is reported apart).
inline double envelope_distance_db(const std::vector<double>& a, const std::vector<double>& b) {
  double mean = 0;
  for (std::size_t i = 0; i < a.size(); ++i) mean += a[i] - b[i];
  mean /= double(a.size());
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i] - mean) * (a[i] - b[i] - mean);
  return std::sqrt(sum / double(a.size()));
}

// Mean over 4096-frame windows (every 2048) in [from, to) of the rms difference in dB of
// the two signals' log power spectra from 50 Hz to 8 kHz, floored 80 dB under each window's peak.
inline double log_spectral_distance_db(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                                       std::size_t to) {
  constexpr int kLength = 4096;
  double total = 0;
  int windows = 0;
  for (std::size_t s = from; s + kLength <= to; s += kLength / 2) {
    auto pa = power_spectrum(a.data() + s, kLength);
    auto pb = power_spectrum(b.data() + s, kLength);
    const double peak = std::max(*std::max_element(pa.begin(), pa.end()), *std::max_element(pb.begin(), pb.end()));
    const double floor = peak * 1e-8 + 1e-20;
    double sum = 0;
    int n = 0;
    for (int k = int(50 * kLength / kRate); k < int(8000 * kLength / kRate); ++k, ++n) {
      const double d = db(pa[k] + floor) - db(pb[k] + floor);
      sum += d * d;
    }
    total += std::sqrt(sum / n);
    ++windows;
  }
  return windows ? total / windows : 0;
}

// The `lo_hz` to `hi_hz` band of a signal (weighting the bins of one transform of it all).
// With a `taper_hz`, each edge rises as half a Hann window over that width centred on it:
// a brick wall's response falls off only as one over the time, so a short burst would leak
// into the milliseconds around it.
inline std::vector<float> band(std::vector<float> x, double lo_hz, double hi_hz, double taper_hz = 0) {
  const std::size_t size = x.size();
  // Padded with silence to a length the transform factors well: one with a large prime
  // factor takes time quadratic in it.
  x.resize(static_cast<std::size_t>(kiss_fftr_next_fast_size_real(static_cast<int>(x.size()))), 0.0f);
  const int n = static_cast<int>(x.size());
  kiss_fftr_cfg forward = kiss_fftr_alloc(n, 0, nullptr, nullptr), inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  kiss_fftr(forward, x.data(), bins.data());
  for (int k = 0; k < n / 2 + 1; ++k) {
    const double hz = double(k) * kRate / n;
    auto edge = [&](double from_edge) {  // 0 outside, 1 inside
      if (taper_hz <= 0) return from_edge >= 0 ? 1.0 : 0.0;
      const double u = std::clamp(from_edge / taper_hz + 0.5, 0.0, 1.0);
      return 0.5 - 0.5 * std::cos(std::numbers::pi * u);
    };
    const float gain = static_cast<float>(edge(hz - lo_hz) * edge(hi_hz - hz));
    bins[k].r *= gain;
    bins[k].i *= gain;
  }
  kiss_fftri(inverse, bins.data(), x.data());
  for (float& v : x) v /= static_cast<float>(n);
  kiss_fftr_free(forward);
  kiss_fftr_free(inverse);
  x.resize(size);
  return x;
}

// The 8 to 20 kHz band of a signal.
inline std::vector<float> high_band(std::vector<float> x) { return band(std::move(x), 8000, 20000); }

inline double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return db(sum / double(to - from));
}

// A hiss (a fricative: white noise with a first difference, so it lies high) that stops dead
// at `end`, a pause of 10 ms, then `voice` with its harmonics under 5 kHz, to the last frame.
// What an output holds in the pause's 8-20 kHz band is the hiss's smeared end.
struct HissThenVoice {
  std::vector<float> mono;
  std::size_t end = 0;

  // The 8-20 kHz level of the input's hiss in its last 10 ms, less that of `out` from 2 ms
  // after the end to 1 ms before the voice, in dB.
  double pause_under_hiss_db(const std::vector<float>& out) const {
    return rms_db(high_band(mono), end - 480, end) - rms_db(high_band(out), end + 96, end + 432);
  }
};

inline HissThenVoice hiss_then_voice(const Voice& voice, std::size_t frames, std::size_t end) {
  HissThenVoice out{std::vector<float>(frames, 0.0f), end};
  std::uint32_t seed = 12345;
  float last = 0;
  for (std::size_t n = end - 12000; n < end; ++n) {
    seed = seed * 1664525u + 1013904223u;
    const float white = static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f;
    out.mono[n] = 0.15f * (white - last);
    last = white;
  }
  const auto voiced = voice.render(frames, 1.0, 0.08, 5000);
  std::copy(voiced.begin() + static_cast<std::ptrdiff_t>(end + 480), voiced.end(),
            out.mono.begin() + static_cast<std::ptrdiff_t>(end + 480));
  return out;
}

// A voice with one click `under_db` under its peak at `at`. Each frame that holds the click
// resets the bins it raises; the voice's harmonics should come through those frames as they
// would without it.
struct VoiceWithClick {
  std::vector<float> mono;
  std::size_t at = 0;

  // The largest change, in dB against the harmonic's own level, of the complex amplitude of
  // each of the first `count` harmonics of `f0` in `out` (this fixture shifted) against
  // `alone` (the voice alone, shifted alike), over 20 ms windows centred 20 to 60 ms either
  // side of the click: there the frames that reset for it overlap, while the click's own
  // energy, which lies within a few ms of it and spreads over the whole band, barely
  // reaches one harmonic's narrow band.
  double harmonic_change_db(const std::vector<float>& out, const std::vector<float>& alone, double f0, int count) const {
    return worst_db(count, [&](int h, std::size_t centre) {
      const auto clean = amplitude(alone, centre, f0 * h);
      return std::abs(amplitude(out, centre, f0 * h) - clean) / std::abs(clean);
    });
  }

  // The loudest trace the click leaves of the voice at its unshifted pitch, in dB against
  // the shifted harmonic's own level: over the same windows as above, the change of `out`
  // against `alone` at each of the first `count` harmonics of `input_f0`, where a voice moved
  // by `ratio` should hold nothing of its own.
  double unshifted_trace_db(const std::vector<float>& out, const std::vector<float>& alone, double input_f0,
                            double ratio, int count) const {
    return worst_db(count, [&](int h, std::size_t centre) {
      const double own = std::abs(amplitude(alone, centre, input_f0 * ratio * h));
      return std::abs(amplitude(out, centre, input_f0 * h) - amplitude(alone, centre, input_f0 * h)) / own;
    });
  }

 private:
  static constexpr int kSpan = 960;  // 20 ms
  // The Hann-windowed complex amplitude of `hz` over the span centred at `centre`.
  static std::complex<double> amplitude(const std::vector<float>& x, std::size_t centre, double hz) {
    std::complex<double> sum = 0;
    for (int i = 0; i < kSpan; ++i) {
      const std::size_t n = centre - kSpan / 2 + static_cast<std::size_t>(i);
      const double w = 0.5 - 0.5 * std::cos(kTwoPi * i / kSpan);
      sum += w * double(x[n]) * std::polar(1.0, -kTwoPi * hz * double(n) / kRate);
    }
    return sum;
  }
  // The largest of `share(h, centre)` over the first `count` harmonics and the windows
  // around the click that leave it out, in dB.
  template <class Share>
  double worst_db(int count, Share&& share) const {
    double worst = 0;
    for (int h = 1; h <= count; ++h)
      for (std::size_t centre = at - 3 * kSpan; centre <= at + 3 * kSpan; centre += kSpan / 10) {
        if (centre + kSpan > at && centre < at + kSpan) continue;
        worst = std::max(worst, share(h, centre));
      }
    return 20 * std::log10(std::max(worst, 1e-15));
  }
};

inline VoiceWithClick voice_with_click(const std::vector<float>& voice, std::size_t at, double under_db) {
  VoiceWithClick out{voice, at};
  float peak = 0;
  for (float v : voice) peak = std::max(peak, std::abs(v));
  out.mono[at] += static_cast<float>(peak * std::pow(10.0, -under_db / 20));
  return out;
}

// A voice with lines halfway between its harmonics, all at one level (`halfway_db` against
// its envelope at DC), as a speaking voice may hold them: above its harmonics in the
// valley between its second and third formants, far under them on the formants. Its third
// formant lies where the line at 9.5 times its pitch lands moved up by `ratio`, over that
// valley: keeping the formants lifts the line from the valley onto the formant, and the lift
// bends between the two harmonics beside it.
struct HalfwayLines {
  double f0 = 0, ratio = 1;
  std::vector<float> mono;

  // How much higher the lines halfway stand against the mean of the two harmonics beside
  // them in `out` (this voice moved by `ratio`) than in the input, at worst, in dB, up to
  // 5 kHz in the output; one long window from `from`.
  double worst_rise_db(const std::vector<float>& out, std::size_t from) const {
    const auto before = power_spectrum(mono.data() + from, kLongWindow);
    const auto after = power_spectrum(out.data() + from, kLongWindow);
    auto halfway = [](const std::vector<double>& power, double pitch, int h) {
      return line_level_db(power, (h + 0.5) * pitch) -
             0.5 * (line_level_db(power, h * pitch) + line_level_db(power, (h + 1) * pitch));
    };
    double worst = -1e9;
    for (int h = 1; (h + 1) * f0 * ratio < 5000; ++h) {
      worst = std::max(worst, halfway(after, f0 * ratio, h) - halfway(before, f0, h));
    }
    return worst;
  }
};

inline HalfwayLines halfway_lines(double f0, double ratio, double halfway_db, std::size_t frames) {
  const double third = 9.5 * f0 * ratio;
  auto bump = [](double hz, double centre, double width) { return std::exp(-0.5 * std::pow((hz - centre) / width, 2)); };
  // dB: the glottal fall, four formants and the valley under the third formant's place.
  auto envelope_db = [&](double hz) {
    return -6 * std::log2(1 + hz / 300) + 20 * bump(hz, 700, 200) + 10 * bump(hz, 1200, 200) + 35 * bump(hz, third, 120) +
           20 * bump(hz, 3700, 250) - 20 * bump(hz, third / ratio, 300);
  };
  HalfwayLines out{f0, ratio, std::vector<float>(frames, 0.0f)};
  for (int j = 1; j * f0 / 2 < 8000; ++j) {
    const double hz = j * f0 / 2;
    const double amplitude = 0.03 * std::pow(10.0, (j % 2 ? halfway_db : envelope_db(hz)) / 20);
    for (std::size_t i = 0; i < frames; ++i) {
      out.mono[i] += static_cast<float>(amplitude * std::sin(kTwoPi * hz * double(i) / kRate + 0.37 * j * j));
    }
  }
  return out;
}


// "pa" syllables: near-silence, a 4 ms high-passed noise burst (the lips' release), 40 ms of
// fading aspiration, then a vowel of `voice` with its harmonics under 5 kHz. A block-long
// window that moves the burst with a voice's phase track spreads it over the whole window,
// most of it into the silence ahead of the burst, where the ear hears it as a pre-echo.
struct Plosives {
  std::vector<float> mono;
  std::vector<std::size_t> bursts, vowels;  // where each burst and each vowel starts
  std::size_t vowel_frames = 0;

  // The 2-12 kHz level of `out` in the 40 to 4 ms before each burst against the 30 ms from
  // the burst on, in dB; the worst over the bursts. The input's own figure is the floor.
  double pre_echo_db(const std::vector<float>& out) const {
    const auto high = band(out, 2000, 12000, 1000);
    double worst = -1e9;
    for (std::size_t b : bursts) {
      worst = std::max(worst, rms_db(high, b - 1920, b - 192) - rms_db(high, b, b + 1440));
    }
    return worst;
  }

  // The pitch of `out` over the vowels, from 20 ms after each starts to its end.
  OnPitch vowels_on_pitch(const std::vector<float>& out, double hz) const {
    OnPitch all;
    for (std::size_t v : vowels) {
      const auto [voiced, close] = frames_on_pitch(pitch_track(out, v + 960, v + vowel_frames), hz);
      all.voiced += voiced;
      all.close += close;
    }
    return all;
  }
};

// A stop's burst and its aspiration added to `mono` at `at`: a second difference of white noise
// (it rises 12 dB per octave, so it lies high), `burst` samples at `burst_level`, then
// `aspiration` samples decaying from `aspiration_level`.
template <class White>
void add_stop_burst(std::vector<float>& mono, std::size_t at, std::size_t burst, std::size_t aspiration,
                    double burst_level, double aspiration_level, White& white) {
  float last = 0, before_last = 0;
  for (std::size_t n = 0; n < burst + aspiration; ++n) {
    const float w = white();
    const float hiss = w - 2 * last + before_last;
    before_last = last;
    last = w;
    const double level = n < burst ? burst_level : aspiration_level * std::exp(-3.0 * double(n - burst) / aspiration);
    mono[at + n] += static_cast<float>(level * hiss);
  }
}

inline Plosives plosives(const Voice& voice, int syllables) {
  constexpr std::size_t kSilence = 14400, kBurst = 192, kAspiration = 1920, kVowel = 14400;
  constexpr std::size_t kSyllable = kSilence + kBurst + kAspiration + kVowel;
  Plosives out{std::vector<float>(kSyllable * static_cast<std::size_t>(syllables) + kSilence, 0.0f), {}, {}, kVowel};
  std::uint32_t seed = 2024;
  auto white = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f;
  };
  // The room's floor, some 75 dB under the burst.
  for (float& v : out.mono) v = 1e-4f * white();
  const auto vowel = voice.render(kVowel, 1.0, 0.08, 5000);
  for (int s = 0; s < syllables; ++s) {
    const std::size_t burst = kSilence + kSyllable * static_cast<std::size_t>(s);
    out.bursts.push_back(burst);
    add_stop_burst(out.mono, burst, kBurst, kAspiration, 0.25, 0.03, white);
    const std::size_t onset = burst + kBurst + kAspiration;
    out.vowels.push_back(onset);
    for (std::size_t n = 0; n < kVowel; ++n) {
      // 10 ms in and out, as a vowel starts and ends.
      const double fade = std::min({1.0, double(n) / 480, double(kVowel - n) / 480});
      out.mono[onset + n] += static_cast<float>(fade * vowel[n]);
    }
  }
  return out;
}

// Words that start abruptly after near-silence: each a vowel reaching its full level within
// 1 ms, its harmonics up to `top_hz`, as a recorded word's onset, over a white noise `noise`
// in amplitude (the default a quiet room's floor; a louder one fills the top of the band, as a
// noisy room does). `bursts` and `vowels` both hold the onsets.
inline Plosives word_onsets(const Voice& voice, int words, float noise = 1e-4f, double top_hz = 0.45 * kRate) {
  constexpr std::size_t kSilence = 12000, kWord = 14400, kRise = 48;
  Plosives out{std::vector<float>((kSilence + kWord) * static_cast<std::size_t>(words) + kSilence, 0.0f), {}, {}, kWord};
  std::uint32_t seed = 7;
  auto white = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f;
  };
  for (float& v : out.mono) v = noise * white();
  const auto vowel = voice.render(kWord, 1.0, 0.08, top_hz);
  for (int w = 0; w < words; ++w) {
    const std::size_t onset = kSilence + (kSilence + kWord) * static_cast<std::size_t>(w);
    out.bursts.push_back(onset);
    out.vowels.push_back(onset);
    for (std::size_t n = 0; n < kWord; ++n) {
      const double fade = std::min({1.0, double(n) / kRise, double(kWord - n) / 480});
      out.mono[onset + n] += static_cast<float>(fade * vowel[n]);
    }
  }
  return out;
}

// Bursts after a voice's reverberant tail in a noisy room: a vowel of `voice` with its
// harmonics under 2 kHz (a room damps the top) dies away 60 dB in 300 ms from 16 dB under
// its level; 100 ms into that tail a 4 ms burst of noise band-limited to 2-10 kHz (a stop's
// release) and 40 ms of its fading aspiration; all over a white noise that fills the top of
// the band, so the burst barely raises the third difference. The tail's low harmonics
// outweigh the burst in plain power (the burst's 10 ms hold 1.5 to 1.9 times the mean of the
// 32 ms before it), while its upper band stands 20 dB over the tail's. `bursts` holds the
// bursts, `vowels` the vowels.
inline Plosives bursts_after_tails(const Voice& voice, int syllables) {
  constexpr std::size_t kVowel = 14400, kTail = 4800, kBurst = 192, kAspiration = 1920, kLead = 12000;
  constexpr std::size_t kSyllable = kVowel + kTail + kBurst + kAspiration;
  Plosives out{std::vector<float>(kLead + kSyllable * static_cast<std::size_t>(syllables) + 2 * kLead, 0.0f), {}, {},
               kVowel};
  std::vector<float> hiss(out.mono.size(), 0.0f);
  std::uint32_t seed = 99;
  auto white = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f;
  };
  const auto vowel = voice.render(kVowel + kTail, 1.0, 0.08, 2000);
  for (int s = 0; s < syllables; ++s) {
    const std::size_t start = kLead + kSyllable * static_cast<std::size_t>(s);
    out.vowels.push_back(start);
    for (std::size_t n = 0; n < kVowel + kTail; ++n) {
      const double level = n < kVowel ? std::min(1.0, double(n) / 480)
                                      : std::pow(10.0, (-16.0 - 60.0 * double(n - kVowel) / 14400) / 20);
      out.mono[start + n] += static_cast<float>(level * vowel[n]);
    }
    if (s + 1 == syllables) break;
    const std::size_t burst = start + kVowel + kTail;
    out.bursts.push_back(burst);
    for (std::size_t n = 0; n < kBurst + kAspiration; ++n) {
      const double level = n < kBurst ? 1.0 : 0.12 * std::exp(-3.0 * double(n - kBurst) / kAspiration);
      hiss[burst + n] = static_cast<float>(level * white());
    }
  }
  hiss = band(hiss, 2000, 10000, 500);
  double burst_power = 0;
  for (std::size_t n = 0; n < kBurst; ++n) burst_power += double(hiss[out.bursts[0] + n]) * hiss[out.bursts[0] + n];
  // The burst at 0.015 rms, the room's noise at 0.003 in amplitude.
  const double gain = 0.015 / std::sqrt(burst_power / kBurst);
  for (std::size_t i = 0; i < out.mono.size(); ++i) out.mono[i] += static_cast<float>(gain * hiss[i] + 0.003 * white());
  return out;
}

// The loudest trace of a voice at its unshifted pitch between `first` and `end`, in dB
// against the shifted harmonic's own level: over 20 ms windows inside that span, the change of
// `out` (a fixture shifted) against `shifted_alone` (the same voice without what the fixture
// adds, shifted alike) at each of the first `count` harmonics of `input_f0`, where a voice moved
// by `ratio` holds nothing of its own.
inline double unshifted_trace_db(const std::vector<float>& out, const std::vector<float>& shifted_alone,
                                 double input_f0, double ratio, int count, std::size_t first, std::size_t end) {
  constexpr std::size_t kSpan = 960;
  auto amplitude = [](const std::vector<float>& x, std::size_t from, double hz) {
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < kSpan; ++i) {
      const double w = 0.5 - 0.5 * std::cos(kTwoPi * double(i) / kSpan);
      sum += w * double(x[from + i]) * std::polar(1.0, -kTwoPi * hz * double(from + i) / kRate);
    }
    return sum;
  };
  double worst = 1e-15;
  for (int h = 1; h <= count; ++h) {
    for (std::size_t from = first; from + kSpan <= end; from += kSpan / 8) {
      const double own = std::abs(amplitude(shifted_alone, from, input_f0 * ratio * h));
      const auto change = amplitude(out, from, input_f0 * h) - amplitude(shifted_alone, from, input_f0 * h);
      worst = std::max(worst, std::abs(change) / own);
    }
  }
  return 20 * std::log10(worst);
}

// A voice that runs into a plosive's burst: it sounds up to `at` and stops there, where a
// burst of hiss (4 ms of the first difference of a white noise) starts with 40 ms of its
// fading aspiration, as a vowel runs into a stop's release. `alone` is the same voice
// without the burst.
struct VoiceIntoBurst {
  std::vector<float> mono, alone;
  std::size_t at = 0;

  // The loudest trace of the voice at its unshifted pitch ahead of the burst (see
  // unshifted_trace_db), over windows that end 5 to 50 ms before it. The burst's hiss is a
  // first difference, far under the voice at its first harmonics.
  double unshifted_trace_db(const std::vector<float>& out, const std::vector<float>& shifted_alone, double input_f0,
                            double ratio, int count) const {
    return stretch::quality::unshifted_trace_db(out, shifted_alone, input_f0, ratio, count, at - 2400, at - 240);
  }
};

inline VoiceIntoBurst voice_into_burst(const Voice& voice, std::size_t frames, std::size_t at) {
  constexpr std::size_t kBurst = 192, kAspiration = 1920;
  VoiceIntoBurst out{voice.render(frames, 1.0), {}, at};
  std::fill(out.mono.begin() + static_cast<std::ptrdiff_t>(at), out.mono.end(), 0.0f);
  out.alone = out.mono;
  std::uint32_t seed = 11;
  float last = 0;
  for (std::size_t n = 0; n < kBurst + kAspiration; ++n) {
    seed = seed * 1664525u + 1013904223u;
    const float white = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
    const float hiss = white - last;
    last = white;
    const double level = n < kBurst ? 0.25 : 0.03 * std::exp(-3.0 * double(n - kBurst) / kAspiration);
    out.mono[at + n] += static_cast<float>(level * hiss);
  }
  return out;
}

// A voice that runs into a fricative: it goes on past `at`, fading by 8.7 dB every 30 ms, under
// a steady hiss (2 to 10 kHz, as loud as the voice at `at`) that starts there and lasts, as a
// vowel runs into an "s". `alone` is the same voice without the hiss.
struct VoiceIntoHiss {
  std::vector<float> mono, alone;
  std::size_t at = 0;

  // The loudest trace of the voice at its unshifted pitch from 20 ms before the hiss to 60 ms
  // after it (see unshifted_trace_db). The hiss lies far above those harmonics.
  double unshifted_trace_db(const std::vector<float>& out, const std::vector<float>& shifted_alone, double input_f0,
                            double ratio, int count) const {
    return stretch::quality::unshifted_trace_db(out, shifted_alone, input_f0, ratio, count, at - 960, at + 2880);
  }

};

inline VoiceIntoHiss voice_into_hiss(const Voice& voice, std::size_t frames, std::size_t at) {
  constexpr double kFade = 1440;  // frames per neper of the voice's fade
  VoiceIntoHiss out{voice.render(frames, 1.0), {}, at};
  double voice_power = 0;
  for (std::size_t n = at - 960; n < at; ++n) voice_power += double(out.mono[n]) * out.mono[n];
  for (std::size_t n = at; n < frames; ++n) out.mono[n] *= static_cast<float>(std::exp(-double(n - at) / kFade));
  out.alone = out.mono;
  std::uint32_t seed = 5;
  std::vector<float> hiss(frames, 0.0f);
  for (std::size_t n = at; n < frames; ++n) {
    seed = seed * 1664525u + 1013904223u;
    hiss[n] = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
  }
  hiss = band(hiss, 2000, 10000, 500);
  double hiss_power = 0;
  for (std::size_t n = at + 960; n < at + 1920; ++n) hiss_power += double(hiss[n]) * hiss[n];
  const double gain = std::sqrt(voice_power / std::max(hiss_power, 1e-30));
  for (std::size_t n = at; n < frames; ++n) out.mono[n] += static_cast<float>(gain * hiss[n]);
  return out;
}

}  // namespace stretch::quality
