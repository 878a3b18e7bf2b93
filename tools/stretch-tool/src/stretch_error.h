// The tool's failures and the one-word texts the host reads from standard error.
// Failures travel as values (Result<T>); only the run's entry point turns one into a line.
#pragma once

#include <expected>
#include <string_view>

#include "base/result.h"

namespace stretch {

enum class StretchError {
  invalid_pcm_length,       // length 0, not whole frames, or too many frames for the timeline
  invalid_pcm,              // a read of frames failed or came up short
  invalid_shape_parameter,  // a shaping argument is not wholly a finite number in its range
  nonfinite_sample,         // the shifter produced Inf or NaN in a kept output frame
  pcm_write_failed,         // writing, syncing, closing or publishing the output failed
};

constexpr std::string_view error_text(StretchError error) {
  switch (error) {
    case StretchError::invalid_pcm_length: return "invalid_pcm_length";
    case StretchError::invalid_pcm: return "invalid_pcm";
    case StretchError::invalid_shape_parameter: return "invalid_shape_parameter";
    case StretchError::nonfinite_sample: return "nonfinite_sample";
    case StretchError::pcm_write_failed: return "pcm_write_failed";
  }
  return "invalid_pcm";
}

template <class T>
using Result = fw::Expected<T, StretchError>;

}  // namespace stretch
