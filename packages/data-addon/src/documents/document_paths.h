// documentPaths: project-relative paths resolved to typed targets, and targets described
// back as paths. Read-only: section documents are found in the section caches, folders and
// setting documents by their names alone. Plotline beats, audiobook scripts and reference
// works belong to owners outside this build and are refused by name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "request/source_action.h"
#include "sqlite/sqlite.h"
#include "session/source_operation_rules.h"

namespace data {
struct ProjectContext;
}

namespace data::document_paths {

// At least 3 bytes, ending in ".md" in any ASCII case.
bool has_markdown_extension(std::string_view text);

// The target of a path; none when it names nothing known.
Result<std::optional<source::PathTarget>> resolve_path(sqlite::Connection& connection, std::string_view path);
// The path of a target; none when it names nothing known.
Result<std::optional<std::string>> describe_target(sqlite::Connection& connection, const source::PathTarget& target);

json::Value target_to_value(const source::PathTarget& target);

Result<json::Value> execute(sqlite::Connection& connection, const source::DocumentPathsInput& input);

// Fills the documentPaths slot when it is empty.
// How the router plans this module's source actions.
extern const source::OperationRules kSourceRules;

void install_source_handler(std::function<Result<json::Value>(ProjectContext&, const source::SourceAction&)>& slot);

}  // namespace data::document_paths
