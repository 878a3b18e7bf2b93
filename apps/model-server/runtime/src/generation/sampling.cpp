// Choosing the next token (model_runtime/sampling.h): the look-back penalties over a window
// of recent ids, then temperature, top-k, top-p and min-p; temperature 0 takes the first
// highest logit.
#include "model_runtime/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace fw::runtime {

Penalties::Penalties(PenaltySettings settings) : settings_(settings) {
  if (settings_.repetition) keep_ = std::max<size_t>(keep_, static_cast<size_t>(std::max<int64_t>(0, settings_.repetition_window)));
  if (settings_.presence) keep_ = std::max<size_t>(keep_, static_cast<size_t>(std::max<int64_t>(0, settings_.presence_window)));
  if (settings_.frequency) keep_ = std::max<size_t>(keep_, static_cast<size_t>(std::max<int64_t>(0, settings_.frequency_window)));
}

bool Penalties::active() const { return keep_ > 0; }

void Penalties::push(int32_t id) {
  if (keep_ == 0) return;
  history_.push_back(id);
  if (history_.size() > keep_) history_.pop_front();
}

void Penalties::prompt(std::span<const int32_t> ids) {
  const size_t from = ids.size() > keep_ ? ids.size() - keep_ : 0;
  for (size_t i = from; i < ids.size(); ++i) push(ids[i]);
}

void Penalties::did_sample(int32_t id) { push(id); }

void Penalties::apply(std::span<float> logits) const {
  if (!active() || history_.empty()) return;
  const auto in_row = [&](int32_t id) { return id >= 0 && static_cast<size_t>(id) < logits.size(); };
  const auto last = [&](int64_t w, auto&& each) {
    const size_t n = std::min(history_.size(), static_cast<size_t>(std::max<int64_t>(0, w)));
    for (size_t i = history_.size() - n; i < history_.size(); ++i) each(history_[i]);
  };
  if (marks_.size() < logits.size()) {
    marks_.assign(logits.size(), 0);
    counts_.assign(logits.size(), 0);
    pass_ = 0;
  }
  // Each pass marks the ids it has met with a number of its own, so an id seen many times
  // in the window is adjusted once (or counted), without a set built per step.
  const auto next_pass = [&] {
    if (++pass_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      pass_ = 1;
    }
    return pass_;
  };
  if (settings_.repetition) {
    const uint32_t mark = next_pass();
    const float p = *settings_.repetition;
    last(settings_.repetition_window, [&](int32_t id) {
      if (!in_row(id) || marks_[static_cast<size_t>(id)] == mark) return;
      marks_[static_cast<size_t>(id)] = mark;
      logits[id] = logits[id] > 0 ? logits[id] / p : logits[id] * p;
    });
  }
  if (settings_.presence) {
    const uint32_t mark = next_pass();
    last(settings_.presence_window, [&](int32_t id) {
      if (!in_row(id) || marks_[static_cast<size_t>(id)] == mark) return;
      marks_[static_cast<size_t>(id)] = mark;
      logits[id] -= *settings_.presence;
    });
  }
  if (settings_.frequency) {
    const uint32_t counted = next_pass();
    last(settings_.frequency_window, [&](int32_t id) {
      if (!in_row(id)) return;
      const auto i = static_cast<size_t>(id);
      if (marks_[i] != counted) marks_[i] = counted, counts_[i] = 0;
      ++counts_[i];
    });
    const uint32_t applied = next_pass();
    last(settings_.frequency_window, [&](int32_t id) {
      if (!in_row(id) || marks_[static_cast<size_t>(id)] == applied) return;
      const int n = counts_[static_cast<size_t>(id)];
      marks_[static_cast<size_t>(id)] = applied;
      logits[id] -= *settings_.frequency * static_cast<float>(n);
    });
  }
}

int32_t first_argmax(std::span<const float> v) {
  const size_t n = v.size();
  if (n == 0) return 0;
  // As a scan that moves only to a strictly larger value: a leading NaN is never left, and
  // later NaNs are never taken. The largest value first, then the first id that holds it;
  // equal values (0 and -0 too) keep the earliest id.
  if (std::isnan(v[0])) return 0;
  const float* p = v.data();
  float top = v[0];
  size_t i = 0;
#if defined(__SSE2__)
  // maxps(x, m) is x > m ? x : m, so a NaN never replaces a lane's value.
  __m128 m0 = _mm_set1_ps(top), m1 = m0, m2 = m0, m3 = m0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_loadu_ps(p + i), m0);
    m1 = _mm_max_ps(_mm_loadu_ps(p + i + 4), m1);
    m2 = _mm_max_ps(_mm_loadu_ps(p + i + 8), m2);
    m3 = _mm_max_ps(_mm_loadu_ps(p + i + 12), m3);
  }
  alignas(16) float lanes[16];
  _mm_store_ps(lanes, m0);
  _mm_store_ps(lanes + 4, m1);
  _mm_store_ps(lanes + 8, m2);
  _mm_store_ps(lanes + 12, m3);
  for (const float x : lanes) top = x > top ? x : top;
