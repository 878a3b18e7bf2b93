// The vectors of one table version as one read-only matrix shared by every connection of the
// process. Rows sit at their row number: block r / 1024, slot r % 1024. A newer version is
// made from the one before by reading only the rows written after it and the tombstones of
// the rows deleted after it; blocks that did not change are shared, not copied.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::vector_store {

// A table folder (device, inode) and the creation stamp of the database in it, so that a
// folder number reused by a recreated table never names the old table's vectors.
struct TableKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t created = 0;
  auto operator<=>(const TableKey&) const = default;
};

inline constexpr int64_t kBlockRows = 1024;

struct MatrixBlock {
  int64_t rows = 0;             // slots allocated
  std::vector<float> values;    // rows * dim
  std::vector<double> norms;    // rows
  std::vector<uint8_t> live;    // rows; 0 for a hole
};

struct Matrix {
  TableKey key;
  uint64_t version = 0;
  uint32_t dim = 0;
  size_t live_rows = 0;
  std::vector<std::shared_ptr<const MatrixBlock>> blocks;

  bool is_live(int64_t row) const {
    size_t b = static_cast<size_t>(row / kBlockRows);
    int64_t s = row % kBlockRows;
    return row >= 0 && b < blocks.size() && blocks[b] && s < blocks[b]->rows && blocks[b]->live[s];
  }
  const float* values(int64_t row) const {
    const auto& block = *blocks[static_cast<size_t>(row / kBlockRows)];
    return block.values.data() + static_cast<size_t>(row % kBlockRows) * dim;
  }
  double norm(int64_t row) const { return blocks[static_cast<size_t>(row / kBlockRows)]->norms[row % kBlockRows]; }
  // Every live row number in ascending order.
  std::vector<int64_t> live_row_numbers() const;
};

// The matrix of `version` of the table `key`, read inside the caller's open read transaction
// on `connection` (which sees exactly that version). Null when the process already holds a
// newer version than the transaction sees: the caller starts a new transaction and asks
// again. Failures are SQLite's.
sqlite::SqlResult<std::shared_ptr<const Matrix>> acquire_matrix(sqlite::Connection& connection, const TableKey& key,
                                                                uint64_t version, uint32_t dim);

}  // namespace data::vector_store
