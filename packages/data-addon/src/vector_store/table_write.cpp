// The writes: a merge of rows (with the removal of those a filter names) and a delete, each
// one IMMEDIATE transaction that raises the version by one, under the journal it chooses
// (WAL at rest, a rollback journal for a bulk merge).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/failpoint.h"
#include "store/sqlite_folder_vfs.h"
#include "store/store_kept_files.h"
#include "vector_store/kernels.h"
#include "vector_store/table_internal.h"
#include "vector_store/thread_pool.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

using namespace detail;

namespace {

// Tombstones, then removes, the rows matching `where` (and, with `keep_version`, not written
// by that version).
sqlite::SqlResult<void> remove_rows(sqlite::Connection& db, uint32_t dim, const Predicate& where, uint64_t version,
                                    std::optional<uint64_t> keep_version) {
  SqlCondition c = predicate_sql(where);
  std::string cond = "(" + c.sql + ")";
  std::vector<SqlValue> values = c.values;
  if (keep_version) {
    cond += " AND version != ?";
    values.emplace_back(static_cast<int64_t>(*keep_version));
  }
  std::vector<SqlValue> with_version{SqlValue(static_cast<int64_t>(version))};
  with_version.insert(with_version.end(), values.begin(), values.end());
  auto r = sqlite::execute_with_values(db, "INSERT OR REPLACE INTO tombstones(row, version) SELECT row, ? FROM chunks WHERE " + cond,
                                       with_version);
  if (!r) return std::unexpected(r.error());
  {
    // The removed rows' slots are cleared: their values leave the stored blocks with them.
    auto q = db.prepare("SELECT row FROM chunks WHERE " + cond);
    if (!q) return std::unexpected(q.error());
    if (auto b = sqlite::bind_values(*q, values); !b) return std::unexpected(b.error());
    BlockWriter blocks(db, dim);
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      blocks.clear(sqlite3_column_int64(q->get(), 0));
    }
    q = sqlite::Statement();
    if (auto a = blocks.apply(static_cast<int64_t>(version)); !a) return std::unexpected(a.error());
  }
  r = sqlite::execute_with_values(db, "DELETE FROM chunks WHERE " + cond, values);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

namespace detail {

sqlite::SqlResult<void> set_version(sqlite::Connection& db, uint64_t version) {
  auto r = sqlite::execute_with_values(db, "UPDATE meta SET version = ?", {SqlValue(static_cast<int64_t>(version))});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace detail

namespace {

// A flush of the database file started on a thread of its own, joined when this goes. The
// disk then takes pages handed to the file early while the merge builds the rest, and the
// commit's own flush finds most of them on the disk already: on this machine's disks a flush
// costs in proportion to the bytes it finds unwritten, whatever was started before it. The
// descriptor is the kept read descriptor of the file (closing one of our own would drop
// SQLite's record locks). Only the moment changes: what is durable, and when, is decided by
// SQLite's flushes, and a write error the kernel reports to this flush is reported to
// SQLite's descriptor all the same.
class EarlyFlush {
 public:
  void start(const std::string& database_path) {
    auto kept = database::kept_files::descriptor(database_path);
    if (!kept || !*kept) return;  // nothing started: the commit's flush does it all, as before
    thread_ = std::jthread([file = std::move(**kept)] { (void)::fdatasync(file.get()); });
  }

 private:
  std::jthread thread_;
};

// The stored row of an id, as the merge compares it: its row number, the stored columns and
// its vector bytes (none when the row has no vector).
struct StoredForMerge {
  int64_t row = 0;
  std::array<SqlValue, kColumnCount> cells;
  std::optional<SqlBlob> vector;
};

std::string stored_for_merge_sql() {
  std::string sql = "SELECT c.row";
  for (int c : kStoredColumns) sql += ", c." + std::string(column_name(c));
  return sql + " FROM chunks c WHERE c.id = ?1";
}

sqlite::SqlResult<std::optional<StoredForMerge>> stored_for_merge(sqlite::Connection& db, SlotReader& vectors,
                                                                  const SqlValue& id) {
  static const std::string sql = stored_for_merge_sql();
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, {id}); !b) return std::unexpected(b.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<StoredForMerge>();
  StoredForMerge out;
  out.row = sqlite3_column_int64(q->get(), 0);
  int at = 1;
  for (int c : kStoredColumns) out.cells[c] = q->column_value(at++);
  q = sqlite::Statement();
  auto vector = vectors.read(out.row);
  if (!vector) return std::unexpected(vector.error());
  out.vector = std::move(*vector);
  return std::optional<StoredForMerge>(std::move(out));
}

// How one merge writes its rows. A row whose id is stored is updated in place, in the
// columns that differ only (with the row's version), so the indexes of unchanged columns
// are not rewritten; a vector equal byte for byte to the stored one keeps its blob, and only
// its version (and norm) is set. The end state is the same as replacing every column.
struct MergeWriter {
  sqlite::Connection& db;
  uint32_t dim;
  uint64_t next;
  bool vectors_kept = true;  // every row so far replaced a stored row and kept its vector
  // The stored vectors compared, and the vectors written once every row is in.
  SlotReader stored_vectors{db, dim};
  BlockWriter blocks{db, dim};
  // The rows' values are bound where they are (the merged rows outlive every step), not
  // copied; the statements' bindings are cleared when they are released.
  const SqlValue version{static_cast<int64_t>(next)};

  // The norm a row's vector is stored with (Table::merge checked every row's vector bytes
  // before the first put).
  double norm_of(std::span<const uint8_t> blob) const {
    const float* v = reinterpret_cast<const float*>(blob.data());
    return std::sqrt(kernels::dot()(v, v, dim));
  }

  sqlite::SqlResult<void> put(const Row& row) {
    const std::span<const uint8_t> blob = *row_vector_bytes(row);
    const double norm = norm_of(blob);
    // The insert is tried first: a new id is stored by it, and a stored id takes a row number
    // all the same (as every merged row always has, so the numbers of later rows stay as they
    // were) and is then updated in place.
    auto inserted = insert_row(row);
    if (!inserted) return std::unexpected(inserted.error());
    int64_t row_number = 0;
    std::optional<StoredForMerge> stored;
    if (*inserted) {
      row_number = **inserted;
      vectors_kept = false;
    } else {
      auto found = stored_for_merge(db, stored_vectors, row.cells[kId]);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(sqlite::layer_error("the merged row is neither new nor stored"));
      stored = std::move(*found);
      row_number = stored->row;
      if (auto r = update_columns(row, *stored); !r) return r;
    }
    const bool same_vector = stored && stored->vector && std::ranges::equal(*stored->vector, blob);
    if (!same_vector) vectors_kept = false;
    if (same_vector) blocks.keep(row_number, norm);
    else blocks.write(row_number, blob.data(), norm);
    return {};
  }

  // Puts the rows as put() puts each, the new ones inserted by one statement: every row is tried
  // in order, so each takes the row number it would take alone, and a stored id is left as it is
  // by the insert and updated after. One statement for many rows keeps SQLite's cursors on the
  // table and its indexes from row to row, where each single insert opened and positioned them
  // all again (the inserts of a batch of 5,000 rows took half of its time). OR IGNORE, not
  // ON CONFLICT DO NOTHING: a statement of many rows that may abort on a constraint writes
  // every page it changes to a statement journal first; the rows' NOT NULL columns are always
  // set, so the id is the one constraint that can meet a stored row.
  sqlite::SqlResult<void> put_many(std::span<const Row> rows) {
    if (rows.size() < 2) {
      for (const Row& row : rows)
        if (auto r = put(row); !r) return r;
      return {};
    }
    auto group = insert_group(rows);
    if (!group) return std::unexpected(group.error());
    const auto [inserted, last] = *group;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const std::span<const uint8_t> blob = *row_vector_bytes(row);
      const double norm = norm_of(blob);
      std::optional<int64_t> row_number;
      // Every row new: they took the numbers up to the last, in order. None new (a merge over
      // stored rows, as a re-sync's): each is a stored row, with no lookup.
      if (inserted == rows.size()) row_number = last - static_cast<int64_t>(rows.size() - 1 - i);
      else if (inserted == 0) row_number = std::nullopt;
      else if (auto found = written_row(row.cells[kId]); !found) return std::unexpected(found.error());
      else row_number = *found;
      if (row_number) {
        vectors_kept = false;
        blocks.write(*row_number, blob.data(), norm);
        continue;
      }
      auto found = stored_for_merge(db, stored_vectors, row.cells[kId]);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(sqlite::layer_error("the merged row is neither new nor stored"));
      if (auto r = update_columns(row, **found); !r) return r;
      const bool same_vector = (*found)->vector && std::ranges::equal(*(*found)->vector, blob);
      if (!same_vector) vectors_kept = false;
      if (same_vector) blocks.keep((*found)->row, norm);
      else blocks.write((*found)->row, blob.data(), norm);
    }
    return {};
  }

  // Inserts rows (two or more) by one statement, a stored id left as it is: how many were
  // inserted and the number of the last one inserted.
  sqlite::SqlResult<std::pair<size_t, int64_t>> insert_group(std::span<const Row> rows) {
    // (The text of many rows is made only for the statement's first use in the merge.)
    std::optional<sqlite::Statement>& held = rows.size() == kRowsPerInsert ? insert_many : insert_rest;
    auto q = statement(held, held ? std::string() : many_sql(rows.size()));
    if (!q) return std::unexpected(q.error());
    bind.clear();
    bind.reserve(rows.size() * (std::size(kStoredColumns) + 1));
    for (const Row& row : rows) {
      bind.push_back(&version);
      for (int c : kStoredColumns) bind.push_back(&row.cells[c]);
    }
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    const auto inserted = static_cast<size_t>(sqlite3_changes(db.get()));
    const int64_t last = sqlite3_last_insert_rowid(db.get());
    (*q)->reset();
    return std::pair{inserted, last};
  }
  std::vector<const SqlValue*> bind{};
  // Set for a bulk merge of new rows: where the vectors are flushed early.
  std::string database_path{};
  EarlyFlush early_flush{};

  // A bulk merge of new rows, its vectors first. The rows take the numbers that follow the
  // last one the table ever gave, in order, as put_many gives them; their vectors are put in
  // their blocks at those numbers and handed to the file before the rows are inserted, so that
  // the disk writes the megabytes of vectors (EarlyFlush) while the rows and their indexes are
  // built, instead of taking all of them in the commit's flush (which then waited for the disk
  // for a third of a batch's time). Writing pages of an open transaction is what SQLite does
  // whenever its cache spills: its journal is flushed first, so that a crash or power loss
  // before the commit finds the old table. False, with the writes of this transaction to be
  // rolled back, when a row did not take its number (its id was stored after all).
  sqlite::SqlResult<bool> put_new_vectors_first(std::span<const Row> rows, int64_t first) {
    vectors_kept = false;
    // The norms in pieces across the search pool: they read every vector, tens of megabytes.
    std::vector<double> norms(rows.size());
    pool::parallel_pieces(rows.size(), 256, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) norms[i] = norm_of(*row_vector_bytes(rows[i]));
    });
    for (size_t i = 0; i < rows.size(); ++i)
      blocks.write(first + static_cast<int64_t>(i), row_vector_bytes(rows[i])->data(), norms[i]);
    if (auto a = blocks.apply(static_cast<int64_t>(next)); !a) return std::unexpected(a.error());
    FABLEWICK_FAILPOINT("vector_store.merge.vectors");
    // Busy when a reader of another connection holds the file: the pages then stay in the
    // cache for the commit, which waits for that reader as it always does. The pages reach
    // the file in runs of many pages (GatheredWrites), which the kernel takes at a fraction of
    // its cost per page: the hand-off writes the database and flushes only the journal. A kill
    // before a run is written leaves the file as a kill before SQLite's writes of it would.
    {
      std::optional<sqlite::folder_vfs::GatheredWrites> gathered;
      if (auto file = database_file()) gathered.emplace(*file);
      const int rc = sqlite3_db_cacheflush(db.get());
      FABLEWICK_FAILPOINT("vector_store.merge.vectors_gathered");
      const int unwritten = gathered ? gathered->finish() : 0;
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) return std::unexpected(sqlite::error_from(db.get(), rc));
      // A run that could not be written fails the merge as SQLite's own write of it would
      // have; the rollback puts back the pages the journal holds and cuts the file to its size.
      if (unwritten != 0)
        return std::unexpected(sqlite::error_from(nullptr, unwritten == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE));
    }
    if (!database_path.empty()) early_flush.start(database_path);
    FABLEWICK_FAILPOINT("vector_store.merge.vectors_written");
    for (size_t at = 0; at < rows.size(); at += kRowsPerInsert) {
      const auto group = rows.subspan(at, std::min(kRowsPerInsert, rows.size() - at));
      if (group.size() == 1) {
        auto inserted = insert_row(group[0]);
        if (!inserted) return std::unexpected(inserted.error());
        if (*inserted != first + static_cast<int64_t>(at)) return false;
        continue;
      }
      auto put = insert_group(group);
      if (!put) return std::unexpected(put.error());
      if (put->first != group.size() || put->second != first + static_cast<int64_t>(at + group.size() - 1))
        return false;
    }
    return true;
  }

  // The identity of the database file, none when it is not known (the pages then go to the
  // file as SQLite writes them).
  std::optional<sqlite::folder_vfs::FileId> database_file() const {
    if (database_path.empty()) return std::nullopt;
    auto kept = database::kept_files::descriptor(database_path);
    if (!kept || !*kept) return std::nullopt;
    return (*kept)->id();
  }

  // The number of the row with this id when this merge inserted it (ids are unique in a
  // merge, so a row of this version is the one just inserted), none when it is a stored row.
  sqlite::SqlResult<std::optional<int64_t>> written_row(const SqlValue& id) {
    auto q = statement(find_written, "SELECT row FROM chunks WHERE id = ?1 AND version = ?2");
    if (!q) return std::unexpected(q.error());
    const SqlValue* bind[] = {&id, &version};
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<int64_t>();
    return std::optional<int64_t>(sqlite3_column_int64((*q)->get(), 0));
  }

  static constexpr size_t kRowsPerInsert = 128;
  static std::string many_sql(size_t rows) {
    std::string sql = "INSERT OR IGNORE INTO chunks(version";
    for (int c : kStoredColumns) {
      sql += ", ";
      sql += column_name(c);
    }
    sql += ") VALUES ";
    std::string tuple = "(?";
    for (size_t i = 0; i < std::size(kStoredColumns); ++i) tuple += ", ?";
    tuple += ")";
    for (size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + tuple;
    return sql;
  }
  std::optional<sqlite::Statement> insert_many{}, insert_rest{}, find_written{};

  // Writes the vectors of every row put, block by block.
  sqlite::SqlResult<void> finish() {
    stored_vectors.close();
    return blocks.apply(static_cast<int64_t>(next));
  }

  // The statements used for every row, prepared once per merge and reset before each use;
  // released before the commit. None of them may need SQLite's statement journal: a RETURNING
  // clause, or a REPLACE on a table with an index, makes every row copy each page it touches to
  // a temporary file first, which cost more than writing the row. Any failed row rolls the whole
  // merge back, so that per-statement undo would never be used.
  std::optional<sqlite::Statement> insert{};
  sqlite::SqlResult<sqlite::Statement*> statement(std::optional<sqlite::Statement>& held, const std::string& sql) {
    if (held) {
      held->reset();
      return &*held;
    }
    auto q = db.prepare(sql);
    if (!q) return std::unexpected(q.error());
    held.emplace(std::move(*q));
    return &*held;
  }
  void release() {
    insert.reset();
    insert_many.reset();
    insert_rest.reset();
    find_written.reset();
    stored_vectors.close();
  }

  sqlite::SqlResult<void> update_columns(const Row& row, const StoredForMerge& stored) {
    std::string sql = "UPDATE chunks SET version = ?1";
    std::vector<SqlValue> bind{SqlValue(static_cast<int64_t>(next))};
    for (int c : kStoredColumns) {
      if (c == kId || row.cells[c] == stored.cells[c]) continue;
      bind.push_back(row.cells[c]);
      sql += ", " + std::string(column_name(c)) + " = ?" + std::to_string(bind.size());
    }
    bind.emplace_back(stored.row);
    sql += " WHERE row = ?" + std::to_string(bind.size());
    auto q = db.prepare(sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = sqlite::bind_values(*q, std::move(bind)); !b) return std::unexpected(b.error());
    if (auto s = q->step(); !s) return std::unexpected(s.error());
    return {};
  }

  // The new row's number, none when the id is stored.
  sqlite::SqlResult<std::optional<int64_t>> insert_row(const Row& row) {
    static const std::string sql = [] {
      std::string insert = "INSERT INTO chunks(version";
      std::string values = ") VALUES (?";
      for (int c : kStoredColumns) {
        insert += ", ";
        insert += column_name(c);
        values += ", ?";
      }
      return insert + values + ") ON CONFLICT(id) DO NOTHING";
    }();
    auto q = statement(insert, sql);
    if (!q) return std::unexpected(q.error());
    std::array<const SqlValue*, std::size(kStoredColumns) + 1> bind;
    bind[0] = &version;
    for (size_t i = 0; i < std::size(kStoredColumns); ++i) bind[i + 1] = &row.cells[kStoredColumns[i]];
    if (auto b = sqlite::bind_borrowed(**q, bind); !b) return std::unexpected(b.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(step.error());
    if (sqlite3_changes(db.get()) == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(sqlite3_last_insert_rowid(db.get()));
  }
};

// A large commit leaves the log file as large as the commit: SQLite copies the log into the
// database right after it (its checkpoint at commit) but keeps the file, at its size, for the
// next writes, and a store filled in batches of thousands of rows kept tens of megabytes of log
// beside it for good. After a commit of more than this many vector bytes the log is cut to
// nothing, when no reader of another connection still reads it (this waits for none: the log
// is then cut by a later large commit).
constexpr size_t kLogKeptBytes = size_t{8} << 20;

void shrink_log(sqlite::Connection& db) {
  sqlite3_busy_timeout(db.get(), 0);
  (void)sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
}

// The journal a write runs under. A table rests in WAL: a reader of another connection never
// waits for a writer, and a merge that keeps every vector may commit without a flush of its
// own. But WAL writes every page twice, to the log and again when the checkpoint copies it into
// the database. A merge of at least kBulkVectorBytes of vectors (most of its pages new blocks
// appended past the end of the file) runs under a rollback journal instead, which copies aside
// only the pages that existed before the write, so the appended blocks are written once.
// Either journal keeps a commit whole across a kill or a power loss (synchronous FULL); the
// journal kept between commits is truncated at each commit, so it holds nothing at rest.
//
// Leaving WAL needs every other connection to the table closed (each holds the file shared while
// it is in WAL), and SQLite refuses at once otherwise: the merge then runs in WAL as before.
// Back in a rollback journal, readers of other connections wait out a commit (the busy timeout),
// as they find the file's journal mode at their next read. The next write that is not bulk
// brings the table back to WAL; one that cannot (its readers held on past the busy timeout)
// runs flushed under the rollback journal. A new table is made under the rollback journal
// (DELETE, which leaves no file beside the database): its first write finds it there as after
// a bulk merge. The mode is the file's and SQLite's own to switch:
// a switch killed half way leaves the old mode or the new one, never a lost commit.
constexpr size_t kBulkVectorBytes = kLogKeptBytes;

std::optional<std::string> journal_mode(sqlite::Connection& db) {
  auto q = db.prepare("PRAGMA journal_mode");
  if (!q) return std::nullopt;
  auto step = q->step();
  if (!step || !*step) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(q->get(), 0);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

// Sets the journal for the next write: the rollback journal for a bulk merge, else WAL. A
// refused switch leaves the mode as it was, under which the write is as safe, only slower.
void choose_journal(sqlite::Connection& db, bool bulk) {
  const auto mode = journal_mode(db);
  if (!mode) return;
  const bool wal = sqlite3_stricmp(mode->c_str(), "wal") == 0;
  if (bulk) {
    if (sqlite3_stricmp(mode->c_str(), "truncate") == 0) return;
    FABLEWICK_FAILPOINT("vector_store.journal.rollback");
    // Without waiting: in WAL, another connection holds the file until it closes.
    if (wal) sqlite3_busy_timeout(db.get(), 0);
    (void)db.exec("PRAGMA journal_mode=TRUNCATE");
    if (wal) sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return;
  }
  if (wal) return;
  FABLEWICK_FAILPOINT("vector_store.journal.log");
  // The journal file goes first: a switch from TRUNCATE straight to WAL leaves it in the folder.
  (void)db.exec("PRAGMA journal_mode=DELETE; PRAGMA journal_mode=WAL;");
}

// The number the next row inserted into the chunk table takes (the table numbers its rows
// AUTOINCREMENT: one past the largest it ever gave), when the first of `rows` is not stored;
// none when it is (a merge over stored rows, as a re-sync's, then goes the usual way).
sqlite::SqlResult<std::optional<int64_t>> next_row_of_new(sqlite::Connection& db, std::span<const Row> rows) {
  auto stored = db.prepare("SELECT 1 FROM chunks WHERE id = ?1");
  if (!stored) return std::unexpected(stored.error());
  if (auto b = sqlite::bind_values(*stored, {rows.front().cells[kId]}); !b) return std::unexpected(b.error());
  auto found = stored->step();
  if (!found) return std::unexpected(found.error());
  if (*found) return std::optional<int64_t>();
  auto q = db.prepare(
      "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'chunks'), 0), "
      "coalesce((SELECT max(row) FROM chunks), 0)) + 1");
  if (!q) return std::unexpected(q.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(sqlite::layer_error("the next row number could not be read"));
  return std::optional<int64_t>(sqlite3_column_int64(q->get(), 0));
}

}  // namespace

Result<uint64_t> Table::merge(std::span<const Row> rows, const std::optional<Predicate>& delete_where,
                              MergeFlush flush) {
  constexpr std::string_view op = "upsert_chunks";
  s_->end_pending();
  for (const Row& row : rows) {
    const auto blob = row_vector_bytes(row);
    if (!blob || blob->size() != static_cast<size_t>(s_->dim) * sizeof(float)) return fail(input_invalid_error());
  }
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  const bool bulk = rows.size() * s_->dim * sizeof(float) >= kBulkVectorBytes;
  choose_journal(db, bulk);
  // A host loading a store sends bulk merges one after the other: the cache of one is kept for
  // the next, whose pages then reuse its memory instead of taking new pages from the system
  // (a batch of 5,000 rows of 1,024 dimensions faulted in some 60 MB each time, a tenth of the
  // batch's time). Any other call on the table gives it back first (State::settle).
  struct MergeCache {
    State& s;
    bool keep;
    MergeCache(State& state, bool bulk) : s(state), keep(bulk) {
      if (!s.merge_cache) (void)s.db.exec(kMergeCacheSizePragma);
      s.merge_cache = true;
    }
    ~MergeCache() {
      if (!keep) s.settle();
    }
  } cache{*s_, bulk};
  // Taken before BEGIN (the level cannot change inside a transaction) and given up again when
  // the merge turns out to write more than versions: it then runs again with its flush.
  std::optional<sqlite::UnflushedCommit> relaxed;
  if (flush == MergeFlush::UnflushedWhenVectorsKept) {
    auto begun = sqlite::UnflushedCommit::begin(db);
    if (!begun) return storage(op, begun.error());
    if (begun->relaxed()) relaxed.emplace(std::move(*begun));
  }
  // A bulk merge of new rows writes its vectors first (MergeWriter::put_new_vectors_first),
  // until a row is found not to be new: the merge then runs again the usual way.
  bool vectors_first = bulk;
  for (;;) {
    auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
    if (!tx) return storage(op, tx.error());
    auto meta = read_meta(db);
    if (!meta) return storage(op, meta.error());
    const uint64_t next = meta->version + 1;
    uint64_t matched = 0;
    if (delete_where) {
      auto n = count_where(db, delete_where);
      if (!n) return storage(op, n.error());
      matched = *n;
    }
    if (rows.empty() && matched == 0) return uint64_t{0};  // nothing changes; the guard rolls back
    MergeWriter writer{db, s_->dim, next};
    std::optional<int64_t> first;
    if (vectors_first && !relaxed && !rows.empty()) {
      auto n = next_row_of_new(db, rows);
      if (!n) return storage(op, n.error());
      first = *n;
    }
    if (first) {
      writer.database_path = s_->directory + "/" + table_folder_name(s_->name) + "/" + kDatabaseName;
      auto put = writer.put_new_vectors_first(rows, *first);
      if (!put) return storage(op, put.error());
      if (!*put) {
        writer.release();
        if (auto r = tx->rollback(); !r) return storage(op, r.error());
        vectors_first = false;
        continue;
      }
    } else {
      for (size_t at = 0; at < rows.size(); at += MergeWriter::kRowsPerInsert) {
        const auto group = rows.subspan(at, std::min(MergeWriter::kRowsPerInsert, rows.size() - at));
        if (auto r = writer.put_many(group); !r) return storage(op, r.error());
      }
    }
    if (auto r = writer.finish(); !r) return storage(op, r.error());
    writer.release();
    FABLEWICK_FAILPOINT("vector_store.merge.rows");
    // With no stored row matching before the write, only rows of this version can match now,
    // and those are kept: the removal would find nothing.
    if (delete_where && matched != 0) {
      if (auto r = remove_rows(db, s_->dim, *delete_where, next, next); !r) return storage(op, r.error());
      if (db.changes() != 0) writer.vectors_kept = false;
    }
    if (relaxed && (!writer.vectors_kept || rows.empty())) {
      // Not only versions: this merge keeps its flush.
      if (auto r = tx->rollback(); !r) return storage(op, r.error());
      if (auto r = relaxed->restore(); !r) return storage(op, r.error());
      relaxed.reset();
      continue;
    }
    if (auto r = set_version(db, next); !r) return storage(op, r.error());
    FABLEWICK_FAILPOINT("vector_store.merge.commit");
    if (auto c = tx->commit(); !c) return storage(op, c.error());
    FABLEWICK_FAILPOINT("vector_store.merge.committed");
    if (relaxed) {
      if (auto r = relaxed->restore(); !r) return storage(op, r.error());
    }
    if (bulk) shrink_log(db);  // nothing to cut unless another connection kept it in WAL
    return matched;
  }
}

Result<uint64_t> Table::delete_where(const Predicate& where) {
  constexpr std::string_view op = "delete_chunks";
  s_->settle();
  remove_leftovers_in(s_->directory);
  sqlite::Connection& db = s_->db;
  choose_journal(db, false);
  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
  if (!tx) return storage(op, tx.error());
  auto n = count_where(db, where);
  if (!n) return storage(op, n.error());
  if (*n == 0) return uint64_t{0};  // nothing to write; the guard rolls back
  auto meta = read_meta(db);
  if (!meta) return storage(op, meta.error());
  const uint64_t next = meta->version + 1;
  if (auto r = remove_rows(db, s_->dim, where, next, std::nullopt); !r) return storage(op, r.error());
  if (auto r = set_version(db, next); !r) return storage(op, r.error());
  FABLEWICK_FAILPOINT("vector_store.delete.commit");
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return *n;
}

}  // namespace data::vector_store
