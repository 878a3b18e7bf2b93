// A fixed pool of workers for kernel loops. parallel_for splits [0, n) into contiguous
// chunks that the caller and the workers claim as they come; a pool of one runs inline.
// Workers spin briefly before sleeping because decoding issues hundreds of short loops per
// token.
#pragma once

#include <cstddef>
#include <functional>

namespace fw::runtime {

// fn(begin, end, worker_index) over a partition of [0, n) into ranges of about `grain` or
// more; worker_index (0 = the caller) is below pool_size().
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn);
int pool_size();

}  // namespace fw::runtime
