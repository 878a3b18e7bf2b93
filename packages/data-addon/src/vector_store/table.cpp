// A table's connection: its State, open, the meta row and counts, the listings, optimize and
// the check against an embedding space. Each read is one read transaction, so it sees one
// commit whole. The table's other concerns live beside it (see table_internal.h).
#include "vector_store/table.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/failpoint.h"
#include "store/sqlite_folder_vfs.h"
#include "vector_store/table_internal.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

using namespace detail;

namespace detail {

// The statement that read_record() reads back: the cells come in kRecordColumns order and the
// optional `c.row` sits right after them. Both functions walk the same array, so a change in the
// order or number of columns reaches both sides.
std::string record_select(bool include_vectors) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(kRecordColumns); ++i) {
    if (i) sql += ", ";
    sql += "c.";
    sql += column_name(kRecordColumns[i]);
  }
  // With the vectors, the row number follows: each vector is read from its block by it.
  sql += include_vectors ? ", c.row FROM chunks c" : " FROM chunks c";
  return sql;
}

// `vectors` may be non-null only for a statement built with record_select(true); otherwise there
// is no row number after the record columns. Cells outside kRecordColumns keep their default
// value.
sqlite::SqlResult<StoredRow> read_record(const sqlite::Statement& q, SlotReader* vectors) {
  StoredRow row;
  for (size_t i = 0; i < std::size(kRecordColumns); ++i) row.cells[kRecordColumns[i]] = q.column_value(static_cast<int>(i));
  if (vectors) {
    auto vector = vectors->read(sqlite3_column_int64(q.get(), static_cast<int>(std::size(kRecordColumns))));
    if (!vector) return std::unexpected(vector.error());
    // A successful read may still find no vector for the row. The vector cell then stays null and
    // the row is returned all the same.
    if (*vector) row.cells[kVector] = std::move(**vector);
  }
  return row;
}

// An SQLite failure counts as retryable unless it is a corruption error, since trying again does
// not mend a damaged file.
std::unexpected<DataError> storage(std::string_view operation, const sqlite::Error& e) {
  return std::unexpected(storage_unavailable(operation, e.message, !sqlite::is_corruption_error(e)));
}

// The code is kept in front of the message, because the returned error carries the storage code
// instead: code "a" with message "b" becomes "a:b", and without a message just "a".
std::unexpected<DataError> storage(std::string_view operation, const DataError& e) {
  return std::unexpected(storage_unavailable(operation, e.message ? e.error_code + ":" + *e.message : e.error_code,
                                             !sqlite::is_corruption_error(e)));
}

std::unexpected<DataError> damaged_table(std::string_view operation, std::string message) {
  return std::unexpected(storage_unavailable(operation, std::move(message), false));
}

// The errno value first becomes a DataError, so it passes through the same retryable decision as
// other file errors.
std::unexpected<DataError> storage_errno(std::string_view operation, int err) {
  return storage(operation, file_write::io_error(err));
}

Result<sqlite::Connection> open_database_in(const std::string& folder, int folder_fd, int flags,
                                            std::string_view operation) {
  auto held = sqlite::folder_vfs::hold_folder(folder, folder_fd, kDatabaseName);
  if (!held) return storage(operation, held.error());
  auto db = sqlite::Connection::open(held->name, flags, sqlite::folder_vfs::kName);
  if (!db) return storage(operation, db.error());
  // The connection takes over the hold, so it lasts as long as the connection can still reach its
  // files. If the open above fails, the hold goes away with `held`.
  db->keep_until_closed(std::make_shared<sqlite::folder_vfs::FolderHold>(std::move(held->hold)));
  return std::move(*db);
}

// A missing row is an error here, not an empty result. The caller supplies the transaction when
// the meta row must belong to the same commit as other reads.
sqlite::SqlResult<TableMeta> read_meta(sqlite::Connection& db) {
  auto q = db.prepare("SELECT version, dim, schema FROM meta");
  if (!q) return std::unexpected(q.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(sqlite::layer_error("the table has no meta row"));
  TableMeta meta;
  meta.version = static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0));
  meta.dim = static_cast<uint32_t>(sqlite3_column_int64(q->get(), 1));
  auto schema = q->column_text(2);
  if (!schema) return std::unexpected(schema.error());
  meta.schema_json = std::move(*schema);
  return meta;
}

