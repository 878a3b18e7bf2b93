// Internal to the table's sources: the State a Table holds, the database's file name, open
// flags and pragmas, the column orders, and the helpers more than one of them calls. The
// table is cut by concern:
//   table.cpp          open, meta, counts, the listings, optimize, the check against an
//                      embedding space, and the helpers below that name no other file
//   table_folder.cpp   the folder's life: names and listing, creation built aside and renamed
//                      into place, leftovers of dead writers removed
//   table_migrate.cpp  the moves of tables made in an earlier layout: one vector per row to
//                      blocks of rows, the index by source id alone to the one by row range
//   table_write.cpp    merge and delete, each under the journal it chooses
//   table_search.cpp   the search: candidates, plan of tasks, the scan and its merge of hits,
//                      in one unit so that the inner loops inline into the scan
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/data_error.h"
#include "file_write/errors.h"
#include "sqlite/sqlite.h"
#include "vector_store/table.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

namespace detail {

inline constexpr const char* kDatabaseName = "table.sqlite";
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
inline constexpr int kBusyTimeoutMs = 5000;
// The page cache stays small: the vectors live in the shared matrix, not in SQLite's cache.
inline constexpr const char* kCacheSizePragma = "PRAGMA cache_size=-2048;";
inline constexpr const char* kSynchronousPragma = "PRAGMA synchronous=FULL;";
// A merge's pages stay in the cache until its commit writes each once to the log. In the small
// cache a batch of rows spills: SQLite writes dirty pages to the log early, writes some again when
// they change once more (index and inner pages), and reads back those it needs again. 64 MiB holds
// a batch of about 10,000 rows of 1,024 dimensions; a larger merge spills beyond it as before.
// Pages are taken as needed, and given back when the cache is set small again after the merge
// (after a bulk merge, at the next call on the table that is no bulk merge).
inline constexpr const char* kMergeCacheSizePragma = "PRAGMA cache_size=-65536;";

// The record columns a read returns, in Column order, without the vector.
inline constexpr int kRecordColumns[] = {kId,        kSchemaVersionCol, kSourceKind,     kSourceId,     kSourceVersionId,
                                         kSourceUri, kSourceContentHash, kChunkJson,     kText,         kSnippet,
                                         kEmbeddingModel, kEmbeddingDim, kMetadataJson, kUpdatedAt};

// The row table stores the record's columns except the vector; the small columns that
// filters test come first so that selecting candidates never reads the long texts.
inline constexpr int kStoredColumns[] = {kId,          kSourceKind,    kSourceId,       kEmbeddingModel,   kNovelId,
                                         kSection,     kSourceWorkId,  kSchemaVersionCol, kSourceVersionId, kSourceUri,
                                         kSourceContentHash, kChunkId, kChunkOrdinal,   kContentHash,      kEmbeddingDim,
                                         kUpdatedAt,   kSnippet,       kChunkJson,      kMetadataJson,     kText};

std::string record_select(bool include_vectors);

// The record columns of a row and, with `vectors`, its vector (null when it has none).
sqlite::SqlResult<StoredRow> read_record(const sqlite::Statement& q, SlotReader* vectors);

std::unexpected<DataError> storage(std::string_view operation, const sqlite::Error& e);
std::unexpected<DataError> storage(std::string_view operation, const DataError& e);
// A table is renamed into place only once built whole, so an open one without its meta
// table or row is damaged, never half-made.
std::unexpected<DataError> damaged_table(std::string_view operation, std::string message);
std::unexpected<DataError> storage_errno(std::string_view operation, int err);

// The one place the store hands a verified folder to SQLite's folder VFS: the table's
// database opened through it, the folder pinned until the connection closes. Failures are
// already the store's storage errors for `operation`.
Result<sqlite::Connection> open_database_in(const std::string& folder, int folder_fd, int flags,
                                            std::string_view operation);
// The verified folder walk gives a descriptor for *at calls only; listing and flushing need
// the folder opened for reading (table_folder.cpp).
Result<file_write::UniqueFd> open_folder(const std::string& path);
// Removes the temporary folders that writers which died left in `directory` (table_folder.cpp).
void remove_leftovers_in(const std::string& directory);

// Registers the SQL functions the search's selection through SQL calls (table_search.cpp).
sqlite::SqlResult<void> register_functions(sqlite::Connection& db);
sqlite::SqlResult<TableMeta> read_meta(sqlite::Connection& db);
sqlite::SqlResult<uint64_t> count_where(sqlite::Connection& db, const std::optional<Predicate>& where);
// Sets the meta row's version (table_write.cpp).
sqlite::SqlResult<void> set_version(sqlite::Connection& db, uint64_t version);

// The statement that makes the source index (kSourceIndexName) of a new table or of one whose
// index is still by source id alone (table_folder.cpp).
std::string source_index_sql();
// Replaces the index by source id alone of a table made before the source index went by row
// range, in one commit of its own; best effort (table_migrate.cpp).
void move_source_index(sqlite::Connection& db);

// The layout of a table's vectors: blocks of rows (vector_blocks and vector_data), or the
// one row per vector of the tables made before (vectors).
enum class VectorLayout { Blocks, Rows, Neither };

// Which layout the table's vectors have (table_migrate.cpp).
sqlite::SqlResult<VectorLayout> vector_layout(sqlite::Connection& db);
// Moves a table of one vector per row to blocks of rows, as one commit, its old files copied
// to the recovery folder first (table_migrate.cpp).
Result<void> migrate_to_blocks(sqlite::Connection& db, int folder_fd, const std::string& directory,
                               std::string_view name, uint32_t dim);

// The rows a search looks at and its plan of tasks (table_search.cpp).
struct Candidates;
struct TaskPlan;

}  // namespace detail

