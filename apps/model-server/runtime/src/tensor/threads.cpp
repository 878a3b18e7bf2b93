// Workers wait for a new generation, then claim chunks of the current loop alongside the
// caller, which returns once every chunk is done. One loop at a time (a mutex serialises
// callers from different threads).
#include "tensor/threads.h"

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

// One parallel loop: chunks are claimed from `next` by whoever is running, so a worker the
// system has descheduled never holds up the others. A worker that wakes after the loop ended
// finds no chunk left and touches nothing but this object, which it keeps alive itself.
struct Job {
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  size_t chunks = 0;
  size_t n = 0;
  const std::function<void(size_t, size_t, int)>* fn = nullptr;

  // Runs chunks until none is left; answers how many this caller ran.
  void work(int who) {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
      if (begin < end) (*fn)(begin, end, who);
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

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

  int size() const { return size_; }

  void run(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn) {
    if (n == 0) return;
    size_t max_chunks = (n + grain - 1) / std::max<size_t>(grain, 1);
    if (size_ <= 1 || max_chunks <= 1) {
      fn(0, n, 0);
      return;
    }
    std::lock_guard lock(job_mu_);
    auto job = std::make_shared<Job>();
    job->n = n;
    job->fn = &fn;
    // A few chunks per thread balance uneven progress without much claiming traffic.
    job->chunks = std::min<size_t>(max_chunks, static_cast<size_t>(size_) * 4);
    current_.store(job, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    if (sleepers_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    job->work(0);
    // A chunk still running belongs to a worker that may have lost its core on a busy
    // machine: after a short spin, yield so that it can finish.
    for (int spins = 0; job->done.load(std::memory_order_acquire) != job->chunks; ++spins) {
      if (spins < 2000) _mm_pause();
      else std::this_thread::yield();
    }
  }

 private:
  void loop(int index) {
    uint64_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      int spins = 0;
      uint64_t g;
      while ((g = generation_.load(std::memory_order_acquire)) == seen && !quit_.load(std::memory_order_relaxed)) {
        if (++spins < 3000) {
          _mm_pause();
        } else if (spins < 3100) {
          std::this_thread::yield();
        } else {
          std::unique_lock lk(mu_);
          sleepers_.fetch_add(1);
          cv_.wait(lk, [&] { return generation_.load() != seen || quit_.load(); });
          sleepers_.fetch_sub(1);
        }
      }
      if (quit_.load()) return;
      seen = g;
      std::shared_ptr<Job> job = current_.load(std::memory_order_acquire);
      if (job) job->work(index);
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
  std::mutex job_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> quit_{false};
  std::atomic<std::shared_ptr<Job>> current_;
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
