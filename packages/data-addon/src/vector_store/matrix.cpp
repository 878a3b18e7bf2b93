// Building a matrix from the one before it: only the blocks holding changed rows are
// copied, so a refresh after a small write costs a few blocks, not the whole table.
#include "vector_store/matrix.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <unordered_map>

#include "base/failpoint.h"
#include "store/sqlite_folder_vfs.h"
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

// ---- The first load: ranges of matrix blocks read at once, each on a connection of its own ----
//
// A first load reads every row of the table, and one connection reads its pages one after
// another: the key columns of 300,000 rows and 1.2 GB of vectors took most of a fresh
// process's first search. The table is cut into ranges of whole matrix blocks, each read on a
// pool thread by a read-only connection of its own. A range's connection counts only when its
// transaction sees the same table at the same version as the caller's (every write raises
// the version in the transaction that writes, so an equal version holds the same rows);
// otherwise, or when it cannot be opened, the caller's connection reads that range after the
// others. The keys are read first, in every range, and given their dictionary numbers in
// range order: a text's number is then the one a load reading the rows in order gives it, so
// the blocks come out in the same order whatever the threads did.

// Fewer matrix blocks than this per range are read by the caller's connection alone.
constexpr size_t kRangeBlocksMin = 2;
// Past this many connections a load took no less time: it waits on memory by then.
constexpr size_t kRangesMax = 8;

// A key text looked up by a view of it, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct RangeLoad {
  // Matrix blocks [first, last); the first range also takes anything below and the last
  // anything above, so that a stray row or block is met and refused as by a load in one go.
  int64_t first = 0;
  int64_t last = 0;
  bool open_below = false;
  bool open_above = false;
  std::optional<sqlite::Connection> own;  // none: the caller's connection reads the range
  std::optional<sqlite::Transaction> tx;
  sqlite::Connection* db = nullptr;
  std::map<int64_t, std::vector<double>> norms;  // by stored block
  std::map<size_t, std::shared_ptr<MatrixBlock>> blocks;
  // The key texts in order of first appearance, numbered from 1 in the block keys until
  // to_global gives their dictionary numbers (0 stays null).
  std::vector<std::string> seen;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> local;
  std::vector<uint32_t> to_global;
  size_t live = 0;
  std::optional<sqlite::Error> error;
};

int64_t stored_bound(int64_t block, bool open, int64_t none) {
  return open ? none : block * (kBlockRows / kStoredBlockRows);
}

// Opens the range's own connection and its read transaction; false when the caller's
// connection has to read the range instead.
bool open_range(RangeLoad& r, const char* filename, const TableKey& key, uint64_t version) {
  auto db = sqlite::Connection::open(filename, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                     sqlite::folder_vfs::kName);
  if (!db || !db->set_busy_timeout(5000)) return false;
  r.own.emplace(std::move(*db));
  auto tx = sqlite::Transaction::begin(*r.own, sqlite::Transaction::Mode::Deferred);
  if (!tx) return false;
  r.tx.emplace(std::move(*tx));
  auto q = r.own->prepare("SELECT version, created FROM meta");
  if (!q) return false;
  auto step = q->step();
  if (!step || !*step || static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0)) != version ||
      sqlite3_column_int64(q->get(), 1) != key.created)
    return false;
  r.db = &*r.own;
  return true;
}

void close_range(RangeLoad& r) {
  if (r.tx) (void)r.tx->commit();  // a read transaction: nothing to lose
  r.tx.reset();
  r.own.reset();
  r.db = nullptr;
}

// Where a block's clustered order puts each of its slots.
struct Placement {
  std::vector<uint16_t> order;        // slot by position
  std::vector<uint16_t> position_of;  // position by slot
  explicit Placement(std::vector<uint16_t> slots) : order(std::move(slots)), position_of(order.size()) {
    for (size_t at = 0; at < order.size(); ++at) position_of[order[at]] = static_cast<uint16_t>(at);
  }
};

// The stored blocks' vectors, read straight to their places through one blob handle moved
// from block to block (no copy of a whole block's blob first).
class StoredVectors {
 public:
  StoredVectors(sqlite::Connection& db, uint32_t dim) : db_(db), row_bytes_(static_cast<int>(dim * sizeof(float))) {}
  ~StoredVectors() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  StoredVectors(const StoredVectors&) = delete;
  StoredVectors& operator=(const StoredVectors&) = delete;

