// The one-reader queue of common/generation.h between a generation's thread and the route
// that reads it, and the cancellation request it passes to the work.
#include "common/generation.h"

#include <thread>

namespace fw::model_server {

struct RuntimeGeneration::State : GenerationOutput {
  std::shared_ptr<RuntimeDiagnostics> diagnostics;
  CancelFlag flag;
  std::mutex m;
  std::condition_variable cv;
  std::deque<json::Object> events;
  bool ended = false;
  std::optional<Failure> failure;

  void yield(json::Object event) override {
    {
      std::lock_guard l(m);
      events.push_back(std::move(event));
    }
    cv.notify_all();
  }
  const CancelFlag& cancel_flag() const override { return flag; }

  // The request is recorded before the flag is raised: work that sees the flag may end at
  // once, and a finished record takes no more events. A second request records nothing.
  void request_cancel() {
    if (diagnostics) diagnostics->cancellation_requested();
    flag.cancel();
  }

  void end(std::optional<Failure> f) {
    {
      std::lock_guard l(m);
      ended = true;
      failure = std::move(f);
    }
    cv.notify_all();
  }
};

std::unique_ptr<RuntimeGeneration> RuntimeGeneration::start(std::shared_ptr<RuntimeDiagnostics> diagnostics,
                                                            Generate generate) {
  auto state = std::make_shared<State>();
  state->diagnostics = std::move(diagnostics);
  std::thread([state, generate = std::move(generate)] {
    Result<void> result;
    if (state->flag.cancelled())
      result = fail(FailureKind::cancelled);
    else
      result = generate(*state);
    // A cancellation that came after the work returned still counts.
    if (result && state->flag.cancelled()) result = fail(FailureKind::cancelled);
    auto& diag = state->diagnostics;
    if (result) {
      if (diag) diag->finish(DiagEvent::completed);
      state->end(std::nullopt);
    } else if (result.error().kind == FailureKind::cancelled) {
      if (diag) diag->finish(DiagEvent::cancelled);
      state->end(Failure::of(FailureKind::cancelled));
    } else {
      if (diag) diag->finish(DiagEvent::failed, failure_text(result.error()));
      state->end(result.error());
    }
  }).detach();
  return std::unique_ptr<RuntimeGeneration>(new RuntimeGeneration(std::move(state)));
}

RuntimeGeneration::~RuntimeGeneration() { cancel(); }

void RuntimeGeneration::cancel() { state_->request_cancel(); }

RuntimeGeneration::Item RuntimeGeneration::next(std::chrono::milliseconds wait) {
  std::unique_lock l(state_->m);
  if (!state_->cv.wait_for(l, wait, [&] { return !state_->events.empty() || state_->ended; }))
    return Item{ItemKind::timeout, {}, {}};
  if (!state_->events.empty()) {
    Item item{ItemKind::event, std::move(state_->events.front()), {}};
    state_->events.pop_front();
    return item;
  }
  if (state_->failure) return Item{ItemKind::failure, {}, *state_->failure};
  return Item{ItemKind::end, {}, {}};
}

}  // namespace fw::model_server
