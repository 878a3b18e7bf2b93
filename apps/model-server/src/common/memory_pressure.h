// Memory the server can give back (the runtime's buffer cache, the chat prompt cache, the
// tool-grammar cache) and the record that decides when. A release that falls due while an
// operation runs waits in `pending` until the operation ends; the current level counts
// again at every end, so an operation that refilled the caches under pressure releases them.
#pragma once

#include <optional>

namespace fw::model_server {

enum class MlxMemoryPressure { normal, warning, critical };  // ordered by severity
enum class MlxCacheRelease { buffers, all };                 // buffers < all

std::optional<MlxCacheRelease> implied_release(MlxMemoryPressure level) noexcept;

struct MemoryPressureCache {
  MlxMemoryPressure pressure = MlxMemoryPressure::normal;
  std::optional<MlxCacheRelease> pending;

  // Records a sample: a rise to warning or critical merges its release into pending.
  void update(MlxMemoryPressure level) noexcept;
  // The release due now that the runtime is idle again; clears pending.
  std::optional<MlxCacheRelease> settled() noexcept;
};

// The machine's current level, or none when it cannot be read.
std::optional<MlxMemoryPressure> sample_system_memory_pressure();

}  // namespace fw::model_server
