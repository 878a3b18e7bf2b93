// SQLite access layer: owning handles over the C API, value binding and row collection.
// Every handle is opened with extended result codes and defensive mode, so a failure
// carries the precise code and ordinary SQL can never rewrite the schema table or the
// shadow tables of the full-text index.
#include "sqlite/sqlite.h"

#include <charconv>
#include <cstring>

namespace data::sqlite {

// The presence of a code tells the two kinds apart: failures reported by SQLite keep their code,
// while errors raised by this layer have none and become access errors.
DataError to_data_error(const Error& error) {
  if (error.code) return DataError::from_sqlite_error(*error.code, error.message);
  return DataError::from_sqlite_access_error(error.message);
}

Error::operator DataError() const { return to_data_error(*this); }

// Call this right after the failing call, before anything else uses the connection, because the
// code and message are read from the connection's last error.
Error error_from(sqlite3* db, int rc) {
  Error error;
  int code = rc;
  // The connection's extended code is more precise than the primary code a call returns,
  // but only when it belongs to the same failure.
  if (db != nullptr) {
    int extended = sqlite3_extended_errcode(db);
    // The low byte of an extended code is its primary code. With rc 5 and an extended code of 517,
    // 517 & 0xff is 5, so 517 is kept; an extended code of 1 belongs to another failure and rc
    // stays.
    if ((extended & 0xff) == (rc & 0xff)) code = extended;
  }
  error.code = code;
  const char* text = nullptr;
  // The connection's message is used under the same condition, so text left by another failure is
  // not attached to this one. Otherwise the generic text for rc is used.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) text = sqlite3_errmsg(db);
  if (text == nullptr || *text == '\0') text = sqlite3_errstr(rc);
  error.message = text != nullptr ? text : "unknown SQLite error";
  return error;
}

// Leaves the code empty, which is how to_data_error and the corruption tests recognise an error
// that did not come from SQLite.
Error layer_error(std::string message) { return Error{std::nullopt, std::move(message)}; }

// ---- Statement cache ----

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  std::lock_guard lock(mutex_);
  // Leaves early before a string key is built for the lookup.
  if (closed_ || idle_.empty()) return nullptr;
  auto found = idle_.find(std::string(sql));
  if (found == idle_.end()) return nullptr;
  sqlite3_stmt* stmt = found->second;
  // A statement handed out leaves the map, so two live Statement objects never share one compiled
  // statement. A second prepare of the same text meanwhile compiles its own. The key is the exact
  // text: a different space is a miss.
  idle_.erase(found);
  return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt) noexcept {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step has
  // already reported.
  sqlite3_reset(stmt);
  // Drops the bound values before another caller can take the statement. This matters for
  // bind_borrowed, whose bindings point at memory the caller may free afterwards.
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && idle_.size() < kCapacity) {
      try {
        // A twin with the same text may already be idle; try_emplace then inserts nothing and this
        // one is finalized below. The catch is needed because building the key can run out of
        // memory and this function is noexcept.
        if (idle_.try_emplace(sqlite3_sql(stmt), stmt).second) return;
      } catch (...) {
      }
    }
  }
  // Reached when the cache is closed or full, holds a twin, or could not allocate. The lock has
  // been released by then.
  sqlite3_finalize(stmt);
}

void StatementCache::close() noexcept {
  std::unordered_map<std::string, sqlite3_stmt*> idle;
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under the lock makes a statement returned later finalize itself instead of
    // entering a map nobody will empty. The idle ones are swapped out and finalized without the
    // lock, and a second call finds nothing left.
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
}

// ---- Connection ----

void Connection::drop_statements() noexcept {
  // Live statements share ownership of the cache, so it outlives this reset. Closing it first
  // ensures that they are finalized on release rather than stored.
  if (cache_) cache_->close();
  cache_.reset();
  kept_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old connection is torn down in full before anything is taken over: its statements first,
    // then its handle, and its companion last, when the new one is assigned over it.
    drop_statements();
    // The lazy close accepts statements that are still live; SQLite releases the connection when
    // the last of them is finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    companion_ = std::move(other.companion_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  drop_statements();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  // Released explicitly after the handle is closed, so the order does not depend on how the
  // members are declared.
  companion_.reset();
}

