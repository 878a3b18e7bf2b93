// The allocator every model buffer goes through. Freed blocks are kept in a size-bucketed
// cache up to the cache limit and handed out again; active, cache and peak byte counters
// are atomics so another thread can read them while a model runs.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace fw::runtime {

// Allocates at least `bytes` (64-byte aligned). Never returns null for bytes > 0 (aborts on
// exhaustion like operator new would).
void* buffer_alloc(size_t bytes);
void buffer_free(void* p, size_t bytes);
// Memory the runtime uses without allocating it (mapped weights): counted as active.
void account_mapped(int64_t delta);

// Quantised matrices repacked at load for the kernels (see pack_tiles), counted as memory
// the runtime holds as they are placed.
class PackedRun {
 public:
  // Runs of 2 MiB or more sit on 2 MiB bounds with huge pages advised: a kernel streams the
  // whole run, and with 4 KiB pages every 4 KiB costs a page walk and stops the hardware's
  // prefetching. Smaller matrices (most of a small model's) share such runs for the same
  // reason (see the text model binder's pack).
  static constexpr size_t kHuge = size_t{2} << 20;
  explicit PackedRun(size_t capacity) {
    const size_t align = capacity >= kHuge ? kHuge : 64;
    cap_ = (capacity + align - 1) / align * align;
    p_ = static_cast<uint8_t*>(std::aligned_alloc(align, cap_));
    if (!p_) throw std::bad_alloc();
    if (align == kHuge) ::madvise(p_, cap_, MADV_HUGEPAGE);
  }
  PackedRun(PackedRun&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)), used_(std::exchange(o.used_, 0)) {}
  PackedRun(const PackedRun&) = delete;
  PackedRun& operator=(const PackedRun&) = delete;
  PackedRun& operator=(PackedRun&&) = delete;
  ~PackedRun() {
    if (!p_) return;
    std::free(p_);
    account_mapped(-static_cast<int64_t>(used_));
  }
  uint8_t* data() const { return p_; }
  size_t used() const { return used_; }
  // n more bytes of the run (64-byte aligned), or null when they do not fit.
  uint8_t* take(size_t n) {
    const size_t at = (used_ + 63) / 64 * 64;
    if (at + n > cap_) return nullptr;
    account_mapped(static_cast<int64_t>(at + n - used_));
    used_ = at + n;
    return p_ + at;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t cap_ = 0, used_ = 0;
};

// An owning, movable buffer of T.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t n) : n_(n) {
    if (n_) p_ = static_cast<T*>(buffer_alloc(n_ * sizeof(T)));
  }
  Buffer(size_t n, T fill) : Buffer(n) {
    for (size_t i = 0; i < n_; ++i) p_[i] = fill;
  }
  Buffer(const Buffer& o) : Buffer(o.n_) {
    if (n_) std::memcpy(p_, o.p_, n_ * sizeof(T));
  }
  Buffer(Buffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Buffer& operator=(Buffer o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~Buffer() {
    if (p_) buffer_free(p_, n_ * sizeof(T));
  }
  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  void zero() {
    if (n_) std::memset(p_, 0, n_ * sizeof(T));
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace fw::runtime
