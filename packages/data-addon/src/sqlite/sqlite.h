// The thin SQLite access layer every store of the data addon goes through: an owning
// connection and statement over the C API, dynamic values that are always bound (never
// spliced into SQL text), and row collectors. SQLite's own failures keep their extended
// result code so callers can tell corruption, busy and read-only failures apart.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/data_error.h"

namespace data {

// The Null variant of SqlValue.
struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
using SqlBlob = std::vector<std::uint8_t>;

// A dynamic SQLite value, variants in storage-class order: Null, Integer, Real, Text, Blob.
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;

}  // namespace data

namespace data::sqlite {

// A failure of the access layer. `code` holds SQLite's extended result code when SQLite
// itself reported the failure; the layer's own refusals (wrong parameter count, a row
// where none was expected, a column of the wrong type) have none.
struct Error {
  std::optional<int> code;
  std::string message;

  int primary_code() const noexcept { return code ? (*code & 0xff) : 0; }
  bool operator==(const Error&) const = default;

  // Converts into "local_data_sqlite_failed" (with {"sqliteCode": n} when SQLite reported
  // the failure), so TRY(...) on a layer call works inside functions returning Result<T>.
  operator DataError() const;  // NOLINT(google-explicit-constructor)
};

template <class T>
using SqlResult = fw::Expected<T, Error>;

// The DataError of an access-layer failure ("local_data_sqlite_failed").
DataError to_data_error(const Error& error);

// The error SQLite reports for `rc` on `db` (extended code, connection message).
Error error_from(sqlite3* db, int rc);
// An error of the layer itself, with no SQLite code.
Error layer_error(std::string message);

class Statement;

// The idle prepared statements of one connection, keyed by their SQL text. A statement
// prepared through Connection::prepare comes back here (reset, bindings cleared) when its
// handle is dropped, so a hot statement is compiled once per connection instead of once
// per use. The connection finalizes every idle statement before it closes; a handle
// dropped after that finalizes its own statement.
class StatementCache {
 public:
  // An idle statement for exactly `sql`, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt` for reuse, or finalizes it when the cache is closed or full.
  void give_back(sqlite3_stmt* stmt) noexcept;
  // Finalizes every idle statement; later give_back calls finalize theirs.
  void close() noexcept;

