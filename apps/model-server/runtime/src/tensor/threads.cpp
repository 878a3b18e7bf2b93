// Workers wait for a new generation, then claim chunks of the current loop alongside the
// caller, which returns once every chunk is done. One loop at a time (a mutex serialises
// callers from different threads). Starting a loop allocates nothing: the loop lives in the
// pool, and a worker that wakes late can only ever claim chunks of the loop being run.
// A loop or region runs on the first `active_` workers; the pool's other threads sleep on a
// word of their own until a later job needs them. Unless a count was set, the caller picks
// each job's count from the machine's load (Machine) and, for regions, from their measured
// times (ThreadTuner).
#include "tensor/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>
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

// Threads the pool has when nobody set a count (at most the usable cores): more were never
// measured to help, and each job picks how many of them run it.
constexpr int kAdaptiveMost = 16;
// The most threads set_num_threads gives the pool (a region's count is 8 bits of a word).
constexpr int kMostThreads = 256;

// Reads the busy and total jiffies of all CPUs from the first line of /proc/stat (busy:
// everything but idle and waiting for I/O; time stolen by a hypervisor is busy too). Reads
// into a buffer on the stack: the pool's caller samples it between jobs.
bool cpu_jiffies(uint64_t& busy, uint64_t& total) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (got <= 0) return false;
  buf[got] = 0;
  unsigned long long v[8] = {};
  if (std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) < 5)
    return false;
  total = 0;
  for (auto x : v) total += x;
  busy = total - v[3] - v[4];
  return true;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine's load as this process meets it: the cores busy with other processes' work,
// from the busy time of all CPUs less this process's own CPU time over the same window (so
// the pool's own spinning never hides a core from it), sampled by the pool's caller at the
// start of a job once kWindow has passed. Two windows are averaged: a compile's processes
// come and go by the second, a token takes milliseconds.
class Machine {
 public:
  static constexpr std::chrono::milliseconds kWindow{100};
  explicit Machine(std::atomic<bool>& crowded) : crowded_(crowded) {}

  // `threads`: how many threads the pool runs jobs with now (whether the machine is crowded).
  void sample(int threads) {
    const auto now = std::chrono::steady_clock::now();
    if (at_.time_since_epoch().count() && now - at_ < kWindow) return;
    uint64_t busy = 0, total = 0;
    if (!cpu_jiffies(busy, total)) return;
    const double self = process_cpu_seconds();
    if (at_.time_since_epoch().count() && total > total_) {
      const double wall = std::chrono::duration<double>(now - at_).count();
      const double busy_cores = static_cast<double>(busy - busy_) / static_cast<double>(total - total_) * cpus_;
      const double others = std::clamp(busy_cores - (self - self_) / wall, 0.0, static_cast<double>(cpus_));
      others_ = seen_ ? (others_ + others) / 2 : others;
      seen_ = true;
    }
    at_ = now, busy_ = busy, total_ = total, self_ = self;
    crowded_.store(others_ + threads > cpus_ - 0.5, std::memory_order_relaxed);
  }
  // The cores free of other work, at least 1 and at most `most`.
  int available(int most) const { return std::clamp(static_cast<int>(std::lround(cpus_ - others_)), 1, std::max(1, most)); }

 private:
  std::atomic<bool>& crowded_;
  const int cpus_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::chrono::steady_clock::time_point at_{};
  uint64_t busy_ = 0, total_ = 0;
  double self_ = 0;
  double others_ = 0;
  bool seen_ = false;
};

class Pool {
 public:
  Pool(int n, bool adaptive, int start) {
    resize(n);
    adaptive_ = adaptive;
    start_ = std::clamp(start, 1, n);
  }
  ~Pool() { stop(); }

  void resize(int n) {
    std::lock_guard job(job_mu_);
    stop();
    size_ = std::clamp(n, 1, kMostThreads);
    active_.store(size_, std::memory_order_relaxed);
    tunes_ = {};
    settled_ = 0;
    quit_ = false;
    ranges_ = std::vector<RangeWord>(static_cast<size_t>(kMaxPhases) * static_cast<size_t>(size_));
    groups_ = std::vector<RangeWord>(static_cast<size_t>(kMaxPhases) * group_stride());
    prefetching_ = std::vector<RangeWord>(static_cast<size_t>(size_));
    for (int i = 1; i < size_; ++i) workers_.emplace_back([this, i] { loop(i); });
  }

