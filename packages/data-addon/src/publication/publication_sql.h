// The two statements a publication runs on the project database, over the raw SQLite API;
// every value is bound, never spliced into the SQL text.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "base/data_error.h"

namespace data::publication::sql {

// "local_data_sqlite_failed" with SQLite's text and {"sqliteCode": extended code}.
DataError sqlite_error(sqlite3* db, int rc);
// Runs one statement with `id` bound as its single parameter.
Result<void> execute_with_id(sqlite3* db, const char* statement, std::string_view id);
// "DELETE FROM file_publications WHERE id=?" for a publication whose folder is already gone,
// committed without a flush of its own when the connection is in autocommit and writes a log
// (WAL): one transaction at synchronous=NORMAL, then the connection's own level again. Losing
// that delete to a power loss leaves a row that no folder answers to, which decides nothing
// (recovery asks for rows only by the id of a folder it found) and which the next commit's log
// flush makes durable anyway. Elsewhere (a rollback journal, an open transaction, already
// NORMAL or OFF) it is the plain statement.
Result<void> delete_finished_row(sqlite3* db, std::string_view id);
// Whether "SELECT 1 FROM file_publications WHERE id=?" finds a row.
Result<bool> row_exists(sqlite3* db, std::string_view id);

}  // namespace data::publication::sql
