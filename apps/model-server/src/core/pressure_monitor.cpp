// The memory-pressure monitor of core/pressure_monitor.h: its timer thread, and tick(), one
// period's sample handed to the runtime.
#include "core/pressure_monitor.h"

#include "common/log.h"

namespace fw::model_server {

PressureMonitor::PressureMonitor(ModelRuntime& runtime, Sampler sampler, std::chrono::milliseconds interval)
    : PressureMonitor([&runtime](MlxMemoryPressure level) { runtime.record_pressure(level); }, std::move(sampler),
                      interval) {}

PressureMonitor::PressureMonitor(std::function<void(MlxMemoryPressure)> receiver, Sampler sampler,
                                 std::chrono::milliseconds interval)
    : receiver_(std::move(receiver)), sampler_(std::move(sampler)) {
  if (interval.count() > 0) thread_ = std::thread([this, interval] { run(interval); });
}

PressureMonitor::~PressureMonitor() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PressureMonitor::tick() {
  if (const auto level = sampler_())
    receiver_(*level);
  else
    log::write(log::Level::warning, "mlx_memory_pressure_sample_failed");
}

void PressureMonitor::run(std::chrono::milliseconds interval) {
  std::unique_lock l(m_);
  while (!stop_) {
    l.unlock();
    tick();
    l.lock();
    cv_.wait_for(l, interval, [&] { return stop_; });
  }
}

}  // namespace fw::model_server
