// Crash-test failpoints; see failpoint.h. State is per process and only touched by the test
// that arms it, so a plain mutex is enough.
#include "base/failpoint.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace data::failpoint {
namespace {

// Holds two independent settings: armed with skip for killing, and acting with acting_skip and
// action for a callback. One point can be set for each at the same time.
struct State {
  std::mutex mutex;
  std::string armed;
  unsigned skip = 0;
  bool recording = false;
  std::vector<std::string> hits;
  std::string acting;
  unsigned acting_skip = 0;
  std::function<void()> action;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void arm(std::string_view name, unsigned skip) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.armed = std::string(name);
  s.skip = skip;
}

// Ends only the kill or failure arming; an action set by act_at stays.
void disarm() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.armed.clear();
}

void set_recording(bool record) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.recording = record;
  // Cleared on start only, so the hits can still be read after recording stops.
  if (record) s.hits.clear();
}

const std::vector<std::string>& recorded() { return state().hits; }

bool fires(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Recorded before the armed test, so unarmed points are listed too, once per hit.
  if (s.recording) s.hits.emplace_back(name);
  if (s.armed.empty() || s.armed != name) return false;
  // With skip 2, the first two hits return false and the third returns true, as do later ones
  // while the point stays armed.
  if (s.skip > 0) {
    --s.skip;
    return false;
  }
  return true;
}

bool failure_armed(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return !s.armed.empty() && s.armed == name;
}

void kill_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

void act_at(std::string_view name, std::function<void()> action, unsigned skip) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.acting = std::string(name);
  s.acting_skip = skip;
  s.action = std::move(action);
}

void hit(std::string_view name) {
  // Runs first, so the hit is recorded and a kill wins over an action on the same point.
  if (fires(name)) kill_now();
  std::function<void()> action;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.action || s.acting != name) return;
    if (s.acting_skip > 0) {
      --s.acting_skip;
      return;
    }
    action = std::move(s.action);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    s.action = nullptr;
    s.acting.clear();
  }
  // The mutex is not recursive, so the lock is released first; the action may itself call act_at
  // or pass a failpoint.
  action();
}

}  // namespace data::failpoint
