// What a LocalModelOwnerGuard object holds: the two shared blocks and its guard thread.
// `create` applies the constructor's checks in their fixed order and starts the thread;
// destroying the guard stops and joins the thread before the shared blocks are released.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard/guard_monitor.h"
#include "guard/guard_state.h"

namespace guard {

inline constexpr std::string_view kCodeBindingInvalid = "local_ai_model_owner_binding_invalid";
inline constexpr std::string_view kCodePolicyInvalid = "local_ai_native_guard_policy_invalid";
inline constexpr std::string_view kCodeLeaseInvalid = "local_ai_model_owner_lease_invalid";
inline constexpr std::string_view kCodeStartFailed = "local_ai_native_guard_start_failed";

// The name the guard thread asks for; see start_guard_thread for what Linux makes of it.
inline constexpr std::string_view kGuardThreadName = "model-memory-guard";

class NativeGuard {
 public:
  // On failure: the error code; nothing is left running.
  static std::expected<std::unique_ptr<NativeGuard>, std::string_view> create(
      std::string_view binding_json, std::string_view settings_json,
      std::shared_ptr<GuardEnvironment> environment = system_environment());

  ~NativeGuard();
  NativeGuard(const NativeGuard&) = delete;
  NativeGuard& operator=(const NativeGuard&) = delete;

  void begin_shutdown();
  // Asks the thread to stop and joins it; later calls return at once.
  void stop();
  bool running() const;
  std::string snapshot() const;
  std::vector<std::string> take_events();

  GuardControl& control() { return *control_; }

 private:
  NativeGuard() = default;

  std::shared_ptr<GuardControl> control_;
  std::shared_ptr<GuardOutbox> outbox_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;  // joinable from construction until stop
};

}  // namespace guard
