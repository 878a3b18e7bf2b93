// The quality stage: context entropies and the numeral, stopword, rarity, cohesion and
// dominance tests over each candidate's statistics, and the quality record of survivors.
#include "algorithms/quality.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/utf8.h"

namespace lexical {

namespace {

constexpr std::u32string_view kChineseNumerals = U"第零〇一二三四五六七八九十百千万亿两";

// One character outside the list is enough to fail: 第三 passes, 三月 does not. Empty text is not a
// numeral.
bool all_chinese_numerals(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    const auto d = fw::utf8::decode(text, i);
    if (kChineseNumerals.find(d.cp) == std::u32string_view::npos) return false;
    i += d.len;
  }
  return true;
}

// Joins the half-open range [a, b). The separator must be the one the keys were built with, or the
// count and index lookups on the result miss.
std::string join(const std::vector<std::string>& units, size_t a, size_t b, std::string_view sep) {
  std::string out;
  for (size_t i = a; i < b; ++i) {
    if (i > a) out.append(sep);
    out += units[i];
  }
  return out;
}

double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

struct Entropy {
  double entropy = 0;
  double peak = 0;
};

// Entropy is divided by the log of the number of distinct contexts, with other_count lumped in as
// one more, so it lies in 0 to 1. Two contexts seen 5 times each out of 10 give entropy 1 and peak
// 0.5. With fewer than two contexts it stays 0, since log 1 would be the divisor. The peak ignores
// the lumped rest.
Entropy context_entropy(const ContextCounter& counter) {
  Entropy out;
  const double t = counter.total;
  const uint32_t o = counter.other_count;
  const size_t v = counter.variety();
  const size_t k = v + (o > 0 ? 1 : 0);
  if (counter.total > 0 && k >= 2) {
    double h = 0;
    for (const auto& [text, c] : counter.entries) h -= (c / t) * std::log(c / t);
    if (o > 0) h -= (o / t) * std::log(o / t);
    h /= std::log(static_cast<double>(k));
    out.entropy = clamp01(h);
  }
  if (counter.total > 0 && v > 0) {
    uint32_t largest = 0;
    for (const auto& [text, c] : counter.entries) largest = std::max(largest, c);
    out.peak = largest / t;
  }
  return out;
}

}  // namespace

