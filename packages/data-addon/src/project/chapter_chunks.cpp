// The chapter_chunks rows: a chapter's chunks replaced, deleted, counted and loaded, its
// recorded vector context, the indexed-chapter counts, and the cut of a text into chunks of
// sentence spans. Runs on the caller's connection and transaction.
#include "project/chapter_chunks.h"

#include "base/base64.h"
#include "base/failpoint.h"
#include "base/sha256.h"
#include "file_mutation/document_read.h"
#include "models/models.h"
#include "references/spans.h"

namespace data::chapter_chunks {
namespace {

// Builds an error whose details are a JSON object of string members, which is how the load
// failures name the chapter and file concerned.
DataError with_details(std::string_view code, std::initializer_list<std::pair<std::string_view, std::string>> members) {
  json::Object details;
  for (const auto& [name, value] : members) details.insert(std::string(name), json::Value(value));
  return DataError(std::string(code), std::nullopt, json::Value(std::move(details)));
}

}  // namespace

// The raw digest bytes are encoded, not their hex form: 32 bytes give 43 base64url characters
// after the 7-character prefix.
std::string sha256_content_hash(std::string_view text) {
  auto digest = fw::sha256_digest(text);
  return "sha256:" + encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Clears both tables together, because current_rows trusts chunk rows through the source row that
// names their version. A chapter with no rows matches nothing and still succeeds.
Result<void> delete_chapter_chunks(sqlite::Connection& connection, std::string_view chapter_id) {
  TRY(sqlite::execute_with_values(connection, "DELETE FROM chapter_chunks WHERE chapter_id=?",
                                  {SqlValue(std::string(chapter_id))}));
  TRY(sqlite::execute_with_values(connection, "DELETE FROM chapter_chunk_sources WHERE chapter_id=?",
                                  {SqlValue(std::string(chapter_id))}));
  return {};
}

// With an empty chapter_cache, NOT IN holds for every row and both tables are emptied, so the
// cache has to be filled before this runs.
Result<void> delete_orphan_chunks(sqlite::Connection& connection) {
  TRY(sqlite::execute_with_values(connection,
                                  "DELETE FROM chapter_chunks WHERE chapter_id NOT IN (SELECT id FROM chapter_cache)", {}));
  TRY(sqlite::execute_with_values(
      connection, "DELETE FROM chapter_chunk_sources WHERE chapter_id NOT IN (SELECT id FROM chapter_cache)", {}));
  return {};
}

// Deletes before inserting so that no row of a longer earlier cut survives. If 5 chunks became 3
// without the delete, old rows 3 and 4 would continue the numbering and pass the gap check in
// current_rows. A failure partway leaves the work half done until the caller rolls its transaction
// back.
Result<void> replace_chapter(sqlite::Connection& connection, const ChapterChunks& chunks, int64_t updated_at) {
  TRY(delete_chapter_chunks(connection, chunks.chapter_id));
  FABLEWICK_FAILPOINT("chapter_chunks.replace.deleted");
  // Returns before the source row is written, so a source row is not left without chunks.
  if (chunks.chunks.empty()) return {};
  // Records the version the chunks were cut from; current_rows returns them only for this same
  // hash.
  TRY(sqlite::execute_with_values(connection, "INSERT INTO chapter_chunk_sources(chapter_id,source_hash) VALUES (?,?)",
                                  {SqlValue(chunks.chapter_id), SqlValue(chunks.source_hash)}));
  auto insert = TRY(connection.prepare(
      "INSERT INTO chapter_chunks(chapter_id,chunk_index,char_start,char_end,plain_text,token_count,updated_at) "
      "VALUES (?,?,?,?,?,?,?)"));
  for (const ChapterChunk& chunk : chunks.chunks) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets first; on the fresh statement this changes nothing.
    insert.reset();
    TRY(sqlite::bind_values(insert, {SqlValue(chunks.chapter_id), SqlValue(static_cast<int64_t>(chunk.chunk_index)),
                                     SqlValue(static_cast<int64_t>(chunk.char_start)),
                                     SqlValue(static_cast<int64_t>(chunk.char_end)), SqlValue(chunk.text),
                                     SqlValue(static_cast<int64_t>(chunk.token_count)), SqlValue(updated_at)}));
    TRY(insert.step());
  }
  return {};
}

// Errors are passed on by hand so that the caller gets the SQLite error itself. COUNT(*) yields
// one row even for an unknown chapter, giving 0, so the step is checked for failure and not for a
// missing row.
sqlite::SqlResult<int64_t> count_for_chapter(sqlite::Connection& connection, std::string_view chapter_id) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM chapter_chunks WHERE chapter_id=?");
  if (!statement) return std::unexpected(std::move(statement).error());
  if (auto bound = sqlite::bind_values(*statement, {SqlValue(std::string(chapter_id))}); !bound)
    return std::unexpected(std::move(bound).error());
  if (auto row = statement->step(); !row) return std::unexpected(std::move(row).error());
  return statement->column_int64(0);
}

