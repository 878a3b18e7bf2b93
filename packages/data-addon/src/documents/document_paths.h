// documentPaths: project-relative paths resolved to typed targets, and targets described
// back as paths. Read-only: section documents are found in the section caches, folders and
// setting documents by their names alone, reference works, chapters and volumes through the
// reference work listing, audiobook scripts through the audio manifest. Plotline beats
// belong to an owner outside this build and are refused by name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"
#include "references/reference_works.h"
#include "request/source_action.h"
#include "sqlite/sqlite.h"
#include "session/source_operation.h"

namespace data {
struct ProjectContext;
}

namespace data::document_paths {

// At least 3 bytes, ending in ".md" in any ASCII case.
bool has_markdown_extension(std::string_view text);

// What one request looks up on first need and reuses: the project root and its reference
// work listing. Without it, reference paths and targets cannot be answered.
struct LookupState {
  std::string project_root;
  std::optional<std::vector<references::ReferenceWork>> works;
  // The audiobook scripts whose files exist: (script id, project-relative path).
  std::optional<std::vector<std::pair<std::string, std::string>>> scripts;
  // The plotline configuration, read once per request.
  std::optional<json::Value> plotline;
};

// The target of a path; none when it names nothing known.
Result<std::optional<source::PathTarget>> resolve_path(sqlite::Connection& connection, std::string_view path,
                                                       LookupState* state = nullptr);
// The path of a target; none when it names nothing known.
Result<std::optional<std::string>> describe_target(sqlite::Connection& connection, const source::PathTarget& target,
                                                   LookupState* state = nullptr);

json::Value target_to_value(const source::PathTarget& target);

Result<json::Value> execute(sqlite::Connection& connection, const source::DocumentPathsInput& input,
                            const std::string& project_root = {});

// The operation as this module serves it: its plan rules, input decoder and handlers.
extern const source::SourceOperation kSourceOperation;

}  // namespace data::document_paths
