// The clock reading a look starts from and the status comparisons of settled_status.h: a
// status stands for unchanged content only when both its times lie a full tick before it.
#include "base/settled_status.h"

namespace data {

int64_t look_began_ns() noexcept {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return status_time_ns(now);
}

bool same_status(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         status_time_ns(a.st_mtim) == status_time_ns(b.st_mtim) && status_time_ns(a.st_ctim) == status_time_ns(b.st_ctim);
}

bool status_settled(const struct stat& status, int64_t began_ns) noexcept {
  if (began_ns == 0) return false;
  const int64_t limit = began_ns - kStatusSettledNs;
  return status_time_ns(status.st_mtim) < limit && status_time_ns(status.st_ctim) < limit;
}

}  // namespace data
