// Keeping story facts, observed facts, chapter digests and fact conflicts in step with the
// documents they come from. Called by the save road, the projection purge, the author
// evidence sync and the document history, always inside the caller's own write transaction;
// nothing here opens, commits or rolls back a transaction.
//
// A saved chapter keeps its recorded facts (ids beginning "fact:timeline:"), whatever their
// kind: a recorded fact is placed in the chapter by its quote, which the narrative query
// finds again in the changed text, so a save does not invalidate it. Every other confirmed
// fact drawn from the saved document goes stale, and so does every open conflict naming one.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "sqlite/sqlite.h"

namespace data::facts {

// The chapter's fresh observed facts become "stale" ("missing" when it left the project),
// their open conflicts stale; its digest goes stale, or is deleted when it left.
Result<void> mark_chapter_derivatives_stale(sqlite::Connection& db, std::string_view chapter_id, bool removed,
                                            int64_t now);
// The document's confirmed facts become stale, recorded chapter facts excepted; returns
// their ids in the order the database gave them.
Result<std::vector<std::string>> mark_document_facts_stale(sqlite::Connection& db, std::string_view section,
                                                           std::string_view document_id, int64_t now);
// Deletes the facts drawn from the document, reopening the facts they had superseded.
Result<void> purge_document_facts(sqlite::Connection& db, std::string_view section, std::string_view document_id);

// The fact side of deleting documents: the facts drawn from them, and the facts outside that
// set which one of them had superseded (with their rows before and after the deletion).
struct ReleasedFact {
  json::Value before;
  json::Value after;
};
struct SourceRemoval {
  std::vector<json::Value> removed;  // fact rows, ascending by id
  std::vector<ReleasedFact> released;
  json::Value to_json() const;
  static Result<SourceRemoval> from_json(const json::Value& value);  // damage when misshapen
};

Result<SourceRemoval> load_document_facts(sqlite::Connection& db, std::string_view section,
                                          const std::vector<std::string>& document_ids);
Result<SourceRemoval> delete_facts(sqlite::Connection& db, SourceRemoval removal, int64_t now);
// Writes nothing: "project_file_damaged" for a snapshot of the wrong shape, "save_conflict"
// when the facts are no longer where the deletion left them.
Result<void> verify_fact_snapshot(sqlite::Connection& db, std::string_view section,
                                  const std::set<std::string>& document_ids, const SourceRemoval& removal);
// true when none of the removed facts exists, false when all do; otherwise
// "history_compensation_conflict".
Result<bool> check_fact_compensation(sqlite::Connection& db, const std::vector<json::Value>& removed);
Result<void> reinsert_fact_rows(sqlite::Connection& db, const SourceRemoval& removal);

}  // namespace data::facts
