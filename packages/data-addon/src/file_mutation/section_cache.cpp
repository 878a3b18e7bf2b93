// The narrow reads and the times update the file mutations make on the scanner's section
// cache tables: a section's rows and titles, one row and its place, and a row's times.
#include "file_mutation/section_cache.h"

#include <sqlite3.h>

#include "file_mutation/section_paths.h"

namespace data::file_mutation {
namespace {

// Reads by position, so every SELECT that feeds it must list id, filename, created_at, updated_at
// in that order. The first column that cannot be read ends the row with its error, so a
// half-filled CacheRow is never returned.
sqlite::SqlResult<CacheRow> row_of(const sqlite::Statement& st) {
  CacheRow row;
  auto id = st.column_text(0);
  if (!id) return std::unexpected(std::move(id).error());
  auto filename = st.column_text(1);
  if (!filename) return std::unexpected(std::move(filename).error());
  auto created = st.column_int64(2);
  if (!created) return std::unexpected(std::move(created).error());
  auto updated = st.column_int64(3);
  if (!updated) return std::unexpected(std::move(updated).error());
  return CacheRow{std::move(*id), std::move(*filename), *created, *updated};
}

}  // namespace

// An SQL table name cannot be bound as a parameter, so the functions below join it into the
// statement text. Going through this fixed list keeps the caller's section string out of the SQL.
// "settings" has a folder but no cache table, so it is refused here.
Result<std::string_view> cache_table_for_section(std::string_view section) {
  if (section == "chapters") return std::string_view("chapter_cache");
  if (section == "characters") return std::string_view("character_cache");
  if (section == "scene") return std::string_view("scene_cache");
  if (section == "worldview") return std::string_view("worldview_cache");
  return fail(std::string(kInvalidProjectSection));
}

Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section) {
  std::string_view table = TRY(cache_table_for_section(section));
  // Rows that share a sort_order are ordered by id, so the listing comes out the same on each
  // call.
  auto st = TRY(connection.prepare("SELECT id,filename,created_at,updated_at FROM " + std::string(table) +
                                   " ORDER BY sort_order,id"));
  return TRY(sqlite::collect_rows(st, row_of));
}

// A missing row is a successful empty optional; an error means that the section was refused or the
// query failed.
Result<std::optional<CacheRow>> cache_row(sqlite::Connection& connection, std::string_view section,
                                          std::string_view id) {
  std::string_view table = TRY(cache_table_for_section(section));
  auto st = TRY(connection.prepare("SELECT id,filename,created_at,updated_at FROM " + std::string(table) +
                                   " WHERE id=?"));
  TRY(sqlite::bind_values(st, {SqlValue(std::string(id))}));
  auto rows = TRY(sqlite::collect_rows(st, row_of));
  if (rows.empty()) return std::optional<CacheRow>();
  return std::optional<CacheRow>(std::move(rows.front()));
}

Result<std::vector<TitleRow>> load_section_titles(sqlite::Connection& connection, std::string_view section) {
  std::string_view table = TRY(cache_table_for_section(section));
  const bool coloured = section == "scene" || section == "worldview";
  // The colour column is named only for scene and worldview. Other sections select a literal NULL
  // in its place: "chapters" gives SELECT id,title,filename,content_hash,NULL FROM chapter_cache.
  // Column 4 therefore always exists and one row reader serves all four tables.
  auto st = TRY(connection.prepare("SELECT id,title,filename,content_hash," +
                                   std::string(coloured ? "color" : "NULL") + " FROM " + std::string(table) +
                                   " ORDER BY sort_order,id"));
  return TRY(sqlite::collect_rows(st, [](const sqlite::Statement& row) -> sqlite::SqlResult<TitleRow> {
    TitleRow out;
    // Pairs each column number with the field it fills, so the numbers must follow the SELECT
    // above. These four texts are required, while the colour after them may be NULL.
    for (auto [column, field] : {std::pair{0, &out.id}, std::pair{1, &out.title}, std::pair{2, &out.filename},
                                 std::pair{3, &out.content_hash}}) {
      auto value = row.column_text(column);
      if (!value) return std::unexpected(std::move(value).error());
      *field = std::move(*value);
    }
    auto colour = row.column_optional_text(4);
    if (!colour) return std::unexpected(std::move(colour).error());
    out.color = std::move(*colour);
    return out;
  }));
}

Result<std::optional<RowPlace>> row_place(sqlite::Connection& connection, std::string_view section,
                                          std::string_view id) {
  std::string_view table = TRY(cache_table_for_section(section));
  auto st = TRY(connection.prepare("SELECT filename,sort_order,volume_name FROM " + std::string(table) +
                                   " WHERE id=?"));
  TRY(sqlite::bind_values(st, {SqlValue(std::string(id))}));
  auto rows = TRY(sqlite::collect_rows(st, [](const sqlite::Statement& row) -> sqlite::SqlResult<RowPlace> {
    RowPlace out;
    auto filename = row.column_text(0);
    if (!filename) return std::unexpected(std::move(filename).error());
    out.filename = std::move(*filename);
    // Read from the raw statement because the order is a floating-point number. SQLite converts a
    // NULL here to 0.0 and reports no error.
    out.sort_order = sqlite3_column_double(row.get(), 1);
    auto volume = row.column_optional_text(2);
    if (!volume) return std::unexpected(std::move(volume).error());
    out.volume_name = std::move(*volume);
    return out;
  }));
  if (rows.empty()) return std::optional<RowPlace>();
  return std::optional<RowPlace>(std::move(rows.front()));
}

// Opens no transaction of its own, so the change stands or falls with the caller's. The number of
// rows changed is not looked at, so an id without a row is not reported from here.
Result<void> set_cache_times(sqlite::Connection& connection, std::string_view section, std::string_view id,
                             uint64_t created_at, uint64_t updated_at) {
  std::string_view table = TRY(cache_table_for_section(section));
  TRY(sqlite::execute_with_values(connection,
                                  "UPDATE " + std::string(table) + " SET created_at=?,updated_at=? WHERE id=?",
                                  {SqlValue(static_cast<int64_t>(created_at)),
                                   SqlValue(static_cast<int64_t>(updated_at)),
                                   SqlValue(std::string(id))}));
  return {};
}

}  // namespace data::file_mutation
