// Progress of one mining run. Stages add to it with relaxed increments while the JavaScript
// thread reads it; it orders nothing else, so relaxed ordering is all it needs.
#pragma once

#include <atomic>
#include <cstdint>

namespace lexical {

struct MiningStepCounter {
  std::atomic<uint32_t> value{0};
  void advance() noexcept { value.fetch_add(1, std::memory_order_relaxed); }
  uint32_t read() const noexcept { return value.load(std::memory_order_relaxed); }
};

}  // namespace lexical
