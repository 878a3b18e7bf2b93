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

// The evidence row goes through the evidence index's own deleter (project/evidence_index.h), a
// chapter's chunk rows through the chunk store's own (chapter_chunks::delete_chapter_chunks).
// The story-fact upkeep (facts drawn from the document, a chapter's digest and observed
// facts) lives with the fact store, in project/document_facts.h.

}  // namespace data::scanner