 private:
  static constexpr std::size_t kCapacity = 128;
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

// Counters that together move with every change a read through one connection could see:
// the database's data version (commits of any other connection, in this process or another),
// the connection's own row changes since it opened, and the schema cookie (a table dropped
// and made again by the connection itself changes no row count). Read inside a transaction,
// they describe that transaction's snapshot.
struct ChangeCount {
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  std::int64_t schema_version = 0;
  bool operator==(const ChangeCount&) const = default;
};

// Owning handle of one SQLite connection. Moves only; the destructor closes it
// (sqlite3_close_v2, so statements still alive keep it usable until they finish).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)),
        companion_(std::move(other.companion_)),
        kept_(std::move(other.kept_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with the given sqlite3_open_v2 flags and turns on extended result codes
  // and SQLite's defensive mode (no writable schema, read-only shadow tables). No busy
  // timeout is set here. `vfs` names the SQLite VFS to use (the default one when null).
  static SqlResult<Connection> open(const std::string& path, int flags, const char* vfs = nullptr);

  sqlite3* get() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  // Closes now and reports a failure (for example unfinalized statements). A closed connection
  // refuses exec, prepare and the other calls below with an error instead of reaching SQLite.
  SqlResult<void> close();

  // Keeps `companion` (something the connection's files are reached through) alive until
  // the connection is closed, and releases it right after.
  void keep_until_closed(std::shared_ptr<void> companion) { companion_ = std::move(companion); }

  // Runs a fixed batch of statements (schema scripts, pragmas, BEGIN/COMMIT). Never pass
  // text built from outside input: values go through execute_with_values.
  SqlResult<void> exec(const std::string& sql);

  // Prepares exactly one statement. Statements are reused: dropping the handle hands the
  // statement back to the connection (reset, bindings cleared) for the next prepare of the
  // same text. A reused statement is compiled again by its first step when the schema
  // changed meanwhile, so column names and counts are read after stepping.
  SqlResult<Statement> prepare(std::string_view sql);

  SqlResult<void> set_busy_timeout(int milliseconds);

  // Rows changed by the latest INSERT, UPDATE or DELETE of this connection.
  std::int64_t changes() const noexcept;
  bool in_transaction() const noexcept;

  // The change counters as the current transaction sees them (one is begun by the first
  // pragma when none is open).
  SqlResult<ChangeCount> change_count();

  // What a reader keeps of this connection's database for its next reads, one slot per
  // reader (named by the address of something of the reader's own), dropped when the
  // connection closes. The reader decides, by change_count, when it still holds.
  std::shared_ptr<void>& kept_for(const void* reader) { return kept_[reader]; }

 private:
  // Finalizes the idle statements; the connection must be closed right after.
  void drop_statements() noexcept;

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // emptied before db_ is closed
  std::shared_ptr<void> companion_;        // released after db_ is closed
  std::unordered_map<const void*, std::shared_ptr<void>> kept_;  // dropped when db_ is closed
};

// Owning handle of one prepared statement.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> home) noexcept
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        home_(std::move(other.home_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const noexcept { return stmt_; }
  int parameter_count() const noexcept;

  // One step: true when a row is available, false when the statement is done.
  SqlResult<bool> step();
  // Makes the statement runnable again; bindings stay.
  void reset() noexcept;

  int column_count() const noexcept;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const noexcept;
  // The column as stored (Text copied as bytes, whether or not it is valid UTF-8).
  SqlValue column_value(int index) const;
  // The column read as text; a NULL, number or blob is a column-type error.
  SqlResult<std::string> column_text(int index) const;
  // The same check, and the bytes in place: valid until the statement steps, resets or is
  // dropped, or the column is read as another type.
  SqlResult<std::string_view> column_text_view(int index) const;
  // The column read as text or NULL; numbers and blobs are column-type errors.
  SqlResult<std::optional<std::string>> column_optional_text(int index) const;
  // The column read as an integer; anything else is a column-type error.
  SqlResult<std::int64_t> column_int64(int index) const;

 private:
  void release() noexcept;
  // The bytes of a column known to be text.
  std::string text_at(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // where the statement goes back to, if anywhere
};

// Binds `values` in order to parameters 1, 2, ...; their number must equal the statement's
// parameter count. The first failing bind ends the call.
SqlResult<void> bind_values(Statement& statement, std::vector<SqlValue> values);
// The same without copying: texts and blobs are read in place by every later step, so each
// value must stay alive and unchanged until the statement is bound again or dropped (a
// dropped statement's bindings are cleared). For a hot statement whose values are held
// anyway (a row being written); a 4 KiB vector is then not copied twice per row.
SqlResult<void> bind_borrowed(Statement& statement, std::span<const SqlValue* const> values);

// Prepares `sql` (exactly one statement), binds `values`, runs it once and returns the
// number of changed rows. A statement that yields a row is an error.
SqlResult<std::int64_t> execute_with_values(Connection& connection, std::string_view sql,
                                            std::vector<SqlValue> values);

// Collecting query results. A query for the string collectors reads column 0 as text; the
// first row error ends the collection and is returned.
SqlResult<std::optional<std::string>> next_string_row(Statement& query);
SqlResult<std::vector<std::string>> collect_string_rows(Statement& query);
// One step of collecting (column 0, column 1) text pairs.
SqlResult<std::optional<std::pair<std::string, std::string>>> next_mapped_row(Statement& query);
SqlResult<std::vector<std::pair<std::string, std::string>>> collect_mapped_rows(Statement& query);

// All rows of `query`, each turned into a T by `map_row(const Statement&) -> SqlResult<T>`;
// the first step or mapping error is returned.
template <class MapRow>
auto collect_rows(Statement& query, MapRow&& map_row)
    -> SqlResult<std::vector<typename std::invoke_result_t<MapRow&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<MapRow&, const Statement&>::value_type;
  std::vector<Row> rows;
  for (;;) {
    auto has_row = query.step();
    if (!has_row) return std::unexpected(std::move(has_row).error());
    if (!*has_row) return rows;
    auto row = map_row(static_cast<const Statement&>(query));
    if (!row) return std::unexpected(std::move(row).error());
    rows.push_back(std::move(*row));
  }
}

// The collectors of the diagnostics summary and of the models store: mapped rows of their
// own record types, collected as collect_rows does.
template <class MapRow>
auto collect_diagnostics_rows(Statement& query, MapRow&& map_row) {
  return collect_rows(query, std::forward<MapRow>(map_row));
}
template <class MapRow>
auto collect_model_rows(Statement& query, MapRow&& map_row) {
  return collect_rows(query, std::forward<MapRow>(map_row));
}

// The first row of "PRAGMA quick_check(1)": "ok" when SQLite finds no problem, otherwise
// its first problem report. Failures are returned unconverted.
SqlResult<std::string> quick_check(Connection& connection);

// Explicit transaction guard: rolls back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  static SqlResult<Transaction> begin(Connection& connection, Mode mode);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // On a failed COMMIT the transaction is rolled back and the commit's error returned.
  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Commit without a flush of its own, for a transaction that writes only rows rebuilt whenever
// they are missing (derived caches). Taken before BEGIN and held until after COMMIT: in WAL mode
// at synchronous FULL or EXTRA it sets synchronous=NORMAL, and restore() (or the destructor) sets
// the connection's own level again. A power loss may then lose that commit (the log's unflushed
// tail, which SQLite drops by its frame checksums), never an earlier commit (flushed when made)
// nor a later one (whose flush of the log covers this commit's frames too). NORMAL, never OFF: in
// WAL mode NORMAL still flushes the log before every checkpoint. Anywhere else (a rollback
// journal, a transaction already open, a level already NORMAL or OFF) it changes nothing.
// When the level cannot be set back (a transaction still open after a failed ROLLBACK, say),
// the connection is closed: left open, it would make every later commit at NORMAL; closed, it
// is opened again, at its own level, by its owner at its next use.
class UnflushedCommit {
 public:
  static SqlResult<UnflushedCommit> begin(Connection& connection);
  // For a bare handle whose owner is out of reach: a failed restore is returned and the handle
  // left open. Only for a write in autocommit mode, after which no transaction can stand in
  // the way of the restore.
  static SqlResult<UnflushedCommit> begin(sqlite3* db);
  UnflushedCommit(UnflushedCommit&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        owner_(std::exchange(other.owner_, nullptr)),
        restore_(std::move(other.restore_)) {}
  UnflushedCommit& operator=(UnflushedCommit&&) = delete;
  UnflushedCommit(const UnflushedCommit&) = delete;
  ~UnflushedCommit() { (void)restore(); }

  // Sets the saved level again (after the transaction ended: SQLite refuses the pragma inside one).
  // On failure the connection is closed and the failure returned.
  SqlResult<void> restore();
  bool relaxed() const noexcept { return db_ != nullptr; }

 private:
  UnflushedCommit(sqlite3* db, Connection* owner, std::string restore)
      : db_(db), owner_(owner), restore_(std::move(restore)) {}
  static SqlResult<UnflushedCommit> relax(sqlite3* db, Connection* owner);
  sqlite3* db_ = nullptr;        // set while the connection runs at NORMAL
  Connection* owner_ = nullptr;  // closed when the restore fails (null for a bare handle)
  std::string restore_;
};

// For one transaction that changes many pages (a renumbering of a long book moves the rows of
// every renumbered chapter): while it lives the connection's page cache may grow to `kib` KiB,
// so that the changed pages wait in memory for the commit, which writes each to the log once.
// With SQLite's default cache of about 2 MiB they are spilled to the log whenever it fills,
// and read back and written again as the transaction goes on. Taken before BEGIN and held
// until after COMMIT; the cache's own limit is set back when it ends (the pages past it are
// released as they become clean). A limit already as large stays as it is.
class WideCache {
 public:
  WideCache(Connection& connection, int kib);
  ~WideCache();
  WideCache(const WideCache&) = delete;
  WideCache& operator=(const WideCache&) = delete;

 private:
  sqlite3* db_ = nullptr;  // set while the limit is raised
  std::string restore_;
};

// Classification of a failure SQLite reported, read from a DataError's details.
inline constexpr int kReadOnly = 8;
inline constexpr int kCorrupt = 11;
inline constexpr int kNotADatabase = 26;
// The primary SQLite result code carried in a DataError's details ("sqliteCode").
std::optional<int> result_code_of(const DataError& error);
// A damaged or foreign database file ("database disk image is malformed", "not a database").
bool is_corruption_error(const DataError& error);
bool is_corruption_error(const Error& error);

}  // namespace data::sqlite

namespace data::sql {

// `count` parameter markers "?", to be joined with "," by the caller (e.g. an IN list).
std::vector<std::string> placeholders(std::size_t count);

}  // namespace data::sql
