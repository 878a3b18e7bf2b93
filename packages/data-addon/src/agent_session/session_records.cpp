// Session rows. The ids are trimmed of Unicode White_Space and kept in request order, so the
// stored selection is what the host would show after normalising it itself.
#include "agent_session/session_records.h"

#include <algorithm>

#include "formats/text.h"
#include "json/value.h"

namespace data::agent_session {

// With a mode other than automatic, the ids " a ", "a", "" and "b" give selected with "a" and "b".
// Mode automatic drops the ids however many there are.
ReferenceSelection normalize_reference_selection(std::string_view mode, const std::vector<std::string>& ids) {
  std::vector<std::string> taken;
  for (const std::string& id : ids) {
    // The limit counts ids that were kept, so blanks and duplicates do not use it up. Ids beyond
    // it are dropped without an error.
    if (taken.size() == kMaxReferenceWorks) break;
    std::string_view trimmed = text::trim_white_space(id);
    if (trimmed.empty() || std::find(taken.begin(), taken.end(), trimmed) != taken.end()) continue;
    // Copied into a string of its own, because the trimmed view points into the caller's id.
    taken.emplace_back(trimmed);
  }
  if (!taken.empty() && mode != "automatic") return {"selected", std::move(taken)};
  return {"automatic", {}};
}

Result<void> insert_session(sqlite::Connection& connection, std::string_view session_id, const CreateInput& input) {
  ReferenceSelection selection = normalize_reference_selection(input.reference_mode, input.reference_work_ids);
  json::Array ids;
  for (std::string& id : selection.ids) ids.emplace_back(std::move(id));
  // An absent context becomes SQL NULL. A given one is stored as text without being parsed here.
  SqlValue context = input.context_json ? SqlValue(*input.context_json) : SqlValue(SqlNull{});
  auto inserted = sqlite::execute_with_values(
      connection,
      "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,context_document_json,"
      "created_at,updated_at) VALUES(?,?,?,?,?,?,?)",
      {std::string(session_id), input.title, selection.mode, json::Value(std::move(ids)).dump(), std::move(context),
       input.now, input.now});
  if (!inserted) return fail(sqlite::to_data_error(inserted.error()));
  return {};
}

}  // namespace data::agent_session
