// /proc answers for a process that is exiting may change between two reads; every reader
// here therefore treats a vanished file as "gone" or as a plain failure, never as success.
#include "process/process_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/utf8.h"
#include "fs/fs.h"

namespace guard {
namespace {

// Answers questions about a process from the text of its /proc files, and opens a pidfd through
// which it can be killed. The readers fetch a file with read_file_limited and hand the text to a
// parser that makes no system call, while probe_process first asks with signal 0 and then reads
// the state letter. A pid below 1 is refused before the kernel is asked. Nothing is cached, so two
// answers about one pid may describe different processes if the pid was reused in between.
std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

bool vanished(int error) { return error == ENOENT || error == ESRCH; }

}  // namespace

// A failed read that carries no system error number leaves *errno_out as the caller set it.
// probe_process starts with 0, so such a failure counts as undetermined and not as gone.
std::optional<std::string> read_file_limited(const char* path, size_t max_bytes, int* errno_out) {
  fw::fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno_out) *errno_out = errno;
    return std::nullopt;
  }
  auto text = fw::fs::read_to_end(fd.get(), max_bytes);
  if (!text) {
    if (errno_out && text.error().sys != 0) *errno_out = text.error().sys;
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<char> parse_stat_state(std::string_view stat, pid_t pid) {
  // "PID (COMM) S ...": the command name may hold blanks and parentheses, so the state is
  // found after the last ')'.
  const size_t space = stat.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  pid_t read_pid = 0;
  const auto [ptr, ec] = std::from_chars(stat.data(), stat.data() + space, read_pid);
  if (ec != std::errc{} || ptr != stat.data() + space || read_pid != pid) return std::nullopt;
  // With pid 42, "42 (a) b) S" has its last ')' at index 8, so the letter is taken from index 10.
  // A search for the first ')' would yield 'b'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  return stat[close + 2];
}

ProcessState probe_process(pid_t pid) {
  if (pid < 1) return ProcessState::Undetermined;  // kill(0) or kill(-1) would name a group
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return ProcessState::Gone;
    // EPERM still proves that the pid exists, under a user this process may not signal, so its
    // state is read as well.
    if (errno != EPERM) return ProcessState::Undetermined;
  }
  int error = 0;
  const auto stat = read_file_limited(proc_path(pid, "stat").c_str(), 4096, &error);
  // The process may end between the signal test and this read; a missing file then means the same
  // as ESRCH above.
  if (!stat) return vanished(error) ? ProcessState::Gone : ProcessState::Undetermined;
  const auto state = parse_stat_state(*stat, pid);
  if (!state) return ProcessState::Undetermined;
  // Z: zombie, X/x: dead and being torn down.
  if (*state == 'Z' || *state == 'X' || *state == 'x') return ProcessState::Gone;
  return ProcessState::Alive;
}

// "a\0b\0" gives {"a", "b"}, and two neighbouring NULs give an empty argument, which is kept so
// that neighbours stay neighbours. An empty block, as a zombie shows, is refused.
std::optional<std::vector<std::string>> parse_argument_block(std::string_view block) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < block.size()) {
    const size_t end = block.find('\0', i);
    if (end == std::string_view::npos) return std::nullopt;  // not ended by a NUL
    const std::string_view text = block.substr(i, end - i);
    if (!fw::utf8::is_valid(text)) return std::nullopt;
    if (arguments.size() == kMaxArgumentCount) return std::nullopt;
    arguments.emplace_back(text);
    i = end + 1;
  }
  if (arguments.empty()) return std::nullopt;
  return arguments;
}

std::optional<std::vector<std::string>> read_process_arguments(pid_t pid) {
  if (pid < 1) return std::nullopt;
  // A block past the limit is refused rather than cut, so a cut can never fake a match.
  const auto block = read_file_limited(proc_path(pid, "cmdline").c_str(), kMaxArgumentBytes);
  if (!block) return std::nullopt;
  return parse_argument_block(*block);
}

std::optional<ProcessUids> parse_status_uids(std::string_view status) {
  constexpr std::string_view kKey = "Uid:";
  size_t at = 0;
  while (at < status.size()) {
    const size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    uid_t values[2] = {};
    // Takes the first two numbers, real and then effective: "Uid:\t1000\t1001" gives {1000, 1001}.
    // from_chars skips no white space, so the blanks are removed before each number.
    for (uid_t& value : values) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec != std::errc{} || ptr == line.data()) return std::nullopt;
      line.remove_prefix(static_cast<size_t>(ptr - line.data()));
    }
    return ProcessUids{values[0], values[1]};
  }
  return std::nullopt;
}

std::optional<ProcessUids> read_process_uids(pid_t pid) {
  if (pid < 1) return std::nullopt;
  const auto status = read_file_limited(proc_path(pid, "status").c_str(), 65536);
  if (!status) return std::nullopt;
  return parse_status_uids(*status);
}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over, or it would leak. The
    // self-assignment test keeps this from closing the descriptor that is about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PinnedProcess::~PinnedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

PinResult pin_process(pid_t pid, PinnedProcess& out) {
  if (pid < 1) return PinResult::Failed;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH ? PinResult::Gone : PinResult::Failed;
  // Written on success only; a failed pin leaves `out` as it was.
  out = PinnedProcess(static_cast<int>(fd));
  return PinResult::Pinned;
}

bool kill_pinned(const PinnedProcess& process) {
  // A default-constructed or moved-from object holds -1 and names no process.
  if (process.fd() < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace guard
