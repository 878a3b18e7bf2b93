// The encoder's memory of pre-tokenizer pieces already merged: piece text -> token ids. It
// is bounded by the bytes it holds, not by its number of entries, because pieces run from
// one byte to a whole text: an entry costs its text, its ids and a fixed overhead for the
// node, the two containers' headers, the hash and allocator headers. Pieces longer than
// kMaxPieceBytes are never kept (they seldom repeat and each would take a large share of
// the bound). An insert that would pass the bound empties the cache first. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fw::runtime {

class PieceCache {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{16} << 20;
  static constexpr size_t kMaxPieceBytes = 256;
  static constexpr size_t kEntryOverhead = 128;

  explicit PieceCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // What keeping `piece` with `ids` ids is counted as.
  static size_t cost(std::string_view piece, size_t ids) {
    return piece.size() + ids * sizeof(int32_t) + kEntryOverhead;
  }

  // Appends the ids kept for `piece` to `out`; false when it is not kept.
  bool find(std::string_view piece, std::vector<int32_t>& out) const {
    if (piece.size() > kMaxPieceBytes) return false;
    std::lock_guard lock(mu_);
    auto it = map_.find(piece);
    if (it == map_.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }

  void insert(std::string_view piece, std::span<const int32_t> ids) {
    if (piece.size() > kMaxPieceBytes) return;
    const size_t c = cost(piece, ids.size());
    if (c > max_bytes_) return;
    std::lock_guard lock(mu_);
    if (map_.find(piece) != map_.end()) return;
    if (bytes_ + c > max_bytes_) {
      // Swapping with a fresh map also gives back the bucket array.
      std::unordered_map<std::string, std::vector<int32_t>, Hash, std::equal_to<>>().swap(map_);
      bytes_ = 0;
    }
    map_.emplace(std::string(piece), std::vector<int32_t>(ids.begin(), ids.end()));
    bytes_ += c;
  }

  // Bytes counted for what is kept now; never above max_bytes().
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t entries() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  size_t max_bytes() const { return max_bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<int32_t>, Hash, std::equal_to<>> map_;
  size_t bytes_ = 0;
};

}  // namespace fw::runtime
