/*
 * Keeps a table's vectors in blocks of 64 rows across two tables, one for versions and norms and
 * one for the values. A read turns a row into block and slot, loads the block's norms if another
 * block was current, and lets a zero norm answer "no vector" before the blob is touched. Writes
 * are collected per block and applied together: the stored norms are merged with the changes, and
 * the result decides whether the block is inserted whole, removed, or patched slot by slot. No
 * transaction is opened here, so the caller's must cover reads that belong together and every
 * write of one apply.
 */
#include "vector_store/vector_blocks.h"

#include <cstring>

namespace data::vector_store {

namespace {

// 64 slots of 8 bytes make 512 bytes, the exact size of a norms blob both when it is written and
// when it is read back.
constexpr size_t kNormBytes = static_cast<size_t>(kStoredBlockRows) * sizeof(double);

// A row or a finished statement counts as success too, so the same test serves binds, blob reads
// and steps.
sqlite::SqlResult<void> check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return std::unexpected(sqlite::error_from(db, rc));
}

// The stored norms of a block, none when it is not stored.
sqlite::SqlResult<std::optional<std::vector<double>>> stored_norms(sqlite::Connection& db,
                                                                   std::optional<sqlite::Statement>& query,
                                                                   int64_t block) {
  // The statement lives in the caller's optional: it is prepared for the first block and reused
  // for the following ones.
  if (!query) {
    auto q = db.prepare("SELECT norms FROM vector_blocks WHERE block = ?1");
    if (!q) return std::unexpected(q.error());
    query.emplace(std::move(*q));
  }
  // SQLite refuses to bind to a statement that was stepped and not reset, which is how a lookup
  // without a row leaves it.
  query->reset();
  if (auto b = check(db.get(), sqlite3_bind_int64(query->get(), 1, block)); !b) return std::unexpected(b.error());
  auto step = query->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<std::vector<double>>();
  // The norms are copied out before the reset below, because the column's pointer dies with it.
  auto norms = norms_from_blob(sqlite3_column_blob(query->get(), 0), sqlite3_column_bytes(query->get(), 0));
  query->reset();
  if (!norms) return std::unexpected(sqlite::layer_error("a stored block's norms have another size"));
  return std::optional<std::vector<double>>(std::move(*norms));
}

}  // namespace

// The index carries the block number after the version, so a query for the blocks of a range of
// versions can be answered from the index alone.
const char* vector_blocks_schema_sql() {
  return "CREATE TABLE vector_blocks(block INTEGER PRIMARY KEY, version INTEGER NOT NULL, norms BLOB NOT NULL);"
         "CREATE INDEX vector_blocks_version ON vector_blocks(version, block);"
         "CREATE TABLE vector_data(block INTEGER PRIMARY KEY, vectors BLOB NOT NULL);";
}

// The exact size is required since the copy below takes 512 bytes whatever the blob holds; SQLite
// gives a null pointer for NULL and for an empty blob. The copy also avoids reading doubles from
// an unaligned address.
std::optional<std::vector<double>> norms_from_blob(const void* data, int bytes) {
  if (bytes != static_cast<int>(kNormBytes) || !data) return std::nullopt;
  std::vector<double> norms(static_cast<size_t>(kStoredBlockRows));
  std::memcpy(norms.data(), data, kNormBytes);
  return norms;
}

// Leaves the reader as if new: block -1 matches no row, so the next read loads its block and opens
// a handle again.
void SlotReader::close() {
  if (blob_) sqlite3_blob_close(blob_);
  blob_ = nullptr;
  block_ = -1;
  norms_.clear();
  norms_query_.reset();
}

