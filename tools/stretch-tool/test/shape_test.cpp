/*
 * Checks the path from text arguments to shift settings: parameter parses one bounded number,
 * read_shape_arguments takes four of them, and derive_shape_settings combines the parsed values
 * with a measured pitch. The number and settings tests run from tables, one row per case.
 */
#include "shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace stretch {
namespace {

// Both bounds are inclusive. Rejected rows carry 0 as value, which the test does not read.
struct ParameterCase {
  std::string text;
  double lo, hi;
  bool accepted;
  double value;
};

// Leading white space is accepted, but anything after the number is refused, even a space. The
// rows with bounds of 1e308 show that infinities and NaN are refused for what they are; NaN
// compares false with both bounds, so a plain "below lo or above hi" test would let it through.
TEST(Parameter, AcceptsWholeFiniteNumbersInsideTheBoundsOnly) {
  const ParameterCase cases[] = {
      {"440", 40, 600, true, 440},
      {" 440", 40, 600, true, 440},
      {"\t\n440", 40, 600, true, 440},
      {"4.4e2", 40, 600, true, 440},
      {"+440", 40, 600, true, 440},
      {"-12", -12, 12, true, -12},
      {"12", -12, 12, true, 12},
      {"40", 40, 600, true, 40},
      {"600", 40, 600, true, 600},
      {".5", 0, 1, true, 0.5},
      {"0", 0, 1, true, 0},
      {"39.999", 40, 600, false, 0},
      {"600.0001", 40, 600, false, 0},
      {"440 ", 40, 600, false, 0},
      {"440abc", 40, 600, false, 0},
      {"440\n", 40, 600, false, 0},
      {"inf", 40, 600, false, 0},
      {"infinity", -1e308, 1e308, false, 0},
      {"-INF", -1e308, 1e308, false, 0},
      {"nan", -1e308, 1e308, false, 0},
      {"NaN", -1e308, 1e308, false, 0},
      {"", 0, 1, false, 0},
      {" ", 0, 1, false, 0},
      {"abc", 0, 1, false, 0},
      {"+-1", -12, 12, false, 0},
      {"++1", -12, 12, false, 0},
      {"1e999", -1e308, 1e308, false, 0},
      {"1,5", 0, 2, false, 0},
  };
  for (const auto& c : cases) {
    auto value = parameter(c.text, c.lo, c.hi);
    ASSERT_EQ(value.has_value(), c.accepted) << "text: \"" << c.text << "\"";
    if (c.accepted) {
      EXPECT_DOUBLE_EQ(*value, c.value) << c.text;
    } else {
      EXPECT_EQ(value.error(), StretchError::invalid_shape_parameter) << c.text;
    }
  }
}

// Each refused call has its bad value in a different position, so together they cover all four
// arguments.
TEST(ShapeArguments, TheFirstBadArgumentFails) {
  EXPECT_TRUE(read_shape_arguments("200", "-3", "3", "1").has_value());
  EXPECT_FALSE(read_shape_arguments("700", "0", "0", "1").has_value());
  EXPECT_FALSE(read_shape_arguments("200", "13", "0", "1").has_value());
  EXPECT_FALSE(read_shape_arguments("200", "0", "-13", "1").has_value());
  EXPECT_FALSE(read_shape_arguments("200", "0", "0", "1.5").has_value());
}

struct SettingsCase {
  double pitch, target, a, b, strength;
  double transpose, formant;
};

// The transposition is strength * 12 * log2(target / pitch), clamped to 24 either way: 100 to 200
// Hz at strength 0.5 gives 6. The formant shift runs linearly from a to b over 153 to 186 Hz: at
// 169.5 Hz, -4 + 0.5 * 10 = 1. It follows the measured pitch, not the target, so 300 Hz moved to
// 150 still gets b.
TEST(ShapeSettings, TransposeAndFormantFollowThePitch) {
  const double octave_up = 12.0;
  const SettingsCase cases[] = {
      // No pitch: no transposition, shift A, base left to the shifter.
      {0, 300, -4, 6, 1, 0, -4},
      // Strength 0: no transposition, but the formant mix still follows the pitch.
      {300, 150, -4, 6, 0, 0, 6},
      {100, 200, 0, 0, 1, octave_up, 0},
      {100, 200, 0, 0, 0.5, octave_up / 2, 0},
      {200, 100, 0, 0, 1, -octave_up, 0},
      // 12 * log2(600 / 100) = 31.02: clamped to 24; 12 * log2(40 / 600) = -46.9: to -24.
      {100, 600, 0, 0, 1, 24, 0},
      {600, 40, 0, 0, 1, -24, 0},
      // The formant mix: A up to 153 Hz, B from 186 Hz, halfway at 169.5 Hz.
      {153, 153, -4, 6, 1, 0, -4},
      {169.5, 169.5, -4, 6, 1, 0, 1},
      {186, 186, -4, 6, 1, 0, 6},
      {400, 400, -4, 6, 1, 0, 6},
      {90, 90, -4, 6, 1, 0, -4},
  };
  for (const auto& c : cases) {
    ShapeSettings settings = derive_shape_settings(c.pitch, {c.target, c.a, c.b, c.strength});
    EXPECT_NEAR(settings.transpose_semitones, c.transpose, 1e-9) << "pitch " << c.pitch << " target " << c.target;
    EXPECT_NEAR(settings.formant_semitones, c.formant, 1e-9) << "pitch " << c.pitch;
    // The base is the pitch as a fraction of a 48,000 Hz rate, unaffected by target or strength; a
    // pitch of 0 gives 0.
    EXPECT_DOUBLE_EQ(settings.formant_base, c.pitch / 48000);
  }
}

}  // namespace
}  // namespace stretch
