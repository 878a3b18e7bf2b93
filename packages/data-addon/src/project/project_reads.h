// The family's read operations over the project store's caches: manuscript totals, the story
// timeline, stored chapter digests and the text chunks of one evidence source. None of them
// writes; the timeline reads inside the caller's transaction, the others outside any.
#pragma once

#include "base/data_error.h"
#include "base/text_order.h"
#include "json/value.h"
#include "project/project_inputs.h"
#include "sqlite/sqlite.h"

namespace data::project {

inline constexpr std::string_view kEvidenceSectionInvalid = "evidence_index_section_invalid";
inline constexpr std::string_view kDigestListInvalid = "chapter_digest_list_invalid";

// {"totalWords", "chapterCount"} over the chapter cache.
Result<json::Value> read_stats(sqlite::Connection& connection);

// The confirmed timeline facts in story order: by chapter order (facts of a chapter that is
// no longer cached last), then text, equal texts by higher confidence, newer update, then id.
// Texts compare with `collator`; runs inside the caller's transaction.
Result<json::Value> query_timeline(sqlite::Connection& connection, const Collator& collator);

// {"records", "unreadableChapterIds"} for at most 50 of the requested chapters.
Result<json::Value> query_digests(sqlite::Connection& connection, const DigestQuery& input);

// {"chunks"}: the text chunks of one evidence source at the given source hash: a chapter's
// stored chunks, or an indexed author source's text (or, without one, its current title) cut
// into span windows. A source not indexed at that hash has none.
Result<json::Value> read_evidence_chunks(sqlite::Connection& connection, const ChunksInput& input);

}  // namespace data::project
