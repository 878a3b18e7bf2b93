// The one reading of stored reference-window vectors that the plan, the inspection and the
// finalisation share: only "reference.window" rows of section "reference" made with the
// context's model, of the given works (and chapters), never their vectors, each record checked
// again before the caller sees it, cancellation polled once per record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "session/vector_context.h"
#include "vector_store/record.h"

namespace data::vector {

inline constexpr std::string_view kReferenceWindowKind = "reference.window";
inline constexpr std::string_view kReferenceSection = "reference";

using WindowRecordConsumer = std::function<Result<void>(vector_store::VectorRecord&& record)>;

// Hands every accepted record to `consume` in the order the table yields them. A missing
// table yields nothing. A row that does not read back, a record of another kind, section,
// model or dimension, or an id met twice is "local_data_vector_record_invalid"; the records
// already handed on stay with the caller.
Result<void> scan_reference_window_records(VectorContext& context, const std::vector<std::string>& source_work_ids,
                                           const std::optional<std::vector<std::string>>& source_ids,
                                           const WindowRecordConsumer& consume);

}  // namespace data::vector