// Without a predicate this counts every chunk row. The table has no alias here, while the listings
// call it `c`, so the text from predicate_sql() has to work with both forms.
sqlite::SqlResult<uint64_t> count_where(sqlite::Connection& db, const std::optional<Predicate>& where) {
  std::string sql = "SELECT count(*) FROM chunks";
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(values)); !b) return std::unexpected(b.error());
  // count(*) without grouping yields one row even for an empty table or no match, so only a failed
  // step needs handling.
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  return static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0));
}

}  // namespace detail

// Callers tell a passing failure from a lasting one by `retryable` in the details, and `operation`
// names the call that failed.
DataError storage_unavailable(std::string_view operation, std::string message, bool retryable) {
  json::Object details;
  details.insert("operation", json::Value(operation));
  details.insert("retryable", json::Value(retryable));
  return DataError(codes::kStorageUnavailable, std::move(message), json::Value(std::move(details)));
}

Table::Table(std::unique_ptr<State> state) : s_(std::move(state)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

const FileIdentity& Table::identity() const { return s_->identity; }

bool Table::connected() const { return static_cast<bool>(s_->db); }

// Three outcomes: a table, an empty optional when its folder does not exist, or an error. The
// connection is configured first, then the meta row is read, and an older vector layout is
// converted before the table is handed out.
Result<std::optional<Table>> Table::open(const std::string& directory, std::string_view name) {
  if (!is_table_name(name)) return fail(input_invalid_error());
  const std::string path = directory + "/" + table_folder_name(name);
  auto present = file_write::probe_identity(path);
  if (!present) return storage("open_table", present.error());
  if (!*present) return std::optional<Table>{};
  auto folder = open_folder(path);
  if (!folder) {
    // The folder can disappear between the first probe and the open. A second probe that finds
    // nothing turns this into "no such table"; in all other cases the error of the open is
    // reported.
    auto again = file_write::probe_identity(path);
    if (again && !*again) return std::optional<Table>{};
    return storage("open_table", folder.error());
  }
  struct stat st;
  // The identity comes from the open descriptor rather than the path, so it describes the folder
  // that was opened even if another one has since taken its name.
  if (::fstat(folder->get(), &st) != 0) return storage_errno("open_table", errno);
  auto state = std::make_unique<State>();
  state->directory = directory;
  state->name = std::string(name);
  state->identity = FileIdentity::from_stat(st);
  auto db = open_database_in(path, folder->get(), kOpenFlags, "open_table");
  if (!db) return std::unexpected(std::move(db).error());
  // Set before the first statement, so that a lock held by another connection is waited for from
  // the start.
  if (auto t = db->set_busy_timeout(kBusyTimeoutMs); !t) return storage("open_table", t.error());
  if (auto p = db->exec(std::string(kSynchronousPragma) + " " + kCacheSizePragma); !p) return storage("open_table", p.error());
  if (auto f = register_functions(*db); !f) return storage("open_table", f.error());
  auto q = db->prepare("SELECT dim, created FROM meta");
  // SQLITE_ERROR from the prepare: the schema SQLite read has no such table.
  if (!q) return q.error().primary_code() == SQLITE_ERROR ? damaged_table("open_table", q.error().message)
                                                          : storage("open_table", q.error());
  auto step = q->step();
  if (!step) return storage("open_table", step.error());
  if (!*step) return damaged_table("open_table", "the table has no meta row");
  state->dim = static_cast<uint32_t>(sqlite3_column_int64(q->get(), 0));
  // A file system can give the inode number of a deleted folder to a new one. The `created` value
  // tells such tables apart, which matters to list_sources(), where the key guards the kept
  // listing.
  state->key = TableKey{state->identity.device, state->identity.inode, sqlite3_column_int64(q->get(), 1)};
  // Replacing the statement finalizes it and ends the read it held open, before the layout check
  // and a possible migration use the same connection.
  q = sqlite::Statement();
  auto layout = vector_layout(*db);
  if (!layout) return storage("open_table", layout.error());
  if (*layout == VectorLayout::Neither) return damaged_table("open_table", "the table has no vectors");
  if (*layout == VectorLayout::Rows) TRY(migrate_to_blocks(*db, folder->get(), directory, name, state->dim));
  move_source_index(*db);
  // The state receives the connection only after all the checks. On each earlier return the local
  // `db` closes it, together with its hold on the folder.
  state->db = std::move(*db);
  return std::optional<Table>(Table(std::move(state)));
}

Result<TableMeta> Table::meta() {
  // A check between two bulk merges reads the version: the merge cache stays for the next.
  s_->end_pending();
  auto m = read_meta(s_->db);
  if (!m) return storage("read_schema", m.error());
  return *m;
}

Result<uint64_t> Table::version() { return TRY(meta()).version; }

Result<uint64_t> Table::count(const std::optional<Predicate>& where, std::string_view operation) {
  s_->end_pending();
  auto n = count_where(s_->db, where);
  if (!n) return storage(operation, n.error());
  return *n;
}

namespace {

// Shared by list() and list_at_version(). The values are bound by position: those of the predicate
// first, then limit and offset, in the order of their marks in the text.
sqlite::SqlResult<std::vector<StoredRow>> list_rows(sqlite::Connection& db, uint32_t dim,
                                                    const std::optional<Predicate>& where, size_t limit, size_t offset,
                                                    bool include_vectors) {
  std::string sql = record_select(include_vectors);
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  sql += " ORDER BY c.row LIMIT ? OFFSET ?";
  // SQLite takes signed 64-bit numbers. Unclamped, a `size_t` maximum would turn into -1, which
  // means "no limit" for LIMIT and 0 for OFFSET, so a huge offset would return the first rows
  // instead of none.
  values.emplace_back(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  values.emplace_back(static_cast<int64_t>(std::min<size_t>(offset, INT64_MAX)));
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(values)); !b) return std::unexpected(b.error());
  SlotReader vectors(db, dim);
  // Vectors are fetched while the outer statement is still on its row, so its read transaction is
  // open and the blocks come from the same commit as the rows.
  return sqlite::collect_rows(*q, [&](const sqlite::Statement& s) -> sqlite::SqlResult<StoredRow> {
    return read_record(s, include_vectors ? &vectors : nullptr);
  });
}

}  // namespace

