// The rectified-flow noise schedule and its explicit Euler step. All scalar arithmetic is
// 32-bit float. One scheduler serves one generation: set_timesteps once, then one step per
// denoising step; a step past the end returns the sample unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/array.h"
#include "model_runtime/result.h"

namespace fw::runtime::image {

// The time shift for a sequence of `image_seq_len` image tokens and `num_steps` steps,
// fitted between 10 and 200 steps and extrapolated linearly (a plain line above 4300 tokens).
float compute_empirical_mu(int64_t image_seq_len, int64_t num_steps);

class FlowMatchEulerScheduler {
 public:
  FlowMatchEulerScheduler(int64_t num_train_timesteps, float shift) : num_train_(num_train_timesteps), shift_(shift) {}

  // n steps (n >= 0), the image token count when known, strength in (0, 1] (below 0.01
  // counts as 0.01, 1 or more as 1). Returns the number of leading steps skipped.
  int64_t set_timesteps(int64_t num_inference_steps, std::optional<int64_t> image_seq_len, float strength);
  // sample + (next sigma - sigma) * model_output; past the last sigma, sample unchanged.
  // An output of another size than the sample is refused (the step does not advance).
  Result<Array> step(const Array& model_output, const Array& sample);
  void reset() { step_index_ = 0; }

  // (1 - t/N) * samples + (t/N) * noise, and the same with sigma given directly.
  Array add_noise(const Array& samples, const Array& noise, float timestep) const;
  static Array scale_noise(const Array& sample, float sigma, const Array& noise);

  float initial_sigma() const { return sigmas_.empty() ? 1.0f : sigmas_.front(); }
  float current_sigma() const {
    return step_index_ < static_cast<int64_t>(sigmas_.size()) ? sigmas_[static_cast<size_t>(step_index_)] : 0.f;
  }
  float progress() const {
    if (timesteps_.empty()) return 0.f;
    return static_cast<float>(step_index_) / static_cast<float>(timesteps_.size() - 1);
  }
  int64_t remaining_steps() const {
    return std::max<int64_t>(0, static_cast<int64_t>(timesteps_.size()) - 1 - step_index_);
  }
  const std::vector<float>& sigmas() const { return sigmas_; }
  const std::vector<float>& timesteps() const { return timesteps_; }
  int64_t step_index() const { return step_index_; }
  int64_t num_train_timesteps() const { return num_train_; }
  float shift() const { return shift_; }

 private:
  int64_t num_train_;
  float shift_;
  std::vector<float> timesteps_, sigmas_;
  int64_t step_index_ = 0;
};

}  // namespace fw::runtime::image
