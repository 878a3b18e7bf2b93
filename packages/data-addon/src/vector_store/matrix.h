// The vectors of one table version as one read-only matrix shared by every connection of the
// process. Rows sit at their row number: block r / 1024, slot r % 1024 (inside a block they
// are stored in order of novel, see MatrixBlock). A newer version is
// made from the one before by reading only the rows written after it and the tombstones of
// the rows deleted after it; blocks that did not change are shared, not copied.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <new>
#include <compare>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
// The key slot the rows of a block are clustered by (novel_id).
inline constexpr int kClusterSlot = 2;

// Texts of the key columns as numbers, 0 standing for null. Only grows; shared by every
// version of one table.
class Dictionary {
 public:
  uint32_t intern(std::string_view text);
  std::optional<uint32_t> find(std::string_view text) const;

 private:
  // Looked up by a view of the text, without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

// Storage for the vectors of a block: aligned to 64 bytes, so that a row of a dimension that
// is a multiple of 16 fills whole cache lines; and, from 2 MiB on, aligned to 2 MiB, so that
// once offered as huge pages (offer_huge_pages, after the block is filled) rows read far
// apart (a filtered search) cost no page walk each and no page boundary cuts a row.
//
// The storage is zeros when allocated and a value-initialised element is not written again:
// a first load fills a block once, from the table. From 2 MiB on it is mapped directly, so
// that a load can put its pages in place (populate_pages) before it writes them.
template <class T>
struct VectorAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  VectorAllocator() = default;
  template <class U>
  VectorAllocator(const VectorAllocator<U>&) {}
  static size_t mapped_bytes(size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
      void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
      if (!p) throw std::bad_alloc();
      std::memset(p, 0, bytes);
      return static_cast<T*>(p);
    }
    // Mapped with a 2 MiB margin and cut to a 2 MiB boundary on both sides.
    const size_t length = mapped_bytes(n);
    void* mapped = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (at + kHuge - 1) / kHuge * kHuge;
    if (start > at) ::munmap(mapped, start - at);
    if (const uintptr_t end = at + length + kHuge; end > start + length)
      ::munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    return reinterpret_cast<T*>(start);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHuge) std::free(p);
    else ::munmap(p, mapped_bytes(n));
  }
  // Storage is zeros already: a value-initialised element is left as it is.
  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
    (void)p;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const VectorAllocator<U>&) const { return true; }
};

// Makes the pages of a vector buffer present at once, before they are written: the load of a
// fresh process otherwise stopped at a page fault every 4 KiB, for hundreds of megabytes, which
// took more time than reading the vectors from the table. Buffers are populated on several
// threads at once. A kernel without the call (before Linux 5.14) leaves them to the faults.
inline void populate_pages(const void* data, size_t bytes) {
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto first = reinterpret_cast<uintptr_t>(data) / kPage * kPage;
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes + kPage - 1) / kPage * kPage;
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
}

// Offers the whole huge pages of a filled vector buffer to the kernel. Asked for before the
// buffer is written, every first touch may stop while the kernel compacts memory to find a
// free huge page (a first search of a fresh process then took several times the bare read);
// asked for once the pages are in place, the search reads them as they are and the kernel
// gathers them into huge pages in the background.
inline void offer_huge_pages(const void* data, size_t bytes) {
  constexpr size_t kHuge = VectorAllocator<float>::kHuge;
  const auto first = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) / kHuge * kHuge;
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) / kHuge * kHuge;
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// How many live rows of a block hold one value of a key column.
struct KeyCount {
  uint32_t id;
  uint32_t rows;
};

// The rows of a block are kept clustered by novel, the column searches filter on most: rows
// of one novel lie next to each other in a block however their writes interleaved, so a
// filter on a novel reads runs of adjacent rows rather than rows spread over the block (which
// costs far more memory time per byte). Position p of the per-row arrays holds the row of
// slot slot_of[p]; position_of[slot] is the way back.
struct MatrixBlock {
  int64_t rows = 0;             // slots allocated
  std::vector<float, VectorAllocator<float>> values;  // rows * dim, by position
  std::vector<double> norms;    // rows, by position
  std::vector<uint8_t> live;    // rows, by position; 0 for a hole
  // Per key column, one number per row, by position: a filter on one column reads only
  // that column.
  std::array<std::vector<uint32_t>, kKeyColumns> keys;
  std::vector<uint16_t> slot_of;      // by position
  std::vector<uint16_t> position_of;  // by slot
  // Per key column, the values its live rows hold (0 for null) with their counts, by value;
  // and the number of live rows. A filter that no live row of the block can pass skips the
  // block unread. Recounted whenever a new version changes the block.
  std::array<std::vector<KeyCount>, kKeyColumns> key_counts;
  size_t live_count = 0;

  // The live rows holding `id` in key column `slot`.
  size_t rows_holding(int slot, uint32_t id) const;
  // The positions [first, second) of the rows, live or not, holding `id` in the cluster
  // column: they lie together, in order of slot.
  std::pair<int64_t, int64_t> cluster_positions(uint32_t id) const;
  // A copy of `block` with every position equal to its slot (no slot_of, position_of or
  // counts yet), for a new version to write rows at their slots.
  static std::shared_ptr<MatrixBlock> in_slot_order(const MatrixBlock& block, uint32_t dim);
  // The slot of each position once clustered: slots by cluster value, those of one value in
  // slot order. It depends on the cluster column alone.
  std::vector<uint16_t> cluster_order() const;
  // Puts a block in slot order into the clustered `order` and counts its keys. With
  // `values_placed`, the vectors were written at their clustered positions already (a block
  // new in this version, whose keys were read before its vectors) and stay where they are.
  void cluster(uint32_t dim, std::vector<uint16_t> order, bool values_placed);

 private:
  void count_keys();
};

// The positions [first, last) of a block holding one value of the cluster column, and how
// many of them are live.
struct ClusterRun {
  uint32_t id;
  uint32_t block;
  uint16_t first;
  uint16_t last;
  uint32_t live;
};

struct Matrix {
  TableKey key;
  uint64_t version = 0;
  uint32_t dim = 0;
  size_t live_rows = 0;
  std::vector<std::shared_ptr<const MatrixBlock>> blocks;
  std::shared_ptr<Dictionary> dictionary;
  // Every block's runs of the cluster values its live rows hold, by value, then block: a
  // filter on the cluster column finds its rows here, in one small array, without visiting
  // the blocks.
  std::vector<ClusterRun> cluster_runs;
  // The runs of `id`, in block order.
  std::pair<const ClusterRun*, const ClusterRun*> runs_of(uint32_t id) const;

  bool is_live(int64_t row) const {
    size_t b = static_cast<size_t>(row / kBlockRows);
    int64_t s = row % kBlockRows;
    return row >= 0 && b < blocks.size() && blocks[b] && s < blocks[b]->rows && blocks[b]->live[blocks[b]->position_of[s]];
  }
  const float* values(int64_t row) const {
    const auto& block = *blocks[static_cast<size_t>(row / kBlockRows)];
    return block.values.data() + static_cast<size_t>(block.position_of[row % kBlockRows]) * dim;
  }
  double norm(int64_t row) const {
    const auto& block = *blocks[static_cast<size_t>(row / kBlockRows)];
    return block.norms[block.position_of[row % kBlockRows]];
  }
  RowKeys keys(int64_t row) const {
    RowKeys out;
    const auto& block = *blocks[static_cast<size_t>(row / kBlockRows)];
    for (int i = 0; i < kKeyColumns; ++i) out[i] = block.keys[i][block.position_of[row % kBlockRows]];
    return out;
  }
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
