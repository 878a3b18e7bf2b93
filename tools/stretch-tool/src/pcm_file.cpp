// POSIX descriptors rather than iostreams: a failed read or write is seen at the call that
// failed, and the output's sync, close and rename each report their own failure.
#include "pcm_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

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
  std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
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

  std::filesystem::path folder = resolved.parent_path();
  // A hidden name that says whose it is; the target's name is cut so the whole stays
  // well under the usual 255-byte limit of one name.
  std::string stem = "." + resolved.filename().string().substr(0, 100) + ".stretch-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = folder / (stem + std::to_string(attempt));
    // Mode 0666 lets the umask decide, as for a file created in place.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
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
  if (!temp_.empty()) ::unlink(temp_.c_str());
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
  temp_.clear();
  return {};
}

}  // namespace stretch