// Expects stats to run parallel to candidate_keys. Survivors keep the order of the keys, but the
// result can be shorter, so its positions no longer match the input's.
Result<std::vector<CandidateQuality>> assess_candidate_quality(const QualityParameters& params,
                                                               const std::vector<CandidateQualityMetadata>& stats,
                                                               uint64_t document_total) {
  const CandidateMode mode = params.mode;
  const bool chars = by_characters(mode);
  const bool spaced = mode == CandidateMode::SpacedTokens;
  const size_t m = chars ? 2 : 1;
  const std::string_view sep = key_separator(mode);

  StringMap<uint32_t> counts;
  counts.reserve(params.frequency_table.size());
  // If a key is listed twice, the later count wins.
  for (const auto& [key, count] : params.frequency_table) counts[key] = count;
  auto count_of = [&](std::string_view key) -> std::optional<uint32_t> {
    auto it = counts.find(key);
    if (it == counts.end()) return std::nullopt;
    return it->second;
  };

  KeyIndex index;
  index.reserve(params.candidate_keys.size());
  for (size_t i = 0; i < params.candidate_keys.size(); ++i) index.insert(params.candidate_keys[i], i);
  // Repeated keys collapse in the index, so a smaller size reveals them. Both checks come before
  // stats and share are read by position.
  if (index.size() != params.candidate_keys.size()) return fail(ErrorKind::CandidateKeyDuplicate);
  if (stats.size() != params.candidate_keys.size()) return fail(ErrorKind::QualityMetadataLengthInvalid);

  const HashSet<std::string> stopwords(params.stopwords.begin(), params.stopwords.end());
  const HashSet<std::string> function_words(params.compact_function_words.begin(),
                                                       params.compact_function_words.end());

  // Fragment shares: the largest share of a candidate's frequency that one longer candidate
  // containing it accounts for.
  std::vector<double> share(params.candidate_keys.size(), 0.0);
  // Each key hands a share to the candidates found inside it. In character mode, if "abc" occurs 8
  // times and "ab" 10 times, "ab" gets 0.8. The largest share wins; shares from several containers
  // are not added up.
  for (const auto& key : params.candidate_keys) {
    const auto units = key_unit_strings(key, chars);
    const size_t n = units.size();
    if (n <= m) continue;
    const double f_c = count_of(key).value_or(0);
    std::vector<std::pair<uint64_t, uint32_t>> parts;  // candidate index, occurrences inside key
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + m; b <= n; ++b) {
        if (a == 0 && b == n) continue;
        const std::string part = join(units, a, b, sep);
        if (const uint64_t* idx = index.get(part)) {
          // Repeats of a part within the key are tallied, so "aaa" counts "aa" twice. This can
          // push the ratio above 1, hence the cap below.
          bool found = false;
          for (auto& [pi, o] : parts)
            if (pi == *idx) { ++o; found = true; }
          if (!found) parts.emplace_back(*idx, 1);
        }
      }
    }
    for (const auto& [pi, o] : parts) {
      const auto f_p = count_of(params.candidate_keys[pi]);
      if (!f_p || *f_p == 0) continue;
      const double v = std::fmin(f_c * o / *f_p, 1.0);
      share[pi] = std::fmax(share[pi], v);
    }
  }

  std::vector<CandidateQuality> out;
  const double d_total = static_cast<double>(document_total);
  for (size_t i = 0; i < params.candidate_keys.size(); ++i) {
    const auto& key = params.candidate_keys[i];
    const auto& st = stats[i];
    if (!st.seen) continue;
    const double s = share[i];
    std::string surface = surface_form(key, mode);
    if (!spaced && all_chinese_numerals(surface)) continue;
    if (!stopwords.empty() && stopwords.contains(surface)) continue;
    const uint32_t f = count_of(key).value_or(0);
    if (f < params.min_count) continue;
    // Estimates the occurrences outside the dominant container: a share of 0.8 and a frequency of
    // 10 leave 2.
    const double fs_real = std::round((1.0 - s) * f);
    const uint32_t f_s = fs_real < 0 ? 0u : static_cast<uint32_t>(fs_real);
    // The flag is only recorded on the result; it does not drop the candidate here.
    const bool is_fragment = s >= params.fragment_share_threshold && f_s < params.min_count;
    const size_t u = count_key_units(key, chars);
    const uint64_t len = surface_length(key, mode);
    const size_t v_l = st.left_contexts.variety();
    const size_t v_r = st.right_contexts.variety();
    // The poorer side decides, so many left neighbours cannot make up for a fixed right one.
    const size_t v = std::min(v_l, v_r);
    if (v < params.min_context_variety) continue;

    const auto units = key_unit_strings(key, chars);
    const size_t n = units.size();
    double pmi = 0;
    const double big_n = static_cast<double>(params.total_unit_count);
    // Cohesion is the weakest split of the key. With f 8, parts seen 16 and 32 times and 1024
    // units in total, a split scores log2(8 * 1024 / 512) = 4. Parts absent from the table count
    // as 1, which avoids a zero divisor.
    if (n >= 2 && f > 0 && params.total_unit_count > 0) {
      double lowest = std::numeric_limits<double>::infinity();
      for (size_t j = 1; j < n; ++j) {
        const double f_left = count_of(join(units, 0, j, sep)).value_or(1);
        const double f_right = count_of(join(units, j, n, sep)).value_or(1);
        const double pmi_j = std::log2(f * big_n / (f_left * f_right));
        lowest = std::fmin(lowest, pmi_j);
      }
      pmi = std::isfinite(lowest) ? lowest : 0.0;
    }
    // Single-unit keys have no split, so the minimum does not apply to them.
    if (u >= 2 && pmi < params.min_pmi) continue;

    // Drops a candidate when some shorter part of it is at least dominance_ratio times as frequent
    // as the whole. At a ratio of 5, a key seen 10 times falls to a part seen 50 times.
    bool dominated = false;
    if (n > m) {
      for (size_t a = 0; a < n && !dominated; ++a) {
        for (size_t b = a + m; b <= n; ++b) {
          if (a == 0 && b == n) continue;
          const double f_p = count_of(join(units, a, b, sep)).value_or(0);
          if (f_p / f >= params.dominance_ratio) {
            dominated = true;
            break;
          }
        }
      }
    }
    if (dominated) continue;

    const double c_s = st.observed_count == 0 ? 0.0 : static_cast<double>(st.capitalized_count) / st.observed_count;
    // A spaced candidate of length 1 survives only if at least 60% of its observed occurrences are
    // capitalized; with none observed the share is 0 and it goes.
    if (spaced && len == 1 && c_s < 0.6) continue;

    // At least 1, because k is a divisor below.
    const double k = static_cast<double>(std::max<uint64_t>(st.document_count, 1));
    const double length_factor =
        spaced ? (len == 0 ? 1.0 : 1.0 + (static_cast<double>(len) - 1.0) / 2.0) : std::fmin(static_cast<double>(len), 4.0);
    // The floor of 0.25 keeps a low or negative PMI from zeroing the product below or turning its
    // sign.
    const double cohesion = u > 1 ? std::fmax(pmi, 0.25) : 1.0;
    const double capital_factor = spaced ? 1.0 + 0.5 * c_s : 1.0;
    const double lexical_score = std::log2(f + 1.0) * std::log2(static_cast<double>(st.document_count) + 1.0) *
                                 std::log2(static_cast<double>(v) + 2.0) * cohesion * length_factor * capital_factor;
    double dispersion = 0;
    // One document would make log(k) zero, so dispersion needs two.
    if (f > 0 && st.document_count >= 2)
      dispersion = clamp01((std::log(static_cast<double>(f)) - st.spread_log_sum / f) / std::log(k));
    // Falls to 0 when the candidate is in every document. One document out of 3 gives 1.5 * (1 -
    // ln 2 / ln 4) = 0.75.
    const double specificity = document_total >= 2 ? 1.5 * (1.0 - std::log1p(k) / std::log1p(d_total)) : 0.0;
    const Entropy left = context_entropy(st.left_contexts);
    const Entropy right = context_entropy(st.right_contexts);
    // Each edge adds 0.5. In spaced mode a stopword there suffices; in the other modes the key
    // without its function word must also be a candidate.
    double e = 0;
    if (n >= 2) {
      if (spaced) {
        if (!stopwords.empty()) {
          if (stopwords.contains(units.front())) e += 0.5;
          if (stopwords.contains(units.back())) e += 0.5;
        }
      } else if (!function_words.empty()) {
        if (function_words.contains(units.front()) && index.get(join(units, 1, n, sep))) e += 0.5;
        if (function_words.contains(units.back()) && index.get(join(units, 0, n - 1, sep))) e += 0.5;
      }
    }
    const double threshold = params.fragment_share_threshold;
    // Rises from 0 at a share of 0.5 to 1 at the threshold: with threshold 0.9, a share of 0.7
    // gives 0.5. The 0.01 floor keeps the divisor positive for thresholds of 0.5 or less.
    const double g = clamp01((s - 0.5) / std::fmax(threshold - 0.5, 0.01));
    const double fragment_penalty = (f_s >= params.min_count && s >= threshold) ? s * 0.15 : 0.0;
    // Context diversity takes the worse side of both measures: entropies 0.8 and 0.9 with peaks
    // 0.5 and 0.3 give 0.8 * 0.5 = 0.4.
    const double cd = std::fmin(left.entropy, right.entropy) * (1.0 - std::fmax(left.peak, right.peak));
    // Shrinks to 0 as f_s approaches min_count, where fragment_penalty can take over, so the two
    // do not add up for one candidate.
    const double a_term = g * std::fmax(0.0, 1.0 - static_cast<double>(f_s) / params.min_count) * (1.0 - cd) * 0.5;
    const double b_term = ((1.0 - cd) * 0.4 + 0.2) * e;
    const double noise = std::fmin(0.95, fragment_penalty + (a_term + b_term));

    CandidateQuality q;
    q.key = key;
    q.c.label = st.label;
    q.c.surface = std::move(surface);
    // Rounding touches only these stored fields; the scores and signals use the unrounded values.
    q.c.cohesion_pmi = round2(pmi);
    q.c.fragment_share = round2(s);
    q.c.standalone_share = round2(1.0 - s);
    q.c.edge_penalty = round2(e);
    q.c.occurrence_count = f;
    q.c.standalone_count = f_s;
    q.surface_length = len;
    q.length_factor = length_factor;
    q.lexical_score = lexical_score;
    q.frequency_signal = std::log1p(static_cast<double>(f)) + std::log1p(k) + 0.25 * std::log1p(static_cast<double>(v));
    q.distribution_signal = 2.0 * (1.0 - dispersion) + 2.5 * std::log1p(f / k) + specificity + 0.35 * std::fmax(pmi, 0.0);
    q.cohesion_signal = cohesion * std::log1p(static_cast<double>(f)) * length_factor * (spaced ? 1.0 + c_s : 1.0);
    q.occurrences_per_document = f / k;
    q.document_dispersion = dispersion;
    q.document_share = k / static_cast<double>(std::max<uint64_t>(document_total, 1));
    q.context_entropy = (left.entropy + right.entropy) / 2.0;
    q.context_variety = static_cast<double>(v_l + v_r) / (2.0 * static_cast<double>(params.neighbor_cap));
    q.noise_penalty = noise;
    q.is_fragment = is_fragment;
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace lexical
