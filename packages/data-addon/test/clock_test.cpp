/*
 * Brackets the live clock readings between two std::chrono readings, and checks the timespec
 * conversion against a fixed table that needs no clock.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace data {
namespace {

TEST(Clock, ReadingsMatchTheSystemClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Both readings fall between before and after, and truncating to milliseconds keeps that order,
  // so the bounds need no tolerance unless the system clock is stepped meanwhile.
  const uint64_t unix_ms = now_unix_ms();
  const auto millis = now_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(millis.has_value());
  EXPECT_GE(static_cast<int64_t>(unix_ms), before);
  EXPECT_LE(static_cast<int64_t>(unix_ms), after);
  EXPECT_GE(*millis, before);
  EXPECT_LE(*millis, after);
}

TEST(Clock, ConversionTruncatesAndRefusesBadClocks) {
  struct Case {
    time_t sec;
    long nsec;
    std::optional<int64_t> expected;
  };
  // In the second row 1 s gives 1000 and 999'999'999 ns gives 999, hence 1999. In the last, a
  // 64-bit time_t maximum times 1000 overflows int64_t, so an error is expected.
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},  // truncated, never rounded up
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 500'000'000, std::nullopt},  // 0.5 s before the epoch
      {std::numeric_limits<time_t>::max(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = unix_millis_from_timespec(timespec{c.sec, c.nsec});
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.sec;
      EXPECT_EQ(*got, *c.expected);
    } else {
      // ASSERT leaves the test here, so error() is read only when there is one.
      ASSERT_FALSE(got.has_value()) << c.sec;
      EXPECT_EQ(got.error().error_code, "local_data_clock_invalid");
      EXPECT_TRUE(got.error().message.has_value());
    }
  }
}

}  // namespace
}  // namespace data
