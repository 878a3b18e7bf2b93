// The wake-ups, stop and shutdown requests of the guard thread, and its outbox: the bounded
// event queue (a full queue gives way to one overflow event) and the latest snapshot. Every
// waker sets `wake_pending` under the control mutex before it notifies, so none is lost.
#include "guard/guard_state.h"

namespace guard {

namespace {
void wake(GuardControl& control) {
  {
    std::lock_guard lock(control.mutex);
    control.wake_pending = true;
  }
  control.wake.notify_all();
}
}  // namespace

void request_shutdown(GuardControl& control) {
  control.shutdown_requested.store(true, std::memory_order_release);
  wake(control);
}

void request_stop(GuardControl& control) {
  {
    std::lock_guard lock(control.mutex);
    control.stop_requested = true;
    control.wake_pending = true;
  }
  control.wake.notify_all();
}

void notify_pressure_event(GuardControl& control, bool relief) {
  if (relief) control.relief_seen.store(true, std::memory_order_release);
  wake(control);
}

bool stop_was_requested(GuardControl& control) {
  std::lock_guard lock(control.mutex);
  return control.stop_requested;
}

void wait_for_next_cycle(GuardControl& control, std::chrono::milliseconds interval) {
  std::unique_lock lock(control.mutex);
  control.wake.wait_for(lock, interval, [&] { return control.wake_pending || control.stop_requested; });
  control.wake_pending = false;
}

GuardOutbox::Push GuardOutbox::push_bounded(std::string event, const std::string& overflow_event) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kEventQueueBound) {
    queue_.clear();
    queue_.push_back(overflow_event);
    return Push::Overflowed;
  }
  queue_.push_back(std::move(event));
  return Push::Queued;
}

void GuardOutbox::push_final(std::string event) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(event));
}

std::vector<std::string> GuardOutbox::take_events() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::string GuardOutbox::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void GuardOutbox::set_snapshot(std::string snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

}  // namespace guard
