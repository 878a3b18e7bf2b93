// The guard object's life: `create` checks the binding and the settings in their fixed order
// before any thread starts, then starts the named guard thread; stop (and the destructor)
// asks it to stop and joins it.
#include "guard/native_guard.h"

#include <pthread.h>

#include <exception>

#include "lease/lease.h"

namespace guard {

namespace {
// Linux thread names hold 15 bytes plus the NUL, and pthread_setname_np refuses a longer
// one outright; the name is cut on purpose to "model-memory-gu" so tools still show it.
constexpr size_t kLinuxThreadNameBytes = 15;
}  // namespace

std::expected<std::unique_ptr<NativeGuard>, std::string_view> NativeGuard::create(
    std::string_view binding_json, std::string_view settings_json, std::shared_ptr<GuardEnvironment> env) {
  const auto binding = decode_binding(binding_json);
  if (!binding) return std::unexpected(kCodeBindingInvalid);
  const auto settings = decode_settings(settings_json);
  if (!settings) return std::unexpected(kCodePolicyInvalid);
  if (!binding_is_well_formed(*binding)) return std::unexpected(kCodeLeaseInvalid);
  if (!env->lease_is_valid(*binding)) return std::unexpected(kCodeLeaseInvalid);
  if (env->parent_pid() != binding->pid) return std::unexpected(kCodeLeaseInvalid);
  if (env->probe_process(binding->pid) != ProcessState::Alive) return std::unexpected(kCodeLeaseInvalid);
  // Checked last on purpose: zero settings are reported only for an acceptable owner.
  if (!settings_are_usable(*settings)) return std::unexpected(kCodePolicyInvalid);

  std::unique_ptr<NativeGuard> guard(new NativeGuard());
  guard->control_ = std::make_shared<GuardControl>();
  guard->outbox_ = std::make_shared<GuardOutbox>();
  guard->finished_ = std::make_shared<std::atomic<bool>>(false);
  auto monitor = std::make_shared<GuardMonitor>(*binding, *settings, guard->control_, guard->outbox_, std::move(env));
  try {
    guard->thread_ = std::thread([monitor = std::move(monitor), finished = guard->finished_]() mutable {
      const std::string name(kGuardThreadName.substr(0, kLinuxThreadNameBytes));
      pthread_setname_np(pthread_self(), name.c_str());
      monitor->run();
      monitor.reset();  // drop the shared blocks before saying so
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::exception&) {
    return std::unexpected(kCodeStartFailed);
  }
  return guard;
}

NativeGuard::~NativeGuard() { stop(); }

void NativeGuard::begin_shutdown() { request_shutdown(*control_); }

void NativeGuard::stop() {
  request_stop(*control_);
  if (thread_.joinable()) thread_.join();
}

bool NativeGuard::running() const {
  return thread_.joinable() && !finished_->load(std::memory_order_acquire);
}

std::string NativeGuard::snapshot() const { return outbox_->snapshot(); }

std::vector<std::string> NativeGuard::take_events() { return outbox_->take_events(); }

}  // namespace guard
