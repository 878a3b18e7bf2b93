// Blunt reads and writes of a project's database for tests, straight through SQLite as
// "another program" would (no project code involved), so a check sees what is on disk.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace data::testing {

inline std::filesystem::path project_database(const std::filesystem::path& root) { return root / "project.sqlite"; }

// The first column of the first row of a query as text: `missing` when there is no row (or the
// query fails), `null` when the value is NULL.
inline std::string sql_text(const std::filesystem::path& root, const std::string& sql,
                            const std::string& missing = "<none>", const std::string& null = "<null>") {
  sqlite3* db = nullptr;
  sqlite3_open(project_database(root).c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out = missing;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : null;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The first column of the first row of a query as a number; -1 when there is no row.
inline int64_t sql_number(const std::filesystem::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(project_database(root).c_str(), &db);
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Every cached document of a cache table as "id=filename" lines, by id.
inline std::string cached_documents(const std::filesystem::path& root, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open(project_database(root).c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, ("SELECT id, filename FROM " + table + " ORDER BY id").c_str(), -1, &st, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "=" +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "\n";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs statements on the project database; false when it cannot be opened or a statement fails.
inline bool run_sql(const std::filesystem::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(project_database(root).c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace data::testing
