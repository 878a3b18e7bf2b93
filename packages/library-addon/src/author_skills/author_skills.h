// The author's own prompt skills: packages in a library root that may stand in for one of
// the host's system skills, and the bindings that say which one is in force. Every
// operation builds the author state first (repairing stale targets, flags and bindings on
// disk), compares it with what the host last saw, and answers with the state after its
// change. Runs inside a tool library call: under the library lock, after recovery.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error_code.h"
#include "json/value.h"
#include "paths/paths.h"
#include "tool_library/tool_library.h"

namespace library {

inline constexpr size_t kMaxAuthorSkills = 200;
inline constexpr size_t kMaxAuthorStateBytes = 8000000;

Result<fw::json::Value> run_author_operation(const ToolRequest& request);

Result<fw::json::Value> build_author_state(std::string_view root, bool include_resources,
                                           const std::vector<std::string>& system_skill_ids);
// Always with "resources", without "resourcePaths".
Result<fw::json::Value> build_prompt_skill_record(const Files& files, const fw::json::Value& record);
// SKILL.md text from a front matter (written with sorted keys at every level) and a body.
Result<std::string> render_skill_document(const fw::json::Value& front_matter, std::string_view body);
// The folder name of a new skill from the author's name for it.
Result<std::string> derive_slug(std::string_view root, std::string_view name, std::string_view new_id);

}  // namespace library
