// One queue, one worker. The closed flag is read with relaxed ordering: a job taken after
// close became visible is answered as closed, and nothing else travels with the flag.
#include "command/lane.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/data_error.h"
#include "command/execute.h"
#include "session/session_state.h"

namespace data::lane {

// Shared by the Lane handle and its detached worker through shared_ptr, so the side that ends last
// frees it. submit pushes at the back under `mutex` and signals `ready`; the worker pops from the
// front. Closing and dropping the lane both clear `sender_alive`, but `closed` is set by close()
// alone, and that is how the worker knows whether to answer the remaining jobs with an error or to
// run them.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool sender_alive = true;    // false once the lane dropped or closed its sending end
  bool receiver_alive = true;  // false once the worker left its loop
  std::atomic<bool> closed{false};
  cancel::FlagRef running;     // the running job's flag, under `mutex`
  RuntimeHandle runtime;
  size_t reply_limit = host_reply::kMaxStringUnits;
};

namespace {

constexpr size_t kLaneStackBytes = 32u * 1024u * 1024u;

std::mutex shared_runtime_mutex;
RuntimeHandle shared_runtime;

// Built on first use and then handed to later lanes as well. The lock covers the build, so two
// lanes starting together cannot build twice; a failed build leaves the handle empty and the next
// start tries again.
Result<RuntimeHandle> lane_runtime() {
  std::lock_guard lock(shared_runtime_mutex);
  if (!shared_runtime) shared_runtime = TRY(build_runtime());
  return shared_runtime;
}

std::string run_job(std::unique_ptr<SessionState>& state, const Job& job, std::chrono::nanoseconds& lock_wait) {
  cancel::ScopedCurrentCancellation installed(job.cancellation);
  std::optional<std::span<const float>> vectors;
  // A view of the job's own floats: the job has to stay alive until the run returns.
  if (job.vectors) vectors = std::span<const float>(job.vectors->data(), job.vectors->size());
  try {
    std::string reply = execute_with_retry(*state, job.request, vectors);
    lock_wait = state->take_lock_wait();
    return reply;
  } catch (...) {
    // An internal fault escaped the request path: start over with a fresh state.
    RuntimeHandle runtime = state->runtime;
    // The runtime handle was copied out first because it lives in the state being destroyed. The
    // old state is gone before its successor is built, so the two do not overlap.
    state.reset();
    state = std::make_unique<SessionState>(std::move(runtime));
    lock_wait = std::chrono::nanoseconds::zero();
    return write_response(std::unexpected(DataError(std::string(error_codes::kNativePanic))));
  }
}

void* lane_thread_main(void* arg) {
  // `arg` is a heap-allocated shared_ptr that belongs to this thread once it runs: copy it, then
  // delete the carrier.
  std::shared_ptr<Channel> channel(*static_cast<std::shared_ptr<Channel>*>(arg));
  delete static_cast<std::shared_ptr<Channel>*>(arg);
  auto state = std::make_unique<SessionState>(channel->runtime);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(channel->mutex);
      // The queue is tested before the sender's end, so the worker leaves only when nothing is
      // left: with three jobs queued at the drop, all three are taken first.
      channel->ready.wait(lock, [&] { return !channel->jobs.empty() || !channel->sender_alive; });
      if (channel->jobs.empty()) {
        channel->receiver_alive = false;
        break;
      }
      job = std::move(channel->jobs.front());
      channel->jobs.pop_front();
      // Every job runs with a flag, so that the lane's owner can stop it (cancel_running).
      if (!job.cancellation) job.cancellation = std::make_shared<cancel::CancellationFlag>();
      // Set under the lock that covers the pop, so cancel_running cannot find a job that is
      // neither queued nor marked as running.
      channel->running = job.cancellation;
    }
    auto start = std::chrono::steady_clock::now();
    auto queued = start - job.enqueued;
    std::chrono::nanoseconds lock_wait{0};
    std::string reply;
    // Tested before the cancellation flag: a job that is both canceled and on a closed lane is
    // answered as closed.
    if (channel->closed.load(std::memory_order_relaxed)) {
      reply = write_response(std::unexpected(DataError(std::string(error_codes::kLaneClosed))));
    } else if (job.cancellation && job.cancellation->is_canceled()) {
      reply = write_response(std::unexpected(DataError(std::string(error_codes::kCanceled))));
    } else {
      reply = run_job(state, job, lock_wait);
    }
    auto executed = std::chrono::steady_clock::now() - start;
    std::string envelope = result_envelope(queued, lock_wait, executed, reply);
    // The envelope is measured, not the reply, since it is the string handed over: a reply just
    // under the limit can pass it once the timings are added. The timings are kept, and the
    // failure names the reply's own size.
    if (!host_reply::fits(envelope, channel->reply_limit)) {
      envelope = result_envelope(queued, lock_wait, executed, host_reply::too_long_reply(reply.size()));
    }
    reply = std::string();  // a reply too long for the host may be large: not kept while waiting
    {
      std::lock_guard lock(channel->mutex);
      // Cleared before the callback, so a later cancel_running does not reach a finished job.
      channel->running.reset();
    }
    // Called without the mutex, so the callback may itself submit to this lane without
    // deadlocking.
    if (job.complete) job.complete(std::move(envelope));
  }
  state.reset();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Lane>> Lane::start(size_t reply_limit) {
  auto channel = std::make_shared<Channel>();
  channel->runtime = TRY(lane_runtime());
  channel->reply_limit = reply_limit;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLaneStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Ownership passes to the thread only if pthread_create succeeds; otherwise it is deleted below.
  auto* arg = new std::shared_ptr<Channel>(channel);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, lane_thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    // pthread_create returns its error number instead of setting errno, hence strerror(rc).
    return fail(error_codes::kIoFailed, std::strerror(rc));
  }
  pthread_setname_np(thread, "local-data-lane");
  return std::unique_ptr<Lane>(new Lane(std::move(channel)));
}

