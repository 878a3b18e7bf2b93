// Jobs are queued; every pool thread and the caller take task numbers from the job's
// counter until none is left, and the caller waits for the last task to finish.
#include "vector_store/thread_pool.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace data::vector_store::pool {

namespace {

struct Job {
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;

  // Runs tasks until none is left; true when this call ran the last one.
  void run_some() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      (*task)(i);
      if (done.fetch_add(1) + 1 == count) {
        std::lock_guard lock(mu);
        finished.notify_all();
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // Never destroyed: the pool lives as long as the process.
  size_t threads() const { return workers_.size(); }

  void submit(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
    }
    wake_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        if (job->next.load() >= job->count) {
          queue_.pop_front();
          continue;
        }
      }
      job->run_some();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
};

Pool& instance() {
  // A forked child inherits the memory of the parent's pool but none of its threads, and
  // perhaps a lock held by one of them: it starts a pool of its own and leaves the old one.
  static std::mutex guard;
  static Pool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(guard);
  if (pool == nullptr || owner != ::getpid()) {
    unsigned cores = std::thread::hardware_concurrency();
    pool = new Pool(cores > 1 ? cores - 1 : 0);
    owner = ::getpid();
  }
  return *pool;
}

}  // namespace

size_t width() { return instance().threads() + 1; }

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  instance().submit(job);
  job->run_some();
  std::unique_lock lock(job->mu);
  job->finished.wait(lock, [&] { return job->done.load() == job->count; });
}

}  // namespace data::vector_store::pool
