// Memory pressure: the record's merging and settling, releases when idle or at the end of the
// running operation, and the monitor's ticks.
#include <gtest/gtest.h>

#include <mutex>

#include "fakes.h"
#include "common/log.h"
#include "common/memory_pressure.h"
#include "core/model_runtime.h"
#include "core/pressure_monitor.h"

namespace fw::model_server {
namespace {

using P = MlxMemoryPressure;
using R = MlxCacheRelease;

// Each sample is a pressure level passed to update(). A rise to warning makes a release of the
// buffers pending, a rise to critical a release of everything, and a later fall does not reduce
// what is already pending.
TEST(PressureRecord, UpdateMergesRisesAndSettleCountsTheCurrentLevel) {
  struct Case {
    const char* name;
    std::vector<P> samples;
    std::optional<R> pending;
    // What settled() must return, which takes both the pending release and the current level into
    // account.
    std::optional<R> settled;
  };
  const std::vector<Case> cases = {
      {"normal only", {P::normal}, std::nullopt, std::nullopt},
      {"normal to warning", {P::warning}, R::buffers, R::buffers},
      {"normal to critical", {P::critical}, R::all, R::all},
      {"warning then critical", {P::warning, P::critical}, R::all, R::all},
      {"critical then warning adds nothing", {P::critical, P::warning}, R::all, R::all},
      {"warning then normal keeps pending", {P::warning, P::normal}, R::buffers, R::buffers},
      {"warning stays", {P::warning, P::warning}, R::buffers, R::buffers},
  };
  for (const auto& c : cases) {
    MemoryPressureCache cache;
    for (auto s : c.samples) cache.update(s);
    // Checked before settled() is called, because that call clears the pending release, as the
    // last expectation confirms.
    EXPECT_EQ(cache.pending, c.pending) << c.name;
    EXPECT_EQ(cache.settled(), c.settled) << c.name;
    EXPECT_FALSE(cache.pending) << c.name;
  }
  // With nothing pending, the level alone still releases at the end of an operation.
  MemoryPressureCache cache;
  cache.update(P::critical);
  // Stands for a release that has already been carried out. The fall from critical to warning is
  // not a rise and leaves nothing pending, so the answer "buffers" can come only from the current
  // level.
  cache.pending.reset();
  cache.update(P::warning);
  EXPECT_FALSE(cache.pending);
  EXPECT_EQ(cache.settled(), R::buffers);
}

// The monitor's step and the end-of-operation step on a runtime, driven by hand: each call
// of record_pressure stands for one tick of the one-second timer.
class RuntimePressure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the runtime is built, so its first lines pass through here too. The mutex
    // guards stages_, which stages() reads.
    previous_ = log::set_sink([this](log::Level, std::string_view line) {
      std::lock_guard l(m_);
      if (!line.starts_with("mlx_memory_snapshot")) return;
      const size_t p = line.find("stage=") + 6;
      // Takes the word after "stage=". At the end of a line find returns npos, and substr then
      // runs to the end of the text.
      stages_.emplace_back(line.substr(p, line.find(' ', p) - p));
    });
    runtime_ = std::make_unique<ModelRuntime>(testing::options_for(RuntimeOptions::Kind::chat),
                                              model_.loaded(RuntimeOptions::Kind::chat));
    // Puts an empty prompt cache in place, so that has_chat_prompt_cache() later shows whether a
    // release dropped it.
    runtime_->chat_prompt_cache() = ChatPromptCache{};
  }
  // The installed sink holds a pointer to this fixture, so it has to be replaced before the
  // fixture is destroyed.
  void TearDown() override { log::set_sink(previous_); }
  std::vector<std::string> stages() {
    std::lock_guard l(m_);
    return stages_;
  }

  // Declared before runtime_ and therefore destroyed after it.
  testing::FakeModel model_;
  std::unique_ptr<ModelRuntime> runtime_;
  log::Sink previous_;
  std::mutex m_;
  std::vector<std::string> stages_;
};

