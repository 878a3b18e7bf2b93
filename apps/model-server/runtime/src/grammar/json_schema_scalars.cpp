// Strings and numbers as regular expressions of their text: a string's length, pattern,
// format and excluded values, a number's bounds and multiples, intersected into one terminal.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "grammar/compiled.h"
#include "grammar/json_schema_internal.h"
#include "json/writer.h"

namespace fw::runtime::grammar::schema {

// Builds regular expressions over written text for the scalar parts of a schema, each keyword
// narrowing the result by intersection. For strings, text_of() gathers length, pattern, format and
// exclusions; string() wraps the outcome in quotes, while raw_text() returns it bare and walks
// alternatives itself. number() keeps two expressions of unsigned digits, one for texts without a
// minus and one for texts with it, and joins them at the end. Its ranges come down to naturals()
// and same_length(), which work digit by digit. Constraints that contradict each other give an
// expression that matches nothing, whereas a keyword that can't be expressed goes through fail()
// and yields no value.
Rx SchemaCompiler::string_char() {
  // Any scalar but the quote, the backslash and control characters; or an escape.
  std::bitset<256> simple, hex;
  for (const char c : std::string_view("\"\\/bfnrt")) simple.set(static_cast<uint8_t>(c));
  for (const char c : std::string_view("0123456789abcdefABCDEF")) hex.set(static_cast<uint8_t>(c));
  // A \u escape of a UTF-16 surrogate is half of a character: a high one is written only
  // with the low one after it, and the pair is one character (lengths count code points).
  // A lone surrogate is never written.
  const Rx h = t_.bytes(hex);
  const Rx hh = t_.cat(h, h);
  auto hexes = [&](std::string_view set) {
    std::bitset<256> b;
    for (const char c : set) b.set(static_cast<uint8_t>(c));
    return t_.bytes(b);
  };
  const Rx d = hexes("dD");
  // Two cases cover each code unit that is a character by itself: a first digit other than d with
  // any three after it, or d followed by 0 to 7. So D7FF is accepted here and D800 is not.
  const Rx scalar = t_.alt(t_.cat(hexes("0123456789abcefABCEF"), t_.cat(h, hh)), t_.cat(d, t_.cat(hexes("01234567"), hh)));
  const Rx high = t_.cat(d, t_.cat(hexes("89abAB"), hh));
  const Rx low = t_.cat(d, t_.cat(hexes("cdefCDEF"), hh));
  const Rx u = t_.cat(t_.byte('u'), t_.alt(scalar, t_.cat(high, t_.cat(t_.literal("\\u"), low))));
  return t_.alt(plain_char(), t_.cat(t_.byte('\\'), t_.alt(t_.bytes(simple), u)));
}

std::optional<std::string> SchemaCompiler::format_pattern(const std::string& name) {
  // Days by month; February 29 only in leap years. Seconds stop at 59.
  static const std::string leap = "([0-9]{2}(0[48]|[2468][048]|[13579][26])|([02468][048]|[13579][26])00)";
  // The leap alternative adds only February 29; the 02 branch before it stops at 28 for every
  // year. Of the years ending in 00, only those whose first two digits are divisible by four
  // qualify: 2000 matches through "20", 1900 fails on "19".
  static const std::string date = "([0-9]{4}-((0[13578]|1[02])-(0[1-9]|[12][0-9]|3[01])|(0[469]|11)-(0[1-9]|[12][0-9]|30)|"
                                  "02-(0[1-9]|1[0-9]|2[0-8]))|" + leap + "-02-29)";
  static const std::string time = "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9])";
  static const std::string octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
  static const std::string ipv4 = octet + "(\\." + octet + "){3}";
  // One to 63 characters: a first, up to 61 in the middle and a last, so a hyphen can stand
  // neither first nor last.
  static const std::string label = "[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
  // Eight groups of hex digits, or fewer around one "::".
  static const std::string ipv6 = [] {
    const std::string g = "[0-9a-fA-F]{1,4}";
    std::string r = "(" + g + ":){7}" + g;
    // Lists every split of at most seven written groups around the "::". before = 0 and after = 0
    // gives "::" alone; before = 1 and after = 2 gives g::g:g. Eight groups are left to the full
    // form, since "::" has to stand for at least one.
    for (int before = 0; before <= 7; ++before)
      for (int after = 0; before + after <= 7; ++after) {
        std::string x;
        for (int i = 0; i < before; ++i) x += (i ? ":" : "") + g;
        x += "::";
        for (int i = 0; i < after; ++i) x += (i ? ":" : "") + g;
        r += "|" + x;
      }
    return "(" + r + ")";
  }();
  // RFC 3986: a scheme, then an authority with a path, or a path alone; query and fragment.
  static const std::string unreserved = "A-Za-z0-9._~";
  static const std::string sub_delims = "!$&'()*+,;=";
  static const std::string pct = "%[0-9a-fA-F]{2}";
  // The hyphen comes last in this class and the ones below so that it is a literal and not a
  // range. Keep it there when adding characters.
  static const std::string pchar = "([" + unreserved + sub_delims + ":@-]|" + pct + ")";
  static const std::string host = "([" + unreserved + sub_delims + "-]|" + pct + ")+";
  static const std::string authority = "(([" + unreserved + sub_delims + ":-]|" + pct + ")*@)?" + host + "(:[0-9]*)?";
  static const std::string tail = "(\\?(" + pchar + "|[/?])*)?(#(" + pchar + "|[/?])*)?";
  static const std::string hier = "(//" + authority + "(/" + pchar + "*)*|/(" + pchar + "+(/" + pchar + "*)*)?|" + pchar +
                                  "+(/" + pchar + "*)*)";
  static const std::string uri = "[A-Za-z][A-Za-z0-9+.-]*:" + hier + tail;
  // A reference without a scheme: its first segment holds no colon.
  static const std::string nc = "([" + unreserved + sub_delims + "@-]|" + pct + ")";
  // The empty alternative before the tail lets a reference be only a query, only a fragment, or
  // nothing at all.
  static const std::string relative = "(//" + authority + "(/" + pchar + "*)*|/(" + pchar + "+(/" + pchar + "*)*)?|" + nc +
                                      "+(/" + pchar + "*)*|)" + tail;
  static const std::string atom = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";
  static const std::map<std::string, std::string> formats{
      {"date", date},
      {"time", time},
      {"date-time", date + "T" + time},
      {"uuid", R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"},
      {"ipv4", ipv4},
      {"ipv6", ipv6},
      {"hostname", label + "(\\." + label + ")*"},
      {"email", atom + "(\\." + atom + ")*@(" + label + "\\.)+" + label},
      {"uri", uri},
      {"uri-reference", "(" + uri + "|" + relative + ")"}};
  const auto it = formats.find(name);
  // An unknown name is not an error here: the caller gets no value and decides what that means.
  if (it == formats.end()) return std::nullopt;
  return it->second;
}

// Needs a and b of equal length with a not above b. It splits on the first digit: for 25 to 47 the
// result is 2 followed by 5-9, or 3 followed by any digit, or 4 followed by 0-7.
Rx SchemaCompiler::same_length(const std::string& a, const std::string& b) {
  // Digit strings of one length from a to b (leading zeros as the bounds have them).
  if (a.empty()) return t_.empty();
  const size_t n = a.size();
  // The full range collapses to a plain repeat. This also ends the recursion early, since the two
  // outer branches below pass on a tail of nines or of zeros.
  if (a.find_first_not_of('0') == std::string::npos && b.find_first_not_of('9') == std::string::npos)
    return t_.repeat(digit(), static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  if (a[0] == b[0]) return t_.cat(t_.byte(static_cast<uint8_t>(a[0])), same_length(a.substr(1), b.substr(1)));
  Rx r = t_.cat(t_.byte(static_cast<uint8_t>(a[0])), same_length(a.substr(1), std::string(n - 1, '9')));
  // The middle branch exists only if some digit lies strictly between the two. For 2 and 3 there
  // is none, and the range would be reversed.
  if (a[0] + 1 <= b[0] - 1)
    r = t_.alt(r, t_.cat(t_.bytes(range(static_cast<char>(a[0] + 1), static_cast<char>(b[0] - 1))),
                         t_.repeat(digit(), static_cast<uint32_t>(n - 1), static_cast<uint32_t>(n - 1))));
  return t_.alt(r, t_.cat(t_.byte(static_cast<uint8_t>(b[0])), same_length(std::string(n - 1, '0'), b.substr(1))));
}

// Decimal texts from lo to hi without leading zeros, one length at a time. For 7 to 120 the pieces
// are 7-9, 10-99 and 100-120. Without hi the loop covers just the length of lo, and longer numbers
// are added after it.
Rx SchemaCompiler::naturals(uint64_t lo, std::optional<uint64_t> hi) {
  // An empty range is a valid answer that matches nothing, so callers can intersect with it
  // without a special case.
  if (hi && *hi < lo) return t_.nothing();
  const std::string a = digits_of(lo);
  const size_t la = a.size(), lb = hi ? digits_of(*hi).size() : la;
  Rx r = t_.nothing();
  for (size_t len = la; len <= lb; ++len) {
    // The first length starts at lo itself, later ones at 1 followed by zeros. That keeps out
    // leading zeros, while a lo of 0 still admits the single digit 0.
    const std::string low = len == la ? a : "1" + std::string(len - 1, '0');
    const std::string high = hi && len == lb ? digits_of(*hi) : std::string(len, '9');
    r = t_.alt(r, same_length(low, high));
  }
  if (!hi)  // every longer number
    r = t_.alt(r, t_.cat(t_.bytes(range('1', '9')), t_.cat(t_.repeat(digit(), static_cast<uint32_t>(la), static_cast<uint32_t>(la)), t_.star(digit()))));
  return r;
}

// Collects what the member list says about the text itself, before any quoting. `plain` stays set
// only while nothing but lengths has been seen, and string() relies on that to decide whether
// escapes may be written, so any new constraint on rx must clear it.
std::optional<SchemaCompiler::Text> SchemaCompiler::text_of(const Conjunction& c,
                                                            const std::vector<const json::Value*>& excluded) {
  Text t;
  t.rx = t_.anything();
  for (const auto* o : c.parts) {
    if (const auto* v = o->find("minLength")) {
      const auto n = v->as_u64();
      // A minimum beyond kMaxCount is refused, but a maximum beyond it, below, is treated as no
      // maximum at all.
      if (!n || *n > kMaxCount) return fail("bad minLength"), std::nullopt;
      t.min = std::max(t.min, static_cast<uint32_t>(*n));
    }
    if (const auto* v = o->find("maxLength")) {
      const auto n = v->as_u64();
      if (!n) return fail("bad maxLength"), std::nullopt;
      if (*n <= kMaxCount) t.max = std::min(t.max.value_or(kMaxCount), static_cast<uint32_t>(*n));
    }
    if (const auto* p = o->find("pattern")) {
      if (!p->as_string()) return fail("bad pattern"), std::nullopt;
      const auto x = pattern(*p->as_string());
      if (!x) return std::nullopt;
      t.rx = t_.both(t.rx, *x), t.plain = false;
    }
    // A format that yields no expression is skipped and leaves the text unconstrained, both here
    // and under "not" below.
    if (const auto* f = o->find("format"); f && f->as_string())
      if (const auto x = format(*f->as_string())) t.rx = t_.both(t.rx, *x), t.plain = false;
  }
  // Only strings matter here; an excluded value of another type can't equal a text.
  for (const auto* v : excluded)
    if (v->as_string()) t.rx = t_.both(t.rx, t_.negate(t_.literal(*v->as_string()))), t.plain = false;
  // A "not" of a pattern: texts the pattern does not find.
  for (const auto* o : c.parts)
    if (const auto* n = o->find("not"); n && n->as_object() && plain_negation(*n)) {
      if (const auto* p = n->as_object()->find("pattern"); p && p->as_string()) {
        const auto x = pattern(*p->as_string());
        if (!x) return std::nullopt;
        t.rx = t_.both(t.rx, t_.negate(*x)), t.plain = false;
      } else if (const auto* f = n->as_object()->find("format"); f && f->as_string()) {
        if (const auto x = format(*f->as_string())) t.rx = t_.both(t.rx, t_.negate(*x)), t.plain = false;
      }
    }
  return t;
}

std::optional<Symbol> SchemaCompiler::string(const Conjunction& c, const std::vector<const json::Value*>& excluded) {
  const auto t = text_of(c, excluded);
  if (!t) return std::nullopt;
  // Contradictory lengths, such as a minimum of 5 with a maximum of 3, are caught before they
  // reach repeat(), and the rule simply matches nothing.
  if (t->max && *t->max < t->min) return b_.nothing_rule();
  // With only a length, any escape may be written; otherwise the text is written without
  // escapes, so that the constraint on the text is the constraint on what is written.
  if (t->plain) return b_.terminal(quoted(t_.repeat(string_char(), t->min, t->max)));
  // The length is counted in unescaped characters, matching rx. A text holding a quote or a
  // backslash has no such form, so it can't be produced once a pattern, format or exclusion
  // applies.
  return b_.terminal(quoted(t_.both(t_.both(t->rx, t_.star(plain_char())), t_.repeat(plain_char(), t->min, t->max))));
}

// The expression of the bare text, with no quotes or escapes around it. Each call resolves one
// anyOf or oneOf by recursing into its branches; `distributed` carries the objects already split,
// so that a branch doesn't split them again.
std::optional<Rx> SchemaCompiler::raw_text(const std::vector<const json::Value*>& schemas,
                                           std::set<const json::Object*> distributed, int depth) {
  if (depth > 16) return fail("raw string schema nested too deeply"), std::nullopt;
  auto c = conjunction(schemas, std::move(distributed), depth);
  if (!c) return std::nullopt;
  if (c->empty) return t_.nothing();
  if (const auto alt = alternatives(*c)) {
    const auto& [o, keyword] = *alt;
    const auto* list = o->find(keyword);
    if (!list->as_array() || list->as_array()->empty()) return fail("bad " + keyword), std::nullopt;
    // A union can't express "exactly one", so oneOf is accepted only when its branches are shown
    // to be disjoint. For anyOf an overlap does no harm.
    if (keyword == "oneOf" && !disjoint(*c, *list->as_array(), o, depth))
      return fail("unsupported keyword \"oneOf\" at " + path_of(o) + ": branches that may overlap"), std::nullopt;
    auto rest = values_of(*c);
    auto d = c->distributed;
    d.insert(o);
    Rx r = t_.nothing();
    for (const auto& branch : *list->as_array()) {
      // Each branch is combined with the whole remaining member list, because the constraints
      // beside the alternatives apply to every branch.
      auto s = rest;
      s.push_back(&branch);
      const auto x = raw_text(s, d, depth + 1);
      if (!x) return std::nullopt;
      r = t_.alt(r, *x);
    }
    return r;
  }
  const auto schemas_here = values_of(*c);
  bool bad = false;
  const auto listed = listed_values(*c, bad);
  if (bad) return std::nullopt;
  Rx values = t_.nothing();
  // Must be in place before the valid() calls below: valid() reads weighing_ to skip alternatives
  // that have already been distributed, which would otherwise be judged again in full.
  const Weighing weighing(weighing_, &c->distributed);
  if (listed)
    for (const auto* v : *listed)
      if (v->as_string() &&
          std::all_of(schemas_here.begin(), schemas_here.end(), [&](const json::Value* s) { return valid(*v, *s, 0, true); }))
        values = t_.alt(values, t_.literal(*v->as_string()));
  // A list settles the matter, even when none of its values survived; the result then matches
  // nothing. Type, length and pattern were already checked by valid().
  if (listed) return values;
  uint32_t types = kAllTypes;
  std::vector<const json::Value*> excluded;
  for (const auto* o : c->parts) {
    if (const auto* t = o->find("type")) {
      const auto m = type_mask(*t);
      if (!m) return fail("bad type"), std::nullopt;
      types &= *m;
    }
    if (const auto* n = o->find("not"); n && plain_negation(*n) && !negation(*n, types, excluded)) return std::nullopt;
  }
  // Types and negations have to be folded over all the parts first, since any one of them may rule
  // strings out.
  if (!(types & kString)) return t_.nothing();
  const auto t = text_of(*c, excluded);
  if (!t) return std::nullopt;
  // No quoting is involved, so the length is counted over any_scalar() and not over the narrower
  // plain_char() that string() uses.
  return t_.both(t->rx, t_.repeat(any_scalar(), t->min, t->max));
}

// `fractions` allows a decimal part, and `fractional_only` demands one that isn't zero. Bounds and
// limits are gathered first, then applied to the unsigned digits on each side of zero.
std::optional<Symbol> SchemaCompiler::number(const Conjunction& c, bool fractions, bool fractional_only,
                                             const std::vector<const json::Value*>& excluded) {
  std::optional<Bound> lo, hi;
  std::vector<double> multiples;
  // An integer format: integers only, within its range.
  std::optional<std::pair<uint64_t, uint64_t>> limit;
  // Several integer formats intersect by taking the smaller limit on each side. `first` caps the
  // values without a minus and `second` the magnitudes after one, so a pair of 127 and 128 means
  // -128 to 127.
  for (const auto* o : c.parts)
    if (const auto* f = o->find("format"); f && f->as_string())
      if (const auto l = integer_format(*f->as_string()))
        limit = limit ? std::make_pair(std::min(limit->first, l->first), std::min(limit->second, l->second)) : *l;
  if (limit) fractions = false;
  for (const auto* o : c.parts) {
    for (const auto* k : {"minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum"})
      if (const auto* v = o->find(k)) {
        // Draft 4's boolean form makes "minimum"/"maximum" beside it exclusive.
        const bool exclusive = std::string_view(k).starts_with("exclusive");
        if (exclusive && v->is_bool()) continue;
        if (!v->is_number()) return fail(std::string("bad ") + k);
        const auto* flag = exclusive ? nullptr : o->find(std::string_view(k) == "minimum" ? "exclusiveMinimum" : "exclusiveMaximum");
        const Bound b{*v->as_f64(), exclusive || (flag && flag->is_bool() && *flag->as_bool())};
        auto& slot = std::string_view(k).ends_with("inimum") ? lo : hi;
        const bool lower = &slot == &lo;
        // Keeps the tightest bound on each side. At equal values the strict one wins: minimum 3
        // beside exclusiveMinimum 3 leaves only numbers above 3.
        if (!slot || (lower ? (b.value > slot->value || (b.value == slot->value && b.strict))
                            : (b.value < slot->value || (b.value == slot->value && b.strict))))
          slot = b;
      }
    if (const auto* m = o->find("multipleOf")) {
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // values.
      if (!m->is_number() || !(*m->as_f64() > 0)) return fail("bad multipleOf");
      multiples.push_back(*m->as_f64());
    }
  }
  std::vector<std::string> numeric_exclusions;
  for (const auto* v : excluded)
    if (v->is_number()) {
      std::string text;
      json::write_value(*v, text);
      numeric_exclusions.push_back(text);
    }
  const bool constrained = lo || hi || !multiples.empty() || !numeric_exclusions.empty() || fractional_only || limit;
  if (!constrained) {
    // With nothing to check, any JSON spelling will do, exponents included. This is the only path
    // that writes them.
    return b_.terminal(parse(fractions ? R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)" : R"(-?(0|[1-9][0-9]*))"));
  }
  // Constrained numbers are written without an exponent: the bounds and multiples are
  // then properties of the digits, compared as decimals.
  const Rx frac = fractions ? t_.opt(t_.cat(t_.byte('.'), t_.cat(digit(), t_.star(digit())))) : t_.empty();
  const Rx nonzero_frac =
      t_.cat(t_.byte('.'), t_.cat(t_.star(digit()), t_.cat(t_.bytes(range('1', '9')), t_.star(digit()))));
  const Rx magnitude = t_.cat(naturals(0, std::nullopt), frac);
  // Both start as all unsigned numbers; the minus is added only at the final union.
  Rx positive = magnitude, negative = magnitude;
  for (const bool lower : {true, false}) {
    const auto& b = lower ? lo : hi;
    if (!b) continue;
    std::optional<Decimal> d;
    bool strict = b->strict;
    if (!fractions) {
      // On integers a bound is the nearest integer inside it.
      const double v = lower ? (strict ? std::floor(b->value) + 1 : std::ceil(b->value))
                             : (strict ? std::ceil(b->value) - 1 : std::floor(b->value));
      if (!(std::fabs(v) <= static_cast<double>(kMaxBound))) return fail("a numeric bound beyond 2^53");
      d = decimal(json::Value(static_cast<int64_t>(v)));
      strict = false;
    } else {
      d = decimal(json::Value(b->value));
    }
    if (!d) return fail("a numeric bound beyond 2^53 or in exponent form");
    const bool zero = d->whole == 0 && d->fraction.empty();
    // x = u for texts without a sign, x = -u for texts with one.
    if (lower) {
      // Below zero the order of magnitudes turns round. A minimum of -5 leaves unsigned texts
      // alone and holds those with a minus to at most 5; a minimum of 5 rules out the minus
      // entirely. Zero is treated apart because -0 is a spelling of it.
      positive = t_.both(positive, d->negative ? magnitude : at_least(*d, strict, fractions));
      negative = t_.both(negative, d->negative ? at_most(*d, strict, fractions)
                                   : zero      ? at_most(*d, strict, fractions)
                                               : t_.nothing());
    } else {
      // The mirror case: a maximum of -5 allows no unsigned text and needs a magnitude of at least
      // 5 after the minus. With a strict bound at zero, -0 has to go too.
      positive = t_.both(positive, d->negative ? t_.nothing() : at_most(*d, strict, fractions));
      negative = t_.both(negative, d->negative ? at_least(*d, strict, fractions)
                                   : zero      ? (strict ? at_least(*d, true, fractions) : magnitude)
                                               : magnitude);
    }
  }
  for (const double m : multiples) {
    const auto r = multiple_of(m, fractions);
    if (!r) return std::nullopt;
    // A multiple stays one when its sign changes, so both sides get the same expression. Several
    // multipleOf keywords must all hold.
    positive = t_.both(positive, *r);
    negative = t_.both(negative, *r);
  }
  if (limit) {
    positive = t_.both(positive, naturals(0, limit->first));
    negative = t_.both(negative, naturals(0, limit->second));
  }
  if (fractional_only) {
    positive = t_.both(positive, t_.cat(naturals(0, std::nullopt), nonzero_frac));
    negative = t_.both(negative, t_.cat(naturals(0, std::nullopt), nonzero_frac));
  }
  const Rx zero_frac = t_.opt(t_.cat(t_.byte('.'), t_.cat(t_.byte('0'), t_.star(t_.byte('0')))));
  Rx all = t_.alt(positive, t_.cat(t_.byte('-'), negative));
  // Exclusion is by value and not by spelling. An excluded 1.5 also removes 1.50, and an excluded
  // 2.0 is first cut to 2 and then removes 2, 2.0 and 2.00.
  for (const auto& text : numeric_exclusions) {
    if (text.find_first_of("eE") != std::string::npos) return fail("not of a number in exponent form");
    // Every way of writing the value: trailing fraction zeros, and -0 for 0.
    std::string digits = text;
    Rx forms;
    if (digits.find('.') != std::string::npos) {
      while (digits.back() == '0') digits.pop_back();
      if (digits.back() == '.') digits.pop_back();
    }
    forms = t_.cat(t_.literal(digits), digits.find('.') == std::string::npos ? zero_frac : t_.star(t_.byte('0')));
    // Replaces the general form, since 0 and -0 are equal and each must remove both spellings.
    if (digits == "0" || digits == "-0") forms = t_.alt(t_.cat(t_.literal("0"), zero_frac), t_.cat(t_.literal("-0"), zero_frac));
    all = t_.both(all, t_.negate(forms));
  }
  return b_.terminal(all);
}

// Splits a number's written text into sign, whole part and fraction, so that later comparisons
// work on digits and not on rounded doubles. -2.5 becomes negative, 2 and "5".
std::optional<SchemaCompiler::Decimal> SchemaCompiler::decimal(const json::Value& v) {
  std::string text;
  json::write_value(v, text);
  if (text.find_first_of("eE") != std::string::npos) return std::nullopt;
  Decimal d;
  if (!text.empty() && text[0] == '-') d.negative = true, text.erase(0, 1);
  const auto dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  // The length check also keeps std::stoull within range: 16 digits always fit into 64 bits.
  if (whole.empty() || whole.size() > 16) return std::nullopt;
  d.whole = std::stoull(whole);
  if (d.whole > static_cast<uint64_t>(kMaxBound)) return std::nullopt;
  if (dot != std::string::npos) d.fraction = text.substr(dot + 1);
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  // Zero has no sign here, because number() picks its zero case by the whole part and fraction and
  // its negative case by this flag.
  if (d.whole == 0 && d.fraction.empty()) d.negative = false;
  return d;
}

// Magnitude texts that are multiples of m: integer multiples whose factor divides 1000
// (the last digits decide), or steps of a power of ten (at most that many decimals).
std::optional<Rx> SchemaCompiler::multiple_of(double m, bool fractions) {
  // The cap keeps the conversion to an integer exact; larger values drop through to the loop below
  // and are refused.
  if (std::floor(m) == m && m <= 1e15) {
    const auto k = static_cast<uint64_t>(m);
    const Rx zeros = t_.opt(t_.cat(t_.byte('.'), t_.cat(t_.byte('0'), t_.star(t_.byte('0')))));
    if (k == 1) return fractions ? t_.cat(naturals(0, std::nullopt), zeros) : naturals(0, std::nullopt);
    uint64_t width = 0, power = 1;
    while (width < 3 && power % k != 0) power *= 10, ++width;
    if (power % k != 0) return fail("unsupported keyword \"multipleOf\": " + digits_of(k) + " (only divisors of 1000)"), std::nullopt;
    Rx tails = t_.nothing(), shorts = t_.nothing();
    for (uint64_t v = 0; v < power; v += k) {
      // The same remainder is needed in two spellings. For 4, the value 4 is written "4" when it
      // stands alone and "04" at the end of 104.
      std::string tail = digits_of(v);
      shorts = t_.alt(shorts, t_.literal(tail));
      tails = t_.alt(tails, t_.literal(std::string(width - tail.size(), '0') + tail));
    }
    Rx integer = t_.alt(t_.both(shorts, naturals(0, power - 1)),
                        t_.cat(t_.bytes(range('1', '9')), t_.cat(t_.star(digit()), tails)));
    integer = t_.both(integer, naturals(0, std::nullopt));
    return fractions ? t_.cat(integer, zeros) : integer;
  }
  for (int d = 1; d <= 9; ++d) {
    const double scaled = m * std::pow(10.0, d);
    // Compared with a tolerance because a step such as 0.01 has no exact double, so its product
    // with 100 need not be exactly 1.
    if (std::fabs(scaled - 1.0) < 1e-9) {
      // Any integer is such a multiple; a number has at most d decimals that are not 0.
      if (!fractions) return naturals(0, std::nullopt);
      // With d = 2 this accepts 25 and 2500 but not 125. The intersection demands at least one
      // digit, since both parts of the left side may be empty.
      const Rx decimals = t_.both(t_.cat(t_.repeat(digit(), 0, static_cast<uint32_t>(d)), t_.star(t_.byte('0'))),
                                  t_.cat(digit(), t_.star(digit())));
      return t_.cat(naturals(0, std::nullopt), t_.opt(t_.cat(t_.byte('.'), decimals)));
    }
  }
  return fail("unsupported keyword \"multipleOf\": not a divisor of 1000 or a power of ten"), std::nullopt;
}

}  // namespace fw::runtime::grammar::schema
