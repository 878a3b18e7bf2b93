// A chapter's text cut into chunks (runs of sentence spans of at most 256 tokens, with their
// UTF-16 place in the chapter's plain text), kept in `chapter_chunks`: the units the host
// embeds and chapter evidence searches. Everything here runs on the caller's connection,
// inside the caller's transaction; nothing opens or ends one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "request/request.h"
#include "sqlite/sqlite.h"

namespace data::chapter_chunks {

inline constexpr std::string_view kChapterVectorContextInvalid = "chapter_vector_context_invalid";
inline constexpr std::string_view kEvidenceVectorContextInvalid = "evidence_vector_context_invalid";
inline constexpr std::string_view kChunksCountInvalid = "chapter_chunks_count_invalid";
inline constexpr std::string_view kProjectSourceChanged = "project_source_changed";
inline constexpr std::string_view kProjectFileDamaged = "project_file_damaged";

struct ChapterChunk {
  std::string text;
  uint64_t chunk_index = 0;
  uint64_t char_start = 0;  // UTF-16 code units
  uint64_t char_end = 0;
  uint64_t token_count = 0;
  bool operator==(const ChapterChunk&) const = default;
};

// The chunks of one chapter as cut from one version of its text.
struct ChapterChunks {
  std::string chapter_id;
  std::string source_hash;
  std::vector<ChapterChunk> chunks;  // in chunk_index order
  // Read back from the chapter's rows, which already hold the cut of this very version.
  bool from_rows = false;
};

// "sha256:" and the unpadded base64url SHA-256 of the text's UTF-8 bytes (50 characters).
std::string sha256_content_hash(std::string_view text);

// Deletes the chapter's rows, then inserts one row per chunk with `updated_at` and the
// chapter's one row of chapter_chunk_sources with the set's source hash. An empty list
// leaves the chapter with neither.
Result<void> replace_chapter(sqlite::Connection& connection, const ChapterChunks& chunks, int64_t updated_at);
// The delete alone; also the scanner's purge of a chapter that left the project.
Result<void> delete_chapter_chunks(sqlite::Connection& connection, std::string_view chapter_id);
// The rows of every chapter no longer in the chapter cache.
Result<void> delete_orphan_chunks(sqlite::Connection& connection);
// The chapter's row count (SQLite failures as they come).
sqlite::SqlResult<int64_t> count_for_chapter(sqlite::Connection& connection, std::string_view chapter_id);

// The chapter's current text cut afresh from its file; none when the chapter is not in the
// chapter cache. A file the reader finds no document in: "project_file_damaged"
// {"relativePath"}; a file changed since the scan: "project_source_changed"
// {"chapterId", "relativePath"}; the splitter's failures unchanged.
Result<std::optional<ChapterChunks>> load_chapter(sqlite::Connection& connection, std::string_view project_root,
                                                  std::string_view chapter_id);
// The same checks of the file, but when the chapter's rows were cut from its current content
// hash (a plan of this version wrote them), the chunks are those rows and the text is not cut
// again: the cut is a function of the text alone, so the rows are what it would give.
Result<std::optional<ChapterChunks>> load_chapter_reusing_rows(sqlite::Connection& connection,
                                                               std::string_view project_root,
                                                               std::string_view chapter_id);
// A chapter whose text changed only outside its body (a renumbering's number and heading):
// its rows cut from `from_hash` take `to_hash`, since the cut of the new text, a function of
// the body alone, is the same. Only the chapter's source row changes; rows of any other
// version keep theirs, so they are still cut again by the next plan.
Result<void> move_chapter_version(sqlite::Connection& connection, std::string_view chapter_id,
                                  std::string_view from_hash, std::string_view to_hash);
// Sets `updated_at` of all of the chapter's rows; what a rewrite of identical rows would leave.
Result<void> touch_chapter(sqlite::Connection& connection, std::string_view chapter_id, int64_t updated_at);

// The connection-level check of a chapter vector context: none without one; one of the two
// alone is "chapter_vector_context_invalid"; a scope that is not a vectors scope of the
// model with a dimension of 1 to 8192 is "evidence_vector_context_invalid"; then the
// project's recorded embedding model must be the model. Answers the dimension.
Result<std::optional<uint32_t>> vector_context(sqlite::Connection& connection, const std::optional<std::string>& model,
                                               const std::optional<request::DataScope>& vector_scope);

struct IndexedChapters {
  std::set<std::string> indexed;  // chapters whose embedded version is their content hash
  int64_t chapters = 0;           // rows of the chapter cache
};
Result<IndexedChapters> indexed_chapters(sqlite::Connection& connection,
                                         const std::map<std::string, std::string>& versions);
// {"chapters", "indexedChapters"}.
json::Value write_indexed_chapters(uint64_t indexed, int64_t chapters);

}  // namespace data::chapter_chunks

namespace data::chapter_sync {

// The text cut into chunks: the span windows of the shared splitter, numbered in order.
Result<std::vector<chapter_chunks::ChapterChunk>> split_spans(std::string_view text);

}  // namespace data::chapter_sync
