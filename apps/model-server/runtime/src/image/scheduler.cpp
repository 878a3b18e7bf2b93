// The rectified-flow schedule of image/scheduler.h: the timesteps (shifted by the image's
// sequence length when given), the Euler step, and the noising of a sample.
#include "image/scheduler.h"

#include <cmath>

namespace fw::runtime::image {

// Turns a step count into falling noise levels and moves a sample down them. set_timesteps has to
// come first: it fills the sigmas and their timesteps and resets the index that step then reads
// and advances. Its shift comes from the image's token count, through the fit below, or from a
// line in the step count alone when no token count is given.
float compute_empirical_mu(int64_t image_seq_len, int64_t num_steps) {
  constexpr float a1 = 8.7380955e-05f, b1 = 1.8983333f, a2 = 1.6927e-04f, b2 = 0.45666665f;
  const float L = static_cast<float>(image_seq_len);
  if (image_seq_len > 4300) return a2 * L + b2;
  const float m200 = a2 * L + b2, m10 = a1 * L + b1;
  const float slope = (m200 - m10) / 190.0f;
  const float intercept = m200 - 200.0f * slope;
  return slope * static_cast<float>(num_steps) + intercept;
}

int64_t FlowMatchEulerScheduler::set_timesteps(int64_t n, std::optional<int64_t> seq_len, float strength) {
  if (n < 0) n = 0;
  const float mu = seq_len ? compute_empirical_mu(*seq_len, n) : -0.005822364f * static_cast<float>(n) + 2.3144693f;
  const float e = std::exp(mu);
  std::vector<float> sigmas;
  sigmas.reserve(static_cast<size_t>(n) + 1);
  // b falls from 1 to 1/n and never reaches zero, so the division holds and the first sigma is 1.
  // With e = 3 and n = 4 the levels are 1, 0.9, 0.75 and 0.5: the shift keeps more steps at high
  // noise.
  for (int64_t j = 0; j < n; ++j) {
    const float b = 1.0f - static_cast<float>(j) / static_cast<float>(n);
    sigmas.push_back(e / (e + (1.0f / b - 1.0f)));
  }
  sigmas.push_back(0.0f);
  // NaN strength counts as full strength, like any value not below 1.
  const float s = strength < 1.0f ? std::max(strength, 0.01f) : 1.0f;
  // Truncation rounds the steps kept down: n = 4 at strength 0.6 keeps 2 and skips 2, while 0.2
  // keeps none and leaves just the closing zero.
  int64_t start = n - static_cast<int64_t>(std::trunc(s * static_cast<float>(n)));
  start = std::max<int64_t>(0, start);
  sigmas_.assign(sigmas.begin() + start, sigmas.end());
  timesteps_.clear();
  for (float sg : sigmas_) timesteps_.push_back(sg * static_cast<float>(num_train_));
  step_index_ = 0;
  return start;
}

Result<Array> FlowMatchEulerScheduler::step(const Array& model_output, const Array& sample) {
  if (model_output.numel() != sample.numel()) return fail(kErrInvalidInput, "model output does not match the sample");
  Array out(sample.shape);
  // The signed cast matters before set_timesteps has run: an empty list gives -1 here, not a huge
  // unsigned number.
  if (step_index_ >= static_cast<int64_t>(sigmas_.size()) - 1) {
    for (int64_t i = 0; i < sample.numel(); ++i) out[i] = sample[i];
    return out;
  }
  const float dt = sigmas_[static_cast<size_t>(step_index_ + 1)] - sigmas_[static_cast<size_t>(step_index_)];
  for (int64_t i = 0; i < sample.numel(); ++i) out[i] = sample[i] + dt * model_output[i];
  ++step_index_;
  return out;
}

// noise is read at each index of sample, so it must hold at least as many elements.
Array FlowMatchEulerScheduler::scale_noise(const Array& sample, float sigma, const Array& noise) {
  Array out(sample.shape);
  for (int64_t i = 0; i < sample.numel(); ++i) out[i] = (1.0f - sigma) * sample[i] + sigma * noise[i];
  return out;
}

Array FlowMatchEulerScheduler::add_noise(const Array& samples, const Array& noise, float timestep) const {
  return scale_noise(samples, timestep / static_cast<float>(num_train_), noise);
}

}  // namespace fw::runtime::image
