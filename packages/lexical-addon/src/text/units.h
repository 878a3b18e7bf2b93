// Units and keys: a segment text cut into characters or U+0000-separated tokens, runs of
// units joined into keys, the surface form a reader sees, and the key-to-index map. Every
// stage cuts and joins text only through these.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashing/hashing.h"

namespace lexical {

struct TextUnits {
  std::string_view text;
  std::vector<std::pair<uint32_t, uint32_t>> units;  // byte spans [start, end)

  static TextUnits split(std::string_view text, bool by_characters);
  size_t size() const noexcept { return units.size(); }
  std::string_view unit(size_t i) const noexcept {
    return text.substr(units[i].first, units[i].second - units[i].first);
  }
  // Bytes from the start of unit s to the end of unit s + n - 1 (n >= 1).
  std::string_view slice(size_t s, size_t n) const noexcept {
    return text.substr(units[s].first, units[s + n - 1].second - units[s].first);
  }
  std::string join_units(size_t start, size_t count, std::string_view separator) const;
};

size_t count_key_units(std::string_view key, bool by_characters) noexcept;
std::vector<std::string> key_unit_strings(std::string_view key, bool by_characters);

enum class CandidateMode : uint8_t { Characters = 0, CompactTokens = 1, SpacedTokens = 2 };

inline bool by_characters(CandidateMode m) noexcept { return m == CandidateMode::Characters; }
inline std::string_view key_separator(CandidateMode m) noexcept {
  return m == CandidateMode::Characters ? std::string_view() : std::string_view("\0", 1);
}
std::string surface_form(std::string_view key, CandidateMode mode);
uint64_t surface_length(std::string_view key, CandidateMode mode);

struct CandidateGraphConfig {
  uint64_t max_units;
  uint64_t max_label_length;
  uint64_t min_context_variety = 2;
  double min_pmi = 1.5;
  uint64_t neighbor_cap = 24;
  double dominance_ratio = 4.0;
  double fragment_share_threshold = 0.85;
  uint32_t min_count = 5;
  CandidateMode mode;

  static CandidateGraphConfig for_mode(CandidateMode mode) {
    CandidateGraphConfig c{};
    c.mode = mode;
    c.max_units = mode == CandidateMode::Characters ? 5 : 4;
    c.max_label_length = mode == CandidateMode::SpacedTokens ? std::numeric_limits<uint64_t>::max() : 5;
    c.min_context_variety = 2;
    c.min_pmi = 1.5;
    c.neighbor_cap = 24;
    c.dominance_ratio = 4.0;
    c.fragment_share_threshold = 0.85;
    c.min_count = 5;
    return c;
  }
};

template <class V>
using StringMap = HashMap<std::string, V>;

// Key text -> index; an equal key inserted again takes the new index.
class KeyIndex {
 public:
  void reserve(size_t n) { map_.reserve(n); }
  void insert(std::string_view key, uint64_t index) {
    auto it = map_.find(key);
    if (it != map_.end()) it->second = index;
    else map_.emplace(std::string(key), index);
  }
  const uint64_t* get(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const noexcept { return map_.size(); }

 private:
  StringMap<uint64_t> map_;
};

}  // namespace lexical