// Does not wait for the worker, which holds its own reference to the channel.
Lane::~Lane() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_alive = false;
  }
  channel_->ready.notify_all();
}

Result<void> Lane::submit(Job job) {
  {
    std::lock_guard lock(channel_->mutex);
    // Checked under the same lock as the push. The worker clears `receiver_alive` under that lock
    // and with an empty queue, so an accepted job cannot be left behind.
    if (!channel_->sender_alive || !channel_->receiver_alive) return fail(error_codes::kLaneClosed);
    job.enqueued = std::chrono::steady_clock::now();
    channel_->jobs.push_back(std::move(job));
  }
  channel_->ready.notify_one();
  return {};
}

void Lane::close() {
  // Stored before `sender_alive` changes under the mutex, so a worker that sees the sender gone
  // after close() also sees `closed`. The running job is not interrupted.
  channel_->closed.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_alive = false;
  }
  channel_->ready.notify_all();
}

void Lane::cancel_running() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->running) channel_->running->cancel();
}

bool Lane::is_closed() const {
  std::lock_guard lock(channel_->mutex);
  return !channel_->sender_alive || !channel_->receiver_alive;
}

// Counts in tenths of a millisecond: 12.34 ms gives 123, written as "12" and ".3". For -0.3 ms the
// count is -3 and -3 / 10 is 0, which loses the sign, so "-0" is put back before ".3".
std::string format_millis(std::chrono::nanoseconds elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  long long tenths = std::llround(seconds * 10000.0);  // llround rounds halves away from zero
  std::string out = std::to_string(tenths / 10);
  if (tenths < 0 && tenths / 10 == 0) out = "-0";
  if (long long frac = std::llabs(tenths % 10); frac != 0) out += "." + std::to_string(frac);
  return out;
}

std::string result_envelope(std::chrono::nanoseconds queued, std::chrono::nanoseconds lock_wait,
                            std::chrono::nanoseconds executed, std::string_view response) {
  std::string out;
  out.reserve(64 + response.size());
  out += "{\"queuedMs\":";
  out += format_millis(queued);
  out += ",\"lockWaitMs\":";
  out += format_millis(lock_wait);
  out += ",\"executeMs\":";
  out += format_millis(executed);
  out += ",\"response\":";
  out += response;
  out += '}';
  return out;
}

std::string with_response(std::string_view envelope, std::string_view response) {
  // The timings before "response" are plain numbers, so its first occurrence is the member.
  constexpr std::string_view kMember = ",\"response\":";
  const size_t at = envelope.find(kMember);
  // Keeps the text up to and including the member's colon; the old response and its closing brace
  // are cut, so a brace is added again below. Without the member the prefix is empty and zero
  // timings stand in.
  std::string out(envelope.substr(0, at == std::string_view::npos ? 0 : at + kMember.size()));
  if (out.empty()) out = "{\"queuedMs\":0,\"lockWaitMs\":0,\"executeMs\":0,\"response\":";
  out += response;
  out += '}';
  return out;
}

}  // namespace data::lane