namespace {

// The chapter's rows when they were cut from `source_hash` and number 0 to n-1; none
// otherwise (no rows, another version, a gap).
Result<std::optional<std::vector<ChapterChunk>>> current_rows(sqlite::Connection& connection,
                                                              std::string_view chapter_id,
                                                              std::string_view source_hash) {
  // One statement: the rows come only when the chapter's version row names `source_hash`.
  auto statement = TRY(connection.prepare(
      "SELECT c.chunk_index,c.char_start,c.char_end,c.plain_text,c.token_count FROM chapter_chunk_sources v "
      "JOIN chapter_chunks c ON c.chapter_id=v.chapter_id WHERE v.chapter_id=? AND v.source_hash=? "
      "ORDER BY c.chunk_index"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(chapter_id)), SqlValue(std::string(source_hash))}));
  std::vector<ChapterChunk> rows;
  while (TRY(statement.step())) {
    const int64_t index = TRY(statement.column_int64(0));
    const int64_t start = TRY(statement.column_int64(1));
    const int64_t end = TRY(statement.column_int64(2));
    const int64_t tokens = TRY(statement.column_int64(4));
    // rows.size() is the next index expected. With stored indexes 0, 1, 3 the third row meets size
    // 2 and the whole set is dropped, not just its tail. The sign checks come before the casts
    // below, where a negative number would wrap to a huge unsigned one.
    if (index != static_cast<int64_t>(rows.size()) || start < 0 || end < start || tokens < 0)
      return std::optional<std::vector<ChapterChunk>>();
    rows.push_back({TRY(statement.column_text(3)), static_cast<uint64_t>(index), static_cast<uint64_t>(start),
                    static_cast<uint64_t>(end), static_cast<uint64_t>(tokens)});
  }
  // Covers a missing source row, another version's hash and a chapter whose cut gave no chunks, so
  // a chapter of that last kind is cut again on each load.
  if (rows.empty()) return std::optional<std::vector<ChapterChunk>>();
  return std::optional<std::vector<ChapterChunk>>(std::move(rows));
}

// Shared by both loaders: finds the chapter in the cache, locates its file, compares hashes, then
// either takes the stored rows or cuts the text. The file checks come first in both cases, so
// stored rows are not returned for a file that is damaged or has changed.
Result<std::optional<ChapterChunks>> load(sqlite::Connection& connection, std::string_view project_root,
                                          std::string_view chapter_id, bool reuse_rows) {
  auto statement = TRY(connection.prepare("SELECT filename,content_hash FROM chapter_cache WHERE id=?"));
  TRY(sqlite::bind_values(statement, {SqlValue(std::string(chapter_id))}));
  // A chapter missing from the cache is an empty answer, not an error.
  if (!TRY(statement.step())) return std::optional<ChapterChunks>();
  std::string filename = TRY(statement.column_text(0));
  std::string content_hash = TRY(statement.column_text(1));
  // Only the raw text's hash and the body are needed: no times are read (nor repaired) here.
  // The body comes from the one parse that locating the file makes: when the rows must be
  // cut again, only its rendering is left to do.
  auto document = TRY(file_mutation::locate_document_source(project_root, filename, "chapters"));
  if (!document) return fail(with_details(kProjectFileDamaged, {{"relativePath", filename}}));
  // The cached hash must equal that of the file just read; otherwise the chunks would be labelled
  // with a version they were not cut from.
  if (document->hash != content_hash) {
    return fail(with_details(kProjectSourceChanged, {{"chapterId", std::string(chapter_id)}, {"relativePath", filename}}));
  }
  ChapterChunks out;
  out.chapter_id = std::string(chapter_id);
  if (reuse_rows) {
    // content_hash is moved only inside this branch, so when no usable rows are found it is still
    // intact for the fresh cut below.
    if (auto rows = TRY(current_rows(connection, chapter_id, content_hash))) {
      out.source_hash = std::move(content_hash);
      out.chunks = std::move(*rows);
      out.from_rows = true;
      return std::optional<ChapterChunks>(std::move(out));
    }
  }
  // Chunk positions count within this rendered plain text, not within the file or its raw body.
  // from_rows stays false on this path.
  const std::string plain_text = TRY(file_mutation::chapter_plain_text(document->body));
  out.source_hash = std::move(content_hash);
  out.chunks = TRY(chapter_sync::split_spans(plain_text));
  return std::optional<ChapterChunks>(std::move(out));
}

}  // namespace

Result<std::optional<ChapterChunks>> load_chapter(sqlite::Connection& connection, std::string_view project_root,
                                                  std::string_view chapter_id) {
  return load(connection, project_root, chapter_id, false);
}

