// The machine's read bandwidth at a thread count, the limit a decoded token's speed is held
// against: `threads` unpinned threads claim 1 MiB chunks of a 2 GiB buffer from one shared
// counter and read them with the widest loads the CPU has (AVX-512, else AVX2, else plain
// 64-bit words); the buffer asks for transparent huge pages, so the probe is not held up by
// TLB misses that a model's weights (also large mappings) would not see either. Best of a few
// passes, so a pass that lost a core to another process does not set the figure.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <immintrin.h>

namespace fw::runtime::bench {

inline constexpr size_t kProbeBytes = size_t{2} << 30;
inline constexpr size_t kProbeChunk = size_t{1} << 20;

namespace probe_detail {

// Each reader folds the chunk into a few accumulators so that the loads can not be dropped
// and no single dependency chain limits them.
__attribute__((target("avx512f"))) inline uint64_t read_avx512(const uint8_t* p, size_t n) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (size_t i = 0; i < n; i += 256) {
    a = _mm512_xor_si512(a, _mm512_load_si512(p + i));
    b = _mm512_xor_si512(b, _mm512_load_si512(p + i + 64));
    c = _mm512_xor_si512(c, _mm512_load_si512(p + i + 128));
    d = _mm512_xor_si512(d, _mm512_load_si512(p + i + 192));
  }
  alignas(64) uint64_t w[8];
  _mm512_store_si512(w, _mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d)));
  return w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7];
}

__attribute__((target("avx2"))) inline uint64_t read_avx2(const uint8_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (size_t i = 0; i < n; i += 128) {
    a = _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_xor_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 1) ^ _mm256_extract_epi64(x, 2) ^
                               _mm256_extract_epi64(x, 3));
}

inline uint64_t read_words(const uint8_t* p, size_t n) {
  uint64_t a = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    a ^= w;
  }
  return a;
}

using Reader = uint64_t (*)(const uint8_t*, size_t);

inline Reader reader() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return read_avx512;
  if (__builtin_cpu_supports("avx2")) return read_avx2;
  return read_words;
}

}  // namespace probe_detail

// Which loads the probe uses here: "avx512", "avx2" or "words".
inline const char* read_probe_loads() {
  const auto r = probe_detail::reader();
  return r == probe_detail::read_avx512 ? "avx512" : r == probe_detail::read_avx2 ? "avx2" : "words";
}

// Bytes per second read by `threads` threads, best of `passes` passes over the buffer; 0 when
// the buffer can not be mapped. A smaller buffer (whole chunks, at least one) is only for
// smoke runs: a buffer that fits the caches measures them, not memory.
inline double read_probe(int threads, int passes = 20, size_t bytes = kProbeBytes) {
  threads = std::max(1, threads);
  passes = std::max(1, passes);
  bytes = std::max(kProbeChunk, bytes / kProbeChunk * kProbeChunk);
  // Mapped 2 MiB larger and used from a 2 MiB boundary, so every page of it can be huge.
  constexpr size_t kHuge = size_t{2} << 20;
  void* mem = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  auto* buf = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem) + kHuge - 1) & ~(kHuge - 1));
  (void)madvise(buf, bytes, MADV_HUGEPAGE);  // a hint: without it the probe still runs
  const size_t chunks = bytes / kProbeChunk;
  // Written first, so every page exists (and is not the shared zero page) before a pass.
  for (size_t i = 0; i < bytes; i += 4096) std::memset(buf + i, static_cast<int>(i >> 12), 4096);

  const probe_detail::Reader read = probe_detail::reader();
  std::atomic<size_t> next{0};
  std::atomic<int> finished{0};
  std::atomic<int> pass_no{-1};
  std::atomic<uint64_t> sink{0};  // an atomic the loads feed, so they can not be dropped
  // Each pass: the caller resets the counter, opens the pass, and times until every thread
  // has found the counter past the end.
  auto reader_loop = [&](int seen) {
    for (;;) {
      int p;
      while ((p = pass_no.load(std::memory_order_acquire)) == seen) _mm_pause();
      if (p >= passes) return;
      seen = p;
      uint64_t acc = 0;
      for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) acc ^= read(buf + c * kProbeChunk, kProbeChunk);
      sink.fetch_xor(acc, std::memory_order_relaxed);
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(reader_loop, -1);
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    next.store(0, std::memory_order_relaxed);
    finished.store(0, std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    pass_no.store(p, std::memory_order_release);
    while (finished.load(std::memory_order_acquire) < threads) std::this_thread::yield();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  pass_no.store(passes, std::memory_order_release);
  for (auto& t : pool) t.join();
  munmap(mem, bytes + kHuge);
  return best;
}

}  // namespace fw::runtime::bench
