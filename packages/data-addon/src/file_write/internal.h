// Helpers shared by the file primitives' sources; not for use outside src/file_write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/data_error.h"
#include "file_write/probe.h"

namespace data::file_write::detail {

// Folder descriptors that only anchor *at calls: O_PATH needs search permission alone, like a
// status walk; where it does not exist a read-only open serves.
#ifdef O_PATH
inline constexpr int kDirAnchorFlags = O_PATH;
#else
inline constexpr int kDirAnchorFlags = O_RDONLY;
#endif

// Runs each(i) for every i below `count`, taken in turn from one counter by the calling
// thread and by up to `threads - 1` threads of their own, so that calls that wait on the
// device (flushes, removals that discard blocks) wait together; where no thread can be had,
// the caller's thread runs what is left.
template <class Each>
void run_together(size_t count, size_t threads, Each&& each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) each(i);
  };
  std::vector<std::jthread> helpers;
  const size_t extra = count <= 1 ? 0 : std::min(threads, count) - 1;
  helpers.reserve(extra);
  for (size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

using PathComponents = std::vector<std::string>;

// The path as a C string; a NUL byte inside is "local_data_io_failed".
Result<std::string> c_path(std::string_view path);
// Components of an absolute path, empty and "." components dropped, ".." kept.
PathComponents absolute_components(std::string_view path);
// "/" + the first `count` components joined by "/" ("/" for none).
std::string join_components(const PathComponents& comps, size_t count);

// Status without following a final link; none when nothing is there.
Result<std::optional<struct stat>> lstat_optional(std::string_view path);
Result<std::optional<struct stat>> lstat_at_optional(int dir_fd, std::string_view name);
Result<struct stat> fstat_checked(int fd);
// regular_file_identity of `path` from a status of it just taken (read again only where
// regular_file_identity would read it again).
Result<std::optional<FileIdentity>> regular_file_identity_from(std::string_view path, const struct stat& taken);
bool same_size_and_mtime(const struct stat& a, const struct stat& b) noexcept;

// Opens `name` in the folder read-only without following a link; it must be a regular
// single-link file whose identity is still `before` after the open ("project_file_changed").
// `opened`, when given, receives the status of the open file taken for that check. The
// descriptor is opened non-blocking (a pipe in the file's place cannot stall the open); a
// caller that only reads it to its end and closes it may keep the flag (`keep_nonblocking`):
// reads of a regular file ignore it.
Result<UniqueFd> open_regular_at(int dir_fd, std::string_view name, const FileIdentity& before,
                                 struct stat* opened = nullptr, bool keep_nonblocking = false);

}  // namespace data::file_write::detail
