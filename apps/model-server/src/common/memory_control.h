// The model runtime's memory counters and buffer cache as the server sees them: read for
// diagnostics and memory lines, and emptied or limited under memory pressure. The counters
// may be read from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fw::model_server {

struct MemoryCounters {
  int64_t active_bytes = 0;
  int64_t cache_bytes = 0;
  int64_t peak_active_bytes = 0;
};

class MemoryControl {
 public:
  virtual ~MemoryControl() = default;
  virtual MemoryCounters counters() const = 0;
  virtual void set_cache_limit(size_t bytes) = 0;
  virtual void clear_cache() = 0;
};

// The buffer cache limit at normal pressure (and after loading); 0 under pressure.
inline constexpr size_t kNormalCacheLimitBytes = 268'435'456;

// Logs "mlx_memory_snapshot" with the stage and the three counters.
void log_memory(std::string_view stage, const MemoryControl& memory);

}  // namespace fw::model_server
