// The pressure state machine. A rise (warning, critical or a failed sample) pauses once;
// only an unbroken run of critical samples lasting criticalDurationMs, or
// maxSamplingFailures failed samples in a row, stops; after a stop, ready needs normal
// pressure for recoveryDurationMs and a reclaim pass that found every model server gone.
#include "guard/guard_monitor.h"

#include <time.h>
#include <unistd.h>

#include "json/value.h"
#include "json/writer.h"
#include "lease/lease.h"

namespace guard {
namespace {

using fw::json::Object;
using fw::json::Value;

// Clamped at zero: a `since` of 7 s against a `now` of 5 s gives 0, not minus 2 s.
std::chrono::nanoseconds elapsed(Instant since, Instant now) {
  return now > since ? now - since : std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds ms(uint32_t n) { return std::chrono::milliseconds(n); }

std::string event_object(std::optional<std::string_view> error_code, std::string_view type) {
  Object object;
  if (error_code) object.insert("errorCode", Value(*error_code));
  object.insert("type", Value(type));
  return Value(std::move(object)).dump();
}

// Also serves `report` as the test for a stop: pause and ready have no code.
std::optional<std::string_view> stop_code(GuardAction action) {
  if (action == GuardAction::StopCritical) return kCodePressureCritical;
  if (action == GuardAction::StopMonitorUnavailable) return kCodeMonitorUnavailable;
  return std::nullopt;
}

class SystemEnvironment final : public GuardEnvironment {
 public:
  pid_t parent_pid() override { return ::getppid(); }
  // The `guard::` qualifier is needed here and in the methods below that share a free function's
  // name: inside the class the member hides that function, and an unqualified call would recurse.
  ProcessState probe_process(pid_t pid) override { return guard::probe_process(pid); }
  bool lease_is_valid(const Binding& binding) override { return read_lease(binding).has_value(); }
  bool reclaim_sidecars(const Binding& binding) override { return guard::reclaim_sidecars(binding); }
  std::optional<PressureLevel> read_pressure_level() override { return guard::read_pressure_level(); }
  Instant monotonic_now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  uint64_t wall_clock_ms() override {
    timespec ts{};
    // A failed read or a time before the epoch gives 0, so the casts below never wrap a negative
    // number. Otherwise 2 s and 345,678,901 ns become 2345.
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  void write_stop_line(const std::string& line) override {
    // The whole line in one buffer, so lines of concurrent guards do not interleave.
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      // An error or a zero return gives up the rest of the line instead of retrying, so a failing
      // descriptor cannot keep the guard thread looping here.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

std::shared_ptr<GuardEnvironment> system_environment() { return std::make_shared<SystemEnvironment>(); }

std::optional<PressureLevel> read_pressure_level() { return fw::system::read_memory_pressure().level; }

// Touches nothing but `s` and uses only the `now` passed in. With criticalDurationMs at 10000,
// critical samples at 0, 5 and 10 s return Pause, nothing, then StopCritical. The pause always
// precedes the stop, even when both fall in one call.
std::vector<GuardAction> decide(MonitorState& s, const Settings& settings,
                                const std::optional<PressureLevel>& sample, Instant now) {
  std::vector<GuardAction> actions;
  const auto pause = [&] {
    if (!s.paused) actions.push_back(GuardAction::Pause);
    s.paused = true;
  };
  if (!sample) {
    pause();
    // With maxSamplingFailures at 3, the third failure in a row stops; any sample that reads sets
    // the count back to 0.
    ++s.consecutive_failures;
    if (s.consecutive_failures >= settings.max_sampling_failures && !s.stopped) {
      actions.push_back(GuardAction::StopMonitorUnavailable);
      s.stopped = true;
    }
    s.normal_since.reset();
    // A failed sample proves neither level, so both runs end. It also keeps the critical test at
    // the end from adding a second stop in the same call.
    s.critical_since.reset();
  } else if (*sample == PressureLevel::Normal) {
    s.consecutive_failures = 0;
    s.critical_since.reset();
    if (s.paused) {
      // Set by the first normal sample of a run and then kept, so recovery is measured from there.
      // It also stays set while reclaiming is unfinished; that wait does not restart the clock.
      if (!s.normal_since) s.normal_since = now;
      // After a stop, ready waits for a reclaim pass that found every model server gone.
      if (elapsed(*s.normal_since, now) >= ms(settings.recovery_duration_ms) &&
          !(s.stopped && !s.last_reclaimed)) {
        // With recoveryDurationMs at 30000 and normal pressure since 100 s, this is reached by the
        // first sample at or after 130 s. After a stop, the reclaim result tested is the previous
        // cycle's, because `run_cycle` reclaims after deciding.
        actions.push_back(GuardAction::Ready);
        s.paused = false;
        s.stopped = false;
        s.normal_since.reset();
      }
    }
  } else if (*sample == PressureLevel::Warning) {
    pause();
    s.consecutive_failures = 0;
    // A warning breaks both runs but leaves `stopped` as it is, so a stopped guard keeps
    // reclaiming.
    s.normal_since.reset();
    s.critical_since.reset();
  } else {
    pause();
    s.consecutive_failures = 0;
    if (!s.critical_since) s.critical_since = now;
    s.normal_since.reset();
  }
  // Only the critical branch leaves `critical_since` set, so this test can pass only on a critical
  // sample. `stopped` limits it to one report until a Ready clears it.
  if (!s.stopped && s.critical_since && elapsed(*s.critical_since, now) >= ms(settings.critical_duration_ms)) {
    actions.push_back(GuardAction::StopCritical);
    s.stopped = true;
  }
  return actions;
}

std::string event_text(GuardAction action) {
  switch (action) {
    case GuardAction::Pause: return event_object(std::nullopt, "resource_pause");
    case GuardAction::Ready: return event_object(std::nullopt, "resource_ready");
    case GuardAction::StopCritical:
    case GuardAction::StopMonitorUnavailable: return event_object(stop_code(action), "resource_stop");
  }
  return {};
}

std::string overflow_event_text() { return event_object(kCodeEventOverflow, "guard_error"); }

std::string owner_exit_event_text() { return event_object(std::nullopt, "owner_exit"); }

std::string snapshot_text(uint64_t observed_at_ms, const std::optional<PressureLevel>& pressure, bool reclaimed,
                          bool stopped) {
  Object object;
  object.insert("observedAtMs", Value(observed_at_ms));
  // `null` stands for a failed sample, including one skipped because the lease no longer read.
  object.insert("pressure", pressure ? Value(fw::system::level_name(*pressure)) : Value(nullptr));
  object.insert("reclaimed", Value(reclaimed));
  object.insert("stopped", Value(stopped));
  return Value(std::move(object)).dump();
}

GuardMonitor::GuardMonitor(Binding binding, Settings settings, std::shared_ptr<GuardControl> control,
                           std::shared_ptr<GuardOutbox> outbox, std::shared_ptr<GuardEnvironment> environment)
    : binding_(std::move(binding)),
      settings_(settings),
      control_(std::move(control)),
      outbox_(std::move(outbox)),
      env_(std::move(environment)) {}

bool GuardMonitor::owner_present() {
  // In this order: a shutdown request needs no system call at all.
  if (control_->shutdown_requested.load(std::memory_order_acquire)) return false;
  // When the owner dies, the kernel gives this process another parent. Comparing first also
  // catches a pid since reused by an unrelated process, which the probe alone could find alive.
  if (env_->parent_pid() != binding_.pid) return false;
  return env_->probe_process(binding_.pid) == ProcessState::Alive;
}

void GuardMonitor::report(const std::vector<GuardAction>& actions) {
  for (const GuardAction action : actions) {
    if (const auto code = stop_code(action)) {
      // Written before queueing, so it shows even when the queue then overflows.
      Object line;
      line.insert("errorCode", Value(*code));
      line.insert("observedAtMs", Value(env_->wall_clock_ms()));
      env_->write_stop_line(std::string(kStopLinePrefix) + Value(std::move(line)).dump() + "\n");
    }
    if (outbox_->push_bounded(event_text(action), overflow_event_text()) == GuardOutbox::Push::Overflowed) {
      // Nothing in this class clears the flag again. From here on `run_cycle` makes no more
      // decisions, reclaims in every cycle that finds the owner present and shows the guard as
      // stopped in the snapshot.
      state_.overflowed = true;
      return;  // the rest of this cycle's actions are dropped
    }
  }
}

GuardMonitor::Outcome GuardMonitor::run_cycle() {
  // With the owner gone, the thread ends if the lease no longer reads, in which case no reclaim is
  // tried, or if a reclaim pass succeeds. Otherwise the next cycle tries again.
  if (!owner_present()) {
    // Neither the snapshot nor the pressure state changes on this path.
    if (!env_->lease_is_valid(binding_) || env_->reclaim_sidecars(binding_)) {
      outbox_->push_final(owner_exit_event_text());
      return Outcome::Ended;
    }
    return Outcome::Continue;
  }
  // Read and cleared in one step, so a relief arriving just after is kept for the next cycle. Both
  // runs then start afresh with this cycle's sample.
  if (control_->relief_seen.exchange(false, std::memory_order_acq_rel)) {
    state_.normal_since.reset();
    state_.critical_since.reset();
  }
  // A lease that no longer reads counts as a failed sample; the pressure is then not read.
  std::optional<PressureLevel> sample;
  if (env_->lease_is_valid(binding_)) sample = env_->read_pressure_level();
  if (!state_.overflowed) report(decide(state_, settings_, sample, env_->monotonic_now()));
  // Runs after `decide`, so a stop reclaims in the cycle that reported it, and again in each later
  // one until Ready. The result is what the next `decide` consults.
  if (state_.stopped || state_.overflowed) state_.last_reclaimed = env_->reclaim_sidecars(binding_);
  outbox_->set_snapshot(
      snapshot_text(env_->wall_clock_ms(), sample, state_.last_reclaimed, state_.stopped || state_.overflowed));
  return Outcome::Continue;
}

void GuardMonitor::run() {
  const std::chrono::milliseconds interval(settings_.sample_interval_ms);
  // Checked before each cycle, so a stop requested during the wait ends the thread with no further
  // cycle and no `owner_exit` event.
  while (!stop_was_requested(*control_)) {
    if (run_cycle() == Outcome::Ended) return;
    // A wake-up sent while the cycle ran is still pending, and this then returns at once.
    wait_for_next_cycle(*control_, interval);
  }
}

}  // namespace guard
