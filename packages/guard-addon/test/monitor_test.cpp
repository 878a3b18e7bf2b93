#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "guard/guard_monitor.h"
#include "guard_fakes.h"

namespace guard {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnvironment;
using Events = std::vector<std::string>;

const std::string kPause = R"({"type":"resource_pause"})";
const std::string kReady = R"({"type":"resource_ready"})";
const std::string kStopCritical = R"({"errorCode":"local_ai_system_memory_pressure_critical","type":"resource_stop"})";
const std::string kStopUnavailable =
    R"({"errorCode":"local_ai_system_memory_pressure_monitor_unavailable","type":"resource_stop"})";
const std::string kOverflow = R"({"errorCode":"local_ai_model_owner_guard_event_overflow","type":"guard_error"})";
const std::string kOwnerExit = R"({"type":"owner_exit"})";

constexpr auto N = PressureLevel::Normal;
constexpr auto W = PressureLevel::Warning;
constexpr auto C = PressureLevel::Critical;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { make(Settings{1000, 1000, 3, 100}); }
  void make(Settings settings) {
    control = std::make_shared<GuardControl>();
    outbox = std::make_shared<GuardOutbox>();
    env = std::make_shared<FakeEnvironment>();
    monitor = std::make_unique<GuardMonitor>(Binding{"/l/4242-t.json", FakeEnvironment::kOwner, "t"}, settings, control,
                                             outbox, env);
  }
  // One cycle on `sample` (empty: failed), `step` after the previous one.
  GuardMonitor::Outcome cycle(std::optional<PressureLevel> sample, std::chrono::milliseconds step = 0ms) {
    env->advance(step);
    env->pressure = sample;
    return monitor->run_cycle();
  }
  Events take() { return outbox->take_events(); }

  std::shared_ptr<GuardControl> control;
  std::shared_ptr<GuardOutbox> outbox;
  std::shared_ptr<FakeEnvironment> env;
  std::unique_ptr<GuardMonitor> monitor;
};

TEST_F(MonitorTest, SnapshotAndQuietNormalOperation) {
  EXPECT_EQ(outbox->snapshot(), "{}");
  for (int i = 0; i < 5; ++i) cycle(N, 100ms);
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(outbox->snapshot(), R"({"observedAtMs":1700000000123,"pressure":"normal","reclaimed":false,"stopped":false})");
  EXPECT_EQ(env->reclaim_calls, 0);
  cycle(std::nullopt);
  EXPECT_EQ(outbox->snapshot(), R"({"observedAtMs":1700000000123,"pressure":null,"reclaimed":false,"stopped":false})");
}

TEST_F(MonitorTest, EveryRisePausesOnceAndRecoveryWaitsForUnbrokenNormal) {
  // Warning, critical and failed samples all pause, but only the first one reports.
  cycle(W);
  cycle(C, 100ms);
  cycle(std::nullopt, 100ms);
  cycle(W, 100ms);
  EXPECT_EQ(take(), Events{kPause});

  cycle(N, 100ms);   // recovery starts here
  cycle(N, 900ms);   // 900 ms of normal: not yet
  EXPECT_EQ(take(), Events{});
  cycle(W, 50ms);    // breaks the wait
  cycle(N, 50ms);    // starts again
  cycle(N, 999ms);
  EXPECT_EQ(take(), Events{});
  cycle(N, 1ms);     // 1000 ms of normal
  EXPECT_EQ(take(), Events{kReady});

  // A normal or warning notification from the system also restarts the recovery wait.
  cycle(W, 100ms);
  cycle(N, 100ms);
  notify_pressure_event(*control, true);
  cycle(N, 900ms);
  cycle(N, 999ms);
  EXPECT_EQ(take(), Events{kPause});
  cycle(N, 1ms);
  EXPECT_EQ(take(), Events{kReady});
}

