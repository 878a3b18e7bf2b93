// One cycle of the guard thread: is the owner still there, what is the memory pressure,
// which of pause / ready / stop to report, and whether to reclaim the listed model
// servers. Everything the cycle observes comes through GuardEnvironment, so the state
// machine runs under a fake sampler and a fake clock in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard_state.h"
#include "process/process_probe.h"
#include "records/guard_records.h"
#include "system/memory_pressure.h"

namespace guard {

using PressureLevel = fw::system::MemoryPressureLevel;
// A monotonic instant that does not advance while the machine sleeps (CLOCK_MONOTONIC).
using Instant = std::chrono::nanoseconds;

inline constexpr std::string_view kCodePressureCritical = "local_ai_system_memory_pressure_critical";
inline constexpr std::string_view kCodeMonitorUnavailable = "local_ai_system_memory_pressure_monitor_unavailable";
inline constexpr std::string_view kCodeEventOverflow = "local_ai_model_owner_guard_event_overflow";
inline constexpr std::string_view kStopLinePrefix = "local_ai_native_guard_stop ";

class GuardEnvironment {
 public:
  virtual ~GuardEnvironment() = default;
  virtual pid_t parent_pid() = 0;
  virtual ProcessState probe_process(pid_t pid) = 0;
  // Whether the lease still reads and matches the binding.
  virtual bool lease_is_valid(const Binding& binding) = 0;
  virtual bool reclaim_sidecars(const Binding& binding) = 0;
  // Empty: the sample failed.
  virtual std::optional<PressureLevel> read_pressure_level() = 0;
  virtual Instant monotonic_now() = 0;
  // Milliseconds since the Unix epoch, 0 before it.
  virtual uint64_t wall_clock_ms() = 0;
  // One whole line for standard error, line feed included.
  virtual void write_stop_line(const std::string& line) = 0;
};

// The machine itself: getppid, /proc, the lease file, the pressure files, the clocks, fd 2.
std::shared_ptr<GuardEnvironment> system_environment();

// The pressure reading behind sampleSystemMemoryPressure and the guard thread.
std::optional<PressureLevel> read_pressure_level();

enum class GuardAction { Pause, Ready, StopCritical, StopMonitorUnavailable };

struct MonitorState {
  bool paused = false;
  bool stopped = false;
  bool overflowed = false;
  uint32_t consecutive_failures = 0;
  std::optional<Instant> critical_since;
  std::optional<Instant> normal_since;
  bool last_reclaimed = false;
};

// The decision of one cycle on a sample (empty: failed), changing `state`.
std::vector<GuardAction> decide(MonitorState& state, const Settings& settings,
                                const std::optional<PressureLevel>& sample, Instant now);

// Compact event texts, keys in byte order.
std::string event_text(GuardAction action);
std::string overflow_event_text();
std::string owner_exit_event_text();
std::string snapshot_text(uint64_t observed_at_ms, const std::optional<PressureLevel>& pressure,
                          bool reclaimed, bool stopped);

class GuardMonitor {
 public:
  enum class Outcome { Continue, Ended };

  GuardMonitor(Binding binding, Settings settings, std::shared_ptr<GuardControl> control,
               std::shared_ptr<GuardOutbox> outbox, std::shared_ptr<GuardEnvironment> environment);

  // Everything of a cycle between the stop check at its top and the wait at its end.
  Outcome run_cycle();
  // Cycles until stopped or ended, waiting sampleIntervalMs (or less when woken) between.
  void run();
  const MonitorState& state() const { return state_; }

 private:
  bool owner_present();
  void report(const std::vector<GuardAction>& actions);

  Binding binding_;
  Settings settings_;
  std::shared_ptr<GuardControl> control_;
  std::shared_ptr<GuardOutbox> outbox_;
  std::shared_ptr<GuardEnvironment> env_;
  MonitorState state_;
};

}  // namespace guard
