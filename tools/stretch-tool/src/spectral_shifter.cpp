// Frame layout: every `interval` frames fed, the last `block` frames of each channel are
// windowed and transformed; the resynthesised block is overlap-added into an accumulator
// aligned with that same block, whose oldest `interval` frames are then complete and are
// played out during the next `interval` frames fed. So every frame leaves exactly `block`
// frames after it entered. Phases are kept in double: a hop's phase advance in the upper
// bins is thousands of radians, where float rounding alone would smear the tone.
#include "spectral_shifter.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

namespace stretch {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Power floor before the logarithm: silence gives a flat envelope instead of -inf.
constexpr float kPowerFloor = 1e-24f;
// Bins more than 70 dB under the frame's loudest do not shape the envelope.
constexpr float kRelativeFloor = 1e-7f;
// The envelope holds each bin at the loudest within this share of the voice's harmonic
// spacing. Half a spacing would just bridge the valleys at the reference pitch itself; a
// speaking voice rises well above its median, and any valley left open ripples the envelope
// at the voice's own period, which the output's harmonics then take on (every second one
// cut, and a tracker hears the octave above or below). Three quarters keep them filled up
// to one and a half times the reference pitch.
constexpr double kHoldShare = 0.75;
// The lifter's taper reaches zero at this multiple of the voice's period. With the valleys
// filled the held spectrum's step pattern is shallow, so the taper can pass a fifth of it
// and keep a formant about as narrow as a harmonic spacing near its full height.
constexpr double kLifterShare = 1.4;
// Onsets: the input's short-time energy of its third difference (a high band: a voice's
// strong low harmonics barely reach it, a click does), summed over channels, in steps of
// kOnsetStep frames, against the mean of the kOnsetSpan steps before it.
constexpr int kOnsetStep = 48;
constexpr int kOnsetSpan = 32;
constexpr float kOnsetRise = 30.0f;
constexpr float kOnsetFloor = 1e-7f;
// An onset is a click (impulsive) when the kOnsetTail steps after it carry on average under
// a kOnsetFall-th of its own step's energy; otherwise it starts a sound that lasts.
constexpr int kOnsetTail = 4;
constexpr float kOnsetFall = 4.0f;
// Frames whose window weighs a click above this reset the bins the click raised.
constexpr float kOnsetWeight = 0.05f;
// The start of a lasting sound (a plosive's burst): in every frame whose window holds it, a
// bin whose power per unit of the window's weight in the kBurstSpan frames from its step on
// is kBurstRise times that of the window before the span is the start's. It is the start's
// whole when the window after the span is under kAfterShare of the span's (the noise that
// follows a burst, its aspiration, is far under it, a voice's harmonics as they go on are
// well above; up to 12 dB above left a burst's aspiration to the regions' move). Above
// kEndSplit, where a voice's harmonics are weak, it shares the bin: the span's part of it is
// the start's.
constexpr int kBurstSpan = 480;
constexpr float kBurstRise = 2.0f;
constexpr float kAfterShare = 0.125f;
constexpr char kWholeBurst = 1, kPartBurst = 2;
// The end of a noise (a fricative running into a pause): a step whose energy falls under a
// kOnsetRise-th of the mean of the kOffsetSpan steps before it (longer than a low voice's
// period, whose pulses leave quiet steps between them), the steps after it (up to
// kOffsetTail) staying there on average. Only a sound whose high band holds at least
// kNoiseShare of its plain energy counts: a voice's holds far less, and its end keeps its
// harmonics' tracks.
constexpr int kOffsetSpan = 16;
constexpr int kOffsetTail = 8;
constexpr float kNoiseShare = 0.01f;
// At an end, the bins above this frequency (cycles per frame, 3 kHz at 48 kHz) whose energy
// lies before it keep the input's own bins; below it a voice's harmonics carry on.
constexpr double kEndSplit = 3000.0 / 48000.0;
// A peak sounded before an onset when the last frame held at least a kBinRise-th of its
// power; it keeps its track through the onset when it also stands kBinRise above the
// floor between the harmonics.
constexpr float kBinRise = 30.0f;
// In a frame a click resets, a bin of a kept peak's region whose power rose by less than
// this over the last frame is the voice's, not the click's.
constexpr float kSteadyRise = 2.0f;
// Moved with the formants kept otherwise, a peak within kHalfwayReach of a harmonic
// spacing from halfway between two harmonics of the frame's own pitch takes at most the mean
// gain of those two harmonics. The frame's pitch is its loudest peak within kPitchReach times
// the reference pitch either way. Any reach from 0.05 to 0.25 took a high voice's octave
// errors at +5 semitones to the input's own (0.03 did not); the narrowest kept most of the
// envelope and the most frames within 20 cents (measured on speech).
constexpr double kHalfwayReach = 0.05;
constexpr double kPitchReach = 1.5;
// Moved down by kShapedReach semitones or more with the formants kept otherwise, the output's
// first formants take their excitation from an octave or so higher, from the input's valley
// between its formants, where breath and a voice's own subharmonic lines stand nearly as
// high as its harmonics; the envelopes' ratio lifted them with the harmonics, and a pitch
// tracker found the moved voice barely periodic or heard its period doubled (recorded
// English an octave down: 1.1 % of the voiced frames an octave off; Mandarin speaker 3:
// 6.2 %). So a peak landing under kOffTop (cycles per frame, 2 kHz at 48 kHz) at least
// kOffHarmonic of a harmonic spacing from every harmonic of the frame's own pitch, whose
// power changed over the last hop by more than kUnsteady (breath does, a harmonic barely),
// takes at most the mean gain of the two harmonics beside it less kOffCut (natural log of
// magnitude, 6 dB). The power it loses goes to the other peaks landing within kLossBand
// output harmonic spacings of it, by at most kMostBoost (power, 12 dB), so the formants keep
// their level and shape (the envelope distance on recorded English 2.28 dB against 2.26;
// applied over the whole band, 2.39). Both now stay on pitch (English none an octave off,
// Mandarin 4.5 %), as does the espeak-ng female voice (3.2 % before, none now).
constexpr double kOffTop = 2000.0 / 48000.0;
constexpr double kOffHarmonic = 0.15;
constexpr float kUnsteady = 0.7f;
constexpr float kOffCut = 0.69f;
constexpr double kLossBand = 2.0;
constexpr double kMostBoost = 16.0;
// The mean of sin^2(2 pi d / N) over a frame weighted by the squared Hann window (5/12):
// the first-order fractional shift's gain at offset d from the centre is
// sqrt(1 + (rest sin(2 pi d / N))^2).
constexpr float kTiltShare = 0.42f;
// A partial halfway between two peaks at most kInterleavedApart bins apart lies within two
// bins of their main lobes; it is a peak of its own when it stands no more than
// kInterleavedUnder (power, 15 dB) under the weaker of the two: a Hann window's first side
// lobe is 31 dB under its peak, and a room's noise between a voice's harmonics often stands
// within 20 dB of them (at 20 dB, recorded English in a noisy reverberant room moved up 5
// semitones lost a frame on pitch; a creaky voice's partials at half its pitch stood 10 dB
// or so under its harmonics).
constexpr int kInterleavedApart = 8;
constexpr float kInterleavedUnder = 0.03f;
// A Hann window's main lobe: two bins either side of a peak.
constexpr int kMainLobe = 2;
// Used when no fundamental is known: about 220 Hz at 48 kHz, safe for most speaking voices.
constexpr double kDefaultBase = 220.0 / 48000.0;
// Block lengths: the longest parts the harmonics of a voice down to about 50 Hz; a higher
// voice's block holds kBlockPeriods of its periods (kRisingPeriods when it moves up, and
// kRisingShapedPeriods when its formants are kept otherwise; moved down by less than
// kShapedReach semitones with its formants kept otherwise, a voice from kHighVoice up keeps
// the longest), in steps
// of kBlockStep frames, and never less than kShortestBlock (the onset rule needs its 33
// steps of 1 ms before the newest hop).
constexpr int kLongestBlock = 5760;
constexpr int kShortestBlock = 2400;
constexpr int kBlockStep = 480;
constexpr double kBlockPeriods = 12.0;
constexpr double kRisingPeriods = 6.0;
constexpr double kRisingShapedPeriods = 5.0;
constexpr float kShapedReach = 8.0f;
constexpr double kHighVoice = 210.0 / 48000.0;
// Before an onset that follows a quiet stretch: the short block (10 ms, parting 100 Hz bins:
// enough for the quiet and the onset's edge, far too few for a voice's harmonics), the band
// it takes over (from kSplitLow to kSplitHigh in Hz, the crossover), and when: from as far
// ahead as the long block spreads the onset (a kFineRamp crossfade in) to the onset itself
// (a kFineFall crossfade out). From the onset on, the long block's rules hold the onset in
// place and keep its level. Such an onset is a kSwitchRise rise of the third difference's
// energy (as for the onsets above) or of the first difference's (a voice's onset over a
// steady noise that fills the top of the band, a room's), the kSwitchSpan frames from it on
// holding kQuietRise times the plain power of the kOnsetSpan steps before it (a voice's own
// onset after a pause, a burst after a stop's closure; a click inside a voice raises the
// plain power far less, and there the voice masks what the long block spreads), kSwitchApart
// frames apart. In a reverberant room a burst after a voiced sound raises the plain power
// far less than after a pause: the tail's low harmonics outweigh it, while its upper band
// stands 20 dB over the tail's. Recorded there, such bursts raised it 1.6 to 1.9 times, and
// with twice required the long block spread them ahead of themselves (up to 7 dB over the
// input's own figure).
constexpr int kFineBlock = 480;
constexpr double kSplitLow = 700.0, kSplitHigh = 1400.0;
constexpr int kFineRamp = 480;
constexpr int kFineFall = 240;
constexpr float kSwitchRise = 8.0f;
constexpr int kSwitchSpan = 480;
constexpr float kQuietRise = 1.3f;
constexpr int kSwitchApart = 480;
// The short block always takes the kQuietKeep frames before such an onset, and a quiet
// stretch before it moves its start only when that takes kLeastMove frames or more off it.
constexpr int kQuietKeep = 1920;
constexpr int kLeastMove = 1440;
// Moved up, a rise inside a sounding voice whose pulses swell or sharpen is no such onset: its
// first period repeats the period before it (the first difference's normalised correlation
// reaches kRepeat at a lag within an octave of the reference period, and from kShortestPeriod
// to kLongestPeriod frames, 500 down to 50 Hz), where a burst's noise does not. Such a rise does
// not switch the short block in, but it holds it on while an onset after near-silence
// (kClearRise times the plain power of the kOnsetSpan steps before it) is yet to be played: a
// voice that starts out of silence swells over its first periods, and handed back to the long
// block on one of them, its start spread over the silence (on speech up to 27 dB more
// pre-echo before a word). Moved down, the rule cost frames on pitch (measured on speech).
constexpr double kRepeat = 0.8;
constexpr int kShortestPeriod = 96;
constexpr int kLongestPeriod = 960;
constexpr float kClearRise = 10.0f;

// out[k] = max of in[k - reach .. k + reach], in O(size) with a monotonic queue.
void running_max(const std::vector<float>& in, int reach, std::vector<float>& out) {
  const int size = static_cast<int>(in.size());
  std::vector<int> queue(size);
  int head = 0, tail = 0;
  int next = 0;
  for (int k = 0; k < size; ++k) {
    for (; next < size && next <= k + reach; ++next) {
      while (tail > head && in[queue[tail - 1]] <= in[next]) --tail;
      queue[tail++] = next;
    }
    while (queue[head] < k - reach) ++head;
    out[k] = in[queue[head]];
  }
}

// The offset from a moved peak's input bin that the bin at offset d from its output bin takes,
// in a region narrowed by `ratio`: the main lobe as it is (a steady partial's own shape),
// the bins beyond it from 1 / ratio times as far out.
int source_offset(int d, double ratio) {
  if (std::abs(d) <= kMainLobe) return d;
  const int far = kMainLobe + static_cast<int>(std::lround((std::abs(d) - kMainLobe) / ratio));
  return d < 0 ? -far : far;
}

double wrap_phase(double x) { return x - kTwoPi * std::nearbyint(x / kTwoPi); }

struct FftDeleter {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftPtr = std::unique_ptr<kiss_fftr_state, FftDeleter>;

}  // namespace

struct SpectralShifter::State {
  int channels = 0, block = 0, interval = 0, bins = 0;
  double ratio = 1.0;           // frequency ratio of the transposition
  double formant_factor = 1.0;  // frequency ratio of the formant shift
  double base = 0.0;
  int fill = 0;  // frames fed since the last analysis

