// Round trips of a shared-read request on an open project: through a session (decode,
// envelope, store lock, dispatch, reply) and through a lane with many requests in flight.
// The handler itself does nothing, so the figures are the request path's own cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "bench_project.h"
#include "command/execute.h"
#include "modules.h"
#include "session/family_registry.h"
#include "command/lane.h"

namespace data {
namespace {

struct Project {
  Project() {
    root = bench::make_folder("fwbench").string();
    scope = R"({"kind":"project","databasePath":")" + root + R"(/project.sqlite"})";
    install_modules();
    family_descriptor(request::Family::Project).on_context = [](ProjectContext&, const request::DataScope&,
                                 const request::FamilyAction&) -> Result<json::Value> { return json::Value(true); };
    SessionState session(std::make_shared<Runtime>(1));
    execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":true}})",
                       std::nullopt);
    stats = R"({"scope":)" + scope + R"(,"command":{"operation":"project","action":{"operation":"stats"}}})";
  }
  ~Project() { bench::remove_folder(root); }
  std::string root, scope, stats;
};

Project& project() {
  static Project instance;
  return instance;
}

void BM_SessionSharedRead(benchmark::State& state) {
  SessionState session(std::make_shared<Runtime>(1));
  const std::string& stats = project().stats;
  execute_with_retry(session, stats, std::nullopt);  // opens the context once
  for (auto _ : state) {
    std::string reply = execute_with_retry(session, stats, std::nullopt);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SessionSharedRead)->Unit(benchmark::kMicrosecond);

// Decoding and the reply envelope alone, for comparison: a request that needs no lock.
void BM_SessionCloseAll(benchmark::State& state) {
  SessionState session(std::make_shared<Runtime>(1));
  for (auto _ : state) {
    std::string reply = execute_with_retry(session, R"({"command":{"operation":"closeAll"}})", std::nullopt);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SessionCloseAll)->Unit(benchmark::kMicrosecond);

// `in_flight` requests queued at once on one lane; the lane must answer them in order.
void BM_LaneSharedReadInFlight(benchmark::State& state) {
  const std::string& stats = project().stats;
  auto lane = lane::Lane::start();
  if (!lane) {
    state.SkipWithError("lane did not start");
    return;
  }
  const int in_flight = static_cast<int>(state.range(0));
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  std::atomic<bool> in_order{true};
  for (auto _ : state) {
    finished = 0;
    for (int i = 0; i < in_flight; ++i) {
      lane::Job job;
      job.request = stats;
      job.complete = [&, i](std::string) {
        std::lock_guard lock(mutex);
        if (finished != i) in_order = false;
        if (++finished == in_flight) done.notify_one();
      };
      (void)(*lane)->submit(std::move(job));
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == in_flight; });
  }
  if (!in_order) state.SkipWithError("lane answered out of order");
  state.SetItemsProcessed(state.iterations() * in_flight);
  state.counters["us_per_request"] = benchmark::Counter(
      static_cast<double>(state.iterations() * in_flight), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LaneSharedReadInFlight)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace data

BENCHMARK_MAIN();
