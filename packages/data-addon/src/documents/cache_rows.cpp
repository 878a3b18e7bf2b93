#include "documents/cache_rows.h"

#include <sqlite3.h>

namespace data::documents {

namespace {

struct TableOf {
  std::string_view section;
  std::string_view table;
};
constexpr TableOf kTables[] = {{"chapters", "chapter_cache"},
                               {"worldview", "worldview_cache"},
                               {"characters", "character_cache"},
                               {"scene", "scene_cache"}};

constexpr std::string_view kOptionalColumns[] = {"body_excerpt", "anchor_beat_id", "avatar",
                                                 "color",        "relationships",  "parent_location"};

std::string select_sql(std::string_view table, std::string_view section, std::string_view where) {
  std::string sql =
      "SELECT id, filename, title, word_count, sort_order, volume_name, file_mtime, content_hash, created_at, "
      "updated_at";
  // Columns a section's table does not have read as NULL.
  auto has = [&](std::string_view column) {
    if (section == "chapters") return column == "body_excerpt" || column == "anchor_beat_id";
    if (section == "worldview") return column == "color";
    if (section == "characters") return column == "avatar";
    return column == "avatar" || column == "color" || column == "relationships" || column == "parent_location" ||
           column == "size";
  };
  for (std::string_view column : kOptionalColumns) {
    sql += ", ";
    sql += has(column) ? std::string(column) : "NULL";
  }
  sql += has("size") ? ", size" : ", NULL";
  sql += " FROM ";
  sql += table;
  sql += where;
  return sql;
}

double number_column(sqlite3_stmt* stmt, int i) { return sqlite3_column_double(stmt, i); }

std::optional<std::string> optional_text(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

std::string text_column(sqlite3_stmt* stmt, int i) { return optional_text(stmt, i).value_or(std::string()); }

CacheRow read_row(sqlite3_stmt* stmt) {
  CacheRow row;
  row.id = text_column(stmt, 0);
  row.filename = text_column(stmt, 1);
  row.title = text_column(stmt, 2);
  row.word_count = sqlite3_column_int64(stmt, 3);
  row.sort_order = number_column(stmt, 4);
  row.volume_name = optional_text(stmt, 5);
  row.file_mtime = number_column(stmt, 6);
  row.content_hash = text_column(stmt, 7);
  row.created_at = sqlite3_column_int64(stmt, 8);
  row.updated_at = sqlite3_column_int64(stmt, 9);
  row.body_excerpt = optional_text(stmt, 10);
  row.anchor_beat_id = optional_text(stmt, 11);
  row.avatar = optional_text(stmt, 12);
  row.color = optional_text(stmt, 13);
  row.relationships = optional_text(stmt, 14);
  row.parent_location = optional_text(stmt, 15);
  if (sqlite3_column_type(stmt, 16) != SQLITE_NULL) row.size = sqlite3_column_int64(stmt, 16);
  return row;
}

template <class Fn>
Result<void> in_read_transaction(sqlite::Connection& connection, Fn&& fn) {
  // Inside the caller's transaction the read sees what that transaction sees.
  if (connection.in_transaction()) return fn();
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  TRY(fn());
  TRY(transaction.commit());
  return {};
}

json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

Result<std::string_view> cache_table_for_section(std::string_view section) {
  for (const TableOf& t : kTables)
    if (t.section == section) return t.table;
  return fail(std::string("invalid_project_section"));
}

Result<std::optional<CacheRow>> cache_row_for_id(sqlite::Connection& connection, std::string_view section,
                                                 std::string_view id) {
  std::string_view table = TRY(cache_table_for_section(section));
  std::optional<CacheRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    auto statement = TRY(connection.prepare(select_sql(table, section, " WHERE id=?")));
    TRY(sqlite::bind_values(statement, {SqlValue(std::string(id))}));
    if (TRY(statement.step())) out = read_row(statement.get());
    return {};
  }));
  return out;
}

Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section) {
  std::string_view table = TRY(cache_table_for_section(section));
  std::vector<CacheRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    auto statement = TRY(connection.prepare(select_sql(table, section, " ORDER BY sort_order, filename")));
    while (TRY(statement.step())) out.push_back(read_row(statement.get()));
    return {};
  }));
  return out;
}

json::Value cache_row_to_value(const CacheRow& row) {
  json::Object out;
  out.insert("id", json::Value(row.id));
  out.insert("filename", json::Value(row.filename));
  out.insert("title", json::Value(row.title));
  out.insert("word_count", json::Value(static_cast<long long>(row.word_count)));
  out.insert("sort_order", json::Value(row.sort_order));
  out.insert("volume_name", optional_value(row.volume_name));
  out.insert("file_mtime", json::Value(row.file_mtime));
  out.insert("content_hash", json::Value(row.content_hash));
  out.insert("created_at", json::Value(static_cast<long long>(row.created_at)));
  out.insert("updated_at", json::Value(static_cast<long long>(row.updated_at)));
  out.insert("body_excerpt", optional_value(row.body_excerpt));
  out.insert("anchor_beat_id", optional_value(row.anchor_beat_id));
  out.insert("avatar", optional_value(row.avatar));
  out.insert("color", optional_value(row.color));
  out.insert("relationships", optional_value(row.relationships));
  out.insert("parent_location", optional_value(row.parent_location));
  out.insert("size", row.size ? json::Value(static_cast<long long>(*row.size)) : json::Value());
  return json::Value(std::move(out));
}

namespace {
// The columns in their written order, decoded into a CacheRow.
struct RowRecord {
  static constexpr auto json_record() {
    using R = RowRecord;
    return decode::record<R>(
        "CacheRow", decode::field("id", &R::id), decode::field("filename", &R::filename),
        decode::field("title", &R::title), decode::field("word_count", &R::word_count),
        decode::field("sort_order", &R::sort_order), decode::field("volume_name", &R::volume_name),
        decode::field("file_mtime", &R::file_mtime), decode::field("content_hash", &R::content_hash),
        decode::field("created_at", &R::created_at), decode::field("updated_at", &R::updated_at),
        decode::field("body_excerpt", &R::body_excerpt), decode::field("anchor_beat_id", &R::anchor_beat_id),
        decode::field("avatar", &R::avatar), decode::field("color", &R::color),
        decode::field("relationships", &R::relationships), decode::field("parent_location", &R::parent_location),
        decode::field("size", &R::size));
  }
  std::string id, filename, title;
  int64_t word_count = 0;
  double sort_order = 0;
  std::optional<std::string> volume_name;
  double file_mtime = 0;
  std::string content_hash;
  int64_t created_at = 0, updated_at = 0;
  std::optional<std::string> body_excerpt, anchor_beat_id, avatar, color, relationships, parent_location;
  std::optional<int64_t> size;
};
}  // namespace

decode::Status decode_cache_row(const json::Value& value, CacheRow& out) {
  auto r = decode::from_value<RowRecord>(value);
  if (!r) return std::unexpected(std::move(r).error());
  out = CacheRow{r->id, r->filename, r->title, r->word_count, r->sort_order, r->volume_name, r->file_mtime,
                 r->content_hash, r->created_at, r->updated_at, r->body_excerpt, r->anchor_beat_id, r->avatar,
                 r->color, r->relationships, r->parent_location, r->size};
  return {};
}

}  // namespace data::documents