// The block number is cleared first and set back to -1 on later errors, so a failed load is tried
// again by the next read instead of being taken for the current block.
sqlite::SqlResult<void> SlotReader::load(int64_t block) {
  block_ = -1;
  norms_.clear();
  auto norms = stored_norms(db_, norms_query_, block);
  if (!norms) return std::unexpected(norms.error());
  block_ = block;
  // The number of an absent block stays remembered with empty norms: further rows of it are
  // answered without another query.
  if (!*norms) return {};
  // A handle moved to another row of the same column costs no new lookup of the table.
  int rc = blob_ ? sqlite3_blob_reopen(blob_, block)
                 : sqlite3_blob_open(db_.get(), "main", "vector_data", "vectors", block, 0, &blob_);
  // A handle whose reopen failed is aborted for good in SQLite, so it is closed and dropped and
  // the next load opens a fresh one. The error is taken before the close, which could replace the
  // connection's message.
  if (rc != SQLITE_OK) {
    auto error = sqlite::error_from(db_.get(), rc);
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
    block_ = -1;
    return std::unexpected(error);
  }
  // With dim 1024 a block must hold 64 * 1024 * 4 = 262144 bytes; with another size the slot
  // offsets would point at the wrong values.
  if (sqlite3_blob_bytes(blob_) != static_cast<int>(static_cast<size_t>(kStoredBlockRows) * dim_ * sizeof(float))) {
    block_ = -1;
    return std::unexpected(sqlite::layer_error("a stored vector has another size than the table's dimension"));
  }
  norms_ = std::move(**norms);
  return {};
}

// Row 130 lies in block 2, slot 2. Negative rows are turned away first because division truncates
// toward zero: -1 would give block 0 and slot -1, an index before the norms.
sqlite::SqlResult<std::optional<SqlBlob>> SlotReader::read(int64_t row) {
  if (row < 0) return std::optional<SqlBlob>();
  const int64_t block = row / kStoredBlockRows, slot = row % kStoredBlockRows;
  if (block != block_) {
    if (auto l = load(block); !l) return std::unexpected(l.error());
  }
  if (norms_.empty() || norms_[static_cast<size_t>(slot)] == 0) return std::optional<SqlBlob>();
  const int bytes = static_cast<int>(dim_ * sizeof(float));
  SqlBlob out(static_cast<size_t>(bytes));
  // Slots lie back to back: with dim 4 a vector takes 16 bytes and slot 2 starts at byte 32.
  if (auto r = check(db_.get(), sqlite3_blob_read(blob_, out.data(), bytes, static_cast<int>(slot) * bytes)); !r)
    return std::unexpected(r.error());
  return std::optional<SqlBlob>(std::move(out));
}

