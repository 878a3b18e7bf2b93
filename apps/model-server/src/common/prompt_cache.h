// How much of the previous chat prompt's layer caches a new prompt can reuse. Attention
// layers can be trimmed back to any position; recurrent layers hold a state that cannot,
// so a shorter common prefix is only reachable through a snapshot of those layers taken
// earlier (the rewind point). Every unsafe case answers "no reuse"; a previous cache that
// was trimmed on the way to such an answer is dropped, because it no longer matches its
// recorded tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace fw::model_server {

// One model layer's cache, as the runtime provides it.
class LayerCache {
 public:
  virtual ~LayerCache() = default;
  virtual int64_t offset() const = 0;  // positions held
  virtual bool is_trimmable() const = 0;
  virtual bool trimmable_after(int64_t position) const = 0;
  virtual int64_t trim(int64_t n) = 0;  // positions actually removed
  virtual std::shared_ptr<LayerCache> copy() const = 0;
  virtual bool is_state_array() const = 0;  // the recurrent-state kind
};
using LayerCacheList = std::vector<std::shared_ptr<LayerCache>>;

// The optional extra state a model returns with its logits and takes back next time.
struct CarriedState {
  virtual ~CarriedState() = default;
};
using CarriedStatePtr = std::shared_ptr<const CarriedState>;

struct ChatPromptRewindPoint {
  int64_t token_count = 0;
  std::map<size_t, std::shared_ptr<LayerCache>> layers;  // copies of the untrimmable layers
  CarriedStatePtr state;
};

struct ChatPromptCache {
  std::vector<int64_t> tokens;
  LayerCacheList cache;
  CarriedStatePtr state;
  std::optional<ChatPromptRewindPoint> rewind_point;
};

struct ChatPromptCacheReuse {
  int64_t token_count = 0;
  CarriedStatePtr state;
  std::optional<LayerCacheList> cache;  // absent: the previous cache list as it now stands
};

std::optional<int64_t> processed_prompt_token_count(const LayerCacheList& layers);
int64_t common_prompt_prefix_length(std::span<const int64_t> a, std::span<const int64_t> b);
std::optional<ChatPromptRewindPoint> chat_prompt_rewind_point(const LayerCacheList& cache, int64_t token_count,
                                                              CarriedStatePtr state);
// May trim the previous cache in place. When it trimmed and then answers none, previous is
// reset (the caller starts from fresh caches either way).
std::optional<ChatPromptCacheReuse> chat_prompt_cache_reuse(std::optional<ChatPromptCache>& previous,
                                                            std::span<const int64_t> prompt_tokens);

}  // namespace fw::model_server
