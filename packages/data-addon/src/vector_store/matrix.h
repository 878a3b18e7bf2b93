// The vectors of one table version as one read-only matrix shared by every connection of the
// process. Rows sit at their row number: block r / 1024, slot r % 1024. A newer version is
// made from the one before by reading only the rows written after it and the tombstones of
// the rows deleted after it; blocks that did not change are shared, not copied.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The filter columns of few distinct values, kept beside the vectors as numbers so that a
// filter on them selects its rows without a query: source_kind, embedding_model, novel_id,
// section, source_work_id. (Filters on id or source_id, which have as many values as rows,
// select through SQL.)
inline constexpr int kKeyColumns = 5;
using RowKeys = std::array<uint32_t, kKeyColumns>;
// The key slot of a row-codec column, none for a column not kept.
std::optional<int> key_slot(int column);

// Texts of the key columns as numbers, 0 standing for null. Only grows; shared by every
// version of one table.
class Dictionary {
 public:
  uint32_t intern(std::string_view text);
  std::optional<uint32_t> find(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t> ids_;
};

struct MatrixBlock {
  int64_t rows = 0;             // slots allocated
  std::vector<float> values;    // rows * dim
  std::vector<double> norms;    // rows
  std::vector<uint8_t> live;    // rows; 0 for a hole
  std::vector<RowKeys> keys;    // rows
};

struct Matrix {
  TableKey key;
  uint64_t version = 0;
  uint32_t dim = 0;
  size_t live_rows = 0;
  std::vector<std::shared_ptr<const MatrixBlock>> blocks;
  std::shared_ptr<Dictionary> dictionary;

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
  const RowKeys& keys(int64_t row) const { return blocks[static_cast<size_t>(row / kBlockRows)]->keys[row % kBlockRows]; }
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