  sqlite::SqlResult<void> open(int64_t stored) {
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, stored)
                         : sqlite3_blob_open(db_.get(), "main", "vector_data", "vectors", stored, 0, &blob_);
    if (rc != SQLITE_OK) return std::unexpected(sqlite::error_from(db_.get(), rc));
    if (sqlite3_blob_bytes(blob_) != row_bytes_ * static_cast<int>(kStoredBlockRows))
      return std::unexpected(sqlite::layer_error("a stored vector has another size than the table's dimension"));
    return {};
  }
  // Slots [slot, slot + count) of the open block, to `to`.
  sqlite::SqlResult<void> read(float* to, int64_t slot, int64_t count) {
    if (int rc = sqlite3_blob_read(blob_, to, static_cast<int>(count) * row_bytes_, static_cast<int>(slot) * row_bytes_);
        rc != SQLITE_OK)
      return std::unexpected(sqlite::error_from(db_.get(), rc));
    return {};
  }

 private:
  sqlite::Connection& db_;
  const int row_bytes_;
  sqlite3_blob* blob_ = nullptr;
};

// Steps a query of (block, norms) rows: each stored block's norms into `norms`, and for each
// matrix block the last row a vector of these blocks fills (a zero norm is an empty slot).
sqlite::SqlResult<void> read_stored_norms(sqlite::Statement& c, std::map<int64_t, std::vector<double>>& norms,
                                          std::map<size_t, int64_t>& last_slot) {
  for (;;) {
    auto step = c.step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
    const int64_t stored = sqlite3_column_int64(c.get(), 0);
    auto read = norms_from_blob(sqlite3_column_blob(c.get(), 1), sqlite3_column_bytes(c.get(), 1));
    if (stored < 0 || !read) return std::unexpected(sqlite::layer_error("a stored block's norms have another size"));
    for (int64_t slot = kStoredBlockRows - 1; slot >= 0; --slot) {
      if ((*read)[static_cast<size_t>(slot)] == 0) continue;
      const int64_t row = stored * kStoredBlockRows + slot;
      auto& last = last_slot[static_cast<size_t>(row / kBlockRows)];
      last = std::max(last, row % kBlockRows);
      break;
    }
    norms.emplace(stored, std::move(*read));
  }
}

// The norms and key columns of a range; its blocks sized, their keys in local numbers.
sqlite::SqlResult<void> read_range_keys(RangeLoad& r, uint32_t dim) {
  sqlite::Connection& db = *r.db;
  {
    auto c = db.prepare("SELECT block, norms FROM vector_blocks WHERE block >= ?1 AND block < ?2");
    if (!c) return std::unexpected(c.error());
    if (auto bound = sqlite::bind_values(*c, {SqlValue(stored_bound(r.first, r.open_below, INT64_MIN)),
                                              SqlValue(stored_bound(r.last, r.open_above, INT64_MAX))});
        !bound)
      return std::unexpected(bound.error());
    std::map<size_t, int64_t> last_slot;
    if (auto read = read_stored_norms(*c, r.norms, last_slot); !read) return std::unexpected(read.error());
    for (const auto& [b, slot] : last_slot) {
      auto block = std::make_shared<MatrixBlock>();
      block->rows = slot + 1;
      block->values.resize(static_cast<size_t>(block->rows) * dim);
      block->norms.resize(static_cast<size_t>(block->rows));
      block->live.resize(static_cast<size_t>(block->rows));
      for (auto& column : block->keys) column.resize(static_cast<size_t>(block->rows));
      r.blocks.emplace(b, std::move(block));
    }
  }
  std::string sql = "SELECT row";
  for (int column : kKeyColumnList) sql += ", " + std::string(column_name(column));
  sql += " FROM chunks WHERE row >= ?1 AND row < ?2";
  auto q = db.prepare(sql);
  if (!q) return std::unexpected(q.error());
  if (auto bound = sqlite::bind_values(*q, {SqlValue(r.open_below ? INT64_MIN : r.first * kBlockRows),
                                            SqlValue(r.open_above ? INT64_MAX : r.last * kBlockRows)});
      !bound)
    return std::unexpected(bound.error());
  struct Recent {
    std::string text;
    uint32_t id = 0;  // 0: none yet
  };
  std::array<Recent, kKeyColumns> recent_keys;
  MatrixBlock* block = nullptr;
  int64_t block_number = -1;
  for (;;) {
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    const int64_t row = sqlite3_column_int64(q->get(), 0);
    if (row < 0) return std::unexpected(sqlite::layer_error("a stored row has no vector"));
    if (row / kBlockRows != block_number) {
      block_number = row / kBlockRows;
      const auto found = r.blocks.find(static_cast<size_t>(block_number));
      block = found == r.blocks.end() ? nullptr : found->second.get();
    }
    const int64_t slot = row % kBlockRows;
    if (!block || slot >= block->rows) return std::unexpected(sqlite::layer_error("a stored row has no vector"));
    for (int i = 0; i < kKeyColumns; ++i) {
      const unsigned char* text = sqlite3_column_text(q->get(), i + 1);
      if (!text) {
        block->keys[i][static_cast<size_t>(slot)] = 0;
        continue;
      }
      const std::string_view value(reinterpret_cast<const char*>(text),
                                   static_cast<size_t>(sqlite3_column_bytes(q->get(), i + 1)));
      // Neighbouring rows mostly repeat a column's value: those skip the lookup.
      Recent& recent = recent_keys[static_cast<size_t>(i)];
      if (recent.id == 0 || value != recent.text) {
        recent.text.assign(value);
        auto [at, inserted] = r.local.try_emplace(recent.text, static_cast<uint32_t>(r.seen.size() + 1));
        if (inserted) r.seen.push_back(recent.text);
        recent.id = at->second;
      }
      block->keys[i][static_cast<size_t>(slot)] = recent.id;
    }
  }
  return {};
}

