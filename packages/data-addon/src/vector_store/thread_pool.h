// The process-wide pool of search threads, one per core the process may run on. A caller
// hands it a number of tasks and takes part in running them, so a job always finishes, also
// in a forked child whose pool threads did not survive the fork.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace data::vector_store::pool {

// Runs task(i) for every i in [0, count) across the pool and the calling thread; returns
// when all have run.
void parallel_for(size_t count, const std::function<void(size_t)>& task);
// The same; once no task is left to take, the caller calls `meanwhile` while the last tasks
// run on other threads, for as long as it returns true (it has done something and may have
// more to do). It must not wait for the tasks.
void parallel_for(size_t count, const std::function<void(size_t)>& task, const std::function<bool()>& meanwhile);
// Runs body(begin, end) over [0, count) in pieces of at most `grain` across the pool and the
// calling thread. A piece that throws (out of memory) ends only itself: the exception of the
// first such piece is thrown again here, on the calling thread, once all have run.
void parallel_pieces(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);
// A job whose tasks may run twice. A thread can lose its core in the middle of a task for
// far longer than the whole job takes on a busy machine; when the tasks left are all taken
// and one of them has run well past the time a task takes, the caller runs it again itself
// instead of waiting. task(i, copy) runs task i as copy 0 (the thread that took it) or copy
// 1 (the caller's second run): both copies must give the same result and write it to places
// of their own, and the task finished first counts. This returns once every task has
// finished once, so a copy may still run afterwards: the job keeps `task`, and what it owns,
// alive until its last copy ends. `meanwhile` is called as above.
// `queued`, when given, is called on the calling thread once the job is handed to the pool,
// before the caller takes a task: work the caller can do while the pool's threads start.
void parallel_for_twice(size_t count, std::shared_ptr<const std::function<void(size_t, int)>> task,
                        const std::function<bool()>& meanwhile, const std::function<void()>& queued = {});
// Hands `chore` to the pool's threads to run once one of them stops watching for jobs (the
// ones watching now do so within about a millisecond, or right after the jobs that come
// meanwhile); false, with nothing done, when none is watching. Returns at once. The caller
// must itself know whether the chore has run.
bool run_when_idle(std::function<void()> chore);
// Whether some pool thread is watching for a job (one handed over now starts without a wake).
bool watching();
// The number of threads that can take part (pool threads plus the caller).
size_t width();
// Starts waking the pool for a parallel_for the caller is about to make: a sleeping thread
// takes a system call and far longer to get a core, so a caller with work to do first (a
// query, a list of tasks) calls this before it; threads still watching for a job after the
// last one keep watching until it comes. Threads woken for no job sleep again soon.
void wake_ahead();

namespace testing {
// For benchmarks: whether pool threads out of tasks watch for the next job a while before
// they sleep (on by default).
void watch_for_jobs(bool on);
// For tests: while on, the caller runs again at once every task still running when it has none
// left to take, and a pool thread starts its copy of a task only once the caller's copy has
// finished: every task a pool thread took gets its result from the caller's second copy, and
// the first copy runs after it, perhaps after the call has returned.
void second_copies_first(bool on);
// The number of second copies started so far.
size_t second_copies();
}  // namespace testing

}  // namespace data::vector_store::pool
