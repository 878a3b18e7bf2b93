// The allocator every model buffer goes through. Freed blocks are kept in a size-bucketed
// cache up to the cache limit and handed out again; active, cache and peak byte counters
// are atomics so another thread can read them while a model runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace fw::runtime {

// Allocates at least `bytes` (64-byte aligned). Never returns null for bytes > 0 (aborts on
// exhaustion like operator new would).
void* buffer_alloc(size_t bytes);
void buffer_free(void* p, size_t bytes);
// Memory the runtime uses without allocating it (mapped weights): counted as active.
void account_mapped(int64_t delta);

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
