// Task leases: named, cross-process markers that a long task of some kind runs on a project
// (opening it, a vector rebuild, an agent session run, a repository checkpoint hold...). A
// lease is an advisory lock on the file kind + "-" + 32 hex digits + ".lock" in a lease folder
// (a project's ".fablewick-workspace/tmp/task-leases", an application store's
// "tmp/task-leases"); the digits are the first 16 bytes of the SHA-256 of the key.
//
// Three process-wide registries keep the held lock files, each behind its own mutex (never two
// at once): the task-lease registry (leases taken with try_acquire), the repository-hold
// registry (holds by id) and the project-open registry (one shared lock per project, counted
// per process). A registry in which an operation failed abnormally is broken for the rest of
// the process: its operations fail with "local_data_task_lease_failed" (release_project_open
// then does nothing). Lease files are never deleted here.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "locks/command_locks.h"
#include "base/data_error.h"

namespace data::task_lease {

inline constexpr auto kTaskLeaseFailed = error_codes::kTaskLeaseFailed;

// Lease kinds and the fixed keys in use.
inline constexpr std::string_view kProjectOpen = "project-open";
inline constexpr std::string_view kAgentCheckpoint = "agent-checkpoint";
inline constexpr std::string_view kVectorRebuild = "vector-rebuild";
inline constexpr std::string_view kAgentSession = "agent-session";
inline constexpr std::string_view kReferenceIdentities = "reference-identities";
inline constexpr std::string_view kReferenceProfile = "reference-profile";
inline constexpr std::string_view kProjectKey = "project";
inline constexpr std::string_view kRepositoryKey = "repository";

// The lease file path: folder + "/" + kind + "-" + hex of the first 16 bytes of SHA-256(key)
// + ".lock". The same key gives the same name in every process.
std::string name(std::string_view lease_folder, std::string_view kind, std::string_view key);

// Exclusive access to the task-lease registry for as long as the guard lives, to ask whether
// this process holds a lease file (for example before deleting it).
class RegistryGuard {
 public:
  bool holds(std::string_view lease_path) const;

 private:
  friend Result<RegistryGuard> lock_registry();
  RegistryGuard(std::unique_lock<std::mutex> lock, const std::map<std::string, command_locks::LockFile>* leases)
      : lock_(std::move(lock)), leases_(leases) {}
  std::unique_lock<std::mutex> lock_;
  const std::map<std::string, command_locks::LockFile>* leases_;
};
Result<RegistryGuard> lock_registry();

// Takes the lease without waiting: true when this process now holds it (also when it already
// did: a second acquisition takes no second lock), false when another holder has it. Creates
// the lease folder chain (0700) when missing. Errors: "local_data_path_invalid",
// "local_data_io_failed", "project_database_file_invalid", the lock errors of command_locks.h,
// "local_data_task_lease_failed".
Result<bool> try_acquire(std::string_view lease_folder, std::string_view kind, std::string_view key);

// Whether some holder, this process included, has the lease locked. A missing lease file (or
// folder) answers false and nothing is created.
Result<bool> is_held(std::string_view lease_folder, std::string_view kind, std::string_view key);

// Gives the lease back if this process holds it (there is no count: one release frees it).
Result<void> release(std::string_view lease_folder, std::string_view kind, std::string_view key);

// Takes (or counts one more use of) this process's shared "project-open" lease in the folder;
// returns the lease path to hand to release_project_open later. Waits while another process
// probes the lease.
Result<std::string> acquire_project_open(std::string_view lease_folder);
// One use less; the lock is released when the last use is gone.
void release_project_open(std::string_view lease_path) noexcept;

// Locks the "agent-checkpoint" lease for the key "repository", exclusively or shared, waiting
// until granted (a conflicting hold of this process itself fails at once with
// "local_data_command_lock_failed" instead), and records it under a new hold id (a random
// version-4 UUID).
Result<std::string> hold_repository(std::string_view lease_folder, bool exclusive);
// Releases a hold; an unknown id is no error.
Result<void> release_repository_hold(std::string_view hold_id);

}  // namespace data::task_lease
