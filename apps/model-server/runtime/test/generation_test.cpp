// Token choice and reasoning blocks: the sampler's filters, the penalties' history, the
// splitter across piece boundaries and the budget's forced close.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "model_runtime/reasoning.h"
#include "model_runtime/sampling.h"

namespace fw::runtime {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

TEST(Sampler, FiltersLeaveOnlyTheCandidatesTheyAllow) {
  const std::vector<float> logits{1.0f, 3.0f, 2.9f, kNegInf, 0.5f};
  struct Case {
    SamplingSettings settings;
    std::set<int32_t> allowed;
  };
  const std::vector<Case> cases = {
      {{.temperature = 0.0f}, {1}},
      {{.temperature = 1.0f, .top_k = 1}, {1}},
      {{.temperature = 1.0f, .top_k = 2}, {1, 2}},
      {{.temperature = 1.0f, .top_p = 0.01f}, {1}},
      {{.temperature = 1.0f, .min_p = 0.95f}, {1}},
      {{.temperature = 1.0f, .min_p = 0.5f}, {1, 2}},
      {{.temperature = 2.0f}, {0, 1, 2, 4}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    auto settings = cases[c].settings;
    settings.seed = 7;
    Sampler sampler(settings);
    std::set<int32_t> seen;
    for (int i = 0; i < 400; ++i) seen.insert(sampler.sample(logits));
    for (const auto id : seen) EXPECT_TRUE(cases[c].allowed.contains(id)) << "case " << c << " chose " << id;
    if (cases[c].allowed.size() > 1) EXPECT_GT(seen.size(), 1u) << "case " << c;
  }
}

TEST(Sampler, EverythingBannedStillAnswersAnId) {
  Sampler sampler({.temperature = 1.0f, .seed = 1});
  const std::vector<float> logits(4, kNegInf);
  const auto id = sampler.sample(logits);
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 4);
}

TEST(Penalties, LookOnlyAtTheirWindow) {
  Penalties p({.repetition = 2.0f, .repetition_window = 2, .presence = 0.5f, .presence_window = 3});
  const int32_t prompt[] = {0, 1, 2, 1};
  p.prompt(prompt);  // windows: repetition {2, 1}, presence {1, 2, 1}
  std::vector<float> logits{4.0f, 4.0f, -4.0f, 4.0f};
  p.apply(logits);
  EXPECT_FLOAT_EQ(logits[0], 4.0f);          // outside both windows
  EXPECT_FLOAT_EQ(logits[1], 4.0f / 2 - 0.5f);  // once each, however often seen
  EXPECT_FLOAT_EQ(logits[2], -4.0f * 2 - 0.5f);
  EXPECT_FLOAT_EQ(logits[3], 4.0f);
  p.did_sample(3);
  std::vector<float> next{1.0f, 1.0f, 1.0f, 1.0f};
  p.apply(next);
  EXPECT_FLOAT_EQ(next[0], 1.0f);
  EXPECT_FLOAT_EQ(next[2], 1.0f - 0.5f);  // left the repetition window, still in presence's
  EXPECT_FLOAT_EQ(next[3], 1.0f / 2 - 0.5f);
  Penalties none({});
  EXPECT_FALSE(none.active());
}

TEST(ReasoningSplitter, DelimitersSplitAcrossPieces) {
  const auto& config = qwen3_reasoning();
  ReasoningSplitter splitter(config, /*inside=*/false);
  std::string reasoning, answer;
  for (const char* piece : {"<thi", "nk>\nwhy", " so</th", "ink", ">\n\nbecause <", "x"}) {
    for (const auto& s : splitter.process(piece)) (s.reasoning ? reasoning : answer) += s.text;
  }
  for (const auto& s : splitter.finish()) (s.reasoning ? reasoning : answer) += s.text;
  EXPECT_EQ(reasoning, "why so");
  EXPECT_EQ(answer, "because <x");

  ReasoningSplitter primed(config, /*inside=*/true);
  std::string r2, a2;
  for (const auto& s : primed.process("\nhmm</think>ok")) (s.reasoning ? r2 : a2) += s.text;
  EXPECT_EQ(r2, "hmm");
  EXPECT_EQ(a2, "ok");
  EXPECT_TRUE(prompt_ends_inside_reasoning("<|im_start|>assistant\n<think>\n", config));
  EXPECT_FALSE(prompt_ends_inside_reasoning("<think>\n\n</think>\n\n", config));
}

TEST(ThinkingBudget, ForcesTheTransitionWhenTheBudgetRunsOut) {
  const auto& config = qwen3_reasoning();
  // Transition tokens 7 ("\n"), 8 ("</think>"); budget 2 reasoning tokens.
  ThinkingBudget budget(config, /*inside=*/true, /*max_reasoning=*/2, /*min_answer=*/1, /*max_output=*/50, {7, 8});
  auto forced = [&]() -> std::optional<int32_t> {
    std::vector<float> logits(10, 1.0f);
    budget.process(logits);
    std::optional<int32_t> only;
    int finite = 0;
    for (int32_t i = 0; i < 10; ++i)
      if (std::isfinite(logits[i])) ++finite, only = i;
    return finite == 1 ? only : std::nullopt;
  };
  EXPECT_FALSE(forced());
  budget.did_sample(1, "a");
  EXPECT_FALSE(forced());
  budget.did_sample(2, "b");
  EXPECT_EQ(forced(), 7);
  budget.did_sample(7, "\n");
  EXPECT_EQ(forced(), 8);
  budget.did_sample(8, "</think>");
  EXPECT_FALSE(budget.inside());
  EXPECT_FALSE(forced());
  // The minimum answer caps the reasoning too: 6 tokens of output, 2 for the answer, 2 for
  // the transition leave 2 for reasoning whatever the budget says.
  ThinkingBudget tight(config, true, 100, 2, 6, {7, 8});
  tight.did_sample(1, "a");
  tight.did_sample(1, "a");
  std::vector<float> logits(10, 1.0f);
  tight.process(logits);
  EXPECT_TRUE(std::isinf(logits[1]));
  EXPECT_FALSE(std::isinf(logits[7]));
}

}  // namespace
}  // namespace fw::runtime