// Blocks are handled in ascending order. An error leaves the blocks before it written and the
// changes still held, so the caller's transaction has to undo them. The byte pointers given to
// write() must stay valid until this returns.
sqlite::SqlResult<void> BlockWriter::apply(int64_t version) {
  sqlite3* db = db_.get();
  const size_t row_bytes = dim_ * sizeof(float);
  const size_t block_bytes = static_cast<size_t>(kStoredBlockRows) * row_bytes;
  std::optional<sqlite::Statement> norms_query, update, insert_block, insert_data, remove_block, remove_data;
  auto prepared = [&](std::optional<sqlite::Statement>& held, const char* sql) -> sqlite::SqlResult<sqlite3_stmt*> {
    if (!held) {
      auto q = db_.prepare(sql);
      if (!q) return std::unexpected(q.error());
      held.emplace(std::move(*q));
    }
    held->reset();
    return held->get();
  };
  // Bindings are cleared after each run because the blobs are bound without a copy, and the norms
  // they point to end with the loop's turn.
  auto run = [&](sqlite3_stmt* q) -> sqlite::SqlResult<void> {
    const int rc = sqlite3_step(q);
    sqlite3_reset(q);
    sqlite3_clear_bindings(q);
    if (rc != SQLITE_DONE) return std::unexpected(sqlite::error_from(db, rc));
    return {};
  };
  std::vector<uint8_t> fresh;
  const std::vector<uint8_t> zeros(row_bytes, 0);
  for (auto& [block, changes] : changes_) {
    auto stored = stored_norms(db_, norms_query, block);
    if (!stored) return std::unexpected(stored.error());
    std::vector<double> norms = *stored ? std::move(**stored) : std::vector<double>(kStoredBlockRows, 0.0);
    // Changes are taken in the order they were made, so the last one for a slot decides its norm.
    for (const Change& c : changes) norms[static_cast<size_t>(c.slot)] = c.norm;
    bool any = false;
    for (double n : norms) any |= n != 0;
    if (!*stored) {
      // Clearing slots of a block that is not stored writes no row at all.
      if (!any) continue;
      // A new block is written whole: its values in one blob, zeros in the slots without one.
      // When every slot is written from values that lie one after the other in slot order (the
      // new rows of a batch whose vectors came in one payload), the blob is bound where they lie.
      bool in_place = changes.size() == static_cast<size_t>(kStoredBlockRows) && changes[0].bytes;
      // With dim 4 the values of slot 3 must lie 48 bytes after those of slot 0; a gap, another
      // order or a kept slot sends the block through the buffer below.
      for (size_t i = 0; in_place && i < changes.size(); ++i)
        in_place = changes[i].slot == static_cast<int64_t>(i) && changes[i].bytes == changes[0].bytes + i * row_bytes;
      const uint8_t* blob = changes[0].bytes;
      if (!in_place) {
        // The buffer is shared by all new blocks, so it is zeroed each time to keep the previous
        // block's values out of empty slots.
        fresh.assign(block_bytes, 0);
        for (const Change& c : changes)
          if (c.bytes) std::memcpy(fresh.data() + static_cast<size_t>(c.slot) * row_bytes, c.bytes, row_bytes);
        blob = fresh.data();
      }
      auto q = prepared(insert_data, "INSERT INTO vector_data(block, vectors) VALUES (?1, ?2)");
      if (!q) return std::unexpected(q.error());
      sqlite3_bind_int64(*q, 1, block);
      sqlite3_bind_blob64(*q, 2, blob, block_bytes, SQLITE_STATIC);
      if (auto r = run(*q); !r) return r;
      q = prepared(insert_block, "INSERT INTO vector_blocks(block, version, norms) VALUES (?1, ?2, ?3)");
      if (!q) return std::unexpected(q.error());
      sqlite3_bind_int64(*q, 1, block);
      sqlite3_bind_int64(*q, 2, version);
      sqlite3_bind_blob(*q, 3, norms.data(), static_cast<int>(kNormBytes), SQLITE_STATIC);
      if (auto r = run(*q); !r) return r;
      continue;
    }
    if (!any) {
      // Every slot cleared: the block goes.
      for (auto [held, sql] : {std::pair{&remove_data, "DELETE FROM vector_data WHERE block = ?1"},
                               std::pair{&remove_block, "DELETE FROM vector_blocks WHERE block = ?1"}}) {
        auto q = prepared(*held, sql);
        if (!q) return std::unexpected(q.error());
        sqlite3_bind_int64(*q, 1, block);
        if (auto r = run(*q); !r) return r;
      }
      continue;
    }
    // A stored block: each written or cleared slot is written in place, on the pages it lies on.
    sqlite3_blob* blob = nullptr;
    for (const Change& c : changes) {
      // A kept vector changes just its norm: if a block has no other changes, its blob is not even
      // opened.
      if (!c.bytes && !c.clear) continue;
      if (!blob) {
        if (int rc = sqlite3_blob_open(db, "main", "vector_data", "vectors", block, 1, &blob); rc != SQLITE_OK) {
          auto error = sqlite::error_from(db, rc);
          if (blob) sqlite3_blob_close(blob);
          return std::unexpected(error);
        }
        if (sqlite3_blob_bytes(blob) != static_cast<int>(block_bytes)) {
          sqlite3_blob_close(blob);
          return std::unexpected(sqlite::layer_error("a stored vector has another size than the table's dimension"));
        }
      }
      // A cleared slot gets zeros, which keeps the rule that a slot without a vector holds zeros.
      const uint8_t* bytes = c.bytes ? c.bytes : zeros.data();
      if (int rc = sqlite3_blob_write(blob, bytes, static_cast<int>(row_bytes), static_cast<int>(c.slot * row_bytes));
          rc != SQLITE_OK) {
        auto error = sqlite::error_from(db, rc);
        sqlite3_blob_close(blob);
        return std::unexpected(error);
      }
    }
    if (blob) {
      // Closing can itself report a failed write, so its code counts; the handle is gone either
      // way.
      if (int rc = sqlite3_blob_close(blob); rc != SQLITE_OK) return std::unexpected(sqlite::error_from(db, rc));
    }
    auto q = prepared(update, "UPDATE vector_blocks SET version = ?2, norms = ?3 WHERE block = ?1");
    if (!q) return std::unexpected(q.error());
    sqlite3_bind_int64(*q, 1, block);
    sqlite3_bind_int64(*q, 2, version);
    sqlite3_bind_blob(*q, 3, norms.data(), static_cast<int>(kNormBytes), SQLITE_STATIC);
    if (auto r = run(*q); !r) return r;
  }
  changes_.clear();
  return {};
}

}  // namespace data::vector_store