TEST_F(MonitorTest, CriticalStopNeedsAnUnbrokenCriticalRun) {
  cycle(C);                // timer starts
  cycle(C, 600ms);
  cycle(W, 100ms);         // a warning sample resets it
  cycle(C, 100ms);         // starts again here
  cycle(C, 999ms);
  EXPECT_EQ(take(), Events{kPause});
  EXPECT_TRUE(env->stop_lines.empty());

  notify_pressure_event(*control, true);  // relief between two critical samples
  cycle(C, 1ms);           // would be 1000 ms; starts again instead
  cycle(C, 999ms);
  EXPECT_EQ(take(), Events{});
  cycle(C, 1ms);
  EXPECT_EQ(take(), Events{kStopCritical});
  ASSERT_EQ(env->stop_lines.size(), 1u);
  EXPECT_EQ(env->stop_lines[0],
            "local_ai_native_guard_stop "
            R"({"errorCode":"local_ai_system_memory_pressure_critical","observedAtMs":1700000000123})"
            "\n");

  // At most one stop until the next ready.
  cycle(C, 5000ms);
  EXPECT_EQ(take(), Events{});

  // A notification that is not relief (critical) wakes the thread but resets nothing.
  make(Settings{1000, 1000, 3, 100});
  cycle(C);
  notify_pressure_event(*control, false);
  cycle(C, 1000ms);
  EXPECT_EQ(take(), (Events{kPause, kStopCritical}));
}

TEST_F(MonitorTest, StopWhenThePressureCannotBeReadOrTheLeaseTurnsInvalid) {
  cycle(std::nullopt);
  cycle(std::nullopt);
  EXPECT_EQ(take(), Events{kPause});
  cycle(N);  // a good sample resets the count
  cycle(std::nullopt);
  cycle(std::nullopt);
  EXPECT_EQ(take(), Events{});
  cycle(std::nullopt);
  EXPECT_EQ(take(), Events{kStopUnavailable});
  ASSERT_EQ(env->stop_lines.size(), 1u);
  EXPECT_NE(env->stop_lines[0].find("local_ai_system_memory_pressure_monitor_unavailable"), std::string::npos);

  // A lease that stops reading while the owner is there counts as failed samples, and the
  // pressure is then not read at all.
  make(Settings{1000, 1000, 2, 100});
  int samples = 0;
  env->on_sample = [&] { ++samples; };
  env->lease_valid = false;
  cycle(N);
  cycle(N);
  EXPECT_EQ(take(), (Events{kPause, kStopUnavailable}));
  EXPECT_EQ(samples, 0);
  EXPECT_NE(outbox->snapshot().find(R"("pressure":null)"), std::string::npos);

  // With maxSamplingFailures 1 the first failure pauses and stops in one cycle, in order.
  make(Settings{1000, 1000, 1, 100});
  cycle(std::nullopt);
  EXPECT_EQ(take(), (Events{kPause, kStopUnavailable}));
}

TEST_F(MonitorTest, ReadyAfterAStopOnlyOnceAReclaimPassFoundEverythingGone) {
  cycle(C);
  EXPECT_EQ(env->reclaim_calls, 0) << "no reclaim before a stop";
  env->reclaim_result = false;  // a model server is still running
  cycle(C, 1000ms);
  EXPECT_EQ(take(), (Events{kPause, kStopCritical}));
  EXPECT_EQ(env->reclaim_calls, 1) << "the stopping cycle reclaims";
  EXPECT_NE(outbox->snapshot().find(R"("reclaimed":false,"stopped":true)"), std::string::npos);

  cycle(N, 100ms);
  cycle(N, 5000ms);  // normal long enough, but the last pass left something running
  cycle(N, 100ms);
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(env->reclaim_calls, 4) << "every stopped cycle reclaims";

  env->reclaim_result = true;
  cycle(N, 100ms);   // this pass finds everything gone; ready comes in the next cycle
  EXPECT_EQ(take(), Events{});
  EXPECT_NE(outbox->snapshot().find(R"("reclaimed":true,"stopped":true)"), std::string::npos);
  cycle(N, 100ms);
  EXPECT_EQ(take(), Events{kReady});
  EXPECT_NE(outbox->snapshot().find(R"("stopped":false)"), std::string::npos);
  const int calls = env->reclaim_calls;
  cycle(N, 100ms);
  EXPECT_EQ(env->reclaim_calls, calls) << "no reclaim once ready";
}

