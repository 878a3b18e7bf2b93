#include "project/document_facts.h"

namespace data::facts {

Result<void> mark_document_facts_stale(sqlite::Connection& connection, std::string_view section,
                                       std::string_view document_id, int64_t now) {
  // The conflicts first: they are found through the facts while those are still confirmed.
  TRY(sqlite::execute_with_values(
      connection,
      "UPDATE fact_conflicts SET state='stale',updated_at=?1 WHERE state='open' AND EXISTS ("
      "SELECT 1 FROM json_each(fact_conflicts.fact_ids_json) j JOIN story_facts f ON f.id=j.value "
      "WHERE f.source_section=?2 AND f.source_doc_id=?3 AND f.status='confirmed')",
      {SqlValue(now), SqlValue(std::string(section)), SqlValue(std::string(document_id))}));
  TRY(sqlite::execute_with_values(connection,
                                  "UPDATE story_facts SET status='stale',updated_at=?1 WHERE source_section=?2 "
                                  "AND source_doc_id=?3 AND status='confirmed'",
                                  {SqlValue(now), SqlValue(std::string(section)), SqlValue(std::string(document_id))}));
  return {};
}

}  // namespace data::facts
