// Cooperative cancellation of the request running on the current thread. The host sets a
// flag; long text operations poll it between steps and stop with "local_data_canceled".
#pragma once

#include <atomic>

#include "data_error.h"

namespace data::cancel {

inline constexpr const char* kCanceledCode = "local_data_canceled";

// Success, or "local_data_canceled" when a flag is installed on this thread and set.
Result<void> check_canceled();

// Installs `flag` as the current thread's cancellation for the scope's lifetime and
// restores the previous one on exit, so nested requests on one thread stay separate.
class CurrentCancellation {
 public:
  explicit CurrentCancellation(const std::atomic<bool>* flag) noexcept;
  ~CurrentCancellation();
  CurrentCancellation(const CurrentCancellation&) = delete;
  CurrentCancellation& operator=(const CurrentCancellation&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace data::cancel
