#include "model_runtime/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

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
  if (settings_.repetition) {
    std::unordered_set<int32_t> seen;
    last(settings_.repetition_window, [&](int32_t id) { seen.insert(id); });
    const float p = *settings_.repetition;
    for (const int32_t id : seen)
      if (in_row(id)) logits[id] = logits[id] > 0 ? logits[id] / p : logits[id] * p;
  }
  if (settings_.presence) {
    std::unordered_set<int32_t> seen;
    last(settings_.presence_window, [&](int32_t id) { seen.insert(id); });
    for (const int32_t id : seen)
      if (in_row(id)) logits[id] -= *settings_.presence;
  }
  if (settings_.frequency) {
    std::unordered_map<int32_t, int> counts;
    last(settings_.frequency_window, [&](int32_t id) { ++counts[id]; });
    for (const auto& [id, n] : counts)
      if (in_row(id)) logits[id] -= *settings_.frequency * static_cast<float>(n);
  }
}

Sampler::Sampler(SamplingSettings settings)
    : settings_(settings), random_(settings.seed ? *settings.seed : std::random_device{}()) {}

int32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return 0;
  const auto argmax = [&] {
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  };
  if (settings_.temperature <= 0.0f) return argmax();
  candidates_.clear();
  float top = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logits.size(); ++i) {
    if (std::isnan(logits[i]) || logits[i] == -std::numeric_limits<float>::infinity()) continue;
    candidates_.emplace_back(logits[i], static_cast<int32_t>(i));
    top = std::max(top, logits[i]);
  }
  if (candidates_.empty()) return argmax();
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
    std::sort(candidates_.begin(), candidates_.end(), by_logit);
    size_t keep = candidates_.size();
    if (settings_.top_p < 1.0f) {
      double mass = 0;
      for (size_t i = 0; i < candidates_.size(); ++i) {
        mass += candidates_[i].first;
        if (mass >= settings_.top_p) {
          keep = i + 1;
          break;
        }
      }
    }
    if (settings_.min_p > 0.0f) {
      const float floor = settings_.min_p * candidates_.front().first;
      size_t n = 1;
      while (n < keep && candidates_[n].first >= floor) ++n;
      keep = n;
    }
    candidates_.resize(std::max<size_t>(1, keep));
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
