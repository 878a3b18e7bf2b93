// The projection purge of a document that left the project, and the small removals it
// needs from the story-fact, evidence and chunk tables. All run in the caller's
// transaction; rows deleted before a failure stay deleted until the caller rolls back.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::scanner {

// Everything derived from (section, id): outgoing mentions, index rows, evidence row, story
// facts, for a chapter its chunks, digests and digest-derived observed facts, and the cache
// row. Mentions that other documents hold towards it stay until a full scan of its section.
Result<void> purge_document_projections(sqlite::Connection& db, std::string_view section, std::string_view id);

Result<void> delete_evidence_index_row(sqlite::Connection& db, std::string_view section, std::string_view id);
Result<void> delete_chapter_chunks(sqlite::Connection& db, std::string_view chapter_id);
// Deletes the story facts whose source is the document; facts that named one of them as
// their successor lose that link.
Result<void> purge_document_facts(sqlite::Connection& db, std::string_view section, std::string_view id);
// The chapter's fresh digest-derived observed facts become "missing" (or "stale"), open
// conflicts involving them become stale, and its digests are deleted (or marked stale).
Result<void> mark_chapter_derivatives_stale(sqlite::Connection& db, std::string_view chapter_id, bool source_missing,
                                            int64_t now);

}  // namespace data::scanner
