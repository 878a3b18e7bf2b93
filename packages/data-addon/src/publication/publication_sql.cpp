// The publication statements over the raw SQLite API; see publication_sql.h.
#include "publication/publication_sql.h"

#include <optional>

#include "json/value.h"
#include "base/shared_names.h"

namespace data::publication::sql {

DataError sqlite_error(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  json::Object details;
  details.insert("sqliteCode", json::Value(static_cast<long long>(code)));
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DataError("local_data_sqlite_failed", message, json::Value(std::move(details)));
}

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

Result<int> run(sqlite3* db, const char* statement, std::string_view id) {
  Stmt st;
  int rc = sqlite3_prepare_v2(db, statement, -1, &st.s, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  rc = sqlite3_bind_text(st.s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(sqlite_error(db, rc));
  return rc;
}

}  // namespace

Result<void> execute_with_id(sqlite3* db, const char* statement, std::string_view id) {
  TRY(run(db, statement, id));
  return {};
}

namespace {

// The single text or integer a PRAGMA query answers, or nullopt.
std::optional<std::string> pragma_value(sqlite3* db, const char* pragma) {
  Stmt st;
  if (sqlite3_prepare_v2(db, pragma, -1, &st.s, nullptr) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
    return std::nullopt;
  const unsigned char* text = sqlite3_column_text(st.s, 0);
  return text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt;
}

}  // namespace

Result<void> delete_finished_row(sqlite3* db, std::string_view id) {
  static constexpr const char* kDelete = "DELETE FROM file_publications WHERE id=?";
  if (!sqlite3_get_autocommit(db)) return execute_with_id(db, kDelete, id);
  // NORMAL, never OFF: in WAL mode NORMAL still flushes the log before every checkpoint and the
  // database after it, so a checkpoint run by this commit cannot outrun the disk.
  auto mode = pragma_value(db, "PRAGMA journal_mode");
  auto level = pragma_value(db, "PRAGMA synchronous");
  if (!mode || sqlite3_stricmp(mode->c_str(), "wal") != 0 || !level || level->size() != 1 || (*level)[0] < '2' ||
      (*level)[0] > '3')
    return execute_with_id(db, kDelete, id);
  if (int rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return fail(sqlite_error(db, rc));
  auto deleted = execute_with_id(db, kDelete, id);
  // Every later commit on this connection flushes its log again, and with it this delete.
  std::string restore = "PRAGMA synchronous=" + *level;
  if (int rc = sqlite3_exec(db, restore.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return fail(sqlite_error(db, rc));
  return deleted;
}

Result<bool> row_exists(sqlite3* db, std::string_view id) {
  return TRY(run(db, "SELECT 1 FROM file_publications WHERE id=?", id)) == SQLITE_ROW;
}

}  // namespace data::publication::sql
