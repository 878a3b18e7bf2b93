// The Aho-Corasick automaton over label patterns, the hits of labels in segments and windows,
// and the window matcher session that checks each batch whole before committing it.
#include "matching/matching.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include "locales/locale.h"
#include "text/unicode.h"

namespace lexical {

// ---------- Aho-Corasick ----------

Result<AhoCorasick> AhoCorasick::build(const std::vector<std::string>& patterns) {
  // Building has two phases: the trie grows pattern by pattern from the root, node 0, and then
  // failure links are set breadth first. A state is an index into nodes_, so it stays valid while
  // the vector grows.
  AhoCorasick ac;
  ac.nodes_.emplace_back();
  for (size_t p = 0; p < patterns.size(); ++p) {
    // An empty pattern would end at the root and mark it as a match, so searches would report
    // zero-length hits.
    if (patterns[p].empty()) return fail(ErrorKind::MatcherInit, "empty pattern");
    // Node::pattern is an int32_t in which -1 means that no pattern ends there, so each pattern
    // index has to fit the non-negative half.
    if (patterns.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      return fail(ErrorKind::MatcherInit, "too many patterns");
    uint32_t state = 0;
    for (const char ch : patterns[p]) {
      const auto byte = static_cast<uint8_t>(ch);
      auto& next = ac.nodes_[state].next;
      auto it = std::lower_bound(next.begin(), next.end(), byte, [](const auto& e, uint8_t b) { return e.first < b; });
      if (it != next.end() && it->first == byte) {
        state = it->second;
      } else {
        const auto child = static_cast<uint32_t>(ac.nodes_.size());
        // Depth is the byte length of the prefix a node stands for; for_each_match subtracts it
        // from the end offset to get a match's start.
        const uint32_t depth = ac.nodes_[state].depth + 1;
        // Inserting through next has to come before emplace_back: growing nodes_ may move the
        // nodes and leave both next and it dangling. Inserting at the lower bound also keeps the
        // edges sorted for the binary searches.
        next.insert(it, {byte, child});
        ac.nodes_.emplace_back();
        ac.nodes_.back().depth = depth;
        state = child;
      }
    }
    // A repeated pattern would overwrite the earlier index here, and only the later one would be
    // reported. build_label_matcher therefore refuses equal patterns before it calls build.
    ac.nodes_[state].pattern = static_cast<int32_t>(p);
  }
  // The root gets a full table in which a byte without an edge leads back to the root, so step
  // always ends there at the latest.
  for (auto& r : ac.root_next_) r = 0;
  for (const auto& [b, child] : ac.nodes_[0].next) ac.root_next_[b] = child;
  // Breadth-first failure links.
  std::deque<uint32_t> queue;
  // Depth-one nodes are linked by hand: the general rule below would call step(0, b) for them and
  // get the node itself, a link that never ends.
  for (const auto& [b, child] : ac.nodes_[0].next) {
    ac.nodes_[child].fail = 0;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    for (const auto& [b, child] : ac.nodes_[u].next) {
      uint32_t f = ac.nodes_[u].fail;
      // A failure link leads to the longest proper suffix that is also a trie prefix.
      // Breadth-first order means the shallower nodes that step walks here already have their
      // links. With "he" and "she", the node for "she" starts from the link of "sh", which is "h",
      // and steps on "e" to "he".
      ac.nodes_[child].fail = ac.step(f, b);
      const uint32_t fl = ac.nodes_[child].fail;
      // The output link skips suffix nodes that end no pattern, so a search visits matches only.
      // When no suffix ends a pattern, UINT32_MAX is passed down from the root and ends the chain.
      ac.nodes_[child].output_link = ac.nodes_[fl].pattern >= 0 ? fl : ac.nodes_[fl].output_link;
      queue.push_back(child);
    }
  }
  return ac;
}

// Follows one byte from a state, falling back along failure links until a node has an edge for it.
// Each fallback goes to a shallower node, so the loop reaches the root table in the end. build
// uses it too, while the links of deeper nodes are still unset.
uint32_t AhoCorasick::step(uint32_t state, uint8_t byte) const {
  while (true) {
    if (state == 0) return root_next_[byte];
    const auto& next = nodes_[state].next;
    auto it = std::lower_bound(next.begin(), next.end(), byte, [](const auto& e, uint8_t b) { return e.first < b; });
    if (it != next.end() && it->first == byte) return it->second;
    state = nodes_[state].fail;
  }
}

// ---------- patterns ----------

std::string label_pattern(std::string_view label, MatchMode mode) {
  // Only the label is normalized and lowercased. segment_haystack leaves its text as it is, so a
  // segment matches only if its bytes already have this form.
  const std::string lowered = unicode::to_lower(unicode::nfc(label));
  if (mode == MatchMode::Cjk) return lowered;
  // Word mode turns "Foo  bar" into U+0000, "foo", U+0000, "bar", U+0000. The outer marks stop
  // "foo" from matching inside "food".
  std::string out(1, '\0');
  bool any = false;
  size_t start = 0;
  const std::string_view text = lowered;
  // The bound includes text.size() so that a trailing space yields one last empty piece, which is
  // skipped, and the loop leaves through the break.
  while (start <= text.size()) {
    const size_t space = text.find(' ', start);
    const auto piece = unicode::trim_white_space(text.substr(start, space == std::string_view::npos ? text.npos : space - start));
    if (!piece.empty()) {
      // The separator is written only between kept pieces, so a run of spaces counts as one.
      if (any) out += '\0';
      out.append(piece);
      any = true;
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  out += '\0';
  return out;
}

// Adds only the outer marks of word mode. A label of several words can match only where the text
// already has U+0000 between its tokens, as label_pattern writes it. Match offsets count the
// leading mark too.
std::string segment_haystack(std::string_view text, MatchMode mode) {
  if (mode == MatchMode::Cjk) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '\0';
  out.append(text);
  out += '\0';
  return out;
}

Result<std::optional<LabelMatcher>> build_label_matcher(const std::vector<std::string>& labels, MatchMode mode) {
  if (labels.empty()) return std::optional<LabelMatcher>();
  std::vector<std::string> patterns;
  patterns.reserve(labels.size());
  // The set holds views into patterns, so patterns must be complete and stay unchanged while it is
  // in use. Uniqueness is tested on the finished patterns: in word mode "Foo bar" and "foo  bar"
  // are different labels but the same pattern, and are refused.
  HashSet<std::string_view> seen;
  for (const auto& l : labels) patterns.push_back(label_pattern(l, mode));
  for (const auto& p : patterns)
    if (!seen.insert(p).second) return std::unexpected(ReferenceLexicalError::limit("normalized_label_patterns_unique"));
  // Patterns are in label order, so the pattern number of a match is also the index of its label.
  TRY(auto automaton, AhoCorasick::build(patterns));
  return std::optional<LabelMatcher>(LabelMatcher{std::move(automaton), mode});
}

std::vector<uint32_t> window_hits(const LabelMatcher& matcher, const CorpusDocument& window, size_t label_count) {
  // One flag per label removes repeated hits and gives ascending output. label_count has to be the
  // number of labels the matcher was built from, because pattern numbers index this array
  // unchecked.
  std::vector<uint8_t> hit(label_count, 0);
  for (const auto& seg : selected_segments(window, matcher.mode == MatchMode::Cjk)) {
    const std::string haystack = segment_haystack(seg.text, matcher.mode);
    matcher.automaton.for_each_match(haystack, [&](const AhoCorasick::Match& m) { hit[m.pattern] = 1; });
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < label_count; ++i)
    if (hit[i]) out.push_back(static_cast<uint32_t>(i));
  return out;
}

// ---------- fragment labels ----------

Result<HashSet<size_t>> find_fragment_labels(const std::vector<CorpusDocument>& documents,
                                                        const std::vector<std::string>& labels, bool cjk,
                                                        MiningStepCounter& steps) {
  // A label is a fragment when at least 70 percent of its occurrences lie inside a longer label's
  // occurrence and that container is the same label each time. The result holds indexes into
  // labels.
  const MatchMode mode = cjk ? MatchMode::Cjk : MatchMode::Word;
  TRY(auto matcher, build_label_matcher(labels, mode));
  HashSet<size_t> result;
  if (!matcher) return result;
  const size_t n = labels.size();
  std::vector<uint32_t> total(n, 0), nested(n, 0);
  // Here -1 means no container seen yet; ambiguous is set once a second, different container turns
  // up and is never cleared.
  std::vector<int64_t> container(n, -1);
  std::vector<uint8_t> ambiguous(n, 0);
  // Counters stop at UINT32_MAX instead of wrapping to zero, which would distort the share tested
  // at the end.
  auto bump = [](uint32_t& v) { if (v != UINT32_MAX) ++v; };
  std::vector<AhoCorasick::Match> occ;
  for (const auto& doc : documents) {
    for (const auto& seg : selected_segments(doc, cjk)) {
      occ.clear();
      const std::string haystack = segment_haystack(seg.text, mode);
      matcher->automaton.for_each_match(haystack, [&](const AhoCorasick::Match& m) { occ.push_back(m); });
      if (occ.empty()) continue;
      // Sorting by end first is what allows the binary search on end below and the early stop at
      // limit.
      std::sort(occ.begin(), occ.end(), [](const auto& a, const auto& b) {
        if (a.end != b.end) return a.end < b.end;
        if (a.start != b.start) return a.start < b.start;
        return a.pattern < b.pattern;
      });
      size_t longest = 0;
      for (const auto& o : occ) longest = std::max(longest, o.end - o.start);
      for (const auto& o : occ) {
        bump(total[o.pattern]);
        const size_t span = o.end - o.start;
        // A container starts at or before o.start and is at most longest bytes long, so it cannot
        // end beyond this limit. For an occurrence from 4 to 7 and a longest span of 10, the scan
        // stops after end 14.
        const size_t limit = o.start + longest;
        auto it = std::lower_bound(occ.begin(), occ.end(), o.end, [](const auto& e, size_t end) { return e.end < end; });
        const AhoCorasick::Match* best = nullptr;
        for (; it != occ.end() && it->end <= limit; ++it) {
          const auto& c = *it;
          const size_t cspan = c.end - c.start;
          if (c.pattern == o.pattern || c.start > o.start || c.end < o.end || cspan <= span) continue;
          // The shortest enclosing occurrence wins, and equal lengths go to the lower label index.
          // With labels "b", "a b" and "a b c" in the text "a b c", the container of "b" is "a b".
          if (!best || cspan < best->end - best->start ||
              (cspan == best->end - best->start && c.pattern < best->pattern))
            best = &c;
        }
        if (best) {
          bump(nested[o.pattern]);
          if (container[o.pattern] < 0) container[o.pattern] = best->pattern;
          else if (container[o.pattern] != static_cast<int64_t>(best->pattern)) ambiguous[o.pattern] = 1;
        }
      }
    }
    steps.advance();
  }
  for (size_t p = 0; p < n; ++p) {
    // The share is compared in 64-bit integers, so there is no rounding or overflow: 7 nested of
    // 10 gives 70 >= 70 and passes, 6 of 10 gives 60 and does not.
    if (total[p] > 0 && container[p] >= 0 && !ambiguous[p] &&
        static_cast<uint64_t>(nested[p]) * 10 >= static_cast<uint64_t>(total[p]) * 7)
      result.insert(p);
  }
  return result;
}

// ---------- window matcher session ----------

namespace {
constexpr uint32_t kMaxWindows = 100'000;
constexpr size_t kMaxLabels = 1'000;
}  // namespace

Result<std::unique_ptr<WindowMatcherSession>> WindowMatcherSession::create(std::string locale,
                                                                           std::vector<std::string> labels,
                                                                           uint32_t expected_window_count) {
  // Lengths are counted in UTF-16 code units. The first check that fails decides the error, so the
  // order of these checks is visible to the caller.
  const size_t locale_len = unicode::utf16_length(locale);
  if (locale_len == 0 || locale_len > 100) return std::unexpected(ReferenceLexicalError::limit("locale"));
  if (auto parsed = parse_language_identifier(locale); !parsed) return fail(ErrorKind::LocaleInvalid, parsed.error());
  if (labels.size() > kMaxLabels) return std::unexpected(ReferenceLexicalError::limit("normalized_labels"));
  for (const auto& l : labels)
    if (unicode::trim_white_space(l).empty() || unicode::utf16_length(l) > 240)
      return std::unexpected(ReferenceLexicalError::limit("normalized_label"));
  {
    // This compares the labels as given; build_label_matcher later compares their normalized
    // patterns and reports that clash under another name.
    HashSet<std::string_view> seen;
    for (const auto& l : labels)
      if (!seen.insert(l).second) return std::unexpected(ReferenceLexicalError::limit("normalized_labels_unique"));
  }
  if (expected_window_count > kMaxWindows) return std::unexpected(ReferenceLexicalError::limit("expected_window_count"));
  auto s = std::unique_ptr<WindowMatcherSession>(new WindowMatcherSession());
  s->cjk_ = is_cjk_locale(locale);
  // Without labels matcher_ stays empty; push_windows then still checks and records windows but
  // skips segmentation and search.
  TRY(s->matcher_, build_label_matcher(labels, s->cjk_ ? MatchMode::Cjk : MatchMode::Word));
  s->locale_ = std::move(locale);
  s->label_count_ = labels.size();
  s->expected_ = expected_window_count;
  s->windows_.reserve(expected_window_count);
  s->catalog_ids_.reserve(expected_window_count);
  s->selection_orders_.reserve(expected_window_count);
  return s;
}

Result<std::pair<uint32_t, uint32_t>> WindowMatcherSession::push_windows(uint32_t global_start_index,
                                                                         std::vector<WindowInput> windows) {
  using E = ReferenceLexicalError;
  // Every step that can return an error comes before the commit loop, so a refused batch leaves
  // the session unchanged and the same start index remains valid.
  if (finished_) return std::unexpected(E::limit("session_finished"));
  // Batches must follow each other without gap or overlap: after 300 accepted windows the next
  // batch has to start at 300.
  if (global_start_index != windows_.size()) return std::unexpected(E::limit("global_start_index"));
  const uint64_t end = static_cast<uint64_t>(global_start_index) + windows.size();
  if (end > kMaxWindows || end > expected_) return std::unexpected(E::limit("windows"));
  HashSet<std::string_view> batch_ids;
  HashSet<uint32_t> batch_orders;
  uint64_t batch_total = 0;
  std::vector<uint32_t> lengths;
  lengths.reserve(windows.size());
  for (const auto& w : windows) {
    const size_t id_len = unicode::utf16_length(w.catalog_window_id);
    if (id_len == 0 || id_len > 180) return std::unexpected(E::limit("catalog_window_id"));
    // An id must be new both to the earlier batches and within this one. batch_ids holds views
    // into windows, so the ids may be moved out only after these checks.
    if (catalog_ids_.contains(w.catalog_window_id) || !batch_ids.insert(w.catalog_window_id).second)
      return std::unexpected(E::limit("catalog_window_ids_unique"));
    if (selection_orders_.contains(w.selection_order) || !batch_orders.insert(w.selection_order).second)
      return std::unexpected(E::limit("selection_orders_unique"));
    const size_t len = unicode::utf16_length(w.text);
    if (len > 120'000) return std::unexpected(E::limit("window_characters"));
    batch_total += len;
    if (batch_total > 6'000'000) return std::unexpected(E::limit("window_batch_characters_total"));
    // The length is kept now because the text is moved away before the commit;
    // select_covering_windows uses it to break ties.
    lengths.push_back(static_cast<uint32_t>(len));
  }
  std::vector<WindowMatch> new_matches;
  if (matcher_) {
    std::vector<std::string> texts;
    texts.reserve(windows.size());
    for (auto& w : windows) texts.push_back(std::move(w.text));
    MiningStepCounter unused;
    TRY(auto corpus, segment_documents(locale_, std::move(texts), cjk_, unused));
    if (cjk_) build_character_segments(corpus.documents, unused);
    for (size_t i = 0; i < corpus.documents.size(); ++i) {
      auto hits = window_hits(*matcher_, corpus.documents[i], label_count_);
      // Documents are taken to be in the order of the input texts, so i gives the window's global
      // index. Windows without hits get no entry, which makes matches_ sparse.
      if (!hits.empty()) new_matches.push_back(WindowMatch{global_start_index + i, std::move(hits)});
    }
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    // The id is copied into the set before the next lines move it into the window record.
    catalog_ids_.insert(windows[i].catalog_window_id);
    selection_orders_.insert(windows[i].selection_order);
    windows_.push_back(AcceptedWindow{std::move(windows[i].catalog_window_id), windows[i].selection_order, lengths[i]});
  }
  for (auto& m : new_matches) matches_.push_back(std::move(m));
  const auto count = static_cast<uint32_t>(windows.size());
  return std::pair<uint32_t, uint32_t>{count, global_start_index + count};
}

Result<WindowMatcherResult> WindowMatcherSession::finish() {
  if (finished_) return std::unexpected(ReferenceLexicalError::limit("session_finished"));
  // An early call is refused without closing the session, so the remaining windows can still be
  // pushed.
  if (windows_.size() != expected_) return std::unexpected(ReferenceLexicalError::limit("window_count_incomplete"));
  WindowMatcherResult result;
  // The selection has to be made before matches_ is moved into the result.
  result.selected_window_indexes = select_covering_windows(matches_, windows_);
  finished_ = true;
  matcher_.reset();
  result.matches = std::move(matches_);
  matches_.clear();
  return result;
}

// Picks windows that together contain every label found: greedily by most new labels, then
// dropping picks that the others make unnecessary. The result is small but not guaranteed to be
// the smallest. Each window_index must be a valid index into windows.
std::vector<uint64_t> select_covering_windows(const std::vector<WindowMatch>& matches,
                                              const std::vector<WindowMatcherSession::AcceptedWindow>& windows) {
  HashMap<uint32_t, bool> covered;  // label -> covered
  std::vector<uint32_t> labels_in_order;
  for (const auto& m : matches)
    for (uint32_t l : m.label_indexes)
      if (covered.emplace(l, false).second) labels_in_order.push_back(l);
  std::vector<uint64_t> selection;
  if (labels_in_order.empty()) return selection;
  size_t uncovered = labels_in_order.size();
  std::vector<const WindowMatch*> candidates;
  for (const auto& m : matches) candidates.push_back(&m);
  // Bytes are compared as unsigned so that the order of non-ASCII ids does not depend on whether
  // char is signed.
  auto byte_less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  };
  std::vector<const WindowMatch*> chosen;
  while (uncovered > 0) {
    const WindowMatch* best = nullptr;
    size_t best_gain = 0;
    size_t best_slot = 0;
    std::vector<const WindowMatch*> kept;
    for (const auto* c : candidates) {
      size_t gain = 0;
      for (uint32_t l : c->label_indexes) gain += covered[l] ? 0 : 1;
      // Labels never become uncovered again, so a window without gain now can never have one later
      // and leaves the candidates for good.
      if (gain == 0) continue;
      const auto& w = windows[c->window_index];
      bool better = best == nullptr || gain > best_gain;
      // Equal gains go to the shorter text, then the lower selection order, then the smaller id,
      // which keeps the choice deterministic.
      if (!better && gain == best_gain) {
        const auto& bw = windows[best->window_index];
        if (w.text_length != bw.text_length) better = w.text_length < bw.text_length;
        else if (w.selection_order != bw.selection_order) better = w.selection_order < bw.selection_order;
        else better = byte_less(w.catalog_window_id, bw.catalog_window_id);
      }
      if (better) {
        best = c;
        best_gain = gain;
        // Read before the push below, so it is the slot the window is about to take in kept.
        best_slot = kept.size();
      }
      kept.push_back(c);
    }
    if (!best) break;
    chosen.push_back(best);
    for (uint32_t l : best->label_indexes) {
      if (!covered[l]) {
        covered[l] = true;
        --uncovered;
      }
    }
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best_slot));
    candidates = std::move(kept);
  }
  HashMap<uint32_t, uint32_t> counts;
  for (const auto* c : chosen)
    for (uint32_t l : c->label_indexes) ++counts[l];
  // Later picks can make an early one redundant. From {2,3,4,5}, {1,2,3} and {4,5,6} the greedy
  // loop takes all three, yet the last two cover everything, so the first is dropped here. Counts
  // are lowered at each removal so that no label loses its last window, and walking backwards
  // keeps the unvisited indexes valid across erase.
  for (size_t i = chosen.size(); i-- > 0;) {
    const auto* c = chosen[i];
    bool redundant = true;
    for (uint32_t l : c->label_indexes) redundant = redundant && counts[l] >= 2;
    if (redundant) {
      for (uint32_t l : c->label_indexes) --counts[l];
      chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // The output follows selection order, not the order of picking or of window indexes.
  std::stable_sort(chosen.begin(), chosen.end(), [&](const WindowMatch* a, const WindowMatch* b) {
    const auto& wa = windows[a->window_index];
    const auto& wb = windows[b->window_index];
    if (wa.selection_order != wb.selection_order) return wa.selection_order < wb.selection_order;
    return byte_less(wa.catalog_window_id, wb.catalog_window_id);
  });
  for (const auto* c : chosen) selection.push_back(c->window_index);
  return selection;
}

}  // namespace lexical
