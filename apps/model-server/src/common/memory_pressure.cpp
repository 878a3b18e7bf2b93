// The memory-pressure record of common/memory_pressure.h: the larger of two releases that
// fall due, and the system's pressure level as the sampler reads it.
#include "common/memory_pressure.h"

#include <algorithm>

#include "system/memory_pressure.h"

namespace fw::model_server {
namespace {
std::optional<MlxCacheRelease> larger(std::optional<MlxCacheRelease> a, std::optional<MlxCacheRelease> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}
}  // namespace

std::optional<MlxCacheRelease> implied_release(MlxMemoryPressure level) noexcept {
  switch (level) {
    case MlxMemoryPressure::normal: return std::nullopt;
    case MlxMemoryPressure::warning: return MlxCacheRelease::buffers;
    case MlxMemoryPressure::critical: return MlxCacheRelease::all;
  }
  return std::nullopt;
}

void MemoryPressureCache::update(MlxMemoryPressure level) noexcept {
  if (level != MlxMemoryPressure::normal && level > pressure) pending = larger(pending, implied_release(level));
  pressure = level;
}

std::optional<MlxCacheRelease> MemoryPressureCache::settled() noexcept {
  const auto due = larger(implied_release(pressure), pending);
  pending.reset();
  return due;
}

std::optional<MlxMemoryPressure> sample_system_memory_pressure() {
  const auto reading = system::read_memory_pressure();
  if (!reading.level) return std::nullopt;
  switch (*reading.level) {
    case system::MemoryPressureLevel::Normal: return MlxMemoryPressure::normal;
    case system::MemoryPressureLevel::Warning: return MlxMemoryPressure::warning;
    case system::MemoryPressureLevel::Critical: return MlxMemoryPressure::critical;
  }
  return std::nullopt;
}

}  // namespace fw::model_server