SqlResult<Connection> Connection::open(const std::string& path, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, vfs);
  Connection connection(db);  // closes a half-opened handle on every early return
  if (rc != SQLITE_OK) {
    // SQLite yields no handle at all when it cannot allocate one, so the text has to come from the
    // code alone.
    if (db == nullptr) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    return std::unexpected(error_from(db, rc));
  }
  sqlite3_extended_result_codes(db, 1);
  int enabled = 0;
  // SQLite writes the resulting state into enabled. It is checked separately below because a
  // successful call alone does not show that the mode is on.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &enabled);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db, rc));
  if (enabled != 1) return std::unexpected(layer_error("SQLite defensive mode could not be enabled"));
  return connection;
}

// Closing an already closed connection succeeds. After a failure the object is closed as well, so
// a retry reports success rather than the same error.
SqlResult<void> Connection::close() {
  if (db_ == nullptr) return {};
  drop_statements();
  // The strict close refuses while statements are unfinished. The idle ones were finalized just
  // before, so a Statement still held by a caller is a usual cause.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Read before the handle is passed on, since it may be gone after the lazy close.
    Error error = error_from(db_, rc);
    // The handle stays valid after a refused close; hand it to the lazy closer so it is
    // released once its statements are finished.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    companion_.reset();
    return std::unexpected(std::move(error));
  }
  db_ = nullptr;
  companion_.reset();
  return {};
}

namespace {

// The transaction statements, which act when stepped (a PRAGMA, by contrast, acts while it is
// compiled, so a kept one would do nothing the second time): these alone go through the
// statement cache, so a transaction does not compile its BEGIN and COMMIT each time.
bool is_transaction_control(std::string_view sql) noexcept {
  // Compares the exact text: "begin" or "COMMIT;" is not matched and runs through sqlite3_exec
  // instead.
  for (std::string_view kept : {"BEGIN", "BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "COMMIT", "ROLLBACK"})
    if (sql == kept) return true;
  return false;
}

}  // namespace

namespace {
Error closed_connection_error() { return layer_error("the connection is closed"); }
}  // namespace

// Text other than the transaction statements may hold several statements, run in order until one
// fails. Rows they produce are discarded, as no callback is given.
SqlResult<void> Connection::exec(const std::string& sql) {
  if (db_ == nullptr) return std::unexpected(closed_connection_error());
  if (is_transaction_control(sql)) {
    // The same code and message sqlite3_exec reports: both read the connection's error.
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement).error());
    // One step runs the whole statement. It goes back to the cache when this block is left, on
    // failure too.
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped).error());
    return {};
  }
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = error_from(db_, rc);
    if (message != nullptr) {
      // The message is allocated by SQLite, so it is copied first and then freed with
      // sqlite3_free.
      error.message = message;
      sqlite3_free(message);
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(closed_connection_error());
  // The cache is created on first use, so a connection that never prepares anything has none.
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  if (cache_) {
    // A hit skips the checks below; the statement passed them when first compiled, because only a
    // statement covering its whole text is given a cache to return to.
    if (sqlite3_stmt* idle = cache_->take(sql)) return Statement(db_, idle, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly, so the view need not end in a NUL byte.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  const char* end = sql.data() + sql.size();
  // Only a statement whose text is the whole of `sql` is kept for reuse: the cache finds it
  // again by that text.
  bool whole = tail == nullptr || tail == end;
  // Taking ownership before the checks lets every early return below release the statement.
  // Without a cache as home, release finalizes it.
  Statement statement(db_, stmt, whole ? cache_ : nullptr);
  // SQLite reports success with no statement for empty text or text made of comments alone.
  if (stmt == nullptr) return std::unexpected(layer_error("no SQL statement in the text"));
  // Exactly one statement: whatever follows may only be white space or comments.
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    // Compiling the rest lets SQLite judge what counts as blank. "SELECT 1; -- done" yields no
    // second statement and is accepted, "SELECT 1; SELECT 2" is refused, and a malformed rest
    // returns SQLite's own error.
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    if (next != nullptr) sqlite3_finalize(next);
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    if (next != nullptr) return std::unexpected(layer_error("more than one SQL statement in the text"));
  }
  return statement;
}

// Zero or a negative number turns waiting off, so a locked database is then reported at once.
SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
  if (db_ == nullptr) return std::unexpected(closed_connection_error());
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

// Counts the rows of the most recent INSERT, UPDATE or DELETE on this connection; other statements
// leave the number as it was. A closed connection answers 0.
std::int64_t Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// Asks SQLite instead of keeping a flag, because some errors make SQLite roll back a transaction
// on its own.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// The three numbers complement each other: data_version moves when another connection commits,
// schema_version when the schema changes, and total_changes with rows changed through this
// connection, which data_version does not show.
SqlResult<ChangeCount> Connection::change_count() {
  auto pragma = [&](std::string_view sql) -> SqlResult<std::int64_t> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement).error());
    const int rc = sqlite3_step(statement->get());
    if (rc != SQLITE_ROW) return std::unexpected(error_from(db_, rc == SQLITE_DONE ? SQLITE_ERROR : rc));
    return sqlite3_column_int64(statement->get(), 0);
  };
  ChangeCount out;
  auto data_version = pragma("PRAGMA data_version");
  if (!data_version) return std::unexpected(std::move(data_version).error());
  auto schema_version = pragma("PRAGMA schema_version");
  if (!schema_version) return std::unexpected(std::move(schema_version).error());
  out.data_version = *data_version;
  out.schema_version = *schema_version;
  out.total_changes = sqlite3_total_changes64(db_);
  return out;
}

