// Building a matrix from the one before it: only the blocks holding changed rows are
// copied, so a refresh after a small write costs a few blocks, not the whole table.
#include "vector_store/matrix.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "vector_store/row_codec.h"
#include "vector_store/thread_pool.h"
#include "vector_store/vector_blocks.h"

namespace data::vector_store {

namespace {
constexpr int kKeyColumnList[kKeyColumns] = {kSourceKind, kEmbeddingModel, kNovelId, kSection, kSourceWorkId};
static_assert(kKeyColumnList[kClusterSlot] == kNovelId);
}

std::optional<int> key_slot(int column) {
  for (int i = 0; i < kKeyColumns; ++i)
    if (kKeyColumnList[i] == column) return i;
  return std::nullopt;
}

uint32_t Dictionary::intern(std::string_view text) {
  std::lock_guard lock(mu_);
  // Found without a copy of the text: a load looks up a few values once per row.
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  return ids_.emplace(std::string(text), static_cast<uint32_t>(ids_.size() + 1)).first->second;
}

std::optional<uint32_t> Dictionary::find(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(text);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

struct Registry {
  std::mutex mu;  // held while a matrix is built, so lanes of one table never build it twice
  std::map<TableKey, std::weak_ptr<const Matrix>> newest;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

struct Change {
  int64_t row;
  double norm;
  std::vector<float> values;  // empty for a deletion
};

sqlite::SqlResult<std::shared_ptr<const Matrix>> build(sqlite::Connection& connection, const Matrix* base,
                                                       const TableKey& key, uint64_t version, uint32_t dim) {
  auto next = std::make_shared<Matrix>();
  next->key = key;
  next->version = version;
  next->dim = dim;
  if (base) {
    next->blocks = base->blocks;
    next->live_rows = base->live_rows;
    next->dictionary = base->dictionary;
  } else {
    next->dictionary = std::make_shared<Dictionary>();
  }
  const int64_t since = base ? static_cast<int64_t>(base->version) : INT64_MIN;

  // The blocks that change, each copied once, grown to the highest slot it needs.
  std::map<size_t, std::shared_ptr<MatrixBlock>> touched;
  auto block_for = [&](int64_t row, bool grow) -> MatrixBlock* {
    size_t b = static_cast<size_t>(row / kBlockRows);
    auto found = touched.find(b);
    if (found == touched.end()) {
      std::shared_ptr<MatrixBlock> copy;
      if (b < next->blocks.size() && next->blocks[b]) {
        copy = MatrixBlock::in_slot_order(*next->blocks[b], dim);
      } else {
        if (!grow) return nullptr;
        copy = std::make_shared<MatrixBlock>();
      }
      found = touched.emplace(b, std::move(copy)).first;
    }
    MatrixBlock* block = found->second.get();
    int64_t slot = row % kBlockRows;
    if (grow && slot >= block->rows) {
      int64_t rows = slot + 1;
      block->values.resize(static_cast<size_t>(rows) * dim);
      block->norms.resize(rows);
      block->live.resize(rows);
      for (auto& column : block->keys) column.resize(rows);
      block->rows = rows;
    }
    return slot < block->rows ? block : nullptr;
  };

  {
    auto q = connection.prepare("SELECT row FROM tombstones WHERE version > ?1");
    if (!q) return std::unexpected(q.error());
    if (auto bound = sqlite::bind_values(*q, {SqlValue(since)}); !bound) return std::unexpected(bound.error());
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      int64_t row = sqlite3_column_int64(q->get(), 0);
      if (!base || !base->is_live(row)) continue;
      MatrixBlock* block = block_for(row, false);
      if (block && block->live[row % kBlockRows]) {
        block->live[row % kBlockRows] = 0;
        --next->live_rows;
      }
    }
  }
  // The stored blocks changed since the base, with their norms; each matrix block is sized
  // once, to its last row with a vector, before any vector is copied.
  std::map<int64_t, std::vector<double>> changed;
  {
    auto c = connection.prepare(base ? "SELECT block, norms FROM vector_blocks INDEXED BY vector_blocks_version WHERE version > ?1"
                                     : "SELECT block, norms FROM vector_blocks NOT INDEXED WHERE version > ?1");
    if (!c) return std::unexpected(c.error());
    if (auto bound = sqlite::bind_values(*c, {SqlValue(since)}); !bound) return std::unexpected(bound.error());
    std::map<size_t, int64_t> last_slot;
    for (;;) {
      auto step = c->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      const int64_t stored = sqlite3_column_int64(c->get(), 0);
      auto norms = norms_from_blob(sqlite3_column_blob(c->get(), 1), sqlite3_column_bytes(c->get(), 1));
      if (stored < 0 || !norms) return std::unexpected(sqlite::layer_error("a stored block's norms have another size"));
      for (int64_t slot = kStoredBlockRows - 1; slot >= 0; --slot) {
        if ((*norms)[static_cast<size_t>(slot)] == 0) continue;
        const int64_t row = stored * kStoredBlockRows + slot;
        auto& last = last_slot[static_cast<size_t>(row / kBlockRows)];
        last = std::max(last, row % kBlockRows);
        break;
      }
      changed.emplace(stored, std::move(*norms));
    }
    for (const auto& [b, slot] : last_slot) (void)block_for(static_cast<int64_t>(b) * kBlockRows + slot, true);
  }
  {
    // The vector pages of every block this load writes are put in place first, by the pool.
    std::vector<std::pair<const float*, size_t>> buffers;
    for (const auto& [b, block] : touched) buffers.emplace_back(block->values.data(), block->values.size() * sizeof(float));
    if (buffers.size() > 1) pool::parallel_for(buffers.size(), [&](size_t i) { populate_pages(buffers[i].first, buffers[i].second); });
  }
  {
    // The key columns of the same rows (a row and its vector are always written together),
    // read before the vectors: a block new in this version then gets its clustered order
    // first, and each vector is copied once, straight to its place.
    std::string sql = "SELECT row";
    for (int column : kKeyColumnList) sql += ", " + std::string(column_name(column));
    sql += base ? " FROM chunks INDEXED BY chunks_version WHERE version > ?1" : " FROM chunks NOT INDEXED WHERE version > ?1";
    auto q = connection.prepare(sql);
    if (!q) return std::unexpected(q.error());
    if (auto bound = sqlite::bind_values(*q, {SqlValue(since)}); !bound) return std::unexpected(bound.error());
    struct Recent {
      std::string text;
      uint32_t id = 0;  // 0: none yet
    };
    std::array<Recent, kKeyColumns> recent_keys;
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      int64_t row = sqlite3_column_int64(q->get(), 0);
      MatrixBlock* block = row >= 0 ? block_for(row, false) : nullptr;
      if (!block) return std::unexpected(sqlite::layer_error("a stored row has no vector"));
      for (int i = 0; i < kKeyColumns; ++i) {
        const unsigned char* text = sqlite3_column_text(q->get(), i + 1);
        if (!text) {
          block->keys[i][row % kBlockRows] = 0;
          continue;
        }
        const std::string_view value(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(q->get(), i + 1)));
        // Neighbouring rows mostly repeat a column's value: those skip the dictionary's lock.
        Recent& recent = recent_keys[i];
        if (recent.id == 0 || value != recent.text) {
          recent.text.assign(value);
          recent.id = next->dictionary->intern(value);
        }
        block->keys[i][row % kBlockRows] = recent.id;
      }
    }
  }
  // The clustered order of every block new in this version (the others are in slot order
  // now and get theirs after their vectors).
  struct Placement {
    std::vector<uint16_t> order;        // slot by position
    std::vector<uint16_t> position_of;  // position by slot
  };
  std::map<size_t, Placement> placed;
  for (auto& [b, block] : touched) {
    if (b < next->blocks.size() && next->blocks[b]) continue;
    Placement p{block->cluster_order(), {}};
    p.position_of.resize(p.order.size());
    for (size_t at = 0; at < p.order.size(); ++at) p.position_of[p.order[at]] = static_cast<uint16_t>(at);
    placed.emplace(b, std::move(p));
  }
  {
    // Each changed block's vectors are read slot by slot straight to their places, through
    // one blob handle moved from block to block (no copy of the whole block's blob first).
    sqlite3_blob* blob = nullptr;
    struct Closer {
      sqlite3_blob*& blob;
      ~Closer() {
        if (blob) sqlite3_blob_close(blob);
      }
    } closer{blob};
    const int row_bytes = static_cast<int>(dim * sizeof(float));
    size_t order_block = SIZE_MAX;
    const Placement* placement = nullptr;
    for (const auto& [stored, norms] : changed) {
      const int rc = blob ? sqlite3_blob_reopen(blob, stored)
                          : sqlite3_blob_open(connection.get(), "main", "vector_data", "vectors", stored, 0, &blob);
      if (rc != SQLITE_OK) return std::unexpected(sqlite::error_from(connection.get(), rc));
      if (sqlite3_blob_bytes(blob) != row_bytes * static_cast<int>(kStoredBlockRows))
        return std::unexpected(sqlite::layer_error("a stored vector has another size than the table's dimension"));
      for (int64_t s = 0; s < kStoredBlockRows; ++s) {
        const double norm = norms[static_cast<size_t>(s)];
        if (norm == 0) continue;
        const int64_t row = stored * kStoredBlockRows + s;
        MatrixBlock* block = block_for(row, true);
        int64_t slot = row % kBlockRows;
        if (const size_t b = static_cast<size_t>(row / kBlockRows); b != order_block) {
          order_block = b;
          const auto found = placed.find(b);
          placement = found == placed.end() ? nullptr : &found->second;
        }
        // The position of the slot: where the clustered order puts it in a new block.
        const size_t at = placement ? placement->position_of[static_cast<size_t>(slot)] : static_cast<size_t>(slot);
        if (int r = sqlite3_blob_read(blob, block->values.data() + at * dim, row_bytes, static_cast<int>(s) * row_bytes);
            r != SQLITE_OK)
          return std::unexpected(sqlite::error_from(connection.get(), r));
        block->norms[slot] = norm;
        if (!block->live[slot]) {
          block->live[slot] = 1;
          ++next->live_rows;
        }
      }
    }
  }
  for (auto& [b, block] : touched) {
    const auto found = placed.find(b);
    if (found != placed.end()) block->cluster(dim, std::move(found->second.order), true);
    else block->cluster(dim, block->cluster_order(), false);
    offer_huge_pages(block->values.data(), block->values.size() * sizeof(float));
    if (next->blocks.size() <= b) next->blocks.resize(b + 1);
    next->blocks[b] = std::move(block);
  }
  for (size_t b = 0; b < next->blocks.size(); ++b) {
    const MatrixBlock* block = next->blocks[b].get();
    if (!block) continue;
    for (const KeyCount& held : block->key_counts[kClusterSlot]) {
      const auto [first, last] = block->cluster_positions(held.id);
      next->cluster_runs.push_back({held.id, static_cast<uint32_t>(b), static_cast<uint16_t>(first),
                                    static_cast<uint16_t>(last), held.rows});
    }
  }
  std::sort(next->cluster_runs.begin(), next->cluster_runs.end(), [](const ClusterRun& a, const ClusterRun& b) {
    return a.id != b.id ? a.id < b.id : a.block < b.block;
  });
  return std::shared_ptr<const Matrix>(std::move(next));
}

}  // namespace

