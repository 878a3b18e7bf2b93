// The thread-local slot behind cancel::check_canceled.
#include "cancel/cancel.h"

namespace data::cancel {
namespace {
thread_local const std::atomic<bool>* current_flag = nullptr;
}  // namespace

Result<void> check_canceled() {
  // No installed flag counts as not canceled. The relaxed load orders no other memory.
  const std::atomic<bool>* flag = current_flag;
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) return fail(kCanceledCode);
  return {};
}

CurrentCancellation::CurrentCancellation(const std::atomic<bool>* flag) noexcept : previous_(current_flag) {
  current_flag = flag;
}

// Scopes must end in reverse order on their own thread, or a stale pointer is put back.
CurrentCancellation::~CurrentCancellation() { current_flag = previous_; }

}  // namespace data::cancel
