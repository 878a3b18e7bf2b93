// Crash-test failpoints; see failpoint.h. State is per process and only touched by the test
// that arms it, so a plain mutex is enough.
#include "base/failpoint.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace data::failpoint {
namespace {

struct State {
  std::mutex mutex;
  bool env_read = false;
  std::string armed;
  unsigned skip = 0;
  bool recording = false;
  std::vector<std::string> hits;
};

State& state() {
  static State s;
  return s;
}

void read_env(State& s) {
  if (s.env_read) return;
  s.env_read = true;
  const char* v = std::getenv("FABLEWICK_FAILPOINT");
  if (!v || !*v) return;
  std::string text(v);
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    s.armed = text.substr(0, colon);
    s.skip = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  } else {
    s.armed = text;
    s.skip = 0;
  }
}

}  // namespace

void arm(std::string_view name, unsigned skip) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.env_read = true;
  s.armed = std::string(name);
  s.skip = skip;
}

void disarm() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.env_read = true;
  s.armed.clear();
}

void set_recording(bool record) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.recording = record;
  if (record) s.hits.clear();
}

const std::vector<std::string>& recorded() { return state().hits; }

bool fires(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  read_env(s);
  if (s.recording) s.hits.emplace_back(name);
  if (s.armed.empty() || s.armed != name) return false;
  if (s.skip > 0) {
    --s.skip;
    return false;
  }
  return true;
}

void kill_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

void hit(std::string_view name) {
  if (fires(name)) kill_now();
}

}  // namespace data::failpoint
