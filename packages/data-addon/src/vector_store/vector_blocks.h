// The vectors of a table, stored 64 rows to a block: row r lies in block r / 64, slot r % 64.
// One vector per row on 16 KiB pages left a quarter of every page empty (three 4 KiB vectors
// to a page); a block's vectors are one blob of 64 * dim float32 values, which fills its
// overflow pages whole. Two tables hold a block:
//   vector_blocks(block, version, norms)  the version that last changed the block and the
//                                        norm of each slot (64 float64; 0 for a slot without
//                                        a vector: a stored vector is never all zeros)
//   vector_data(block, vectors)          the values, slot after slot, zeros where no vector
// apart, so that setting a block's version or a norm never rewrites its values, and a slot is
// read or written in place through incremental blob I/O without the rest of the blob.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sqlite/sqlite.h"

namespace data::vector_store {

inline constexpr int64_t kStoredBlockRows = 64;

// The tables and index of the block layout.
const char* vector_blocks_schema_sql();

// A block's norms from its stored blob; none when the blob has another size.
std::optional<std::vector<double>> norms_from_blob(const void* data, int bytes);

// Reads the vectors of single rows, block by block; the last block's norms and blob handle are
// kept for the next row (rows read in row order open each block once). Lives inside one
// transaction and is closed before the connection writes to the blocks it read.
class SlotReader {
 public:
  SlotReader(sqlite::Connection& db, uint32_t dim) : db_(db), dim_(dim) {}
  SlotReader(const SlotReader&) = delete;
  SlotReader& operator=(const SlotReader&) = delete;
  ~SlotReader() { close(); }

  // The vector bytes of the row, none when it has none.
  sqlite::SqlResult<std::optional<SqlBlob>> read(int64_t row);
  void close();

 private:
  sqlite::SqlResult<void> load(int64_t block);
  sqlite::Connection& db_;
  uint32_t dim_;
  int64_t block_ = -1;
  std::vector<double> norms_;  // empty: no such block
  sqlite3_blob* blob_ = nullptr;
  std::optional<sqlite::Statement> norms_query_;
};

// The slot changes of one write, applied block by block once every row is known: a vector
// written, a stored vector kept (its norm set again) or a slot cleared (zeros, norm 0). A
// block whose slots all end cleared is removed; a new block is inserted whole.
class BlockWriter {
 public:
  BlockWriter(sqlite::Connection& db, uint32_t dim) : db_(db), dim_(dim) {}
  void write(int64_t row, const uint8_t* bytes, double norm) { changes_[row / kStoredBlockRows].push_back({row % kStoredBlockRows, bytes, norm, false}); }
  void keep(int64_t row, double norm) { changes_[row / kStoredBlockRows].push_back({row % kStoredBlockRows, nullptr, norm, false}); }
  void clear(int64_t row) { changes_[row / kStoredBlockRows].push_back({row % kStoredBlockRows, nullptr, 0.0, true}); }
  bool empty() const { return changes_.empty(); }
  // Applies the changes with `version` as the changed blocks' version; the changes are then
  // forgotten.
  sqlite::SqlResult<void> apply(int64_t version);

 private:
  struct Change {
    int64_t slot;
    const uint8_t* bytes;  // the values to write, null to keep or clear
    double norm;
    bool clear;
  };
  sqlite::Connection& db_;
  uint32_t dim_;
  std::map<int64_t, std::vector<Change>> changes_;
};

}  // namespace data::vector_store