// Callers can tell which way the chunks came from from_rows; when it is true, the table already
// holds them.
Result<std::optional<ChapterChunks>> load_chapter_reusing_rows(sqlite::Connection& connection,
                                                               std::string_view project_root,
                                                               std::string_view chapter_id) {
  return load(connection, project_root, chapter_id, true);
}

// Matching on from_hash makes this a no-op for a chapter recorded under another version or not at
// all, and that still counts as success. The caller has to know that the body is unchanged, since
// nothing here compares texts.
Result<void> move_chapter_version(sqlite::Connection& connection, std::string_view chapter_id,
                                  std::string_view from_hash, std::string_view to_hash) {
  TRY(sqlite::execute_with_values(
      connection,
      "UPDATE chapter_chunk_sources SET source_hash=? WHERE chapter_id=? AND source_hash=?",
      {SqlValue(std::string(to_hash)), SqlValue(std::string(chapter_id)), SqlValue(std::string(from_hash))}));
  return {};
}

// Leaves the source row alone, so the recorded version stays as it was. A chapter without chunk
// rows is unchanged.
Result<void> touch_chapter(sqlite::Connection& connection, std::string_view chapter_id, int64_t updated_at) {
  TRY(sqlite::execute_with_values(connection, "UPDATE chapter_chunks SET updated_at=? WHERE chapter_id=?",
                                  {SqlValue(updated_at), SqlValue(std::string(chapter_id))}));
  return {};
}

// Checks run from cheap to costly: presence of both parts, then the shape of the scope, then the
// database.
Result<std::optional<uint32_t>> vector_context(sqlite::Connection& connection, const std::optional<std::string>& model,
                                               const std::optional<request::DataScope>& vector_scope) {
  if (!model && !vector_scope) return std::optional<uint32_t>();
  // The case of both absent has already returned, so this catches exactly one of the two being
  // given.
  if (!model || !vector_scope) return fail(std::string(kChapterVectorContextInvalid));
  const auto* vectors = std::get_if<request::DataScope::Vectors>(&vector_scope->value);
  // The order matters: the scope kind and the presence of an embedding are tested before the
  // embedding is read. A dimension of 8192 passes and 8193 fails, a range that also lets the cast
  // to uint32_t below keep the value.
  if (vectors == nullptr || !vectors->embedding || vectors->embedding->model != *model ||
      vectors->embedding->dim < 1 || vectors->embedding->dim > 8192) {
    return fail(std::string(kEvidenceVectorContextInvalid));
  }
  // Reached only with a well-formed context, so a malformed one fails without touching the
  // database.
  TRY(models::ensure_project_embedding_model(connection, *model));
  return std::optional<uint32_t>(static_cast<uint32_t>(vectors->embedding->dim));
}

// Walks the cache rather than `versions`, so entries for chapters that have left the cache are
// ignored. With cache a:h1, b:h2, c:h3 and versions a:h1, b:h0, d:h4, the result is 3 chapters and
// the indexed set {a}.
Result<IndexedChapters> indexed_chapters(sqlite::Connection& connection,
                                         const std::map<std::string, std::string>& versions) {
  auto statement = TRY(connection.prepare("SELECT id,content_hash FROM chapter_cache"));
  auto rows = TRY(sqlite::collect_mapped_rows(statement));
  IndexedChapters out;
  out.chapters = static_cast<int64_t>(rows.size());
  for (auto& [id, hash] : rows) {
    auto found = versions.find(id);
    // The id is moved out last, after the lookup and the hash comparison have used the row.
    if (found != versions.end() && found->second == hash) out.indexed.insert(std::move(id));
  }
  return out;
}

// The parameters come in the opposite order to the members written: the indexed count first, then
// the total. Both are integers that convert silently, so swapped arguments would still compile.
json::Value write_indexed_chapters(uint64_t indexed, int64_t chapters) {
  json::Object out;
  out.insert("chapters", json::Value(static_cast<long long>(chapters)));
  out.insert("indexedChapters", json::Value(indexed));
  return json::Value(std::move(out));
}

}  // namespace data::chapter_chunks

namespace data::chapter_sync {

// Numbers each window by the size of the list so far, giving 0 to n-1 without gaps, which is the
// numbering current_rows demands when the rows are read back. A splitter failure is returned
// before any chunk is built.
Result<std::vector<chapter_chunks::ChapterChunk>> split_spans(std::string_view text) {
  std::vector<chapter_chunks::ChapterChunk> chunks;
  for (spans::TextWindow& window : TRY(spans::split_text_checked(text))) {
    chunks.push_back({std::move(window.text), chunks.size(), window.char_start, window.char_end, window.tokens});
  }
  return chunks;
}

}  // namespace data::chapter_sync