size_t MatrixBlock::rows_holding(int slot, uint32_t id) const {
  const auto& counts = key_counts[static_cast<size_t>(slot)];
  auto it = std::lower_bound(counts.begin(), counts.end(), id, [](const KeyCount& c, uint32_t v) { return c.id < v; });
  return it != counts.end() && it->id == id ? it->rows : 0;
}

std::pair<int64_t, int64_t> MatrixBlock::cluster_positions(uint32_t id) const {
  const auto& by = keys[kClusterSlot];
  auto [first, last] = std::equal_range(by.begin(), by.end(), id);
  return {first - by.begin(), last - by.begin()};
}

std::shared_ptr<MatrixBlock> MatrixBlock::in_slot_order(const MatrixBlock& block, uint32_t dim) {
  auto copy = std::make_shared<MatrixBlock>();
  copy->rows = block.rows;
  const size_t n = static_cast<size_t>(block.rows);
  copy->values.resize(n * dim);
  copy->norms.resize(n);
  copy->live.resize(n);
  for (auto& column : copy->keys) column.resize(n);
  for (size_t s = 0; s < n; ++s) {
    const size_t p = block.position_of[s];
    std::memcpy(copy->values.data() + s * dim, block.values.data() + p * dim, dim * sizeof(float));
    copy->norms[s] = block.norms[p];
    copy->live[s] = block.live[p];
    for (size_t k = 0; k < kKeyColumns; ++k) copy->keys[k][s] = block.keys[k][p];
  }
  return copy;
}

