// The reorder of documentStructure: a section's volumes and documents rearranged to a tree the
// caller proposes, optionally with one folder moved. Every check runs before anything is
// touched (a refused check is the soft {"ok": false, "errorCode"}); the file moves, the
// manifest and the database then change together in one publication bound to one transaction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/data_error.h"
#include "documents/structure_actions.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data {
struct ProjectContext;
}

namespace data::document_structure {

// The organization listing {"section", "locale"} of a section other than chapters, read on the
// caller's connection; the outline module owns it and the routing layer installs it here.
using OrganizationReader = std::function<Result<json::Value>(sqlite::Connection&, const std::string& root,
                                                             const std::string& section, const std::string& locale)>;
OrganizationReader& organization_reader();

// {"ok": true, "projection", "afterTree", "organization", "warnings"} or a soft failure.
Result<json::Value> reorder(ProjectContext& context, const std::string& root, const Reorder& input);

}  // namespace data::document_structure
