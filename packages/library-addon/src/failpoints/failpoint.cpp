// The armed failpoint (one name at a time) and the kill at its next hit; compiled only into
// test builds.
#include "failpoints/failpoint.h"

#include <signal.h>
#include <unistd.h>

#include <string>

namespace library::failpoint {
namespace {
std::string& armed() {
  static std::string name;
  return name;
}
}  // namespace

void arm(std::string_view name) { armed() = std::string(name); }
void disarm() { armed().clear(); }
void hit(std::string_view name) {
  if (!armed().empty() && armed() == name) ::kill(::getpid(), SIGKILL);
}

}  // namespace library::failpoint