TEST_F(MonitorTest, AFullQueueIsReplacedByOneOverflowEventForGood) {
  make(Settings{1000, 1, 3, 100});
  // Warning then normal twice: pause and ready, two events per round.
  int queued = 0;
  while (queued < 32) {
    cycle(W, 10ms);
    cycle(N, 10ms);
    cycle(N, 10ms);
    queued += 2;
  }
  EXPECT_FALSE(monitor->state().overflowed);
  cycle(W, 10ms);  // the 33rd event
  EXPECT_TRUE(monitor->state().overflowed);
  EXPECT_NE(outbox->snapshot().find(R"("stopped":true)"), std::string::npos);

  // From now on: no pressure events, a reclaim every cycle, stopped in the snapshot.
  const int calls = env->reclaim_calls;
  cycle(N, 10ms);
  cycle(N, 10ms);
  cycle(C, 5000ms);
  cycle(C, 5000ms);
  EXPECT_EQ(env->reclaim_calls, calls + 4);
  EXPECT_TRUE(env->stop_lines.empty());
  EXPECT_EQ(take(), Events{kOverflow});
  cycle(N, 10ms);
  EXPECT_EQ(take(), Events{});

  // The owner path still ends the thread, its event added after the overflow.
  env->parent = 1;
  EXPECT_EQ(cycle(N), GuardMonitor::Outcome::Ended);
  EXPECT_EQ(take(), Events{kOwnerExit});
}

TEST_F(MonitorTest, StopLineIsWrittenEvenWhenTheStopOverflowsTheQueue) {
  make(Settings{1000, 1000, 2, 100});
  cycle(std::nullopt);  // pause, first failure
  for (int i = 0; i < 31; ++i) outbox->push_bounded("x", overflow_event_text());
  cycle(std::nullopt);  // second failure: the stop finds the queue full
  EXPECT_EQ(take(), Events{kOverflow});
  ASSERT_EQ(env->stop_lines.size(), 1u);
  EXPECT_NE(env->stop_lines[0].find("local_ai_system_memory_pressure_monitor_unavailable"), std::string::npos);
}

TEST_F(MonitorTest, OwnerGoneReclaimsUntilDoneThenEnds) {
  struct Case {
    const char* name;
    std::function<void(FakeEnvironment&, GuardControl&)> lose_owner;
  };
  const Case cases[] = {
      {"parent changed (owner died, process adopted)", [](FakeEnvironment& e, GuardControl&) { e.parent = 1; }},
      {"owner gone", [](FakeEnvironment& e, GuardControl&) { e.owner_state = ProcessState::Gone; }},
      {"owner undetermined", [](FakeEnvironment& e, GuardControl&) { e.owner_state = ProcessState::Undetermined; }},
      {"shutdown requested", [](FakeEnvironment&, GuardControl& c) { request_shutdown(c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(Settings{1000, 1000, 3, 100});
    cycle(W);
    const std::string snapshot = outbox->snapshot();
    c.lose_owner(*env, *control);
    env->reclaim_result = false;
    EXPECT_EQ(cycle(C, 5000ms), GuardMonitor::Outcome::Continue);
    EXPECT_EQ(cycle(C, 5000ms), GuardMonitor::Outcome::Continue);
    EXPECT_EQ(env->reclaim_calls, 2);
    EXPECT_EQ(outbox->snapshot(), snapshot) << "the owner path leaves the snapshot alone";
    EXPECT_EQ(take(), Events{kPause}) << "and reports no pressure";
    env->reclaim_result = true;
    EXPECT_EQ(cycle(C), GuardMonitor::Outcome::Ended);
    EXPECT_EQ(take(), Events{kOwnerExit});
  }

  // An unreadable lease ends at once without reclaiming; owner_exit passes a full queue.
  make(Settings{1000, 1000, 3, 100});
  for (int i = 0; i < 32; ++i) outbox->push_bounded("x", overflow_event_text());
  env->parent = 1;
  env->lease_valid = false;
  EXPECT_EQ(cycle(N), GuardMonitor::Outcome::Ended);
  EXPECT_EQ(env->reclaim_calls, 0);
  const Events events = take();
  ASSERT_EQ(events.size(), 33u);
  EXPECT_EQ(events.back(), kOwnerExit);
}

}  // namespace
}  // namespace guard
