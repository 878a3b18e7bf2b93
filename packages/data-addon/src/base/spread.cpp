// Runs a request's independent steps on a few threads taking small batches in turn; a thread
// the system refuses leaves its share to the others. Results and their order stay the caller's.
#include "base/spread.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace data {

void spread(size_t count, size_t per_thread, const std::function<void(size_t)>& step, size_t claim) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t workers = std::min<size_t>({cores, 8, per_thread == 0 ? count : count / per_thread});
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) step(i);
    return;
  }
  // Small batches taken in turn: steps of one folder cost about the same, and the order of
  // taking keeps each thread near the others in the folder.
  const size_t batch = std::max<size_t>(claim, 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t begin = next.fetch_add(batch); begin < count; begin = next.fetch_add(batch))
      for (size_t i = begin, end = std::min(count, begin + batch); i < end; ++i) step(i);
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) {
    // A thread the system will not give leaves its share to the others.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace data
