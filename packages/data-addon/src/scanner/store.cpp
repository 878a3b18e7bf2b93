// The scanner's statements on the section caches, the mention table and the full-text index
// rows, inside the caller's transaction; section names become table names only through the
// one fixed table here. Also the coverage check and contains_text for the prefilter.
#include "scanner/store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include <re2/re2.h>
#include <unicode/unistr.h>

#include "base/cancel.h"
#include "mentions/mentions.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::scanner {
namespace {

// Keeps three stores in step for each document: its row in a section cache, its row in the
// full-text index and the mentions found in its text. Section names are looked up in a fixed table
// first, and the SQL is then built from that table's text with values bound as parameters.
// project_document writes all three stores and remove_cache_rows_for_path clears them again.
// index_coverage reports in detail how the index differs from the expected rows, while
// index_matches_cache answers yes or no for one section. No transaction is opened here, so after a
// failure part of the way through, the earlier statements are left for the caller to roll back.
struct SectionTable {
  std::string_view section;
  std::string_view table;
  std::string_view extras;  // each with a leading comma
};
// The only place where section names become SQL identifiers.
constexpr SectionTable kSectionTables[] = {
    {"chapters", "chapter_cache", ",body_excerpt,anchor_beat_id"},
    {"worldview", "worldview_cache", ",color"},
    {"characters", "character_cache", ",avatar"},
    {"scene", "scene_cache", ",avatar,color,relationships,parent_location,size"},
};
// project_document lists its first ten values in exactly this order, and the section's extras
// follow. A column added or moved here has to be added or moved there as well.
constexpr std::string_view kCommonColumns =
    "id,filename,title,word_count,sort_order,volume_name,file_mtime,content_hash,created_at,updated_at";

// The comparison is exact, and an unknown name gives null. Functions that dereference the result
// call cache_table_for_section first.
const SectionTable* table_of(std::string_view section) {
  for (const SectionTable& t : kSectionTables)
    if (t.section == section) return &t;
  return nullptr;
}

DataError sql_error(const sqlite::Error& e) { return sqlite::to_data_error(e); }

Result<sqlite::Statement> prepare(sqlite::Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  return std::move(*st);
}

Result<void> bind(sqlite::Statement& st, std::vector<SqlValue> values) {
  if (auto r = sqlite::bind_values(st, std::move(values)); !r) return std::unexpected(sql_error(r.error()));
  return {};
}

// True means a row is ready to be read, false means the statement has finished.
Result<bool> step(sqlite::Statement& st) {
  auto r = st.step();
  if (!r) return std::unexpected(sql_error(r.error()));
  return *r;
}

// Reads the statement to its end before returning, so that callers can delete the rows afterwards
// without changing a table that is still being read.
Result<std::vector<int64_t>> collect_rowids(sqlite::Statement& st) {
  std::vector<int64_t> out;
  while (TRY(step(st))) {
    auto id = st.column_int64(0);
    if (!id) return std::unexpected(sql_error(id.error()));
    out.push_back(*id);
  }
  return out;
}

DataError column_error(std::string_view column, std::string_view what) {
  return DataError::from_sqlite_access_error("column " + std::string(column) + ": " + std::string(what));
}

// Column lookup by name over one result row.
class RowReader {
 public:
  // `names`, when given, are the statement's column names read once for all its rows.
  explicit RowReader(const sqlite::Statement& st, const std::vector<std::string_view>* names = nullptr)
      : st_(st), names_(names) {}

  // The name list is consulted through its pointer at each lookup, so it may be filled after the
  // reader is built, as long as that happens before the first column is read. Without a list,
  // SQLite is asked for the names on each call.
  Result<int> index(std::string_view name) const {
    if (names_ != nullptr) {
      for (size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == name) return static_cast<int>(i);
      return std::unexpected(column_error(name, "no such column"));
    }
    for (int i = 0; i < st_.column_count(); ++i) {
      const char* n = sqlite3_column_name(st_.get(), i);
      if (n != nullptr && name == n) return i;
    }
    return std::unexpected(column_error(name, "no such column"));
  }
  Result<std::string> text(std::string_view name) const {
    int i = TRY(index(name));
    auto v = st_.column_text(i);
    if (!v) return std::unexpected(sql_error(v.error()));
    return std::move(*v);
  }
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    int i = TRY(index(name));
    auto v = st_.column_optional_text(i);
    if (!v) return std::unexpected(sql_error(v.error()));
    return std::move(*v);
  }
  Result<int64_t> integer(std::string_view name) const {
    int i = TRY(index(name));
    auto v = st_.column_int64(i);
    if (!v) return std::unexpected(sql_error(v.error()));
    return *v;
  }
  // A whole number may be stored as an integer, so both numeric types are taken. Checking the type
  // first turns text or NULL into an error, where sqlite3_column_double would quietly convert it,
  // NULL to 0.0.
  Result<double> real_or_integer(std::string_view name) const {
    int i = TRY(index(name));
    switch (st_.column_type(i)) {
      case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(st_.get(), i));
      case SQLITE_FLOAT: return sqlite3_column_double(st_.get(), i);
      default: return std::unexpected(column_error(name, "expected Integer or Real"));
    }
  }
  Result<json::Value> text_or_null(std::string_view name) const {
    auto v = TRY(optional_text(name));
    return v ? json::Value(std::move(*v)) : json::Value();
  }
  // NULL stays a JSON null, while a real or text value is an error rather than a rounded or parsed
  // number.
  Result<json::Value> integer_or_null(std::string_view name) const {
    int i = TRY(index(name));
    switch (st_.column_type(i)) {
      case SQLITE_NULL: return json::Value();
      case SQLITE_INTEGER: return json::Value(static_cast<long long>(sqlite3_column_int64(st_.get(), i)));
      default: return std::unexpected(column_error(name, "expected Integer or Null"));
    }
  }

 private:
  const sqlite::Statement& st_;
  const std::vector<std::string_view>* names_;
};

