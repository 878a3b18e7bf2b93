// What the guard asks the kernel about another process, through /proc and signals: whether
// it still runs, which user it runs as, and its argument list. The parsers take the file
// text so their limits can be tested without building odd processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

enum class ProcessState { Gone = 0, Alive = 1, Undetermined = -1 };

// Argument blocks larger than this are not read, and processes with more arguments than
// kMaxArgumentCount are not matched.
inline constexpr size_t kMaxArgumentBytes = 262144;
inline constexpr size_t kMaxArgumentCount = 4096;

// kill(pid, 0) and then the state letter in /proc/PID/stat: no such process or a zombie is
// gone; anything unexpected is undetermined. pid must be at least 1.
ProcessState probe_process(pid_t pid);

// The state letter of a /proc/PID/stat text, when its pid field is `pid`.
std::optional<char> parse_stat_state(std::string_view stat, pid_t pid);

// The NUL-separated argument block of /proc/PID/cmdline: 1 to 4096 strings, each ended by
// a NUL, valid UTF-8, nothing after the last NUL.
std::optional<std::vector<std::string>> parse_argument_block(std::string_view block);
std::optional<std::vector<std::string>> read_process_arguments(pid_t pid);

struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;
};
// The "Uid:" line of a /proc/PID/status text.
std::optional<ProcessUids> parse_status_uids(std::string_view status);
std::optional<ProcessUids> read_process_uids(pid_t pid);

// A pidfd: refers to one process for its whole life, so a signal sent through it can never
// reach a later process that reuses the pid. Closes itself.
class PinnedProcess {
 public:
  PinnedProcess() = default;
  explicit PinnedProcess(int fd) : fd_(fd) {}
  PinnedProcess(PinnedProcess&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;
  ~PinnedProcess();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class PinResult { Pinned, Gone, Failed };
// Opens a pidfd for pid (Linux 5.3 and later).
PinResult pin_process(pid_t pid, PinnedProcess& out);
// SIGKILL through the pidfd; false when the pinned process has already ended or the
// kernel refused.
bool kill_pinned(const PinnedProcess& process);

// Reads a whole small file, failing above max_bytes; errno_out gets the open error.
std::optional<std::string> read_file_limited(const char* path, size_t max_bytes, int* errno_out = nullptr);

}  // namespace guard
