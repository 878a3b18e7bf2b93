// Story-fact upkeep for changed and removed documents: marking facts, digests and conflicts
// stale, purging, loading, deleting and re-inserting a document's facts for the deletion
// history. Runs in the caller's write transaction; UPDATEs run only when a row matches.
#include "project/document_facts.h"

#include "base/clock.h"
#include "project/conflicts.h"
#include "project/fact_edits.h"
#include "project/facts.h"

namespace data::facts {
namespace {

Result<std::vector<std::string>> returned_ids(sqlite::Connection& db, std::string_view sql, std::vector<SqlValue> values) {
  auto statement = TRY(db.prepare(sql));
  TRY(sqlite::bind_values(statement, std::move(values)));
  return TRY(sqlite::collect_string_rows(statement));
}

std::vector<SqlValue> text_values(const std::vector<std::string>& texts) {
  return std::vector<SqlValue>(texts.begin(), texts.end());
}

DataError damaged() { return coded(error_codes::kProjectFileDamaged); }

// UPDATE <table> SET <set> WHERE <where> RETURNING id, run only when a row matches: an
// UPDATE ... RETURNING builds a temporary table even when it changes nothing, and a save
// usually finds nothing to mark; the caller's write transaction keeps the answer true until
// the update runs. Table and clauses are fixed texts; the values are bound.
Result<std::vector<std::string>> mark_matching_rows(sqlite::Connection& db, std::string_view table,
                                                    std::string_view set, std::vector<SqlValue> set_values,
                                                    std::string_view where, std::vector<SqlValue> where_values) {
  {
    auto probe = TRY(db.prepare("SELECT 1 FROM " + std::string(table) + " WHERE " + std::string(where) + " LIMIT 1"));
    TRY(sqlite::bind_values(probe, where_values));
    if (!TRY(probe.step())) return std::vector<std::string>();
  }
  // Placeholders are filled by position and SET stands before WHERE, so the WHERE values go last:
  // for a chapter gone missing the list is "missing", now, chapter id.
  for (SqlValue& value : where_values) set_values.push_back(std::move(value));
  return returned_ids(db,
                      "UPDATE " + std::string(table) + " SET " + std::string(set) + " WHERE " + std::string(where) +
                          " RETURNING id",
                      std::move(set_values));
}

}  // namespace

// Goes from the observed facts to the conflicts naming them, then to the digest. Only rows still
// fresh change status, so a fact already stale keeps that status and its updated_at when the
// chapter is removed later.
Result<void> mark_chapter_derivatives_stale(sqlite::Connection& db, std::string_view chapter_id, bool removed,
                                            int64_t now) {
  std::vector<std::string> ids = TRY(mark_matching_rows(
      db, "observed_facts", "status=?,updated_at=?", {SqlValue(removed ? "missing" : "stale"), SqlValue(now)},
      "source_kind='chapter_digest' AND source_section='chapters' AND source_doc_id=? AND status='fresh'",
      {SqlValue(std::string(chapter_id))}));
  TRY(mark_fact_conflicts_stale(db, ids, std::nullopt, now));
  if (removed) {
    TRY(sqlite::execute_with_values(db, "DELETE FROM chapter_digests WHERE chapter_id=?",
                                    {SqlValue(std::string(chapter_id))}));
  } else {
    TRY(sqlite::execute_with_values(
        db, "UPDATE chapter_digests SET status='stale',updated_at=? WHERE chapter_id=? AND status='fresh'",
        {SqlValue(now), SqlValue(std::string(chapter_id))}));
  }
  return {};
}

Result<std::vector<std::string>> mark_document_facts_stale(sqlite::Connection& db, std::string_view section,
                                                           std::string_view document_id, int64_t now) {
  // Both halves of the exclusion must hold to spare a fact: "fact:timeline:7" from section
  // "chapters" stays confirmed, while the same id from another section goes stale. Facts that are
  // not confirmed are neither changed nor returned.
  std::vector<std::string> ids = TRY(mark_matching_rows(
      db, "story_facts", "status='stale',updated_at=?", {SqlValue(now)},
      "source_section=? AND source_doc_id=? AND status='confirmed' AND "
      "NOT (id LIKE 'fact:timeline:%' AND source_section='chapters')",
      {SqlValue(std::string(section)), SqlValue(std::string(document_id))}));
  TRY(mark_fact_conflicts_stale(db, ids, std::nullopt, now));
  return ids;
}

// Loads the snapshot first because delete_facts takes its ids from it, then drops the result, so
// the caller gets nothing to restore the facts from.
Result<void> purge_document_facts(sqlite::Connection& db, std::string_view section, std::string_view document_id) {
  SourceRemoval removal = TRY(load_document_facts(db, section, {std::string(document_id)}));
  const int64_t now = TRY(now_millis());
  TRY(delete_facts(db, std::move(removal), now));
  return {};
}

// Reads only. A released fact outlives the deletion but points at a fact that does not. When both
// ends of a link are drawn from the documents, both rows are in removed and neither is in
// released.
Result<SourceRemoval> load_document_facts(sqlite::Connection& db, std::string_view section,
                                          const std::vector<std::string>& document_ids) {
  SourceRemoval removal;
  std::vector<SqlValue> values{SqlValue(std::string(section))};
  for (const std::string& id : document_ids) values.emplace_back(id);
  removal.removed = TRY(select_fact_rows(
      db, "source_section=? AND source_doc_id IN (" + placeholder_list(document_ids.size()) + ")", std::move(values)));
  std::vector<std::string> ids = TRY(fact_row_ids(removal.removed));
  const std::string p = placeholder_list(ids.size());
  std::vector<SqlValue> twice = text_values(ids);
  twice.insert(twice.end(), ids.begin(), ids.end());
  // The after row starts as a copy of before; delete_facts overwrites it with the row the deletion
  // leaves behind.
  for (json::Value& row : TRY(select_fact_rows(db, "superseded_by IN (" + p + ") AND id NOT IN (" + p + ")",
                                               std::move(twice))))
    removal.released.push_back(ReleasedFact{row, row});
  return removal;
}

// Returns the snapshot with the after rows filled in. The order matters: undo each supersession
// while its row exists, clear leftover links, delete, then read the released rows. With nothing
// removed, nothing was released either, so the snapshot returns unchanged.
Result<SourceRemoval> delete_facts(sqlite::Connection& db, SourceRemoval removal, int64_t now) {
  if (removal.removed.empty()) return removal;
  std::vector<std::string> ids = TRY(fact_row_ids(removal.removed));
  for (const std::string& id : ids) {
    // Read from the table on each turn, not from the snapshot, so a later id sees whatever
    // restore_superseded changed for an earlier one.
    auto statement =
        TRY(db.prepare("SELECT valid_from_chapter_id,valid_until_chapter_id,superseded_by FROM story_facts WHERE id=?"));
    TRY(sqlite::bind_values(statement, {SqlValue(id)}));
    if (!TRY(statement.step())) return fail(DataError::from_sqlite_access_error("the fact to delete is missing"));
    auto from = TRY(statement.column_optional_text(0));
    auto until = TRY(statement.column_optional_text(1));
    auto successor = TRY(statement.column_optional_text(2));
    TRY(restore_superseded(db, id, from, until, successor, now));
  }
  // Clears any link to these facts that is still set, so no remaining row names an id the next
  // statement deletes. The time fills the first placeholder and the ids follow.
  std::vector<SqlValue> values{SqlValue(now)};
  values.insert(values.end(), ids.begin(), ids.end());
  TRY(sqlite::execute_with_values(
      db, "UPDATE story_facts SET superseded_by=NULL,updated_at=? WHERE superseded_by IN (" + placeholder_list(ids.size()) + ")",
      std::move(values)));
  TRY(sqlite::execute_with_values(db, "DELETE FROM story_facts WHERE id IN (" + placeholder_list(ids.size()) + ")",
                                  text_values(ids)));
  TRY(mark_fact_conflicts_stale(db, ids, std::nullopt, now));
  // Reading waits until the updates are done, so after shows the row's final state;
  // verify_fact_snapshot later compares the live row with this value.
  for (ReleasedFact& released : removal.released) {
    auto id = TRY(row_text(released.before, "id"));
    if (!id) return fail(damaged());
    OptionalRow now_row = TRY(load_fact_row(db, *id));
    if (!now_row) return fail(coded("save_conflict"));
    released.after = std::move(*now_row);
  }
  return removal;
}

// Has to pass before reinsert_fact_rows, which does not repeat these checks. Removed rows must
// belong to the given documents and be absent from the table; released rows must have pointed into
// the removed set without being part of it.
Result<void> verify_fact_snapshot(sqlite::Connection& db, std::string_view section,
                                  const std::set<std::string>& document_ids, const SourceRemoval& removal) {
  std::vector<std::string> ids = TRY(fact_row_ids(removal.removed));
  const std::set<std::string> removed_ids(ids.begin(), ids.end());
  for (const json::Value& row : removal.removed) {
    TRY(fact_row_values(row, {}));
    auto row_section = TRY(row_text(row, "source_section"));
    auto row_doc = TRY(row_text(row, "source_doc_id"));
    if (!row_section || *row_section != section || !row_doc || !document_ids.contains(*row_doc)) return fail(damaged());
    auto id = TRY(row_text(row, "id"));
    if (!id) return fail(damaged());
    if (TRY(load_fact_row(db, *id))) return fail(coded("save_conflict"));
    auto successor = TRY(row_text(row, "superseded_by"));
    // A successor inside the set comes back together with this row, so only one outside it has to
    // exist already; otherwise the restored link would name no fact.
    if (successor && !removed_ids.contains(*successor) && !TRY(load_fact_row(db, *successor)))
      return fail(coded("save_conflict"));
  }
  for (const ReleasedFact& released : removal.released) {
    TRY(fact_row_values(released.before, {}));
    auto id = TRY(row_text(released.before, "id"));
    if (!id || removed_ids.contains(*id)) return fail(damaged());
    if (!released.after.is_object()) return fail(damaged());
    auto after_id = TRY(row_text(released.after, "id"));
    if (!after_id || *after_id != *id) return fail(damaged());
    auto successor = TRY(row_text(released.before, "superseded_by"));
    if (!successor || !removed_ids.contains(*successor)) return fail(damaged());
    OptionalRow current = TRY(load_fact_row(db, *id));
    // The row is compared with what the deletion left, because putting before back would overwrite
    // an edit made to the released fact since then.
    if (!current || !objects_equal(*current, released.after)) return fail(coded("save_conflict"));
  }
  return {};
}

// Compares how many of the ids exist with how many were removed: of 3 ids, 0 found gives true, 3
// give false and 2 fail. With no ids the query is skipped and 0 equals 0, so the answer is false.
Result<bool> check_fact_compensation(sqlite::Connection& db, const std::vector<json::Value>& removed) {
  std::vector<std::string> ids = TRY(fact_row_ids(removed));
  const size_t n = ids.size();
  size_t k = 0;
  if (n > 0) k = TRY(select_fact_rows(db, "id IN (" + placeholder_list(n) + ")", text_values(ids))).size();
  if (k == n) return false;
  if (k == 0) return true;
  return fail(coded("history_compensation_conflict"));
}

// Inserts the removed rows without links, sets their links, then writes the released rows back.
// Expects verify_fact_snapshot to have passed, since an UPDATE that matches no row is not an error
// in SQL.
Result<void> reinsert_fact_rows(sqlite::Connection& db, const SourceRemoval& removal) {
  std::string items;
  // superseded_by gets a literal NULL and takes no bound value: columns x, superseded_by, y would
  // give ?,NULL,?. The other values have to come in kFactColumns order.
  for (std::string_view column : kFactColumns) items += std::string(items.empty() ? "" : ",") + (column == "superseded_by" ? "NULL" : "?");
  const std::string insert = "INSERT INTO story_facts(" + fact_column_list() + ") VALUES (" + items + ")";
  const std::vector<std::string_view> without_link = columns_except({"superseded_by"});
  for (const json::Value& row : removal.removed)
    TRY(sqlite::execute_with_values(db, insert, TRY(fact_row_values(row, without_link))));
  // Links wait until all rows are in, because a row may be superseded by one inserted after it.
  for (const json::Value& row : removal.removed) {
    auto successor = TRY(row_text(row, "superseded_by"));
    if (!successor) continue;
    auto id = TRY(row_text(row, "id"));
    if (!id) return fail(damaged());
    TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET superseded_by=? WHERE id=?",
                                    {SqlValue(*successor), SqlValue(*id)}));
  }
  const std::vector<std::string_view> without_id = columns_except({"id"});
  std::string assignments;
  for (std::string_view column : without_id) assignments += (assignments.empty() ? "" : ",") + std::string(column) + "=?";
  for (const ReleasedFact& released : removal.released) {
    // Restores the columns other than id, including superseded_by, which points at a removed fact
    // and so needs the inserts above. The id is bound last, for the WHERE.
    std::vector<SqlValue> values = TRY(fact_row_values(released.before, without_id));
    auto id = TRY(row_text(released.before, "id"));
    if (!id) return fail(damaged());
    values.emplace_back(*id);
    TRY(sqlite::execute_with_values(db, "UPDATE story_facts SET " + assignments + " WHERE id=?", std::move(values)));
  }
  return {};
}

