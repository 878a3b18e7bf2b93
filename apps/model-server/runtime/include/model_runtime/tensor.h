// The tensor tier's public face: the one allocator's memory counters and cache limit, and
// the worker threads the kernels use. Counters and settings are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw::runtime {

// Memory: every model buffer goes through one allocator. Counters are atomics and can be
// read from any thread at any time.
struct MemoryCounters {
  int64_t active_bytes = 0;       // live buffers plus mapped weight bytes in use
  int64_t cache_bytes = 0;        // freed buffers kept for reuse
  int64_t peak_active_bytes = 0;  // highest active_bytes since start or reset_peak_memory
};
MemoryCounters memory_counters();
// Largest number of bytes the buffer cache keeps; a lower limit frees cached blocks at once.
// Returns the previous limit.
size_t set_cache_limit(size_t bytes);
size_t cache_limit();
// Frees every cached block.
void clear_cache();
void reset_peak_memory();

// Worker threads used by kernels. 1 runs on the caller. Until this is called the count is
// the runtime's own choice: at most 8 (fewer where fewer cores are usable), and on loading a
// language model whatever decodes it fastest without idle cores (up to 16 for a 4B-sized
// model); once called, the count set stays.
void set_num_threads(int n);
int num_threads();

}  // namespace fw::runtime
