// Chapter numbers read from catalog titles (ASCII or Chinese numerals) and URLs (a numeric
// query value, a digit run or a Roman numeral), and the decisions built on them: whether a
// block of chapters moves, and whether a fetched page continues the last. No file access.
#include "references/catalog_order.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "base/text_order.h"
#include "base/utf8.h"
#include "formats/text.h"
#include "formats/url.h"

namespace data::catalog::order {
namespace {

constexpr double kMaxTitleNumber = 9007199254740991.0;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of a Chinese numeral character: a digit 0-9, a unit (10, 100, 1000), 10000, or
// none for a character outside the numeral set.
struct Numeral {
  enum Kind { Digit, Unit, Myriad } kind;
  double value;
};
std::optional<Numeral> numeral_of(char32_t c) {
  if (c >= '0' && c <= '9') return Numeral{Numeral::Digit, static_cast<double>(c - '0')};
  switch (c) {
    case U'〇': case U'零': return Numeral{Numeral::Digit, 0};
    case U'一': case U'壹': return Numeral{Numeral::Digit, 1};
    case U'二': case U'两': case U'兩': case U'贰': case U'貳': return Numeral{Numeral::Digit, 2};
    case U'三': case U'叁': case U'參': return Numeral{Numeral::Digit, 3};
    case U'四': case U'肆': return Numeral{Numeral::Digit, 4};
    case U'五': case U'伍': return Numeral{Numeral::Digit, 5};
    case U'六': case U'陆': case U'陸': return Numeral{Numeral::Digit, 6};
    case U'七': case U'柒': return Numeral{Numeral::Digit, 7};
    case U'八': case U'捌': return Numeral{Numeral::Digit, 8};
    case U'九': case U'玖': return Numeral{Numeral::Digit, 9};
    case U'十': case U'拾': return Numeral{Numeral::Unit, 10};
    case U'百': case U'佰': return Numeral{Numeral::Unit, 100};
    case U'千': case U'仟': return Numeral{Numeral::Unit, 1000};
    case U'万': case U'萬': return Numeral{Numeral::Myriad, 10000};
    default: return std::nullopt;
  }
}
bool is_chapter_suffix(char32_t c) {
  return c == U'章' || c == U'节' || c == U'節' || c == U'回' || c == U'话' || c == U'話' || c == U'篇';
}
bool is_numbered_separator(char32_t c) {
  return c == ' ' || c == '.' || c == U'、' || c == ':' || c == U'：' || c == '_' || c == '-';
}

// The numeral run at the start of a title in one of the two forms "[第 *]<numerals> *<suffix>"
// and "<ASCII digits><separator>"; the first form is tried first.
std::optional<std::string_view> numeral_run(std::string_view title) {
  size_t at = 0;
  if (title.starts_with("第")) {
    at = std::string_view("第").size();
    while (at < title.size() && title[at] == ' ') ++at;
  }
  size_t start = at;
  while (at < title.size()) {
    utf8::Decoded d = utf8::decode(title, at);
    if (!numeral_of(d.cp)) break;
    at += d.len;
  }
  if (at > start) {
    size_t after = at;
    while (after < title.size() && title[after] == ' ') ++after;
    if (after < title.size() && is_chapter_suffix(utf8::decode(title, after).cp)) return title.substr(start, at - start);
  }
  size_t digits = 0;
  while (digits < title.size() && is_ascii_digit(title[digits])) ++digits;
  if (digits > 0 && digits < title.size() && is_numbered_separator(utf8::decode(title, digits).cp))
    return title.substr(0, digits);
  return std::nullopt;
}

std::optional<double> roman_value(std::string_view stem) {
  if (stem.empty()) return std::nullopt;
  std::string lower(stem);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // M{0,3}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3}), whole text.
  size_t at = 0;
  auto digit = [&](char one, char five, char ten) {
    std::string_view rest = std::string_view(lower).substr(at);
    if (rest.size() >= 2 && rest[0] == one && (rest[1] == ten || rest[1] == five)) {
      at += 2;
      return;
    }
    if (!rest.empty() && rest[0] == five) ++at;
    for (int k = 0; k < 3 && at < lower.size() && lower[at] == one; ++k) ++at;
  };
  for (int k = 0; k < 3 && at < lower.size() && lower[at] == 'm'; ++k) ++at;
  digit('c', 'd', 'm');
  digit('x', 'l', 'c');
  digit('i', 'v', 'x');
  if (at != lower.size()) return std::nullopt;
  auto value = [](char c) {
    switch (c) {
      case 'i': return 1; case 'v': return 5; case 'x': return 10; case 'l': return 50;
      case 'c': return 100; case 'd': return 500; default: return 1000;
    }
  };
  double total = 0;
  int largest = 0;
  for (auto it = lower.rbegin(); it != lower.rend(); ++it) {
    int v = value(*it);
    if (v < largest) {
      total -= v;
    } else {
      total += v;
      largest = v;
    }
  }
  return total;
}

double digits_value(std::string_view digits) { return std::strtod(std::string(digits).c_str(), nullptr); }

const std::string* text_member(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.get(key);
  return v ? v->as_string() : nullptr;
}

std::optional<double> title_number_of(const json::Value& entry) {
  const std::string* title = text_member(entry, "title");
  return title ? title_chapter_number(*title) : std::nullopt;
}

struct Steps {
  size_t rises = 0, falls = 0;
};
Steps count_steps(const std::vector<double>& numbers) {
  Steps s;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > numbers[i - 1]) ++s.rises;
    if (numbers[i] < numbers[i - 1]) ++s.falls;
  }
  return s;
}

