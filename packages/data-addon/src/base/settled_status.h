// A file's or folder's status as the witness that it has not changed since something was
// learnt from it (a listing, a body, an empty folder), so that the result can be answered
// again from one status call. Any change of a file moves its change time, which nothing can
// set back; but file times advance in ticks (a jiffy of the kernel's coarse clock, two
// seconds on FAT), so a second change within the tick of a first can leave the status as it
// was. A status is therefore trusted only when both its times lie more than
// kStatusSettledNs before the moment the look began: any later change then gives a later
// time. Every module that keeps a result by status keeps it by this one rule.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace data {

// Two FAT ticks' worth would do; the half second more covers the coarse clock's lag.
inline constexpr int64_t kStatusSettledNs = 2'500'000'000;

// Nanoseconds since the epoch of a file time.
inline int64_t status_time_ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The real time now in nanoseconds, taken before a look begins; 0 when the clock cannot be
// read (nothing is settled then).
int64_t look_began_ns() noexcept;

// True when `a` and `b` are the same status: device, inode, mode, links, owner, size, and
// modification and change times to the nanosecond.
bool same_status(const struct stat& a, const struct stat& b) noexcept;

// True when the status's modification and change times both lie more than kStatusSettledNs
// before `began_ns` (a look_began_ns reading), so that it may be kept as a witness.
bool status_settled(const struct stat& status, int64_t began_ns) noexcept;

}  // namespace data
