// The process-wide pool of search threads, one per core. A caller hands it a number of tasks
// and takes part in running them, so a job always finishes, also in a forked child whose
// pool threads did not survive the fork.
#pragma once

#include <cstddef>
#include <functional>

namespace data::vector_store::pool {

// Runs task(i) for every i in [0, count) across the pool and the calling thread; returns
// when all have run.
void parallel_for(size_t count, const std::function<void(size_t)>& task);
// The number of threads that can take part (pool threads plus the caller).
size_t width();

}  // namespace data::vector_store::pool
