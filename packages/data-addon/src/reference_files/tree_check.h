// The check of a project's "references" tree before its works are read for management: only
// folders and plain single-link files, no links or special entries, and at most 50,000
// entries over the whole tree. The strict walk stops at the first problem; the collecting
// walk (the health report) records every problem and stops only when the tree is too large.
// Both read metadata only. Every error names its entry in details {"path"}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "base/shared_names.h"
#include "json/value.h"

namespace data::reference_work {

inline constexpr uint64_t kTreeBudget = 50'000;

// The error with details {"path": path}.
DataError with_path_details(DataError error, const std::string& path);

// "<root>/references", links refused; a failure is "reference_path_invalid".
Result<std::string> resolve_references_root(const std::string& project_root);
Result<void> walk_tree_strict(const std::string& folder, uint64_t& budget);
// Appends problems and goes on; returns only "reference_tree_too_large".
Result<void> walk_tree_collecting(const std::string& folder, uint64_t& budget, std::vector<DataError>& problems);
Result<void> check_reference_tree(const std::string& project_root);
// The same rules for the one entry a read names instead of the whole tree: every folder from
// the (listed, real) work folder down to it a real folder, the entry a regular single-link
// file. False when nothing, a folder or a file on the way is there (the walk would not have
// met it as a chapter); a link or special entry on the way is "reference_path_invalid".
Result<bool> check_reference_file(const std::string& work_folder, std::string_view inner_path);

// The "referenceHealth" entry of the project health audit: {"sourceWorkCount", "errors"}.
// Every problem is a record; the one failure is a metadata repair refused under shared read,
// so that the request runs again alone.
Result<json::Value> health_report(const std::string& project_root);

}  // namespace data::reference_work
