// Workers wait for a new generation, then claim chunks of the current loop alongside the
// caller, which returns once every chunk is done. One loop at a time (a mutex serialises
// callers from different threads). Starting a loop allocates nothing: the loop lives in the
// pool, and a worker that wakes late can only ever claim chunks of the loop being run.
#include "tensor/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "model_runtime/tensor.h"

namespace fw::runtime {
namespace {

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

class Pool {
 public:
  explicit Pool(int n) { resize(n); }
  ~Pool() { stop(); }

  void resize(int n) {
    std::lock_guard job(job_mu_);
    stop();
    size_ = std::max(1, n);
    quit_ = false;
    for (int i = 1; i < size_; ++i) workers_.emplace_back([this, i] { loop(i); });
  }

  void run_phases(const Phase* phases, int count) {
    count = std::min(count, kMaxPhases);
    if (size_ <= 1) {
      for (int p = 0; p < count; ++p)
        if (phases[p].n) phases[p].body(phases[p].ctx, 0, phases[p].n, 0);
      return;
    }
    std::lock_guard lock(job_mu_);
    // The region's serial tags every claim and completion word, so a thread still looking at
    // an earlier region (or loop) can neither claim nor count a chunk of this one.
    const uint32_t serial = generation_.load(std::memory_order_relaxed) + 1;
    nphases_.store(count, std::memory_order_relaxed);
    for (int p = 0; p < count; ++p) {
      const Phase& ph = phases[p];
      phases_[p] = ph;
      const size_t max_chunks = ph.n ? (ph.n + std::max<size_t>(ph.grain, 1) - 1) / std::max<size_t>(ph.grain, 1) : 0;
      stage_[p].chunks.store(static_cast<uint32_t>(std::min<size_t>(max_chunks, static_cast<size_t>(size_) * 4)),
                             std::memory_order_relaxed);
      stage_[p].done.store(static_cast<uint64_t>(serial) << 32, std::memory_order_relaxed);
      stage_[p].claim.store(static_cast<uint64_t>(serial) << 32, std::memory_order_relaxed);
    }
    phase_mode_.store(true, std::memory_order_relaxed);
    generation_.store(serial, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&generation_);
    work_phases(serial, 0);
    // The caller returns once the last phase is done (work_phases waited for each).
    phase_mode_.store(false, std::memory_order_relaxed);
  }

  int size() const { return size_; }

  void run(size_t n, size_t grain, LoopBody body, const void* ctx) {
    if (n == 0) return;
    size_t max_chunks = (n + grain - 1) / std::max<size_t>(grain, 1);
    if (size_ <= 1 || max_chunks <= 1) {
      body(ctx, 0, n, 0);
      return;
    }
    std::lock_guard lock(job_mu_);
    // A few chunks per thread balance uneven progress without much claiming traffic.
    const uint64_t chunks = std::min<size_t>(max_chunks, static_cast<size_t>(size_) * 4);
    n_ = n;
    body_ = body;
    ctx_ = ctx;
    done_.store(0, std::memory_order_relaxed);
    // Publishing the claim word publishes the loop: whoever claims a chunk of it sees the
    // fields above, and they stay put until every chunk is done.
    claim_.store(chunks << 32, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&generation_);
    work(0);
    // A chunk still running belongs to a worker that may have lost its core on a busy
    // machine: after a short spin, yield so that it can finish.
    for (int spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
      if (spins < 2000) _mm_pause();
      else std::this_thread::yield();
    }
  }

