// Each worker waits on its own ticket: a job bumps the tickets of the workers it needs, each
// runs its share and decrements the pending count; the caller runs share 0 and waits for the
// count to reach zero before the job's parameters can change. One job at a time (a mutex
// serialises callers from different threads).
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "model_runtime/runtime.h"

namespace fw::runtime {
namespace {

class Pool {
 public:
  explicit Pool(int n) { resize(n); }
  ~Pool() { stop(); }

  void resize(int n) {
    std::lock_guard job(job_mu_);
    stop();
    size_ = std::max(1, n);
    quit_ = false;
    ticket_ = std::make_unique<Slot[]>(static_cast<size_t>(size_));
    for (int i = 1; i < size_; ++i) workers_.emplace_back([this, i] { loop(i); });
  }

  int size() const { return size_; }

  void run(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn) {
    if (n == 0) return;
    size_t parts = std::min<size_t>(static_cast<size_t>(size_), (n + grain - 1) / std::max<size_t>(grain, 1));
    if (parts <= 1) {
      fn(0, n, 0);
      return;
    }
    std::lock_guard job(job_mu_);
    fn_ = &fn;
    n_ = n;
    parts_ = parts;
    pending_.store(static_cast<int>(parts - 1), std::memory_order_relaxed);
    // Only the workers that take part are woken, each through its own ticket, so a worker
    // can never run a share of a job it was not given.
    {
      std::lock_guard lk(mu_);
      for (size_t i = 1; i < parts; ++i) ticket_[i].v.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    share(0);
    while (pending_.load(std::memory_order_acquire) != 0) _mm_pause();
  }

 private:
  struct Slot {
    alignas(64) std::atomic<uint64_t> v{0};
  };

  void share(size_t part) {
    size_t begin = n_ * part / parts_;
    size_t end = n_ * (part + 1) / parts_;
    if (begin < end) (*fn_)(begin, end, static_cast<int>(part));
  }

  void loop(int index) {
    std::atomic<uint64_t>& mine = ticket_[static_cast<size_t>(index)].v;
    uint64_t seen = 0;  // tickets start at 0 with every resize
    for (;;) {
      int spins = 0;
      while (mine.load(std::memory_order_acquire) == seen && !quit_.load(std::memory_order_relaxed)) {
        if (++spins < 20000) {
          _mm_pause();
        } else {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return mine.load() != seen || quit_.load(); });
        }
      }
      if (quit_.load()) return;
      ++seen;
      share(static_cast<size_t>(index));
      pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  int size_ = 1;
  std::vector<std::thread> workers_;
  std::unique_ptr<Slot[]> ticket_;
  std::mutex job_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> pending_{0};
  std::atomic<bool> quit_{false};
  const std::function<void(size_t, size_t, int)>* fn_ = nullptr;
  size_t n_ = 0;
  size_t parts_ = 1;
};

Pool& pool() {
  static Pool p(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return p;
}

}  // namespace

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn) {
  pool().run(n, grain, fn);
}

int pool_size() { return pool().size(); }

void set_num_threads(int n) {
  if (n != pool().size()) pool().resize(n);
}

int num_threads() { return pool().size(); }

}  // namespace fw::runtime
