// Helpers shared by the file primitives' sources; not for use outside src/file_write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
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
