// The section folders of the file mutations and the checked paths inside them, with two
// small pieces every mutation shares: the combined error of a failed change whose publication
// could not be undone, and the title-and-body hash of a document. Nothing here writes a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"

namespace data::file_mutation {

inline constexpr std::string_view kInvalidProjectSection = "invalid_project_section";
inline constexpr std::string_view kInvalidPathSegment = "invalid_project_path_segment";

// The folder of a section ("chapters", "characters", "scenes" for "scene", "worldviews" for
// "worldview", "settings"); any other name is "invalid_project_section".
Result<std::string> section_folder(std::string_view section);

// The section folder (or the folder, "/" and a non-empty relative path inside it) resolved
// under the root with every symbolic link refused.
Result<std::string> section_path(std::string_view root, std::string_view section,
                                 std::optional<std::string_view> relative_path);

// folder "/" [sub-folder "/"] name, checked in form only: the name must be one valid path
// segment ("invalid_project_path_segment"), every piece of the sub-folder too
// ("invalid_project_relative_path"); "\" in the sub-folder reads as "/".
Result<std::string> check_path_segment(std::string_view folder, std::optional<std::string_view> sub_folder,
                                       std::string_view name);

// check_path_segment under the section's folder, resolved under the root strictly.
Result<std::string> section_file_path(std::string_view root, std::string_view section,
                                      std::optional<std::string_view> sub_folder, std::string_view name);

// The failure itself when undoing succeeded; otherwise `code` with details
// {"primary": failure, "rollback": undo failure}.
DataError recovery_failed_error(DataError failure, const Result<void>& undo, std::string_view code);

// sha256_hex of title, "\n" and body, nothing trimmed.
std::string title_body_hash(std::string_view title, std::string_view body);


}  // namespace data::file_mutation
