// The four shaping arguments and what they become for the shifter: a transposition
// towards the target pitch and a formant shift mixed between a low-voice and a
// high-voice setting by the reference's pitch.
#pragma once

#include <string_view>

#include "stretch_error.h"

namespace stretch {

// Reads `text` as a decimal number in the C locale. Leading white space and one '+' are
// accepted; anything left over (trailing blanks included), no number at all, a value
// outside the double range, Inf, NaN or a value outside [lo, hi] is invalid_shape_parameter.
Result<double> parameter(std::string_view text, double lo, double hi);

struct ShapeArguments {
  double target_hz;         // [40, 600]
  double formant_low;       // semitones, for references at or below 153 Hz: [-12, 12]
  double formant_high;      // semitones, for references at or above 186 Hz: [-12, 12]
  double strength;          // share of the correction applied: [0, 1]
};

// Reads the arguments in their order (target, low, high, strength); the first bad one fails.
Result<ShapeArguments> read_shape_arguments(std::string_view target, std::string_view formant_low,
                                            std::string_view formant_high, std::string_view strength);

struct ShapeSettings {
  double transpose_semitones;  // [-24, 24]; 0 when the reference has no pitch
  double formant_semitones;
  double formant_base;         // reference pitch in cycles per output frame; 0 for none
};

// `reference_hz` is the reference's pitch estimate, 0 when it has none.
ShapeSettings derive_shape_settings(double reference_hz, const ShapeArguments& arguments);

}  // namespace stretch