// The column names of a prepared statement, valid while it lives. A column without a name
// (out of memory) keeps an entry no lookup matches, as the direct lookup skips it.
std::vector<std::string_view> column_names(const sqlite::Statement& st) {
  std::vector<std::string_view> names;
  // The position in this list is used as the column number, so an unnamed column must keep its
  // place; skipping it would shift each later column by one.
  for (int i = 0; i < st.column_count(); ++i) {
    const char* n = sqlite3_column_name(st.get(), i);
    names.push_back(n != nullptr ? std::string_view(n) : std::string_view("\0", 1));
  }
  return names;
}

// Table and column names cannot be bound as parameters, so they are spliced in from the fixed
// table. The tail has to bring its own leading blank.
std::string select_rows_sql(const SectionTable& t, std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kCommonColumns;
  sql += t.extras;
  sql += " FROM ";
  sql += t.table;
  sql += tail;
  return sql;
}

}  // namespace

Result<int64_t> exec_sql(sqlite::Connection& db, std::string_view sql, std::vector<SqlValue> values) {
  auto r = sqlite::execute_with_values(db, sql, std::move(values));
  if (!r) return std::unexpected(sql_error(r.error()));
  return *r;
}

std::optional<std::string> ScannedDocument::id() const {
  // An id that is missing or not a string, such as the number 7, counts as no id.
  if (const json::Value* id = front_matter.get("id"))
    if (const std::string* text = id->as_string()) return *text;
  return std::nullopt;
}

// ---- Section caches --------------------------------------------------------------------

Result<std::string_view> cache_table_for_section(std::string_view section) {
  // This is the gate for the functions below: past it, table_of is known to return an entry for
  // the same name.
  const SectionTable* t = table_of(section);
  if (t == nullptr) return fail(std::string(kInvalidProjectSection));
  return t->table;
}

std::string cache_columns_for_section(std::string_view section) {
  std::string out(kCommonColumns);
  // An unknown section does not fail here but gives the common columns alone, so the name has to
  // be checked beforehand.
  if (const SectionTable* t = table_of(section)) out += t->extras;
  return out;
}

namespace {

Result<CacheRow> read_cache_row_with(const RowReader& r, std::string_view section) {
  CacheRow row;
  row.id = TRY(r.text("id"));
  row.filename = TRY(r.text("filename"));
  row.title = TRY(r.text("title"));
  row.word_count = TRY(r.integer("word_count"));
  row.sort_order = TRY(r.real_or_integer("sort_order"));
  row.volume_name = TRY(r.optional_text("volume_name"));
  row.file_mtime = TRY(r.real_or_integer("file_mtime"));
  row.content_hash = TRY(r.text("content_hash"));
  row.created_at = TRY(r.integer("created_at"));
  row.updated_at = TRY(r.integer("updated_at"));
  // Only columns the section's table has are asked for, because a lookup of a name that was not
  // selected fails. The remaining extras stay absent, which is how a reader tells "no such column"
  // from a stored NULL. The branches must match the extras in kSectionTables.
  if (section == "chapters") {
    row.body_excerpt = TRY(r.text_or_null("body_excerpt"));
    row.anchor_beat_id = TRY(r.text_or_null("anchor_beat_id"));
  } else if (section == "worldview") {
    row.color = TRY(r.text_or_null("color"));
  } else if (section == "characters") {
    row.avatar = TRY(r.text_or_null("avatar"));
  } else if (section == "scene") {
    row.avatar = TRY(r.text_or_null("avatar"));
    row.color = TRY(r.text_or_null("color"));
    row.relationships = TRY(r.text_or_null("relationships"));
    row.parent_location = TRY(r.text_or_null("parent_location"));
    row.size = TRY(r.integer_or_null("size"));
  }
  return row;
}

}  // namespace

Result<CacheRow> read_cache_row(const sqlite::Statement& st, std::string_view section) {
  // No name list is passed, so the columns are looked up in the statement itself. That suits a
  // single row; the loaders of whole sections read the names once.
  return read_cache_row_with(RowReader(st), section);
}

Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& db, std::string_view section) {
  // Called for its error alone: it makes the dereference of table_of in the next statement valid.
  TRY(cache_table_for_section(section));
  auto st = TRY(prepare(db, select_rows_sql(*table_of(section), " ORDER BY sort_order ASC,filename ASC")));
  // The names are read after the first step: a statement SQLite compiles again on that step
  // (the schema changed since it was prepared) frees the names it had before.
  std::vector<std::string_view> names;
  // The reader keeps a pointer to the still empty list, which is filled when the first row arrives
  // and before any column is read.
  const RowReader reader(st, &names);
  std::vector<CacheRow> rows;
  while (TRY(step(st))) {
    if (rows.empty()) names = column_names(st);
    rows.push_back(TRY(read_cache_row_with(reader, section)));
  }
  return rows;
}

