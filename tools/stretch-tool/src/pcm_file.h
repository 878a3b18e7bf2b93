// Raw PCM files: interleaved stereo 32-bit floats in native byte order, no header.
// The reader streams frames strictly in order; the output is written to a temporary file
// beside the target and renamed over it only when the whole run succeeded, so a failed
// run never empties or truncates an existing output. The temporary file goes with the run:
// removed on failure, on SIGTERM or SIGINT (once the program asks for that), and, when the
// run was killed outright, by the next run for the same target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "stretch_error.h"

namespace stretch {

inline constexpr int kFrameBytes = 8;
inline constexpr int kChannels = 2;
// Longest accepted file, exclusive: the timeline's positions are int32 and reserve 48,000
// frames of lead-in and latency above the last input frame (2^31 - 1 - 48,000 frames).
inline constexpr std::int64_t kPcmLengthLimit = std::int64_t{0xFFFE89} * 1024;

// Makes SIGTERM and SIGINT remove the temporary output of the run (if any) and end the
// process with status 128 + the signal's number. For the program, not for tests that link
// the core.
void remove_temporary_output_on_signals();

class PcmReader {
 public:
  // Empty when the file cannot be opened for reading.
  static std::optional<PcmReader> open(const std::filesystem::path& path);
  PcmReader(PcmReader&& other) noexcept;
  PcmReader& operator=(PcmReader&&) = delete;
  ~PcmReader();

  // The file's frame count; leaves the read position at the start of the file.
  Result<std::int64_t> frame_count();
  // Reads the next interleaved.size() / 2 frames; a short or failed read is invalid_pcm.
  Result<void> read_frames(std::span<float> interleaved);

 private:
  explicit PcmReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class PcmOutput {
 public:
  // Creates the temporary file beside `target`, first removing the leftovers of killed runs
  // for the same target (this user's, older than this run, their process gone). Empty when
  // the output cannot be opened:
  // the folder is missing or not writable, the target is a folder, or an existing target
  // cannot be opened for writing.
  static std::optional<PcmOutput> create(const std::filesystem::path& target);
  PcmOutput(PcmOutput&& other) noexcept;
  PcmOutput& operator=(PcmOutput&&) = delete;
  // Removes the temporary file unless `commit` published it.
  ~PcmOutput();

  Result<void> write(std::span<const float> interleaved);
  // Syncs and closes the temporary file and renames it over the target.
  Result<void> commit();

 private:
  PcmOutput(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  int fd_ = -1;
  bool failed_ = false;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

}  // namespace stretch