  FftPtr forward, inverse;
  std::vector<float> window;
  float synthesis_scale = 0;
  std::vector<double> bin_advance;  // expected phase advance per hop of each bin, wrapped

  std::vector<std::vector<float>> history, accumulator, ready;
  // With a band split: per output bin, the share of it in the high band (empty: no split).
  // A shifter that renders only the high band (`high_only`) synthesises that share alone; one
  // that renders both keeps the high band's own overlap-add beside the whole one.
  std::vector<float> high_share;
  bool high_only = false;
  bool passing = false;  // this frame gives the input back unmoved
  std::vector<std::vector<float>> high_accumulator, high_ready;
  struct Fresh {
    int at;       // where the onset starts in the window
    int from;     // where the short block's crossfade in may start at the earliest
    bool voiced;  // a voice's own rise: its first period repeats the one before
    bool clear;   // an onset after near-silence (kClearRise)
  };
  std::vector<Fresh> fresh;  // the onsets that switch the short block in, found this frame
  std::vector<std::vector<kiss_fft_cpx>> spectrum, output;
  std::vector<float> time, cepstrum, total, held;
  std::vector<float> part_signal;  // a stretch of the summed first difference around a rise
  std::vector<float> landed;  // power of the strongest moved bin on each output bin
  // Moved down an octave or so: per band of output bins, the gain the steady peaks landing
  // there take for the power the unsteady ones lose (empty: none).
  std::vector<float> boost;
  std::vector<double> band_full, band_held, band_free;
  std::vector<float> caps;  // per peak: its unsteady cap (infinite: none)
  std::vector<float> lifter;  // tapered lifter with the inverse transform's scale
  std::vector<float> log_envelope, target_envelope;  // natural log of magnitude
  std::vector<kiss_fft_cpx> cepstrum_spectrum;
  // Phases of the channel sum: this frame's, the last frame's, and the output's per bin.
  std::vector<double> phase, previous_phase, synthesis_phase, next_phase;
  std::vector<int> peaks;
  bool interleaved = false;  // this frame's peaks hold the lines halfway between close peaks
  struct Onset {
    int at;        // position in the current window
    float energy;  // its step's energy (an end's: the mean of the steps before it)
  };
  std::vector<Onset> onsets;  // detected onsets in the current window
  std::vector<Onset> ends;    // detected ends of a noise in the current window
  std::vector<float> last_total;  // the last frame's mean power
  std::vector<char> raised;       // per input bin: this frame resets it
  std::vector<char> owned;        // per output bin: a kept peak's bin landed on it
  std::vector<char> burst;        // per bin: none, or the start's whole (kWholeBurst) or its part
  std::vector<int> starts;        // the lasting starts this frame's window holds
  std::vector<kiss_fft_cpx> part, later;  // one channel's spectra of a start's span, and after it
  std::vector<float> burst_power, before_power, after_power;  // per bin: a start's span and either side
  std::vector<float> before_reach;  // per bin: the loudest before the span within the span's resolution
  std::vector<double> weights;    // the running sum of the window's square
  std::vector<std::vector<kiss_fft_cpx>> parts;  // per channel: the starts' spans' spectra
  struct Lock {
    int at;           // the kept peak's output bin
    int shift;        // whole bins its lobe moved
    double rotation;  // the phase turn its lobe took
    int lo, hi;       // its region's output bins
    float half_rest, tilt_gain;  // its fractional shift and that shift's gain correction
    bool rescaled;               // its region beyond the main lobe was narrowed by the ratio
  };
  std::vector<Lock> locks;  // the kept peaks of a reset frame, by output bin
  bool reset = false;             // some bins of this frame take the input's phases
  bool ending = false;            // only the end of a noise resets this frame
  bool clicking = false;          // a click resets this frame
  bool bursting = false;          // some bins of this frame are a lasting sound's start

  // One frame, in order: spectra and phases, envelopes (only when something moves),
  // peaks, the moved spectrum, and its overlap-add.
  void run_frame();
  void detect_onsets();
  double repeats_period(int at);
  void analyse();
  void compute_envelopes();
  void find_peaks(bool shaping);
  void move_peak_regions(bool shaping);
  // The end (exclusive) of peak i's region: see move_peak_regions.
  int region_end(std::size_t i) const;
  double phase_deviation(int p) const;
  double true_bin(int p) const;
  double frame_pitch() const;
  float halfway_gain(double bin, double pitch) const;
  float unsteady_gain(int p, double bin, double pitch) const;
  void share_unsteady_loss(double pitch, double band);
  void mark_raised_bins();
  void mark_ended_bins();
  void mark_burst_bins();
  void keep_burst_bins(bool shaping);
  void reset_bin(int t, bool shaping);
  bool lock_bin(int t, int i0, std::size_t near, bool shaping);
  // Input bin k of channel c shifted by a fraction of a bin: X[k] + half_rest * (X[k+1] -
  // X[k-1]), the first-order shift a moved region's bins take (the band's edges as they are).
  std::complex<float> shifted_bin(int c, int k, float half_rest) const {
    kiss_fft_cpx x = spectrum[c][k];
    if (k >= 1 && k + 1 < bins) {
      const kiss_fft_cpx up = spectrum[c][k + 1], down = spectrum[c][k - 1];
      x.r += half_rest * (up.r - down.r);
      x.i += half_rest * (up.i - down.i);
    }
    return {x.r, x.i};
  }
  // The formant gain (natural log) of input bin k moved onto output bin t: the output's
  // envelope there over the input's at the source.
  float formant_gain(int t, int k) const { return target_envelope[t] - log_envelope[k]; }
  void synthesise();
};

int block_for_voice(float base, float transpose_semitones, float formant_semitones) {
  // Moved down with the formants kept otherwise than the pitch, the output's formants take
  // their excitation from higher up the input's band, between the input's formants, where a
  // voice's weaker components (noise, a subharmonic halfway between the harmonics) can match
  // its harmonics. Moved down by less than kShapedReach semitones, those regions land under
  // the output's first formants, and with a shorter block, which follows them frame by
  // frame, a tracker hears the octave below in whole vowels (measured on a high voice at -5
  // semitones: 7 % of the voiced frames against 2 % with the longest block), so such a
  // voice keeps the longest. Further down, the longest block blurs a high voice's glides
  // and short voiced stretches (the moved voice drifts off its pitch, or reads unvoiced) and
  // its envelope lags the vowels: there twelve periods did better (measured from -9 to -12).
  // A lower voice's harmonics lie closer, and there the longest block cost more than it won:
  // it blurred the glides and the short voiced stretches of speech (recorded English at
  // 190 Hz moved down 5 semitones: 90 % of the voiced frames within 20 cents against 97 %
  // with twelve periods, no octave errors either way), so only a voice from kHighVoice up
  // keeps the longest.
  const bool shaped = formant_semitones != transpose_semitones;
  const bool near_down = shaped && transpose_semitones < 0 && transpose_semitones > -kShapedReach;
  if (!(base > 0) || (near_down && base >= kHighVoice)) return kLongestBlock;
  // Moved up, the output's harmonics take their excitation from lower in the input's band,
  // where the harmonics stand clear of the noise between them; there twelve periods of a low
  // voice blur its glides and a short voiced stretch's pitch, and the level drifts where
  // overlapping frames disagree on it. Six periods still part the harmonics; with the
  // formants kept otherwise the envelope must also follow the vowels, which five do better.
  double periods = kBlockPeriods;
  if (transpose_semitones > 0) periods = shaped ? kRisingShapedPeriods : kRisingPeriods;
  // Moved down so, a voice gets at least twelve periods: a low one whose twelve periods fall
  // just short of the longest block keeps the longest, where a click inside it leaves its
  // harmonics on their tracks.
  const double exact = periods / (base * kBlockStep);
  const double steps = near_down ? std::ceil(exact) : std::round(exact);
  return static_cast<int>(std::clamp(steps * kBlockStep, double(kShortestBlock), double(kLongestBlock)));
}

SpectralShifter::SpectralShifter() : state_(std::make_unique<State>()) {}
SpectralShifter::~SpectralShifter() = default;

// The short block's shifter, run only around onsets and late by the long block's latency
// less its own (so its output lines up with the long one's without a delay line, and the
// long block's onset detection, a block ahead, can start it in time), the input it reads
// from, and the onsets that switch its high band in.
struct SpectralShifter::Fine {
  std::unique_ptr<State> state;           // none while no onset is near
  std::vector<std::vector<float>> input;  // per channel: a ring of the last `block` frames fed
  std::int64_t fed = 0;                   // positions fed, as the latency counts them
  std::int64_t since = 0;                 // the first input position it gives the shift of
  struct Switch {
    std::int64_t from, at;  // where its high band starts to take over, and the onset
    bool clear;             // the onset follows near-silence (kClearRise)
  };
  std::deque<Switch> onsets;
};

namespace {

// The high band's share of a bin of a `block`-frame transform: none under kSplitLow, all
// above kSplitHigh, a raised cosine between.
std::vector<float> high_shares(int block) {
  std::vector<float> shares(block / 2 + 1);
  for (int k = 0; k < static_cast<int>(shares.size()); ++k) {
    const double hz = double(k) / block * 48000.0;
    const double x = std::clamp((hz - kSplitLow) / (kSplitHigh - kSplitLow), 0.0, 1.0);
    shares[k] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x));
  }
  return shares;
}

