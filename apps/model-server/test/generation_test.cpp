// The one-reader queue of a long request: the final event and failure text each outcome
// gives, order under a slow reader, and cancellation reaching the work once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/generation.h"

namespace fw::model_server {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;  // generous bound; every test ends long before

struct Recorder {
  std::mutex m;
  std::vector<DiagnosticSnapshot> copies;
  // The one-hour interval keeps heartbeats out. The sink points back at this recorder, so it is
  // declared before the generation that reports to it.
  std::shared_ptr<RuntimeDiagnostics> make() {
    return RuntimeDiagnostics::create(DiagOperation::decision, nullptr, [this](const DiagnosticSnapshot& s) {
      std::lock_guard l(m);
      copies.push_back(s);
    }, std::chrono::hours(1));
  }
  std::vector<std::pair<DiagEvent, std::optional<std::string>>> finals() {
    RuntimeDiagnostics::drain_delivery_queue();
    std::lock_guard l(m);
    std::vector<std::pair<DiagEvent, std::optional<std::string>>> out;
    for (auto& c : copies)
      if (c.event != DiagEvent::started && c.event != DiagEvent::heartbeat) out.emplace_back(c.event, c.failure);
    return out;
  }
};

// Reads until the first item that is not an event and returns it, be it an end or a failure.
// Events are moved into the given list, or dropped when there is none.
RuntimeGeneration::Item drain_to_end(RuntimeGeneration& g, std::vector<json::Object>* events = nullptr) {
  for (;;) {
    auto item = g.next(kWait);
    if (item.kind == RuntimeGeneration::ItemKind::event) {
      if (events) events->push_back(std::move(item.event));
      continue;
    }
    return item;
  }
}

TEST(Generation, OutcomeDecidesTheFinalEventAndFailureText) {
  struct Case {
    Result<void> outcome;
    DiagEvent event;
    std::optional<std::string> failure;
    RuntimeGeneration::ItemKind end;
  };
  // The failure text is not always the kind's name: an incomplete outcome reports its reason, and
  // a runtime error reports "runtime_error" without its own message "x". A cancelled outcome
  // reaches the reader as a failure item, yet its diagnostic event is cancelled and carries no
  // text.
  const std::vector<Case> cases = {
      {{}, DiagEvent::completed, std::nullopt, RuntimeGeneration::ItemKind::end},
      {fail(FailureKind::busy), DiagEvent::failed, "busy", RuntimeGeneration::ItemKind::failure},
      {fail(FailureKind::invalidInput), DiagEvent::failed, "invalidInput", RuntimeGeneration::ItemKind::failure},
      {fail(Failure::incomplete(GenerationIncompleteReason::decisionOutputInvalid)), DiagEvent::failed,
       "decision_output_invalid", RuntimeGeneration::ItemKind::failure},
      {fail(Failure::runtime_error("x")), DiagEvent::failed, "runtime_error", RuntimeGeneration::ItemKind::failure},
      {fail(FailureKind::cancelled), DiagEvent::cancelled, std::nullopt, RuntimeGeneration::ItemKind::failure},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto g = RuntimeGeneration::start(rec.make(), [&](GenerationOutput& out) -> Result<void> {
      // Yielded before every outcome, so each case also shows that an event already produced still
      // reaches the reader ahead of the failure or end.
      out.yield(json::Object{{"n", 1}});
      return c.outcome;
    });
    std::vector<json::Object> events;
    auto last = drain_to_end(*g, &events);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(last.kind, c.end);
    // Only a failed outcome has an error to compare; calling error() on the successful case would
    // be wrong.
    if (!c.outcome) {
      EXPECT_EQ(last.failure, c.outcome.error());
    }
    auto finals = rec.finals();
    // Exactly one record besides started: the yielded event adds no progress copy, and the end is
    // reported once.
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].first, c.event);
    EXPECT_EQ(finals[0].second, c.failure);
  }
}

TEST(Generation, EventsYieldedFasterThanReadArriveAllInOrder) {
  // Runs without diagnostics, so a null record is accepted. The work never waits for the reader,
  // which may leave thousands of events queued.
  auto g = RuntimeGeneration::start(nullptr, [](GenerationOutput& out) -> Result<void> {
    for (int i = 0; i < 5000; ++i) out.yield(json::Object{{"i", i}});
    return {};
  });
  std::vector<json::Object> events;
  EXPECT_EQ(drain_to_end(*g, &events).kind, RuntimeGeneration::ItemKind::end);
  ASSERT_EQ(events.size(), 5000u);
  // Each event carries its own index, so a lost, repeated or swapped event shows as a mismatch at
  // its position.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(events[i].find("i")->as_i64(), i);
}

TEST(Generation, CancelReachesRunningWorkAndIsReportedOnce) {
  Recorder rec;
  std::atomic<bool> started{false};
  auto g = RuntimeGeneration::start(rec.make(), [&](GenerationOutput& out) -> Result<void> {
    started = true;
    // The work polls for cancellation but gives up at the deadline, so a cancel that never arrives
    // cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!out.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return fail(FailureKind::cancelled);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // Sent only once the work has signalled that it is running, so this covers cancelling work in
  // progress rather than work not yet begun. The second call must leave no trace: one
  // cancellationRequested is expected.
  g->cancel();
  g->cancel();
  auto last = drain_to_end(*g);
  EXPECT_EQ(last.failure.kind, FailureKind::cancelled);
  EXPECT_EQ(rec.finals(), (std::vector<std::pair<DiagEvent, std::optional<std::string>>>{
                              {DiagEvent::cancellationRequested, std::nullopt}, {DiagEvent::cancelled, std::nullopt}}));
}

TEST(Generation, WorkThatIgnoresCancellationStillEndsCancelled) {
  Recorder rec;
  std::atomic<bool> release{false};
  auto g = RuntimeGeneration::start(rec.make(), [&](GenerationOutput&) -> Result<void> {
    while (!release) std::this_thread::sleep_for(1ms);
    return {};
  });
  // The order matters: the work is held until release is set, so it cannot return before the
  // cancel. Its successful return must then still be turned into a cancelled end.
  g->cancel();
  release = true;
  EXPECT_EQ(drain_to_end(*g).failure.kind, FailureKind::cancelled);
  EXPECT_EQ(rec.finals().back().first, DiagEvent::cancelled);
}

TEST(Generation, ReleasingTheGenerationCancelsItsWork) {
  // Both flags live outside the inner scope because the work refers to them and may still be
  // running when the generation handle is gone.
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  {
    auto g = RuntimeGeneration::start(nullptr, [&](GenerationOutput& out) -> Result<void> {
      started = true;
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!out.cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // Read again after the loop, so that leaving it through the deadline does not pass for a
      // cancellation.
      saw_cancel = out.cancelled();
      return {};
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  // The handle's release is not taken to wait for the work, so the flag is polled for up to kWait
  // before it is checked.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!saw_cancel && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace fw::model_server
