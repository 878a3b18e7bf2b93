// The diagnostic records: their JSON, the lifecycle of one operation's events, the memory
// sampled at delivery, the heartbeat, and the server's log sink.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/diagnostics.h"
#include "json/reader.h"
#include "json/writer.h"
#include "common/log.h"

namespace fw::model_server {
namespace {

// Collects every delivered copy.
struct Collector {
  // Deliveries are pushed under m and the readers take the same mutex, so a copy can arrive while
  // a test is still running. The sink holds a bare this pointer, so the collector is declared
  // before the diagnostics that deliver into it.
  std::mutex m;
  std::vector<DiagnosticSnapshot> copies;
  RuntimeDiagnostics::Sink sink() {
    return [this](const DiagnosticSnapshot& s) {
      std::lock_guard l(m);
      copies.push_back(s);
    };
  }
  std::vector<DiagEvent> events(bool without_heartbeats = true) {
    // Drained before the lock is taken: the sink needs m to store a copy, so waiting for
    // deliveries with m held could block them.
    RuntimeDiagnostics::drain_delivery_queue();
    std::lock_guard l(m);
    std::vector<DiagEvent> out;
    for (auto& c : copies)
      if (!without_heartbeats || c.event != DiagEvent::heartbeat) out.push_back(c.event);
    return out;
  }
  DiagnosticSnapshot last() {
    RuntimeDiagnostics::drain_delivery_queue();
    std::lock_guard l(m);
    // Needs at least one delivered copy, since back() on an empty vector is undefined. Heartbeats
    // count here, unlike in events().
    return copies.back();
  }
};

// A hand-driven clock pair.
struct FakeClocks {
  // Wall time is in milliseconds and monotonic time in nanoseconds. Both start away from zero, so
  // an elapsed time can only come out right as a difference from the start.
  std::atomic<int64_t> wall{1'700'000'000'000};
  std::atomic<uint64_t> mono{5'000'000'000};
  RuntimeDiagnostics::Clocks clocks() {
    return {[this] { return wall.load(); }, [this] { return mono.load(); }};
  }
};

// Far longer than any test here runs, so no heartbeat slips into the expected events or the sample
// counts.
constexpr auto kNoHeartbeat = std::chrono::hours(1);

TEST(Diagnostics, JsonHasSortedKeysTextEnumsAndOnlyPresentOptionals) {
  DiagnosticSnapshot s;
  s.request_id = "ABC";
  s.pid = 42;
  s.operation = DiagOperation::decision;
  s.event = DiagEvent::cancellationRequested;
  s.stage = DiagStage::checkpointPrefill;
  s.timestamp_ms = 10;
  s.elapsed_ms = 2;
  s.last_progress_at_ms = 9;
  s.input_tokens = 5;
  s.finish_reason = FinishReason::toolCalls;
  // The fifth memory field is left empty and must vanish from the JSON, as the unset failure does,
  // while plain counters such as contentBytes are written even at 0.
  s.memory = DiagnosticSnapshot::Memory{1, 2, 3, 4, std::nullopt};
  EXPECT_EQ(json::to_string(s.to_json()),
            R"({"contentBytes":0,"elapsedMs":2,"event":"cancellation_requested","finishReason":"tool_calls",)"
            R"("inputTokens":5,"lastProgressAtMs":9,"memory":{"activeBytes":1,"cacheBytes":2,"peakActiveBytes":3,"rssBytes":4},)"
            R"("nativeTokens":0,"operation":"decision","pid":42,"reasoningBytes":0,"rejectedToolCalls":0,)"
            R"("requestId":"ABC","stage":"checkpoint_prefill","timestampMs":10,"toolCalls":0})");
}

TEST(Diagnostics, LifecycleEmitsStartedProgressCancellationOnceAndOneFinal) {
  Collector c;
  FakeClocks clk;
  auto d = RuntimeDiagnostics::create(DiagOperation::chat, nullptr, c.sink(), kNoHeartbeat, clk.clocks());
  EXPECT_EQ(d->current().stage, DiagStage::input);
  clk.mono += 7'500'000;  // 7.5 ms
  // Two tokens at 7.5 ms: the first fixes first_token_ms at 7, the fraction cut off, and the
  // second raises only the count. Together they give a single progress event in the list below.
  d->token();
  d->token();
  EXPECT_EQ(d->current().first_token_ms, 7);
  EXPECT_EQ(d->current().native_tokens, 2);
  clk.wall += 100;
  d->cancellation_requested();
  // Start plus 100 ms. The second request, another 100 ms later, must neither move this time nor
  // emit a second event.
  const int64_t first_cancel = clk.wall.load();
  clk.wall += 100;
  d->cancellation_requested();
  clk.wall -= 50'000;  // the wall clock is set back
  clk.mono += 3'000'000;
  d->finish(DiagEvent::cancelled);
  // Once finished, the record is closed: this second finish, the cancellation and the progress
  // call add no event, and "late" never becomes the failure text.
  d->finish(DiagEvent::failed, "late");
  d->cancellation_requested();
  d->progress([](DiagnosticSnapshot& s) { s.stage = DiagStage::generation; });
  EXPECT_EQ(c.events(), (std::vector<DiagEvent>{DiagEvent::started, DiagEvent::progress,
                                                DiagEvent::cancellationRequested, DiagEvent::cancelled}));
  const auto last = c.last();
  EXPECT_EQ(last.cancellation_requested_at_ms, first_cancel);
  EXPECT_FALSE(last.failure);
  // 7.5 ms + 3 ms = 10.5 ms, cut to 10. The timestamp does follow the wall clock, so it ends
  // 49,800 ms before the start.
  EXPECT_EQ(last.elapsed_ms, 10);  // monotonic, unaffected by the wall clock
  EXPECT_EQ(last.timestamp_ms, clk.wall.load());
}

TEST(Diagnostics, LoadStartsAtTokenizerAndFailureTextIsRecorded) {
  Collector c;
  auto d = RuntimeDiagnostics::create(DiagOperation::load, nullptr, c.sink(), kNoHeartbeat);
  // The first stage depends on the operation: a chat begins at input, a load at tokenizer.
  EXPECT_EQ(d->current().stage, DiagStage::tokenizer);
  d->finish(DiagEvent::failed, "load_failed");
  EXPECT_EQ(c.last().failure, "load_failed");
  EXPECT_EQ(c.last().event, DiagEvent::failed);
}

TEST(Diagnostics, MemoryIsSampledAtDelivery) {
  Collector c;
  std::atomic<int> samples{0};
  auto d = RuntimeDiagnostics::create(
      DiagOperation::decision,
      [&] {
        ++samples;
        return DiagnosticSnapshot::Memory{11, 22, 33, std::nullopt, std::nullopt};
      },
      c.sink(), kNoHeartbeat);
  d->finish(DiagEvent::completed);
  ASSERT_TRUE(c.last().memory);
  EXPECT_EQ(c.last().memory->cache_bytes, 22);
  // One sample for started and one for completed; reading the collected copies takes no further
  // sample.
  EXPECT_EQ(samples.load(), 2);
}

TEST(Diagnostics, HeartbeatsUntilFinishedThenStop) {
  Collector c;
  auto d = RuntimeDiagnostics::create(DiagOperation::image, nullptr, c.sink(), std::chrono::milliseconds(5));
  // Bounded wait for two heartbeats.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Locks c.m itself because events() would drop the very heartbeats counted here, or return them
  // mixed with the rest.
  auto heartbeats = [&] {
    RuntimeDiagnostics::drain_delivery_queue();
    std::lock_guard l(c.m);
    return std::count_if(c.copies.begin(), c.copies.end(), [](auto& s) { return s.event == DiagEvent::heartbeat; });
  };
  while (heartbeats() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(heartbeats(), 2);
  d->finish(DiagEvent::completed);
  // Taken after a drain, so a heartbeat queued before finish is already counted. The 50 ms that
  // follow span about ten 5 ms intervals, enough for a timer still running to show.
  const auto after_finish = heartbeats();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heartbeats(), after_finish);
  EXPECT_EQ(c.events().back(), DiagEvent::completed);
}

TEST(Diagnostics, ServerSinkWritesOneSortedJsonLineUnlessInfoIsOff) {
  std::mutex m;
  std::vector<std::string> lines;
  // The sink captures m and lines by reference, so the previous one is put back before these
  // locals go away.
  auto previous = log::set_sink([&](log::Level, std::string_view line) {
    std::lock_guard l(m);
    lines.emplace_back(line);
  });
  auto d = runtime_diagnostics(DiagOperation::decision, nullptr);
  d->finish(DiagEvent::completed);
  // Both lines of the first operation have to be out before the level rises to error, or they
  // could be held to the new level. The later drain does the same for the quiet operation before
  // info returns.
  RuntimeDiagnostics::drain_delivery_queue();
  log::set_level(log::Level::error);
  auto quiet = runtime_diagnostics(DiagOperation::decision, nullptr);
  quiet->finish(DiagEvent::completed);
  RuntimeDiagnostics::drain_delivery_queue();
  log::set_level(log::Level::info);
  log::set_sink(previous);
  // Started and completed of the first operation; the quiet one adds nothing.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("mlx_runtime_diagnostic {"));
    auto v = json::parse(std::string_view(line).substr(std::string_view("mlx_runtime_diagnostic ").size()));
    ASSERT_TRUE(v);
    // An empty string sorts before any non-empty key, so the first comparison passes. The strict
    // less-than also rejects a repeated key.
    std::string previous_key;
    for (const auto& member : *v->as_object()) {
      EXPECT_LT(previous_key, member.key);
      previous_key = member.key;
    }
    EXPECT_TRUE(v->get("pid")->is_integer());
    // 36 characters is the length of a UUID in text form; the next check wants its letters in
    // upper case.
    EXPECT_EQ(v->get("requestId")->as_string()->size(), 36u);
    EXPECT_EQ(*v->get("requestId")->as_string(), [&] {
      std::string up = *v->get("requestId")->as_string();
      // The cast to unsigned char matters because toupper is undefined for negative values other
      // than EOF.
      for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return up;
    }());
    // Present although no memory sampler was passed, so the resident size does not depend on one.
    EXPECT_TRUE(v->get("memory")->get("rssBytes"));
  }
}

}  // namespace
}  // namespace fw::model_server
