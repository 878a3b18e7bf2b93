// The two project settings pages ("settings/story.md", kind "storyCore", and
// "settings/agents.md", kind "writingGuidelines"), and the seven fileMutation operations that
// need no project database (inspect_project): settings initialization, readSettings,
// saveSettings, ensureSection, createMissingProjectFile and readSource.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "file_mutation/document_read.h"
#include "file_mutation/input.h"
#include "json/value.h"

namespace data::file_mutation {

inline constexpr std::string_view kInvalidSettingsKind = "invalid_project_settings_kind";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kSettingsRecoveryFailed = "project_settings_recovery_failed";
inline constexpr std::string_view kCreateRollbackFailed = "project_file_create_rollback_failed";
inline constexpr std::string_view kProjectFileInvalid = "project_file_invalid";
inline constexpr size_t kSettingsTitleUnits = 120;

// The project-relative file of a settings kind; none for any other text.
std::optional<std::string_view> settings_file(std::string_view kind);

// The JSON object describing one settings page: "kind", "title", "markdown", "contentHtml",
// "plainText", "wordCount", "updatedAt", "contentHash".
json::Value settings_document_value(std::string_view kind, const ParsedChapter& parsed, std::string_view content_hash,
                                    uint64_t updated_at);

Result<json::Value> read_settings(std::string_view root, std::string_view kind);

// {"document", "warnings"}; the body is already Markdown.
Result<json::Value> save_settings(std::string_view root, std::string_view kind, std::string_view title,
                                  std::string_view body, const std::optional<std::string>& expected_hash);

struct SettingsPlan {
  std::optional<std::string> create_folder;            // absolute
  std::vector<std::pair<std::string, std::string>> files;  // absolute path, text
  bool has_work() const { return create_folder.has_value() || !files.empty(); }
};
Result<SettingsPlan> plan_settings_initialization(std::string_view root, const InitializeInput& input);

// The seven operations without project database; any other operation is refused with
// "local_data_invalid_operation".
Result<json::Value> inspect_project(std::string_view root, const Action& action);

}  // namespace data::file_mutation