// A lighter form of load_section_cache with the same order of rows. Columns such as the hash and
// the excerpt are not selected.
Result<std::vector<OutlineRow>> load_section_outline(sqlite::Connection& db, std::string_view section) {
  TRY(cache_table_for_section(section));
  const SectionTable& t = *table_of(section);
  std::string sql = "SELECT id,filename,title";
  // The condition here and the one in the loop must stay the same, or the lookup of
  // parent_location fails on a column that was not selected.
  if (section == "scene") sql += ",parent_location";
  sql += " FROM ";
  sql += t.table;
  sql += " ORDER BY sort_order ASC,filename ASC";
  auto st = TRY(prepare(db, sql));
  std::vector<std::string_view> names;
  const RowReader reader(st, &names);
  std::vector<OutlineRow> rows;
  while (TRY(step(st))) {
    if (rows.empty()) names = column_names(st);
    OutlineRow row;
    row.id = TRY(reader.text("id"));
    row.filename = TRY(reader.text("filename"));
    row.title = TRY(reader.text("title"));
    if (section == "scene") row.parent_location = TRY(reader.text_or_null("parent_location"));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<CacheRow>> cache_row_by_id(sqlite::Connection& db, std::string_view section,
                                                std::string_view id) {
  TRY(cache_table_for_section(section));
  auto st = TRY(prepare(db, select_rows_sql(*table_of(section), " WHERE id=?")));
  TRY(bind(st, {std::string(id)}));
  // No matching row is an empty result, not an error.
  if (!TRY(step(st))) return std::optional<CacheRow>();
  return std::optional<CacheRow>(TRY(read_cache_row(st, section)));
}

Result<std::optional<std::string>> find_cached_id(sqlite::Connection& db, std::string_view section,
                                                  std::string_view relative_path) {
  std::string_view table = TRY(cache_table_for_section(section));
  auto st = TRY(prepare(db, "SELECT id FROM " + std::string(table) + " WHERE filename=?"));
  TRY(bind(st, {std::string(relative_path)}));
  // As with cache_row_by_id, an unknown path gives an empty result. If several rows carry the
  // path, the first one SQLite returns is taken.
  if (!TRY(step(st))) return std::optional<std::string>();
  auto id = st.column_text(0);
  if (!id) return std::unexpected(sql_error(id.error()));
  return std::optional<std::string>(std::move(*id));
}

Result<uint64_t> count_cache_rows(sqlite::Connection& db, std::string_view section) {
  std::string_view table = TRY(cache_table_for_section(section));
  auto st = TRY(prepare(db, "SELECT count(*) FROM " + std::string(table)));
  // count(*) yields one row even for an empty table, so the result of the step needs no test
  // beyond its error.
  TRY(step(st));
  auto n = st.column_int64(0);
  if (!n) return std::unexpected(sql_error(n.error()));
  return static_cast<uint64_t>(*n);
}

// ---- Mentions --------------------------------------------------------------------------

std::vector<MentionSpan> mention_spans_of(std::string_view html) {
  std::vector<MentionSpan> spans;
  for (mentions::MentionCount& m : mentions::extract_mention_spans(html))
    spans.push_back({std::move(m.section), std::move(m.id), static_cast<int64_t>(m.count)});
  return spans;
}

Result<void> write_mentions(sqlite::Connection& db, std::string_view source_section, std::string_view source_id,
                            const std::vector<MentionSpan>& spans) {
  TRY(validate_project_section(source_section));
  // Every span is checked before the first statement runs, so bad input leaves the stored mentions
  // untouched. A count of 0 or an empty target id refuses the whole list, not just that span.
  for (const MentionSpan& span : spans) {
    TRY(validate_project_section(span.target_section));
    if (span.count < 1 || span.target_id.empty()) return fail("mention_input_invalid");
  }
  // The old mentions go first, so the new list replaces them as a whole; an empty list just clears
  // the document's mentions.
  TRY(exec_sql(db, "DELETE FROM mentions WHERE source_section=? AND source_doc_id=?",
               {std::string(source_section), std::string(source_id)}));
  if (spans.empty()) return {};
  // Where two spans collide on a unique key of the table, the later count replaces the earlier
  // one: 2 and then 3 leaves 3, not 5.
  auto st = TRY(prepare(db,
                        "INSERT INTO mentions(source_section,source_doc_id,target_section,target_doc_id,count) "
                        "VALUES(?,?,?,?,?) ON CONFLICT DO UPDATE SET count=excluded.count"));
  for (const MentionSpan& span : spans) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings on it.
    st.reset();
    TRY(bind(st, {std::string(source_section), std::string(source_id), span.target_section, span.target_id,
                  span.count}));
    TRY(step(st));
  }
  return {};
}

Result<void> delete_source_mentions(sqlite::Connection& db, std::string_view section, std::string_view id) {
  // Rows in which the document is the target of another document's mention are kept.
  TRY(validate_project_section(section));
  TRY(exec_sql(db, "DELETE FROM mentions WHERE source_section=? AND source_doc_id=?",
               {std::string(section), std::string(id)}));
  return {};
}

// ---- Full-text index rows --------------------------------------------------------------

json::Value index_row_metadata(std::string_view source_hash, double file_mtime, uint64_t word_count,
                               uint64_t cache_updated_at) {
  json::Object o;
  // index_matches_cache compares the stored version with the same 2.0. If one is changed without
  // the other, each row written from then on counts as out of date.
  o.insert("projectionVersion", json::Value(2.0));
  o.insert("sourceHash", json::Value(source_hash));
  o.insert("fileMtime", json::Value(file_mtime));
  o.insert("wordCount", json::Value(word_count));
  o.insert("cacheUpdatedAt", json::Value(cache_updated_at));
  return json::Value(std::move(o));
}

namespace fts {

Result<void> insert_row(sqlite::Connection& db, const IndexRow& row) {
  // Text metadata is stored as it is, without JSON quotes around it; other values are stored as
  // JSON text, and a JSON null as SQL NULL.
  SqlValue metadata = SqlNull{};
  if (const std::string* text = row.metadata.as_string()) metadata = *text;
  else if (!row.metadata.is_null()) metadata = row.metadata.dump();
  TRY(exec_sql(db,
               "INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body,metadata) "
               "VALUES (?,?,?,?,?,?,?)",
               {std::string(index_section_name(row.section)), row.doc_id, row.relative_path, row.source_hash,
                row.title, row.body, std::move(metadata)}));
  return {};
}

Result<std::vector<int64_t>> rowids_for_path(sqlite::Connection& db, std::string_view relative_path) {
  // Reads the content table behind the FTS5 table, whose columns c0, c1, c2 and so on follow the
  // column order of search_index_fts and whose id is the rowid. Here c2 is relative_path, and rows
  // of every section with that path are returned.
  auto st = TRY(prepare(db, "SELECT id FROM search_index_fts_content WHERE c2=?"));
  TRY(bind(st, {std::string(relative_path)}));
  return collect_rowids(st);
}

Result<std::vector<int64_t>> rowids_for_document(sqlite::Connection& db, IndexSection section, std::string_view id) {
  auto st = TRY(prepare(db, "SELECT id FROM search_index_fts_content WHERE c0=? AND c1=?"));
  TRY(bind(st, {std::string(index_section_name(section)), std::string(id)}));
  return collect_rowids(st);
}

Result<void> delete_rowid(sqlite::Connection& db, int64_t rowid) {
  // The delete goes through the full-text table so that FTS5 removes the row's tokens as well.
  // Deleting from the content table alone would leave them behind.
  TRY(exec_sql(db, "DELETE FROM search_index_fts WHERE rowid=?", {rowid}));
  return {};
}

namespace {

// Lifts the connection's defensive mode for its lifetime; set again when it ends.
class DefensiveLifted {
 public:
  explicit DefensiveLifted(sqlite3* db) : db_(db) {
    // SQLite reports the resulting state through this variable. It starts at 1, so a call that
    // does not fill it in counts as not lifted.
    int now = 1;
    lifted_ = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 0, &now) == SQLITE_OK && now == 0;
  }
  // Covers the ways out that do not call restore themselves. A destructor cannot report a failure,
  // which is why move_rows also restores explicitly.
  ~DefensiveLifted() { (void)restore(); }
  bool lifted() const { return lifted_; }
  bool restore() {
    // Once the mode is set again the flag is cleared, so a further call, such as the one from the
    // destructor, does nothing and reports success.
    if (!lifted_) return true;
    int now = 0;
    lifted_ = !(sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &now) == SQLITE_OK && now == 1);
    return !lifted_;
  }
  DefensiveLifted(const DefensiveLifted&) = delete;
  DefensiveLifted& operator=(const DefensiveLifted&) = delete;

 private:
  sqlite3* db_;
  bool lifted_ = false;
};

}  // namespace

