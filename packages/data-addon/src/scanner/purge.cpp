// Removing everything the database derived from one document that left the project, in
// the caller's transaction: outgoing mentions, index rows, the evidence row, story facts,
// for a chapter its chunks and digest-derived data, and the cache row.
#include "scanner/purge.h"

#include "base/clock.h"
#include "scanner/store.h"

namespace data::scanner {
namespace {

Result<std::vector<std::string>> text_column(sqlite::Connection& db, std::string_view sql, std::vector<SqlValue> values) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(sqlite::to_data_error(st.error()));
  if (auto b = sqlite::bind_values(*st, std::move(values)); !b) return std::unexpected(sqlite::to_data_error(b.error()));
  auto rows = sqlite::collect_string_rows(*st);
  if (!rows) return std::unexpected(sqlite::to_data_error(rows.error()));
  return std::move(*rows);
}

}  // namespace

Result<void> delete_evidence_index_row(sqlite::Connection& db, std::string_view section, std::string_view id) {
  TRY(exec_sql(db, "DELETE FROM evidence_index WHERE section=? AND doc_id=?", {std::string(section), std::string(id)}));
  return {};
}

Result<void> delete_chapter_chunks(sqlite::Connection& db, std::string_view chapter_id) {
  TRY(exec_sql(db, "DELETE FROM chapter_chunks WHERE chapter_id=?", {std::string(chapter_id)}));
  return {};
}

Result<void> purge_document_facts(sqlite::Connection& db, std::string_view section, std::string_view id) {
  std::vector<std::string> facts = TRY(text_column(
      db, "SELECT id FROM story_facts WHERE source_section=? AND source_doc_id=?", {std::string(section), std::string(id)}));
  if (facts.empty()) return {};
  int64_t now = TRY(now_millis());
  // Facts that point at a purged fact as their successor lose that link first, so that
  // the purge never trips over the link and no fact points at a row that is gone.
  for (const std::string& fact : facts)
    TRY(exec_sql(db, "UPDATE story_facts SET superseded_by=NULL,updated_at=? WHERE superseded_by=?", {now, fact}));
  for (const std::string& fact : facts) TRY(exec_sql(db, "DELETE FROM story_facts WHERE id=?", {fact}));
  return {};
}

Result<void> mark_chapter_derivatives_stale(sqlite::Connection& db, std::string_view chapter_id, bool source_missing,
                                            int64_t now) {
  std::vector<std::string> changed = TRY(text_column(
      db,
      "SELECT id FROM observed_facts WHERE source_kind='chapter_digest' AND source_section='chapters' AND "
      "source_doc_id=? AND status='fresh'",
      {std::string(chapter_id)}));
  std::string status = source_missing ? "missing" : "stale";
  for (const std::string& fact : changed) {
    TRY(exec_sql(db, "UPDATE observed_facts SET status=?,updated_at=? WHERE id=?", {status, now, fact}));
    TRY(exec_sql(db,
                 "UPDATE fact_conflicts SET state='stale',updated_at=? WHERE state='open' AND json_valid(fact_ids_json) "
                 "AND EXISTS (SELECT 1 FROM json_each(fact_conflicts.fact_ids_json) WHERE value=?)",
                 {now, fact}));
  }
  if (source_missing) {
    TRY(exec_sql(db, "DELETE FROM chapter_digests WHERE chapter_id=?", {std::string(chapter_id)}));
  } else {
    TRY(exec_sql(db, "UPDATE chapter_digests SET status='stale',updated_at=? WHERE chapter_id=? AND status='fresh'",
                 {now, std::string(chapter_id)}));
  }
  return {};
}

Result<void> purge_document_projections(sqlite::Connection& db, std::string_view section, std::string_view id) {
  std::string table(TRY(cache_table_for_section(section)));
  TRY(delete_source_mentions(db, section, id));
  IndexSection index_section = TRY(parse_index_section(section));
  for (int64_t rowid : TRY(fts::rowids_for_document(db, index_section, id))) TRY(fts::delete_rowid(db, rowid));
  TRY(delete_evidence_index_row(db, section, id));
  TRY(purge_document_facts(db, section, id));
  if (section == "chapters") {
    TRY(delete_chapter_chunks(db, id));
    int64_t now = TRY(now_millis());
    TRY(mark_chapter_derivatives_stale(db, id, true, now));
  }
  TRY(exec_sql(db, "DELETE FROM " + table + " WHERE id=?", {std::string(id)}));
  return {};
}

}  // namespace data::scanner
