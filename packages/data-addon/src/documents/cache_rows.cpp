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
    auto statement = TRY(connection.prepare(select_sql(table, section, " ORDER BY sort_order, id")));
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

}  // namespace data::documents
