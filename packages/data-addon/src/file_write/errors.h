// Error codes of the file primitives and the constructors they share. Codes built here carry
// no message and no details, except "local_data_io_failed", which carries the operating
// system's text.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/data_error.h"

namespace data::file_write {

inline constexpr auto kIoFailed = error_codes::kIoFailed;
inline constexpr auto kPathInvalid = error_codes::kPathInvalid;
inline constexpr const char* kFileInvalid = "project_database_file_invalid";
inline constexpr const char* kNotRegular = "project_file_not_regular";
inline constexpr const char* kFileChanged = "project_file_changed";
inline constexpr const char* kFileTooLarge = "project_file_too_large";
inline constexpr const char* kFileExists = "project_file_exists";
inline constexpr const char* kFileMissing = "project_file_missing";
inline constexpr const char* kSourceChanged = "project_source_changed";
inline constexpr const char* kInvalidRelativePath = "invalid_project_relative_path";
inline constexpr const char* kSymlinkEscape = "project_path_symlink_escape";
inline constexpr const char* kPublicationChanged = "project_file_publication_changed";
inline constexpr const char* kPublicationDamaged = "project_file_publication_damaged";
inline constexpr auto kSharedReadWriteRefused = error_codes::kSharedReadWriteRefused;

// "local_data_io_failed" with the operating system's text of an errno value.
inline DataError io_error(int err) { return DataError::from_io_error(kIoFailed, err); }
inline std::unexpected<DataError> fail_io(int err) { return std::unexpected(io_error(err)); }
// The same with the current errno (read before anything else can change it).
inline std::unexpected<DataError> fail_errno() { return fail_io(errno); }

}  // namespace data::file_write

namespace data {

// "project_file_missing" / "project_file_not_regular" without message or details.
inline DataError project_file_missing_error() { return DataError(file_write::kFileMissing); }
inline DataError project_file_not_regular_error() { return DataError(file_write::kNotRegular); }

}  // namespace data