size_t at_least(double fraction, size_t n, size_t floor_value) {
  return std::max(static_cast<size_t>(std::ceil(fraction * static_cast<double>(n))), floor_value);
}

}  // namespace

std::optional<double> title_chapter_number(std::string_view raw_title) {
  std::string normalised = text::nfkc(raw_title);
  std::string spaced;
  spaced.reserve(normalised.size());
  for (size_t at = 0; at < normalised.size();) {
    utf8::Decoded d = utf8::decode(normalised, at);
    if (text::is_trim_char(d.cp))
      spaced += ' ';
    else
      spaced.append(normalised, at, d.len);
    at += d.len;
  }
  std::string_view title = text::trim(spaced);
  auto run = numeral_run(title);
  if (!run) return std::nullopt;
  double current = 0, section = 0, total = 0;
  bool has_unit = false;
  for (size_t at = 0; at < run->size();) {
    utf8::Decoded d = utf8::decode(*run, at);
    at += d.len;
    Numeral n = *numeral_of(d.cp);
    if (n.kind == Numeral::Digit) {
      current = current * 10 + n.value;
    } else if (n.kind == Numeral::Unit) {
      has_unit = true;
      section += (current == 0 ? 1 : current) * n.value;
      current = 0;
    } else {
      has_unit = true;
      total += (current + section) * n.value;
      current = section = 0;
    }
  }
  double value = has_unit ? current + section + total : current;
  if (!(value <= kMaxTitleNumber)) return std::nullopt;
  return value;
}

std::vector<std::pair<size_t, size_t>> digit_runs(std::string_view segment) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t i = 0;
  while (i < segment.size()) {
    if (segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2])) {
      i += 3;
    } else if (is_ascii_digit(segment[i])) {
      size_t start = i;
      while (i < segment.size() && is_ascii_digit(segment[i])) ++i;
      runs.emplace_back(start, i);
    } else {
      ++i;
    }
  }
  return runs;
}

std::optional<std::pair<std::string, double>> url_number_pattern(std::string_view text) {
  auto url = web_url::parse(text);
  if (!url) return std::nullopt;
  web_url::FormPairs pairs = web_url::parse_form_urlencoded(url->query.value_or(""));
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return compare_utf16_code_units(a.first, b.first) < 0; });
  std::vector<size_t> numeric;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!pairs[i].second.empty() && std::all_of(pairs[i].second.begin(), pairs[i].second.end(), is_ascii_digit))
      numeric.push_back(i);
  if (numeric.size() == 1) {
    std::string name = pairs[numeric[0]].first;
    double number = digits_value(pairs[numeric[0]].second);
    web_url::FormPairs kept;
    bool replaced = false;
    for (auto& pair : pairs) {
      if (pair.first != name) {
        kept.push_back(std::move(pair));
      } else if (!replaced) {
        kept.emplace_back(pair.first, "#");
        replaced = true;
      }
    }
    url->query = web_url::serialize_form_urlencoded(kept);
    return std::pair(url->href(), number);
  }
  if (pairs.empty())
    url->query.reset();
  else
    url->query = web_url::serialize_form_urlencoded(pairs);
  if (url->opaque_path) return std::nullopt;

  // Segments with the leading empty one, as the path splits on "/".
  std::vector<std::string> segments{""};
  segments.insert(segments.end(), url->path.begin(), url->path.end());
  size_t chosen = segments.size() - 1;
  if (segments[chosen].empty()) {
    if (chosen == 0) return std::nullopt;
    --chosen;
  }
  auto runs = digit_runs(segments[chosen]);
  if (runs.empty() && chosen >= 2) {
    const std::string& seg = segments[chosen];
    size_t dot = seg.rfind('.');
    if (dot != std::string::npos && dot + 1 < seg.size() &&
        std::all_of(seg.begin() + static_cast<std::ptrdiff_t>(dot) + 1, seg.end(), is_ascii_letter)) {
      --chosen;
      runs = digit_runs(segments[chosen]);
    }
  }
  const std::string& seg = segments[chosen];
  std::string replaced;
  double number = 0;
  if (!runs.empty()) {
    auto [start, end] = runs.back();
    replaced = seg.substr(0, start) + "#" + seg.substr(end);
    number = digits_value(std::string_view(seg).substr(start, end - start));
  } else {
    size_t dot = seg.rfind('.');
    std::string stem = dot == std::string::npos ? seg : seg.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : seg.substr(dot);
    if (!std::all_of(extension.begin() + (extension.empty() ? 0 : 1), extension.end(), is_ascii_letter))
      return std::nullopt;
    auto roman = roman_value(stem);
    if (!roman) return std::nullopt;
    number = *roman;
    replaced = "#" + extension;
  }
  // The path setter's encoding turns the marker into "%23".
  std::string encoded;
  for (char c : replaced) encoded += c == '#' ? std::string("%23") : std::string(1, c);
  url->path[chosen - 1] = std::move(encoded);
  return std::pair(url->href(), number);
}