  // Unless set_num_threads chose a count, the pool has kAdaptiveMost threads (at most the
  // usable cores) and each job picks how many of them run it.
  void set_adaptive(bool on) {
    std::lock_guard job(job_mu_);
    adaptive_ = on;
    tunes_ = {};
    settled_ = 0;
  }
  bool adaptive() const { return adaptive_; }
  // The count a newly loaded model's regions start from.
  void set_start(int n) {
    std::lock_guard job(job_mu_);
    start_ = std::clamp(n, 1, static_cast<int>(size_));
    tunes_ = {};
    last_ = 0;
    settled_ = 0;
  }
  // The count in use: the last region's (or the start, before any).
  int current() const {
    if (!adaptive_) return size_;
    const int last = last_.load(std::memory_order_relaxed);
    return last ? last : start_.load(std::memory_order_relaxed);
  }

  void run_phases(const Phase* phases, int count) {
    count = std::min(count, kMaxPhases);
    if (size_ <= 1) {
      for (int p = 0; p < count; ++p)
        if (phases[p].n) phases[p].body(phases[p].ctx, 0, phases[p].n, 0);
      return;
    }
    std::lock_guard lock(job_mu_);
    ThreadTuner* tune = nullptr;
    int T = size_;
    // (Sampled at a set count too: whether a waiting thread gives its core up depends on it.)
    machine_.sample(active_.load(std::memory_order_relaxed));
    if (adaptive_) {
      const uint64_t key = count ? reinterpret_cast<uintptr_t>(phases[0].body) ^ phases[0].n * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(count) : 0;
      tune = tune_for(key);
      // A kind of region met for the first time starts from the count the last region's
      // tuner had settled on: a decoded token's region changes kind as the context grows
      // (its attention takes a phase of its own past some length), and the count found so
      // far still holds.
      T = tune->pick(machine_.available(size_), size_, settled_ ? settled_ : start_.load(std::memory_order_relaxed));
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (T <= 1) {
      for (int p = 0; p < count; ++p)
        if (phases[p].n) phases[p].body(phases[p].ctx, 0, phases[p].n, 0);
    } else {
      run_region(phases, count, T);
    }
    if (tune) {
      tune->record(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      last_.store(T, std::memory_order_relaxed);
      settled_ = tune->current();
    }
  }

 private:
  void run_region(const Phase* phases, int count, int T) {
    // The region's number tags every claim and completion word, so a thread still looking at
    // an earlier region can neither claim nor count a chunk of this one. The workers' range
    // words are not touched here: their number tells a range of this region from an older
    // one (see work_phases). 40 bits of it: no word is ever older than that wraps.
    const uint64_t region = (region_.load(std::memory_order_relaxed) + 1) & kRegionMask;
    nphases_.store(count, std::memory_order_relaxed);
    for (int p = 0; p < count; ++p) {
      const Phase& ph = phases[p];
      phases_[p] = ph;
      const size_t max_chunks = ph.n ? (ph.n + std::max<size_t>(ph.grain, 1) - 1) / std::max<size_t>(ph.grain, 1) : 0;
      // A few chunks per thread balance uneven progress; an in-order phase, whose claims all
      // go through one word, takes half as many.
      const uint64_t chunks = std::min<size_t>({max_chunks, static_cast<size_t>(T) * (ph.in_order ? 2 : kChunksPerThread), kMostChunks});
      // (The group words are not touched either: their number tells this region's counts
      // from an older one's.)
      stage_[p].done.store(region << 16, std::memory_order_relaxed);
      // The region's thread count and whether the phase is claimed in order travel with its
      // chunks: a thread late from an earlier region that reads this region's Phase beside
      // its own region's open word must still split the ranges as its own region did, or it
      // finds unclaimed chunks in words its region finished and runs them again.
      stage_[p].open.store(region << kOpenRegionShift | static_cast<uint64_t>(T - 1) << 16 | (ph.in_order ? kOpenInOrder : 0) | chunks,
                           std::memory_order_relaxed);
      // A phase without chunks is finished before it starts (nobody's count would finish it).
      if (!chunks) stage_[p].finished.store(region, std::memory_order_relaxed);
    }
    region_.store(region, std::memory_order_release);
    const uint32_t serial = generation_.load(std::memory_order_relaxed) + 1;
    phase_mode_.store(true, std::memory_order_relaxed);
    const bool more = lower_active(T);
    generation_.store(serial, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&generation_);
    if (more) raise_active(T);
    work_phases(region, 0);
    // The caller returns once the last phase is done (work_phases waited for each) and no
    // worker is still inside a prefetch hook of the region, whose contexts the caller frees.
    over_.store(region, std::memory_order_seq_cst);
    for (const RangeWord& f : prefetching_)
      for (int spins = 0; f.w.load(std::memory_order_seq_cst) == region; ++spins) {
        if (spins < 2000) _mm_pause();
        else std::this_thread::yield();  // that worker lost its core inside the hook
      }
    phase_mode_.store(false, std::memory_order_relaxed);
  }

 public:
  int size() const { return size_; }

  void run(size_t n, size_t grain, LoopBody body, const void* ctx) {
    if (n == 0) return;
    size_t max_chunks = (n + grain - 1) / std::max<size_t>(grain, 1);
    if (size_ <= 1 || max_chunks <= 1) {
      body(ctx, 0, n, 0);
      return;
    }
    std::lock_guard lock(job_mu_);
    // A plain loop (a prompt's products, mostly compute) runs on the cores free of other
    // work: more threads than that only queue behind each other at the loop's end. Not
    // below ThreadTuner::kFloor, though: threads get cores by fair shares.
    int T = size_;
    machine_.sample(active_.load(std::memory_order_relaxed));
    if (adaptive_) T = std::max(machine_.available(size_), std::min<int>(size_, ThreadTuner::kFloor));
    if (T <= 1) {
      body(ctx, 0, n, 0);
      return;
    }
    // A few chunks per thread balance uneven progress without much claiming traffic.
    const uint64_t chunks = std::min<size_t>(max_chunks, static_cast<size_t>(T) * 4);
    n_ = n;
    body_ = body;
    ctx_ = ctx;
    done_.store(0, std::memory_order_relaxed);
    // Publishing the claim word publishes the loop: whoever claims a chunk of it sees the
    // fields above, and they stay put until every chunk is done.
    claim_.store(chunks << 32, std::memory_order_release);
    const bool more = lower_active(T);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&generation_);
    if (more) raise_active(T);
    work(0);
    // A chunk still running belongs to a worker that may have lost its core on a busy
    // machine: after a short spin, yield so that it can finish (on a crowded machine only).
    for (int spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
      if (spins < 2000 || !crowded_.load(std::memory_order_relaxed)) _mm_pause();
      else std::this_thread::yield();
    }
  }

 private:
  // A job of T threads: workers at T and above sleep on park_ (they see the count on their
  // next wake-up and park); workers below it that were parked wake. A lower count is stored
  // before the job is published, so no worker beyond it joins; a higher one after, so that
  // the workers it wakes find the job already there.
  bool lower_active(int T) {
    if (T >= active_.load(std::memory_order_relaxed)) return T > active_.load(std::memory_order_relaxed);
    active_.store(T, std::memory_order_seq_cst);
    return false;
  }
  void raise_active(int T) {
    active_.store(T, std::memory_order_seq_cst);
    park_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&park_);
  }
  // Sleeps while this worker is beyond the active count (or until the pool stops).
  void park(int index) {
    for (;;) {
      const uint32_t w = park_.load(std::memory_order_seq_cst);
      if (index < active_.load(std::memory_order_seq_cst) || quit_.load(std::memory_order_seq_cst)) return;
      futex_wait(&park_, w);
    }
  }

