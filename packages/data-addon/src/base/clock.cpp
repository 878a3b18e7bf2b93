// Clock readings in Unix milliseconds.
#include "base/clock.h"

#include <limits>

#include "base/data_error.h"

namespace data {

// Returning an error rather than a clamped value lets now_unix_ms turn it into 0 while now_millis
// passes it on.
Result<int64_t> unix_millis_from_timespec(const timespec& ts) {
  // A normalised timespec before the epoch has negative seconds (nanoseconds stay 0..1e9).
  if (ts.tv_sec < 0) return fail(DataError::from_system_time_error(error_codes::kClockInvalid, "system clock reads before the Unix epoch"));
  const auto secs = static_cast<int64_t>(ts.tv_sec);
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Integer division drops the remainder: 1,999,999 ns gives 1 ms.
  const int64_t sub = static_cast<int64_t>(ts.tv_nsec) / 1'000'000;
  // Dividing the limit, rather than multiplying secs, keeps the test itself from overflowing. With
  // secs 9223372036854775, a sub of 807 just fits and 808 fails.
  if (secs > (max - sub) / 1000) return fail(DataError::from_int_conversion_error(error_codes::kClockInvalid, "out of range integral type conversion attempted"));
  return secs * 1000 + sub;
}

uint64_t now_unix_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  auto ms = unix_millis_from_timespec(ts);
  return ms ? static_cast<uint64_t>(*ms) : 0;
}

Result<int64_t> now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_millis_from_timespec(ts);
}

}  // namespace data
