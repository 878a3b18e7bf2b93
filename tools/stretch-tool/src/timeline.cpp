// The processing timeline: feeds the shifter the silent lead-in, the input and the trailing
// silence, and writes out only the frames that belong to the input.
#include "timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace stretch {

// Works on one position axis. After a silent pre-roll, each pass builds a chunk of silence and
// input, runs the shifter, and sends the sink only frames at or past `drop`. Since `end - drop`
// equals `input_frames`, output and input lengths match.
Result<void> run_timeline(SpectralShifter& shifter, std::int32_t input_frames, const FrameSource& source,
                          const FrameSink& sink) {
  const std::int32_t latency_in = shifter.input_latency();
  const std::int32_t latency_out = shifter.output_latency();
  // The positions below stay inside int32 only while this holds.
  if (input_frames <= 0 || input_frames > kMaxInputFrames || latency_in < 0 || latency_out < 0 ||
      latency_in > kLeadIn || latency_in + latency_out > kMaxLatency) {
    // Thrown, not returned as a StretchError; run_stretch catches it and reports its text with the
    // failure exit code.
    throw std::logic_error("stretch timeline: latency or length outside the int32 timeline");
  }
  const std::int32_t drop = latency_in + latency_out + kLeadIn;  // first kept position
  const std::int32_t end = input_frames + drop;

  {
    std::vector<float> silence(static_cast<std::size_t>(latency_in), 0.0f);
    std::array<const float*, 2> pre_roll{silence.data(), silence.data()};
    shifter.seek(pre_roll, latency_in);
  }

  // The first chunk is the largest, so these buffers fit every later one.
  const std::int32_t largest = std::min(end - latency_in, kChunkFrames);
  std::array<std::vector<float>, 2> in, out;
  for (auto& v : in) v.resize(largest);
  for (auto& v : out) v.resize(largest);
  std::vector<float> interleaved(static_cast<std::size_t>(largest) * 2);
  const float max_finite = std::numeric_limits<float>::max();

  for (std::int32_t pos = latency_in; pos < end;) {
    const std::int32_t chunk = std::min(end - pos, kChunkFrames);
    // The buffers are reused, so samples of the previous chunk would otherwise sound in the
    // trailing silence.
    for (auto& v : in) std::fill_n(v.begin(), chunk, 0.0f);
    // With latencies 2000 in and 3000 out and 4800 input frames, the first chunk has 19800 frames:
    // `lo` is 10000, `hi` 14800.
    const std::int32_t lo = pos > kLeadIn ? 0 : std::min(kLeadIn - pos, chunk);
    const std::int32_t hi = std::max(lo, std::min(input_frames + kLeadIn - pos, chunk));
    if (hi > lo) {
      std::span<float> frames(interleaved.data(), static_cast<std::size_t>(hi - lo) * 2);
      if (auto read = source(frames); !read) return read;
      for (std::int32_t i = 0; i < hi - lo; ++i) {
        in[0][lo + i] = frames[2 * i];
        in[1][lo + i] = frames[2 * i + 1];
      }
    }

    std::array<const float*, 2> inputs{in[0].data(), in[1].data()};
    std::array<float*, 2> outputs{out[0].data(), out[1].data()};
    shifter.process(inputs, outputs, chunk);

    // In that example `drop` is 17000, so 15000 frames are skipped and 4800 kept.
    const std::int32_t skip = std::clamp(drop - pos, 0, chunk);
    std::size_t kept = 0;
    for (std::int32_t i = skip; i < chunk; ++i) {
      float left = out[0][i], right = out[1][i];
      // NaN fails every comparison, so it is caught by the negated test.
      if (!(std::fabs(left) <= max_finite) || !(std::fabs(right) <= max_finite)) {
        // Earlier chunks may already have reached the sink; run_stretch's output stays unpublished
        // because commit is never reached.
        return std::unexpected(StretchError::nonfinite_sample);
      }
      interleaved[kept++] = left;
      interleaved[kept++] = right;
    }
    if (kept > 0) {
      if (auto written = sink(std::span<const float>(interleaved.data(), kept)); !written) return written;
    }
    pos += chunk;
  }
  return {};
}

}  // namespace stretch
