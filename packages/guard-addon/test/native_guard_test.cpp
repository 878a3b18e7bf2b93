/*
 * Runs NativeGuard over a FakeEnvironment, first for the error code that create() returns on bad
 * input, then for how its thread starts, waits and ends. The thread is real while the lease, owner
 * and pressure it sees are fake, so each test sets the fake fields before the thread reads them.
 * Calls that join the thread run in std::async under a time limit, and a miss goes to
 * give_up_if_not, which ends the whole binary.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "guard/native_guard.h"
#include "guard_fakes.h"

namespace guard {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnvironment;

constexpr const char* kToken = "6f1c2b3a-4d5e-4f60-8a71-92b3c4d5e6f7";
const std::string kBinding = std::string(R"({"path":"/run/l/4242-)") + kToken + R"(.json","pid":4242,"token":")" + kToken + "\"}";
// The last number is the wait between cycles in milliseconds: 3600000 is one hour. A thread that
// ends within the ten-second limits was therefore woken and did not just reach its next cycle.
const std::string kHourly = "[1000,1000,3,3600000]";

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that turned true during it still counts.
  return done();
}

// A guard thread stuck in an hour-long wait cannot be joined; end the test binary instead
// of hanging CTest for an hour.
void give_up_if_not(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "guard thread did not end: %s\n", what);
  std::fflush(stderr);
  // _Exit runs no destructors. A normal return would destroy the std::async future, which blocks
  // until the stuck stop() returns.
  std::_Exit(1);
}

TEST(NativeGuard, ConstructorChecksInOrder) {
  struct Case {
    const char* name;
    std::string binding;
    std::string settings;
    bool lease_valid = true;
    pid_t parent = FakeEnvironment::kOwner;
    ProcessState owner = ProcessState::Alive;
    std::string_view expected;
  };
  const std::string zero_interval = "[1000,1000,3,0]";
  // Cases with several faults at once show which check comes first. "[1,1,1]" with a bad lease
  // gives kCodePolicyInvalid, since decoding precedes the lease check, while [1000,1000,3,0] with
  // a bad lease gives kCodeLeaseInvalid, since the zero is looked at only after lease and owner
  // have passed.
  const Case cases[] = {
      {"arguments swapped", kHourly, kBinding, true, FakeEnvironment::kOwner, ProcessState::Alive, kCodeBindingInvalid},
      {"bad binding beats bad settings", "{}", "x", false, 1, ProcessState::Gone, kCodeBindingInvalid},
      {"settings do not decode", kBinding, "[1,1,1]", false, 1, ProcessState::Gone, kCodePolicyInvalid},
      {"binding not well formed", R"({"path":"/run/l/x.json","pid":4242,"token":"t"})", zero_interval, true,
       FakeEnvironment::kOwner, ProcessState::Alive, kCodeLeaseInvalid},
      {"lease invalid beats zero settings", kBinding, zero_interval, false, FakeEnvironment::kOwner,
       ProcessState::Alive, kCodeLeaseInvalid},
      {"owner is not the parent", kBinding, kHourly, true, 1, ProcessState::Alive, kCodeLeaseInvalid},
      {"owner not alive", kBinding, kHourly, true, FakeEnvironment::kOwner, ProcessState::Gone, kCodeLeaseInvalid},
      {"owner undetermined", kBinding, kHourly, true, FakeEnvironment::kOwner, ProcessState::Undetermined,
       kCodeLeaseInvalid},
      {"zero setting with an acceptable owner", kBinding, zero_interval, true, FakeEnvironment::kOwner,
       ProcessState::Alive, kCodePolicyInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnvironment>();
    env->lease_valid = c.lease_valid;
    env->parent = c.parent;
    env->owner_state = c.owner;
    const auto created = NativeGuard::create(c.binding, c.settings, env);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.expected);
  }
}

TEST(NativeGuard, ThreadRunsUnderItsCutNameAndStopsPromptly) {
  auto env = std::make_shared<FakeEnvironment>();
  auto created = NativeGuard::create(kBinding, kHourly, env);
  ASSERT_TRUE(created);
  auto& guard = **created;
  // The snapshot is "{}" until the first cycle has run, so any other text shows that the thread is
  // up.
  ASSERT_TRUE(eventually([&] { return guard.snapshot() != "{}"; }));
  EXPECT_TRUE(guard.running());

  bool named = false;
  if (DIR* tasks = opendir("/proc/self/task")) {
    // The entries . and .. are read too: the first has no comm file and leaves name empty, the
    // second gives the name of the process itself.
    while (dirent* entry = readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps 15 characters of a thread name, and this is exactly 15.
      named = named || name == "model-memory-gu";
    }
    closedir(tasks);
  }
  EXPECT_TRUE(named);

  // Waiting in its hour-long interval, the thread still ends at once.
  auto stopped = std::async(std::launch::async, [&] { guard.stop(); });
  give_up_if_not(stopped.wait_for(10s) == std::future_status::ready, "stop during the wait");
  EXPECT_FALSE(guard.running());
  const std::string last = guard.snapshot();
  guard.stop();  // a second stop returns at once
  EXPECT_EQ(guard.snapshot(), last);
  EXPECT_TRUE(guard.take_events().empty()) << "stop queues nothing";
}

// The race that loses a wake-up: the request arrives while the thread is busy in its
// cycle (here: inside the sampler), before it starts waiting for the next one.
class BusyCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_shared<FakeEnvironment>();
    env->on_sample = [this] {
      // Runs on the guard thread. Only the first call blocks; a later one must return here,
      // because a second set_value on the same promise throws.
      if (entered.exchange(true)) return;
      in_sampler.set_value();
      eventually([this] { return release.load(); });
    };
    auto created = NativeGuard::create(kBinding, kHourly, env);
    ASSERT_TRUE(created);
    guard = std::move(*created);
    // SetUp returns only when the thread is inside the sampler, so whatever a test body sends next
    // arrives during the cycle.
    in_sampler.get_future().wait();
  }
  void TearDown() override {
    // Must come before stop(), whose join would otherwise wait for the sampler to run out of its
    // polling time. guard is null when creation failed in SetUp.
    release = true;
    if (guard) {
      auto stopped = std::async(std::launch::async, [&] { guard->stop(); });
      give_up_if_not(stopped.wait_for(10s) == std::future_status::ready, "teardown");
    }
  }

  std::shared_ptr<FakeEnvironment> env;
  std::unique_ptr<NativeGuard> guard;
  // The sampler uses these flags and the promise from the guard thread. Members are destroyed last
  // to first, so they go before guard does, and TearDown has to join the thread earlier.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::promise<void> in_sampler;
};

TEST_F(BusyCycle, StopSentDuringACycleIsNotLost) {
  // Sent on its own because stop() would sit in its join while release is still false.
  request_stop(guard->control());  // what stop() sends, before its join
  release = true;                  // the cycle finishes after the wake-up was sent
  auto stopped = std::async(std::launch::async, [&] { guard->stop(); });
  give_up_if_not(stopped.wait_for(10s) == std::future_status::ready, "stop sent during a cycle");
  EXPECT_FALSE(guard->running());
}

TEST_F(BusyCycle, ShutdownSentDuringACycleEndsWithOwnerExit) {
  // After a shutdown request the thread ends only once a reclaim pass returns true; with false it
  // would try again in the next cycle. Set while the thread is held in the sampler, before release
  // lets it go on.
  env->reclaim_result = true;
  guard->begin_shutdown();
  release = true;
  give_up_if_not(eventually([&] { return !guard->running(); }), "shutdown sent during a cycle");
  EXPECT_EQ(guard->take_events(), std::vector<std::string>{R"({"type":"owner_exit"})"});
  EXPECT_TRUE(guard->take_events().empty());
  EXPECT_NE(guard->snapshot(), "{}") << "the last snapshot stays readable";
}

TEST(NativeGuard, DestroyingARunningGuardJoinsItsThread) {
  auto env = std::make_shared<FakeEnvironment>();
  auto created = NativeGuard::create(kBinding, kHourly, env);
  ASSERT_TRUE(created);
  ASSERT_TRUE(eventually([&] { return (*created)->snapshot() != "{}"; }));
  auto destroyed = std::async(std::launch::async, [&] { created->reset(); });
  give_up_if_not(destroyed.wait_for(10s) == std::future_status::ready, "destructor");
  // The thread has let go of the environment it shared.
  EXPECT_EQ(env.use_count(), 1);
}

}  // namespace
}  // namespace guard
