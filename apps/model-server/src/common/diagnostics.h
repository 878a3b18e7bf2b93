// One diagnostic record per long operation (load, chat, image, decision). The owner
// changes the record only through progress/token/cancellation_requested/finish; each of
// those, and a heartbeat every second, emits a copy. Copies are built under the lock but
// delivered on one serial queue, where the memory counters are sampled and the sink runs,
// so a slow log write never blocks the generating thread. After finish nothing more is
// emitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "common/memory_control.h"

namespace fw::model_server {

enum class DiagOperation { load, chat, image, decision };
enum class DiagEvent { started, progress, heartbeat, cancellationRequested, completed, cancelled, failed };
enum class DiagStage {
  tokenizer, model, ready, input, grammar, checkpointPrefill, prefill, generation, finalizing,
  imageTextEncoding, imageReferenceEncoding, imageDenoising, imageDecoding, imageReady,
};
enum class StopReason { stop, length, cancelled };
enum class FinishReason { stop, length, toolCalls };

std::string_view text_of(DiagOperation v) noexcept;
std::string_view text_of(DiagEvent v) noexcept;
std::string_view text_of(DiagStage v) noexcept;
std::string_view text_of(StopReason v) noexcept;
std::string_view text_of(FinishReason v) noexcept;
std::optional<DiagStage> stage_from_text(std::string_view text) noexcept;

struct DiagnosticSnapshot {
  struct ToolFrame {
    std::string stage;
    std::optional<std::string> tool_name;
    std::optional<std::string> schema_path;
    int64_t stage_bytes = 0;
    int64_t trailing_whitespace_bytes = 0;
  };
  struct Memory {
    int64_t active_bytes = 0;
    int64_t cache_bytes = 0;
    int64_t peak_active_bytes = 0;
    std::optional<uint64_t> rss_bytes;
    std::optional<uint64_t> physical_footprint_bytes;
  };

  std::string request_id;
  int32_t pid = 0;
  DiagOperation operation = DiagOperation::load;
  DiagEvent event = DiagEvent::started;
  DiagStage stage = DiagStage::input;
  int64_t timestamp_ms = 0;
  int64_t elapsed_ms = 0;
  int64_t last_progress_at_ms = 0;
  std::optional<int64_t> cancellation_requested_at_ms;
  std::optional<int64_t> first_token_ms;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> cached_prompt_tokens;
  std::optional<int64_t> grammar_preparation_ms;
  std::optional<bool> grammar_cache_hit;
  std::optional<int64_t> prefill_processed_positions;
  std::optional<int64_t> prefill_total_positions;
  int64_t native_tokens = 0;
  int64_t content_bytes = 0;
  int64_t reasoning_bytes = 0;
  int64_t tool_calls = 0;
  int64_t rejected_tool_calls = 0;
  std::optional<int64_t> max_output_tokens;
  std::optional<StopReason> stop_reason;
  std::optional<ToolFrame> tool_frame;
  std::optional<std::string> failure;
  std::optional<FinishReason> finish_reason;
  std::optional<Memory> memory;

  // The record's JSON: keys are the field names, sorted; absent optionals left out.
  json::Value to_json() const;
};

class RuntimeDiagnostics : public std::enable_shared_from_this<RuntimeDiagnostics> {
 public:
  using MemorySampler = std::function<DiagnosticSnapshot::Memory()>;
  using Sink = std::function<void(const DiagnosticSnapshot&)>;
  struct Clocks {
    std::function<int64_t()> wall_ms;       // Unix milliseconds
    std::function<uint64_t()> monotonic_ns;  // any monotonic origin
    static Clocks system();
  };

  // Creates the record, emits "started" and arms the heartbeat.
  static std::shared_ptr<RuntimeDiagnostics> create(
      DiagOperation operation, MemorySampler memory, Sink sink,
      std::chrono::milliseconds heartbeat = std::chrono::seconds(1), Clocks clocks = Clocks::system());
  ~RuntimeDiagnostics();

  // Applies the owner's change, stamps lastProgressAtMs and emits "progress".
  void progress(const std::function<void(DiagnosticSnapshot&)>& change);
  // Applies the owner's change without emitting (counters between two progress events).
  void update(const std::function<void(DiagnosticSnapshot&)>& change);
  // Counts one generated token; the first one emits "progress".
  void token();
  // Records the first cancellation request and emits it once.
  void cancellation_requested();
  // Emits the final copy; only the first call counts.
  void finish(DiagEvent event, std::optional<std::string> failure = std::nullopt);
  // Emits a heartbeat (what the timer calls).
  void heartbeat() { publish(DiagEvent::heartbeat); }

  DiagnosticSnapshot current() const;
  bool finished() const;

  // Waits until every copy submitted so far has been delivered to its sink.
  static void drain_delivery_queue();

 private:
  RuntimeDiagnostics() = default;
  void publish(DiagEvent event);
  DiagnosticSnapshot snapshot_locked(DiagEvent event) const;
  void submit(DiagnosticSnapshot copy);

  mutable std::mutex lock_;
  uint64_t started_ns_ = 0;
  Clocks clocks_;
  MemorySampler memory_;
  Sink sink_;
  DiagnosticSnapshot state_;
  bool finished_ = false;
  uint64_t timer_id_ = 0;
};

// The server's diagnostics: memory from the runtime's counters and the process's resident
// size, each copy logged as "mlx_runtime_diagnostic " followed by the record's JSON.
std::shared_ptr<RuntimeDiagnostics> runtime_diagnostics(DiagOperation operation, std::shared_ptr<const MemoryControl> memory);

// The process's resident set size from /proc/self/statm.
std::optional<uint64_t> resident_bytes() noexcept;

}  // namespace fw::model_server
