// Creation, verification and correction of store schemas. A correction runs inside one
// "BEGIN IMMEDIATE" transaction: changed tables move aside, the script recreates them, rows
// are copied back with per-value checks, and foreign-key damage is repaired. If anything
// fails, the rollback leaves the store as it was. If the correction would lose stored data
// (a table, a column, a row or a value), it is rolled back once, a copy of the store is
// taken beside it, and the correction runs again over the unchanged store.
#include "store/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/data_error.h"
#include "base/failpoint.h"
#include "store/database.h"
#include "store/schema_sql.h"
#include "store/store_file_ops.h"

namespace data {

namespace {

std::string build_project_script() {
  std::string text = schema::kProjectScriptTemplate;
  const std::string marker = schema::kAgentSessionMarker;
  auto at = text.find(marker);
  // The template holds the marker exactly once; the replacement keeps the line break after it.
  if (at != std::string::npos) text.replace(at, marker.size(), schema::kAgentSessionScript);
  return text;
}

}  // namespace

std::string_view schema_text_for_store(StoreKind kind) {
  switch (kind) {
    case StoreKind::Project: {
      static const std::string project = build_project_script();
      return project;
    }
    case StoreKind::Application:
      return schema::kAgentSessionScript;
    case StoreKind::Models:
      return schema::kModelsScript;
    case StoreKind::Diagnostics:
      return schema::kDiagnosticsScript;
  }
  return {};
}

}  // namespace data

