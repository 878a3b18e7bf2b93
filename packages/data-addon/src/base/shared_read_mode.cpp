// The per-thread shared-read mark.
#include "base/shared_read_mode.h"

namespace data {

namespace {
thread_local bool t_shared_read = false;
}

bool shared_read_mode() noexcept { return t_shared_read; }

SharedReadModeScope::SharedReadModeScope() noexcept : previous_(t_shared_read) { t_shared_read = true; }
SharedReadModeScope::~SharedReadModeScope() { t_shared_read = previous_; }

}  // namespace data
