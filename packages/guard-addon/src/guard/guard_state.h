// The two blocks that the host-facing methods and the guard thread share. GuardControl
// wakes the thread: every waker sets `wake_pending` under the mutex before notifying, and
// the thread waits on that predicate, so a wake-up sent while the thread was busy is kept
// instead of being lost until the next interval ends. GuardOutbox holds the bounded event
// queue and the latest snapshot; the two mutexes are never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace guard {

struct GuardControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;  // under mutex
  bool wake_pending = false;    // under mutex
  // Written with release, read with acquire, outside the mutex.
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> relief_seen{false};
};

// beginShutdown: later cycles reclaim and end with owner_exit. Holds the mutex only to
// record the wake-up.
void request_shutdown(GuardControl& control);
// stop: the thread ends silently at the top of its next cycle, which starts at once.
void request_stop(GuardControl& control);
// A memory-pressure notification from the system; `relief` for a normal or warning one.
void notify_pressure_event(GuardControl& control, bool relief);
bool stop_was_requested(GuardControl& control);
// Waits until woken or `interval` has passed; consumes the pending wake-up.
void wait_for_next_cycle(GuardControl& control, std::chrono::milliseconds interval);

// Events beyond this many untaken texts overflow the queue.
inline constexpr size_t kEventQueueBound = 32;

class GuardOutbox {
 public:
  enum class Push { Queued, Overflowed };
  // Appends, unless the queue already holds kEventQueueBound texts: then the queue is
  // replaced by `overflow_event` and `event` is dropped.
  Push push_bounded(std::string event, const std::string& overflow_event);
  // The final owner_exit event, appended without the bound.
  void push_final(std::string event);
  std::vector<std::string> take_events();
  std::string snapshot() const;
  void set_snapshot(std::string snapshot);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
  std::string snapshot_ = "{}";
};

}  // namespace guard
