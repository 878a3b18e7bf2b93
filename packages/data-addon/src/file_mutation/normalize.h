// normalizeFilenames: the file names of one section brought back to the rule (chapters by
// their number label and title, every other document by its cached title), one publication
// per renamed document so a failure keeps the renames made before it.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "session/project_context.h"

namespace data::file_mutation {

// {"renamed", "skipped", "errors", "moves", "projection"}.
Result<json::Value> normalize_file_names(ProjectContext& context, const std::string& root, const std::string& section,
                                         const std::string& locale);

}  // namespace data::file_mutation