#endif
  for (; i < n; ++i) top = p[i] > top ? p[i] : top;
  size_t j = 0;
#if defined(__SSE2__)
  const __m128 t = _mm_set1_ps(top);
  for (; j + 16 <= n; j += 16) {
    const __m128 e = _mm_or_ps(_mm_or_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + j), t), _mm_cmpeq_ps(_mm_loadu_ps(p + j + 4), t)),
                               _mm_or_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + j + 8), t), _mm_cmpeq_ps(_mm_loadu_ps(p + j + 12), t)));
    if (_mm_movemask_ps(e) != 0) break;
  }
#endif
  for (; j < n; ++j)
    if (p[j] == top) return static_cast<int32_t>(j);
  return 0;
}

Sampler::Sampler(SamplingSettings settings)
    : settings_(settings), random_(settings.seed ? *settings.seed : std::random_device{}()) {}

int32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return 0;
  if (settings_.temperature <= 0.0f) return first_argmax(logits);
  candidates_.clear();
  candidates_.reserve(logits.size());
  float top = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logits.size(); ++i) {
    if (std::isnan(logits[i]) || logits[i] == -std::numeric_limits<float>::infinity()) continue;
    candidates_.emplace_back(logits[i], static_cast<int32_t>(i));
    top = std::max(top, logits[i]);
  }
  if (candidates_.empty()) return first_argmax(logits);
  const auto by_logit = [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
  if (settings_.top_k > 0 && static_cast<size_t>(settings_.top_k) < candidates_.size()) {
    std::nth_element(candidates_.begin(), candidates_.begin() + settings_.top_k, candidates_.end(), by_logit);
    candidates_.resize(static_cast<size_t>(settings_.top_k));
  }
  // Probabilities at the temperature, kept in the first member from here on.
  double total = 0;
  for (auto& c : candidates_) {
    c.first = std::exp((c.first - top) / settings_.temperature);
    total += c.first;
  }
  for (auto& c : candidates_) c.first = static_cast<float>(c.first / total);
  if (settings_.top_p < 1.0f || settings_.min_p > 0.0f) {
    // The filters read the candidates from the most likely down and mostly stop early, so
    // only as long a prefix is put in order as they read: [0, sorted) is in its final order
    // and holds the most likely. The order is total (ties go to the lower id), so the prefix
    // is the one a whole sort gives. Without finite probabilities that does not hold: then
    // the whole is sorted.
    size_t sorted = 0;
    const auto order_to = [&](size_t want) {
      want = std::min(want, candidates_.size());
      if (want <= sorted) return;
      if (want * 2 >= candidates_.size()) {
        std::sort(candidates_.begin() + static_cast<std::ptrdiff_t>(sorted), candidates_.end(), by_logit);
        sorted = candidates_.size();
        return;
      }
      want = std::max(want, std::min(candidates_.size(), std::max<size_t>(64, 2 * sorted)));
      std::partial_sort(candidates_.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates_.begin() + static_cast<std::ptrdiff_t>(want), candidates_.end(), by_logit);
      sorted = want;
    };
    if (!std::isfinite(total) || total <= 0) order_to(candidates_.size());
    const auto at = [&](size_t i) -> const std::pair<float, int32_t>& {
      if (i >= sorted) order_to(i + 1);
      return candidates_[i];
    };
    size_t keep = candidates_.size();
    if (settings_.top_p < 1.0f) {
      double mass = 0;
      for (size_t i = 0; i < candidates_.size(); ++i) {
        mass += at(i).first;
        if (mass >= settings_.top_p) {
          keep = i + 1;
          break;
        }
      }
    }
    if (settings_.min_p > 0.0f) {
      const float floor = settings_.min_p * at(0).first;
      size_t n = 1;
      while (n < keep && at(n).first >= floor) ++n;
      keep = n;
    }
    keep = std::max<size_t>(1, keep);
    order_to(keep);
    candidates_.resize(keep);
  }
  double mass = 0;
  for (const auto& c : candidates_) mass += c.first;
  double pick = std::uniform_real_distribution<double>(0.0, mass)(random_);
  for (const auto& c : candidates_) {
    pick -= c.first;
    if (pick <= 0) return c.second;
  }
  return candidates_.back().second;
}

}  // namespace fw::runtime
