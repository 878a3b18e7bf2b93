// After a source operation that removed project content succeeds, the chunks derived from
// that content leave the project's chunk store too. What to remove is noted from the request
// before the operation runs (its answer may no longer say it) and completed from its result.
// A failed removal never fails the operation: its error joins the result's "warnings".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "request/request.h"
#include "request/source_action.h"
#include "session/session_state.h"

namespace data::vector_cleanup {

struct Note {
  std::optional<std::string> section;  // the section of the deleted documents, when the request names it
  std::vector<std::string> document_ids;
  bool clears_section = false;  // the whole section's derived content goes
  // A reference clear or chapter replacement: the work it names (none for every work).
  bool reference_work_change = false;
  std::optional<std::string> reference_work;
};

// What the request says it removes; none for actions that remove no chunked content.
std::optional<Note> note(const source::SourceAction& action);

// Removes the chunks of what the operation removed and answers its result, with a
// "warnings" entry for every removal that failed. "local_data_source_shape_invalid" for an
// "invalidatedChapters" entry without the two texts.
Result<json::Value> after_source_operation(SessionState& session, const request::DataScope& scope,
                                           const std::string& root, const std::optional<Note>& note,
                                           json::Value result);

}  // namespace data::vector_cleanup