// The vectors of a range, each stored block read in runs of slots whose places in the
// clustered block follow each other: one read a run, not one a slot.
sqlite::SqlResult<void> read_range_vectors(RangeLoad& r, uint32_t dim) {
  sqlite::Connection& db = *r.db;
  std::map<size_t, Placement> placed;
  for (auto& [b, block] : r.blocks) {
    for (auto& column : block->keys)
      for (uint32_t& id : column) id = r.to_global[id];
    placed.emplace(b, Placement(block->cluster_order()));
  }
  StoredVectors vectors(db, dim);
  size_t current = SIZE_MAX;
  MatrixBlock* block = nullptr;
  const Placement* placement = nullptr;
  for (const auto& [stored, norms] : r.norms) {
    if (auto opened = vectors.open(stored); !opened) return std::unexpected(opened.error());
    const size_t b = static_cast<size_t>(stored * kStoredBlockRows / kBlockRows);
    if (b != current) {
      current = b;
      const auto found = r.blocks.find(b);
      block = found == r.blocks.end() ? nullptr : found->second.get();
      placement = block ? &placed.at(b) : nullptr;
      // The block's pages put in place just before it is written, while they are in the cache.
      if (block) populate_pages(block->values.data(), block->values.size() * sizeof(float));
    }
    if (!block) continue;  // a block whose slots have no vector
    for (int64_t s = 0; s < kStoredBlockRows;) {
      if (norms[static_cast<size_t>(s)] == 0) {
        ++s;
        continue;
      }
      const int64_t slot = (stored * kStoredBlockRows + s) % kBlockRows;
      const size_t at = placement->position_of[static_cast<size_t>(slot)];
      int64_t end = s + 1;
      while (end < kStoredBlockRows && norms[static_cast<size_t>(end)] != 0 &&
             placement->position_of[static_cast<size_t>(slot + (end - s))] == at + static_cast<size_t>(end - s))
        ++end;
      if (auto read = vectors.read(block->values.data() + at * dim, s, end - s); !read)
        return std::unexpected(read.error());
      for (int64_t k = s; k < end; ++k) {
        block->norms[static_cast<size_t>(slot + (k - s))] = norms[static_cast<size_t>(k)];
        block->live[static_cast<size_t>(slot + (k - s))] = 1;
      }
      r.live += static_cast<size_t>(end - s);
      s = end;
    }
  }
  for (auto& [b, block] : r.blocks) {
    block->cluster(dim, std::move(placed.at(b).order), true);
    offer_huge_pages(block->values.data(), block->values.size() * sizeof(float));
  }
  return {};
}

