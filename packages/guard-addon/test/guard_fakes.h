// A scripted world for the guard thread: owner, lease, pressure samples, reclaim results
// and both clocks are plain fields the test sets between cycles.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guard/guard_monitor.h"

namespace guard::testing {

// Stands in for the guard's environment by answering each query from a field and counting lease
// checks and reclaim calls. No real process, file or clock is touched, and time moves only when a
// test changes it.
class FakeEnvironment : public GuardEnvironment {
 public:
  static constexpr pid_t kOwner = 4242;

  pid_t parent_pid() override { return parent; }
  ProcessState probe_process(pid_t) override { return owner_state; }
  bool lease_is_valid(const Binding&) override {
    ++lease_reads;
    return lease_valid;
  }
  bool reclaim_sidecars(const Binding&) override {
    ++reclaim_calls;
    return reclaim_result;
  }
  std::optional<PressureLevel> read_pressure_level() override {
    // The hook runs before the level is returned, so a change it makes to `pressure` already
    // counts for this sample.
    if (on_sample) on_sample();
    return pressure;
  }
  Instant monotonic_now() override { return now; }
  uint64_t wall_clock_ms() override { return wall_ms; }
  void write_stop_line(const std::string& line) override {
    std::lock_guard lock(mutex);
    stop_lines.push_back(line);
  }

  // Moves the monotonic clock alone; wall_ms keeps its value until a test sets it.
  void advance(std::chrono::milliseconds by) { now += by; }

  pid_t parent = kOwner;
  ProcessState owner_state = ProcessState::Alive;
  bool lease_valid = true;
  bool reclaim_result = true;
  std::optional<PressureLevel> pressure = PressureLevel::Normal;
  std::function<void()> on_sample;
  Instant now{std::chrono::hours(1)};
  uint64_t wall_ms = 1700000000123;
  int lease_reads = 0;
  int reclaim_calls = 0;
  // Guards stop_lines; hold it to read them while the guard thread may still write.
  std::mutex mutex;
  std::vector<std::string> stop_lines;
};

}  // namespace guard::testing
