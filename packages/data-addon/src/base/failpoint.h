// Crash-test failpoints: named points in crash-sensitive code where a test process can have
// itself killed (SIGKILL, no clean-up of any kind) to prove that recovery copes with a crash
// at exactly that step. Compiled only when FABLEWICK_FAILPOINTS is defined (test builds,
// configured with -DFABLEWICK_FAILPOINTS=ON); any other build has no failpoints and no cost.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace data::failpoint {

// Arms the named point: its `skip`+1-th hit kills the process. Replaces any earlier arming.
void arm(std::string_view name, unsigned skip = 0);
void disarm();
// Called at a failpoint. Only a test arms a point (through `arm`); nothing outside the
// process can.
void hit(std::string_view name);
// Counts a hit like `hit` but, instead of killing, answers whether it would have; the caller
// then leaves a partial write behind and calls kill_now.
bool fires(std::string_view name);
[[noreturn]] void kill_now();
// Whether a test armed `name` to make a step fail as the system would (a full disk), for as
// long as it stays armed. Not counted as a hit: a sweep that kills at every recorded point
// never arms it.
bool failure_armed(std::string_view name);
// Runs `action` at the `skip`+1-th hit of the named point instead of killing: a test plays
// another program acting at exactly that step (an editor saving the file under a write).
// The action runs once, outside the failpoint lock; a later call replaces it.
void act_at(std::string_view name, std::function<void()> action, unsigned skip = 0);
// Counts hits of every point while `record` is on (tests use it to list the points a run
// passes, so each can then be armed in its own child).
void set_recording(bool record);
const std::vector<std::string>& recorded();

}  // namespace data::failpoint

#ifdef FABLEWICK_FAILPOINTS
#define FABLEWICK_FAILPOINT(name) ::data::failpoint::hit(name)
#else
#define FABLEWICK_FAILPOINT(name) ((void)0)
#endif
