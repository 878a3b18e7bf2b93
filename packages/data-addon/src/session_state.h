// What one LocalDataSession (or the worker of one LocalDataLane) holds between requests.
// Only the thread that runs the session's requests touches it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime.h"

namespace data {

struct ProjectContext;

struct SessionState {
  explicit SessionState(RuntimeHandle runtime_handle);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Time this session's runs spent acquiring store locks; the lane reports and resets it.
  std::chrono::nanoseconds lock_wait{0};
  RuntimeHandle runtime;
  // Opened stores, keyed by canonical store path.
  std::unordered_map<std::string, std::unique_ptr<ProjectContext>> project_contexts;
  // Set while the current run holds a shared-read grant; read by the exclusive retry.
  bool shared_read_used = false;
  // Set only around the second, exclusive attempt of a request.
  bool exclusive_retry = false;

  std::chrono::nanoseconds take_lock_wait() {
    auto waited = lock_wait;
    lock_wait = std::chrono::nanoseconds::zero();
    return waited;
  }
};

}  // namespace data
