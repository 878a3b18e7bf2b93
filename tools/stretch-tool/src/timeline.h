// The processing timeline: 12,000 frames of silent lead-in, the input, then silence until
// the shifter's latency has carried the last input frame out. Positions count every frame
// fed to the shifter, its pre-roll included, and are int32: with at most 2^31 - 1 - 48,000
// input frames, lead-in plus latency may not pass 48,000 frames.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "spectral_shifter.h"
#include "stretch_error.h"

namespace stretch {

inline constexpr std::int32_t kLeadIn = 12000;
inline constexpr std::int32_t kChunkFrames = 1536000;
inline constexpr std::int32_t kMaxInputFrames = 2147435647;
// What the int32 timeline leaves for the shifter's latency above the lead-in.
inline constexpr std::int32_t kMaxLatency = 2147483647 - kMaxInputFrames - kLeadIn;

// Fills the span with the next span.size() / 2 interleaved input frames.
using FrameSource = std::function<Result<void>(std::span<float>)>;
// Takes the next interleaved output frames.
using FrameSink = std::function<Result<void>(std::span<const float>)>;

// Pre-rolls the configured shifter and streams `input_frames` frames through it; exactly
// `input_frames` frames reach the sink, aligned with the input. A chunk's kept frames are
// checked for Inf and NaN before any of them is written.
Result<void> run_timeline(SpectralShifter& shifter, std::int32_t input_frames, const FrameSource& source,
                          const FrameSink& sink);

}  // namespace stretch
