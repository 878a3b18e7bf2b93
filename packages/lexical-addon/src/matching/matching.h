// Label matching: labels become byte patterns of one Aho-Corasick automaton. In word mode a
// pattern is wrapped in U+0000 like the searched segment, so a label only matches whole,
// consecutive tokens of one segment; in CJK mode it matches any substring. Also the window
// matcher session's core (batches checked whole before anything is committed) and the
// pipeline's fragment-label search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/error.h"
#include "hashing/hashing.h"
#include "progress/step_counter.h"
#include "segmentation/corpus.h"

namespace lexical {

// Byte-level Aho-Corasick automaton reporting every (overlapping) occurrence.
class AhoCorasick {
 public:
  struct Match {
    uint32_t pattern;
    size_t start;
    size_t end;  // exclusive
  };
  static Result<AhoCorasick> build(const std::vector<std::string>& patterns);
  template <class F>
  void for_each_match(std::string_view haystack, F&& on_match) const;

 private:
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> next;  // sorted by byte
    uint32_t fail = 0;
    uint32_t output_link = UINT32_MAX;  // nearest proper suffix node that ends a pattern
    int32_t pattern = -1;
    uint32_t depth = 0;
  };
  uint32_t step(uint32_t state, uint8_t byte) const;
  std::vector<Node> nodes_;
  uint32_t root_next_[256];
};

enum class MatchMode : uint8_t { Word, Cjk };

std::string label_pattern(std::string_view label, MatchMode mode);
std::string segment_haystack(std::string_view text, MatchMode mode);

struct LabelMatcher {
  AhoCorasick automaton;
  MatchMode mode;
};

// No labels: no matcher. Two equal patterns: input limit "normalized_label_patterns_unique".
Result<std::optional<LabelMatcher>> build_label_matcher(const std::vector<std::string>& labels, MatchMode mode);

// Label indexes found in any of the document's segments for the mode, ascending.
std::vector<uint32_t> window_hits(const LabelMatcher& matcher, const CorpusDocument& window, size_t label_count);

Result<HashSet<size_t>> find_fragment_labels(const std::vector<CorpusDocument>& documents,
                                                        const std::vector<std::string>& labels, bool cjk,
                                                        MiningStepCounter& steps);

// The window matcher session without its JavaScript shell.
struct WindowInput {
  std::string catalog_window_id;
  uint32_t selection_order;
  std::string text;
};
struct WindowMatch {
  uint64_t window_index;
  std::vector<uint32_t> label_indexes;
};
struct WindowMatcherResult {
  std::vector<WindowMatch> matches;
  std::vector<uint64_t> selected_window_indexes;
};

class WindowMatcherSession {
 public:
  static Result<std::unique_ptr<WindowMatcherSession>> create(std::string locale, std::vector<std::string> labels,
                                                              uint32_t expected_window_count);
  // Returns (accepted in this batch, total accepted).
  Result<std::pair<uint32_t, uint32_t>> push_windows(uint32_t global_start_index, std::vector<WindowInput> windows);
  Result<WindowMatcherResult> finish();

  struct AcceptedWindow {
    std::string catalog_window_id;
    uint32_t selection_order;
    uint32_t text_length;
  };

 private:
  std::string locale_;
  bool cjk_ = false;
  size_t label_count_ = 0;
  std::optional<LabelMatcher> matcher_;
  uint32_t expected_ = 0;
  std::vector<AcceptedWindow> windows_;
  std::vector<WindowMatch> matches_;
  HashSet<std::string> catalog_ids_;
  HashSet<uint32_t> selection_orders_;
  bool finished_ = false;
};

std::vector<uint64_t> select_covering_windows(const std::vector<WindowMatch>& matches,
                                              const std::vector<WindowMatcherSession::AcceptedWindow>& windows);

// --- template body ---
template <class F>
void AhoCorasick::for_each_match(std::string_view haystack, F&& on_match) const {
  uint32_t state = 0;
  for (size_t i = 0; i < haystack.size(); ++i) {
    state = step(state, static_cast<uint8_t>(haystack[i]));
    for (uint32_t s = nodes_[state].pattern >= 0 ? state : nodes_[state].output_link; s != UINT32_MAX;
         s = nodes_[s].output_link) {
      const auto& n = nodes_[s];
      on_match(Match{static_cast<uint32_t>(n.pattern), i + 1 - n.depth, i + 1});
    }
  }
}

}  // namespace lexical
