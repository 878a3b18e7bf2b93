// The commit of embedded reference windows: one reindex of the chunk table for the chapters
// the host names, with the part of any chapter whose document changed since the plan left
// out and reported in "changedSourceIds". Everything is checked before the one mutation.
#pragma once

#include <string>

#include "base/data_error.h"
#include "json/value.h"
#include "session/vector_context.h"
#include "vector/vector_action.h"

namespace data::reference_vector_commit {

// {"deleted","upserted","changedSourceIds"}.
Result<json::Value> commit_windows(const std::string& project_root, VectorContext& context,
                                   vector::ReferenceWindowsCommitInput input);

}  // namespace data::reference_vector_commit