// ---- Statement ----

void Statement::release() noexcept {
  // Emptying the member first makes a second release do nothing, which the destructor relies on
  // after a move or an earlier release.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  // The local copy keeps the cache alive during give_back even if this statement is its last
  // owner.
  std::shared_ptr<StatementCache> home = std::move(home_);
  home_.reset();
  if (stmt == nullptr) return;
  if (home) {
    home->give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is returned or finalized first; overwriting the pointer would leak
    // it.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { release(); }

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

// True means a row is ready to read, false that the statement has finished. After a failure it is
// reset and keeps its bindings, so it can be stepped again.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Captured before the reset, which is another call on the same connection.
  Error error = error_from(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Rewinds the statement to run again from its first row; the bound values stay.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

int Statement::column_type(int index) const noexcept { return sqlite3_column_type(stmt_, index); }

std::string Statement::text_at(int index) const {
  // The text is fetched before its size because this call may convert the value to UTF-8, which
  // changes the byte count. Using that count keeps NUL bytes inside the text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

SqlValue Statement::column_value(int index) const {
  // Goes by the type of the value stored in this row, not the declared column type, so one column
  // can give different alternatives from row to row.
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT:
      return text_at(index);
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with size 0, which makes an empty SqlBlob
      // and not SqlNull.
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      int size = sqlite3_column_bytes(stmt_, index);
      return SqlBlob(bytes, bytes + size);
    }
    default:
      return SqlNull{};
  }
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error column_type_error(const Statement& statement, int index, const char* wanted) {
  // SQLite may return no name when memory runs out, so "?" takes its place.
  const char* name = sqlite3_column_name(statement.get(), index);
  return layer_error(std::string("invalid column type ") + type_name(statement.column_type(index)) + " at index " +
                     std::to_string(index) + ", name " + (name != nullptr ? name : "?") + " (expected " + wanted + ")");
}

}  // namespace

// Returns an owned copy, which stays valid after the next step; the view it is made from does not.
SqlResult<std::string> Statement::column_text(int index) const {
  auto text = column_text_view(index);
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

// The view points into memory owned by the statement. It ends with the next step, reset or
// release, so copy the text if it must last longer.
SqlResult<std::string_view> Statement::column_text_view(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(layer_error("invalid column index " + std::to_string(index)));
  // The type is tested before the text is fetched because SQLite would otherwise convert: an
  // integer 12 would read as "12" instead of being refused.
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(column_type_error(*this, index, "Text"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(size));
}

SqlResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(layer_error("invalid column index " + std::to_string(index)));
  // NULL is a valid answer here and gives an empty optional; a number or blob is still an error.
  if (column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(column_type_error(*this, index, "Text or Null"));
  return std::optional<std::string>(text_at(index));
}

SqlResult<std::int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(layer_error("invalid column index " + std::to_string(index)));
  // No conversion takes place: a real 1.0 or the text "1" is refused, and so is NULL.
  if (column_type(index) != SQLITE_INTEGER) return std::unexpected(column_type_error(*this, index, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// ---- Binding and execution ----

namespace {

// Binds `value` to `slot`; a text or blob is copied by SQLite (SQLITE_TRANSIENT) or read in
// place until the statement is rebound or dropped (SQLITE_STATIC).
int bind_one(sqlite3_stmt* stmt, int slot, const SqlValue& value, sqlite3_destructor_type bytes) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SqlNull>) {
          return sqlite3_bind_null(stmt, slot);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, slot, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, slot, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, slot, v.data(), v.size(), bytes, SQLITE_UTF8);
        } else {
          // A zero-length blob must still bind as a blob, not as NULL.
          static const std::uint8_t empty = 0;
          const void* data = v.empty() ? static_cast<const void*>(&empty) : v.data();
          return sqlite3_bind_blob64(stmt, slot, data, v.size(), bytes);
        }
      },
      value);
}

template <typename Values, typename At>
SqlResult<void> bind_all(Statement& statement, const Values& values, At at, sqlite3_destructor_type bytes) {
  sqlite3_stmt* stmt = statement.get();
  int expected = statement.parameter_count();
  // Checked before anything is bound, because SQLite would run a statement with too few values and
  // treat the unbound ones as NULL. Two placeholders with three values are refused as well.
  if (static_cast<long long>(values.size()) != expected) {
    return std::unexpected(layer_error("invalid parameter count: given " + std::to_string(values.size()) +
                                       ", expected " + std::to_string(expected)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to slot 1.
    int rc = bind_one(stmt, static_cast<int>(i) + 1, at(values[i]), bytes);
    if (rc != SQLITE_OK) return std::unexpected(error_from(sqlite3_db_handle(stmt), rc));
  }
  return {};
}

}  // namespace

SqlResult<void> bind_values(Statement& statement, std::vector<SqlValue> values) {
  // The vector is destroyed when this function returns, so SQLite has to make its own copy of
  // texts and blobs.
  return bind_all(statement, values, [](const SqlValue& v) -> const SqlValue& { return v; }, SQLITE_TRANSIENT);
}

// Nothing is copied: the pointers must not be null, and the values must stay alive and unchanged
// until the statement is rebound or released.
SqlResult<void> bind_borrowed(Statement& statement, std::span<const SqlValue* const> values) {
  return bind_all(statement, values, [](const SqlValue* v) -> const SqlValue& { return *v; }, SQLITE_STATIC);
}

SqlResult<std::int64_t> execute_with_values(Connection& connection, std::string_view sql, std::vector<SqlValue> values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement).error());
  auto bound = bind_values(*statement, std::move(values));
  if (!bound) return std::unexpected(std::move(bound).error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  // Meant for statements that answer no rows, so a SELECT with a result or a RETURNING clause ends
  // in this error.
  if (*has_row) return std::unexpected(layer_error("execute returned results"));
  // For a statement other than INSERT, UPDATE or DELETE, this is the count left by an earlier one.
  return connection.changes();
}

// ---- Row collectors ----

SqlResult<std::optional<std::string>> next_string_row(Statement& query) {
  auto has_row = query.step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  // The end of the rows is an empty optional inside a successful result. A NULL in the first
  // column is an error instead, so it cannot be mistaken for the end.
  if (!*has_row) return std::optional<std::string>();
  auto text = query.column_text(0);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

SqlResult<std::vector<std::string>> collect_string_rows(Statement& query) {
  std::vector<std::string> rows;
  // Starts at the query's current position and does not reset it, so rows already stepped over are
  // missing. A failure discards the rows collected so far.
  for (;;) {
    auto next = next_string_row(query);
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return rows;
    rows.push_back(std::move(**next));
  }
}

SqlResult<std::optional<std::pair<std::string, std::string>>> next_mapped_row(Statement& query) {
  using Pair = std::pair<std::string, std::string>;
  auto has_row = query.step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  if (!*has_row) return std::optional<Pair>();
  // Both columns must hold text; further columns are not read, and a query with a single column
  // fails at index 1.
  auto first = query.column_text(0);
  if (!first) return std::unexpected(std::move(first).error());
  auto second = query.column_text(1);
  if (!second) return std::unexpected(std::move(second).error());
  return std::optional<Pair>(Pair(std::move(*first), std::move(*second)));
}

SqlResult<std::vector<std::pair<std::string, std::string>>> collect_mapped_rows(Statement& query) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto next = next_mapped_row(query);
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return rows;
    rows.push_back(std::move(**next));
  }
}

SqlResult<std::string> quick_check(Connection& connection) {
  // The argument 1 stops the check at the first problem. SQLite answers "ok" for an intact
  // database; the text is passed on unjudged, so the caller has to compare it.
  auto statement = connection.prepare("PRAGMA quick_check(1)");
  if (!statement) return std::unexpected(std::move(statement).error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  if (!*has_row) return std::unexpected(layer_error("quick_check returned no rows"));
  return statement->column_text(0);
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  // These texts match the list in is_transaction_control exactly, which is what lets exec reuse
  // their compiled statements.
  const char* sql = mode == Mode::Immediate ? "BEGIN IMMEDIATE" : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN DEFERRED";
  auto begun = connection.exec(sql);
  if (!begun) return std::unexpected(std::move(begun).error());
  // Keeps a pointer to the connection, which must therefore not be moved or destroyed before the
  // transaction ends.
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // Rolls back a transaction left unfinished, unless SQLite has already ended it. The outcome is
  // dropped, as a destructor cannot report it.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  // Cleared before COMMIT runs, so the object counts as finished whatever the outcome: a second
  // commit is an error and the destructor does nothing.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(layer_error("transaction already finished"));
  auto committed = connection->exec("COMMIT");
  if (!committed) {
    // A COMMIT refused because the database is busy leaves the transaction open. It is rolled back
    // so that it does not linger on the connection, and the caller still receives the COMMIT
    // error.
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    return committed;
  }
  return {};
}

SqlResult<void> Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  // Having nothing to roll back is a success, unlike a repeated commit.
  if (connection == nullptr || !connection->in_transaction()) return {};
  return connection->exec("ROLLBACK");
}

namespace {

// The single text a PRAGMA query answers, or nullopt.
std::optional<std::string> pragma_text(sqlite3* db, const char* pragma) {
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> out;
  // Works on the bare handle and bypasses the statement cache, so it also serves callers that have
  // no Connection. The text is copied before the statement that owns it is finalized.
  if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    if (const unsigned char* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
  sqlite3_finalize(st);
  return out;
}

}  // namespace

WideCache::WideCache(Connection& connection, int kib) {
  sqlite3* db = connection.get();
  if (db == nullptr || kib <= 0) return;
  auto current = pragma_text(db, "PRAGMA cache_size");
  if (!current) return;
  // A negative limit is in KiB; a positive one, in pages, was chosen for this connection and
  // stays.
  long long limit = 0;
  const char* end = current->data() + current->size();
  // The whole text has to be a number; otherwise the cache is left alone, as its old size could
  // not be restored.
  if (auto [at, ec] = std::from_chars(current->data(), end, limit); ec != std::errc() || at != end) return;
  // The cache is only ever enlarged. With kib 8000, a limit of -2000 is widened to -8000 and later
  // restored, while -16000 stays because 16000 is already more.
  if (limit >= 0 || -limit >= kib) return;
  const std::string wide = "PRAGMA cache_size=-" + std::to_string(kib);
  if (sqlite3_exec(db, wide.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return;
  // Set only once the change has succeeded, so the destructor restores nothing otherwise. The raw
  // handle must still be open at that point.
  db_ = db;
  restore_ = "PRAGMA cache_size=" + std::to_string(limit);
}

WideCache::~WideCache() {
  if (db_ != nullptr) (void)sqlite3_exec(db_, restore_.c_str(), nullptr, nullptr, nullptr);
}

// Passing the connection lets restore close it on failure; the overload for a bare handle has no
// owner to close.
SqlResult<UnflushedCommit> UnflushedCommit::begin(Connection& connection) { return relax(connection.get(), &connection); }

SqlResult<UnflushedCommit> UnflushedCommit::begin(sqlite3* db) { return relax(db, nullptr); }

SqlResult<UnflushedCommit> UnflushedCommit::relax(sqlite3* db, Connection* owner) {
  // SQLite does not allow the synchronous level to change inside a transaction, so this must come
  // before BEGIN. Otherwise the caller gets an inert object whose restore succeeds without doing
  // anything.
  if (db == nullptr || !sqlite3_get_autocommit(db)) return UnflushedCommit(nullptr, nullptr, {});
  // The level is relaxed in WAL mode alone, where NORMAL skips the sync at each commit: a power
  // loss may lose the latest commits but does not corrupt the database.
  auto mode = pragma_text(db, "PRAGMA journal_mode");
  auto level = pragma_text(db, "PRAGMA synchronous");
  // 2 is FULL, 3 EXTRA; nothing to relax below that.
  if (!mode || sqlite3_stricmp(mode->c_str(), "wal") != 0 || !level || level->size() != 1 || (*level)[0] < '2' ||
      (*level)[0] > '3')
    return UnflushedCommit(nullptr, nullptr, {});
  if (int rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return std::unexpected(error_from(db, rc));
  return UnflushedCommit(db, owner, "PRAGMA synchronous=" + *level);
}

SqlResult<void> UnflushedCommit::restore() {
  if (db_ == nullptr) return {};
  // Taken out first, so the restore is tried once; a second call returns success at once.
  sqlite3* db = std::exchange(db_, nullptr);
  Connection* owner = std::exchange(owner_, nullptr);
  if (int rc = sqlite3_exec(db, restore_.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    // Read before the owner is closed, because the handle is no longer valid after that. Closing
    // keeps later commits from running at the relaxed level unnoticed.
    Error error = error_from(db, rc);
    // Closing also ends a transaction that was left open (SQLite rolls it back).
    if (owner != nullptr) (void)owner->close();
    return std::unexpected(std::move(error));
  }
  return {};
}

std::optional<int> result_code_of(const DataError& error) {
  if (!error.details) return std::nullopt;
  const json::Value* code = error.details->get("sqliteCode");
  if (code == nullptr) return std::nullopt;
  std::optional<int64_t> value = code->as_i64();
  if (!value) return std::nullopt;
  // Reduces an extended code to its primary one: 267 & 0xff is 11. Errors without details, or
  // without an integer sqliteCode, give nullopt.
  return static_cast<int>(*value & 0xff);
}

bool is_corruption_error(const DataError& error) {
  auto code = result_code_of(error);
  // An empty optional equals neither constant, so an error without a code is not taken for
  // corruption.
  return code == kCorrupt || code == kNotADatabase;
}

bool is_corruption_error(const Error& error) {
  const int code = error.primary_code();
  return code == kCorrupt || code == kNotADatabase;
}

}  // namespace data::sqlite

namespace data::sql {

// Gives one "?" for each value to bind, as separate strings for the caller to join; a count of 0
// gives an empty list.
std::vector<std::string> placeholders(std::size_t count) { return std::vector<std::string>(count, "?"); }

}  // namespace data::sql