json::Value SourceRemoval::to_json() const {
  json::Array rows(removed.begin(), removed.end());
  json::Array pairs;
  for (const ReleasedFact& fact : released) {
    json::Object pair;
    pair.insert("before", fact.before);
    pair.insert("after", fact.after);
    pairs.push_back(json::Value(std::move(pair)));
  }
  json::Object out;
  out.insert("removed", json::Value(std::move(rows)));
  out.insert("released", json::Value(std::move(pairs)));
  return json::Value(std::move(out));
}

// Checks only the outer shape; column values, ids and links are left to verify_fact_snapshot.
// Unknown keys are ignored, and one misshapen entry rejects the whole value.
Result<SourceRemoval> SourceRemoval::from_json(const json::Value& value) {
  const json::Value* removed = value.get("removed");
  const json::Value* released = value.get("released");
  if (!removed || !removed->as_array() || !released || !released->as_array()) return fail(damaged());
  SourceRemoval out;
  for (const json::Value& row : *removed->as_array()) {
    if (!row.is_object()) return fail(damaged());
    out.removed.push_back(row);
  }
  for (const json::Value& pair : *released->as_array()) {
    const json::Value* before = pair.get("before");
    const json::Value* after = pair.get("after");
    if (!before || !before->is_object() || !after || !after->is_object()) return fail(damaged());
    out.released.push_back(ReleasedFact{*before, *after});
  }
  return out;
}

}  // namespace data::facts
