// healthInspect: where a project's transcript logs and its session rows disagree. It only
// reads (no lock, no transaction, nothing repaired or moved) and never fails: every problem
// of the database or of the log folder becomes an issue {"relativePath", "reason"}.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::agent_session {

// {"checkedSessions": sessions compared, "issues": [...]}. `connection` is the project's own
// when the session already has it open; otherwise the database is opened read-only.
json::Value inspect_health(const std::string& database_path, const std::string& parent_folder,
                           sqlite::Connection* connection);

// A path as the issues show it: relative to the root when inside it, else whole; invalid
// UTF-8 replaced, backslashes turned into slashes.
std::string relative_path_text(const std::string& root, const std::string& path);

}  // namespace data::agent_session