Result<std::vector<StoredRow>> Table::list(const std::optional<Predicate>& where, size_t limit, size_t offset,
                                           bool include_vectors) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  auto rows = list_rows(s_->db, s_->dim, where, limit, offset, include_vectors);
  if (!rows) return storage(op, rows.error());
  return std::move(*rows);
}

Result<Table::VersionedRows> Table::list_at_version(const std::optional<Predicate>& where, size_t limit,
                                                    size_t offset, bool include_vectors,
                                                    std::optional<uint64_t> unless_version) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  // Ties the version to the rows. A deferred transaction takes its snapshot at the first read,
  // here the meta row, and the listing that follows sees the same commit.
  auto tx = sqlite::Transaction::begin(s_->db, sqlite::Transaction::Mode::Deferred);
  if (!tx) return storage(op, tx.error());
  auto meta = read_meta(s_->db);
  if (!meta) return storage(op, meta.error());
  VersionedRows out;
  out.version = meta->version;
  // An empty `unless_version` differs from every version, so the rows are read. With 7 given and
  // the table at 7, the result holds the version alone; at 8 it holds the rows too.
  if (unless_version != meta->version) {
    auto rows = list_rows(s_->db, s_->dim, where, limit, offset, include_vectors);
    if (!rows) return storage(op, rows.error());
    out.rows = std::move(*rows);
  }
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return out;
}

