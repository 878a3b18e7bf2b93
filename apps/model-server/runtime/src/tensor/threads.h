// A fixed pool of workers for kernel loops. parallel_for splits [0, n) into contiguous
// chunks that the caller and the workers claim as they come; a pool of one runs inline.
// Workers spin briefly before sleeping because decoding issues hundreds of short loops per
// token.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The worker slots (threads) of the pool: every worker_index is below it. A region or loop
// may run on fewer of them (see ThreadTuner); the others sleep.
int pool_size();

// The worker count a language model starts from when nobody chose one with set_num_threads,
// for a model that reads `decode_bytes_per_token` weight bytes per decoded token (0: no model
// yet), on `cores` usable cores of which `idle_cores` are idle now. Measured on a 16-core
// machine: a 0.6B-sized model (under 1 GB a token) starts at 8 workers, a 4B-sized one at
// every idle core (12 with 5 cores busy elsewhere, 16 on a quiet machine). Never below 8
// where there are 8 cores, never above 16 (not measured). From there each decoded region's
// count follows the machine (ThreadTuner).
int default_thread_count(size_t decode_bytes_per_token, int cores, int idle_cores);
// The cores this process may run on (its affinity mask; at least 1).
int usable_cores();
// The machine's idle cores over a short sample of /proc/stat (`cores` when it can not be read).
int idle_cores(int cores);
// Sets the count a loaded model starts from by default_thread_count, unless set_num_threads
// chose a count, which always wins.
void use_default_threads_for(size_t decode_bytes_per_token);

// Chooses the thread count of one kind of parallel region (a decoded token's layers) while
// it runs, when nobody chose a count: the machine changes under a running model (a compile
// starts, a browser wakes), and a count right for a quiet machine stalls every phase end on
// a thread that lost its core once other processes take cores.
//  (1) It starts from `start`, at most the cores available now (those not busy with other
//      processes' work) but not below kFloor.
//  (2) When the available cores move by two or more, the count moves with them: down to
//      what is available (not below kFloor), or up by as many cores as came free (up to
//      what is available). Threads
//      share the cores with other processes' by fair shares, so a count far below the cores
//      gets fewer of them; measured on 16 cores with ten busy processes, 8 threads decode
//      at 2.7x of 16 and 3x of 2.
//  (3) In between it climbs: every kProbeEvery regions or so (the gap is drawn anew each
//      time, two more or fewer, so that the probes do not keep meeting the same one of a
//      period the regions have of their own) kProbeRegions run at a neighbouring count (two
//      above or below, in turn; one on up to 8 cores). Only the probe's last region is
//      judged, and the first one back at the current count is not averaged: a region on
//      more threads than the one before waits for the workers it wakes. A neighbour whose
//      running average over two or more probes beats the current count's by kMargin
//      becomes the current count, and the climb carries on that way first. A neighbour
//      slower by twice kMargin is probed ever less often (up to kMostHold turns of its
//      direction skipped), so that exploring stays cheap where the count is right.
// Thread counts never change the bytes a region computes (each chunk's result does not
// depend on who runs it), so a count may change between any two regions.
class ThreadTuner {
 public:
  static constexpr int kProbeEvery = 8;
  static constexpr int kProbeRegions = 2;
  static constexpr double kMargin = 0.04;
  static constexpr int kFloor = 8;
  static constexpr int kMostHold = 7;
  // The count for the next region: `available` cores free of other work now, at most `most`.
  int pick(int available, int most, int start);
  // The wall time of the region just run at the picked count.
  void record(double seconds);
  // The count regions run at between probes (0 before the first pick).
  int current() const { return cur_; }

 private:
  int cur_ = 0;        // the count between probes
  int probe_ = 0;      // the count of the probe under way (0: none)
  int probe_left_ = 0;  // its regions still to run, this one included
  bool settle_ = false;  // the next region at cur_ follows a probe
  int avail_at_ = 0;   // the available cores when cur_ last followed them
  int since_ = 0;      // regions since the last probe
  int gap_ = kProbeEvery;  // regions from the last probe to the next
  uint32_t lcg_ = 1;       // draws the gaps
  bool up_ = false;    // the direction of the last probe
  // Per direction (below, above): the probes' running average and how many it holds, the
  // probe turns still to skip, and what a slow neighbour sets that to next.
  double probed_[2] = {};
  int probes_[2] = {};
  int hold_[2] = {};
  int backoff_[2] = {};
  void forget_probes();
  double average_ = 0;  // seconds of a region at cur_ (0: none yet)
};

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
// can prefetch prefetches its run of that phase while the others finish, so the
// wait at a phase end moves bytes.
void parallel_phases(const Phase* phases, int count);

}  // namespace fw::runtime
