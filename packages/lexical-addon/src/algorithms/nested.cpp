// Nested candidates: splits each candidate into its parts and decides, from where its
// occurrences lie inside longer candidates, whether it stays, moves behind or goes.
#include "algorithms/nested.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/utf8.h"
#include "text/unicode.h"

namespace lexical {

std::string_view nested_action_name(NestedAction action) {
  switch (action) {
    case NestedAction::Retain: return "retain";
    case NestedAction::RetainUnchanged: return "retainUnchanged";
    case NestedAction::Defer: return "defer";
    case NestedAction::SoftDelete: return "softDelete";
    case NestedAction::HardDelete: return "hardDelete";
  }
  return "";
}

namespace {

// In character mode each decoded code point is a part. Otherwise the surface is split at spaces
// and each piece trimmed, with blank pieces dropped, so doubled or trailing spaces add no part and
// an empty surface gives an empty list.
std::vector<std::string> candidate_parts(std::string_view surface, bool chars) {
  std::vector<std::string> parts;
  if (chars) {
    for (size_t i = 0; i < surface.size();) {
      const size_t len = fw::utf8::decode(surface, i).len;
      parts.emplace_back(surface.substr(i, len));
      i += len;
    }
    return parts;
  }
  size_t start = 0;
  while (start <= surface.size()) {
    const size_t space = surface.find(' ', start);
    const auto piece = unicode::trim_white_space(
        surface.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (!piece.empty()) parts.emplace_back(piece);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

struct Decision {
  NestedAction action;
  double dominated_share = 0;
  uint32_t t = 0;
  uint32_t i = 0;
};

}  // namespace

Result<CandidateList> classify_nested_candidates(const std::vector<CorpusDocument>& documents, CandidateList candidates,
                                                 CandidateMode mode,
                                                 const HashSet<std::string>& nesting_label_set,
                                                 MiningStepCounter& steps) {
  const size_t n = candidates.size();
  // A lone candidate has no longer one to cover it, so the list goes back untouched and no step is
  // advanced.
  if (n < 2) return candidates;
  const bool chars = mode == CandidateMode::Characters;
  // The length is passed explicitly because a view built from the bare literal would stop at the
  // NUL and be empty. Keys joined with this separator have to equal what units.slice yields below.
  const std::string_view sep = chars ? std::string_view() : std::string_view("\0", 1);
  // Runs of one character are never looked up, so a one-character candidate keeps a total of 0 in
  // character mode and ends as RetainUnchanged.
  const size_t min_run = chars ? 2 : 1;

  std::vector<std::vector<std::string>> parts(n);
  size_t longest = 0;
  for (size_t c = 0; c < n; ++c) {
    parts[c] = candidate_parts(candidates[c].surface, chars);
    longest = std::max(longest, parts[c].size());
  }
  KeyIndex labels;
  labels.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    if (parts[c].empty()) continue;
    std::string key;
    for (size_t k = 0; k < parts[c].size(); ++k) {
      if (k) key.append(sep);
      key += parts[c][k];
    }
    // Candidates with identical parts share one key, and only the index that the lookup returns
    // gathers counts. The other keeps a total of 0 and is retained unchanged.
    labels.insert(key, c);
  }

  std::vector<uint32_t> total(n, 0), independent(n, 0), uncovered(n, 0), prefix(n, 0), suffix(n, 0), infix(n, 0);
  // Pass 1: every occurrence of every candidate key as a unit run.
  for (const auto& doc : documents) {
    steps.advance();
    for (const auto& seg : selected_segments(doc, chars)) {
      const auto units = TextUnits::split(seg.text, chars);
      const size_t count = units.size();
      for (size_t s = 0; s < count; ++s)
        for (size_t l = min_run; l <= std::min(count - s, longest); ++l)
          if (const uint64_t* idx = labels.get(units.slice(s, l))) total[*idx] += 1;
    }
  }

  HashMap<uint64_t, bool> pair_memo;
  // Tells whether the longer candidate o accounts for at least 85% of c's occurrences, counting
  // how often c's parts sit inside o's, overlaps included. If c occurs 20 times and o, holding it
  // once, 18 times, 0.9 passes; with 16 for o, 0.8 fails. It needs the finished totals of pass 1.
  auto pair_test = [&](size_t o, size_t c) {
    // Since c is below n, each (o, c) pair maps to its own number.
    const uint64_t memo_key = static_cast<uint64_t>(o) * n + c;
    auto it = pair_memo.find(memo_key);
    if (it != pair_memo.end()) return it->second;
    size_t k = 0;
    const auto& po = parts[o];
    const auto& pc = parts[c];
    if (!pc.empty() && pc.size() < po.size()) {
      for (size_t i = 0; i + pc.size() <= po.size(); ++i)
        if (std::equal(pc.begin(), pc.end(), po.begin() + static_cast<std::ptrdiff_t>(i))) ++k;
    }
    const bool pass = total[c] > 0 &&
                      static_cast<double>(k) * static_cast<double>(total[o]) / static_cast<double>(total[c]) >= 0.85;
    pair_memo.emplace(memo_key, pass);
    return pass;
  };

  // Pass 2: where each occurrence lies relative to longer covering occurrences.
  std::vector<std::vector<std::pair<size_t, size_t>>> at;  // start -> (candidate, length)
  for (const auto& doc : documents) {
    steps.advance();
    for (const auto& seg : selected_segments(doc, chars)) {
      const auto units = TextUnits::split(seg.text, chars);
      const size_t count = units.size();
      // Positions are local to a segment, so the table is emptied and resized for each one.
      at.assign(count, {});
      for (size_t s = 0; s < count; ++s)
        for (size_t l = min_run; l <= std::min(count - s, longest); ++l)
          if (const uint64_t* idx = labels.get(units.slice(s, l))) at[s].emplace_back(*idx, l);
      for (size_t pos = 0; pos < count; ++pos) {
        for (const auto& [c, len] : at[pos]) {
          const size_t end = pos + len;
          const bool is_protected = nesting_label_set.contains(candidates[c].surface);
          bool dominated = false, covered = false, any_prefix = false, any_suffix = false, any_infix = false;
          // A run reaching end cannot start before end - longest, which bounds the look back. With
          // longest 4, pos 5 and len 2, end is 7 and starts 3 to 5 are tried. The conditional
          // avoids unsigned wraparound near the segment start.
          for (size_t s = end > longest ? end - longest : 0; s <= pos; ++s) {
            for (const auto& [o, m] : at[s]) {
              // Only strictly longer runs that reach at least to end count as covers, which also
              // rules out the occurrence itself.
              if (m <= len || s + m < end) continue;
              covered = true;
              if (s == pos) any_prefix = true;
              else if (s + m == end) any_suffix = true;
              else any_infix = true;
              const bool test = pair_test(o, c);
              // For a surface in nesting_label_set any cover dominates, whatever the 0.85 test
              // says.
              dominated = dominated || is_protected || test;
            }
          }
          // Independent also includes covered occurrences whose covers all failed the test, so it
          // is never below uncovered.
          if (!dominated) independent[c] += 1;
          if (!covered) {
            uncovered[c] += 1;
          } else {
            // Each flag adds at most 1 per occurrence, but covers at different offsets can raise
            // several of the three counters for the same one.
            prefix[c] += any_prefix;
            suffix[c] += any_suffix;
            infix[c] += any_infix;
          }
        }
      }
    }
  }

  std::vector<Decision> decisions(n);
  for (size_t c = 0; c < n; ++c) {
    const uint32_t t = total[c], i = independent[c], s = uncovered[c];
    auto& d = decisions[c];
    // No counted occurrence means no evidence, and leaving here also avoids dividing by zero
    // below.
    if (t == 0) {
      d = Decision{NestedAction::RetainUnchanged, 0, 0, 0};
      continue;
    }
    const double td = t;
    d.t = t;
    d.i = i;
    d.dominated_share = (td - i) / td;
    // In character mode one position (prefix, suffix or infix) must account for 90% of all
    // occurrences; otherwise a non-zero edge penalty is enough.
    bool consistent;
    if (chars) consistent = static_cast<double>(std::max({prefix[c], suffix[c], infix[c]})) / td >= 0.9;
    else consistent = candidates[c].edge_penalty > 0;
    // Tested first, so a candidate whose occurrences are all dominated goes regardless of its
    // percentiles.
    if (i == 0) {
      d.action = NestedAction::HardDelete;
    } else if (consistent && (td - s) / td >= 0.95 && s < 2 && candidates[c].cohesion_percentile < 0.6 &&
               candidates[c].graph_percentile < 0.6) {
      // Because s must be below 2 and coverage at least 95%, a single uncovered occurrence is
      // tolerated only from 20 occurrences up.
      d.action = NestedAction::SoftDelete;
    } else if (d.dominated_share >= 0.85) {
      // With 20 occurrences and 2 independent the share is 0.9 and the candidate is deferred; with
      // 50 and 5 the share is the same, but it is retained.
      d.action = i < 5 ? NestedAction::Defer : NestedAction::Retain;
    } else {
      d.action = NestedAction::Retain;
    }
  }

  CandidateList kept, deferred;
  for (size_t c = 0; c < n; ++c) {
    const auto& d = decisions[c];
    auto& cand = candidates[c];
    switch (d.action) {
      case NestedAction::Retain:
      case NestedAction::Defer:
        cand.fragment_share = std::round(d.dominated_share * 100.0) / 100.0;
        cand.standalone_share = std::round(static_cast<double>(d.i) / static_cast<double>(d.t) * 100.0) / 100.0;
        cand.occurrence_count = d.t;
        cand.standalone_count = d.i;
        (d.action == NestedAction::Retain ? kept : deferred).push_back(std::move(cand));
        break;
      case NestedAction::RetainUnchanged:
        kept.push_back(std::move(cand));
        break;
      case NestedAction::SoftDelete:
      case NestedAction::HardDelete:
        break;
      default:
        return fail(ErrorKind::NestedActionInvalid);
    }
  }
  // Deferred candidates follow all kept ones, and both groups keep their input order.
  for (auto& c : deferred) kept.push_back(std::move(c));
  return kept;
}

}  // namespace lexical
