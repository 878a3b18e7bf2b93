// The worker pool behind the runtime handle: threads start one per queued job up to the
// processor count, and a pool that cannot be built is "local_data_io_failed", never thrown.
#include "session/runtime.h"

#include <system_error>

#include "base/data_error.h"

namespace data {

Runtime::Runtime(size_t workers) {
  worker_count_ = workers != 0 ? workers : std::max<size_t>(1, std::thread::hardware_concurrency());
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Runtime::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Threads start lazily: one more per queued job until the pool is full.
  if (threads_.size() < worker_count_ && jobs_.size() > 0) threads_.emplace_back([this] { worker_main(); });
  ready_.notify_one();
}

void Runtime::worker_main() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Result<RuntimeHandle> build_runtime() {
  try {
    return std::make_shared<Runtime>();
  } catch (const std::system_error& e) {
    return fail(error_codes::kIoFailed, e.what());
  } catch (const std::bad_alloc&) {
    return fail(error_codes::kIoFailed, "out of memory");
  }
}

}  // namespace data