// Changes path, hash and metadata of existing index rows and keeps their title and body, so a
// moved document need not be indexed again. The direct write to the content table updates no
// tokens, so it fits only columns that are not tokenized. It needs SQLite's defensive mode lifted,
// because that mode forbids ordinary SQL to write such shadow tables.
Result<void> move_rows(sqlite::Connection& db, const std::vector<RowMove>& moves) {
  if (moves.empty()) return {};
  auto values_of = [](const RowMove& move) {
    SqlValue stored = SqlNull{};
    if (const std::string* text = move.metadata.as_string()) stored = *text;
    else if (!move.metadata.is_null()) stored = move.metadata.dump();
    // Same order as the placeholders in both UPDATE statements, with the rowid last for the WHERE
    // clause.
    return std::vector<SqlValue>{move.relative_path, move.source_hash, std::move(stored), move.rowid};
  };
  DefensiveLifted lifted(db.get());
  if (!lifted.lifted()) {
    // Where the mode cannot be lifted, the full-text table itself takes the change.
    for (const RowMove& move : moves)
      TRY(exec_sql(db, "UPDATE search_index_fts SET relative_path=?,source_hash=?,metadata=? WHERE rowid=?",
                   values_of(move)));
    return {};
  }
  // Columns c2, c3 and c6 of the content table are relative_path, source_hash and metadata.
  std::optional<DataError> failure;
  for (const RowMove& move : moves) {
    // A failure is kept rather than returned at once, so that the mode is restored and checked
    // first.
    auto changed = exec_sql(db, "UPDATE search_index_fts_content SET c2=?,c3=?,c6=? WHERE id=?", values_of(move));
    if (!changed) {
      failure = std::move(changed).error();
      break;
    }
  }
  // A failed restore outranks a failed update: the connection would otherwise stay writable at the
  // shadow tables without the caller hearing of it.
  if (!lifted.restore()) return std::unexpected(sql_error(sqlite::layer_error("SQLite defensive mode could not be set again")));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

Result<void> delete_rows_for_path(sqlite::Connection& db, std::string_view relative_path) {
  // The rowids are collected in full before the first delete. The section plays no part, so all
  // index rows with this path go.
  for (int64_t rowid : TRY(rowids_for_path(db, relative_path))) TRY(delete_rowid(db, rowid));
  return {};
}

Result<void> delete_section_rows(sqlite::Connection& db, IndexSection section) {
  TRY(exec_sql(db, "DELETE FROM search_index_fts WHERE section=?", {std::string(index_section_name(section))}));
  return {};
}

namespace {

std::string section_placeholders(size_t n) {
  std::string out;
  // Three gives "?,?,?". Zero gives an empty text, and SQLite accepts the resulting "IN ()" as a
  // list that matches nothing.
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

std::vector<SqlValue> section_values(const std::vector<IndexSection>& sections) {
  std::vector<SqlValue> out;
  // One value for each placeholder, in list order, using index names, so Chapter is bound as
  // "chapter".
  for (IndexSection s : sections) out.emplace_back(std::string(index_section_name(s)));
  return out;
}

}  // namespace

Result<std::vector<IndexedRowRef>> list_indexed_rows(sqlite::Connection& db,
                                                     const std::vector<IndexSection>& sections) {
  // c0, c1 and c2 are section, document id and path. The rowid comes along so that a caller can
  // address the same row in delete_rowid or move_rows.
  auto st = TRY(prepare(db, "SELECT id,c0,c1,c2 FROM search_index_fts_content WHERE c0 IN (" +
                                section_placeholders(sections.size()) + ")"));
  TRY(bind(st, section_values(sections)));
  std::vector<IndexedRowRef> rows;
  while (TRY(step(st))) {
    IndexedRowRef ref;
    auto rowid = st.column_int64(0);
    auto section = st.column_text(1);
    auto doc_id = st.column_text(2);
    auto path = st.column_text(3);
    if (!rowid) return std::unexpected(sql_error(rowid.error()));
    if (!section) return std::unexpected(sql_error(section.error()));
    if (!doc_id) return std::unexpected(sql_error(doc_id.error()));
    if (!path) return std::unexpected(sql_error(path.error()));
    ref.rowid = *rowid;
    ref.section = std::move(*section);
    ref.doc_id = std::move(*doc_id);
    ref.relative_path = std::move(*path);
    rows.push_back(std::move(ref));
  }
  return rows;
}

namespace {

struct IndexedForCoverage {
  std::string section, doc_id, relative_path, source_hash;
  std::optional<std::string> metadata;
};

using RowKey = std::tuple<std::string, std::string, std::string>;

// Missing metadata, text that is not JSON and a missing key all give an empty result instead of an
// error, so the row is judged out of date and the check goes on.
std::optional<double> projection_version_of(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  auto parsed = json::parse(*metadata);
  if (!parsed) return std::nullopt;
  const json::Value* v = parsed->get("projectionVersion");
  if (v == nullptr) return std::nullopt;
  return v->as_f64();
}

}  // namespace

// Compares the expected rows with the index and sorts the differences into missing, stale and
// orphan rows. A document that was renamed shows up twice: as missing under its new path and as an
// orphan under the old one, since the path is part of the key.
Result<json::Value> index_coverage(sqlite::Connection& db, const std::vector<CoverageRow>& expected,
                                   const std::optional<std::vector<IndexSection>>& sections) {
  std::optional<std::vector<IndexSection>> wanted = sections;
  // Without a section list, the sections of the expected rows are used. If there are no expected
  // rows either, normalizing the empty list gives all four sections, and each indexed row in them
  // is reported as an orphan.
  if (!wanted) {
    wanted.emplace();
    for (const CoverageRow& row : expected) wanted->push_back(row.section);
  }
  std::vector<IndexSection> normalized = normalize_index_sections(wanted);
  auto st = TRY(prepare(db, "SELECT section,doc_id,relative_path,source_hash,metadata FROM search_index_fts WHERE "
                            "section IN (" +
                                section_placeholders(normalized.size()) + ")"));
  TRY(bind(st, section_values(normalized)));
  std::vector<IndexedForCoverage> indexed;
  while (TRY(step(st))) {
    IndexedForCoverage row;
    // Pairs each required text column with the field it fills; the numbers follow the SELECT list
    // above.
    for (auto [i, out] : {std::pair{0, &row.section}, std::pair{1, &row.doc_id}, std::pair{2, &row.relative_path},
                          std::pair{3, &row.source_hash}}) {
      auto v = st.column_text(i);
      if (!v) return std::unexpected(sql_error(v.error()));
      *out = std::move(*v);
    }
    auto metadata = st.column_optional_text(4);
    if (!metadata) return std::unexpected(sql_error(metadata.error()));
    row.metadata = std::move(*metadata);
    indexed.push_back(std::move(row));
  }
  std::map<RowKey, const IndexedForCoverage*> by_key;
  // The map points into the vector, which must not grow from here on. If a key is indexed twice,
  // the later row is the one compared, while indexedRows counts both.
  for (const IndexedForCoverage& row : indexed) by_key[{row.section, row.doc_id, row.relative_path}] = &row;

  std::set<RowKey> expected_keys;
  json::Array missing, stale, orphans;
  for (const CoverageRow& row : expected) {
    RowKey key{std::string(index_section_name(row.section)), row.doc_id, row.relative_path};
    expected_keys.insert(key);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      missing.push_back(coverage_row_to_value(row));
      continue;
    }
    const IndexedForCoverage& have = *found->second;
    bool fresh = have.source_hash == row.source_hash;
    // The version is compared only when the expected row names one; otherwise the hash alone
    // decides. A matching hash with an unreadable version is stale.
    if (fresh && row.projection_version) {
      auto version = projection_version_of(have.metadata);
      fresh = version && *version == *row.projection_version;
    }
    if (!fresh) {
      json::Value v = coverage_row_to_value(row);
      // Carries the hash found in the index beside the expected sourceHash, so the report shows
      // both.
      v.as_object()->insert("indexedSourceHash", json::Value(have.source_hash));
      stale.push_back(std::move(v));
    }
  }
  for (const IndexedForCoverage& row : indexed) {
    // Keys of missing rows are in the set too, but they match no indexed row, so just the
    // unexpected rows get past this test.
    if (expected_keys.contains({row.section, row.doc_id, row.relative_path})) continue;
    IndexSection section{};
    if (auto st2 = decode_index_section(json::Value(row.section), section); !st2)
      return std::unexpected(DataError::from_json_error(error_codes::kInvalidJson, st2.error()));
    json::Object o;
    o.insert("section", json::Value(index_section_name(section)));
    o.insert("docId", json::Value(row.doc_id));
    o.insert("relativePath", json::Value(row.relative_path));
    o.insert("sourceHash", json::Value(row.source_hash));
    orphans.push_back(json::Value(std::move(o)));
  }
  json::Object report;
  report.insert("expectedRows", json::Value(static_cast<uint64_t>(expected.size())));
  report.insert("indexedRows", json::Value(static_cast<uint64_t>(indexed.size())));
  report.insert("missingRows", json::Value(std::move(missing)));
  report.insert("staleRows", json::Value(std::move(stale)));
  report.insert("orphanRows", json::Value(std::move(orphans)));
  return json::Value(std::move(report));
}

namespace {

// contains_text(haystack, needle): the truth of SQLite's "instr(haystack, needle) > 0", NULL
// when either is NULL, found with memmem instead of instr's character-by-character
// comparison. For text, instr tests only the positions that do not hold a UTF-8
// continuation byte; a needle that does not begin with one cannot match there, so for such a
// needle (the only kind this is used with) a plain byte search agrees.
void contains_text(sqlite3_context* context, int, sqlite3_value** argv) {
  int haystack_type = sqlite3_value_type(argv[0]);
  int needle_type = sqlite3_value_type(argv[1]);
  if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;  // NULL, as instr
  const void* haystack;
  const void* needle;
  // Two blobs are compared as bytes; any other pairing is compared as text, with numbers
  // converted, as instr does.
  if (haystack_type == SQLITE_BLOB && needle_type == SQLITE_BLOB) {
    haystack = sqlite3_value_blob(argv[0]);
    needle = sqlite3_value_blob(argv[1]);
  } else {
    haystack = sqlite3_value_text(argv[0]);
    needle = sqlite3_value_text(argv[1]);
  }
  // The sizes are read after the pointers, because sqlite3_value_text may convert the value and
  // the byte count has to be that of the converted form.
  size_t haystack_size = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  size_t needle_size = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  // An empty needle is found everywhere. It has to be handled before the null check, since SQLite
  // gives a null pointer for a blob of length zero.
  if (needle_size == 0) return sqlite3_result_int(context, 1);
  // A null pointer for a value that is not empty means that memory ran out, which must not be
  // reported as "not found".
  if (needle == nullptr || (haystack_size > 0 && haystack == nullptr)) return sqlite3_result_error_nomem(context);
  bool found = haystack_size >= needle_size && ::memmem(haystack, haystack_size, needle, needle_size) != nullptr;
  sqlite3_result_int(context, found ? 1 : 0);
}

// Prepares `sql`, first defining contains_text on the connection when it lacks it.
Result<sqlite::Statement> prepare_with_contains_text(sqlite::Connection& db, const std::string& sql) {
  // The function is defined on demand: the first attempt fails once on a connection, and later
  // calls succeed here directly.
  auto st = db.prepare(sql);
  if (st) return std::move(*st);
  // The message belongs to the latest call on the connection, so it is read before anything else
  // uses it. Any other failure is returned unchanged.
  const char* message = sqlite3_errmsg(db.get());
  if (message == nullptr || std::string_view(message).find("no such function: contains_text") == std::string_view::npos)
    return std::unexpected(sql_error(st.error()));
  // The flags declare that equal arguments give equal results and that the function may not be
  // used from triggers, views or other parts of the schema.
  int rc = sqlite3_create_function_v2(db.get(), "contains_text", 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                      &contains_text, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sql_error(st.error()));
  return prepare(db, sql);
}

}  // namespace

// True means that the index covers exactly these rows; a difference gives false, while a failed
// read is an error. With a, b and c cached and a, a and b indexed, the counts agree at three, but
// the repeated a gives false. Title and body are gathered in the same pass when texts is given, so
// texts->found may already hold rows when the answer turns out false.
Result<bool> index_matches_cache(sqlite::Connection& db, IndexSection section, const std::vector<CacheRow>& rows,
                                 SectionTexts* texts) {
  // Cache ids are unique, so the cached keys are distinct. With no orphan row every index
  // key is a cached key; with as many index rows as cache rows and no key indexed twice,
  // every cached key then has exactly one row, so nothing is missing and that row is the one
  // the full report would compare. Read straight from the content table through its
  // (section, id) index: only this section's rows, and no full-text machinery.
  bool narrowed = texts != nullptr && texts->needle && !texts->needle->empty();
  // The substring test of the prefilter; the fast form for every needle it agrees on.
  bool fast = narrowed && (static_cast<unsigned char>((*texts->needle)[0]) & 0xC0) != 0x80;
  std::string sql = "SELECT c1,c2,c3,c6";
  // Adds title, body and a flag as result columns 4, 5 and 6. Without a needle the flag is the
  // constant 1, so every row is wanted. A needle that starts with a continuation byte, such as
  // 0xA9 (0xA9 & 0xC0 is 0x80), takes the instr form, because a byte search could match inside a
  // character.
  if (texts != nullptr)
    sql += !narrowed ? ",c4,c5,1"
           : fast    ? ",c4,c5,(contains_text(c5,?) OR contains_text(c4,?))"
                     : ",c4,c5,(instr(c5,?)>0 OR instr(c4,?)>0)";
  sql += " FROM search_index_fts_content WHERE c0=?";
  auto st = TRY(fast ? prepare_with_contains_text(db, sql) : prepare(db, sql));
  std::vector<SqlValue> values;
  // The two placeholders of the substring test come before the one in the WHERE clause, so the
  // needle is bound twice and the section last.
  if (narrowed) {
    values.emplace_back(*texts->needle);
    values.emplace_back(*texts->needle);
  }
  values.emplace_back(std::string(index_section_name(section)));
  TRY(bind(st, std::move(values)));
  // The keys are views of the ids in the caller's rows, which stay in place during the loop.
  std::unordered_map<std::string_view, const CacheRow*> by_id;
  by_id.reserve(rows.size());
  for (const CacheRow& row : rows) by_id.emplace(row.id, &row);
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(rows.size());
  size_t indexed = 0;
  bool covered = true;
  while (TRY(step(st))) {
    ++indexed;
    auto doc_id = st.column_text(0);
    auto path = st.column_text(1);
    auto hash = st.column_text(2);
    auto metadata = st.column_optional_text(3);
    if (!doc_id) return std::unexpected(sql_error(doc_id.error()));
    if (!path) return std::unexpected(sql_error(path.error()));
    if (!hash) return std::unexpected(sql_error(hash.error()));
    if (!metadata) return std::unexpected(sql_error(metadata.error()));
    if (!covered) continue;  // every row is still read, so a bad row fails as the report would
    auto found = by_id.find(*doc_id);
    // A known id under another path counts as an orphan as well, because the full report has the
    // path in its key.
    if (found == by_id.end() || found->second->filename != *path) {
      covered = false;  // an orphan
      continue;
    }
    const CacheRow& expected = *found->second;
    // The insert fails when the id was seen before, which reveals a key indexed twice. It uses the
    // cached id as key and not the text just read, since that text is gone after this pass of the
    // loop.
    if (!seen.emplace(expected.id, true).second || *hash != expected.content_hash) {
      covered = false;
      continue;
    }
    // This is the version index_row_metadata writes; a row without a readable version is out of
    // date.
    auto version = projection_version_of(*metadata);
    if (!version || *version != 2.0) {
      covered = false;
      continue;
    }
    // Column 6 exists only when texts is given, so the null test must come first. A row whose flag
    // is 0 is left out of the texts but still counts towards coverage.
    if (texts == nullptr || texts->unreadable || sqlite3_column_int64(st.get(), 6) == 0) continue;
    auto title = st.column_text(4);
    auto body = st.column_text(5);
    // Text that cannot be read does not fail the check. It sets the flag, which stops the
    // gathering, and the comparison of the remaining rows goes on.
    if (!title || !body) {
      texts->unreadable = true;
      continue;
    }
    texts->found.push_back({std::move(*doc_id), std::move(*title), std::move(*body)});
  }
  // The count finds what the loop cannot see: with three cached rows and two good index rows
  // nothing fails above, yet one row is missing.
  return covered && indexed == rows.size();
}

}  // namespace fts

