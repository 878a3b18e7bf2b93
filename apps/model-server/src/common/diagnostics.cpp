// The diagnostic records of common/diagnostics.h: the snapshot's JSON, the heartbeat, and
// the serial queue that samples the memory counters and delivers each copy away from the
// generating thread.
#include "common/diagnostics.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "json/writer.h"
#include "common/log.h"
#include "common/sorted_keys.h"

namespace fw::model_server {
namespace {

// Turns the state of one running operation into a stream of timestamped copies. A
// RuntimeDiagnostics method changes state_ under lock_, and snapshot_locked copies it there.
// DeliveryQueue's single thread then samples memory and calls the sink, so copies of a record
// arrive in the order they were taken. HeartbeatTimer's single thread holds weak references and
// publishes for records still alive. Locks nest in one direction: lock_ may be held while taking
// the queue's or the timer's mutex, but both threads release their own mutex before running a job
// or a heartbeat. Once finished_ is set, no further copy is submitted.
constexpr std::array<std::string_view, 4> kOperations{"load", "chat", "image", "decision"};
constexpr std::array<std::string_view, 7> kEvents{"started",   "progress",  "heartbeat", "cancellation_requested",
                                                  "completed", "cancelled", "failed"};
// Indexed by the enum's numeric value, as are the tables around it, so entries must keep the order
// of the enumerators. DiagStage::prefill has value 6 and reads kStages[6], "prefill"; a stage
// inserted in the enum alone would shift the texts after it.
constexpr std::array<std::string_view, 14> kStages{
    "tokenizer",  "model",          "ready",          "input",
    "grammar",    "checkpoint_prefill", "prefill",    "generation",
    "finalizing", "image_text_encoding", "image_reference_encoding", "image_denoising",
    "image_decoding", "image_ready"};
constexpr std::array<std::string_view, 3> kStopReasons{"stop", "length", "cancelled"};
constexpr std::array<std::string_view, 3> kFinishReasons{"stop", "length", "tool_calls"};

std::string new_request_id() {
  // One generator per thread, seeded once, so concurrent creates need no lock here.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b;
  for (size_t i = 0; i < 16; i += 8) {
    const uint64_t r = rng();
    for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The masks keep the random low bits and force the fixed high ones: 0xAB in b[6] becomes 0x4B,
  // and 0xFF in b[8] becomes 0xBF. The id therefore carries 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The serial queue where copies are delivered: one thread, in submission order.
class DeliveryQueue {
 public:
  static DeliveryQueue& instance() {
    // Never deleted, because the detached thread keeps using the mutex and the deque even while
    // static objects are destroyed at exit.
    static DeliveryQueue* q = new DeliveryQueue();  // lives for the process
    return *q;
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard l(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Queues a marker job behind everything submitted earlier and waits until it runs. Must not be
  // called from a job or a sink: the one delivery thread would wait for itself.
  void drain() {
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false;
    submit([&] {
      std::lock_guard l(done_m);
      done = true;
      // Notified while done_m is held, since both objects live on the waiter's stack: otherwise
      // the waiter could see done, return and destroy done_cv before this call.
      done_cv.notify_all();
    });
    std::unique_lock l(done_m);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  DeliveryQueue() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without m_, so a slow sink doesn't hold up submitters. An exception leaving the job
      // would end the process, as nothing on this thread catches it.
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// One timer thread for every heartbeat. It holds the records weakly and calls them
// outside its own lock, so a record released meanwhile is neither kept nor touched.
class HeartbeatTimer {
 public:
  static HeartbeatTimer& instance() {
    static HeartbeatTimer* t = new HeartbeatTimer();
    return *t;
  }
  uint64_t add(std::weak_ptr<RuntimeDiagnostics> target, std::chrono::milliseconds interval) {
    std::lock_guard l(m_);
    // Ids start at 1, which leaves 0 free to mean "no timer" in timer_id_.
    const uint64_t id = ++next_id_;
    entries_[id] = Entry{std::move(target), std::chrono::steady_clock::now() + interval, interval};
    // Wakes the thread even when it already sleeps towards a later deadline, so that the new entry
    // counts in the next choice of the earliest.
    cv_.notify_one();
    return id;
  }
  // Needs no notify: the thread at worst wakes at the removed entry's deadline, finds nothing due
  // and computes the next one. A heartbeat already collected in due may still follow; finished_
  // stops it if the record has finished.
  void remove(uint64_t id) {
    std::lock_guard l(m_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    std::weak_ptr<RuntimeDiagnostics> target;
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds interval;
  };
  HeartbeatTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto earliest = std::chrono::steady_clock::time_point::max();
      for (auto& [id, e] : entries_) earliest = std::min(earliest, e.next);
      // A wake before the deadline means entries may have changed, so the earliest is computed
      // afresh. Only a timeout goes on to collect the due entries.
      if (cv_.wait_until(l, earliest) == std::cv_status::no_timeout) continue;
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::weak_ptr<RuntimeDiagnostics>> due;
      for (auto& [id, e] : entries_) {
        if (e.next <= now) {
          due.push_back(e.target);
          // Adding to the old deadline keeps the rhythm free of drift: due at 5000 ms with a 1000
          // ms interval and served at 5003, the next is 6000. Served at 8200, 6000 is already
          // past, so the next becomes 9200 and the missed beats are dropped, not sent in a burst.
          e.next += e.interval;
          if (e.next <= now) e.next = now + e.interval;
        }
      }
      // The lock must be free here: d may turn out to be the last owner, and the record's
      // destructor calls remove, which takes m_.
      l.unlock();
      for (auto& w : due)
        if (auto d = w.lock()) d->heartbeat();
      due.clear();  // drop any last reference before taking the lock again
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 0;
};

void put_opt(json::Object& o, const char* key, const std::optional<int64_t>& v) {
  if (v) o.insert(key, *v);
}

}  // namespace

std::string_view text_of(DiagOperation v) noexcept { return kOperations[static_cast<size_t>(v)]; }
std::string_view text_of(DiagEvent v) noexcept { return kEvents[static_cast<size_t>(v)]; }
std::string_view text_of(DiagStage v) noexcept { return kStages[static_cast<size_t>(v)]; }
std::string_view text_of(StopReason v) noexcept { return kStopReasons[static_cast<size_t>(v)]; }
std::string_view text_of(FinishReason v) noexcept { return kFinishReasons[static_cast<size_t>(v)]; }
// Inverse of text_of for stages: the position in the table is the enum value. Matching is exact,
// and an unknown text gives nullopt.
std::optional<DiagStage> stage_from_text(std::string_view text) noexcept {
  for (size_t i = 0; i < kStages.size(); ++i)
    if (kStages[i] == text) return static_cast<DiagStage>(i);
  return std::nullopt;
}

// Counters are written even when 0, whereas an optional appears only once set, so a reader can
// tell "not measured" from "zero". The insertion order has no effect on the result, since the keys
// are sorted at the end.
json::Value DiagnosticSnapshot::to_json() const {
  json::Object o;
  o.insert("requestId", request_id);
  o.insert("pid", static_cast<int64_t>(pid));
  o.insert("operation", text_of(operation));
  o.insert("event", text_of(event));
  o.insert("stage", text_of(stage));
  o.insert("timestampMs", timestamp_ms);
  o.insert("elapsedMs", elapsed_ms);
  o.insert("lastProgressAtMs", last_progress_at_ms);
  put_opt(o, "cancellationRequestedAtMs", cancellation_requested_at_ms);
  put_opt(o, "firstTokenMs", first_token_ms);
  put_opt(o, "inputTokens", input_tokens);
  put_opt(o, "cachedPromptTokens", cached_prompt_tokens);
  put_opt(o, "grammarPreparationMs", grammar_preparation_ms);
  if (grammar_cache_hit) o.insert("grammarCacheHit", *grammar_cache_hit);
  put_opt(o, "prefillProcessedPositions", prefill_processed_positions);
  put_opt(o, "prefillTotalPositions", prefill_total_positions);
  o.insert("nativeTokens", native_tokens);
  o.insert("contentBytes", content_bytes);
  o.insert("reasoningBytes", reasoning_bytes);
  o.insert("toolCalls", tool_calls);
  o.insert("rejectedToolCalls", rejected_tool_calls);
  put_opt(o, "maxOutputTokens", max_output_tokens);
  if (stop_reason) o.insert("stopReason", text_of(*stop_reason));
  if (tool_frame) {
    json::Object f;
    f.insert("stage", tool_frame->stage);
    if (tool_frame->tool_name) f.insert("toolName", *tool_frame->tool_name);
    if (tool_frame->schema_path) f.insert("schemaPath", *tool_frame->schema_path);
    f.insert("stageBytes", tool_frame->stage_bytes);
    f.insert("trailingWhitespaceBytes", tool_frame->trailing_whitespace_bytes);
    o.insert("toolFrame", std::move(f));
  }
  if (failure) o.insert("failure", *failure);
  if (finish_reason) o.insert("finishReason", text_of(*finish_reason));
  if (memory) {
    json::Object m;
    m.insert("activeBytes", memory->active_bytes);
    m.insert("cacheBytes", memory->cache_bytes);
    m.insert("peakActiveBytes", memory->peak_active_bytes);
    if (memory->rss_bytes) m.insert("rssBytes", *memory->rss_bytes);
    if (memory->physical_footprint_bytes) m.insert("physicalFootprintBytes", *memory->physical_footprint_bytes);
    o.insert("memory", std::move(m));
  }
  return with_sorted_keys(json::Value(std::move(o)));
}

// Wall time stamps the events and can jump when the system clock is set; durations are taken from
// the steady clock, which cannot go back.
RuntimeDiagnostics::Clocks RuntimeDiagnostics::Clocks::system() {
  return Clocks{
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      },
      [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      }};
}

std::shared_ptr<RuntimeDiagnostics> RuntimeDiagnostics::create(DiagOperation operation, MemorySampler memory,
                                                               Sink sink, std::chrono::milliseconds heartbeat,
                                                               Clocks clocks) {
  std::shared_ptr<RuntimeDiagnostics> d(new RuntimeDiagnostics());
  d->clocks_ = std::move(clocks);
  // Read before the first publish, because snapshot_locked measures elapsed_ms from this value.
  d->started_ns_ = d->clocks_.monotonic_ns();
  const int64_t now = d->clocks_.wall_ms();
  d->memory_ = std::move(memory);
  d->sink_ = std::move(sink);
  auto& s = d->state_;
  s.request_id = new_request_id();
  s.pid = static_cast<int32_t>(::getpid());
  s.operation = operation;
  s.event = DiagEvent::started;
  s.stage = operation == DiagOperation::load ? DiagStage::tokenizer : DiagStage::input;
  s.timestamp_ms = s.last_progress_at_ms = now;
  d->publish(DiagEvent::started);
  const uint64_t id = HeartbeatTimer::instance().add(d, heartbeat);
  {
    // timer_id_ is written under lock_ because finish takes it under the same lock. A record
    // already finished gives its entry back at once instead of storing an id that finish would no
    // longer clear.
    std::lock_guard l(d->lock_);
    if (d->finished_)
      HeartbeatTimer::instance().remove(id);
    else
      d->timer_id_ = id;
  }
  return d;
}

RuntimeDiagnostics::~RuntimeDiagnostics() {
  if (timer_id_) HeartbeatTimer::instance().remove(timer_id_);
}

// The caller must hold lock_. Event, timestamp and elapsed time are set on the copy alone; state_
// keeps its own.
DiagnosticSnapshot RuntimeDiagnostics::snapshot_locked(DiagEvent event) const {
  DiagnosticSnapshot copy = state_;
  copy.event = event;
  copy.timestamp_ms = clocks_.wall_ms();
  const uint64_t now = clocks_.monotonic_ns();
  // The comparison guards the unsigned subtraction, which would wrap to a huge number if the clock
  // read below the start. A difference of 2,500,000 ns gives 2 ms.
  copy.elapsed_ms = now >= started_ns_ ? static_cast<int64_t>((now - started_ns_) / 1'000'000) : 0;
  return copy;
}

void RuntimeDiagnostics::submit(DiagnosticSnapshot copy) {
  // The job owns copies of the sampler and the sink, so it can still run after the record is
  // destroyed. Memory is thus measured at delivery, somewhat later than timestamp_ms.
  DeliveryQueue::instance().submit([copy = std::move(copy), memory = memory_, sink = sink_]() mutable {
    if (memory) copy.memory = memory();
    if (sink) sink(copy);
  });
}

void RuntimeDiagnostics::publish(DiagEvent event) {
  std::lock_guard l(lock_);
  if (finished_) return;
  submit(snapshot_locked(event));
}

void RuntimeDiagnostics::progress(const std::function<void(DiagnosticSnapshot&)>& change) {
  {
    std::lock_guard l(lock_);
    // Runs under lock_, which is not recursive: the callback must not call a method of this record
    // that locks.
    change(state_);
    state_.last_progress_at_ms = clocks_.wall_ms();
  }
  // Called after the block has released lock_, as publish takes it again. Changes made by another
  // thread in between show up in this copy, and a finish in between suppresses it.
  publish(DiagEvent::progress);
}

void RuntimeDiagnostics::update(const std::function<void(DiagnosticSnapshot&)>& change) {
  std::lock_guard l(lock_);
  change(state_);
}

void RuntimeDiagnostics::token() {
  bool first = false;
  {
    std::lock_guard l(lock_);
    state_.native_tokens += 1;
    state_.last_progress_at_ms = clocks_.wall_ms();
    if (!state_.first_token_ms) {
      const uint64_t now = clocks_.monotonic_ns();
      state_.first_token_ms = now >= started_ns_ ? static_cast<int64_t>((now - started_ns_) / 1'000'000) : 0;
      first = true;
    }
  }
  // Later tokens only count; their number reaches the sink with the next heartbeat or other event.
  if (first) publish(DiagEvent::progress);
}

void RuntimeDiagnostics::cancellation_requested() {
  // Submitted under the same lock that marks it: a finish in between would drop the event.
  std::lock_guard l(lock_);
  if (finished_ || state_.cancellation_requested_at_ms) return;
  state_.cancellation_requested_at_ms = clocks_.wall_ms();
  submit(snapshot_locked(DiagEvent::cancellationRequested));
}

void RuntimeDiagnostics::finish(DiagEvent event, std::optional<std::string> failure) {
  uint64_t timer = 0;
  {
    std::lock_guard l(lock_);
    if (finished_) return;
    state_.failure = std::move(failure);
    // Copy, flag and submission share one lock hold, so no heartbeat or progress copy can be
    // queued after the final one.
    DiagnosticSnapshot copy = snapshot_locked(event);
    finished_ = true;
    submit(std::move(copy));
    timer = std::exchange(timer_id_, 0);
  }
  if (timer) HeartbeatTimer::instance().remove(timer);
}

// Returns state_ as stored: event, timestamp_ms and elapsed_ms are not refreshed here as they are
// in an emitted copy.
DiagnosticSnapshot RuntimeDiagnostics::current() const {
  std::lock_guard l(lock_);
  return state_;
}

bool RuntimeDiagnostics::finished() const {
  std::lock_guard l(lock_);
  return finished_;
}

void RuntimeDiagnostics::drain_delivery_queue() { DeliveryQueue::instance().drain(); }

std::optional<uint64_t> resident_bytes() noexcept {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  // statm counts in pages, its second field being the resident ones: 2560 pages of 4096 bytes give
  // 10,485,760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::shared_ptr<RuntimeDiagnostics> runtime_diagnostics(DiagOperation operation, std::shared_ptr<const MemoryControl> memory) {
  // Shares ownership of the counters, since it runs later on the delivery thread. With a null
  // memory the three counters stay 0 and the resident size is still reported.
  auto sampler = [memory = std::move(memory)] {
    DiagnosticSnapshot::Memory m;
    if (memory) {
      const auto c = memory->counters();
      m.active_bytes = c.active_bytes;
      m.cache_bytes = c.cache_bytes;
      m.peak_active_bytes = c.peak_active_bytes;
    }
    m.rss_bytes = resident_bytes();
    return m;
  };
  auto sink = [](const DiagnosticSnapshot& copy) {
    // Checked first to spare building the JSON when info is off.
    if (!log::enabled(log::Level::info)) return;
    std::string line = "mlx_runtime_diagnostic ";
    json::write_value(copy.to_json(), line);
    log::write(log::Level::info, line);
  };
  return RuntimeDiagnostics::create(operation, std::move(sampler), std::move(sink));
}

// Samples and logs directly on the calling thread, without the delivery queue or a record.
void log_memory(std::string_view stage, const MemoryControl& memory) {
  if (!log::enabled(log::Level::info)) return;
  const auto c = memory.counters();
  log::write(log::Level::info, "mlx_memory_snapshot",
             {{"stage", std::string(stage)},
              {"activeBytes", std::to_string(c.active_bytes)},
              {"cacheBytes", std::to_string(c.cache_bytes)},
              {"peakActiveBytes", std::to_string(c.peak_active_bytes)}});
}

}  // namespace fw::model_server
