// Schema of every SQLite store: creation of a new store from its kind's script, comparison
// of an existing store with a reference built from that script, and correction in place.
// A correction either commits whole or leaves the store file as it was; a correction that
// would lose stored data first preserves a copy of the store beside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data {

// Which schema a store receives; values in the order of the SQLite data scope kinds.
enum class StoreKind : int {
  Project = 0,      // the project database: the full project script
  Application = 1,  // "agent-sessions.sqlite": the agent-session tables only
  Models = 2,       // "local-model-state.sqlite"
  Diagnostics = 3,  // "performance-diagnostics.sqlite"
};

// The schema script of a kind. The project text (with the agent-session script in place of
// its marker line) is built once per process.
std::string_view schema_text_for_store(StoreKind kind);

}  // namespace data

namespace data::schema {

// One schema object: its table name (ASCII-lowered) and its normalized CREATE text.
struct SchemaEntry {
  std::string tbl_name;
  std::string sql;
  bool operator==(const SchemaEntry&) const = default;
};

// Key: object type and name joined by one space, ASCII-lowered ("table chapter_cache",
// "index idx_chapter_cache_sort"). std::string orders by bytes, as the correction requires.
using SchemaMap = std::map<std::string, SchemaEntry>;

// One column as PRAGMA table_xinfo reports it (hidden columns left out).
struct ColumnInfo {
  std::string name;
  std::string declared_type;
  bool not_null = false;
  std::optional<SqlValue> default_value;  // the DEFAULT expression evaluated; none without one
  bool primary_key = false;
};

// What open_store did beyond preparing the connection.
struct OpenStoreOutcome {
  // True when the store's schema differed from its kind's and was corrected.
  bool corrected = false;
  // Set when the correction dropped a table, a column, a row or a stored value: the path of
  // the copy of the store taken before (the store file name followed by ".corrupt-" and a
  // UTC time stamp), for the caller to report.
  std::optional<std::string> preserved_copy_path;
};

// Prepares an open read-write store connection: an empty store receives its kind's script;
// a store whose schema differs is corrected (see the .cpp); then WAL journal mode and
// foreign keys are switched on. A failed correction leaves the store unchanged.
Result<OpenStoreOutcome> open_store(sqlite::Connection& connection, StoreKind kind);

// The schema objects of `connection` (SQLite's own objects, automatic indexes and the shadow
// tables of virtual tables left out; indexes on shadow tables included).
sqlite::SqlResult<SchemaMap> read_schema(sqlite::Connection& connection);

// Removes comments and collapses white space outside quoted text: no space survives around
// "(", ")" and ",", nor at either end; quoted literals and identifiers stay byte for byte.
std::string normalize_sql(std::string_view sql);

// True when every reference object is present and equal in `current`, and `current` has no
// table, view or trigger that the reference lacks. Extra indexes alone do not count.
bool compare_schema_maps(const SchemaMap& current, const SchemaMap& reference);

// The schema map a fresh in-memory database gets from `kind`'s script.
sqlite::SqlResult<SchemaMap> build_reference_schema(StoreKind kind);

// Whether the store's schema matches its kind; changes nothing.
Result<bool> schema_matches(sqlite::Connection& connection, StoreKind kind);

// `name` in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// Tables of the reference whose unique indexes are new or changed relative to `current`.
std::set<std::string> tables_with_changed_unique_indexes(const SchemaMap& current, const SchemaMap& reference);

// The visible columns of `table`, with their DEFAULT expressions evaluated.
sqlite::SqlResult<std::vector<ColumnInfo>> table_columns(sqlite::Connection& connection, std::string_view table);

}  // namespace data::schema
