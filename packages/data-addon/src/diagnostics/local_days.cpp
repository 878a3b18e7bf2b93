// Days are local calendar days of the system time zone, taken at the instant a run completed,
// so a run just after local midnight starts a new row even while UTC is still on the day
// before. Dates are computed on the proleptic Gregorian calendar with the range of the
// representable calendar (years -262144 to 262143); the time zone is only asked for the
// local fields of an instant, and for which instants show a given local time.
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/civil_date.h"

namespace data::diagnostics {
namespace {

constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

LocalDate local_date_of_days(int64_t days) {
  const CivilDate c = civil_from_days(days);
  return LocalDate{c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)};
}

bool representable(const LocalDate& date) { return date.year >= kMinYear && date.year <= kMaxYear; }

// The UTC instants (seconds) whose local time is exactly `local_seconds` (a local date and
// time counted like UTC seconds since the epoch), in ascending order: none in a gap, two
// when the clock was turned back over it. Every offset in force within two days around it
// is tried, which covers any transition that can affect it.
std::vector<int64_t> instants_of_local_time(int64_t local_seconds) {
  std::vector<int64_t> offsets;
  for (int64_t k = -2; k <= 2; ++k) {
    time_t probe = static_cast<time_t>(local_seconds + k * 86400);
    struct tm fields {};
    if (!localtime_r(&probe, &fields)) continue;
    if (std::find(offsets.begin(), offsets.end(), fields.tm_gmtoff) == offsets.end()) offsets.push_back(fields.tm_gmtoff);
  }
  std::vector<int64_t> found;
  for (int64_t offset : offsets) {
    int64_t candidate = local_seconds - offset;
    time_t t = static_cast<time_t>(candidate);
    struct tm fields {};
    if (!localtime_r(&t, &fields)) continue;
    int64_t back = days_from_civil(fields.tm_year + int64_t{1900}, static_cast<unsigned>(fields.tm_mon + 1),
                                   static_cast<unsigned>(fields.tm_mday)) *
                       86400 +
                   fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    if (back == local_seconds && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string LocalDate::text() const {
  char buffer[32];
  if (year < 0) {
    std::snprintf(buffer, sizeof buffer, "-%04lld-%02u-%02u", static_cast<long long>(-year), month, day);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  }
  return buffer;
}

Result<LocalDate> local_day_of(uint64_t unix_ms) {
  if (unix_ms >= kTimestampLimit) return metric_error();
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm fields {};
  if (!localtime_r(&seconds, &fields)) return metric_error();
  LocalDate date{fields.tm_year + int64_t{1900}, static_cast<unsigned>(fields.tm_mon + 1),
                 static_cast<unsigned>(fields.tm_mday)};
  if (!representable(date)) return metric_error();
  return date;
}

Result<LocalDate> add_days(const LocalDate& date, int64_t days) {
  LocalDate out = local_date_of_days(days_from_civil(date.year, date.month, date.day) + days);
  if (!representable(out)) return metric_error();
  return out;
}

Result<int64_t> local_day_start_ms(const LocalDate& date) {
  const int64_t midnight = days_from_civil(date.year, date.month, date.day) * 86400;
  std::optional<int64_t> start;
  if (auto at = instants_of_local_time(midnight); !at.empty()) {
    start = at.front();
  } else {
    // Midnight fell into a gap: find the first whole minute that exists, then the first
    // second before it that does.
    for (int64_t m = 1; m <= 1440 && !start; ++m) {
      if (instants_of_local_time(midnight + m * 60).empty()) continue;
      for (int64_t s = 0; s <= 60; ++s) {
        if (auto at = instants_of_local_time(midnight + (m - 1) * 60 + s); !at.empty()) {
          start = at.front();
          break;
        }
      }
    }
  }
  if (!start) return metric_error();
  return std::max<int64_t>(0, *start * 1000);
}

}  // namespace data::diagnostics
