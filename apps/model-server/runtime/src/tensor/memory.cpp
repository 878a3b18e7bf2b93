// Size-bucketed buffer cache: a request is rounded up to its bucket (powers of two split in
// four steps above 4 KiB) so that freed blocks of similar sizes are reused. The cache is
// trimmed, oldest first within a bucket, whenever it grows past the limit.
#include "tensor/memory.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "model_runtime/tensor.h"

namespace fw::runtime {
namespace {

std::atomic<int64_t> g_active{0};
std::atomic<int64_t> g_cache{0};
std::atomic<int64_t> g_peak{0};
std::atomic<size_t> g_limit{size_t{256} << 20};

std::mutex g_mu;
std::map<size_t, std::vector<void*>>& buckets() {
  static auto* b = new std::map<size_t, std::vector<void*>>();
  return *b;
}

size_t bucket_size(size_t bytes) {
  if (bytes <= 4096) return (bytes + 63) & ~size_t{63};
  size_t p = 4096;
  while (p < bytes) p <<= 1;
  // Four steps between p/2 and p.
  size_t step = p / 8;
  size_t s = p / 2;
  while (s < bytes) s += step;
  return s;
}

void note_active(int64_t delta) {
  int64_t now = g_active.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Frees cached blocks until the cache holds at most `limit` bytes. Caller holds g_mu.
void trim_locked(size_t limit) {
  auto& b = buckets();
  // Largest blocks first: frees the most memory for the fewest reuse losses.
  for (auto it = b.rbegin(); it != b.rend() && static_cast<size_t>(g_cache.load()) > limit; ++it) {
    auto& v = it->second;
    while (!v.empty() && static_cast<size_t>(g_cache.load()) > limit) {
      std::free(v.back());
      v.pop_back();
      g_cache.fetch_sub(static_cast<int64_t>(it->first), std::memory_order_relaxed);
    }
  }
}

}  // namespace

void* buffer_alloc(size_t bytes) {
  size_t sz = bucket_size(bytes);
  {
    std::lock_guard lock(g_mu);
    auto it = buckets().find(sz);
    if (it != buckets().end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      g_cache.fetch_sub(static_cast<int64_t>(sz), std::memory_order_relaxed);
      note_active(static_cast<int64_t>(sz));
      return p;
    }
  }
  void* p = std::aligned_alloc(64, (sz + 63) & ~size_t{63});
  if (!p) {
    clear_cache();
    p = std::aligned_alloc(64, (sz + 63) & ~size_t{63});
    if (!p) throw std::bad_alloc();
  }
  note_active(static_cast<int64_t>(sz));
  return p;
}

void buffer_free(void* p, size_t bytes) {
  if (!p) return;
  size_t sz = bucket_size(bytes);
  note_active(-static_cast<int64_t>(sz));
  size_t limit = g_limit.load(std::memory_order_relaxed);
  if (sz > limit) {
    std::free(p);
    return;
  }
  std::lock_guard lock(g_mu);
  buckets()[sz].push_back(p);
  g_cache.fetch_add(static_cast<int64_t>(sz), std::memory_order_relaxed);
  if (static_cast<size_t>(g_cache.load()) > limit) trim_locked(limit);
}

void account_mapped(int64_t delta) { note_active(delta); }

MemoryCounters memory_counters() {
  return MemoryCounters{g_active.load(std::memory_order_relaxed),
                        g_cache.load(std::memory_order_relaxed),
                        g_peak.load(std::memory_order_relaxed)};
}

size_t set_cache_limit(size_t bytes) {
  size_t prev = g_limit.exchange(bytes);
  std::lock_guard lock(g_mu);
  trim_locked(bytes);
  return prev;
}

size_t cache_limit() { return g_limit.load(); }

void clear_cache() {
  std::lock_guard lock(g_mu);
  trim_locked(0);
}

void reset_peak_memory() { g_peak.store(g_active.load()); }

}  // namespace fw::runtime
