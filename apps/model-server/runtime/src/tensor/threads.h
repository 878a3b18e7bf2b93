// A fixed pool of workers for kernel loops. parallel_for splits [0, n) into contiguous
// chunks that the caller and the workers claim as they come; a pool of one runs inline.
// Workers spin briefly before sleeping because decoding issues hundreds of short loops per
// token.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace fw::runtime {

// The loop body as the pool calls it: a plain function and its context, so that starting a
// loop allocates nothing.
using LoopBody = void (*)(const void* ctx, size_t begin, size_t end, int worker);
void parallel_for_raw(size_t n, size_t grain, LoopBody body, const void* ctx);

// fn(begin, end, worker_index) over a partition of [0, n) into ranges of about `grain` or
// more; worker_index (0 = the caller) is below pool_size().
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t, int)>& fn);
// The same for any callable, without wrapping it in a std::function (which allocates once
// a lambda captures more than two references).
template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void(size_t, size_t, int)>>)
void parallel_for(size_t n, size_t grain, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  parallel_for_raw(
      n, grain,
      [](const void* ctx, size_t b, size_t e, int w) { (*static_cast<Fn*>(const_cast<void*>(ctx)))(b, e, w); },
      static_cast<const void*>(std::addressof(fn)));
}
int pool_size();

// The worker count used when nobody chose one with set_num_threads, for a model that reads
// `decode_bytes_per_token` weight bytes per decoded token (0: no model yet), on `cores`
// usable cores of which `idle_cores` are idle now. Measured on a 16-core machine, a worker
// is worth adding while it gains at least half its share: a 0.6B-sized model (under 1 GB
// a token) stops there at 8 workers (the phase ends cost more than the extra cores stream),
// a 4B-sized one keeps gaining to every idle core (to 12 with 5 cores busy elsewhere, to 16
// on a quiet machine). Never below 8 where there are 8 cores, never above 16 (not measured).
int default_thread_count(size_t decode_bytes_per_token, int cores, int idle_cores);
// The cores this process may run on (its affinity mask; at least 1).
int usable_cores();
// The machine's idle cores over a short sample of /proc/stat (`cores` when it can not be read).
int idle_cores(int cores);
// Sizes the pool for a loaded model by default_thread_count, unless set_num_threads chose a
// count, which always wins.
void use_default_threads_for(size_t decode_bytes_per_token);

// One loop of a parallel region (see parallel_phases). `prefetch`, if set, is called like
// `body` on a range of a chunk before the chunk may run: it only asks for the bytes the body
// will read first (weights that no phase writes), so calling it early is always safe; the
// region does not return while a call is still inside it.
// `in_order`: a chunk may wait for an earlier chunk of the same phase to be done, so the
// chunks are claimed in index order by every thread (a chunk is then only ever waited for
// once it has been claimed, by a thread that runs it); otherwise each thread owns a run of
// them.
struct Phase {
  size_t n = 0;
  size_t grain = 1;
  LoopBody body = nullptr;
  const void* ctx = nullptr;
  LoopBody prefetch = nullptr;
  bool in_order = false;
};
inline constexpr int kMaxPhases = 256;
// Runs up to kMaxPhases dependent loops in order in one parallel region (a decoded token's
// run of layers): the caller publishes
// them once, and each thread runs chunks of a phase, then waits until every chunk of it is
// done (a phase reads what the ones before wrote) and goes on to the next, with no return to
// the caller in between. Each thread owns a contiguous run of every phase's chunks and
// claims them from a word of its own; one out of chunks takes single chunks of the others'
// runs, so a thread that lost its core holds up only the chunk it is running, and one that
// wakes late joins whatever phase is on. A thread out of chunks in a phase whose next phase
// can prefetch prefetches its first chunk of that phase while the others finish, so the
// wait at a phase end moves bytes.
void parallel_phases(const Phase* phases, int count);

}  // namespace fw::runtime
