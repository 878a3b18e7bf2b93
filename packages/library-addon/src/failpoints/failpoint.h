// Crash-test failpoints: named steps of the library transaction and its recovery where a
// test child can have itself killed (SIGKILL, no clean-up) to prove that the next call
// recovers. Armed only by a direct C++ call from a test; the binding never arms one and
// nothing reads the environment. Without FABLEWICK_FAILPOINTS they compile to nothing.
#pragma once

#include <string_view>

namespace library::failpoint {

// The next hit of the named point kills the process.
void arm(std::string_view name);
void disarm();
void hit(std::string_view name);

}  // namespace library::failpoint

#ifdef FABLEWICK_FAILPOINTS
#define LIBRARY_FAILPOINT(name) ::library::failpoint::hit(name)
#else
#define LIBRARY_FAILPOINT(name) ((void)0)
#endif
