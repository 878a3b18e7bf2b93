// Token choice and reasoning blocks: the sampler's filters, the penalties' history, the
// splitter across piece boundaries and the budget's forced close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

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
    if (cases[c].allowed.size() > 1) {
      EXPECT_GT(seen.size(), 1u) << "case " << c;
    }
  }
}

TEST(Sampler, EverythingBannedStillAnswersAnId) {
  Sampler sampler({.temperature = 1.0f, .seed = 1});
  const std::vector<float> logits(4, kNegInf);
  const auto id = sampler.sample(logits);
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 4);
}

// The sampler as first written, the plain way (every candidate sorted when a filter reads
// them in order): the sampler in use must choose exactly the same ids from the same seed.
class PlainSampler {
 public:
  explicit PlainSampler(SamplingSettings s) : s_(s), random_(*s.seed) {}
  int32_t sample(std::span<const float> logits) {
    const auto argmax = [&] {
      return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    if (s_.temperature <= 0.0f) return argmax();
    std::vector<std::pair<float, int32_t>> c;
    float top = kNegInf;
    for (size_t i = 0; i < logits.size(); ++i) {
      if (std::isnan(logits[i]) || logits[i] == kNegInf) continue;
      c.emplace_back(logits[i], static_cast<int32_t>(i));
      top = std::max(top, logits[i]);
    }
    if (c.empty()) return argmax();
    const auto by = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
    if (s_.top_k > 0 && static_cast<size_t>(s_.top_k) < c.size()) {
      std::nth_element(c.begin(), c.begin() + s_.top_k, c.end(), by);
      c.resize(static_cast<size_t>(s_.top_k));
    }
    double total = 0;
    for (auto& x : c) total += (x.first = std::exp((x.first - top) / s_.temperature));
    for (auto& x : c) x.first = static_cast<float>(x.first / total);
    if (s_.top_p < 1.0f || s_.min_p > 0.0f) {
      std::sort(c.begin(), c.end(), by);
      size_t keep = c.size();
      if (s_.top_p < 1.0f) {
        double mass = 0;
        for (size_t i = 0; i < c.size(); ++i)
          if ((mass += c[i].first) >= s_.top_p) {
            keep = i + 1;
            break;
          }
      }
      if (s_.min_p > 0.0f) {
        size_t n = 1;
        while (n < keep && c[n].first >= s_.min_p * c.front().first) ++n;
        keep = n;
      }
      c.resize(std::max<size_t>(1, keep));
    }
    double mass = 0;
    for (const auto& x : c) mass += x.first;
    double pick = std::uniform_real_distribution<double>(0.0, mass)(random_);
    for (const auto& x : c)
      if ((pick -= x.first) <= 0) return x.second;
    return c.back().second;
  }

 private:
  SamplingSettings s_;
  std::mt19937_64 random_;
};

// Rows of logits with what trips a sampler up: ties, signed zeros, bans, NaN (also first), infinity,
// a flat row, a row of one, and the real vocabulary's size.
std::vector<std::vector<float>> awkward_rows() {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<std::vector<float>> rows;
  for (const size_t n : {1u, 5u, 17u, 40u, 1000u, 151936u}) {
    std::vector<float> r(n);
    for (auto& x : r) x = normal(rng);
    rows.push_back(r);
    auto ties = r;  // coarse values: many equal logits, the largest among them
    for (auto& x : ties) x = std::round(x);
    rows.push_back(ties);
    auto banned = r;
    for (size_t i = 0; i < n; i += 3) banned[i] = kNegInf;
    for (size_t i = 1; i < n; i += 7) banned[i] = std::numeric_limits<float>::quiet_NaN();
    rows.push_back(banned);
  }
  rows.push_back({0.0f, -0.0f, 0.0f, -1.0f});
  rows.push_back({-0.0f, 0.0f, -2.0f});
  rows.push_back({std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f});
  rows.push_back({1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 2.0f});
  rows.push_back({1.0f, std::numeric_limits<float>::infinity(), 3.0f});
  rows.push_back(std::vector<float>(300, 0.25f));
  rows.push_back(std::vector<float>(6, kNegInf));
  std::vector<float> peaked(151936, -20.0f);
  peaked[77] = 5.0f, peaked[150000] = 4.5f, peaked[3] = 4.5f;
  rows.push_back(peaked);
  return rows;
}

TEST(Sampler, ChoosesWhatThePlainSamplerChooses) {
  const std::vector<SamplingSettings> settings = {
      {.temperature = 0.0f},
      {.temperature = 0.7f},
      {.temperature = 1.0f, .top_p = 0.9f},
      {.temperature = 1.3f, .top_p = 0.5f},
      {.temperature = 1.0f, .top_p = 0.999999f},
      {.temperature = 0.6f, .top_p = 0.95f, .min_p = 0.05f},
      {.temperature = 1.0f, .min_p = 0.01f},
      {.temperature = 1.0f, .top_p = 0.8f, .top_k = 40},
      {.temperature = 0.8f, .top_k = 20},
      {.temperature = 1e-4f, .top_p = 0.9f},
  };
  const auto rows = awkward_rows();
  for (size_t k = 0; k < settings.size(); ++k) {
    for (size_t r = 0; r < rows.size(); ++r) {
      auto s = settings[k];
      s.seed = 11 + r;
      Sampler sampler(s);
      PlainSampler plain(s);
      const int draws = rows[r].size() > 10000 ? 6 : 40;
      for (int d = 0; d < draws; ++d) ASSERT_EQ(sampler.sample(rows[r]), plain.sample(rows[r])) << "settings " << k << " row " << r << " draw " << d;
    }
  }
  for (const auto& row : rows)
    EXPECT_EQ(first_argmax(row), static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
}

TEST(Penalties, AdjustAsThePlainSetsDo) {
  // Each id adjusted once per penalty (counted for the frequency one), as with a set of the
  // window built every step.
  const PenaltySettings s{.repetition = 1.3f, .repetition_window = 9, .presence = 0.4f, .presence_window = 30,
                          .frequency = 0.25f, .frequency_window = 17};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> id(-2, 60);  // outside the row too
  Penalties p(s);
  std::deque<int32_t> history;
  std::vector<int32_t> prompt(40);
  for (auto& x : prompt) x = id(rng);
  p.prompt(prompt);
  history.assign(prompt.begin(), prompt.end());
  for (int step = 0; step < 50; ++step) {
    std::vector<float> logits(50);
    for (auto& x : logits) x = std::normal_distribution<float>(0.0f, 2.0f)(rng);
    auto expected = logits;
    const auto window = [&](int64_t w) {
      return std::vector<int32_t>(history.end() - std::min<int64_t>(w, static_cast<int64_t>(history.size())), history.end());
    };
    const auto distinct = [&](int64_t w) {
      const auto v = window(w);
      return std::unordered_set<int32_t>(v.begin(), v.end());
    };
    const auto in_row = [&](int32_t i) { return i >= 0 && i < 50; };
    for (const int32_t i : distinct(9))
      if (in_row(i)) expected[i] = expected[i] > 0 ? expected[i] / 1.3f : expected[i] * 1.3f;
    for (const int32_t i : distinct(30))
      if (in_row(i)) expected[i] -= 0.4f;
    std::unordered_map<int32_t, int> counts;
    for (const int32_t i : window(17)) ++counts[i];
    for (const auto& [i, n] : counts)
      if (in_row(i)) expected[i] -= 0.25f * static_cast<float>(n);
    p.apply(logits);
    ASSERT_EQ(std::memcmp(logits.data(), expected.data(), logits.size() * sizeof(float)), 0) << "step " << step;
    const int32_t next = id(rng);
    p.did_sample(next);
    history.push_back(next);
  }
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
