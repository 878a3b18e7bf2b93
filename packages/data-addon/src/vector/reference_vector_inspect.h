// The inspection of reference-window vectors: per requested work, whether the stored windows
// are complete and current for the chapters the host names, how many there are and when the
// newest was written. A work's verified result is kept in its source cache and answers again
// without reading the chunk table while the table, the recorded digests and the model stay
// the same. Writes nothing to the chunk table.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "session/vector_context.h"
#include "sqlite/sqlite.h"
#include "vector/vector_action.h"

namespace data::reference_vector_inspect {

// {"sourceWorks":[{"sourceWorkId","complete","windows","updatedAt"}...]}.
Result<json::Value> inspect_windows(const std::string& project_root, VectorContext& context,
                                    sqlite::Connection& connection, const vector::InspectReferenceWindowsInput& input);

}  // namespace data::reference_vector_inspect
