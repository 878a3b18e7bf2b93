// The slot is per thread: only the thread a lane installed the flag on sees it.
#include "base/cancel.h"

namespace data::cancel {
namespace {
thread_local FlagRef current_cancellation;
}

ScopedCurrentCancellation::ScopedCurrentCancellation(FlagRef flag) { current_cancellation = std::move(flag); }

ScopedCurrentCancellation::~ScopedCurrentCancellation() { current_cancellation.reset(); }

Result<void> check_canceled() {
  if (current_cancellation && current_cancellation->is_canceled()) return fail(error_codes::kCanceled);
  return {};
}

}  // namespace data::cancel
