// Removing everything the database derived from one document that left the project, in
// the caller's transaction: outgoing mentions, index rows, the evidence row, story facts,
// for a chapter its chunks and digest-derived data, and the cache row.
#include "scanner/projection_purge.h"

#include "base/clock.h"
#include "project/chapter_chunks.h"
#include "project/document_facts.h"
#include "project/evidence_index.h"
#include "scanner/store.h"

namespace data::scanner {

Result<void> purge_document_projections(sqlite::Connection& db, std::string_view section, std::string_view id) {
  std::string table(TRY(cache_table_for_section(section)));
  TRY(delete_source_mentions(db, section, id));
  IndexSection index_section = TRY(parse_index_section(section));
  for (int64_t rowid : TRY(fts::rowids_for_document(db, index_section, id))) TRY(fts::delete_rowid(db, rowid));
  TRY(evidence_index::delete_evidence_index_row(db, section, id));
  TRY(facts::purge_document_facts(db, section, id));
  if (section == "chapters") {
    TRY(chapter_chunks::delete_chapter_chunks(db, id));
    int64_t now = TRY(now_millis());
    TRY(facts::mark_chapter_derivatives_stale(db, id, true, now));
  }
  TRY(exec_sql(db, "DELETE FROM " + table + " WHERE id=?", {std::string(id)}));
  return {};
}

}  // namespace data::scanner