// One pair per chunk row in row order, so a source with three matching chunks appears three times.
Result<std::vector<std::pair<SqlValue, SqlValue>>> Table::list_sources(const std::optional<Predicate>& where) {
  constexpr std::string_view op = "list_chunks";
  s_->settle();
  std::string sql = "SELECT c." + std::string(column_name(kSourceId)) + ", c." +
                    std::string(column_name(kSourceVersionId)) + " FROM chunks c";
  std::vector<SqlValue> values;
  if (where) {
    SqlCondition c = predicate_sql(*where);
    sql += " WHERE " + c.sql;
    values = std::move(c.values);
  }
  sql += " ORDER BY c.row";
  // The listing reads a page of every chunk row; one read transaction ties it to the version
  // it is kept for, and an unchanged table answers from the listing kept.
  auto tx = sqlite::Transaction::begin(s_->db, sqlite::Transaction::Mode::Deferred);
  if (!tx) return storage(op, tx.error());
  auto meta = read_meta(s_->db);
  if (!meta) return storage(op, meta.error());
  const std::optional<State::Sources>& kept = s_->sources;
  // The text and the bound values are both compared: two predicates of the same shape share their
  // SQL and differ only in the values.
  if (kept && kept->key == s_->key && kept->version == meta->version && kept->sql == sql && kept->values == values) {
    if (auto c = tx->commit(); !c) return storage(op, c.error());
    return kept->rows;
  }
  // Dropped before the new read, so a failure further down leaves no listing kept rather than an
  // outdated one.
  s_->sources.reset();
  auto q = s_->db.prepare(sql);
  if (!q) return storage(op, q.error());
  // Bound as a copy, because the values are stored with the listing below as part of what it is
  // matched by.
  if (auto b = sqlite::bind_values(*q, values); !b) return storage(op, b.error());
  auto rows = sqlite::collect_rows(*q, [](const sqlite::Statement& s) -> sqlite::SqlResult<std::pair<SqlValue, SqlValue>> {
    return std::pair<SqlValue, SqlValue>(s.column_value(0), s.column_value(1));
  });
  if (!rows) return storage(op, rows.error());
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  s_->sources = State::Sources{s_->key, meta->version, std::move(sql), std::move(values), *rows};
  return std::move(*rows);
}

// With `erase` the database is rebuilt before the checkpoint. In WAL mode the rebuilt pages go to
// the log first, so the checkpoint has to come second to carry them into the main file and cut the
// log to zero length.
Result<void> Table::optimize(bool erase) {
  constexpr std::string_view op = "optimize_table";
  s_->settle();
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  if (erase) {
    FABLEWICK_FAILPOINT("vector_store.optimize.vacuum");
    if (auto e = db.exec("PRAGMA secure_delete=ON; VACUUM; PRAGMA secure_delete=OFF;"); !e) return storage(op, e.error());
  }
  FABLEWICK_FAILPOINT("vector_store.optimize.checkpoint");
  auto q = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!q) return storage(op, q.error());
  auto step = q->step();
  if (!step) return storage(op, step.error());
  // A reader of another connection can hold back the checkpoint; that is not a failure.
  return {};
}

// `verified_version` is the caller's memory between calls: while the table stays at that version,
// the schema and model checks are skipped. It is cleared before a new check, so a failed one
// leaves nothing verified.
Result<void> check_table(Table& table, const EmbeddingSpace& space, std::optional<uint64_t>& verified_version) {
  const uint64_t version = TRY(table.version());
  if (verified_version == version) return {};
  verified_version.reset();
  TableMeta meta = TRY(table.meta());
  auto schema = schema_from_json(meta.schema_json);
  if (!schema) return fail(storage_unavailable("read_schema", schema.error().message.value_or(schema.error().error_code)));
  const std::optional<int64_t> size = float_vector_size(*schema);
  // `foreign` is empty when the schema itself does not fit, and the count is then reported as
  // null. `actualDim` is null when the table has no usable vector column.
  auto incompatible = [&](std::optional<uint64_t> foreign) {
    json::Object details;
    details.insert("expectedDim", json::Value(static_cast<uint64_t>(space.dim)));
    details.insert("actualDim", size ? json::Value(static_cast<long long>(*size)) : json::Value(nullptr));
    details.insert("expectedModel", json::Value(space.model));
    details.insert("foreignVectorCount", foreign ? json::Value(*foreign) : json::Value(nullptr));
    return fail(DataError(codes::kIndexIncompatible, std::nullopt, json::Value(std::move(details))));
  };
  // The whole schema must match, including column order and nullability, not just the dimension. A
  // space of dimension 0 fails on the size, since float_vector_size() gives a value only for
  // positive sizes.
  if (size != static_cast<int64_t>(space.dim) || *schema != chunk_table_schema(space.dim)) return incompatible(std::nullopt);
  // The dimension alone does not show which model made the vectors, so rows naming another model
  // are counted: 2 such rows among 10 make the table incompatible, with a foreign count of 2.
  const uint64_t foreign = TRY(table.count(Predicate::ne(kEmbeddingModel, space.model), "read_schema"));
  if (foreign > 0) return incompatible(foreign);
  // Records the version read at the start. If the table moved on during the check, the next call
  // sees a different version and checks again.
  verified_version = version;
  return {};
}

}  // namespace data::vector_store