  // The tuner of one kind of region (by its phase count and first phase); a few kinds are
  // kept, the least recently used replaced.
  ThreadTuner* tune_for(uint64_t key) {
    ++tune_clock_;
    Tune* oldest = &tunes_[0];
    for (Tune& t : tunes_) {
      if (t.used && t.key == key) {
        t.used = tune_clock_;
        return &t.tuner;
      }
      if (t.used < oldest->used) oldest = &t;
    }
    *oldest = Tune{key, tune_clock_, ThreadTuner{}};
    return &oldest->tuner;
  }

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

  // Runs the phases of region `region` in order; false once the region is seen to be over
  // (a late thread then goes back to waiting).
  //
  // A phase end costs cache-line traffic, not work. With every chunk claimed from one shared
  // counter and counted in another that every waiter polls, a phase of sixteen threads cost
  // about 19 us even with no work in it (the claims queue on one line), as long as streaming
  // a small matrix. So:
  //  (1) Worker w owns the chunks [N w / T, N (w + 1) / T) of each phase (N chunks, T
  //      workers) and claims them in order from a word of its own, on a line of its own; a
  //      worker out of chunks takes single chunks from the others' words. Each core thus
  //      streams one contiguous run of the matrix, and only stealing moves a line.
  //  (2) A range word holds the number of the region that last claimed from it and the
  //      chunks claimed since. A claim never moves a word to an older region, and a word of
  //      an older region counts as untouched: its range (non-empty in this region) still has
  //      every chunk, so this region can not be over while someone claims one. A thread late
  //      from an earlier region finds a newer number, or the phase's `open` word of another
  //      region, and leaves. So the caller never rewrites the range words.
  //  (3) Each thread counts the chunks it ran and adds them once, when none is left to
  //      claim, to the count of the group of kGroup workers whose ranges they belong to
  //      (chunk c belongs to the worker whose range of T holds it, in an in-order phase
  //      too); the thread that completes a group's count adds one to the phase's count of
  //      groups, and the one that completes that raises `finished`, the one word the waiters
  //      poll (written once a phase). Sixteen additions to one word queue on its line one
  //      after another, each a transfer between cores; in groups of four no line sees more
  //      than four. A group word holds the region's number beside its count, so nobody
  //      resets it between regions: an addition to a word of an older region starts it anew.
  //  (4) While it waits, a thread prefetches its own range of the next phase from its
  //      start (a hint only, nothing is claimed), so the wait moves bytes. Holding nothing,
  //      it could find the region over, its contexts gone, when it calls the hook: so it
  //      says which region it prefetches for in a word of its own, then looks whether the
  //      region is over; the caller says it is over, then waits for the words to clear
  //      (both sides sequentially consistent: one of them sees the other).
  bool work_phases(uint64_t region, int who) {
    const int count = std::min(nphases_.load(std::memory_order_relaxed), kMaxPhases);
    const size_t stride = static_cast<size_t>(size_.load(std::memory_order_relaxed));
    for (int p = 0; p < count; ++p) {
      Stage& st = stage_[p];
      const uint64_t op = st.open.load(std::memory_order_acquire);
      if ((op >> kOpenRegionShift) != region) return false;
      const uint32_t chunks = static_cast<uint32_t>(op & kOpenChunksMask);
      const bool in_order = (op & kOpenInOrder) != 0;
      // The region's thread count; a worker beyond it (one that woke for an earlier job)
      // owns no range and only steals.
      const int T = static_cast<int>((op >> 16) & 0xff) + 1;
      const bool owner = who < T;
      const Phase& ph = phases_[p];
      RangeWord* words = ranges_.data() + static_cast<size_t>(p) * stride;
      RangeWord* groups = groups_.data() + static_cast<size_t>(p) * group_stride();
      const int G = (T + kGroup - 1) / kGroup;
      // Group g's chunks: [group_start(g), group_start(g + 1)), the ranges of its workers.
      auto group_start = [&](int g) {
        return static_cast<uint32_t>(uint64_t{chunks} * static_cast<uint32_t>(std::min(g * kGroup, T)) / static_cast<uint32_t>(T));
      };
      // Chunks of this phase run here and not yet added to their group's count, per group.
      std::array<uint16_t, kMostGroups> ran{};
      uint64_t ran_in = 0;  // the groups with chunks in `ran`
      // Worker v's range of this phase (all of an in-order phase is worker 0's, which the
      // others steal from as it goes).
      const uint32_t owners = in_order ? 1 : static_cast<uint32_t>(T);
      auto range_of = [&](int v, uint32_t& a, uint32_t& b) {
        a = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{chunks} * static_cast<uint32_t>(v) / owners, chunks));
        b = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{chunks} * static_cast<uint32_t>(v + 1) / owners, chunks));
      };
      // Claims the next chunk of worker v's range from its front (`back`: from its end) and
      // runs it; false when none is left (or the word belongs to a newer region).
      auto claim_run = [&](int v, bool back) {
        uint32_t a, b;
        range_of(v, a, b);
        std::atomic<uint64_t>& word = words[v].w;
        for (uint64_t x = word.load(std::memory_order_acquire);;) {
          const uint64_t tag = x >> kRangeRegionShift;
          if (tag > region) return false;
          const uint32_t front = tag == region ? static_cast<uint32_t>(x & kRangeMask) : 0;
          const uint32_t behind = tag == region ? static_cast<uint32_t>((x >> kRangeBits) & kRangeMask) : 0;
          if (a + front + behind >= b) return false;
          const uint64_t claimed = region << kRangeRegionShift | uint64_t{behind + (back ? 1u : 0u)} << kRangeBits | (front + (back ? 0u : 1u));
          if (!word.compare_exchange_weak(x, claimed, std::memory_order_acq_rel)) continue;
          const uint64_t c = back ? b - 1 - behind : a + front;
          const size_t begin = ph.n * c / chunks, end = ph.n * (c + 1) / chunks;
          if (begin < end) ph.body(ph.ctx, begin, end, who);
          // The worker whose range holds c (the last v with chunks v / T <= c), and its group.
          const int g = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(T - 1), ((c + 1) * static_cast<uint64_t>(T) - 1) / chunks)) / kGroup;
          ++ran[static_cast<size_t>(g)];
          ran_in |= uint64_t{1} << g;
          return true;
        }
      };
      // Takes what is left of the others' ranges, a chunk at a time from the one with the
      // most left; false if it found none. The words are first only read, all at once (the
      // loads do not wait for each other), so a scan that finds nothing costs about one miss.
      // A chunk is taken from the end of the range (from the front in an in-order phase):
      // the owner, if it is only slow, keeps streaming its run from where it is, and the
      // chunk it prefetched while waiting stays its own.
      auto steal = [&] {
        bool any = false;
        for (;;) {
          int best = -1;
          uint32_t most = 0;
          for (int v = 0; v < T; ++v) {
            const uint64_t x = words[v].w.load(std::memory_order_relaxed);
            uint32_t a, b;
            range_of(v, a, b);
            const uint64_t tag = x >> kRangeRegionShift;
            const uint32_t taken = tag == region ? static_cast<uint32_t>((x & kRangeMask) + ((x >> kRangeBits) & kRangeMask)) : tag < region ? 0 : b - a;
            if (b - a > taken && b - a - taken > most) most = b - a - taken, best = v;
          }
          if (best < 0 || !claim_run(best, !in_order)) return any;
          any = true;
        }
      };
      // Adds this thread's chunks to their groups' counts; the one completing the last group
      // opens the next phase.
      auto group_done = [&] {
        if (G == 1) {
          st.finished.store(region, std::memory_order_release);
          return;
        }
        uint32_t filled = 0;  // groups with chunks (all of them unless chunks < T)
        for (int g = 0; g < G; ++g) filled += group_start(g + 1) > group_start(g);
        const uint64_t d = st.done.fetch_add(1, std::memory_order_acq_rel) + 1;
        if ((d >> 16) == region && (d & 0xffff) == filled) st.finished.store(region, std::memory_order_release);
      };
      auto add_ran = [&] {
        for (; ran_in; ran_in &= ran_in - 1) {
          const int g = std::countr_zero(ran_in);
          const uint32_t add = ran[static_cast<size_t>(g)], size = group_start(g + 1) - group_start(g);
          ran[static_cast<size_t>(g)] = 0;
          std::atomic<uint64_t>& word = groups[g].w;
          for (uint64_t x = word.load(std::memory_order_relaxed);;) {
            // (A chunk of this region run here keeps the region open: the word can be of no
            // newer one.)
            const uint32_t had = (x >> 16) == region ? static_cast<uint32_t>(x & 0xffff) : 0;
            if (!word.compare_exchange_weak(x, region << 16 | (had + add), std::memory_order_acq_rel, std::memory_order_relaxed))
              continue;
            if (had + add == size) group_done();
            break;
          }
        }
      };
      if (in_order) {
        while (claim_run(0, false)) {
        }
      } else if (owner) {
        while (claim_run(who, false)) {
        }
      }
      add_ran();
      // The next phase's open word, written by the caller when the region began, is read
      // first thing there: asked for now, its miss overlaps the wait instead of following it.
      if (p + 1 < count) _mm_prefetch(reinterpret_cast<const char*>(&stage_[p + 1].open), _MM_HINT_T0);
      // What is left of the others' ranges is taken at once, before this thread prefetches
      // anything of the next phase: the phase ends only when its last chunk is done, and
      // threads streaming the same bytes do not finish together (measured on 8 threads: the
      // first done with its range after half the phase's time, the last at its end, on
      // cores whose share of the bandwidth differs by a fifth from run to run). A chunk is
      // never handed back, so once a look finds none there are none to find in this phase:
      // prefetching then costs the phase nothing. (Not when this thread's chunks just
      // finished the phase: the look would only delay the next one.)
      if (T > 1 && st.finished.load(std::memory_order_relaxed) != region && steal()) add_ran();
      // Out of chunks: prefetch this thread's range of the next phase, if it can be
      // prefetched, from its start, while the others finish (a unit at a time, so the
      // prefetching stops when the phase does: what it reached is what the thread reads
      // first).
      const Phase* next = owner && p + 1 < count && phases_[p + 1].prefetch ? &phases_[p + 1] : nullptr;
      size_t pf = 0, pf_end = 0;  // the range of it still to prefetch
      if (next) {
        const uint64_t nop = stage_[p + 1].open.load(std::memory_order_acquire);
        const uint32_t nchunks = static_cast<uint32_t>(nop & kOpenChunksMask);
        const int nT = static_cast<int>((nop >> 16) & 0xff) + 1;
        const uint32_t c0 = static_cast<uint32_t>(uint64_t{nchunks} * static_cast<uint32_t>(who) / static_cast<uint32_t>(nT));
        const uint32_t c1 = static_cast<uint32_t>(uint64_t{nchunks} * static_cast<uint32_t>(who + 1) / static_cast<uint32_t>(nT));
        if ((nop >> kOpenRegionShift) == region && who < nT && c0 < c1)
          pf = next->n * c0 / nchunks, pf_end = next->n * c1 / nchunks;
      }
      // Wait for the chunks others still run, prefetching a unit at a time meanwhile. Then
      // spin briefly and yield (the thread running a chunk may have lost its core), looking
      // again before each yield.
      for (int spins = 0;; ++spins) {
        if (st.finished.load(std::memory_order_acquire) == region) break;
        // A region already over (the caller has moved on) has other words in place.
        if ((st.open.load(std::memory_order_relaxed) >> kOpenRegionShift) != region) return false;
        if (pf < pf_end) {
          std::atomic<uint64_t>& mine = prefetching_[static_cast<size_t>(who)].w;
          mine.store(region, std::memory_order_seq_cst);
          if (over_.load(std::memory_order_seq_cst) < region) next->prefetch(next->ctx, pf, pf + 1, who);
          mine.store(0, std::memory_order_release);
          ++pf;
          spins = 0;
        } else if (spins < 2000) {
          _mm_pause();
        } else {
          // The thread still running a chunk may have lost its core: take what is left, and
          // give the core up to it if the machine has none to spare (on an idle machine a
          // yield only delays this thread's next phase).
          if (steal()) add_ran();
          if (crowded_.load(std::memory_order_relaxed)) std::this_thread::yield();
          spins = 0;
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
      if (index >= active_.load(std::memory_order_acquire)) {
        // Not needed by this job: sleep until one needs this worker, then join whatever job
        // is on (the one that woke it, or a later one).
        park(index);
        if (quit_.load()) return;
      }
      // The newest region: its words were set before its number was published.
      if (phase_mode_.load(std::memory_order_acquire)) work_phases(region_.load(std::memory_order_acquire), index);
      else work(index);
    }
  }

  void stop() {
    quit_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&generation_);
    park_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&park_);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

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
  // The current region of phases (see run_phases and work_phases).
  struct alignas(64) Stage {
    std::atomic<uint64_t> open{0};  // region, thread count, chunks (see kOpenRegionShift)
    alignas(64) std::atomic<uint64_t> done{0};  // region, chunks done
    alignas(64) std::atomic<uint64_t> finished{0};  // the region, once every chunk is done
  };
  // A worker's range of one phase: region (high 40 bits), chunks claimed from its end (12
  // bits), chunks claimed from its front (low 12). A range never has more than
  // kChunksPerThread chunks, or twice the most threads in an in-order phase (one range).
  struct alignas(64) RangeWord {
    std::atomic<uint64_t> w{0};
  };
  std::vector<RangeWord> ranges_;  // phase p, worker w at p * size_ + w
  // Workers per group of a phase's completion count (see work_phases), and the group words:
  // region (high 48 bits), chunks of the group done (low 16); phase p, group g at
  // p * group_stride() + g.
  static constexpr int kGroup = 4;
  static constexpr int kMostGroups = (kMostThreads + kGroup - 1) / kGroup;
  std::vector<RangeWord> groups_;
  size_t group_stride() const { return static_cast<size_t>((size_.load(std::memory_order_relaxed) + kGroup - 1) / kGroup); }
  // A phase's open word: region (high 40 bits), thread count less one (8 bits), whether it
  // is claimed in order (1 bit), chunks (15 bits).
  static constexpr int kOpenRegionShift = 24;
  static constexpr uint64_t kOpenInOrder = uint64_t{1} << 15;
  static constexpr uint64_t kOpenChunksMask = kOpenInOrder - 1;
  static constexpr uint64_t kRegionMask = (uint64_t{1} << 40) - 1;
  static constexpr size_t kMostChunks = kOpenChunksMask;
  static constexpr int kRangeBits = 12;
  static constexpr uint64_t kRangeMask = (uint64_t{1} << kRangeBits) - 1;
  static constexpr int kRangeRegionShift = 2 * kRangeBits;
  static constexpr size_t kChunksPerThread = 4;
  static_assert(kRangeRegionShift + 40 <= 64 && 2 * kMostThreads < kRangeMask && kChunksPerThread < kRangeMask);
  std::atomic<uint64_t> region_{0};  // the newest region's number
  alignas(64) std::atomic<uint64_t> over_{0};  // the newest region that is over
  std::vector<RangeWord> prefetching_;  // per worker: the region it is prefetching for, or 0
  Stage stage_[kMaxPhases];
  Phase phases_[kMaxPhases];
  std::atomic<int> nphases_{0};
  std::atomic<bool> phase_mode_{false};
  std::atomic<bool> quit_{false};
  // The workers that run the current job (the others are parked or parking).
  alignas(64) std::atomic<int> active_{1};
  alignas(64) std::atomic<uint32_t> park_{0};
  // Whether the machine has no core to spare for a thread that gives its own up.
  std::atomic<bool> crowded_{false};
  // Job counts chosen by the pool (no set_num_threads): the machine's load, sampled by the
  // caller, and one tuner per kind of region.
  std::atomic<bool> adaptive_{false};
  std::atomic<int> start_{1};
  std::atomic<int> last_{0};
  int settled_ = 0;  // the current count of the last region's tuner (0: none since the start was set)
  Machine machine_{crowded_};
  struct Tune {
    uint64_t key = 0;
    uint64_t used = 0;
    ThreadTuner tuner;
  };
  std::array<Tune, 8> tunes_{};
  uint64_t tune_clock_ = 0;
};

