// The prompt-cache reuse rules of common/prompt_cache.h: the common prefix of two prompts,
// reuse by trimming the previous caches, or through the rewind point when recurrent layers
// cannot be trimmed; every doubtful case answers no reuse.
#include "common/prompt_cache.h"

#include <algorithm>

namespace fw::model_server {

std::optional<int64_t> processed_prompt_token_count(const LayerCacheList& layers) {
  if (layers.empty()) return std::nullopt;
  int64_t m = 0;
  for (const auto& layer : layers) m = std::max(m, layer->offset());
  if (m < 1) return std::nullopt;
  for (const auto& layer : layers) {
    const int64_t off = layer->offset();
    if (off != 0 && off != m) return std::nullopt;
  }
  return m;
}

int64_t common_prompt_prefix_length(std::span<const int64_t> a, std::span<const int64_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

std::optional<ChatPromptRewindPoint> chat_prompt_rewind_point(const LayerCacheList& cache, int64_t token_count,
                                                              CarriedStatePtr state) {
  if (token_count < 1 || processed_prompt_token_count(cache) != token_count) return std::nullopt;
  ChatPromptRewindPoint point;
  point.token_count = token_count;
  point.state = std::move(state);
  for (size_t i = 0; i < cache.size(); ++i) {
    if (cache[i]->is_trimmable()) continue;
    if (!cache[i]->is_state_array()) return std::nullopt;
    point.layers.emplace(i, cache[i]->copy());
  }
  if (point.layers.empty()) return std::nullopt;
  return point;
}

namespace {

struct Outcome {
  std::optional<ChatPromptCacheReuse> reuse;
  bool trimmed = false;  // some layer of the previous cache was changed
};

Outcome rewound_reuse(ChatPromptCache& previous, int64_t common) {
  Outcome out;
  const auto& r = previous.rewind_point;
  const int64_t n = static_cast<int64_t>(previous.tokens.size());
  if (!r || common < r->token_count || r->token_count >= n) return out;
  LayerCacheList layers = previous.cache;  // same layer objects
  const int64_t drop = n - r->token_count;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (auto it = r->layers.find(i); it != r->layers.end()) {
      layers[i] = it->second->copy();  // the snapshot stays untouched for next time
      continue;
    }
    if (!layers[i]->trimmable_after(0)) return out;
    const int64_t removed = layers[i]->trim(drop);
    if (removed != 0) out.trimmed = true;
    if (removed != drop) return out;
  }
  if (processed_prompt_token_count(layers) != r->token_count) return out;
  out.reuse = ChatPromptCacheReuse{r->token_count, r->state, std::move(layers)};
  return out;
}

Outcome reuse_of(ChatPromptCache& previous, std::span<const int64_t> p) {
  Outcome out;
  const int64_t n = static_cast<int64_t>(previous.tokens.size());
  if (processed_prompt_token_count(previous.cache) != n) return out;
  const std::span<const int64_t> prev(previous.tokens);
  if (n >= 1 && n < static_cast<int64_t>(p.size()) && std::equal(prev.begin(), prev.end(), p.begin())) {
    out.reuse = ChatPromptCacheReuse{n, previous.state, std::nullopt};
    return out;
  }
  const int64_t common = common_prompt_prefix_length(prev, p);
  if (!(common >= 1 && common < static_cast<int64_t>(p.size()) && n - common >= 1)) return out;
  for (const auto& layer : previous.cache)
    if (!layer->trimmable_after(0)) return rewound_reuse(previous, common);
  bool any = false;
  // Trimming the whole prompt cache: every layer by the same count.
  int64_t removed = -1;
  for (const auto& layer : previous.cache) {
    const int64_t r = layer->trim(n - common);
    if (r != 0) any = true;
    removed = removed < 0 ? r : std::min(removed, r);
  }
  out.trimmed = any;
  if (removed == n - common && processed_prompt_token_count(previous.cache) == common)
    out.reuse = ChatPromptCacheReuse{common, previous.state, std::nullopt};
  return out;
}

}  // namespace

std::optional<ChatPromptCacheReuse> chat_prompt_cache_reuse(std::optional<ChatPromptCache>& previous,
                                                            std::span<const int64_t> prompt_tokens) {
  if (!previous) return std::nullopt;
  Outcome out = reuse_of(*previous, prompt_tokens);
  if (!out.reuse && out.trimmed) previous.reset();
  return std::move(out.reuse);
}

}  // namespace fw::model_server
