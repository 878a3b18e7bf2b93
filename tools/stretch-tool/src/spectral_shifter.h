// A streaming pitch and formant shifter at unchanged duration: a short-time Fourier
// phase vocoder over a Hann window, with the channels sharing one phase track (their
// channel sum) so the stereo image holds. Pitch moves by remapping bins: each spectral
// peak carries its region of bins to the new frequency with one phase rotation (identity
// phase locking). Formants move by warping a cepstral spectral envelope that is first
// divided out, so a transposition keeps the formants in place.
//
// Latency: the output of position p is the shifted signal of position
// p - (input_latency() + output_latency()), positions counting every frame fed by
// `seek` and `process` alike. With a transposition of 0 and a formant shift of 0 the
// output is the input delayed by that latency, up to float rounding.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace stretch {

// The block (window and transform length, in frames at 48 kHz) for a voice whose
// fundamental is `base` cycles per frame (0: unknown), shifted by `transpose_semitones` with
// the formants moved by `formant_semitones`; the hop is a quarter of it. A low voice needs
// the longest block to part its harmonics; a higher one gets about twelve of its periods,
// which follow its glides and its endings where the longest block would blur them; a voice
// moved up gets about six, five with its formants kept otherwise (its envelope follows the
// vowels). Moved down by less than eight semitones with its formants kept otherwise, a voice
// from 210 Hz up keeps the longest.
int block_for_voice(float base, float transpose_semitones, float formant_semitones);

class SpectralShifter {
 public:
  SpectralShifter();
  ~SpectralShifter();
  SpectralShifter(const SpectralShifter&) = delete;
  SpectralShifter& operator=(const SpectralShifter&) = delete;

  // `block`: window and transform length in frames (even); `interval`: the hop between
  // windows, at most a quarter of the block for a steady overlap. Clears all state.
  void configure(int channels, int block, int interval);
  // Transposition in semitones; 2^(semitones/12) is the frequency ratio.
  void set_transpose_semitones(float semitones);
  // Formant shift in semitones on top of keeping the formants where the input has them.
  void set_formant_semitones(float semitones);
  // The voice's fundamental in cycles per frame; sets how smooth the spectral envelope is
  // (it must not follow single harmonics). 0 chooses a smoothing safe for most voices.
  void set_formant_base(float cycles_per_frame);

  int input_latency() const;
  int output_latency() const;

  // Feeds frames without producing output (pre-roll).
  void seek(std::span<const float* const> inputs, int frames);
  // Feeds `frames` frames per channel and writes as many shifted frames per channel.
  void process(std::span<const float* const> inputs, std::span<float* const> outputs, int frames);

 private:
  struct State;
  struct Fine;
  static std::unique_ptr<State> make_state(int channels, int block, int interval);
  void feed(std::span<const float* const> inputs, std::span<float* const> outputs, int frames);
  void switch_at(std::int64_t onset, std::int64_t earliest, bool clear);
  std::unique_ptr<State> state_;
  std::unique_ptr<Fine> fine_;  // the short block around onsets (none for a short block)
};

}  // namespace stretch
