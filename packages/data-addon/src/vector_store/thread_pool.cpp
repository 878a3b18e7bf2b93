// Jobs are queued; every pool thread and the caller take task numbers from the job's
// counter until none is left, and the caller waits for the last task to finish.
//
// Waking is passed on: the caller wakes two sleeping threads and every thread that wakes to
// a job with tasks left wakes two more before it starts. Waking a sleeping thread costs a
// system call and, on an idle core, an interrupt to it; made by the caller for every thread
// in turn, that cost (well over 100 µs for 15 threads on a virtual machine) came before the
// caller's own first task and was most of a small search. Passed on, it is spread over the
// threads and the first ones are already at work while the others wake.
//
// A thread out of tasks watches for the next job a while before it sleeps (kIdleWatchShare):
// a job queued meanwhile is taken at once, without a wake. Chores left for the pool
// (run_when_idle) are done by a thread as it stops watching.
//
// On a busy machine a thread can lose its core in the middle of a task for longer than a
// whole small job takes (up to milliseconds were seen). A job that allows it lets the caller,
// once every task is taken, run again a task that has been running longer than the job's
// tasks take on average, instead of waiting for that thread to come back.
#include "vector_store/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace data::vector_store::pool {

namespace {

// How many sleeping threads the caller, and then each thread that wakes, wakes.
constexpr size_t kFanOut = 2;
// How long threads woken ahead of a job wait for it before they sleep again.
constexpr auto kAheadWait = std::chrono::microseconds(200);
// How long the caller, its own share done, watches for the last tasks before it sleeps: the
// tasks still running end within one task's time, and sleeping would add the cost of being
// woken to every job.
constexpr auto kFinishSpin = std::chrono::microseconds(50);
// How long a pool thread, out of tasks, keeps watching for the next job before it sleeps: an
// eighth of the time the job it just ran had taken so far, and never more than the cap. A job
// queued meanwhile starts at once, with no system call to wake a thread and no wait for a
// sleeping thread to get its core back (20-250 µs each on a virtual machine, most of the
// fixed cost of a search that scans a tenth of a table). Searches come in bursts (one
// request's, the agent's next ones), the next one queued 50-150 µs after the last one's
// threads ran out of tasks, and a search about to queue a job keeps the threads still
// watching at it (wake_ahead). The share bounds the cost: all threads watching after a job
// spend at most about an eighth of the CPU the job took on all cores. Measured on 16 threads,
// a search of a tenth of 100,000 x 1,024 rows made alone (3 ms apart) costs the process
// 1-2 ms more CPU than without watching, against its own 6-9 ms (a quarter cost 4 ms more
// for little more speed); back to back it costs no more, as no thread is woken. The cap
// keeps the watching after a large scan (several ms on every core) to a few percent of it.
constexpr int64_t kIdleWatchShare = 8;
constexpr int64_t kIdleWatchMostNs = 1'000'000;
std::atomic<bool> idle_watch_on{true};

// A task of a job that may run twice is run again by the caller once it has been taken longer
// ago than the mean time of the job's finished tasks (and at least kRerunFloor): a thread still
// in its task by then has most likely lost its core. A second copy gives up as soon as the
// first finishes, so running one for a thread that was merely slow costs little.
constexpr int64_t kRerunFloorNs = 20'000;
// A chore (run_when_idle) waits at most about this long for a thread to stop watching.
constexpr int64_t kChoreMostNs = 1'000'000;
std::atomic<bool> second_copies_first{false};  // tests only
std::atomic<size_t> second_copies{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A short wait in a polling loop, which also lets the core's other hardware thread run.
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

struct Job {
  const std::function<void(size_t)>* task = nullptr;
  // A job whose tasks may run twice owns its task, and keeps per task when it was taken and
  // whether a copy of it has finished.
  std::shared_ptr<const std::function<void(size_t, int)>> twice;
  std::unique_ptr<std::atomic<int64_t>[]> taken_at;  // 0 until stamped by the thread that took it
  std::unique_ptr<std::atomic<bool>[]> finished_once;
  std::atomic<int64_t> busy_ns{0};  // summed over the copies that finished first
  size_t count = 0;
  int64_t queued_at = 0;  // when it was handed to the pool
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;

  bool has_tasks() const { return next.load(std::memory_order_relaxed) < count; }
  size_t tasks_left() const {
    const size_t taken = next.load(std::memory_order_relaxed);
    return taken < count ? count - taken : 0;
  }

  // Counts task i as finished unless a copy of it already was.
  void finish(size_t i, int64_t started) {
    if (twice) {
      if (finished_once[i].exchange(true)) return;
      busy_ns.fetch_add(now_ns() - started, std::memory_order_relaxed);
    }
    if (done.fetch_add(1) + 1 == count) {
      std::lock_guard lock(mu);
      finished.notify_all();
    }
  }

  // Runs tasks until none is left; whether it ran any.
  bool run_some(bool caller) {
    for (bool ran = false;; ran = true) {
      size_t i = next.fetch_add(1);
      if (i >= count) return ran;
      if (twice) {
        const int64_t started = now_ns();
        taken_at[i].store(started, std::memory_order_relaxed);
        if (!caller && second_copies_first.load(std::memory_order_relaxed))
          while (!finished_once[i].load()) std::this_thread::yield();
        (*twice)(i, 0);
        finish(i, started);
      } else {
        (*task)(i);
        finish(i, 0);
      }
    }
  }

  void wait(const std::function<bool()>* meanwhile) {
    if (twice) return wait_or_rerun(meanwhile);
    auto until = std::chrono::steady_clock::now() + kFinishSpin;
    while (done.load() != count) {
      if (meanwhile && (*meanwhile)()) {
        until = std::chrono::steady_clock::now() + kFinishSpin;
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) {
        std::unique_lock lock(mu);
        finished.wait(lock, [&] { return done.load() == count; });
        return;
      }
      // Yielding, not just pausing: a thread this one waits for may be queued on this core.
      std::this_thread::yield();
    }
  }

  // Runs again, as copy 1, the first task still running that was taken longer ago than the
  // limit and has not been run again yet; false when there is none.
  bool rerun_one(std::vector<uint8_t>& rerun, size_t& from) {
    const size_t finished_count = done.load();
    const int64_t mean =
        finished_count ? busy_ns.load(std::memory_order_relaxed) / static_cast<int64_t>(finished_count) : 0;
    const int64_t limit = second_copies_first.load(std::memory_order_relaxed) ? 0 : std::max(kRerunFloorNs, mean);
    const int64_t now = now_ns();
    for (size_t i = from; i < count; ++i) {
      if (finished_once[i].load() || rerun[i]) {
        if (i == from) ++from;
        continue;
      }
      int64_t taken = taken_at[i].load(std::memory_order_relaxed);
      // Not yet stamped: its thread is between taking it and starting it (and may have lost its
      // core there); it is timed from now.
      if (taken == 0 && taken_at[i].compare_exchange_strong(taken, now, std::memory_order_relaxed)) continue;
      if (now - taken < limit) continue;
      rerun[i] = 1;
      second_copies.fetch_add(1, std::memory_order_relaxed);
      const int64_t started = now_ns();
      (*twice)(i, 1);
      finish(i, started);
      return true;
    }
    return false;
  }

  // The caller, every task taken, waits for the last ones, running again those that take too
  // long, and otherwise does `meanwhile`'s work. It never sleeps: each task left is finished
  // within a bounded time, by its thread or by the caller.
  void wait_or_rerun(const std::function<bool()>* meanwhile) {
    std::vector<uint8_t> rerun(count);
    size_t from = 0;  // the tasks before it are finished or run again
    while (done.load() != count) {
      if (rerun_one(rerun, from)) continue;
      if (meanwhile && (*meanwhile)()) continue;
      // Yielding: the thread of a task left may be queued on this core.
      std::this_thread::yield();
    }
  }
};

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (size_t i = 0; i < threads; ++i) workers_[i]->thread = std::thread([this, i] { work(i); });
  }
  // Never destroyed: the pool lives as long as the process.
  size_t threads() const { return workers_.size(); }
  bool watching() const { return watching_.load(std::memory_order_relaxed) > 0; }