TEST_F(RuntimePressure, IdleRisesReleaseAtOnceAndOnlyOnce) {
  // A warning clears the buffers and sets the cache limit to zero but keeps the prompt cache; the
  // rise to critical clears again and drops the prompt cache as well.
  runtime_->record_pressure(P::warning);
  EXPECT_EQ(model_.memory->clears.load(), 1);
  EXPECT_EQ(model_.memory->limit.load(), 0u);
  EXPECT_TRUE(runtime_->has_chat_prompt_cache());
  runtime_->record_pressure(P::critical);
  EXPECT_EQ(model_.memory->clears.load(), 2);
  EXPECT_FALSE(runtime_->has_chat_prompt_cache());
  // Staying at the same level is not a rise, so the number of clears remains 2.
  runtime_->record_pressure(P::critical);
  runtime_->record_pressure(P::critical);
  EXPECT_EQ(model_.memory->clears.load(), 2);
  // The return to normal restores the limit without a further clear, and so adds no stage to the
  // log.
  runtime_->record_pressure(P::normal);
  EXPECT_EQ(model_.memory->limit.load(), kNormalCacheLimitBytes);
  EXPECT_EQ(stages(), (std::vector<std::string>{"pressure_buffers_released", "pressure_cache_released"}));
}

TEST_F(RuntimePressure, ReleasesWaitForTheRunningOperation) {
  {
    // The inner block limits the life of busy: the runtime counts as occupied until the closing
    // brace, and the delayed release runs there.
    auto busy = runtime_->acquire("/v1/chat/completions");
    ASSERT_TRUE(busy);
    runtime_->record_pressure(P::warning);
    EXPECT_EQ(runtime_->pressure_record().pending, R::buffers);
    runtime_->record_pressure(P::critical);
    EXPECT_EQ(runtime_->pressure_record().pending, R::all);
    EXPECT_EQ(model_.memory->clears.load(), 0);
    EXPECT_TRUE(runtime_->has_chat_prompt_cache());
    EXPECT_EQ(runtime_->perform("/tokenize", json::Object{{"content", "a"}}, nullptr).error().kind, FailureKind::busy);
  }
  // The two rises were merged into one pending release of everything, hence a single clear.
  EXPECT_EQ(model_.memory->clears.load(), 1);
  EXPECT_FALSE(runtime_->has_chat_prompt_cache());
  EXPECT_FALSE(runtime_->pressure_record().pending);
  EXPECT_FALSE(runtime_->busy());
}

TEST_F(RuntimePressure, FallingBackToNormalDuringAnOperationStillReleasesAtItsEnd) {
  {
    auto busy = runtime_->acquire("/tokenize");
    runtime_->record_pressure(P::warning);
    runtime_->record_pressure(P::normal);
  }
  // The release owed from the warning is carried out although the level is normal again. It covers
  // the buffers only, so the prompt cache stays.
  EXPECT_EQ(model_.memory->clears.load(), 1);
  EXPECT_TRUE(runtime_->has_chat_prompt_cache());
  // At normal pressure with nothing pending, an operation's end releases nothing.
  ASSERT_TRUE(runtime_->perform("/tokenize", json::Object{{"content", "a"}}, nullptr));
  EXPECT_EQ(model_.memory->clears.load(), 1);
}

TEST_F(RuntimePressure, MonitorTicksFeedTheRuntimeAndLogFailedSamples) {
  // One entry per tick() below, nullopt being a failed sample. The index is not checked, so
  // another tick needs another entry.
  std::vector<std::optional<P>> script = {P::warning, std::nullopt, P::critical, P::normal};
  size_t next = 0;
  std::vector<std::string> warnings;
  // Takes the place of the fixture's sink, so stages_ is not filled in this test. TearDown
  // restores the sink that was there before both.
  log::set_sink([&](log::Level level, std::string_view line) {
    if (level == log::Level::warning) warnings.emplace_back(line);
  });
  PressureMonitor monitor(*runtime_, [&] { return script[next++]; }, std::chrono::milliseconds(0));
  monitor.tick();
  EXPECT_EQ(model_.memory->limit.load(), 0u);
  EXPECT_EQ(model_.memory->clears.load(), 1);
  monitor.tick();  // failed: logged, level kept
  EXPECT_EQ(warnings, (std::vector<std::string>{"mlx_memory_pressure_sample_failed"}));
  // Because a failed sample leaves the level at warning, the critical sample that follows still
  // counts as a rise.
  EXPECT_EQ(runtime_->pressure_record().pressure, P::warning);
  monitor.tick();
  EXPECT_FALSE(runtime_->has_chat_prompt_cache());
  monitor.tick();
  EXPECT_EQ(model_.memory->limit.load(), kNormalCacheLimitBytes);
  // One clear for the warning and one for critical; the failed sample and the return to normal add
  // none.
  EXPECT_EQ(model_.memory->clears.load(), 2);
}

}  // namespace
}  // namespace fw::model_server
