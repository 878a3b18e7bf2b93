// The publication statements over the raw SQLite API; see publication_sql.h.
#include "publication/publication_sql.h"

#include <optional>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "sqlite/sqlite.h"

namespace data::publication::sql {

// Reads the connection's last error, so it must run before another call on `db` replaces it. `rc`
// stands in when there is no connection or the connection records no error.
DataError sqlite_error(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  json::Object details;
  details.insert("sqliteCode", json::Value(static_cast<long long>(code)));
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DataError(std::string(error_codes::kSqliteFailed), message, json::Value(std::move(details)));
}

namespace {

// Finalizes on every way out of run; SQLite accepts a null statement here, as after a failed
// prepare.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Steps once and returns that step's code, SQLITE_ROW or SQLITE_DONE, which is how row_exists
// tells found from absent. Returned errors are built before `st` is finalized.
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

Result<void> delete_finished_row(sqlite3* db, std::string_view id) {
  static constexpr const char* kDelete = "DELETE FROM file_publications WHERE id=?";
  auto relaxed = sqlite::UnflushedCommit::begin(db);
  if (!relaxed) return fail(sqlite::to_data_error(relaxed.error()));
  // The result is kept rather than passed through TRY, so the connection's level is restored even
  // when the delete failed. If both fail, the restore error is the one returned.
  auto deleted = execute_with_id(db, kDelete, id);
  // Every later commit on this connection flushes its log again, and with it this delete.
  if (auto restored = relaxed->restore(); !restored) return fail(sqlite::to_data_error(restored.error()));
  return deleted;
}

Result<bool> row_exists(sqlite3* db, std::string_view id) {
  return TRY(run(db, "SELECT 1 FROM file_publications WHERE id=?", id)) == SQLITE_ROW;
}

}  // namespace data::publication::sql