// A position's slot in a ring of `size` frames; positions before the first fed land on slots
// still silent.
int ring_at(std::int64_t at, int size) { return static_cast<int>(((at % size) + size) % size); }

// The high band's weight of the short block at `at` (an input position) for a switch:
// rising over kFineRamp from its start, falling over kFineFall to its onset, none from the
// onset on.
double fine_weight(std::int64_t at, std::int64_t from, std::int64_t onset) {
  if (at < from || at >= onset) return 0.0;
  auto ramp = [](double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0)); };
  return std::min(ramp(double(at - from) / kFineRamp), ramp(double(onset - at) / kFineFall));
}

}  // namespace

std::unique_ptr<SpectralShifter::State> SpectralShifter::make_state(int channels, int block, int interval) {
  auto s = std::make_unique<State>();
  s->channels = channels;
  s->block = block;
  s->interval = interval;
  s->bins = block / 2 + 1;
  s->forward.reset(kiss_fftr_alloc(block, 0, nullptr, nullptr));
  s->inverse.reset(kiss_fftr_alloc(block, 1, nullptr, nullptr));
  if (!s->forward || !s->inverse) throw std::bad_alloc();

  s->window.resize(block);
  for (int n = 0; n < block; ++n) {
    s->window[n] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * n / block));
  }
  // Analysis and synthesis both window, so the overlapped squares must add up to one;
  // the unscaled inverse transform adds a factor of `block`.
  double overlap = 0;
  for (int n = 0; n < block; n += interval) overlap += double(s->window[n]) * s->window[n];
  s->synthesis_scale = static_cast<float>(1.0 / (overlap * block));

  s->bin_advance.resize(s->bins);
  for (int k = 0; k < s->bins; ++k) {
    s->bin_advance[k] = wrap_phase(kTwoPi * double((std::int64_t(k) * interval) % block) / block);
  }

  auto per_channel = [&](auto& v, std::size_t size) {
    v.assign(channels, {});
    for (auto& c : v) c.assign(size, {});
  };
  per_channel(s->history, block);
  per_channel(s->accumulator, block);
  per_channel(s->ready, interval);
  per_channel(s->spectrum, s->bins);
  per_channel(s->output, s->bins);
  per_channel(s->parts, s->bins);
  s->time.assign(block, 0);
  s->cepstrum.assign(block, 0);
  s->cepstrum_spectrum.assign(s->bins, {});
  for (auto* v : {&s->log_envelope, &s->held, &s->landed, &s->target_envelope, &s->total}) v->assign(s->bins, 0);
  for (auto* v : {&s->phase, &s->previous_phase, &s->synthesis_phase, &s->next_phase}) v->assign(s->bins, 0);
  s->peaks.reserve(s->bins);
  s->last_total.assign(s->bins, 0.0f);
  s->raised.assign(s->bins, 0);
  s->owned.assign(s->bins, 0);
  s->burst.assign(s->bins, 0);
  s->part.assign(s->bins, {});
  s->later.assign(s->bins, {});
  for (auto* v : {&s->burst_power, &s->before_power, &s->after_power, &s->before_reach}) v->assign(s->bins, 0);
  return s;
}

void SpectralShifter::configure(int channels, int block, int interval) {
  assert(channels > 0 && block > 0 && block % 2 == 0 && interval > 0);
  assert(block % interval == 0 && block / interval >= 4);
  auto s = make_state(channels, block, interval);
  s->ratio = state_->ratio;
  s->formant_factor = state_->formant_factor;
  s->base = state_->base;
  fine_.reset();
  // A block long enough to part a voice's harmonics spreads an onset over its window, up to
  // a block ahead of it: ahead of an onset after a quiet stretch the high band, where a
  // word's onset or a burst stands over the quiet, comes from a short block instead, which
  // holds the onset within a few milliseconds. The low band, the voice's harmonics, keeps the
  // long block throughout.
  if (block >= 4 * kFineBlock) {
    fine_ = std::make_unique<Fine>();
    fine_->input.assign(channels, std::vector<float>(block, 0.0f));
    s->high_share = high_shares(block);
    s->high_accumulator.assign(channels, std::vector<float>(block, 0.0f));
    s->high_ready.assign(channels, std::vector<float>(interval, 0.0f));
  }
  state_ = std::move(s);
}

void SpectralShifter::set_transpose_semitones(float semitones) { state_->ratio = std::exp2(semitones / 12.0); }
void SpectralShifter::set_formant_semitones(float semitones) { state_->formant_factor = std::exp2(semitones / 12.0); }
void SpectralShifter::set_formant_base(float cycles_per_frame) { state_->base = std::max(0.0f, cycles_per_frame); }

int SpectralShifter::input_latency() const { return state_->block / 2; }
int SpectralShifter::output_latency() const { return state_->block - state_->block / 2; }

void SpectralShifter::seek(std::span<const float* const> inputs, int frames) { feed(inputs, {}, frames); }

void SpectralShifter::process(std::span<const float* const> inputs, std::span<float* const> outputs, int frames) {
  feed(inputs, outputs, frames);
}

void SpectralShifter::feed(std::span<const float* const> inputs, std::span<float* const> outputs, int frames) {
  State& s = *state_;
  assert(static_cast<int>(inputs.size()) == s.channels);
  assert(outputs.empty() || static_cast<int>(outputs.size()) == s.channels);
  const int N = s.block;
  int done = 0;
  while (done < frames) {
    int step = std::min(frames - done, s.interval - s.fill);
    State* f = fine_ ? fine_->state.get() : nullptr;
    if (f) step = std::min(step, f->interval - f->fill);
    const int tail = N - s.interval + s.fill;
    for (int c = 0; c < s.channels; ++c) {
      std::copy_n(inputs[c] + done, step, s.history[c].begin() + tail);
      if (!outputs.empty()) std::copy_n(s.ready[c].begin() + s.fill, step, outputs[c] + done);
    }
    if (fine_) {
      Fine& fine = *fine_;
      // Output position p is the shifted input of p - block; the short block, fed the input of
      // p - block + kFineBlock, gives that same input's shift. The ring is read before this
      // step's input overwrites its oldest frames.
      const std::int64_t first = fine.fed - N;
      if (f) {
        const int fine_tail = f->block - f->interval + f->fill;
        for (int c = 0; c < s.channels; ++c) {
          for (int i = 0; i < step; ++i) f->history[c][fine_tail + i] = fine.input[c][ring_at(first + kFineBlock + i, N)];
          for (int i = 0; i < step && !outputs.empty(); ++i) {
            double weight = 0;
            for (const Fine::Switch& o : fine.onsets) {
              weight = std::max(weight, fine_weight(first + i, o.from, o.at));
            }
            if (weight > 0) {
              outputs[c][done + i] += static_cast<float>(weight) * (f->ready[c][f->fill + i] - s.high_ready[c][s.fill + i]);
            }
          }
        }
        f->fill += step;
        if (f->fill == f->interval) {
          // A frame whose window holds the onset gives its input back unmoved: moved, the
          // onset spread over the window, up to 10 ms ahead of it, where the long block's
          // rules (a burst kept in place) had left the quiet clean.
          const std::int64_t end = first + kFineBlock + step;
          f->passing = std::any_of(fine.onsets.begin(), fine.onsets.end(),
                                   [&](const Fine::Switch& o) { return o.at >= end - kFineBlock && o.at < end; });
          f->run_frame();
          f->fill = 0;
        }
      }
      for (int c = 0; c < s.channels; ++c) {
        for (int i = 0; i < step; ++i) fine.input[c][ring_at(fine.fed + i, N)] = inputs[c][done + i];
      }
      fine.fed += step;
      while (!fine.onsets.empty() && fine.onsets.front().at <= fine.fed - N) fine.onsets.pop_front();
      if (fine.onsets.empty()) fine.state.reset();
    }
    s.fill += step;
    done += step;
    if (s.fill == s.interval) {
      s.run_frame();
      s.fill = 0;
      if (fine_ && s.ratio != 1.0) {
        for (const State::Fresh& o : s.fresh) {
          // A voice's own rise only holds the short block through after an onset out of
          // near-silence that is yet to be played.
          const auto& pending = fine_->onsets;
          if (o.voiced && std::none_of(pending.begin(), pending.end(), [](const Fine::Switch& w) { return w.clear; })) {
            continue;
          }
          switch_at(fine_->fed - N + o.at, fine_->fed - N + o.from, o.clear && !o.voiced);
        }
      }
    }
  }
}

void SpectralShifter::switch_at(std::int64_t onset, std::int64_t earliest, bool clear) {
  Fine& fine = *fine_;
  const State& s = *state_;
  const int N = s.block;
  // The short block's next input is that of fed - block + kFineBlock, whose shift it gives
  // for the output of fed, the first not played yet. Started now, it is first given the
  // block of input before that, its own latency; the frames that hold that first output
  // begin with it, and the crossfade in is under way before they hold the input whole.
  if (!fine.state) {
    fine.state = make_state(s.channels, kFineBlock, kFineBlock / 4);
    State& f = *fine.state;
    f.high_share = high_shares(kFineBlock);
    f.high_only = true;
    f.ratio = s.ratio;
    f.formant_factor = s.formant_factor;
    f.base = s.base;
    fine.since = fine.fed - N;
    for (std::int64_t at = fine.since; at < fine.since + kFineBlock; at += f.interval) {
      for (int c = 0; c < s.channels; ++c) {
        for (int i = 0; i < f.interval; ++i) f.history[c][f.block - f.interval + i] = fine.input[c][ring_at(at + i, N)];
      }
      f.run_frame();
    }
  }
  // The long block spreads an onset at most as far ahead as the window before its newest hop
  // reaches; a loud sound before the quiet ahead of the onset keeps the long block (`earliest`).
  fine.onsets.push_back({std::max({onset - (N - s.interval), earliest, fine.since}), onset, clear});
}