Pool& pool() {
  static Pool p(std::min(usable_cores(), kAdaptiveMost), true, default_thread_count(0, usable_cores(), 0));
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

int idle_cores(int cores) {
  uint64_t b0 = 0, t0 = 0, b1 = 0, t1 = 0;
  if (!cpu_jiffies(b0, t0)) return cores;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!cpu_jiffies(b1, t1) || t1 <= t0) return cores;
  // The idle share of every CPU of the machine, in cores, at most the ones this process may use.
  const double share = 1.0 - static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0);
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(static_cast<int>(std::lround(share * all)), 0, cores);
}

void use_default_threads_for(size_t decode_bytes_per_token) {
  if (g_count_chosen.load(std::memory_order_acquire)) return;
  const int cores = usable_cores();
  // Only a large model's count depends on the idle cores (sampling them takes 50 ms).
  const int idle = decode_bytes_per_token >= (size_t{1} << 30) ? idle_cores(cores) : cores;
  pool().set_start(default_thread_count(decode_bytes_per_token, cores, idle));
}

void set_num_threads(int n) {
  if (n <= 0) {
    // Back to the runtime's own choice, job by job.
    g_count_chosen.store(false, std::memory_order_release);
    const int most = std::min(usable_cores(), kAdaptiveMost);
    if (most != pool().size()) pool().resize(most);
    pool().set_adaptive(true);
    return;
  }
  g_count_chosen.store(true, std::memory_order_release);
  pool().set_adaptive(false);
  if (std::min(n, kMostThreads) != pool().size()) pool().resize(n);
}

