// POSIX descriptors rather than iostreams: a failed read or write is seen at the call that
// failed, and the output's sync, close and rename each report their own failure.
#include "pcm_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace stretch {

namespace {

// Reads exactly `size` bytes unless the file ends or fails first; returns the bytes read.
std::size_t read_fully(int fd, std::byte* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool write_fully(int fd, const std::byte* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The temporary output of this process, for the signal handler: a fixed buffer (the handler
// may not allocate), changed only while SIGTERM and SIGINT are blocked, so the handler never
// sees it half written.
char g_pending_temp[PATH_MAX];
volatile sig_atomic_t g_pending = 0;

// After the clean-up the signal is raised again with its default action, so the host sees
// the run end by that signal exactly as it would have without the handler.
extern "C" void remove_pending_temp_and_exit(int signal_number) {
  if (g_pending) ::unlink(g_pending_temp);
  ::raise(signal_number);  // installed with SA_RESETHAND | SA_NODEFER: the default action runs
  ::_exit(128 + signal_number);  // not reached: the default action ends the process
}

// Blocks SIGTERM and SIGINT for its lifetime.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~CleanupSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Called with the signals blocked.
void set_pending_temp(const std::filesystem::path& temp) {
  const std::string& text = temp.native();
  g_pending = 0;
  if (text.size() >= sizeof g_pending_temp) return;  // too long to keep: the next run removes it
  std::memcpy(g_pending_temp, text.c_str(), text.size() + 1);
  g_pending = 1;
}

void clear_pending_temp(const std::filesystem::path& temp) {
  CleanupSignalsBlocked blocked;
  if (g_pending && temp.native() == g_pending_temp) g_pending = 0;
}

// The hidden name of a temporary output: "." + the target's name (cut so the whole stays
// well under the usual 255-byte limit of one name) + ".stretch-" + pid + "-" + attempt.
std::string temp_prefix(const std::filesystem::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string().substr(0, 100);
  prefix += ".stretch-";
  return prefix;
}

// The pid in a name of the form prefix + pid + "-" + attempt, or 0 when the name is not one.
pid_t temp_owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  auto all_digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)) || dash > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// Removes what runs for the same target left behind when they were killed: files of the
// temporary name pattern that this user owns, that were last written before this run began,
// and whose run is gone (a live run may still be working on its file, however old it looks).
void remove_leftover_temps(const std::filesystem::path& folder, const std::string& prefix, const timespec& run_start) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = temp_owner_pid(entry->d_name, prefix);
    if (pid <= 0 || pid == ::getpid()) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const bool older = st.st_mtim.tv_sec < run_start.tv_sec ||
                       (st.st_mtim.tv_sec == run_start.tv_sec && st.st_mtim.tv_nsec < run_start.tv_nsec);
    const bool run_gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (older && run_gone) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

void remove_temporary_output_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_pending_temp_and_exit;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    // A signal the starting process chose to ignore stays ignored (as under nohup).
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

std::optional<PcmReader> PcmReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return PcmReader(fd);
}

PcmReader::PcmReader(PcmReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PcmReader::~PcmReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::int64_t> PcmReader::frame_count() {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(StretchError::invalid_pcm_length);
  std::int64_t length = end;
  if (length <= 0 || length % kFrameBytes != 0 || length >= kPcmLengthLimit) {
    return std::unexpected(StretchError::invalid_pcm_length);
  }
  return length / kFrameBytes;
}

Result<void> PcmReader::read_frames(std::span<float> interleaved) {
  std::size_t bytes = interleaved.size_bytes();
  if (read_fully(fd_, reinterpret_cast<std::byte*>(interleaved.data()), bytes) != bytes) {
    return std::unexpected(StretchError::invalid_pcm);
  }
  return {};
}

std::optional<PcmOutput> PcmOutput::create(const std::filesystem::path& target) {
  std::error_code ec;
  // Publish through a symbolic link to the file it names, as writing into it would.
  // Made absolute first: a relative name that does not exist yet would come back as it was,
  // with an empty folder, and the leftovers of killed runs beside it would never be found.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
  if (ec || !resolved.has_filename()) return std::nullopt;

  struct stat st {};
  bool exists = ::stat(resolved.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // The existing file must be one we could have written; it is left as it is.
    int probe = ::open(resolved.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return std::nullopt;
    ::close(probe);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }

  timespec run_start {};
  ::clock_gettime(CLOCK_REALTIME, &run_start);
  std::filesystem::path folder = resolved.parent_path();
  const std::string prefix = temp_prefix(resolved);
  remove_leftover_temps(folder, prefix, run_start);

  // A hidden name that says whose it is.
  const std::string stem = prefix + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = folder / (stem + std::to_string(attempt));
    // Created and recorded for the signal handler as one step: a stop request in between
    // would otherwise leave the file behind, or (recorded first) remove another's file.
    CleanupSignalsBlocked blocked;
    // Mode 0666 lets the umask decide, as for a file created in place.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    set_pending_temp(temp);
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    return PcmOutput(fd, std::move(temp), std::move(resolved));
  }
  return std::nullopt;
}

PcmOutput::PcmOutput(PcmOutput&& other) noexcept
    : fd_(other.fd_), failed_(other.failed_), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.fd_ = -1;
  other.temp_.clear();
}

PcmOutput::~PcmOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    clear_pending_temp(temp_);
  }
}

Result<void> PcmOutput::write(std::span<const float> interleaved) {
  if (failed_ || !write_fully(fd_, reinterpret_cast<const std::byte*>(interleaved.data()), interleaved.size_bytes())) {
    failed_ = true;
    return std::unexpected(StretchError::pcm_write_failed);
  }
  return {};
}

Result<void> PcmOutput::commit() {
  bool ok = !failed_ && ::fsync(fd_) == 0;
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (!ok || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(StretchError::pcm_write_failed);
  }
  clear_pending_temp(temp_);
  temp_.clear();
  return {};
}

}  // namespace stretch