void SpectralShifter::State::run_frame() {
  // The envelope is divided out and put back only when the formants move otherwise than
  // the pitch: moved with it (or neither moving) the warp cancels at every peak, and between
  // the peaks it would only tilt the valleys by the envelope's slope.
  const bool shaping = formant_factor != ratio;
  detect_onsets();
  analyse();
  if (passing) {
    // The input's own spectrum, its phase track going on from it.
    for (int c = 0; c < channels; ++c) std::copy(spectrum[c].begin(), spectrum[c].end(), output[c].begin());
    std::copy(phase.begin(), phase.end(), synthesis_phase.begin());
    std::swap(previous_phase, phase);
    synthesise();
    std::swap(last_total, total);
    return;
  }
  if (shaping) compute_envelopes();
  find_peaks(shaping);
  if (ending) {
    mark_ended_bins();
  } else if (reset) {
    mark_raised_bins();
  }
  if (bursting) mark_burst_bins();
  move_peak_regions(shaping);
  synthesise();
  std::swap(last_total, total);
}

void SpectralShifter::State::detect_onsets() {
  State& s = *this;
  const int N = s.block, H = s.interval;
  // The window moved on by one hop: known onsets sit a hop earlier in it.
  for (auto* list : {&s.onsets, &s.ends}) {
    for (Onset& o : *list) o.at -= H;
    std::erase_if(*list, [](const Onset& o) { return o.at < 0; });
  }
  // A transient (a click, a plosive) is as long as a few frames of input, but the window is
  // long enough for the lowest voices: moved with the steady phase track it would be spread
  // over the whole window, most of it ahead of the event. The bins it raises take the
  // input's own phases instead, which put the event back where it was.
  auto step_energy = [&](int start) {
    float sum = 0;
    for (const auto& h : s.history) {
      for (int n = std::max(start, 3); n < start + kOnsetStep; ++n) {
        const float d = h[n] - 3 * h[n - 1] + 3 * h[n - 2] - h[n - 3];
        sum += d * d;
      }
    }
    return sum;
  };
  auto step_power = [&](int start) {
    float sum = 0;
    for (const auto& h : s.history) {
      for (int n = start; n < start + kOnsetStep; ++n) sum += h[n] * h[n];
    }
    return sum;
  };
  const int first = N - H;
  s.reset = false;
  s.ending = false;
  s.bursting = false;
  s.starts.clear();
  s.fresh.clear();
  // A block too short to hold the background span before its newest hop finds none.
  if (first - (kOnsetSpan + 1) * kOnsetStep < 0) return;
  // The first difference's energy: a gentler high band, where a voice's onset stands over a
  // steady noise that fills the top of the band.
  auto step_slope = [&](int start) {
    float sum = 0;
    for (const auto& h : s.history) {
      for (int n = std::max(start, 1); n < start + kOnsetStep; ++n) sum += (h[n] - h[n - 1]) * (h[n] - h[n - 1]);
    }
    return sum;
  };
  float background = 0, recent = 0, slopes = 0;
  for (int j = 1; j <= kOnsetSpan; ++j) background += step_energy(first - j * kOnsetStep);
  for (int j = 1; j <= kOnsetSpan; ++j) slopes += step_slope(first - j * kOnsetStep);
  for (int j = 1; j <= kOffsetSpan; ++j) recent += step_energy(first - j * kOnsetStep);
  for (int start = first; start + kOnsetStep <= N; start += kOnsetStep) {
    const float e = step_energy(start);
    const float mean = background / kOnsetSpan;
    if (e > kOnsetFloor && e > kOnsetRise * mean &&
        (s.onsets.empty() || s.onsets.back().at < start - kOnsetSpan * kOnsetStep)) {
      s.onsets.push_back({start + kOnsetStep / 2, e});
    }
    const float slope = step_slope(start);
    const bool rise = (e > kOnsetFloor && e > kSwitchRise * mean) ||
                      (slope > kOnsetFloor && slope * kOnsetSpan > kSwitchRise * slopes);
    if (rise && (s.fresh.empty() || s.fresh.back().at < start - kSwitchApart)) {
      float quiet = 0, loud = 0;
      for (int j = 1; j <= kOnsetSpan; ++j) quiet += step_power(start - j * kOnsetStep);
      int steps = 0;
      for (int at = start; at + kOnsetStep <= std::min(N, start + kSwitchSpan); at += kOnsetStep, ++steps) {
        loud += step_power(at);
      }
      if (loud * kOnsetSpan > kQuietRise * quiet * steps) {
        // Where a sound stood as loud in the upper band as the onset before the quiet that
        // precedes it (a vowel that stops in a stop's closure), it masks what the long block
        // spreads of the onset, and the short block, too short to part a voice's harmonics,
        // took that voice's upper band: its last frames came out barely periodic (on speech
        // moved down 3.5 semitones with the formants kept, the last voiced frames before a
        // "k" read unvoiced and the last one 28 cents sharp). So the short block is fully in
        // from the quiet's start on (its crossfade ending there), but always over the
        // kQuietKeep frames before the onset, where the long block spread the onset over a
        // fading voice (the pre-echo before speech's bursts 1 to 5 dB higher), and only when
        // that takes at least kLeastMove frames off its reach: a smaller step only moved the
        // crossfade within the voice (on speech it cost a frame on pitch and won none).
        float onset_slope = 0;
        for (int at = start; at + kOnsetStep <= std::min(N, start + kSwitchSpan); at += kOnsetStep) {
          onset_slope += step_slope(at);
        }
        auto loud_step = [&](int at) { return step_slope(at) * static_cast<float>(steps) >= onset_slope; };
        int from = std::max(0, start - (N - H));
        int at = start - kOnsetStep;
        while (at >= from && loud_step(at)) at -= kOnsetStep;  // the onset's own rise
        for (; at >= from; at -= kOnsetStep) {
          if (!loud_step(at)) continue;
          const int quiet_from = std::min(at + kOnsetStep - kFineRamp, start - kQuietKeep);
          if (quiet_from - from >= kLeastMove) from = quiet_from;
          break;
        }
        const bool voiced = s.ratio > 1.0 && s.repeats_period(start) >= kRepeat;
        s.fresh.push_back({start, from, voiced, loud * kOnsetSpan > kClearRise * quiet * steps});
      }
    }
    // A noise's end. Its window would smear the noise over the pause after it (up to half a
    // block), where a pitch tracker then reads the next voiced frames off their pitch.
    const float before = recent / kOffsetSpan;
    if (before > kOnsetFloor && e * kOnsetRise < before &&
        (s.ends.empty() || s.ends.back().at < start - kOffsetSpan * kOnsetStep)) {
      float power = 0;
      for (int j = 1; j <= kOffsetSpan; ++j) power += step_power(start - j * kOnsetStep);
      if (recent >= kNoiseShare * power) s.ends.push_back({start + kOnsetStep / 2, before});
    }
    // Slide the background spans by one step.
    background += e - step_energy(start - kOnsetSpan * kOnsetStep);
    slopes += slope - step_slope(start - kOnsetSpan * kOnsetStep);
    recent += e - step_energy(start - kOffsetSpan * kOnsetStep);
  }
  // A fall the sound comes back from (a gap between two of its bursts) is no end.
  std::erase_if(s.ends, [&](const Onset& o) {
    const int step = o.at - kOnsetStep / 2;
    float tail = 0;
    int steps = 0;
    for (int j = 0; j < kOffsetTail && step + (j + 1) * kOnsetStep <= N; ++j, ++steps) {
      tail += step_energy(step + j * kOnsetStep);
    }
    return tail * kOnsetRise >= o.energy * static_cast<float>(steps);
  });
  // Without a transposition the phases already follow the input's.
  if (s.ratio == 1.0) return;
  bool any_click = false;
  for (const Onset& o : s.onsets) {
    // A click is reset in every frame that weighs it; the start of a lasting sound keeps the
    // bins it raised in place in every frame that holds it, and the voice keeps its track.
    // Until its tail is in the window an onset counts as a click.
    const int step = o.at - kOnsetStep / 2;
    float tail = 0;
    int steps = 0;
    for (int j = 1; j <= kOnsetTail && step + (j + 1) * kOnsetStep <= N; ++j, ++steps) {
      tail += step_energy(step + j * kOnsetStep);
    }
    const bool click = steps < kOnsetTail || tail < o.energy * kOnsetTail / kOnsetFall;
    if (click && s.window[o.at] > kOnsetWeight) any_click = true;
    // At the window's end, where a click is not reset, an onset whose tail is still to come
    // keeps its bins in place all the same: a burst's first milliseconds there, moved, were
    // spread over the whole window, up to a block ahead of it.
    if (!click || (steps < kOnsetTail && s.window[o.at] <= kOnsetWeight)) s.starts.push_back(o.at - kOnsetStep / 2);
  }
  s.bursting = !s.starts.empty();
  // The longest block holds the next syllable as well, and there the rule cost more frames
  // than it won (measured on speech): ends are kept for the shorter blocks.
  bool any_end = false;
  if (N < kLongestBlock) {
    for (const Onset& o : s.ends) any_end = any_end || s.window[o.at] > kOnsetWeight;
  }
  // A burst's frames keep its bins in place, ends within it included; the end's own reset
  // (which finds an output bin's source through the ratio) moved the bins a burst shares
  // with the aspiration after it, and the burst's end came out ahead of it.
  if (s.bursting) any_end = false;
  s.reset = any_click || any_end;
  s.clicking = any_click;
  s.ending = any_end && !any_click;
}

