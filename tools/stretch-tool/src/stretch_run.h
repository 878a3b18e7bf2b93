// One run of the program: check and open the three paths, measure the reference, read the
// shaping arguments, set up the shifter and stream the input through the timeline.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace stretch {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct RunOutcome {
  int exit_code = kExitSuccess;
  std::string error;  // the one line for standard error (without newline); empty for none
};

// `arguments` excludes the program name: input, reference, output, target, formant A,
// formant B, strength. The output is published only when the run succeeds.
RunOutcome run_stretch(std::span<const std::string_view> arguments);

}  // namespace stretch
