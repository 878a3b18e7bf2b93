// The reference voice's median fundamental frequency. The reference is taken to run at
// 16,000 frames per second; only its first 480,000 frames (30 s) are measured.
#pragma once

#include <cstdint>
#include <span>

#include "pcm_file.h"
#include "stretch_error.h"

namespace stretch {

inline constexpr std::int64_t kReferenceFramesMeasured = 480000;

// `frames`: the reference's first frames, interleaved stereo (at most 480,000 of them);
// `count`: the reference file's whole frame count. Returns the pitch in Hz, or 0 when the
// reference is under 1,536 frames, silent, or has fewer than 10 voiced windows.
double estimate_reference_pitch(std::span<const float> frames, std::int64_t count);

// Reads the reference's length and first frames, then estimates its pitch.
Result<double> measure_reference(PcmReader& reference);

}  // namespace stretch
