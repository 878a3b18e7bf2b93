// Choosing the next token from a step's logits: the penalties that look back over recent
// tokens, then temperature, top-k, top-p and min-p, or the highest logit when the
// temperature is 0.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace fw::runtime {

struct PenaltySettings {
  // Divides a positive logit (multiplies a negative one) of every token seen in the window.
  std::optional<float> repetition{};
  int64_t repetition_window = 20;
  // Subtracted once from the logit of every token seen in the window.
  std::optional<float> presence{};
  int64_t presence_window = 20;
  // Subtracted from a token's logit once per time it was seen in the window.
  std::optional<float> frequency{};
  int64_t frequency_window = 20;
};

// The token history a step's penalties look at: the prompt, then every sampled token.
class Penalties {
 public:
  explicit Penalties(PenaltySettings settings);
  bool active() const;
  void prompt(std::span<const int32_t> ids);
  void did_sample(int32_t id);
  // Adjusts logits in place; ids outside the row are ignored.
  void apply(std::span<float> logits) const;

 private:
  void push(int32_t id);
  PenaltySettings settings_;
  size_t keep_ = 0;
  std::deque<int32_t> history_;
  // Per-id scratch of apply(): the pass that last marked the id, and its count in the window.
  mutable std::vector<uint32_t> marks_;
  mutable std::vector<int32_t> counts_;
  mutable uint32_t pass_ = 0;
};

struct SamplingSettings {
  float temperature = 0.6f;  // 0: always the highest logit (the first on a tie)
  float top_p = 1.0f;        // 1: off
  float min_p = 0.0f;        // 0: off
  int32_t top_k = 0;         // 0: off
  // Seed of the random source; none seeds from the system's entropy.
  std::optional<uint64_t> seed{};
};

// The first id of the largest logit (NaN is never the largest unless it is the first).
int32_t first_argmax(std::span<const float> logits);

class Sampler {
 public:
  explicit Sampler(SamplingSettings settings);
  // The chosen id. Logits of negative infinity are never chosen unless every one is.
  int32_t sample(std::span<const float> logits);

 private:
  SamplingSettings settings_;
  std::mt19937_64 random_;
  std::vector<std::pair<float, int32_t>> candidates_;
};

}  // namespace fw::runtime