  void submit(const std::shared_ptr<Job>& job) {
    job->queued_at = now_ns();
    Woken woken;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
      submitted_.fetch_add(1, std::memory_order_release);
      // A thread watching for jobs takes this one at once and wakes the sleeping ones itself:
      // the caller goes straight to its own tasks.
      if (watching_.load() == 0) woken = take_idle(std::min(kFanOut, job->count));
    }
    wake(woken);
  }

  bool run_when_idle(std::function<void()> chore) {
    std::lock_guard lock(mu_);
    // A thread counted as watching looks at the chores under this lock once it stops.
    if (watching_.load() == 0) return false;
    chores_.push_back({now_ns(), std::move(chore)});
    return true;
  }

  void wake_ahead() {
    // Threads still watching for a job keep watching until then, and the first to take the
    // job wakes the sleeping ones: with any watching, nothing else is done (no lock). Both
    // sequentially consistent, as is a watcher's leaving the count before it looks at the
    // time: either it sees the new time and waits for the job, or this sees it gone and
    // wakes one. Either way submit wakes threads when none watches.
    ahead_until_ns_.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kAheadWait).count());
    if (watching_.load() > 0) return;
    Woken woken;
    {
      std::lock_guard lock(mu_);
      // One: the caller has its own work to do, and the first thread wakes the others (as
      // does a thread watching, when the job comes).
      if (watching_.load() == 0) woken = take_idle(1);
    }
    wake(woken);
  }

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::thread thread;
  };
  struct Woken {
    size_t ids[kFanOut];
    size_t count = 0;
  };

  // Up to kFanOut sleeping threads, taken off the idle list; mu_ held. A thread on the list
  // waits on its semaphore, and is released once for every time it was put there.
  Woken take_idle(size_t most = kFanOut) {
    Woken w;
    while (w.count < most && !idle_.empty()) {
      w.ids[w.count++] = idle_.back();
      idle_.pop_back();
    }
    return w;
  }

  void wake(const Woken& w) {
    for (size_t i = 0; i < w.count; ++i) workers_[w.ids[i]]->wake.release();
  }

  void work(size_t me) {
    // Until when to watch for the next job: after a job it took part in, the share of how long
    // the job had taken when this thread found no task left. A job that left it no task does
    // not move it.
    int64_t watch_deadline = 0;
    bool watched = false;  // the last turn watched for a job
    for (;;) {
      std::shared_ptr<Job> job;
      Woken woken;
      int64_t wait_until = 0;
      int64_t watch_until = 0;
      uint64_t seen = 0;
      std::function<void()> chore;
      {
        // A thread that was watching takes the lock by polling it: the others that were
        // watching want it at the same moment, and one put to sleep on it would wait for a
        // wake as long as the one the watching saved.
        std::unique_lock lock(mu_, std::defer_lock);
        if (watched) {
          while (!lock.try_lock()) cpu_pause();
        } else {
          lock.lock();
        }
        while (!queue_.empty() && !queue_.front()->has_tasks()) queue_.pop_front();
        if (!queue_.empty()) {
          job = queue_.front();
          // The tasks left after its own, at most kFanOut.
          const size_t left = job->tasks_left();
          woken = take_idle(left > 1 ? std::min(kFanOut, left - 1) : 0);
        } else if (const int64_t now = now_ns();
                   !chores_.empty() && ((watch_deadline <= now && ahead_until_ns_.load() <= now) ||
                                        now - chores_.front().first >= kChoreMostNs)) {
          // Done before it sleeps (or once it has waited long enough).
          chore = std::move(chores_.front().second);
          chores_.pop_front();
        } else if (const int64_t ahead = ahead_until_ns_.load(); now_ns() < ahead) {
          // Woken ahead of a job: wake the next ones too and wait for it a little.
          wait_until = ahead;
          seen = submitted_.load(std::memory_order_relaxed);
          woken = take_idle();
          watching_.fetch_add(1);
        } else if (watch_deadline > now_ns() && idle_watch_on.load(std::memory_order_relaxed)) {
          watch_until = watch_deadline;
          seen = submitted_.load(std::memory_order_relaxed);
          watching_.fetch_add(1);
        } else {
          idle_.push_back(me);
        }
      }
      watched = watch_until != 0 || wait_until != 0;
      wake(woken);
      if (chore) {
        chore();
      } else if (job) {
        if (job->run_some(false)) {
          const int64_t now = now_ns();
          const int64_t watch_ns = std::min((now - job->queued_at) / kIdleWatchShare, kIdleWatchMostNs);
          watch_deadline = std::max(watch_deadline, now + watch_ns);
        }
        job.reset();
      } else if (wait_until != 0) {
        // Yielding: the caller, busy listing the job, may have been woken onto this core.
        while (submitted_.load(std::memory_order_acquire) == seen && now_ns() < wait_until) std::this_thread::yield();
        watching_.fetch_sub(1);
      } else if (watch_until != 0) {
        // Watching the count of jobs queued, reading the clock only now and then; a caller
        // about to queue a job (wake_ahead) keeps it watching until then.
        for (unsigned spins = 0; submitted_.load(std::memory_order_acquire) == seen; ++spins) {
          cpu_pause();
          if (spins % 32 == 31) {
            const int64_t now = now_ns();
            if (now >= watch_until && now >= ahead_until_ns_.load(std::memory_order_relaxed)) break;
          }
        }
        // Counted off before it takes the lock to look at the queue again: a job queued while
        // it was counted is found there.
        watching_.fetch_sub(1);
      } else {
        workers_[me]->wake.acquire();
      }
    }
  }

  // Each on a cache line of its own: threads watching for a job read submitted_ in a loop,
  // and a write to another member on its line would take the line from all of them.
  alignas(64) std::mutex mu_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::deque<std::pair<int64_t, std::function<void()>>> chores_;  // (when handed over, chore)
  std::vector<size_t> idle_;  // threads asleep on their semaphore
  alignas(64) std::atomic<size_t> watching_{0};  // threads watching for a job (after the last one, or woken ahead)
  alignas(64) std::atomic<uint64_t> submitted_{0};  // jobs ever queued, watched by threads watching
  alignas(64) std::atomic<int64_t> ahead_until_ns_{0};  // until when a job is announced (wake_ahead)
  alignas(64) std::vector<std::unique_ptr<Worker>> workers_;
};