// The whole table read in ranges (see above); none when it is too small to be worth cutting,
// and the caller loads it in one go.
std::optional<sqlite::SqlResult<void>> load_in_ranges(sqlite::Connection& connection, Matrix& next,
                                                      const TableKey& key, uint64_t version, uint32_t dim) {
  const size_t threads = std::min(pool::width(), kRangesMax);
  if (threads < 2) return std::nullopt;
  auto highest = [&](const char* sql) -> sqlite::SqlResult<int64_t> {
    auto q = connection.prepare(sql);
    if (!q) return std::unexpected(q.error());
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    return *step ? sqlite3_column_int64(q->get(), 0) : int64_t{-1};
  };
  auto top_block = highest("SELECT max(block) FROM vector_blocks");
  if (!top_block) return sqlite::SqlResult<void>(std::unexpected(top_block.error()));
  auto top_row = highest("SELECT max(row) FROM chunks");
  if (!top_row) return sqlite::SqlResult<void>(std::unexpected(top_row.error()));
  const int64_t blocks = std::max(*top_block * kStoredBlockRows / kBlockRows, *top_row / kBlockRows) + 1;
  const size_t count = std::min(threads, static_cast<size_t>(std::max<int64_t>(blocks, 0)) / kRangeBlocksMin);
  if (count < 2) return std::nullopt;

  std::vector<RangeLoad> ranges(count);
  for (size_t i = 0; i < count; ++i) {
    ranges[i].first = blocks * static_cast<int64_t>(i) / static_cast<int64_t>(count);
    ranges[i].last = blocks * static_cast<int64_t>(i + 1) / static_cast<int64_t>(count);
    ranges[i].open_below = i == 0;
    ranges[i].open_above = i + 1 == count;
  }
  FABLEWICK_FAILPOINT("vector_store.load.ranges");
  const char* filename = sqlite3_db_filename(connection.get(), "main");
  // Every range's own connection is closed before this returns, whatever happened.
  struct Closer {
    std::vector<RangeLoad>& ranges;
    ~Closer() {
      for (RangeLoad& r : ranges) close_range(r);
    }
  } closer{ranges};
  // A step on every range with a connection of its own, at once, then on the caller's
  // connection for each range without one; the first range's error, if any.
  auto run = [&](auto&& step) -> std::optional<sqlite::Error> {
    pool::parallel_for(ranges.size(), [&](size_t i) {
      RangeLoad& r = ranges[i];
      if (r.db && !r.error)
        if (auto done = step(r); !done) r.error = done.error();
    });
    for (RangeLoad& r : ranges)
      if (!r.db && !r.error) {
        r.db = &connection;
        if (auto done = step(r); !done) r.error = done.error();
        r.db = nullptr;
      }
    for (const RangeLoad& r : ranges)
      if (r.error) return r.error;
    return std::nullopt;
  };
  pool::parallel_for(ranges.size(), [&](size_t i) {
    if (!filename || !*filename || !open_range(ranges[i], filename, key, version)) close_range(ranges[i]);
  });
  if (auto e = run([dim](RangeLoad& r) { return read_range_keys(r, dim); }))
    return sqlite::SqlResult<void>(std::unexpected(*e));
  for (RangeLoad& r : ranges) {
    r.to_global.assign(r.seen.size() + 1, 0);
    for (size_t i = 0; i < r.seen.size(); ++i) r.to_global[i + 1] = next.dictionary->intern(r.seen[i]);
  }
  if (auto e = run([dim](RangeLoad& r) { return read_range_vectors(r, dim); }))
    return sqlite::SqlResult<void>(std::unexpected(*e));
  for (RangeLoad& r : ranges) {
    for (auto& [b, block] : r.blocks) {
      if (next.blocks.size() <= b) next.blocks.resize(b + 1);
      next.blocks[b] = std::move(block);
    }
    next.live_rows += r.live;
  }
  return sqlite::SqlResult<void>();
}

// Every block's runs of the cluster values, sorted by value, then block.
void list_cluster_runs(Matrix& next) {
  for (size_t b = 0; b < next.blocks.size(); ++b) {
    const MatrixBlock* block = next.blocks[b].get();
    if (!block) continue;
    for (const KeyCount& held : block->key_counts[kClusterSlot]) {
      const auto [first, last] = block->cluster_positions(held.id);
      next.cluster_runs.push_back({held.id, static_cast<uint32_t>(b), static_cast<uint16_t>(first),
                                   static_cast<uint16_t>(last), held.rows});
    }
  }
  std::sort(next.cluster_runs.begin(), next.cluster_runs.end(), [](const ClusterRun& a, const ClusterRun& b) {
    return a.id != b.id ? a.id < b.id : a.block < b.block;
  });
}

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
  if (!base) {
    if (auto whole = load_in_ranges(connection, *next, key, version, dim)) {
      if (!*whole) return std::unexpected(whole->error());
      list_cluster_runs(*next);
      return std::shared_ptr<const Matrix>(std::move(next));
    }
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
    if (auto read = read_stored_norms(*c, changed, last_slot); !read) return std::unexpected(read.error());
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
  std::map<size_t, Placement> placed;
  for (auto& [b, block] : touched) {
    if (b < next->blocks.size() && next->blocks[b]) continue;
    placed.emplace(b, Placement(block->cluster_order()));
  }
  {
    // Each changed block's vectors are read slot by slot straight to their places.
    StoredVectors vectors(connection, dim);
    size_t order_block = SIZE_MAX;
    const Placement* placement = nullptr;
    for (const auto& [stored, norms] : changed) {
      if (auto opened = vectors.open(stored); !opened) return std::unexpected(opened.error());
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
        if (auto read = vectors.read(block->values.data() + at * dim, s, 1); !read) return std::unexpected(read.error());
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
  list_cluster_runs(*next);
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