 private:
  // Claims and runs chunks of the current loop until none is left. The claim word holds the
  // loop's chunk count (high half) and the next chunk (low half), so a claim and the count
  // it is checked against always belong to the same loop; a late claim on a finished loop
  // only moves its counter further past the end.
  void work(int who) {
    for (;;) {
      const uint64_t w = claim_.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t c = w & 0xffffffffu, chunks = w >> 32;
      if (c >= chunks) return;
      const size_t begin = n_ * c / chunks, end = n_ * (c + 1) / chunks;
      if (begin < end) body_(ctx_, begin, end, who);
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  // Runs the phases of region `serial` in order; false once the region is seen to be over
  // (a late thread then goes back to waiting).
  bool work_phases(uint32_t serial, int who) {
    const int count = std::min(nphases_.load(std::memory_order_relaxed), kMaxPhases);
    const uint64_t tag = static_cast<uint64_t>(serial) << 32;
    for (int p = 0; p < count; ++p) {
      Stage& st = stage_[p];
      const Phase& ph = phases_[p];
      const uint32_t chunks = st.chunks.load(std::memory_order_relaxed);
      auto run_chunk = [&](uint64_t c) {
        const size_t begin = ph.n * c / chunks, end = ph.n * (c + 1) / chunks;
        if (begin < end) ph.body(ph.ctx, begin, end, who);
        st.done.fetch_add(1, std::memory_order_release);
      };
      // Takes the chunk held in slot i, if it still is.
      auto take_held = [&](int i) {
        uint64_t h = st.held[i].load(std::memory_order_acquire);
        if ((h & ~uint64_t{0xffffffffu}) != tag || !(h & 0xffffffffu)) return;
        if (st.held[i].compare_exchange_strong(h, tag, std::memory_order_acq_rel)) run_chunk((h & 0xffffffffu) - 1);
      };
      const int slots = std::min(size_.load(std::memory_order_relaxed), kHeldSlots);
      if (who < kHeldSlots) take_held(who);
      for (;;) {
        uint64_t w = st.claim.load(std::memory_order_acquire);
        if ((w >> 32) != serial) return false;
        const uint32_t c = static_cast<uint32_t>(w);
        if (c >= chunks) break;
        if (!st.claim.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) continue;
        run_chunk(c);
      }
      for (int i = 0; i < slots; ++i) take_held(i);
      // Out of chunks: claim a chunk of the next phase now, if it can be prefetched, and
      // prefetch it while the others finish.
      const Phase* next = who < kHeldSlots && p + 1 < count && phases_[p + 1].prefetch ? &phases_[p + 1] : nullptr;
      size_t pf = 0, pf_end = 0;  // the range of it still to prefetch
      if (next) {
        Stage& ns = stage_[p + 1];
        const uint32_t nchunks = ns.chunks.load(std::memory_order_relaxed);
        for (uint64_t w = ns.claim.load(std::memory_order_acquire);;) {
          if ((w >> 32) != serial || static_cast<uint32_t>(w) >= nchunks) break;
          if (ns.claim.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
            const uint32_t c = static_cast<uint32_t>(w);
            ns.held[who].store(tag | (c + 1), std::memory_order_release);
            pf = next->n * c / nchunks, pf_end = next->n * (c + 1) / nchunks;
            break;
          }
        }
      }
      // Wait for the chunks others still run, prefetching a unit at a time meanwhile; then
      // spin briefly and yield (the thread running one may have lost its core), looking for
      // held chunks again before each yield.
      for (int spins = 0;; ++spins) {
        const uint64_t d = st.done.load(std::memory_order_acquire);
        if ((d >> 32) != serial) return false;
        if (static_cast<uint32_t>(d) >= chunks) break;
        if (pf < pf_end) {
          next->prefetch(next->ctx, pf, pf + 1, who);
          ++pf;
          spins = 0;
        } else if (spins < 2000) {
          _mm_pause();
        } else {
          for (int i = 0; i < slots; ++i) take_held(i);
          std::this_thread::yield();
        }
      }
    }
    return true;
  }

  void loop(int index) {
    uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      int spins = 0;
      uint32_t g;
      while ((g = generation_.load(std::memory_order_acquire)) == seen && !quit_.load(std::memory_order_relaxed)) {
        if (++spins < 3000) {
          _mm_pause();
        } else if (spins < 3020) {
          std::this_thread::yield();
        } else {
          // Announce the sleep, then look once more: either the caller sees a sleeper and
          // wakes it, or this thread sees the new generation (both sides are seq_cst).
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          if (generation_.load(std::memory_order_seq_cst) == seen && !quit_.load(std::memory_order_seq_cst))
            futex_wait(&generation_, seen);
          sleepers_.fetch_sub(1, std::memory_order_seq_cst);
          spins = 0;
        }
      }
      if (quit_.load()) return;
      seen = g;
      if (phase_mode_.load(std::memory_order_acquire)) work_phases(g, index);
      else work(index);
    }
  }

  void stop() {
    quit_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&generation_);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  static constexpr int kHeldSlots = 32;  // workers from this index on never claim ahead
  std::atomic<int> size_{1};  // read without the lock by callers deciding to run inline
  std::vector<std::thread> workers_;
  std::mutex job_mu_;
  // The current loop (written only by the caller holding job_mu_, before claim_ publishes it).
  size_t n_ = 0;
  LoopBody body_ = nullptr;
  const void* ctx_ = nullptr;
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<uint64_t> done_{0};
  alignas(64) std::atomic<uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  // The current region of phases (see run_phases).
  struct alignas(64) Stage {
    std::atomic<uint64_t> claim{0};  // serial (high half), next chunk (low half)
    alignas(64) std::atomic<uint64_t> done{0};  // serial, chunks done
    std::atomic<uint32_t> chunks{0};
    // Chunks claimed ahead, one slot per worker (serial, chunk + 1; 0 once taken): the owner
    // runs its chunk first when the phase opens, and a thread out of chunks takes any still
    // held, so an owner that lost its core holds up no one.
    alignas(64) std::atomic<uint64_t> held[kHeldSlots];
  };
  Stage stage_[kMaxPhases];
  Phase phases_[kMaxPhases];
  std::atomic<int> nphases_{0};
  std::atomic<bool> phase_mode_{false};
  std::atomic<bool> quit_{false};
};

Pool& pool() {
  static Pool p(default_thread_count(0, usable_cores(), 0));
  return p;
}

// Set once set_num_threads has chosen a count; the model's default then no longer applies.
std::atomic<bool> g_count_chosen{false};

}  // namespace

void parallel_for_raw(size_t n, size_t grain, LoopBody body, const void* ctx) { pool().run(n, grain, body, ctx); }

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn) {
  parallel_for_raw(
      n, grain, [](const void* c, size_t b, size_t e, int w) { (*static_cast<const std::function<void(size_t, size_t, int)>*>(c))(b, e, w); },
      &fn);
}

int pool_size() { return pool().size(); }

void parallel_phases(const Phase* phases, int count) { pool().run_phases(phases, count); }

int default_thread_count(size_t decode_bytes_per_token, int cores, int idle) {
  cores = std::max(1, cores);
  const int floor = std::min(cores, 8);
  constexpr size_t kLarge = size_t{1} << 30;
  if (decode_bytes_per_token < kLarge) return floor;
  return std::clamp(idle, floor, std::min(cores, 16));
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
// Idle and total jiffies of all CPUs (the first line of /proc/stat).
bool cpu_times(uint64_t& idle, uint64_t& total) {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  unsigned long long v[8] = {};
  const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (got < 5) return false;
  idle = v[3] + v[4];
  total = 0;
  for (auto x : v) total += x;
  return true;
}
}  // namespace

int idle_cores(int cores) {
  uint64_t i0 = 0, t0 = 0, i1 = 0, t1 = 0;
  if (!cpu_times(i0, t0)) return cores;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!cpu_times(i1, t1) || t1 <= t0) return cores;
  // The idle share of every CPU of the machine, in cores, at most the ones this process may use.
  const double share = static_cast<double>(i1 - i0) / static_cast<double>(t1 - t0);
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(static_cast<int>(std::lround(share * all)), 0, cores);
}

void use_default_threads_for(size_t decode_bytes_per_token) {
  if (g_count_chosen.load(std::memory_order_acquire)) return;
  const int cores = usable_cores();
  // Only a large model's count depends on the idle cores (sampling them takes 50 ms).
  const int idle = decode_bytes_per_token >= (size_t{1} << 30) ? idle_cores(cores) : cores;
  const int n = default_thread_count(decode_bytes_per_token, cores, idle);
  if (n != pool().size()) pool().resize(n);
}

void set_num_threads(int n) {
  g_count_chosen.store(true, std::memory_order_release);
  if (n != pool().size()) pool().resize(n);
}

int num_threads() { return pool().size(); }

}  // namespace fw::runtime