int num_threads() { return pool().current(); }

int ThreadTuner::pick(int available, int most, int start) {
  most = std::max(1, most);
  available = std::clamp(available, 1, most);
  // Threads compete for cores by fair shares: with other work on every core, fewer threads
  // than the floor get fewer cores, more stall every phase end on one that lost its core.
  const int floor = std::min(most, kFloor);
  if (!cur_) {
    cur_ = std::min(start, std::max(available, floor));
    avail_at_ = available;
  } else if (std::abs(available - avail_at_) >= 2) {
    // Cores taken by other work: no more threads than are left (down to the floor). Cores
    // freed: as many more threads, up to those free now (a count the climb found above
    // them stays).
    const int free_now = std::max(available, floor);
    cur_ = available < avail_at_ ? std::min(cur_, free_now) : std::max(cur_, std::min(cur_ + (available - avail_at_), free_now));
    avail_at_ = available;
    average_ = 0;
    forget_probes();
    since_ = 0;
    probe_ = probe_left_ = 0;  // (a probe under way ran on another machine)
  }
  cur_ = std::clamp(cur_, 1, most);
  if (probe_ && probe_left_ > 0) return probe_;
  probe_ = 0;
  if (average_ > 0 && ++since_ >= gap_) {
    since_ = 0;
    // The next gap is drawn: a model's regions can be slower at a period of their own (a
    // decoded token's every eighth position), which probes at a fixed period would meet
    // every time, judging every neighbour slower by that much.
    lcg_ = lcg_ * 1664525u + 1013904223u;
    gap_ = kProbeEvery - 2 + static_cast<int>((lcg_ >> 16) % 5);
    const int step = most > 8 ? 2 : 1;
    for (int turn = 0; turn < 2 && !probe_; ++turn) {
      up_ = !up_;
      const int t = std::clamp(cur_ + (up_ ? step : -step), 1, most);
      if (t == cur_) continue;
      if (int& hold = hold_[up_ ? 1 : 0]; hold > 0) {
        --hold;
        continue;
      }
      probe_ = t;
      probe_left_ = kProbeRegions;
    }
  }
  return probe_ ? probe_ : cur_;
}

