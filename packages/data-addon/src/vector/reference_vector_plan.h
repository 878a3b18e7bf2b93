// The plan of reference-window vectors: the windows of the named chapters to embed, and the
// stored windows that are stale (their chapter is planned again) or obsolete (their chapter
// is no longer known). Writes nothing to the chunk table; its only lasting effect is a span
// cache row rebuilt for a ready chapter.
#pragma once

#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "references/source_windows.h"
#include "session/vector_context.h"
#include "sqlite/sqlite.h"
#include "vector/vector_action.h"

namespace data::reference_vector_plan {

// The window content hash of every window of every planned chapter, in order.
std::vector<std::vector<std::string>> window_content_hashes(
    const std::vector<std::vector<source_index::WindowDocument>>& chapters);

// {"chapters","pending","stale"[,"obsolete"]}.
Result<json::Value> plan_windows(const std::string& project_root, VectorContext& context,
                                 sqlite::Connection& connection, const vector::PlanReferenceWindowsInput& input);

}  // namespace data::reference_vector_plan
