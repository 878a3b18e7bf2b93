// A pass of reclaim_sidecars pins each alive listed process with a pidfd before reading
// its user and arguments, so the SIGKILL at the end reaches the process that was checked
// or nothing at all, even when the pid is reused in between.
#include "lease/lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs.h"

namespace guard {
namespace {

bool is_valid_flag(std::string_view flag) {
  if (flag.size() < 3 || !flag.starts_with("--")) return false;
  if (flag[2] < 'a' || flag[2] > 'z') return false;
  for (size_t i = 2; i < flag.size(); ++i) {
    const char c = flag[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_valid_argument_value(std::string_view value) {
  return !value.empty() && utf16_length(value) <= kMaxPathUnits;
}

std::optional<std::string> read_lease_bytes(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the guard in open().
  fw::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !lease_file_trusted(st, ::geteuid())) return std::nullopt;
  auto text = fw::fs::read_to_end(fd.get(), kMaxLeaseBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool same_user(const ProcessUids& uids) {
  const uid_t me = ::geteuid();
  return uids.real == me && uids.effective == me;
}

}  // namespace

bool lease_file_trusted(const struct stat& st, uid_t me) {
  // Group write is the host's umask 002 at work (its own group); only a file that any user
  // may rewrite, or one that another user owns, could list processes this host never started.
  return S_ISREG(st.st_mode) && st.st_uid == me && (st.st_mode & S_IWOTH) == 0;
}

bool validate_sidecars(std::span<const Sidecar> sidecars) {
  for (const auto& sidecar : sidecars) {
    if (sidecar.pid < 1) return false;
    if (!is_uuid_text(sidecar.token)) return false;
    if (sidecar.credential_path && !is_valid_argument_value(*sidecar.credential_path)) return false;
    if (sidecar.command_arguments.empty() || sidecar.command_arguments.size() > 4) return false;
    for (const auto& argument : sidecar.command_arguments) {
      if (!is_valid_flag(argument.flag) || !is_valid_argument_value(argument.value)) return false;
    }
  }
  return true;
}

std::optional<Lease> read_lease(const Binding& binding) {
  const auto bytes = read_lease_bytes(binding.path);
  if (!bytes) return std::nullopt;
  auto lease = decode_lease(*bytes);
  if (!lease) return std::nullopt;
  if (lease->pid != binding.pid || lease->token != binding.token) return std::nullopt;
  if (!validate_sidecars(lease->sidecars)) return std::nullopt;
  return lease;
}

bool arguments_match(std::span<const Argument> arguments, std::span<const std::string> argv) {
  if (argv.size() < 2) return false;
  for (const auto& argument : arguments) {
    bool found = false;
    for (size_t i = 0; i + 1 < argv.size() && !found; ++i) {
      found = argv[i] == argument.flag && argv[i + 1] == argument.value;
    }
    if (!found) return false;
  }
  return true;
}

pid_t ProcessOps::self_pid() { return ::getpid(); }
pid_t ProcessOps::parent_pid() { return ::getppid(); }
ProcessState ProcessOps::probe(pid_t pid) { return probe_process(pid); }
PinResult ProcessOps::pin(pid_t pid, PinnedProcess& out) { return pin_process(pid, out); }
std::optional<ProcessUids> ProcessOps::uids(pid_t pid) { return read_process_uids(pid); }
std::optional<std::vector<std::string>> ProcessOps::arguments(pid_t pid) { return read_process_arguments(pid); }
bool ProcessOps::kill(const PinnedProcess& process) { return kill_pinned(process); }
std::optional<Lease> ProcessOps::read_lease(const Binding& binding) { return guard::read_lease(binding); }

ProcessOps& system_process_ops() {
  static ProcessOps ops;
  return ops;
}

bool reclaim_sidecars(const Binding& binding, ProcessOps& ops) {
  const auto lease = ops.read_lease(binding);
  if (!lease) return false;
  bool all_gone = true;
  for (const auto& sidecar : lease->sidecars) {
    // Never this process, its owner or its current parent (the owner's successor once the
    // owner has gone and this process was adopted).
    if (sidecar.pid == binding.pid || sidecar.pid == ops.self_pid() || sidecar.pid == ops.parent_pid()) {
      all_gone = false;
      continue;
    }
    const ProcessState state = ops.probe(sidecar.pid);
    if (state == ProcessState::Gone) continue;
    if (state == ProcessState::Undetermined) {
      all_gone = false;
      continue;
    }
    PinnedProcess pinned;
    const PinResult pin = ops.pin(sidecar.pid, pinned);
    if (pin == PinResult::Gone) continue;
    if (pin == PinResult::Failed) {
      all_gone = false;
      continue;
    }
    // Read after pinning: if the pid was reused since, the pinned process has ended and
    // the kill below fails instead of hitting the newcomer.
    const auto uids = ops.uids(sidecar.pid);
    if (!uids) {
      all_gone = false;
      continue;
    }
    // Another user's process under a listed pid is not a model server this host started.
    if (!same_user(*uids)) continue;
    const auto argv = ops.arguments(sidecar.pid);
    if (!argv) {
      all_gone = false;
      continue;
    }
    if (!arguments_match(sidecar.command_arguments, *argv)) continue;
    // The host may have rewritten the lease since the first read: kill only what it still lists.
    const auto fresh = ops.read_lease(binding);
    if (!fresh) {
      all_gone = false;
      continue;
    }
    bool still_listed = false;
    for (const auto& entry : fresh->sidecars) {
      if (entry.pid == sidecar.pid && entry.token == sidecar.token &&
          arguments_match(entry.command_arguments, *argv)) {
        still_listed = true;
        break;
      }
    }
    if (!still_listed) {
      all_gone = false;
      continue;
    }
    ops.kill(pinned);  // its outcome shows in the probe that follows
    if (ops.probe(sidecar.pid) != ProcessState::Gone) all_gone = false;
  }
  return all_gone;
}

}  // namespace guard
