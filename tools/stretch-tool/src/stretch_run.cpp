// One run of the program, from its three paths to the written output: checks and opens the
// files, measures the reference pitch, reads the shaping arguments and streams the input
// through the shifter on the timeline.
#include "stretch_run.h"

#include <exception>
#include <filesystem>

#include "pcm_file.h"
#include "reference_pitch.h"
#include "shape.h"
#include "spectral_shifter.h"
#include "timeline.h"

namespace stretch {

namespace {

constexpr int kArgumentCount = 7;

Result<void> shape_and_stream(std::span<const std::string_view> arguments, PcmReader& input, PcmReader& reference,
                              PcmOutput& output) {
  // The reference is measured before the arguments are read, and the arguments before the
  // input's length is checked: that order decides which error a caller sees.
  auto pitch = measure_reference(reference);
  if (!pitch) return std::unexpected(pitch.error());
  auto shape = read_shape_arguments(arguments[3], arguments[4], arguments[5], arguments[6]);
  if (!shape) return std::unexpected(shape.error());
  auto input_frames = input.frame_count();
  if (!input_frames) return std::unexpected(input_frames.error());

  const ShapeSettings settings = derive_shape_settings(*pitch, *shape);
  SpectralShifter shifter;
  // The block follows the reference's pitch: 0.05 to 0.12 s at 48 kHz, the hop a quarter.
  const int block = block_for_voice(static_cast<float>(settings.formant_base),
                                    static_cast<float>(settings.transpose_semitones),
                                    static_cast<float>(settings.formant_semitones));
  shifter.configure(kChannels, block, block / 4);
  shifter.set_transpose_semitones(static_cast<float>(settings.transpose_semitones));
  shifter.set_formant_semitones(static_cast<float>(settings.formant_semitones));
  shifter.set_formant_base(static_cast<float>(settings.formant_base));

  auto streamed = run_timeline(
      shifter, static_cast<std::int32_t>(*input_frames),
      [&](std::span<float> frames) { return input.read_frames(frames); },
      [&](std::span<const float> frames) { return output.write(frames); });
  if (!streamed) return streamed;
  return output.commit();
}

}  // namespace

RunOutcome run_stretch(std::span<const std::string_view> arguments) {
  if (arguments.size() != kArgumentCount) return {kExitUsage, {}};
  try {
    // All three are opened before any is tested; nothing is created at the target until
    // the run succeeds.
    auto input = PcmReader::open(std::filesystem::path(arguments[0]));
    auto reference = PcmReader::open(std::filesystem::path(arguments[1]));
    auto output = PcmOutput::create(std::filesystem::path(arguments[2]));
    if (!input || !reference || !output) return {kExitUsage, {}};
    if (auto done = shape_and_stream(arguments, *input, *reference, *output); !done) {
      return {kExitFailure, std::string(error_text(done.error()))};
    }
    return {kExitSuccess, {}};
  } catch (const std::exception& e) {
    // Memory exhaustion, mostly: the run fails with the exception's own text.
    return {kExitFailure, e.what()};
  }
}

}  // namespace stretch
