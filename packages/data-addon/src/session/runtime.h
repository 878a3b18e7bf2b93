// The asynchronous runtime handed to handlers that fan work out (the vector store above
// all): a pool of worker threads, one per processor, started on first use so that a
// session that never needs it costs no threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/data_error.h"

namespace data {

class Runtime {
 public:
  explicit Runtime(size_t workers = 0);  // 0: one per available processor
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on a worker thread; the future carries its result.
  template <class F>
  auto spawn(F&& task) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
    auto future = packaged->get_future();
    post([packaged] { (*packaged)(); });
    return future;
  }

  size_t worker_count() const noexcept { return worker_count_; }

 private:
  void post(std::function<void()> job);
  void worker_main();

  size_t worker_count_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

using RuntimeHandle = std::shared_ptr<Runtime>;

// Builds a runtime, or the I/O failure that prevented it.
Result<RuntimeHandle> build_runtime();

}  // namespace data
