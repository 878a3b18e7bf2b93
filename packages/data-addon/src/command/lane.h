// The lane: requests served one at a time, in arrival order, by a worker thread of its own
// ("local-data-lane") that keeps a SessionState across requests. The binding turns each
// finished job into the resolution of a promise on the host's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/data_error.h"
#include "command/host_reply.h"

namespace data::lane {

struct Job {
  std::string request;
  std::optional<std::vector<float>> vectors;  // owned copy, taken when queued
  std::chrono::steady_clock::time_point enqueued;
  cancel::FlagRef cancellation;                // may be empty
  // Receives the result envelope text on the lane thread.
  std::function<void(std::string envelope)> complete;
};

struct Channel;

class Lane {
 public:
  // Starts the worker thread (32 MiB stack, detached). Fails with the thread's error text.
  // An envelope longer than `reply_limit` UTF-16 units (the host's longest string) carries
  // the failure of host_reply instead of the reply, so that its promise still settles.
  static Result<std::unique_ptr<Lane>> start(size_t reply_limit = host_reply::kMaxStringUnits);
  // Dropping the lane without close() lets the queued jobs run, then the worker ends.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues the job (enqueue time is set here). Fails with "local_data_lane_closed" when
  // the lane was closed or its worker is gone; the job is then dropped.
  Result<void> submit(Job job);
  // Marks the lane closed: queued jobs are answered "local_data_lane_closed".
  void close();
  // Cancels the job running at this moment, if any (its caller's flag, or the flag the lane
  // gives a job that came without one): it stops at its next cancellation check.
  void cancel_running();
  bool is_closed() const;

 private:
  explicit Lane(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

// Milliseconds rounded to one decimal, halves away from zero, written without exponent
// and without a trailing ".0" (0, 12.3, 1500).
std::string format_millis(std::chrono::nanoseconds elapsed);

// {"queuedMs":Q,"lockWaitMs":L,"executeMs":E,"response":R}, R inserted as is.
std::string result_envelope(std::chrono::nanoseconds queued, std::chrono::nanoseconds lock_wait,
                            std::chrono::nanoseconds executed, std::string_view response);
// The same envelope (its timings kept) with another response in place of R.
std::string with_response(std::string_view envelope, std::string_view response);

}  // namespace data::lane
