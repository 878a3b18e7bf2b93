// Cooperative cancellation: a shared flag the host sets through LocalDataCancellation and
// the thread-local slot through which long operations on a lane's worker see it.
#pragma once

#include <atomic>
#include <memory>

#include "base/data_error.h"

namespace data::cancel {

// Once true, never false again. Relaxed ordering: the flag carries no other data.
class CancellationFlag {
 public:
  void cancel() noexcept { canceled_.store(true, std::memory_order_relaxed); }
  bool is_canceled() const noexcept { return canceled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> canceled_{false};
};

using FlagRef = std::shared_ptr<CancellationFlag>;

// Fills the calling thread's current-cancellation slot for its lifetime and empties it
// afterwards, whether the job returned or failed.
class ScopedCurrentCancellation {
 public:
  explicit ScopedCurrentCancellation(FlagRef flag);
  ~ScopedCurrentCancellation();
  ScopedCurrentCancellation(const ScopedCurrentCancellation&) = delete;
  ScopedCurrentCancellation& operator=(const ScopedCurrentCancellation&) = delete;
};

// Fails with "local_data_canceled" when the slot of the calling thread holds a set flag.
Result<void> check_canceled();

}  // namespace data::cancel
