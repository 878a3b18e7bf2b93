// The host's lease file and the reclaim of the model servers it lists. The lease is
// trusted only after its pid and token match the binding, and a listed process is killed
// only when it runs as this user, still carries every listed flag/value pair, and a fresh
// read of the lease still lists it with the same token.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "process/process_probe.h"
#include "records/guard_records.h"

namespace guard {

inline constexpr size_t kMaxLeaseBytes = 4194304;

// Opens the binding's path without following a symbolic link, refuses anything but a
// regular file owned by this user that other users may not write (group write is
// accepted: a host running with umask 002 writes its lease 0664), reads at most 4 MiB,
// decodes it and checks it against the binding.
std::optional<Lease> read_lease(const Binding& binding);

// The file test of read_lease on the opened file's status, for the user `me`.
bool lease_file_trusted(const struct stat& st, uid_t me);
bool validate_sidecars(std::span<const Sidecar> sidecars);

// Whether every argument appears as a pair of neighbouring texts (flag, then value).
bool arguments_match(std::span<const Argument> arguments, std::span<const std::string> argv);

// The process operations of a reclaim pass; tests substitute some of them.
class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  virtual pid_t self_pid();
  virtual pid_t parent_pid();
  virtual ProcessState probe(pid_t pid);
  virtual PinResult pin(pid_t pid, PinnedProcess& out);
  virtual std::optional<ProcessUids> uids(pid_t pid);
  virtual std::optional<std::vector<std::string>> arguments(pid_t pid);
  virtual bool kill(const PinnedProcess& process);
  virtual std::optional<Lease> read_lease(const Binding& binding);
};

ProcessOps& system_process_ops();

// True when every listed sidecar is gone after this pass (an empty list counts as true);
// false when the lease cannot be read or some sidecar may still run.
bool reclaim_sidecars(const Binding& binding, ProcessOps& ops = system_process_ops());

}  // namespace guard