namespace data::schema {

namespace {

using sqlite::Connection;
using sqlite::SqlResult;

constexpr const char* kTemporaryPrefix = "_tmp_current_";
// Rounds of "copy the store, then correct" before giving up while other processes keep
// committing between the copy and the correction.
constexpr int kCorrectionAttempts = 3;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The name part of a schema key ("table x" -> "x").
std::string_view key_name(std::string_view key) {
  auto space = key.find(' ');
  return space == std::string_view::npos ? key : key.substr(space + 1);
}

// The SQL token pattern: quoted literals and identifiers (kept), comments and white space
// (collapsed). Compiled once; byte semantics, since every delimiter is ASCII.
const RE2& sql_token_pattern() {
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    auto* re = new RE2(
        R"('(?:[^']|'')*'|"(?:[^"]|"")*"|`(?:[^`]|``)*`|\[[^\]]*\]|--[^\n]*|(?s:/\*.*?\*/)|[ \t\n\r\x0c][ \t\n\r\x0b\x0c]*)",
        options);
    // The pattern is fixed text: failing to compile it is a programming error.
    if (!re->ok()) std::abort();
    return re;
  }();
  return *pattern;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3f);
    }
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

SqlResult<std::int64_t> query_integer(Connection& connection, const char* sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement).error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  if (!*has_row) return std::unexpected(sqlite::layer_error(std::string("no row from ") + sql));
  return statement->column_int64(0);
}

SqlResult<void> exec(Connection& connection, const std::string& sql) { return connection.exec(sql); }

// Stored data that a correction discards. Any non-zero count means the store is copied
// aside before the correction commits.
struct Losses {
  std::int64_t tables = 0;
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::int64_t values = 0;
  bool any() const { return tables + columns + rows + values > 0; }
};

// Whether `value` may be stored as is in a column of this declared type.
bool value_fits(const ColumnInfo& column, const SqlValue& value) {
  if (std::holds_alternative<SqlNull>(value)) return false;
  const std::string type = ascii_upper(column.declared_type);
  if (type == "INTEGER") {
    if (std::holds_alternative<std::int64_t>(value)) return true;
    // Section caches keep fractional sort positions and modification times as reals.
    if (std::holds_alternative<double>(value) && (column.name == "file_mtime" || column.name == "sort_order")) {
      return std::isfinite(std::get<double>(value));
    }
    return false;
  }
  if (type == "REAL") {
    if (std::holds_alternative<std::int64_t>(value)) return true;
    return std::holds_alternative<double>(value) && std::isfinite(std::get<double>(value));
  }
  if (type == "TEXT") return std::holds_alternative<std::string>(value);
  if (type == "BLOB") return std::holds_alternative<SqlBlob>(value);
  return true;
}

// A column that left its table for another one: the correction does not count it as lost,
// and once the rows are copied `carry` (its {old} the moved-aside table) hands its values to
// their new place.
struct MovedColumn {
  std::string_view table, column, carry;
};
constexpr MovedColumn kMovedColumns[] = {
    // Chunks that named their chapter version row by row hand it to the chapter's one row of
    // chapter_chunk_sources. Every writer gave all of a chapter's rows one version; a chapter
    // whose rows disagree gets none: its chunks are then not current, as they were not
    // before, and its next plan cuts them again.
    {"chapter_chunks", "source_hash",
     "INSERT OR REPLACE INTO chapter_chunk_sources(chapter_id,source_hash) SELECT chapter_id,min(source_hash) FROM "
     "{old} WHERE chapter_id IN (SELECT chapter_id FROM chapter_chunks) GROUP BY chapter_id HAVING "
     "count(DISTINCT source_hash)=1 AND count(*)=count(source_hash) AND typeof(min(source_hash))='text'"},
};

// Copies the rows of the moved-aside table into its recreated version.
Result<void> copy_table_rows(Connection& connection, const std::string& temporary, const std::string& table,
                             Losses& losses) {
  const auto new_columns = TRY(table_columns(connection, table));
  const auto old_columns = TRY(table_columns(connection, temporary));
  std::unordered_set<std::string> old_names;
  for (const auto& column : old_columns) old_names.insert(ascii_lower(column.name));
  std::unordered_set<std::string> new_names;
  for (const auto& column : new_columns) new_names.insert(ascii_lower(column.name));
  std::vector<const MovedColumn*> moved;
  for (const MovedColumn& m : kMovedColumns)
    if (m.table == table && old_names.contains(std::string(m.column)) && !new_names.contains(std::string(m.column)))
      moved.push_back(&m);
  for (const auto& column : old_columns) {
    const std::string name = ascii_lower(column.name);
    if (std::any_of(moved.begin(), moved.end(), [&](const MovedColumn* m) { return m->column == name; })) continue;
    if (!new_names.contains(name)) ++losses.columns;
  }

  std::string select = "SELECT ";
  std::string insert = "INSERT OR IGNORE INTO " + quote_identifier(table) + " (";
  std::string marks;
  for (std::size_t i = 0; i < new_columns.size(); ++i) {
    const auto& column = new_columns[i];
    if (i > 0) {
      select += ",";
      insert += ",";
      marks += ",";
    }
    select += old_names.contains(ascii_lower(column.name)) ? quote_identifier(column.name) : std::string("NULL");
    insert += quote_identifier(column.name);
    marks += "?";
  }
  select += " FROM " + quote_identifier(temporary);
  insert += ") VALUES (" + marks + ")";

  // Sessions written before their transcript-log accounting existed cannot be trusted.
  const bool sessions_table = table == "novel_agent_sessions";
  int log_bytes_index = -1;
  if (sessions_table) {
    if (!old_names.contains("log_bytes")) {
      losses.rows += TRY(query_integer(connection, ("SELECT count(*) FROM " + quote_identifier(temporary)).c_str()));
      return {};
    }
    for (std::size_t i = 0; i < new_columns.size(); ++i) {
      if (ascii_lower(new_columns[i].name) == "log_bytes") log_bytes_index = static_cast<int>(i);
    }
  }

  auto reader = TRY(connection.prepare(select));
  auto writer = TRY(connection.prepare(insert));
  for (;;) {
    if (!TRY(reader.step())) break;
    std::vector<SqlValue> values;
    values.reserve(new_columns.size());
    bool skip = false;
    for (std::size_t i = 0; i < new_columns.size() && !skip; ++i) {
      const auto& column = new_columns[i];
      SqlValue value = reader.column_value(static_cast<int>(i));
      if (auto* text = std::get_if<std::string>(&value); text != nullptr && !valid_utf8(*text)) value = SqlNull{};
      if (static_cast<int>(i) == log_bytes_index) {
        auto* bytes = std::get_if<std::int64_t>(&value);
        if (bytes == nullptr || *bytes < 0) {
          skip = true;
          break;
        }
      }
      if (value_fits(column, value)) {
        values.push_back(std::move(value));
        continue;
      }
      const bool had_data = reader.column_type(static_cast<int>(i)) != SQLITE_NULL;
      if (column.primary_key) {
        skip = true;
      } else if (column.not_null) {
        if (!column.default_value) {
          skip = true;
        } else {
          if (had_data) ++losses.values;
          values.push_back(*column.default_value);
        }
      } else {
        if (had_data) ++losses.values;
        values.push_back(SqlNull{});
      }
    }
    if (skip) {
      ++losses.rows;
      continue;
    }
    writer.reset();
    TRY(sqlite::bind_values(writer, std::move(values)));
    if (TRY(writer.step())) return fail(sqlite::to_data_error(sqlite::layer_error("insert returned rows")));
    // OR IGNORE dropped the row: it broke a constraint of the new table.
    if (connection.changes() == 0) ++losses.rows;
  }
  for (const MovedColumn* m : moved) {
    std::string carry(m->carry);
    carry.replace(carry.find("{old}"), 5, quote_identifier(temporary));
    TRY(exec(connection, carry));
  }
  return {};
}

// Clears or deletes the rows that the rebuild left pointing nowhere, one dependency level
// per pass.
Result<void> repair_foreign_keys(Connection& connection, std::int64_t pass_limit, Losses& losses) {
  struct Violation {
    std::string table;
    std::optional<std::int64_t> rowid;
    std::int64_t foreign_key_id;
  };
  for (std::int64_t pass = 0;; ++pass) {
    std::vector<Violation> violations;
    {
      auto check = TRY(connection.prepare("PRAGMA foreign_key_check"));
      while (TRY(check.step())) {
        Violation violation;
        violation.table = TRY(check.column_text(0));
        if (check.column_type(1) == SQLITE_INTEGER) violation.rowid = TRY(check.column_int64(1));
        violation.foreign_key_id = TRY(check.column_int64(3));
        violations.push_back(std::move(violation));
      }
    }
    if (violations.empty()) return {};
    for (const auto& violation : violations) {
      if (!violation.rowid) return fail(error_codes::kSchemaCorrectionFailed);
      std::vector<std::string> from_columns;
      {
        auto list = TRY(connection.prepare("PRAGMA foreign_key_list(" + quote_identifier(violation.table) + ")"));
        while (TRY(list.step())) {
          if (TRY(list.column_int64(0)) == violation.foreign_key_id) from_columns.push_back(TRY(list.column_text(3)));
        }
      }
      const auto columns = TRY(table_columns(connection, violation.table));
      bool can_clear = true;
      for (const auto& name : from_columns) {
        auto it = std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.name == name; });
        if (it == columns.end() || it->not_null || it->primary_key) can_clear = false;
      }
      std::string sql;
      if (can_clear) {
        sql = "UPDATE " + quote_identifier(violation.table) + " SET ";
        for (std::size_t i = 0; i < from_columns.size(); ++i) {
          if (i > 0) sql += ",";
          sql += quote_identifier(from_columns[i]) + "=NULL";
        }
        sql += " WHERE rowid=?";
        ++losses.values;
      } else {
        sql = "DELETE FROM " + quote_identifier(violation.table) + " WHERE rowid=?";
        ++losses.rows;
      }
      TRY(sqlite::execute_with_values(connection, sql, {SqlValue(*violation.rowid)}));
    }
    if (pass == pass_limit) return fail(error_codes::kSchemaCorrectionFailed);
  }
}

// Steps of the correction inside the open write transaction, from dropping unknown views
// and triggers to the foreign-key repair. Returns what was discarded.
Result<Losses> apply_correction(Connection& connection, StoreKind kind, const SchemaMap& current,
                                const SchemaMap& reference) {
  Losses losses;
  // Views and triggers are never carried over; no script of ours defines any.
  for (const auto& [key, entry] : current) {
    if (starts_with(key, "view ") || starts_with(key, "trigger ")) {
      const std::string type = key.substr(0, key.find(' '));
      TRY(exec(connection, "DROP " + type + " " + quote_identifier(key_name(key))));
    }
  }
  for (const auto& [key, entry] : current) {
    if (starts_with(key, "table ") && !reference.contains(key)) {
      TRY(exec(connection, "DROP TABLE " + quote_identifier(key_name(key))));
      ++losses.tables;
    }
  }
  const auto unique_changed = tables_with_changed_unique_indexes(current, reference);
  std::vector<std::pair<std::string, std::string>> moved;  // (temporary name, table name)
  for (const auto& [key, entry] : reference) {
    if (!starts_with(key, "table ")) continue;
    auto it = current.find(key);
    if (it == current.end()) continue;
    const std::string name(key_name(key));
    if (it->second == entry && !unique_changed.contains(entry.tbl_name)) continue;
    const std::string temporary = kTemporaryPrefix + name;
    TRY(exec(connection, "ALTER TABLE " + quote_identifier(name) + " RENAME TO " + quote_identifier(temporary)));
    moved.emplace_back(temporary, name);
  }
  // Indexes that followed a moved table, changed ones and unknown ones go; the script
  // recreates those it defines.
  const SchemaMap after_moves = TRY(read_schema(connection));
  for (const auto& [key, entry] : after_moves) {
    if (!starts_with(key, "index ")) continue;
    auto it = reference.find(key);
    if (it == reference.end() || !(it->second == entry)) {
      TRY(exec(connection, "DROP INDEX " + quote_identifier(key_name(key))));
    }
  }
  TRY(exec(connection, std::string(schema_text_for_store(kind))));
  for (const auto& [temporary, name] : moved) TRY(copy_table_rows(connection, temporary, name, losses));
  FABLEWICK_FAILPOINT("schema.correction.rows_copied");
  for (const auto& [temporary, name] : moved) TRY(exec(connection, "DROP TABLE " + quote_identifier(temporary)));
  std::int64_t table_count = 0;
  for (const auto& [key, entry] : reference) {
    if (starts_with(key, "table ")) ++table_count;
  }
  TRY(repair_foreign_keys(connection, table_count, losses));
  return losses;
}

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// Writes a consistent copy of the store (outside any transaction) to a new sibling file
// named after it with ".corrupt-" and a UTC time stamp, and makes it durable.
Result<std::string> preserve_store_copy(Connection& connection) {
  const char* main_file = sqlite3_db_filename(connection.get(), "main");
  if (main_file == nullptr || *main_file == '\0') {
    return fail(DataError(std::string(error_codes::kSchemaCorrectionFailed), "the store has no file to copy before dropping data"));
  }
  const std::filesystem::path store(main_file);
  const std::string base = store.string() + ".corrupt-" + utc_stamp();
  std::filesystem::path copy;
  for (int attempt = 0;; ++attempt) {
    copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    bool taken = false;
    auto created = database::file_ops::create_new_file(copy, &taken);
    if (created) break;
    if (!taken || attempt >= 100) return fail(std::move(created).error());
  }
  // VACUUM INTO fills an empty target file with a transactionally consistent copy.
  auto copied = sqlite::execute_with_values(connection, "VACUUM INTO ?", {SqlValue(copy.string())});
  Result<void> durable;
  if (!copied) {
    durable = fail(sqlite::to_data_error(copied.error()));
  } else {
    durable = database::file_ops::sync_entry(copy);
    if (durable) durable = database::sync_path(store.parent_path());
  }
  if (!durable) {
    (void)database::file_ops::remove_file(copy);
    return fail(std::move(durable).error());
  }
  return copy.string();
}

// Removes a copy that turned out not to be needed; a failure is reported beside `error`.
DataError with_copy_removed(DataError error, const std::optional<std::string>& copy) {
  if (!copy) return error;
  auto removed = database::file_ops::remove_file(*copy);
  if (!removed) {
    json::Object details;
    if (error.details && error.details->is_object()) details = *error.details->as_object();
    json::Object cleanup;
    cleanup.insert("errorCode", json::Value(removed.error().error_code));
    if (removed.error().message) cleanup.insert("message", json::Value(*removed.error().message));
    details.insert("cleanupError", json::Value(std::move(cleanup)));
    error.details = json::Value(std::move(details));
  }
  return error;
}

// Steps 3 to 15 of the correction, with the copy taken before anything is lost. The
// caller has switched foreign keys off and restores the connection settings afterwards.
Result<OpenStoreOutcome> run_correction(Connection& connection, StoreKind kind, const SchemaMap& reference) {
  std::optional<std::string> copy;
  std::int64_t version_at_copy = 0;
  for (int attempt = 0; attempt < kCorrectionAttempts; ++attempt) {
    auto transaction = sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Immediate);
    if (!transaction) return fail(with_copy_removed(sqlite::to_data_error(transaction.error()), copy));

    auto body = [&]() -> Result<std::optional<Losses>> {
      if (copy) {
        // Another connection committed since the copy was taken: it no longer shows the
        // store as this correction finds it.
        if (TRY(query_integer(connection, "PRAGMA data_version")) != version_at_copy) {
          auto removed = database::file_ops::remove_file(*copy);
          copy.reset();
          if (!removed) return fail(std::move(removed).error());
        }
      }
      const SchemaMap current = TRY(read_schema(connection));
      if (compare_schema_maps(current, reference)) return std::optional<Losses>();
      int enabled = 0;
      if (int rc = sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 1, &enabled); rc != SQLITE_OK) {
        return fail(sqlite::to_data_error(sqlite::error_from(connection.get(), rc)));
      }
      return std::optional<Losses>(TRY(apply_correction(connection, kind, current, reference)));
    };
    auto outcome = body();
    if (!outcome) {
      (void)transaction->rollback();
      return fail(with_copy_removed(std::move(outcome).error(), copy));
    }
    if (!*outcome) {
      // Someone else corrected the store meanwhile.
      (void)transaction->rollback();
      if (copy) {
        auto removed = database::file_ops::remove_file(*copy);
        if (!removed) return fail(std::move(removed).error());
      }
      return OpenStoreOutcome{};
    }
    if ((*outcome)->any() && !copy) {
      auto rolled_back = transaction->rollback();
      if (!rolled_back) return fail(sqlite::to_data_error(rolled_back.error()));
      auto version = query_integer(connection, "PRAGMA data_version");
      if (!version) return fail(sqlite::to_data_error(version.error()));
      version_at_copy = *version;
      copy = TRY(preserve_store_copy(connection));
      continue;
    }
    auto committed = transaction->commit();
    if (!committed) return fail(with_copy_removed(sqlite::to_data_error(committed.error()), copy));
    FABLEWICK_FAILPOINT("schema.correction.committed");
    OpenStoreOutcome result;
    result.corrected = true;
    if ((*outcome)->any()) {
      result.preserved_copy_path = copy;
    } else if (copy) {
      (void)database::file_ops::remove_file(*copy);
    }
    return result;
  }
  return fail(with_copy_removed(
      DataError(std::string(error_codes::kSchemaCorrectionFailed), "the store kept changing while its schema was being corrected"), copy));
}

// The correction with the connection settings saved before and restored after, whatever
// its outcome; a failure to restore replaces the correction's result.
Result<OpenStoreOutcome> correct_schema(Connection& connection, StoreKind kind, const SchemaMap& reference) {
  const std::int64_t foreign_keys = TRY(query_integer(connection, "PRAGMA foreign_keys"));
  int legacy_alter = 0;
  if (int rc = sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, -1, &legacy_alter);
      rc != SQLITE_OK) {
    return fail(sqlite::to_data_error(sqlite::error_from(connection.get(), rc)));
  }
  TRY(exec(connection, "PRAGMA foreign_keys = 0"));

  auto result = run_correction(connection, kind, reference);

  // Both settings are put back even when one of them fails; the first failure is reported.
  std::optional<DataError> restore_error;
  int ignored = 0;
  if (int rc = sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, legacy_alter != 0 ? 1 : 0, &ignored);
      rc != SQLITE_OK) {
    restore_error = sqlite::to_data_error(sqlite::error_from(connection.get(), rc));
  }
  auto restored = exec(connection, foreign_keys != 0 ? "PRAGMA foreign_keys = 1" : "PRAGMA foreign_keys = 0");
  if (!restored && !restore_error) restore_error = sqlite::to_data_error(restored.error());
  if (restore_error) return fail(std::move(*restore_error));
  return result;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string normalize_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  auto append_code = [&out](std::string_view segment) {
    if (segment.empty()) return;
    if ((segment.front() == ',' || segment.front() == '(' || segment.front() == ')') && !out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    out.append(segment);
  };
  const RE2& pattern = sql_token_pattern();
  const re2::StringPiece text(sql.data(), sql.size());
  std::size_t position = 0;
  re2::StringPiece match;
  while (position < sql.size() &&
         pattern.Match(text, position, sql.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - sql.data());
    append_code(sql.substr(position, start - position));
    const char first = match.empty() ? '\0' : match[0];
    if (first == '\'' || first == '"' || first == '`' || first == '[') {
      out.append(match.data(), match.size());
    } else if (!out.empty()) {
      const char last = out.back();
      if (last != ' ' && last != '(' && last != ')' && last != ',') out += ' ';
    }
    position = start + match.size();
    if (match.empty()) ++position;  // cannot happen with this pattern; guards the loop
  }
  if (position < sql.size()) append_code(sql.substr(position));
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Schema maps by the raw schema rows they were built from. The rows decide the map whole
// (the shadow tables follow from the virtual tables they name), so a store whose rows are
// byte for byte those of one read before gets that map without the second query and the
// normalisation; any change to the schema changes the rows and misses. With each map, the
// kinds whose reference it was found to match: the reference of a kind is built once per
// process, so the comparison of the same map with it gives the same answer again.
class SchemaMapCache {
 public:
  std::optional<SchemaMap> find(const std::string& rows) {
    std::lock_guard lock(mutex_);
    if (auto found = maps_.find(rows); found != maps_.end()) return found->second.map;
    return std::nullopt;
  }
  void keep(std::string rows, const SchemaMap& map) {
    constexpr size_t kKept = 16;
    std::lock_guard lock(mutex_);
    if (maps_.size() >= kKept) maps_.clear();
    maps_.try_emplace(std::move(rows), Kept{map, 0});
  }
  bool matches_reference(const std::string& rows, StoreKind kind) {
    std::lock_guard lock(mutex_);
    auto found = maps_.find(rows);
    return found != maps_.end() && (found->second.matched & bit(kind)) != 0;
  }
  void note_matches_reference(const std::string& rows, StoreKind kind) {
    std::lock_guard lock(mutex_);
    if (auto found = maps_.find(rows); found != maps_.end()) found->second.matched |= bit(kind);
  }

 private:
  struct Kept {
    SchemaMap map;
    unsigned matched = 0;  // bits of the kinds whose reference the map matched
  };
  static unsigned bit(StoreKind kind) { return 1u << static_cast<unsigned>(kind); }
  std::mutex mutex_;
  std::map<std::string, Kept> maps_;
};

SchemaMapCache& schema_map_cache() {
  static SchemaMapCache cache;
  return cache;
}

struct SchemaRow {
  std::string type, name, table, sql;
};

// The schema rows as one text, each part with its length so that no two row sets share it.
SqlResult<std::string> read_schema_rows(Connection& connection) {
  std::string key;
  auto query = connection.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT GLOB 'sqlite_*'");
  if (!query) return std::unexpected(std::move(query).error());
  for (;;) {
    auto has_row = query->step();
    if (!has_row) return std::unexpected(std::move(has_row).error());
    if (!*has_row) break;
    for (int column = 0; column < 4; ++column) {
      auto part = query->column_text(column);
      if (!part) return std::unexpected(part.error());
      key += std::to_string(part->size());
      key += ':';
      key += *part;
    }
  }
  return key;
}

// The rows back from their text.
std::vector<SchemaRow> split_schema_rows(std::string_view key) {
  std::vector<SchemaRow> rows;
  auto next = [&key] {
    const size_t colon = key.find(':');
    size_t length = 0;
    for (char digit : key.substr(0, colon)) length = length * 10 + static_cast<size_t>(digit - '0');
    std::string part(key.substr(colon + 1, length));
    key.remove_prefix(colon + 1 + length);
    return part;
  };
  while (!key.empty()) {
    SchemaRow row;
    row.type = next();
    row.name = next();
    row.table = next();
    row.sql = next();
    rows.push_back(std::move(row));
  }
  return rows;
}

// The map of the rows read as `key`.
SqlResult<SchemaMap> schema_map_of_rows(Connection& connection, std::string key) {
  if (auto kept = schema_map_cache().find(key)) return std::move(*kept);
  std::unordered_set<std::string> shadow;
  {
    auto query = connection.prepare("SELECT name FROM pragma_table_list WHERE type = 'shadow'");
    if (!query) return std::unexpected(std::move(query).error());
    auto names = sqlite::collect_string_rows(*query);
    if (!names) return std::unexpected(std::move(names).error());
    shadow.insert(names->begin(), names->end());
  }
  SchemaMap map;
  for (const SchemaRow& row : split_schema_rows(key)) {
    if (shadow.contains(row.name)) continue;
    map.insert_or_assign(ascii_lower(row.type + " " + row.name), SchemaEntry{ascii_lower(row.table), normalize_sql(row.sql)});
  }
  schema_map_cache().keep(std::move(key), map);
  return map;
}

}  // namespace

SqlResult<SchemaMap> read_schema(Connection& connection) {
  std::string key = TRY(read_schema_rows(connection));
  return schema_map_of_rows(connection, std::move(key));
}

bool compare_schema_maps(const SchemaMap& current, const SchemaMap& reference) {
  for (const auto& [key, entry] : current) {
    // Tables, views and triggers the script does not define are differences; extra
    // indexes alone are not.
    if ((starts_with(key, "table ") || starts_with(key, "view ") || starts_with(key, "trigger ")) &&
        !reference.contains(key)) {
      return false;
    }
  }
  for (const auto& [key, entry] : reference) {
    auto it = current.find(key);
    if (it == current.end() || !(it->second == entry)) return false;
  }
  return true;
}

SqlResult<SchemaMap> build_reference_schema(StoreKind kind) {
  // The script of a kind never changes within a process, so its map is built once (running
  // the script into a fresh in-memory database costs milliseconds, and every store open
  // compares against it); a failure is not kept, the next call tries again.
  static std::mutex mutex;
  static std::map<StoreKind, SchemaMap> built;
  {
    std::lock_guard lock(mutex);
    if (auto found = built.find(kind); found != built.end()) return found->second;
  }
  auto connection =
      Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto created = connection->exec(std::string(schema_text_for_store(kind)));
  if (!created) return std::unexpected(std::move(created).error());
  auto map = read_schema(*connection);
  if (!map) return map;
  std::lock_guard lock(mutex);
  return built.try_emplace(kind, std::move(*map)).first->second;
}

Result<bool> schema_matches(Connection& connection, StoreKind kind) {
  const SchemaMap current = TRY(read_schema(connection));
  const SchemaMap reference = TRY(build_reference_schema(kind));
  return compare_schema_maps(current, reference);
}

std::set<std::string> tables_with_changed_unique_indexes(const SchemaMap& current, const SchemaMap& reference) {
  std::set<std::string> tables;
  for (const auto& [key, entry] : reference) {
    if (!starts_with(key, "index ") || !starts_with(entry.sql, "CREATE UNIQUE INDEX ")) continue;
    auto it = current.find(key);
    if (it == current.end() || !(it->second == entry)) tables.insert(entry.tbl_name);
  }
  return tables;
}

SqlResult<std::vector<ColumnInfo>> table_columns(Connection& connection, std::string_view table) {
  struct Raw {
    ColumnInfo column;
    std::optional<std::string> default_expression;
  };
  std::vector<Raw> raw;
  {
    auto pragma = connection.prepare("PRAGMA table_xinfo(" + quote_identifier(table) + ")");
    if (!pragma) return std::unexpected(std::move(pragma).error());
    for (;;) {
      auto has_row = pragma->step();
      if (!has_row) return std::unexpected(std::move(has_row).error());
      if (!*has_row) break;
      // cid, name, type, notnull, dflt_value, pk, hidden
      if (sqlite3_column_int64(pragma->get(), 6) != 0) continue;
      Raw entry;
      auto name = pragma->column_text(1);
      if (!name) return std::unexpected(std::move(name).error());
      entry.column.name = std::move(*name);
      auto type = pragma->column_optional_text(2);
      if (!type) return std::unexpected(std::move(type).error());
      entry.column.declared_type = type->value_or("");
      entry.column.not_null = sqlite3_column_int64(pragma->get(), 3) != 0;
      auto expression = pragma->column_optional_text(4);
      if (!expression) return std::unexpected(std::move(expression).error());
      entry.default_expression = std::move(*expression);
      entry.column.primary_key = sqlite3_column_int64(pragma->get(), 5) != 0;
      raw.push_back(std::move(entry));
    }
  }
  std::vector<ColumnInfo> columns;
  columns.reserve(raw.size());
  for (auto& entry : raw) {
    if (entry.default_expression) {
      auto query = connection.prepare("SELECT " + *entry.default_expression);
      if (!query) return std::unexpected(std::move(query).error());
      auto has_row = query->step();
      if (!has_row) return std::unexpected(std::move(has_row).error());
      entry.column.default_value = *has_row ? query->column_value(0) : SqlValue(SqlNull{});
    }
    columns.push_back(std::move(entry.column));
  }
  return columns;
}

Result<OpenStoreOutcome> open_store(Connection& connection, StoreKind kind) {
  // Every open reads the whole schema; rows byte for byte those of a map that matched this
  // kind's reference before match it again, without the map's copy and the comparison.
  std::string rows = TRY(read_schema_rows(connection));
  OpenStoreOutcome outcome;
  bool empty = false;
  if (rows.empty() || !schema_map_cache().matches_reference(rows, kind)) {
    const SchemaMap current = TRY(schema_map_of_rows(connection, rows));
    empty = current.empty();
    if (!empty) {
      const SchemaMap reference = TRY(build_reference_schema(kind));
      if (compare_schema_maps(current, reference)) {
        schema_map_cache().note_matches_reference(rows, kind);
      } else {
        outcome = TRY(correct_schema(connection, kind, reference));
      }
    }
  }
  {
    // The pragma answers with the mode now in force; WAL is stored in the file itself.
    auto statement = TRY(connection.prepare("PRAGMA journal_mode = WAL"));
    while (TRY(statement.step())) {
    }
  }
  TRY(exec(connection, "PRAGMA foreign_keys = 1"));
  // A store that was empty gets its script; each statement is idempotent, so a run that
  // stopped half-way is completed by the correction of the next open.
  if (empty) TRY(exec(connection, std::string(schema_text_for_store(kind))));
  return outcome;
}

}  // namespace data::schema