std::vector<uint16_t> MatrixBlock::cluster_order() const {
  const size_t n = static_cast<size_t>(rows);
  std::vector<uint16_t> order(n);
  for (size_t s = 0; s < n; ++s) order[s] = static_cast<uint16_t>(s);
  const std::vector<uint32_t>& by = keys[kClusterSlot];
  std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) { return by[a] < by[b]; });
  return order;
}

void MatrixBlock::cluster(uint32_t dim, std::vector<uint16_t> order, bool values_placed) {
  const size_t n = static_cast<size_t>(rows);
  // The vectors move in place, one cycle of the permutation at a time through one spare
  // row: a second buffer of the block would cost fresh pages on every load and refresh.
  std::vector<float> spare(values_placed ? 0 : dim);
  std::vector<uint8_t> placed(values_placed ? 0 : n);
  for (size_t start = 0; !values_placed && start < n; ++start) {
    if (placed[start] || order[start] == start) continue;
    std::memcpy(spare.data(), values.data() + start * dim, dim * sizeof(float));
    size_t p = start;
    for (;;) {
      placed[p] = 1;
      const size_t from = order[p];
      if (from == start) {
        std::memcpy(values.data() + p * dim, spare.data(), dim * sizeof(float));
        break;
      }
      std::memcpy(values.data() + p * dim, values.data() + from * dim, dim * sizeof(float));
      p = from;
    }
  }
  std::vector<double> moved_norms(n);
  std::vector<uint8_t> moved_live(n);
  for (size_t p = 0; p < n; ++p) {
    moved_norms[p] = norms[order[p]];
    moved_live[p] = live[order[p]];
  }
  norms = std::move(moved_norms);
  live = std::move(moved_live);
  for (auto& column : keys) {
    std::vector<uint32_t> moved_keys(n);
    for (size_t p = 0; p < n; ++p) moved_keys[p] = column[order[p]];
    column = std::move(moved_keys);
  }
  position_of.assign(n, 0);
  for (size_t p = 0; p < n; ++p) position_of[order[p]] = static_cast<uint16_t>(p);
  slot_of = std::move(order);
  count_keys();
}