// The pool of this process; null in a forked child until it starts its own.
std::atomic<Pool*> current_pool{nullptr};

void forget_pool_in_child() { current_pool.store(nullptr, std::memory_order_relaxed); }

Pool& instance() {
  // A forked child inherits the memory of the parent's pool but none of its threads, and
  // perhaps a lock held by one of them: it starts a pool of its own and leaves the old one
  // (the fork handler forgets it). Found without a lock or a system call once made: every
  // search asks for it a few times.
  if (Pool* pool = current_pool.load(std::memory_order_acquire)) return *pool;
  static std::mutex guard;
  std::lock_guard lock(guard);
  Pool* pool = current_pool.load(std::memory_order_acquire);
  if (pool == nullptr) {
    static std::once_flag handler;
    std::call_once(handler, [] { ::pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    // The cores this process may run on (a process held to a few cores by its affinity
    // would only crowd them with more threads), else every core of the machine.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 0;
    if (cores == 0) cores = std::thread::hardware_concurrency();
    pool = new Pool(cores > 1 ? cores - 1 : 0);
    current_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

size_t width() { return instance().threads() + 1; }

void wake_ahead() { instance().wake_ahead(); }

namespace {

void run_job(size_t count, const std::function<void(size_t)>& task, const std::function<bool()>* meanwhile) {
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  instance().submit(job);
  job->run_some(true);
  job->wait(meanwhile);
}

}  // namespace

void parallel_for(size_t count, const std::function<void(size_t)>& task) { run_job(count, task, nullptr); }

void parallel_pieces(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t pieces = (count + grain - 1) / grain;
  if (pieces == 1) {
    body(0, count);
    return;
  }
  std::vector<std::exception_ptr> thrown(pieces);
  run_job(pieces,
          [&](size_t i) {
            try {
              body(i * grain, std::min(count, (i + 1) * grain));
            } catch (...) {
              thrown[i] = std::current_exception();
            }
          },
          nullptr);
  for (const auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

void parallel_for_twice(size_t count, std::shared_ptr<const std::function<void(size_t, int)>> task,
                        const std::function<bool()>& meanwhile, const std::function<void()>& queued) {
  if (count == 0) {
    if (queued) queued();
    return;
  }
  if (count == 1) {
    if (queued) queued();
    (*task)(0, 0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->twice = std::move(task);
  job->taken_at.reset(new std::atomic<int64_t>[count]);
  job->finished_once.reset(new std::atomic<bool>[count]);
  for (size_t i = 0; i < count; ++i) {
    job->taken_at[i].store(0, std::memory_order_relaxed);
    job->finished_once[i].store(false, std::memory_order_relaxed);
  }
  job->count = count;
  instance().submit(job);
  if (queued) queued();
  job->run_some(true);
  job->wait(&meanwhile);
}

void parallel_for(size_t count, const std::function<void(size_t)>& task, const std::function<bool()>& meanwhile) {
  run_job(count, task, &meanwhile);
}

bool watching() { return instance().watching(); }

bool run_when_idle(std::function<void()> chore) { return instance().run_when_idle(std::move(chore)); }

namespace testing {
void watch_for_jobs(bool on) { idle_watch_on.store(on); }
void second_copies_first(bool on) { vector_store::pool::second_copies_first.store(on); }
size_t second_copies() { return vector_store::pool::second_copies.load(); }
}  // namespace testing

}  // namespace data::vector_store::pool
