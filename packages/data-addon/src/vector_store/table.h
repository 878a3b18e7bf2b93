// The embedded chunk store. A table is the folder "<name>.vtable" in the store directory
// holding one SQLite database (synchronous FULL; in WAL, but under a rollback journal from its
// creation and after a bulk merge until the next other write) reached through the verified-folder VFS; the
// folder's (device, inode) is the table's identity. A table is built complete in a
// temporary folder of the store directory and renamed into place, so a reader never sees a
// half-made table; the loser of a creation race opens the winner's table.
//
// Inside: the row table (the record's columns and, per row, the version that wrote it), the
// vectors (little-endian float32 blobs with their norm), tombstones of deleted rows and one
// meta row (column schema, dimension, creation stamp, version). Every write that changes rows
// is one IMMEDIATE transaction that raises the version by one; the first version is the
// creation time in microseconds. Each read runs in one read transaction and so sees the
// newest commit of any process.
//
// Every SQLite or file failure becomes "local_search.storage_unavailable" with details
// {"operation": the step word, "retryable"} and SQLite's text as message. "retryable" is
// false when the table's file is damaged (SQLite finds it corrupt or not a database, or it
// lacks the meta row every finished table has): asking again cannot succeed. A busy or
// failing disk and every other failure are retryable.
//
// The sources by concern: table.cpp (State, open, meta, counts, listings, optimize, the
// check), table_folder.cpp (the folder's life and leftovers), table_migrate.cpp (the move to
// blocks of rows), table_write.cpp (merge and delete), table_search.cpp (the search, its scan
// in one unit); table_internal.h holds State and the helpers they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/data_error.h"
#include "file_write/probe.h"
#include "sqlite/sqlite.h"
#include "vector_store/filter.h"
#include "vector_store/matrix.h"
#include "vector_store/record.h"
#include "vector_store/row_codec.h"

namespace data::vector_store {

DataError storage_unavailable(std::string_view operation, std::string message, bool retryable = true);

// "<name>.vtable". A table name is 1 to 128 bytes: a lower-case letter, then lower-case
// letters and digits in groups joined by single underscores.
std::string table_folder_name(std::string_view name);
bool is_table_name(std::string_view name);

// Names of the tables in the store directory, sorted; only "<name>.vtable" folders count.
// A missing directory has none. Failure: "list_tables".
Result<std::vector<std::string>> list_tables(const std::string& directory);

// The identity of the table folder, none when it is missing ("local_data_io_failed" or
// "local_data_path_invalid" from the probe).
Result<std::optional<FileIdentity>> probe_table(const std::string& directory, std::string_view name);

struct TableMeta {
  uint64_t version = 0;
  uint32_t dim = 0;
  std::string schema_json;
};

class Table {
 public:
  // The table, none when its folder is missing. Failure: "open_table".
  static Result<std::optional<Table>> open(const std::string& directory, std::string_view name);
  // Creates the empty table for `dim` (the 21 columns of chunk_table_schema), or opens the
  // table another writer created first. Failure: "create_table".
  static Result<Table> create(const std::string& directory, std::string_view name, uint32_t dim);

  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  const FileIdentity& identity() const;
  // False once the table's connection was closed under a write (sqlite::UnflushedCommit): the
  // table is then opened again.
  bool connected() const;

  // Version, dimension and stored column schema. Failure: "read_schema".
  Result<TableMeta> meta();
  Result<uint64_t> version();
  // Rows matching the predicate (all rows without one); failure reported with `operation`.
  Result<uint64_t> count(const std::optional<Predicate>& where, std::string_view operation);

  // Merges rows on "id" (a stored row with the id is replaced in every column, a new id is
  // inserted) and, with `delete_where`, deletes the stored rows that match it and that no new
  // row replaced; answers the number of stored rows matching `delete_where` before the write
  // (0 without). One transaction. Rows of another dimension: "local_data_vector_input_invalid".
  // Failure: "upsert_chunks". A stored row is updated in the columns that differ only, and a
  // vector equal byte for byte to the stored one is not written again (only its version).
  // With UnflushedWhenVectorsKept, a merge in which every row replaces a stored row and keeps
  // its vector bytes, and no row is deleted, commits without a flush of its own (see
  // sqlite::UnflushedCommit): for rows whose other columns are derived from data kept durable
  // elsewhere, which a power loss may then set back to their previous version. Any other
  // merge is flushed as always.
  enum class MergeFlush { Always, UnflushedWhenVectorsKept };
  Result<uint64_t> merge(std::span<const Row> rows, const std::optional<Predicate>& delete_where,
                         MergeFlush flush = MergeFlush::Always);
  // Counts the rows matching and deletes them in one transaction (no write when none
  // matches). Failure: "delete_chunks".
  Result<uint64_t> delete_where(const Predicate& where);

  // Rows in row order with the 14 record columns (and the vector when asked).
  // Failure: "list_chunks".
  Result<std::vector<StoredRow>> list(const std::optional<Predicate>& where, size_t limit, size_t offset,
                                      bool include_vectors);

  // The same rows read in one read transaction with the table version they are of; none
  // when that version is `unless_version` (the caller holds the rows of that version
  // already: every write moves the version on). Failure: "list_chunks".
  struct VersionedRows {
    uint64_t version = 0;
    std::optional<std::vector<StoredRow>> rows;
  };
  Result<VersionedRows> list_at_version(const std::optional<Predicate>& where, size_t limit, size_t offset,
                                        bool include_vectors, std::optional<uint64_t> unless_version);

  // The source id and source version id (null when absent) of the rows the predicate
  // selects, in row order; reads no other column. Failure: "list_chunks".
  Result<std::vector<std::pair<SqlValue, SqlValue>>> list_sources(const std::optional<Predicate>& where);

  // The exact nearest rows by cosine distance among the rows the predicate selects: the
  // distance 1 - cos, clamped to [0, 2] and rounded to float; rows farther than
  // `max_distance` left out; nearest first, equal distances in row order; the rows from
  // `offset` up to `offset + limit`. `query` must have the table's dimension and a non-zero
  // norm. Failure: "search_chunks".
  Result<std::vector<StoredRow>> search(std::span<const float> query, size_t limit, size_t offset,
                                        std::optional<float> max_distance, const std::optional<Predicate>& where);

  // Checkpoints the WAL into the database and truncates it; with `erase`, first rewrites
  // the database with secure deletion so that deleted rows leave nothing in the files.
  // Failure: "optimize_table".
  Result<void> optimize(bool erase);

 private:
  struct State;
  explicit Table(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The table check against an embedding space: the stored column schema must equal
// chunk_table_schema(space.dim) and no row may carry another embedding model, else
// "local_search.embedding_index_incompatible" with {"expectedDim", "actualDim",
// "expectedModel", "foreignVectorCount"}. `verified_version` is the version that passed last
// time (the check then only reads the version); it is cleared and set as the check runs.
Result<void> check_table(Table& table, const EmbeddingSpace& space, std::optional<uint64_t>& verified_version);

}  // namespace data::vector_store
