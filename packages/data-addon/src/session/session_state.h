// What one LocalDataSession (or the worker of one LocalDataLane) holds between requests.
// Only the thread that runs the session's requests touches it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/data_error.h"
#include "session/runtime.h"

namespace data {

// A write refused under shared read (our own mark, or SQLite's read-only failure, whatever its
// extended code): the request runs again with exclusive access, so every layer hands such a
// failure back unchanged instead of answering it as a value.
bool is_shared_read_retryable(const DataError& error);

struct ProjectContext;
struct VectorContext;

// A scope's locations: validating and canonicalising a host path walks its whole folder
// chain, so it is done once and the result handed on.
struct ScopePaths {
  std::string store_key;            // scope::canonical_store_path
  std::optional<std::string> root;  // project_root_for_scope
};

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
  // Opened chunk stores, keyed by canonical store directory (the same key function).
  std::unordered_map<std::string, std::unique_ptr<VectorContext>> vector_contexts;
  // Resolved scope locations, keyed by scope kind and host path (bounded; see
  // session_scope_paths).
  std::unordered_map<std::string, ScopePaths> resolved_scopes;
  // Set while the current run holds a shared-read grant; read by the exclusive retry.
  bool shared_read_used = false;
  // Set only around the second, exclusive attempt of a request.
  bool exclusive_retry = false;
  // The store key whose kept context this run's lock step found current, with nothing run
  // since; the handler's open of that context takes the check for its own, once
  // (open_checked_project_context). Cleared when each run starts.
  std::string store_checked;

  std::chrono::nanoseconds take_lock_wait() {
    auto waited = lock_wait;
    lock_wait = std::chrono::nanoseconds::zero();
    return waited;
  }
};

}  // namespace data
