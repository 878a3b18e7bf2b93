// A difference-function pitch estimator: per window, the first lag whose cumulative-mean
// normalised difference dips under 0.15 and starts to rise gives 16,000 / lag Hz; the
// median over the voiced windows is the reference's pitch. Loud windows only: a window
// must carry more than 10^-2.5 of the 95th-percentile energy.
#include "reference_pitch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stretch {

namespace {

constexpr int kWindow = 1536;
constexpr int kStep = 160;
constexpr int kMaxLag = 400;
constexpr int kSpan = kWindow - kMaxLag;  // 1,136 products per lag stay inside the window
constexpr int kMinLag = 16;
constexpr double kDipThreshold = 0.15;
constexpr double kReferenceRate = 16000.0;
constexpr std::size_t kMinVoicedWindows = 10;

// The window's estimate in Hz, or 0 when it has no usable dip.
double window_pitch(const float* x) {
  double running = 0;
  double prev = 1.0;
  for (int tau = 1; tau <= kMaxLag; ++tau) {
    double d = 0;
    for (int i = 0; i < kSpan; ++i) {
      double diff = static_cast<double>(x[i]) - static_cast<double>(x[i + tau]);
      d += diff * diff;
    }
    running += d;
    double normalised = running > 0 ? d * tau / running : 1.0;
    if (tau >= kMinLag + 1 && prev < kDipThreshold && normalised >= prev) {
      int lag = tau - 1;
      // A dip at the shortest lag examined is taken for noise, not for a 1 kHz voice.
      return lag == kMinLag ? 0.0 : kReferenceRate / lag;
    }
    if (tau >= kMinLag) prev = normalised;
  }
  return 0.0;
}

}  // namespace

double estimate_reference_pitch(std::span<const float> frames, std::int64_t count) {
  const std::size_t n = frames.size() / 2;
  double energy0 = 0, energy1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    energy0 += static_cast<double>(frames[2 * i]) * frames[2 * i];
    energy1 += static_cast<double>(frames[2 * i + 1]) * frames[2 * i + 1];
  }
  const std::size_t channel = energy1 > energy0 ? 1 : 0;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = frames[2 * i + channel];
  if (count < kWindow || n < static_cast<std::size_t>(kWindow)) return 0.0;

  std::vector<double> energies;
  for (std::size_t s = 0; s + kWindow <= n; s += kStep) {
    double sum = 0;
    for (int i = 0; i < kWindow; ++i) sum += static_cast<double>(x[s + i]) * x[s + i];
    energies.push_back(sum / kWindow);
  }
  const std::size_t m = energies.size();
  std::vector<double> ranked = energies;
  auto rank = ranked.begin() + static_cast<std::ptrdiff_t>(95 * (m - 1) / 100);
  std::nth_element(ranked.begin(), rank, ranked.end());
  const double gate = std::max(*rank * std::pow(10.0, -2.5), 1e-9);

  std::vector<double> estimates;
  for (std::size_t w = 0; w < m; ++w) {
    if (!(energies[w] > gate)) continue;
    double hz = window_pitch(x.data() + w * kStep);
    if (hz > 0) estimates.push_back(hz);
  }
  if (estimates.size() < kMinVoicedWindows) return 0.0;
  std::sort(estimates.begin(), estimates.end());
  const std::size_t k = estimates.size();
  return (estimates[(k - 1) / 2] + estimates[k / 2]) / 2;
}

Result<double> measure_reference(PcmReader& reference) {
  auto count = reference.frame_count();
  if (!count) return std::unexpected(count.error());
  std::vector<float> frames(static_cast<std::size_t>(std::min(*count, kReferenceFramesMeasured)) * 2);
  if (auto read = reference.read_frames(frames); !read) return std::unexpected(read.error());
  // One infinite or NaN sample would make every correlation NaN and the pitch 0, which turns
  // the correction off without a word: a reference that is not finite audio is refused.
  if (!std::all_of(frames.begin(), frames.end(), [](float v) { return std::isfinite(v); }))
    return std::unexpected(StretchError::invalid_pcm);
  return estimate_reference_pitch(frames, *count);
}

}  // namespace stretch