std::optional<std::vector<double>> dominant_url_numbers(const json::Array& chapters) {
  std::vector<std::pair<std::string, std::vector<double>>> groups;
  std::unordered_map<std::string, size_t> index;
  for (const json::Value& chapter : chapters) {
    const std::string* url = text_member(chapter, "url");
    if (url == nullptr) return std::nullopt;
    auto pattern = url_number_pattern(*url);
    if (!pattern || !std::isfinite(pattern->second)) continue;
    auto [it, fresh] = index.try_emplace(pattern->first, groups.size());
    if (fresh) groups.emplace_back(pattern->first, std::vector<double>{});
    groups[it->second].second.push_back(pattern->second);
  }
  if (groups.empty()) return std::nullopt;
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  if (groups.front().second.size() < at_least(0.7, chapters.size(), 4)) return std::nullopt;
  return std::move(groups.front().second);
}

OrderOutcome normalize_order(const json::Array& chapters) {
  const size_t n = chapters.size();
  std::vector<std::pair<size_t, double>> numbered;
  for (size_t i = 0; i < n; ++i)
    if (auto number = title_number_of(chapters[i])) numbered.emplace_back(i, *number);
  auto keep = [&](std::string_view status) { return OrderOutcome{status, chapters}; };
  if (numbered.size() < at_least(0.6, n, 4)) return keep("preserved");
  std::vector<double> numbers;
  for (const auto& [at, number] : numbered) numbers.push_back(number);
  Steps steps = count_steps(numbers);
  if (steps.falls > steps.rises) return keep("ambiguous");

  double largest = *std::max_element(numbers.begin(), numbers.end());
  double threshold = std::max(std::ceil(0.1 * largest), 3.0);
  std::optional<size_t> fall_at;  // index into `numbered` of the chapter after the fall
  double biggest = 0;
  for (size_t k = 1; k < numbered.size(); ++k) {
    double fall = numbered[k - 1].second - numbered[k].second;
    if (fall >= threshold && (!fall_at || fall > biggest)) {
      fall_at = k;
      biggest = fall;
    }
  }
  if (!fall_at) return keep("preserved");
  size_t j = numbered[*fall_at].first;
  double v = numbered[*fall_at].second;
  size_t a = n;
  for (const auto& [at, number] : numbered)
    if (number > v) {
      a = at;
      break;
    }
  size_t limit = std::max(static_cast<size_t>(std::floor(0.25 * static_cast<double>(n))), size_t{3});
  if (a < 2 || a > j || j - a > limit) return keep("preserved");

  json::Array candidate;
  candidate.reserve(n);
  for (size_t i = 0; i < a; ++i) candidate.push_back(chapters[i]);
  for (size_t i = j; i < n; ++i) candidate.push_back(chapters[i]);
  for (size_t i = a; i < j; ++i) candidate.push_back(chapters[i]);
  auto given_urls = dominant_url_numbers(chapters);
  auto candidate_urls = dominant_url_numbers(candidate);
  if (!given_urls || !candidate_urls) return keep("ambiguous");
  Steps given = count_steps(*given_urls);
  Steps moved = count_steps(*candidate_urls);
  if (moved.falls < given.falls && moved.rises > moved.falls) return OrderOutcome{"reordered", std::move(candidate)};
  return keep("ambiguous");
}

bool order_less(const json::Value& a, const json::Value& b) {
  const json::Value* x = a.get("order");
  const json::Value* y = b.get("order");
  bool has_x = x && x->is_number(), has_y = y && y->is_number();
  if (!has_x || !has_y) return !has_x && has_y;
  return *x->as_f64() < *y->as_f64();
}

bool pages_continue(const json::Value& previous, const json::Value& next) {
  auto sorted = [](const json::Value& catalog) {
    const json::Value* chapters = catalog.get("chapters");
    json::Array list = chapters && chapters->is_array() ? *chapters->as_array() : json::Array{};
    std::stable_sort(list.begin(), list.end(), order_less);
    return list;
  };
  json::Array before = sorted(previous), after = sorted(next);
  if (before.empty() || after.empty()) return false;
  const json::Value& last = before.back();
  const json::Value& first = after.front();
  auto p = title_number_of(last), q = title_number_of(first);
  if (!p || !q || std::fabs(*q - *p) != 1) return false;
  const std::string* last_url = text_member(last, "url");
  const std::string* first_url = text_member(first, "url");
  if (!last_url || !first_url) return false;
  auto r = url_number_pattern(*last_url), s = url_number_pattern(*first_url);
  if (!r || !s || r->first != s->first) return false;
  double url_step = s->second - r->second, title_step = *q - *p;
  if (std::isnan(url_step)) return false;
  return (url_step >= 0) == (title_step >= 0);
}

}  // namespace data::catalog::order
