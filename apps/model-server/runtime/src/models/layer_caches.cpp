// Trimming and copying a model's list of layer caches as one (model_runtime/models.h): a
// list is trimmed only when every layer can be.
#include <algorithm>

#include "model_runtime/models.h"

namespace fw::runtime {

int64_t trim_cache(CacheList& cache, int64_t n) {
  for (const auto& l : cache)
    if (!l->trimmable()) return 0;
  int64_t removed = n;
  for (auto& l : cache) removed = std::min(removed, l->trim(n));
  return cache.empty() ? 0 : removed;
}

CacheList copy_cache(const CacheList& cache) {
  CacheList out;
  out.reserve(cache.size());
  for (const auto& l : cache) out.push_back(l->copy());
  return out;
}

}  // namespace fw::runtime
