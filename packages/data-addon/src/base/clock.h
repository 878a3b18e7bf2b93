// The wall clock in Unix milliseconds, as every record of the addon stores it. Readings are
// truncated from the clock's nanoseconds, never rounded, so two modules that read the clock
// in the same millisecond agree on the value.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/data_error.h"

namespace data {

// Milliseconds since 1970-01-01T00:00:00Z from the real-time clock. A clock set before the
// epoch reads as 0: callers that must notice such a clock use now_millis.
uint64_t now_unix_ms() noexcept;

// Milliseconds since the epoch, signed. "local_data_clock_invalid" when the clock reads
// before the epoch or its milliseconds do not fit 64 bits.
Result<int64_t> now_millis();

// The conversion behind both readings, for one clock sample (seconds and nanoseconds since
// the epoch); fails as now_millis does.
Result<int64_t> unix_millis_from_timespec(const timespec& ts);

}  // namespace data