double SpectralShifter::State::repeats_period(int at) {
  State& s = *this;
  const int N = s.block;
  // The channels' summed first difference, from a longest period and one frame before the
  // rise to the window's end: a voice's pulses stand out in it as they do in the rise.
  const int first = std::max(1, at - kLongestPeriod);
  const int size = N - first;
  part_signal.resize(size);
  for (int n = first; n < N; ++n) {
    float d = 0;
    for (const auto& h : s.history) d += h[n] - h[n - 1];
    part_signal[n - first] = d;
  }
  // The rise's first period (what the window holds of it) against the period before it,
  // at the lag where they agree best.
  const float* x = part_signal.data() + (at - first);
  const int held = N - at;
  const double period = 1.0 / (s.base > 0 ? s.base : kDefaultBase);
  const int shortest = std::max(kShortestPeriod, static_cast<int>(period / 2));
  const int longest = std::min({kLongestPeriod, at - first, static_cast<int>(std::ceil(2 * period))});
  double best = 0;
  for (int lag = shortest; lag <= longest; ++lag) {
    const int length = std::min(lag, held);
    double ab = 0, aa = 0, bb = 0;
    for (int n = 0; n < length; ++n) {
      const double a = x[n], b = x[n - lag];
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

void SpectralShifter::State::analyse() {
  State& s = *this;
  const int C = s.channels, N = s.block, K = s.bins;
  // Analysis: each channel's spectrum; the channel sum carries the shared phase track and
  // the mean power finds the peaks, so both channels move together.
  for (int c = 0; c < C; ++c) {
    for (int n = 0; n < N; ++n) s.time[n] = s.history[c][n] * s.window[n];
    kiss_fftr(s.forward.get(), s.time.data(), s.spectrum[c].data());
  }
  for (int k = 0; k < K; ++k) {
    float re = 0, im = 0, power = 0;
    for (int c = 0; c < C; ++c) {
      const kiss_fft_cpx x = s.spectrum[c][k];
      re += x.r;
      im += x.i;
      power += x.r * x.r + x.i * x.i;
    }
    s.phase[k] = std::atan2(im, re);
    s.total[k] = power / C;
  }
}

void SpectralShifter::State::find_peaks(bool shaping) {
  State& s = *this;
  const int K = s.bins;
  // Peaks: louder than the two bins below, at least as loud as the two above. The first
  // bin of the loudest value always qualifies, so any sound has one.
  s.peaks.clear();
  for (int k = 0; k < K; ++k) {
    const float m = s.total[k];
    if (m <= 0) continue;
    if (k >= 1 && !(m > s.total[k - 1])) continue;
    if (k >= 2 && !(m > s.total[k - 2])) continue;
    if (k + 1 < K && m < s.total[k + 1]) continue;
    if (k + 2 < K && m < s.total[k + 2]) continue;
    s.peaks.push_back(k);
  }
  // Only a voice moved up with its formants gets them (and its regions keep each peak's
  // lobe core, see move_peak_regions). Moved down, the block holds twelve periods or more and
  // a voice's harmonics mostly stand further apart; with the formants kept otherwise, lines
  // halfway between the harmonics are held under them by their own rule below. There the
  // extra peaks cost frames on pitch on speech (the espeak-ng female voice moved down 5
  // semitones with its formants kept: 99.0 % within 20 cents, 96.4 % with them). A frame a
  // click or a noise's end resets keeps the peaks above alone: the transient tops the bins
  // either side of it anywhere between the harmonics, and a voice's harmonics keep their
  // tracks through it by those peaks' lobes (with the lines halfway taken there too, a voice
  // kept a copy of itself at its unshifted pitch around a click inside it, up to 7 dB over
  // what `stretch_shift_quality_test` allows).
  s.interleaved = s.ratio > 1.0 && !shaping && !s.reset;
  if (!s.interleaved) return;
  // A creaky voice's period doubles (every other pulse weaker): its partials at half its
  // pitch lie halfway between its harmonics. Where the harmonics stand closer than
  // kInterleavedApart bins, such a partial lies under two bins from their lobes and never
  // tops the bins two away, which their lobes fill; taken into a harmonic's region, it moved
  // with the harmonic's shift instead of its own, off the middle between the moved harmonics,
  // and the output lost the subharmonic the input's pitch track reads (recorded Mandarin moved
  // up 5 semitones with its formants: its creaky frames an octave high). So a bin within a
  // bin of halfway between two such peaks that tops the bin either side of it, and stands no
  // more than kInterleavedUnder under the weaker of them (well above what their side lobes
  // leave there), is a peak as well.
  const std::size_t found = s.peaks.size();
  for (std::size_t i = 0; i + 1 < found; ++i) {
    const int lo = s.peaks[i], hi = s.peaks[i + 1];
    if (hi - lo > kInterleavedApart || hi - lo < 4) continue;
    const float least = kInterleavedUnder * std::min(s.total[lo], s.total[hi]);
    int best = -1;
    for (int k = (lo + hi - 1) / 2; k <= (lo + hi + 2) / 2; ++k) {
      if (k <= lo + 1 || k >= hi - 1) continue;
      const float m = s.total[k];
      if (m > s.total[k - 1] && m >= s.total[k + 1] && m >= least && (best < 0 || m > s.total[best])) best = k;
    }
    if (best >= 0) s.peaks.push_back(best);
  }
  if (s.peaks.size() > found) std::sort(s.peaks.begin(), s.peaks.end());
}

void SpectralShifter::State::move_peak_regions(bool shaping) {
  State& s = *this;
  const int C = s.channels, N = s.block, H = s.interval, K = s.bins;
  // Each peak owns the bins down to the quietest bin between it and its neighbours; in a
  // frame whose peaks hold the lines halfway between close peaks, always the bin either side
  // of it as well (its lobe's core: such a line's lobe edge is often quieter than the bins a
  // louder neighbour's lobe fills, and given to that neighbour it moved with the neighbour's
  // shift, a piece of the line off its own frequency). The
  // region moves as one piece by the peak's frequency change and is turned by one phase
  // rotation, so the lobe keeps its shape and inner phase relations (identity phase
  // locking); the peak's phase advances at its true frequency times the ratio.
  for (int c = 0; c < C; ++c) std::fill(s.output[c].begin(), s.output[c].end(), kiss_fft_cpx{0, 0});
  std::copy(s.synthesis_phase.begin(), s.synthesis_phase.end(), s.next_phase.begin());
  std::fill(s.landed.begin(), s.landed.end(), 0.0f);
  if (s.reset) std::fill(s.owned.begin(), s.owned.end(), 0);
  s.locks.clear();
  const double pitch = shaping && s.ratio != 1.0 ? s.frame_pitch() : 0.0;
  const double band = std::max(1.0, kLossBand * pitch * s.ratio);
  s.share_unsteady_loss(pitch, band);
  int region_start = 0;
  for (std::size_t i = 0; i < s.peaks.size(); ++i) {
    const int p = s.peaks[i];
    const int region_end = s.region_end(i);
    const double deviation = s.phase_deviation(p);
    const double true_bin = s.true_bin(p);
    const int shift = static_cast<int>(std::lround((s.ratio - 1.0) * true_bin));
    const int q = p + shift;
    if (q >= 0 && q < K) {
      double advance;
      if (s.ratio == 1.0) {
        advance = s.bin_advance[p] + deviation;
      } else {
        const double cycles = s.ratio * double(p) * H / N;
        advance = kTwoPi * (cycles - std::floor(cycles)) + s.ratio * deviation;
      }
      const double peak_phase = wrap_phase(s.synthesis_phase[q] + advance);
      const double rotation = peak_phase - s.phase[p];
      const std::complex<float> turn = std::polar(1.0f, static_cast<float>(rotation));
      // The region moves by whole bins, but its peak should land `rest` bins (up to half a
      // bin either way) beyond: left so, each frame would hold the partial at a frequency
      // its phase track does not advance at, and overlapping frames would partly cancel
      // (up to 0.8 dB at half a bin). A first-order shift of the spectrum by `rest`,
      // X[k] + rest * (X[k+1] - X[k-1]) / 2 for a Hann window's alternating lobe phases,
      // tilts each frame's phase across its span to match; the factor undoes the small
      // gain that tilt adds away from the frame's centre.
      const float half_rest = static_cast<float>(0.5 * ((s.ratio - 1.0) * true_bin - shift));
      const float tilt_gain = 1.0f / std::sqrt(1.0f + 4 * kTiltShare * half_rest * half_rest);
      int lo = std::max(region_start, -shift);
      int hi = std::min(region_end, K - shift);
      float narrow_gain = 1.0f;
      // Moved down with the formants kept, an output harmonic takes its bins from a higher
      // input harmonic, whose glide within the block spreads it over more bins (each
      // harmonic by its own share of the glide): moved as it was, a region kept that spread
      // in Hz, too wide by the inverse of the ratio for the output harmonic, and filled the
      // valleys between the output's closer harmonics (a high voice with a vibrato, moved
      // down 5 semitones: voiced in 157 frames where the ideal output is voiced in 181). So
      // beyond the main lobe a region is narrowed by the ratio: each output bin takes the
      // input bin 1 / ratio times as far from the peak, turned by half a turn per bin of
      // difference (a Hann lobe alternates in sign from bin to bin), and the region's gain
      // keeps its power. Moved down by kShapedReach semitones or more, where the block is
      // shorter, it left a click inside a voice's harmonics off their tracks, so there the
      // regions move as they are.
      const bool rescale = shaping && s.ratio < 1.0 && s.ratio > std::exp2(-kShapedReach / 12.0);
      auto source_of = [&](int d) { return rescale ? source_offset(d, s.ratio) : d; };
      int dlo = lo - p, dhi = hi - 1 - p;
      if (rescale) {
        auto back = [&](int d) {
          if (std::abs(d) <= kMainLobe) return d;
          const int near = kMainLobe + static_cast<int>(std::lround((std::abs(d) - kMainLobe) * s.ratio));
          return d < 0 ? -near : near;
        };
        dlo = back(dlo);
        dhi = back(dhi);
        while (p + source_of(dlo) < lo) ++dlo;
        while (p + source_of(dhi) >= hi) --dhi;
        double all = 0, kept = 0;
        for (int k = lo; k < hi; ++k) all += s.total[k];
        for (int d = dlo; d <= dhi; ++d) kept += s.total[p + source_of(d)];
        if (kept > 0) narrow_gain = static_cast<float>(std::sqrt(all / kept));
      }
      if (s.reset && !s.ending && !s.raised[p]) {
        const int from = rescale ? q + dlo : region_start + shift, to = rescale ? q + dhi + 1 : region_end + shift;
        s.locks.push_back({q, shift, rotation, from, to, half_rest, tilt_gain * narrow_gain, rescale});
      }
      const float unsteady = pitch > 0 ? s.unsteady_gain(p, true_bin, pitch) : std::numeric_limits<float>::infinity();
      const float most = pitch > 0 ? std::min(s.halfway_gain(true_bin, pitch), unsteady)
                                   : std::numeric_limits<float>::infinity();
      const bool boosted = !s.boost.empty() && !std::isfinite(unsteady);
      for (int d = dlo; d <= dhi; ++d) {
        const int k = p + source_of(d);
        if (k < lo || k >= hi) continue;
        if (s.reset && s.raised[k]) continue;   // taken by the reset below
        if (s.bursting && s.burst[k] == kWholeBurst) continue;  // the burst's, kept in place below
        const int t = p + d + shift;
        float level = shaping ? std::exp(std::min(most, s.formant_gain(t, k))) : 1.0f;
        if (boosted) level *= s.boost[static_cast<std::size_t>(t / band)];
        const float sign = ((source_of(d) - d) & 1) ? -1.0f : 1.0f;
        const std::complex<float> gain = turn * (sign * level * tilt_gain * narrow_gain);
        for (int c = 0; c < C; ++c) {
          const std::complex<float> y = s.shifted_bin(c, k, half_rest) * gain;
          s.output[c][t].r += y.real();
          s.output[c][t].i += y.imag();
        }
        // Moved down, regions overlap: a bin keeps the phase of the strongest part that
        // lands on it, so a peak's phase is never overwritten by a neighbour's skirt (the
        // next frame continues each peak from the phase stored at its bin).
        const float strength = s.total[k] * level * level;
        s.owned[t] = 1;
        if (strength >= s.landed[t]) {
          s.landed[t] = strength;
          s.next_phase[t] = wrap_phase(s.phase[k] + rotation + (sign < 0 ? std::numbers::pi : 0.0));
        }
      }
    }
    region_start = region_end;
  }
  std::swap(s.synthesis_phase, s.next_phase);
  if (s.reset) {
    std::size_t near = 0;
    for (int t = 0; t < K; ++t) {
      const double at = t / s.ratio < K - 1 ? t / s.ratio : t;
      int i0 = std::min(static_cast<int>(std::lround(at)), K - 1);
      while (near + 1 < s.locks.size() && std::abs(s.locks[near + 1].at - t) <= std::abs(s.locks[near].at - t)) ++near;
      // A narrowed region's bin comes from its own source bin.
      if (!s.locks.empty() && s.locks[near].rescaled && t >= s.locks[near].lo && t < s.locks[near].hi) {
        const Lock& lock = s.locks[near];
        i0 = std::clamp(lock.at - lock.shift + source_offset(t - lock.at, s.ratio), 0, K - 1);
      }
      if (!s.raised[i0]) continue;
      if (!lock_bin(t, i0, near, shaping)) reset_bin(t, shaping);
    }
  }
  if (s.bursting) s.keep_burst_bins(shaping);
  std::swap(s.previous_phase, s.phase);
}

int SpectralShifter::State::region_end(std::size_t i) const {
  if (i + 1 >= peaks.size()) return bins;
  const int p = peaks[i], next = peaks[i + 1];
  // Two bins apart, the bin between them is the only one to part them.
  const bool cores = interleaved && next - p >= 3;
  const int from = cores ? p + 2 : p + 1, to = cores ? next - 1 : next;
  int end = from;
  for (int k = from; k < to; ++k) {
    if (total[k] < total[end]) end = k;
  }
  return end;
}

double SpectralShifter::State::phase_deviation(int p) const {
  // How far bin p's phase advanced over the hop beyond its own frequency's advance.
  return wrap_phase(phase[p] - previous_phase[p] - bin_advance[p]);
}

double SpectralShifter::State::true_bin(int p) const {
  // The peak's frequency in bins from its phase advance over the hop.
  return p + phase_deviation(p) * block / (kTwoPi * interval);
}

double SpectralShifter::State::frame_pitch() const {
  // A speaking voice's loudest partial near its reference pitch is its fundamental; none
  // there (0) leaves the gains as the envelopes give them.
  const double reference = (base > 0 ? base : kDefaultBase) * block;
  float loudest = 0;
  double pitch = 0;
  for (int p : peaks) {
    const double bin = true_bin(p);
    if (bin < reference / kPitchReach || bin > reference * kPitchReach || !(total[p] > loudest)) continue;
    loudest = total[p];
    pitch = bin;
  }
  return pitch > 2 ? pitch : 0.0;
}

float SpectralShifter::State::halfway_gain(double bin, double pitch) const {
  // Moved up with the formants kept, the output's formants take their excitation from lower
  // in the input's band, from between its formants, where a voice's weaker components can
  // match its harmonics: a speaking voice may hold lines halfway between its harmonics
  // (measured on a high voice: 3 to 11 dB above the harmonics beside them there). Such a line
  // lands halfway between the output's harmonics, a component at twice the period. Where a
  // formant of the output sits over a valley of the input, the envelopes' ratio bends
  // between two harmonics, and a line halfway took more gain than the harmonics beside it
  // (40 dB against 29 and 38): it came out 10 to 16 dB above them, and a pitch tracker heard
  // the octave below inside vowels (that voice moved up 5 semitones). So it takes at most
  // their mean gain (in dB), which on an even slope of the envelopes is its own. Moved down,
  // the output's formants take their excitation from higher in the input's band, and the
  // same bend lifted such lines there (a high voice at -5 semitones: octave errors in 1.7 %
  // of the voiced frames, none with the cap), so the cap holds both ways.
  const double at = bin / pitch;
  const double below = std::floor(at);
  if (below < 1 || std::abs(at - below - 0.5) > kHalfwayReach) return std::numeric_limits<float>::infinity();
  auto gain_at = [&](double source) {
    const int k = std::clamp(static_cast<int>(std::lround(source)), 0, bins - 1);
    const int t = std::clamp(static_cast<int>(std::lround(source * ratio)), 0, bins - 1);
    return formant_gain(t, k);
  };
  return 0.5f * (gain_at(below * pitch) + gain_at((below + 1) * pitch));
}

float SpectralShifter::State::unsteady_gain(int p, double bin, double pitch) const {
  // See kOffHarmonic: breath between a voice's harmonics, moved down into the output's
  // first formants, takes less than the harmonics beside it.
  if (ratio > std::exp2(-kShapedReach / 12.0)) return std::numeric_limits<float>::infinity();
  const double at = bin / pitch;
  const double below = std::floor(at);
  if (below < 1 || std::min(at - below, below + 1 - at) < kOffHarmonic) return std::numeric_limits<float>::infinity();
  if (bin * ratio > kOffTop * block) return std::numeric_limits<float>::infinity();
  const float louder = std::max(total[p], last_total[p]);
  if (!(louder > 0) || std::min(total[p], last_total[p]) >= kUnsteady * louder) {
    return std::numeric_limits<float>::infinity();
  }
  auto gain_at = [&](double source) {
    const int k = std::clamp(static_cast<int>(std::lround(source)), 0, bins - 1);
    const int t = std::clamp(static_cast<int>(std::lround(source * ratio)), 0, bins - 1);
    return formant_gain(t, k);
  };
  return 0.5f * (gain_at(below * pitch) + gain_at((below + 1) * pitch)) - kOffCut;
}

void SpectralShifter::State::share_unsteady_loss(double pitch, double band) {
  // Before the move: per band of output bins, the power the regions would bring there, the
  // part the unsteady peaks keep under their cap and the steady peaks' part; the steady ones
  // then take the rest, so the band keeps its power (as the regions move below, by whole
  // bins; the bins a reset or a burst takes are left in).
  boost.clear();
  if (!(pitch > 0) || ratio > std::exp2(-kShapedReach / 12.0)) return;
  const std::size_t bands = static_cast<std::size_t>(bins / band) + 2;
  band_full.assign(bands, 0.0);
  band_held.assign(bands, 0.0);
  band_free.assign(bands, 0.0);
  // Only the bands a capped region reaches change, and only the regions landing in them
  // count (the regions above kOffTop, most of the band, are not looked at).
  caps.resize(peaks.size());
  int reach = 0;  // output bins from here on lie in bands no capped region reaches
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double bin = true_bin(peaks[i]);
    caps[i] = unsteady_gain(peaks[i], bin, pitch);
    if (std::isfinite(caps[i])) {
      const int shift = static_cast<int>(std::lround((ratio - 1.0) * bin));
      const int last = std::min(region_end(i), bins - shift) + shift - 1;
      reach = std::max(reach, static_cast<int>(std::ceil((std::floor(last / band) + 1) * band)));
    }
  }
  int start = 0;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const int p = peaks[i];
    const int end = region_end(i);
    const double bin = true_bin(p);
    const int shift = static_cast<int>(std::lround((ratio - 1.0) * bin));
    const int lo = std::max(start, -shift), hi = std::min({end, bins - shift, reach - shift});
    start = end;
    if (lo >= hi) continue;
    const float most = halfway_gain(bin, pitch);
    const float cap = caps[i];
    for (int k = lo; k < hi; ++k) {
      const float gain = std::min(most, formant_gain(k + shift, k));
      const double power = total[k] * std::exp(2.0 * gain);
      const std::size_t b = static_cast<std::size_t>((k + shift) / band);
      band_full[b] += power;
      if (std::isfinite(cap)) {
        band_held[b] += total[k] * std::exp(2.0 * std::min(gain, cap));
      } else {
        band_free[b] += power;
      }
    }
  }
  boost.assign(bands, 1.0f);
  for (std::size_t b = 0; b < bands; ++b) {
    if (band_free[b] > 0) {
      boost[b] = static_cast<float>(std::sqrt(std::clamp((band_full[b] - band_held[b]) / band_free[b], 1.0, kMostBoost)));
    }
  }
}

void SpectralShifter::State::mark_raised_bins() {
  State& s = *this;
  const int N = s.block, K = s.bins;
  // Every bin is reset but the main lobes (two bins a side in a Hann window) of the peaks
  // that sounded in the last frame already (not risen by kBinRise since) and still stand
  // kBinRise above the floor between the harmonics, which a transient fills: a voice
  // keeps its harmonics' tracks, the transient takes the rest.
  std::fill(s.raised.begin(), s.raised.end(), 1);
  const double base = s.base > 0 ? s.base : kDefaultBase;
  const int reach = std::max(1, static_cast<int>(0.5 * base * N));
  for (int k = 0; k < K; ++k) s.held[k] = -s.total[k];
  running_max(s.held, reach, s.landed);  // minus the floor, in `landed` until the move
  const auto& last = s.last_total;
  for (int p : s.peaks) {
    float before = 0;
    for (int k = std::max(0, p - 1); k <= std::min(K - 1, p + 1); ++k) before = std::max(before, last[k]);
    if (before * kBinRise < s.total[p]) continue;       // a new peak: the onset's own
    if (s.total[p] < kBinRise * -s.landed[p]) continue;  // drowned by the transient
    for (int k = std::max(0, p - 2); k <= std::min(K - 1, p + 2); ++k) s.raised[k] = 0;
  }
}

void SpectralShifter::State::mark_ended_bins() {
  State& s = *this;
  const int C = s.channels, N = s.block, K = s.bins;
  // A noise that ends in this window: the bins whose energy lies before its end (under a
  // kBinRise-th of their share after it, by the window's weight there) are the ending
  // noise's. Above kEndSplit they keep the input's own bins, which holds the noise's end in
  // place. A sound after the end (a voice's onset) and a voice's harmonics under the split
  // keep their tracks.
  int cut = 0;
  for (const Onset& o : s.ends) {
    if (s.window[o.at] > kOnsetWeight) cut = std::max(cut, o.at);
  }
  double after = 0, all = 0;
  for (int n = 0; n < N; ++n) {
    const double w2 = double(s.window[n]) * s.window[n];
    all += w2;
    if (n >= cut) after += w2;
  }
  const float share = static_cast<float>(after / all);
  std::fill(s.held.begin(), s.held.end(), 0.0f);  // the power after the end, per bin
  for (int c = 0; c < C; ++c) {
    for (int n = 0; n < N; ++n) s.time[n] = n >= cut ? s.history[c][n] * s.window[n] : 0.0f;
    kiss_fftr(s.forward.get(), s.time.data(), s.cepstrum_spectrum.data());
    for (int k = 0; k < K; ++k) {
      const kiss_fft_cpx x = s.cepstrum_spectrum[k];
      s.held[k] += (x.r * x.r + x.i * x.i) / C;
    }
  }
  const int split = static_cast<int>(std::ceil(kEndSplit * N / s.ratio));
  for (int k = 0; k < K; ++k) s.raised[k] = k >= split && s.held[k] * kBinRise < s.total[k] * share;
}

void SpectralShifter::State::mark_burst_bins() {
  State& s = *this;
  const int C = s.channels, N = s.block, K = s.bins;
  // A lasting sound's start (a plosive's burst, the noise of its release) is no voice: moved
  // with the peaks' regions and their phase turns in the frames whose window holds it, it was
  // spread over their whole window, up to 80 ms ahead of it (a burst's 2-12 kHz band there
  // stood 18 dB under the burst, where the input has 59). So in every frame that holds it,
  // the burst is parted from the voice by what its span raised, per unit of window weight:
  // a bin it raised over the window before it, with what follows it well under a voice's
  // harmonics, is the burst's whole; above the split, where a burst lies over the harmonics'
  // skirts, such a bin keeps the span's own part in place and moves the rest. A voice that
  // sounds before the start is as loud there, one that goes on after it far louder, and
  // both keep their track.
  std::fill(s.burst.begin(), s.burst.end(), 0);
  for (auto& c : s.parts) std::fill(c.begin(), c.end(), kiss_fft_cpx{0, 0});
  s.weights.resize(N + 1);
  s.weights[0] = 0;
  for (int n = 0; n < N; ++n) s.weights[n + 1] = s.weights[n] + double(s.window[n]) * s.window[n];
  const int split = static_cast<int>(std::ceil(kEndSplit * N));
  for (int start : s.starts) {
    const int end = std::min(N, start + kBurstSpan);
    const double before = s.weights[start], inside = s.weights[end] - before, after = s.weights[N] - s.weights[end];
    if (!(inside > 0)) continue;
    // A start whose span carries, per unit of window weight, no more power than the window
    // before it held adds nothing louder than what sounded there: a voice running into a
    // fricative, whose hiss starts under the voice's own level while the voice goes on. What
    // the regions spread of it ahead of itself falls under that louder sound. Parted all the
    // same, the bins where it rose over the voice (the hiss between the harmonics, the
    // harmonics' own swell into it) kept the voice at its unshifted pitch in every frame that
    // held it, as loud as the shifted voice, and a tracker read it up to 45 cents off. At the
    // window's very end, where the span is cut short under the window's last weights, the
    // comparison means little and the start is parted as before.
    if (end < N && before > 0) {
      double span_energy = 0, before_energy = 0;
      for (const auto& h : s.history) {
        for (int n = 0; n < end; ++n) {
          const double x = double(h[n]) * s.window[n];
          (n < start ? before_energy : span_energy) += x * x;
        }
      }
      if (!(span_energy * before > before_energy * inside)) continue;
    }
    for (auto* v : {&s.burst_power, &s.before_power, &s.after_power}) std::fill(v->begin(), v->end(), 0.0f);
    for (int c = 0; c < C; ++c) {
      // The window's parts: the start's span, what follows it, and (their difference from the
      // whole frame) what came before it.
      std::fill(s.time.begin(), s.time.end(), 0.0f);
      for (int n = start; n < end; ++n) s.time[n] = s.history[c][n] * s.window[n];
      kiss_fftr(s.forward.get(), s.time.data(), s.part.data());
      std::fill(s.time.begin(), s.time.end(), 0.0f);
      for (int n = end; n < N; ++n) s.time[n] = s.history[c][n] * s.window[n];
      kiss_fftr(s.forward.get(), s.time.data(), s.later.data());
      for (int k = 0; k < K; ++k) {
        const kiss_fft_cpx x = s.part[k], a = s.later[k], y = s.spectrum[c][k];
        const float re = y.r - x.r - a.r, im = y.i - x.i - a.i;
        s.burst_power[k] += x.r * x.r + x.i * x.i;
        s.after_power[k] += a.r * a.r + a.i * a.i;
        s.before_power[k] += re * re + im * im;
        s.parts[c][k].r += x.r;
        s.parts[c][k].i += x.i;
      }
    }
    // The span is a cut of `end - start` frames, whose spectrum parts bins no finer than
    // `block / (end - start)`: a harmonic that sounded before it leaks that far either side of
    // its own bin in the span's spectrum, while in the part before it, many times longer, it
    // stays within its main lobe. So a bin's span is weighed against the loudest the part
    // before held within that reach: bin by bin, the bins beside a voice's harmonics counted
    // as the burst's whole and stayed at the voice's unshifted pitch in every frame that held
    // the burst near its end (a voice running into a plosive, read up to 50 cents sharp).
    running_max(s.before_power, std::max(kMainLobe, N / (end - start)), s.before_reach);
    // Per unit of window weight, against the span's.
    const float to_before = before > 0 ? static_cast<float>(kBurstRise * inside / before) : 0.0f;
    const float to_after = after > 0 ? static_cast<float>(kAfterShare * inside / after) : 0.0f;
    for (int k = 0; k < K; ++k) {
      const float p = s.burst_power[k];
      if (p > s.before_reach[k] * to_before && p > s.after_power[k] * to_after) {
        s.burst[k] = kWholeBurst;
      } else if (k >= split && p > s.before_reach[k] * to_before && s.burst[k] == 0) {
        s.burst[k] = kPartBurst;
      }
    }
  }
  // What stays in place leaves the spectrum the regions move: a bin the burst shares moves
  // without the span's part, one that is the burst's whole moves nothing. A moved bin's
  // fractional shift reads its neighbours, which took a neighbouring burst bin's own part
  // along (up to half of it), spread over the window like the burst itself.
  for (int c = 0; c < C; ++c) {
    for (int k = 0; k < K; ++k) {
      if (s.burst[k] == kWholeBurst) s.parts[c][k] = s.spectrum[c][k];
      if (s.burst[k] == 0) continue;
      s.spectrum[c][k].r -= s.parts[c][k].r;
      s.spectrum[c][k].i -= s.parts[c][k].i;
    }
  }
}

void SpectralShifter::State::keep_burst_bins(bool shaping) {
  State& s = *this;
  const int C = s.channels, K = s.bins;
  // The burst keeps the input's own bins (a shared bin the span's part), with the formant
  // shift's gain, in every frame that holds it: the overlap-add puts it back where it was,
  // sharp. A noise has no pitch to move. What the voice's regions landed on such a bin stays
  // with it; the phase track goes on from the burst's where the burst outweighs them.
  for (int t = 0; t < K; ++t) {
    if (s.burst[t] == 0) continue;
    const float level = shaping ? std::exp(s.formant_gain(t, t)) : 1.0f;
    for (int c = 0; c < C; ++c) {
      const kiss_fft_cpx x = s.parts[c][t];
      s.output[c][t].r += x.r * level;
      s.output[c][t].i += x.i * level;
    }
    if (s.burst[t] == kWholeBurst && s.total[t] * level * level > s.landed[t]) s.synthesis_phase[t] = s.phase[t];
  }
}

bool SpectralShifter::State::lock_bin(int t, int i0, std::size_t near, bool shaping) {
  State& s = *this;
  const int C = s.channels, K = s.bins;
  // In a frame a click resets, a bin of a kept peak's region that the click did not raise
  // (its power rose by less than kSteadyRise) is the voice's. With the input's own phase it
  // carried a faint copy of the voice at its unshifted pitch, which pulled a tracker sharp for
  // some 40 ms after a click inside a nasal; moved with the peak's region instead (its whole
  // bins, fractional shift and phase turn), it sounds at the output's pitch. The bins the click
  // raised keep the input's phases, so the click stays sharp. The start of a lasting sound
  // keeps the plain reset: there this cost more frames than it won (measured on speech).
  if (s.ending || s.locks.empty() || s.owned[t]) return false;
  if (!s.clicking || s.total[i0] > kSteadyRise * s.last_total[i0]) return false;
  const Lock& lock = s.locks[near];
  if (t < lock.lo || t >= lock.hi) return false;
  const int d = t - lock.at, from = lock.rescaled ? source_offset(d, s.ratio) : d;
  const int k = lock.at - lock.shift + from;
  if (k < 0 || k >= K) return false;
  const float level = shaping ? std::exp(s.formant_gain(t, k)) : 1.0f;
  const double turn = lock.rotation + ((from - d) & 1 ? std::numbers::pi : 0.0);
  const std::complex<float> gain = std::polar(level * lock.tilt_gain, static_cast<float>(turn));
  for (int c = 0; c < C; ++c) {
    const std::complex<float> y = s.shifted_bin(c, k, lock.half_rest) * gain;
    s.output[c][t] = {y.real(), y.imag()};
  }
  s.synthesis_phase[t] = wrap_phase(s.phase[k] + turn);
  return true;
}

void SpectralShifter::State::reset_bin(int t, bool shaping) {
  State& s = *this;
  const int C = s.channels, K = s.bins;
  // The bin takes the magnitude found at its frequency divided by the ratio, with the
  // input's own phase at that bin: an impulse has a flat magnitude and the phases of its
  // position, so it comes out whole and where it went in. The steady track continues
  // from this phase in the next frame.
  // Moved down, nothing lands in the top of the band: there a transient keeps its own
  // spectrum, so it loses neither level nor sharpness.
  // The bin is found by dividing its frequency by the ratio, while a kept peak's lobe moves
  // by whole bins: a bin d bins from the moved peak maps back d / ratio bins from the
  // input's, which moved down lies past the kept lobe, on a reset bin. Where a kept lobe
  // landed, the bin stays the lobe's unless the reset brings more power (the transient
  // outweighs the peak there): overwritten, a voice's harmonic took the input's phase and
  // another bin's magnitude into its lobe, and lost up to its whole level in those frames.
  const float kept = s.owned[t] ? s.landed[t] : -1.0f;
  const double at = t / s.ratio < K - 1 ? t / s.ratio : t;
  const int i0 = static_cast<int>(at);
  if (s.ending) {
    // The ending noise's bin as it was (with the formant shift's gain): its spectrum and
    // its place in time, which a move would smear.
    const float level = shaping ? std::exp(s.formant_gain(t, t)) : 1.0f;
    if (s.total[t] * level * level <= kept) return;
    s.synthesis_phase[t] = s.phase[t];
    for (int c = 0; c < C; ++c) s.output[c][t] = {s.spectrum[c][t].r * level, s.spectrum[c][t].i * level};
    return;
  }
  if (i0 >= K - 1) {
    if (kept >= 0) return;
    s.synthesis_phase[t] = s.phase[t];
    for (int c = 0; c < C; ++c) s.output[c][t] = {0, 0};
    return;
  }
  const float fraction = static_cast<float>(at - i0);
  float level = 1.0f;
  if (shaping) {
    const float source = s.log_envelope[i0] + fraction * (s.log_envelope[i0 + 1] - s.log_envelope[i0]);
    level = std::exp(s.target_envelope[t] - source);
  }
  if (((1 - fraction) * s.total[i0] + fraction * s.total[i0 + 1]) * level * level <= kept) return;
  s.synthesis_phase[t] = s.phase[t];
  for (int c = 0; c < C; ++c) {
    const kiss_fft_cpx a = s.spectrum[c][i0], b = s.spectrum[c][i0 + 1];
    const float power = (1 - fraction) * (a.r * a.r + a.i * a.i) + fraction * (b.r * b.r + b.i * b.i);
    const kiss_fft_cpx x = s.spectrum[c][t];
    const float norm = std::hypot(x.r, x.i);
    const float magnitude = std::sqrt(power) * level;
    s.output[c][t] = norm > 0 ? kiss_fft_cpx{magnitude * x.r / norm, magnitude * x.i / norm}
                              : kiss_fft_cpx{magnitude * static_cast<float>(std::cos(s.phase[t])),
                                             magnitude * static_cast<float>(std::sin(s.phase[t]))};
  }
}

void SpectralShifter::State::synthesise() {
  State& s = *this;
  const int C = s.channels, N = s.block, H = s.interval;
  // Synthesis: inverse transform, window, overlap-add; the oldest hop is complete.
  const int K = s.bins;
  for (int c = 0; c < C; ++c) {
    if (!s.high_share.empty() && !s.high_only && s.ratio != 1.0) {
      // The high band's part, overlap-added apart: the same frame, so the whole and its high
      // band stay one signal and the low band is their difference.
      for (int k = 0; k < K; ++k) s.part[k] = {s.output[c][k].r * s.high_share[k], s.output[c][k].i * s.high_share[k]};
      kiss_fftri(s.inverse.get(), s.part.data(), s.time.data());
      auto& high = s.high_accumulator[c];
      for (int n = 0; n < N; ++n) high[n] += s.time[n] * s.window[n] * s.synthesis_scale;
      std::copy_n(high.begin(), H, s.high_ready[c].begin());
      std::copy(high.begin() + H, high.end(), high.begin());
      std::fill(high.end() - H, high.end(), 0.0f);
    }
    if (s.high_only) {
      for (int k = 0; k < K; ++k) {
        s.output[c][k].r *= s.high_share[k];
        s.output[c][k].i *= s.high_share[k];
      }
    }
    kiss_fftri(s.inverse.get(), s.output[c].data(), s.time.data());
    auto& acc = s.accumulator[c];
    for (int n = 0; n < N; ++n) acc[n] += s.time[n] * s.window[n] * s.synthesis_scale;
    std::copy_n(acc.begin(), H, s.ready[c].begin());
    std::copy(acc.begin() + H, acc.end(), acc.begin());
    std::fill(acc.end() - H, acc.end(), 0.0f);
    std::copy(s.history[c].begin() + H, s.history[c].end(), s.history[c].begin());
  }
}

void SpectralShifter::State::compute_envelopes() {
  State& s = *this;
  const int N = s.block, K = s.bins;
  // Cepstral envelope of the mean power: log spectrum -> cepstrum -> keep the low
  // quefrencies -> back to a smooth log spectrum. Both transforms are unscaled.
  // Valleys between harmonics would drag a log-domain average far below the partials the
  // envelope should follow; holding each bin at the loudest bin within kHoldShare of a
  // harmonic spacing, above a floor 70 dB under the frame's peak, keeps it on them.
  const double base = s.base > 0 ? s.base : kDefaultBase;
  const float peak_power = *std::max_element(s.total.begin(), s.total.end());
  const float floor = peak_power * kRelativeFloor + kPowerFloor;
  const int reach = std::max(1, static_cast<int>(kHoldShare * base * N));
  for (int k = 0; k < K; ++k) s.log_envelope[k] = 0.5f * std::log(s.total[k] + floor);
  // A voice's first harmonic often stands well above the envelope its others trace (the
  // source's own tilt, not a formant). Held into the envelope, it lifted the envelope at the
  // fundamental: moved down with the formants kept, a second harmonic landed there and took
  // that lift (recorded speech 5 semitones down: H1-H2 +7.2 dB where the input has +16.3,
  // the level 0.9 dB up), moved up the first harmonic took the envelope's rise over it. Up to
  // halfway to the second harmonic the envelope holds no more than the second harmonic's
  // level, so the first keeps its own lead wherever it lands. Moved down by kShapedReach
  // semitones or more, where the block is shorter, the rule cost frames on pitch (a female
  // voice an octave down: 57 % within 20 cents against 85 %), so there it is left out.
  if (s.ratio > std::exp2(-kShapedReach / 12.0)) {
    // The frame's fundamental: its loudest bin within kPitchReach of the reference pitch.
    const double reference = base * N;
    const int to = std::min(K - 1, static_cast<int>(reference * kPitchReach));
    int fundamental = 0;
    for (int k = std::max(1, static_cast<int>(reference / kPitchReach)); k <= to; ++k) {
      if (s.total[k] > s.total[fundamental]) fundamental = k;
    }
    if (fundamental > 2 && 5 * fundamental / 2 < K) {
      float second = -std::numeric_limits<float>::infinity();
      for (int k = 3 * fundamental / 2; k <= 5 * fundamental / 2; ++k) second = std::max(second, s.log_envelope[k]);
      for (int k = 0; k < 3 * fundamental / 2; ++k) s.log_envelope[k] = std::min(s.log_envelope[k], second);
    }
  }
  running_max(s.log_envelope, reach, s.held);
  // Below the fundamental there is no harmonic to follow: the envelope holds the level it
  // has there down to DC. Left to fall away, it would put a transposed fundamental into a
  // valley and cut it, and a pitch tracker would then hear the octave above.
  const int first = std::min(K - 1, static_cast<int>(std::lround(base * N)));
  for (int k = 0; k < first; ++k) s.held[k] = std::max(s.held[k], s.held[first]);
  // A tapered lifter: a hard cut would ring (Gibbs ripple of several dB across the band).
  const int keep = std::clamp(static_cast<int>(kLifterShare / base), 8, N / 4);
  if (static_cast<int>(s.lifter.size()) != keep + 1) {
    s.lifter.resize(keep + 1);
    for (int q = 0; q <= keep; ++q) {
      s.lifter[q] = static_cast<float>((0.5 + 0.5 * std::cos(std::numbers::pi * q / (keep + 1))) / N);
    }
  }
  for (int k = 0; k < K; ++k) s.cepstrum_spectrum[k] = {s.held[k], 0.0f};
  kiss_fftri(s.inverse.get(), s.cepstrum_spectrum.data(), s.cepstrum.data());
  s.cepstrum[0] *= s.lifter[0];
  for (int q = 1; q <= keep; ++q) {
    s.cepstrum[q] *= s.lifter[q];
    s.cepstrum[N - q] *= s.lifter[q];
  }
  std::fill(s.cepstrum.begin() + keep + 1, s.cepstrum.end() - keep, 0.0f);
  kiss_fftr(s.forward.get(), s.cepstrum.data(), s.cepstrum_spectrum.data());
  for (int k = 0; k < K; ++k) s.log_envelope[k] = s.cepstrum_spectrum[k].r;
  // The envelope the output gets: the input's own, moved by the formant shift only.
  for (int t = 0; t < K; ++t) {
    const double at = std::min(t / s.formant_factor, double(K - 1));
    const int i0 = static_cast<int>(at);
    const int i1 = std::min(i0 + 1, K - 1);
    const float fraction = static_cast<float>(at - i0);
    s.target_envelope[t] = s.log_envelope[i0] + fraction * (s.log_envelope[i1] - s.log_envelope[i0]);
  }
}

}  // namespace stretch
