// What the scanner keeps in the project database: the four section caches, the mention
// table and the full-text index rows. Nothing here opens a transaction: every call runs in
// the caller's, and a failure is left for the caller to roll back. Table names come from
// one fixed table; no SQL text is ever built from input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "scanner/scanner_types.h"
#include "sqlite/sqlite.h"

namespace data::scanner {

// One document as read from its file, in every form the writers need.
struct ScannedDocument {
  std::string raw;
  std::string relative_path;
  std::string file_name;
  std::optional<std::string> volume_path;
  std::string title;
  std::string body;  // Markdown after the front matter and title heading, trimmed
  std::string html;
  std::string plain_text;
  json::Value front_matter;  // the front matter as written (ids are taken from here)
  uint64_t word_count = 0;
  std::string content_hash;  // SHA-256 of the raw text
  std::string body_hash;
  double mtime = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  // The front-matter "id" when it is a string.
  std::optional<std::string> id() const;
};

// ---- Section caches --------------------------------------------------------------------

Result<std::string_view> cache_table_for_section(std::string_view section);
// The ten common columns and the section's extras; the common list alone for other names.
std::string cache_columns_for_section(std::string_view section);
Result<CacheRow> read_cache_row(const sqlite::Statement& row, std::string_view section);
// Every row, ordered by sort order then filename.
Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& db, std::string_view section);
// Those fields of every row, in load_section_cache's order, read from their columns alone.
Result<std::vector<OutlineRow>> load_section_outline(sqlite::Connection& db, std::string_view section);
Result<std::optional<CacheRow>> cache_row_by_id(sqlite::Connection& db, std::string_view section, std::string_view id);
Result<std::optional<std::string>> find_cached_id(sqlite::Connection& db, std::string_view section,
                                                  std::string_view relative_path);
Result<uint64_t> count_cache_rows(sqlite::Connection& db, std::string_view section);

// ---- Mentions --------------------------------------------------------------------------

struct MentionSpan {
  std::string target_section;
  std::string target_id;
  int64_t count = 1;
};
// The mention spans of an HTML text as the mentions module counts them.
std::vector<MentionSpan> mention_spans_of(std::string_view html);
Result<void> write_mentions(sqlite::Connection& db, std::string_view source_section, std::string_view source_id,
                            const std::vector<MentionSpan>& spans);
Result<void> delete_source_mentions(sqlite::Connection& db, std::string_view section, std::string_view id);

// ---- Full-text index rows --------------------------------------------------------------

struct IndexRow {
  IndexSection section = IndexSection::Chapter;
  std::string doc_id, relative_path, source_hash, title, body;
  json::Value metadata;  // null: SQL NULL; a string: its text; else compact JSON
};
struct IndexedRowRef {
  std::string section, doc_id, relative_path;
  int64_t rowid = 0;
};
// {"projectionVersion": 2.0, "sourceHash", "fileMtime", "wordCount", "cacheUpdatedAt"}.
json::Value index_row_metadata(std::string_view source_hash, double file_mtime, uint64_t word_count,
                               uint64_t cache_updated_at);

namespace fts {
Result<void> insert_row(sqlite::Connection& db, const IndexRow& row);
Result<std::vector<int64_t>> rowids_for_path(sqlite::Connection& db, std::string_view relative_path);
Result<std::vector<int64_t>> rowids_for_document(sqlite::Connection& db, IndexSection section, std::string_view id);
Result<void> delete_rowid(sqlite::Connection& db, int64_t rowid);
Result<void> delete_rows_for_path(sqlite::Connection& db, std::string_view relative_path);
// Gives rows a new path, source hash and metadata, the columns no MATCH takes terms from,
// and leaves their titles and bodies with their terms: nothing is tokenized again. (An UPDATE
// of the full-text table deletes and inserts the row's every term.) The rows are set in the
// index's own content table, which the connection's defensive mode opens to these statements
// only. The mode is lifted once for all of them: each change of it makes SQLite expire every
// prepared statement of the connection, and each cached one is then compiled again.
struct RowMove {
  int64_t rowid = 0;
  std::string relative_path, source_hash;
  json::Value metadata;
};
Result<void> move_rows(sqlite::Connection& db, const std::vector<RowMove>& moves);
Result<void> delete_section_rows(sqlite::Connection& db, IndexSection section);
Result<std::vector<IndexedRowRef>> list_indexed_rows(sqlite::Connection& db, const std::vector<IndexSection>& sections);
// The coverage report of the expected rows against the indexed rows of the sections.
Result<json::Value> index_coverage(sqlite::Connection& db, const std::vector<CoverageRow>& expected,
                                   const std::optional<std::vector<IndexSection>>& sections);
// Whether the index rows of one section are exactly the cached documents `rows`, each built
// from its row's content hash at projection version 2: the yes/no of `index_coverage` for
// those rows and that section (empty missing, stale and orphan lists, as many index rows as
// cache rows), without building the report.
//
// With `texts` the same read also collects the stored title and body of the rows whose title
// or body holds `texts->needle` byte for byte (every row when the needle is absent or
// empty), so that a covered section needs no second pass over its text. A matching row whose
// title or body is not text sets `texts->unreadable` instead of failing the check.
struct IndexedText {
  std::string doc_id, title, body;
};
struct SectionTexts {
  std::optional<std::string> needle;
  std::vector<IndexedText> found;
  bool unreadable = false;
};
Result<bool> index_matches_cache(sqlite::Connection& db, IndexSection section, const std::vector<CacheRow>& rows,
                                 SectionTexts* texts = nullptr);
}  // namespace fts

namespace fts {
// At most 64 distinct query terms of a text, in order of first appearance: each word
// lowercased; a CJK run longer than two characters becomes its overlapping pairs.
std::vector<std::string> query_terms(std::string_view text);
}  // namespace fts

// Whether an error is SQLite's report of a missing index table.
bool is_missing_index_table(const DataError& error);

// ---- Cache writer ----------------------------------------------------------------------

// The chapter card preview: whitespace runs collapsed to one blank, cut to 120 UTF-16 units
// with "..." appended; none for a text without anything else.
std::optional<std::string> collapse_whitespace(std::string_view text);
// Writes the cache row, the index row and the mentions of one document under `id`. With
// `fresh_index` the caller has already removed every index row of the section.
Result<void> project_document(sqlite::Connection& db, std::string_view section, const ScannedDocument& document,
                              std::string_view id, const std::optional<std::string>& volume_name, double sort_order,
                              bool fresh_index);
// Drops the cache rows of one path with their outgoing mentions and the path's index rows.
Result<void> remove_cache_rows_for_path(sqlite::Connection& db, std::string_view section,
                                        std::string_view relative_path);

// Executes one statement with bound values; SQLite failures as DataError.
Result<int64_t> exec_sql(sqlite::Connection& db, std::string_view sql, std::vector<SqlValue> values = {});

}  // namespace data::scanner
