// The shaping arguments read as numbers, and turned into the shifter's transposition and
// formant shift for the measured reference pitch.
#include "shape.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace stretch {

namespace {

constexpr double kOutputRate = 48000.0;

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Result<double> parameter(std::string_view text, double lo, double hi) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && is_c_space(*first)) ++first;
  // from_chars takes a '-' but not a '+'; one '+' directly before the digits is a number too.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '+' || *first == '-')) return std::unexpected(StretchError::invalid_shape_parameter);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc{} || end != last || !std::isfinite(value) || value < lo || value > hi) {
    return std::unexpected(StretchError::invalid_shape_parameter);
  }
  return value;
}

Result<ShapeArguments> read_shape_arguments(std::string_view target, std::string_view formant_low,
                                            std::string_view formant_high, std::string_view strength) {
  ShapeArguments arguments{};
  auto t = parameter(target, 40, 600);
  if (!t) return std::unexpected(t.error());
  auto a = parameter(formant_low, -12, 12);
  if (!a) return std::unexpected(a.error());
  auto b = parameter(formant_high, -12, 12);
  if (!b) return std::unexpected(b.error());
  auto s = parameter(strength, 0, 1);
  if (!s) return std::unexpected(s.error());
  arguments.target_hz = *t;
  arguments.formant_low = *a;
  arguments.formant_high = *b;
  arguments.strength = *s;
  return arguments;
}

ShapeSettings derive_shape_settings(double reference_hz, const ShapeArguments& arguments) {
  ShapeSettings settings{};
  if (reference_hz > 0) {
    double t = std::log2(arguments.target_hz / reference_hz) * (arguments.strength * 12);
    settings.transpose_semitones = t < -24 ? -24 : std::min(24.0, t);
  }
  // Low voices take shift A, high voices shift B, mixed linearly from 153 Hz to 186 Hz.
  double w = std::clamp((reference_hz - 153) / 33, 0.0, 1.0);
  settings.formant_semitones = arguments.formant_low + w * (arguments.formant_high - arguments.formant_low);
  settings.formant_base = reference_hz / kOutputRate;
  return settings;
}

}  // namespace stretch
