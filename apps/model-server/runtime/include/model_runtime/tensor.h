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

// Worker threads used by kernels. 1 runs on the caller. Until this is called (or after it
// is called with 0) the count is the runtime's own choice, job by job, up to 16 (at most the
// usable cores): a decoded token's layers start from 8 (a 4B-sized model from every idle core
// at load) and follow the machine from there, the cores other processes take or free and
// the tokens' measured times; a prompt's loops run on the cores free of other work (at least
// 8). A count set stays until set again.
void set_num_threads(int n);
// The count set, or the one the last decoded token ran with (before any, where it starts).
int num_threads();

}  // namespace fw::runtime
