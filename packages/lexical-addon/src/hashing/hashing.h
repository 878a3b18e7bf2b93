// Hash tables of the module. Text from the host decides the keys, so every table hashes with
// a seed of its own, drawn from a per-thread random source when the table is made; no
// result depends on hash order (ordered results come from insertion-ordered lists or named
// orderings).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lexical {

inline uint64_t fresh_hash_seed() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source();
}

struct SeededHash {
  using is_transparent = void;
  uint64_t seed = fresh_hash_seed();

  static uint64_t mix(uint64_t x) noexcept {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    return x;
  }
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t k;
      std::memcpy(&k, s.data() + i, 8);
      h = mix(h ^ k) + 0x9E3779B97F4A7C15ULL;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    return static_cast<size_t>(mix(h ^ tail ^ (static_cast<uint64_t>(s.size() - i) << 56)));
  }
  size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(mix(v ^ seed)); }
};

template <class K, class V>
using HashMap = std::unordered_map<K, V, SeededHash, std::equal_to<>>;
template <class K>
using HashSet = std::unordered_set<K, SeededHash, std::equal_to<>>;

}  // namespace lexical