void MatrixBlock::count_keys() {
  live_count = 0;
  for (int64_t s = 0; s < rows; ++s) live_count += live[s] != 0;
  for (size_t k = 0; k < kKeyColumns; ++k) {
    std::vector<uint32_t> held;
    held.reserve(live_count);
    for (int64_t s = 0; s < rows; ++s)
      if (live[s]) held.push_back(keys[k][s]);
    std::sort(held.begin(), held.end());
    auto& counts = key_counts[k];
    counts.clear();
    for (size_t i = 0; i < held.size();) {
      size_t j = i;
      while (j < held.size() && held[j] == held[i]) ++j;
      counts.push_back({held[i], static_cast<uint32_t>(j - i)});
      i = j;
    }
  }
}

std::pair<const ClusterRun*, const ClusterRun*> Matrix::runs_of(uint32_t id) const {
  const ClusterRun* begin = cluster_runs.data();
  const ClusterRun* end = begin + cluster_runs.size();
  const ClusterRun* first = std::lower_bound(begin, end, id, [](const ClusterRun& r, uint32_t v) { return r.id < v; });
  const ClusterRun* last = std::upper_bound(first, end, id, [](uint32_t v, const ClusterRun& r) { return v < r.id; });
  return {first, last};
}

std::vector<int64_t> Matrix::live_row_numbers() const {
  std::vector<int64_t> rows;
  rows.reserve(live_rows);
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b]) continue;
    for (int64_t s = 0; s < blocks[b]->rows; ++s)
      if (blocks[b]->live[blocks[b]->position_of[s]]) rows.push_back(static_cast<int64_t>(b) * kBlockRows + s);
  }
  return rows;
}

sqlite::SqlResult<std::shared_ptr<const Matrix>> acquire_matrix(sqlite::Connection& connection, const TableKey& key,
                                                                uint64_t version, uint32_t dim) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::shared_ptr<const Matrix> newest = r.newest[key].lock();
  if (newest && newest->dim != dim) newest.reset();
  if (newest && newest->version > version) return std::shared_ptr<const Matrix>();
  if (newest && newest->version == version) return newest;
  auto built = build(connection, newest.get(), key, version, dim);
  if (!built) return std::unexpected(built.error());
  r.newest[key] = *built;
  return *built;
}

}  // namespace data::vector_store