struct Table::State {
  std::string directory;
  std::string name;
  FileIdentity identity;
  TableKey key;
  uint32_t dim = 0;
  sqlite::Connection db;
  std::shared_ptr<const Matrix> matrix;  // the last matrix used, kept for the next search
  // The last source listing and the table version and query it was read for: every write
  // moves the version on, so an equal version lists the same rows.
  struct Sources {
    TableKey key;
    uint64_t version = 0;
    std::string sql;
    std::vector<SqlValue> values;
    std::vector<std::pair<SqlValue, SqlValue>> rows;
  };
  std::optional<Sources> sources;
  // The candidates and tasks of the last searches, each with the matrix and filter it was
  // made for: they depend on nothing else, so the next search with the same filter on the
  // same matrix takes them as they are. A few filters, the newest last (a caller's searches
  // often take turns between a few).
  struct Planned {
    std::weak_ptr<const Matrix> matrix;
    const Matrix* made_for = nullptr;
    std::optional<Predicate> where;
    std::shared_ptr<const detail::Candidates> candidates;
    std::shared_ptr<const detail::TaskPlan> plan;
  };
  static constexpr size_t kPlansKept = 4;
  std::vector<Planned> planned;

  // The end of the last search's read transaction, left so that the search returns as soon
  // as its rows are read (what the transaction read is the answer already, and ending it
  // changes none of it). Whoever claims it first ends it: a pool thread once it stops
  // watching for jobs (within about a millisecond), or the next call on this table, which
  // waits for one already ending. A next search comes sooner in a burst, and ends it while
  // the pool's threads take their first tasks. The connection is used by one thread at a
  // time: every call on the table settles it first.
  struct PendingEnd {
    std::atomic<int> stage{0};  // 0 handed over, 1 ending, 2 ended
    pid_t pid = ::getpid();
    std::optional<sqlite::Statement> fetch;
    std::optional<sqlite::Transaction> tx;
    bool claim() {
      int handed = 0;
      return stage.compare_exchange_strong(handed, 1, std::memory_order_acq_rel);
    }
    // A failed COMMIT of a read transaction leaves it rolled back (Transaction::commit), and
    // the rows it read stay right: nothing to report.
    void end() {
      fetch.reset();
      if (tx) (void)tx->commit();
      tx.reset();
      stage.store(2, std::memory_order_release);
    }
  };
  std::shared_ptr<PendingEnd> pending_end;

  // Set while the merge's large cache is kept after a bulk merge.
  bool merge_cache = false;

  // Ends the last search's read transaction and gives back the cache a bulk merge kept.
  void settle() {
    end_pending();
    if (merge_cache) {
      // The cache size is the connection's own memory, no part of the data: nothing to report.
      (void)db.exec(detail::kCacheSizePragma);
      merge_cache = false;
    }
  }
  void end_pending() {
    if (!pending_end) return;
    if (pending_end->claim()) {
      pending_end->end();
    } else if (pending_end->pid == ::getpid()) {
      while (pending_end->stage.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
    // (In a forked child, a transaction the parent's thread was ending is left alone.)
    pending_end.reset();
  }
  ~State() { settle(); }

  // The candidates and tasks made for this matrix and filter, if kept.
  const Planned* planned_for(const std::shared_ptr<const Matrix>& m, const std::optional<Predicate>& where) const;
  void keep_plan(const std::shared_ptr<const Matrix>& m, const std::optional<Predicate>& where,
                 std::shared_ptr<const detail::Candidates> candidates, std::shared_ptr<const detail::TaskPlan> plan);
};

}  // namespace data::vector_store