void ThreadTuner::record(double seconds) {
  if (!probe_) {
    // (Not the first region back from a probe: it may wait for the workers it wakes.)
    if (!std::exchange(settle_, false)) average_ = average_ > 0 ? average_ + 0.25 * (seconds - average_) : seconds;
    return;
  }
  // A probe's first region pays for the change itself: a worker woken from its sleep joins
  // it late (measured on 16 cores at load 17, the 0.6B shape: a region at 14 threads after
  // 12 took 4-24 % longer than the regions at 12 before it, where 14 threads throughout are
  // as fast as 12). Only the last region of a probe is judged.
  if (--probe_left_ > 0) return;
  settle_ = true;
  // A probe's count is judged by its own running average over its probes, never by one
  // region (on a loaded machine a single region can take twice its usual time either way).
  const int d = probe_ > cur_ ? 1 : 0;
  probed_[d] = probes_[d]++ ? probed_[d] + 0.5 * (seconds - probed_[d]) : seconds;
  if (probes_[d] >= 2) {
    if (probed_[d] < average_ * (1 - kMargin)) {
      cur_ = probe_;
      average_ = probed_[d];
      forget_probes();
      // The count it came from was just found slower: the next turn of that direction is
      // skipped, so the climb carries on the same way first.
      hold_[1 - d] = 1;
    } else if (probed_[d] > average_ * (1 + 2 * kMargin)) {
      // A neighbour far slower is probed less and less often (at most every kMostHold turns
      // of its direction): each probe of it costs a region's worth of that difference.
      hold_[d] = backoff_[d] = std::min(2 * backoff_[d] + 1, kMostHold);
      probes_[d] = 0;
    }
  }
  probe_ = 0;
}

void ThreadTuner::forget_probes() {
  for (int d = 0; d < 2; ++d) probes_[d] = 0, probed_[d] = 0, hold_[d] = 0, backoff_[d] = 0;
}

}  // namespace fw::runtime