namespace fts {

std::vector<std::string> query_terms(std::string_view text) { return text::query_tokens(text); }

}  // namespace fts

bool is_missing_index_table(const DataError& error) {
  // The text of SQLite's message is tested from its start, so a missing cache table, as in "no
  // such table: scene_cache", is not mistaken for a missing index.
  if (error.error_code != error_codes::kSqliteFailed || !error.message) return false;
  const std::string& m = *error.message;
  return m.starts_with("no such table: search_") || m.starts_with("no such table: main.search_");
}

// ---- Cache writer ----------------------------------------------------------------------

namespace {

bool is_collapse_space(char32_t c) {
  // The same characters that \s matches in JavaScript: U+FEFF is included, U+0085 is not.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

SqlValue string_field(const json::Value& fields, std::string_view key) {
  // A value of another type, such as a number, is stored as NULL and not converted to text.
  if (const json::Value* v = fields.get(key))
    if (const std::string* s = v->as_string()) return *s;
  return SqlNull{};
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view text) {
  std::string joined;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    if (is_collapse_space(d.cp)) {
      // Blanks are remembered, not written. Leading ones are dropped because nothing has been
      // joined yet, and trailing ones because no character follows: "  a \n b " becomes "a b".
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      joined.append(text.substr(i, d.len));
      // Past 121 units the preview is cut anyway; the rest of the text does not matter.
      if (joined.size() > 121 * 4) break;
    }
    i += d.len;
  }
  // Empty or all-blank text gives no preview, which project_document stores as NULL.
  if (joined.empty()) return std::nullopt;
  // The limit counts UTF-16 units, not bytes. Leaving the loop early cannot make a long text look
  // short: a unit takes at most 3 bytes of UTF-8, so more than 484 bytes are at least 162 units.
  if (utf8::utf16_length(joined) <= 120) return joined;
  // The dots come on top of the limit, so a cut preview can be 123 units long.
  return text::truncate_utf16(joined, 120) + "...";
}

// Writes one scanned document to the cache, the index and the mentions, in that order. The cache
// row is a plain INSERT without a conflict clause, so an earlier row with the same id has to be
// removed first. The index row and the mentions are replaced here. Set fresh_index only when the
// index holds no row for this path or id, because the clean-up is then skipped.
Result<void> project_document(sqlite::Connection& db, std::string_view section, const ScannedDocument& document,
                              std::string_view id, const std::optional<std::string>& volume_name, double sort_order,
                              bool fresh_index) {
  std::string_view table = TRY(cache_table_for_section(section));
  // These follow kCommonColumns one by one, and the branches below append the extras in the order
  // of kSectionTables. Chapters end up with 12 values, scenes with 15.
  std::vector<SqlValue> values{std::string(id),
                               document.relative_path,
                               document.title,
                               static_cast<int64_t>(document.word_count),
                               sort_order,
                               volume_name ? SqlValue(*volume_name) : SqlValue(SqlNull{}),
                               document.mtime,
                               document.content_hash,
                               document.created_at,
                               document.updated_at};
  const json::Value& fm = document.front_matter;
  if (section == "chapters") {
    auto excerpt = collapse_whitespace(document.plain_text);
    values.push_back(excerpt ? SqlValue(std::move(*excerpt)) : SqlValue(SqlNull{}));
    values.push_back(string_field(fm, "anchorBeatId"));
  } else if (section == "worldview") {
    values.push_back(string_field(fm, "color"));
  } else if (section == "characters") {
    values.push_back(string_field(fm, "avatar"));
  } else if (section == "scene") {
    values.push_back(string_field(fm, "avatar"));
    values.push_back(string_field(fm, "color"));
    const json::Value* rel = fm.get("relationships");
    // A non-empty array is stored as JSON text. An empty array or a value of another type becomes
    // NULL.
    if (rel != nullptr && rel->as_array() != nullptr && !rel->as_array()->empty()) values.push_back(rel->dump());
    else values.push_back(SqlNull{});
    values.push_back(string_field(fm, "parentLocation"));
    const json::Value* size = fm.get("size");
    // A size that is not a JSON integer, such as the text "5", is stored as NULL.
    std::optional<int64_t> s = size != nullptr && size->is_integer() ? size->as_i64() : std::nullopt;
    values.push_back(s ? SqlValue(*s) : SqlValue(SqlNull{}));
  }
  std::string sql = "INSERT INTO " + std::string(table) + " (" + cache_columns_for_section(section) + ") VALUES (";
  // The placeholders are counted from the values, so a value without its column, or the reverse,
  // makes SQLite refuse the statement.
  for (size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  TRY(exec_sql(db, sql, std::move(values)));

  IndexSection index_section = TRY(parse_index_section(section));
  if (!fresh_index) {
    // Old rows are looked for both by path and by id: the first finds another document that was
    // indexed under this path, the second finds this document under an earlier path.
    std::vector<int64_t> rowids = TRY(fts::rowids_for_path(db, document.relative_path));
    for (int64_t r : TRY(fts::rowids_for_document(db, index_section, id))) rowids.push_back(r);
    // A document that kept both path and id is found twice, so repeats are taken out and each row
    // is deleted once.
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    for (int64_t r : rowids) TRY(fts::delete_rowid(db, r));
  }
  // A negative update time is raised to 0 first, since the cast to an unsigned type would turn -1
  // into 18446744073709551615.
  IndexRow row{index_section,  std::string(id), document.relative_path, document.content_hash,
               document.title, document.body,
               index_row_metadata(document.content_hash, document.mtime, document.word_count,
                                  static_cast<uint64_t>(std::max<int64_t>(document.updated_at, 0)))};
  TRY(fts::insert_row(db, row));
  // Replaces the mentions of this document. A span that write_mentions refuses fails the whole
  // call, after the cache and index rows have been written.
  TRY(write_mentions(db, section, id, mention_spans_of(document.html)));
  return {};
}

Result<void> remove_cache_rows_for_path(sqlite::Connection& db, std::string_view section,
                                        std::string_view relative_path) {
  std::string table(TRY(cache_table_for_section(section)));
  auto st = TRY(prepare(db, "SELECT id FROM " + table + " WHERE filename=?"));
  TRY(bind(st, {std::string(relative_path)}));
  // Mentions are stored by id, and the cache row is what links the path to an id, so the ids are
  // read before that row is deleted.
  std::vector<std::string> ids;
  while (TRY(step(st))) {
    auto id = st.column_text(0);
    if (!id) return std::unexpected(sql_error(id.error()));
    ids.push_back(std::move(*id));
  }
  for (const std::string& id : ids) {
    // A cancelled run stops here between documents, with some mentions already deleted, and relies
    // on the caller to roll back.
    TRY(cancel::check_canceled());
    TRY(delete_source_mentions(db, section, id));
  }
  TRY(exec_sql(db, "DELETE FROM " + table + " WHERE filename=?", {std::string(relative_path)}));
  // Index rows are found by path and not through the ids above, so they are removed even when the
  // cache has no row for this path.
  TRY(fts::delete_rows_for_path(db, relative_path));
  return {};
}

}  // namespace data::scanner
