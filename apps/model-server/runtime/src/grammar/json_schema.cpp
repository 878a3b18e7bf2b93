// JSON schemas as grammar rules: every string, number and literal is one terminal, objects
// and arrays are rules, so a constraint on a string's text (length, pattern, enum) or on a
// number (bounds, multiples) is an intersection of regular expressions.
//
// A schema is compiled as a conjunction: the schema object itself, its "allOf" members and
// the targets of its "$ref"s, flattened into one list. Every keyword of every member holds
// (nothing beside "$ref", "enum" or "anyOf" is dropped): "anyOf" distributes the rest of
// the list into each branch, "enum"/"const" values are kept only when they validate against
// the whole list, and the per-type keywords of all members are merged. What cannot be
// merged is refused, never dropped. After compiling, alternatives that can derive nothing
// are cut, so the matcher never walks into a dead end, and an empty schema is refused.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "grammar/compiled.h"
#include "json/writer.h"

namespace fw::runtime::grammar {
namespace {

constexpr uint32_t kMaxCount = 4096;
constexpr size_t kMaxConjunctions = 20000;  // distinct member lists compiled for one schema
constexpr size_t kMaxProbes = 256;          // oneOf overlaps checked by compiling both branches
constexpr size_t kMaxDistinctValues = 4096;  // values an item of a "uniqueItems" array may take
constexpr size_t kMaxDistinctSets = 4096;    // sets of those values written so far
constexpr int64_t kMaxBound = int64_t{1} << 53;
// Whitespace between tokens: a few blanks, or one line feed and an indentation.
constexpr uint32_t kMaxBlanks = 3;
constexpr uint32_t kMaxIndent = 40;

// Type bits; "number" includes the integers.
enum : uint32_t { kNull = 1, kBool = 2, kObject = 4, kArray = 8, kString = 16, kInteger = 32, kNumber = 64 };
constexpr uint32_t kAllTypes = kNull | kBool | kObject | kArray | kString | kInteger | kNumber;

std::optional<uint32_t> type_bit(std::string_view t) {
  if (t == "null") return kNull;
  if (t == "boolean") return kBool;
  if (t == "object") return kObject;
  if (t == "array") return kArray;
  if (t == "string") return kString;
  if (t == "integer") return kInteger;
  if (t == "number") return kNumber | kInteger;
  return std::nullopt;
}

// The JSON type bit of a value (an integral float is an integer too).
uint32_t value_type(const json::Value& v) {
  if (v.is_null()) return kNull;
  if (v.is_bool()) return kBool;
  if (v.is_object()) return kObject;
  if (v.is_array()) return kArray;
  if (v.is_string()) return kString;
  if (v.is_integer()) return kInteger | kNumber;
  const double d = *v.as_f64();
  return std::isfinite(d) && std::floor(d) == d ? (kInteger | kNumber) : kNumber;
}

// Equality as JSON Schema means it: numbers by value (1 equals 1.0), members in any order.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) return a == b;
    return *a.as_f64() == *b.as_f64();
  }
  if (a.type() != b.type()) return false;
  if (const auto* x = a.as_array()) {
    const auto& y = *b.as_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* x = a.as_object()) {
    const auto& y = *b.as_object();
    if (x->size() != y.size()) return false;
    for (const auto& [k, v] : *x) {
      const auto* w = y.find(k);
      if (!w || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The keywords the engine compiles. Every other keyword either is one of the assertions it
// cannot express (refused, never dropped) or asserts nothing: annotations, vendor "x-*"
// keys, unknown names, draft 4's "id", the containers "$defs" and "definitions". As JSON
// Schema says, a keyword the engine does not know is an annotation, at any depth.
const std::set<std::string>& assertions() {
  static const std::set<std::string> k{"type", "properties", "required", "additionalProperties", "patternProperties",
                                       "items", "prefixItems", "minItems", "maxItems", "uniqueItems", "enum", "const",
                                       "anyOf", "oneOf", "allOf", "not", "$ref", "minLength", "maxLength", "pattern",
                                       "format", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
                                       "multipleOf", "minProperties", "maxProperties", "additionalItems",
                                       "dependencies", "dependentRequired", "dependentSchemas", "if", "propertyNames",
                                       "contains", "minContains", "maxContains", "unevaluatedProperties",
                                       "unevaluatedItems", "$dynamicRef", "$recursiveRef"};
  return k;
}

// Assertions the engine cannot express.
const std::set<std::string>& refused_keywords() {
  static const std::set<std::string> k{};
  return k;
}

// A refused keyword whose value asserts nothing all the same.
bool asserts_nothing(const std::string& k, const json::Value& v) {
  const bool everything = (v.is_bool() && *v.as_bool()) || (v.as_object() && v.as_object()->empty());
  if (k == "propertyNames") return everything;
  return false;
}

std::string quoted_name(const std::string& k) {
  std::string out;
  json::write_string(k, out);
  return out;
}

// One member list: the objects that must all hold, and those whose "anyOf"/"oneOf" has
// already been distributed into the list.
struct Conjunction {
  std::vector<const json::Object*> parts;
  std::set<const json::Object*> distributed;
  bool empty = false;  // a false schema is among them
  auto key() const { return std::make_pair(parts, distributed); }
};

// A bound on a number: the value and whether it is exclusive.
struct Bound {
  double value;
  bool strict;
};

class SchemaCompiler {
 public:
  SchemaCompiler(Builder& b, const json::Value& root, const JsonOptions& options)
      : b_(b), t_(b.compiled().rx), root_(root), options_(options) {}
  std::string error;

  std::optional<Symbol> top() {
    const size_t first_production = b_.compiled().productions.size();
    std::optional<Symbol> s;
    if (options_.raw_string) {
      const auto text = raw_text(root_);
      if (!text) return std::nullopt;
      // The value's text never holds the terminator: the first one ends it.
      const Rx term = t_.literal(options_.raw_string_terminator);
      const Rx early = t_.cat(t_.anything(), t_.cat(term, t_.cat(t_.bytes(std::bitset<256>().set()), t_.anything())));
      const Rx whole = t_.both(t_.cat(*text, term), t_.negate(early));
      if (!t_.live(whole)) return fail("the schema admits no value");
      s = b_.terminal(whole, /*lazy=*/true);
    } else {
      s = value(root_, 0);
    }
    if (!s) return std::nullopt;
    if (!prune(first_production, *s)) return fail("the schema admits no value");
    return s;
  }

 private:
  std::optional<Symbol> fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return std::nullopt;
  }
  bool failed(std::string m) {
    fail(std::move(m));
    return false;
  }

  // The rules that derive some text, by a worklist: a production becomes productive when its
  // last unproductive rule symbol does. Rules in `assumed` count as productive.
  std::vector<bool> productive_rules(const std::vector<uint32_t>& assumed = {}) {
    auto& c = b_.compiled();
    std::vector<bool> productive(c.rule_count, false);
    std::vector<size_t> missing(c.productions.size(), 0);
    std::vector<std::vector<size_t>> uses(c.rule_count);
    std::vector<uint32_t> ready(assumed);
    for (size_t i = 0; i < c.productions.size(); ++i) {
      for (const Symbol s : c.productions[i].rhs)
        if (!is_terminal(s)) ++missing[i], uses[static_cast<size_t>(s)].push_back(i);
      if (missing[i] == 0) ready.push_back(c.productions[i].lhs);
    }
    while (!ready.empty()) {
      const uint32_t r = ready.back();
      ready.pop_back();
      if (productive[r]) continue;
      productive[r] = true;
      for (const size_t i : uses[r])
        if (--missing[i] == 0) ready.push_back(c.productions[i].lhs);
    }
    return productive;
  }

  // Cuts every production added since `first` that can derive nothing (it would let the
  // matcher start a value it can never finish); false when `top` itself derives nothing.
  bool prune(size_t first, Symbol top) {
    auto& c = b_.compiled();
    const std::vector<bool> productive = productive_rules();
    const Symbol dead = b_.nothing_rule();
    for (size_t i = first; i < c.productions.size(); ++i) {
      auto& rhs = c.productions[i].rhs;
      if (!std::all_of(rhs.begin(), rhs.end(), [&](Symbol s) {
            return is_terminal(s) || (static_cast<size_t>(s) < productive.size() && productive[static_cast<size_t>(s)]);
          }))
        rhs = {dead};
    }
    return is_terminal(top) || productive[static_cast<size_t>(top)];
  }

  // ---- Regular expressions of values --------------------------------------------------

  Rx plain_char() { return t_.char_class({{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x10FFFF}}); }
  Rx any_scalar() { return t_.codepoints(0, 0x10FFFF); }
  Rx string_char() {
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
    const Rx scalar = t_.alt(t_.cat(hexes("0123456789abcefABCEF"), t_.cat(h, hh)), t_.cat(d, t_.cat(hexes("01234567"), hh)));
    const Rx high = t_.cat(d, t_.cat(hexes("89abAB"), hh));
    const Rx low = t_.cat(d, t_.cat(hexes("cdefCDEF"), hh));
    const Rx u = t_.cat(t_.byte('u'), t_.alt(scalar, t_.cat(high, t_.cat(t_.literal("\\u"), low))));
    return t_.alt(plain_char(), t_.cat(t_.byte('\\'), t_.alt(t_.bytes(simple), u)));
  }
  Rx quoted(Rx inner) { return t_.cat(t_.byte('"'), t_.cat(inner, t_.byte('"'))); }
  Rx digit() { return t_.bytes(range('0', '9')); }
  static std::bitset<256> range(char lo, char hi) {
    std::bitset<256> s;
    for (int c = lo; c <= hi; ++c) s.set(static_cast<uint8_t>(c));
    return s;
  }
  Rx parse(std::string_view p) {
    std::string message;
    const auto r = t_.parse(p, false, message);
    return r ? *r : t_.nothing();
  }

  // A pattern as ECMA-262 means it: a search over a string's text (unescaped), anchors
  // holding at the text's ends wherever they stand.
  std::optional<Rx> pattern(const std::string& p) {
    if (const auto it = patterns_.find(p); it != patterns_.end()) return it->second;
    std::string message;
    const auto r = t_.parse_search(p, message);
    if (!r) return fail("unsupported keyword \"pattern\" " + quoted_name(p) + ": " + message), std::nullopt;
    patterns_.emplace(p, *r);
    return *r;
  }

  // A string format the engine knows, as a regular expression over the text; none for a
  // format it does not know, which (as JSON Schema says) is an annotation. Each expression
  // is the standard syntax or a part of it: a value outside it is never written.
  std::optional<Rx> format(const std::string& name) {
    if (const auto it = formats_.find(name); it != formats_.end()) return it->second;
    const auto text = format_pattern(name);
    if (!text) return std::nullopt;
    const Rx r = name == "hostname" ? t_.both(parse(*text), t_.repeat(any_scalar(), 1, 253)) : parse(*text);
    formats_.emplace(name, r);
    return r;
  }
  static std::optional<std::string> format_pattern(const std::string& name) {
    // Days by month; February 29 only in leap years. Seconds stop at 59.
    static const std::string leap = "([0-9]{2}(0[48]|[2468][048]|[13579][26])|([02468][048]|[13579][26])00)";
    static const std::string date = "([0-9]{4}-((0[13578]|1[02])-(0[1-9]|[12][0-9]|3[01])|(0[469]|11)-(0[1-9]|[12][0-9]|30)|"
                                    "02-(0[1-9]|1[0-9]|2[0-8]))|" + leap + "-02-29)";
    static const std::string time = "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9])";
    static const std::string octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
    static const std::string ipv4 = octet + "(\\." + octet + "){3}";
    static const std::string label = "[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
    // Eight groups of hex digits, or fewer around one "::".
    static const std::string ipv6 = [] {
      const std::string g = "[0-9a-fA-F]{1,4}";
      std::string r = "(" + g + ":){7}" + g;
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
    static const std::string pchar = "([" + unreserved + sub_delims + ":@-]|" + pct + ")";
    static const std::string host = "([" + unreserved + sub_delims + "-]|" + pct + ")+";
    static const std::string authority = "(([" + unreserved + sub_delims + ":-]|" + pct + ")*@)?" + host + "(:[0-9]*)?";
    static const std::string tail = "(\\?(" + pchar + "|[/?])*)?(#(" + pchar + "|[/?])*)?";
    static const std::string hier = "(//" + authority + "(/" + pchar + "*)*|/(" + pchar + "+(/" + pchar + "*)*)?|" + pchar +
                                    "+(/" + pchar + "*)*)";
    static const std::string uri = "[A-Za-z][A-Za-z0-9+.-]*:" + hier + tail;
    // A reference without a scheme: its first segment holds no colon.
    static const std::string nc = "([" + unreserved + sub_delims + "@-]|" + pct + ")";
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
    if (it == formats.end()) return std::nullopt;
    return it->second;
  }
  // The integer formats of numbers: the largest magnitudes of the positive and the negative
  // values.
  static std::optional<std::pair<uint64_t, uint64_t>> integer_format(const std::string& name) {
    if (name == "int32") return std::make_pair(uint64_t{2147483647}, uint64_t{2147483648});
    if (name == "int64") return std::make_pair(uint64_t{9223372036854775807}, uint64_t{9223372036854775807} + 1);
    return std::nullopt;
  }

  bool matches(Rx r, std::string_view text) {
    for (const char c : text) {
      r = t_.derive(r, static_cast<uint8_t>(c));
      if (r == t_.nothing()) return false;
    }
    return t_.nullable(r);
  }

  // Canonical non-negative integers from lo to hi (no hi: unbounded).
  std::string digits_of(uint64_t v) { return std::to_string(v); }
  Rx same_length(const std::string& a, const std::string& b) {
    // Digit strings of one length from a to b (leading zeros as the bounds have them).
    if (a.empty()) return t_.empty();
    const size_t n = a.size();
    if (a.find_first_not_of('0') == std::string::npos && b.find_first_not_of('9') == std::string::npos)
      return t_.repeat(digit(), static_cast<uint32_t>(n), static_cast<uint32_t>(n));
    if (a[0] == b[0]) return t_.cat(t_.byte(static_cast<uint8_t>(a[0])), same_length(a.substr(1), b.substr(1)));
    Rx r = t_.cat(t_.byte(static_cast<uint8_t>(a[0])), same_length(a.substr(1), std::string(n - 1, '9')));
    if (a[0] + 1 <= b[0] - 1)
      r = t_.alt(r, t_.cat(t_.bytes(range(static_cast<char>(a[0] + 1), static_cast<char>(b[0] - 1))),
                           t_.repeat(digit(), static_cast<uint32_t>(n - 1), static_cast<uint32_t>(n - 1))));
    return t_.alt(r, t_.cat(t_.byte(static_cast<uint8_t>(b[0])), same_length(std::string(n - 1, '0'), b.substr(1))));
  }
  Rx naturals(uint64_t lo, std::optional<uint64_t> hi) {
    if (hi && *hi < lo) return t_.nothing();
    const std::string a = digits_of(lo);
    const size_t la = a.size(), lb = hi ? digits_of(*hi).size() : la;
    Rx r = t_.nothing();
    for (size_t len = la; len <= lb; ++len) {
      const std::string low = len == la ? a : "1" + std::string(len - 1, '0');
      const std::string high = hi && len == lb ? digits_of(*hi) : std::string(len, '9');
      r = t_.alt(r, same_length(low, high));
    }
    if (!hi)  // every longer number
      r = t_.alt(r, t_.cat(t_.bytes(range('1', '9')), t_.cat(t_.repeat(digit(), static_cast<uint32_t>(la), static_cast<uint32_t>(la)), t_.star(digit()))));
    return r;
  }

  // ---- Validation (for enum and const values, and disjoint oneOf branches) ------------

  static bool is_reference(const std::string& k) { return k == "$ref" || k == "$dynamicRef" || k == "$recursiveRef"; }

  // The target of a reference keyword of `holder`, resolved against the address of the
  // resource that holds it. "$dynamicRef" and "$recursiveRef" are resolved where their
  // dynamic scope is static: the document embeds no other resource (no "$id" below its
  // root), so the outermost scope that names the anchor is the document itself, and they
  // lead where "$ref" would.
  const json::Value* referenced(const json::Object* holder, const std::string& k, const json::Value& x) {
    if (!x.as_string()) return nullptr;
    index_anchors();
    if (k != "$ref" && embedded_) return nullptr;
    const auto it = bases_.find(holder);
    return resolve(*x.as_string(), it == bases_.end() ? root_base_ : it->second);
  }

  // A URI reference against a base, as RFC 3986 resolves it; the fragment is left out and
  // returned apart (after "#", when there is one).
  struct Uri {
    std::string scheme, authority, path, query;
    bool has_scheme = false, has_authority = false, has_query = false;
  };
  static Uri parse_uri(std::string_view s) {
    Uri u;
    if (const size_t colon = s.find(':'); colon != std::string_view::npos && colon > 0 &&
                                          std::isalpha(static_cast<unsigned char>(s[0])) &&
                                          s.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
      u.scheme = s.substr(0, colon), u.has_scheme = true;
      s.remove_prefix(colon + 1);
    }
    if (s.starts_with("//")) {
      s.remove_prefix(2);
      const size_t end = std::min(s.find_first_of("/?"), s.size());
      u.authority = s.substr(0, end), u.has_authority = true;
      s.remove_prefix(end);
    }
    const size_t q = s.find('?');
    u.path = s.substr(0, q);
    if (q != std::string_view::npos) u.query = s.substr(q + 1), u.has_query = true;
    return u;
  }
  static std::string remove_dots(std::string in) {
    std::string out;
    while (!in.empty()) {
      if (in.starts_with("../")) in.erase(0, 3);
      else if (in.starts_with("./")) in.erase(0, 2);
      else if (in.starts_with("/./")) in.erase(0, 2);
      else if (in == "/.") in = "/";
      else if (in.starts_with("/../") || in == "/..") {
        in = in == "/.." ? "/" : in.substr(3);
        const size_t last = out.rfind('/');
        out.erase(last == std::string::npos ? 0 : last);
      } else if (in == "." || in == "..") in.clear();
      else {
        const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
        out += in.substr(0, next);
        in.erase(0, next == std::string::npos ? in.size() : next);
      }
    }
    return out;
  }
  static std::string join_uri(const std::string& base, std::string_view ref, std::string& fragment, bool& has_fragment) {
    const size_t hash = ref.find('#');
    has_fragment = hash != std::string_view::npos;
    fragment = has_fragment ? std::string(ref.substr(hash + 1)) : std::string();
    const Uri r = parse_uri(ref.substr(0, hash)), b = parse_uri(base);
    Uri t;
    if (r.has_scheme) {
      t = r, t.path = remove_dots(r.path);
    } else {
      if (r.has_authority) {
        t.authority = r.authority, t.has_authority = true, t.path = remove_dots(r.path), t.query = r.query, t.has_query = r.has_query;
      } else {
        if (r.path.empty()) {
          t.path = b.path, t.query = r.has_query ? r.query : b.query, t.has_query = r.has_query || b.has_query;
        } else {
          if (r.path[0] == '/') {
            t.path = remove_dots(r.path);
          } else {
            const size_t last = b.path.rfind('/');
            const std::string merged = b.has_authority && b.path.empty() ? "/" + r.path
                                       : last == std::string::npos ? r.path
                                                                   : b.path.substr(0, last + 1) + r.path;
            t.path = remove_dots(merged);
          }
          t.query = r.query, t.has_query = r.has_query;
        }
        t.authority = b.authority, t.has_authority = b.has_authority;
      }
      t.scheme = b.scheme, t.has_scheme = b.has_scheme;
    }
    std::string out;
    if (t.has_scheme) out += t.scheme + ":";
    if (t.has_authority) out += "//" + t.authority;
    out += t.path;
    if (t.has_query) out += "?" + t.query;
    return out;
  }
  static std::string percent_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // The document's resources (the root and every schema with an "$id", by address), their
  // anchors, and each schema object's base address.
  void index_anchors() {
    if (anchors_indexed_) return;
    anchors_indexed_ = true;
    bool draft4 = false;
    if (const auto* o = root_.as_object())
      if (const auto* v = o->find("$schema"); v && v->as_string())
        draft4 = v->as_string()->find("draft-04") != std::string::npos || v->as_string()->find("draft-03") != std::string::npos;
    std::function<void(const json::Value&, const std::string&, bool)> walk = [&](const json::Value& v, const std::string& parent,
                                                                                  bool root) {
      if (const auto* a = v.as_array()) {
        for (const auto& x : *a) walk(x, parent, false);
        return;
      }
      const auto* o = v.as_object();
      if (!o) return;
      std::string base = parent;
      for (const auto* key : {"$id", "id"}) {
        const auto* id = o->find(key);
        if (!id || !id->as_string()) continue;
        const auto& text = *id->as_string();
        if (text.starts_with('#')) {
          if (text.size() > 1) anchors_.emplace(std::make_pair(base, percent_decoded(text.substr(1))), &v);
          continue;
        }
        if (std::string_view(key) == "id" && !draft4) continue;  // an annotation after draft 4
        std::string fragment;
        bool has_fragment = false;
        base = join_uri(parent, text, fragment, has_fragment);
        if (!root) embedded_ = true;
        if (has_fragment && !fragment.empty()) anchors_.emplace(std::make_pair(base, percent_decoded(fragment)), &v);
      }
      if (root) root_base_ = base;
      if (root || base != parent) resources_.emplace(base, &v);
      bases_.emplace(o, base);
      for (const auto* key : {"$anchor", "$dynamicAnchor"})
        if (const auto* name = o->find(key); name && name->as_string()) anchors_.emplace(std::make_pair(base, *name->as_string()), &v);
      for (const auto& [k, x] : *o)
        if (k != "enum" && k != "const" && k != "examples" && k != "default") walk(x, base, false);
    };
    walk(root_, "", true);
  }

  // A reference inside the schema: an address resolved against `base` names a resource of
  // the document (none other is fetched), and its fragment a JSON pointer from that
  // resource ("~1" for "/", "~0" for "~", percent escapes) or a plain-name anchor.
  const json::Value* resolve(const std::string& ref, const std::string& base) {
    index_anchors();
    std::string fragment;
    bool has_fragment = false;
    const std::string address = join_uri(base, ref, fragment, has_fragment);
    const auto resource = resources_.find(address);
    if (resource == resources_.end()) return nullptr;
    const std::string path = percent_decoded(fragment);
    const json::Value* at = resource->second;
    if (path.empty()) return at;
    if (path[0] != '/') {
      const auto it = anchors_.find(std::make_pair(address, path));
      return it == anchors_.end() ? nullptr : it->second;
    }
    size_t from = 1;
    while (true) {
      const size_t end = path.find('/', from);
      std::string token = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
      for (size_t k; (k = token.find("~1")) != std::string::npos;) token.replace(k, 2, "/");
      for (size_t k; (k = token.find("~0")) != std::string::npos;) token.replace(k, 2, "~");
      if (const auto* o = at->as_object()) {
        at = o->find(token);
      } else if (const auto* a = at->as_array()) {
        if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
        const size_t i = std::stoul(token);
        at = i < a->size() ? &(*a)[i] : nullptr;
      } else {
        return nullptr;
      }
      if (!at || end == std::string::npos) return at;
      from = end + 1;
    }
  }

  // Whether the instance satisfies the schema; unsupported keywords were refused before.
  // `listed`: the schema's own "enum"/"const" were already applied (a value taken from them).
  bool valid(const json::Value& v, const json::Value& schema, int depth = 0, bool listed = false) {
    if (depth > 64) return false;
    if (schema.is_bool()) return *schema.as_bool();
    const auto* o = schema.as_object();
    if (!o) return false;
    const uint32_t vt = value_type(v);
    for (const auto& [k, x] : *o) {
      if (k == "type") {
        uint32_t allowed = 0;
        if (x.as_string()) allowed = type_bit(*x.as_string()).value_or(0);
        else if (x.as_array())
          for (const auto& e : *x.as_array()) allowed |= e.as_string() ? type_bit(*e.as_string()).value_or(0) : 0;
        if (!(allowed & vt)) return false;
      } else if (listed && (k == "enum" || k == "const")) {
        continue;
      } else if (k == "enum") {
        if (!x.as_array() || std::none_of(x.as_array()->begin(), x.as_array()->end(), [&](const json::Value& e) { return same(v, e); }))
          return false;
      } else if (k == "const") {
        if (!same(v, x)) return false;
      } else if (is_reference(k)) {
        const auto* target = referenced(o, k, x);
        if (!target || !valid(v, *target, depth + 1)) return false;
      } else if (k == "if") {
        const auto* branch = o->find(valid(v, x, depth + 1) ? "then" : "else");
        if (branch && !valid(v, *branch, depth + 1)) return false;
      } else if ((k == "anyOf" || k == "oneOf") && weighing_ && weighing_->contains(o)) {
        continue;  // alternatives distributed (or being weighed against each other)
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
        if (!x.as_array()) return false;
        size_t n = 0;
        for (const auto& s : *x.as_array()) n += valid(v, s, depth + 1);
        if (k == "allOf" ? n != x.as_array()->size() : k == "anyOf" ? n == 0 : n != 1) return false;
      } else if (k == "not") {
        if (valid(v, x, depth + 1)) return false;
      } else if (vt & kString && (k == "minLength" || k == "maxLength" || k == "pattern" || k == "format")) {
        const auto& s = *v.as_string();
        const auto n = x.as_u64();
        if (k == "minLength" && (!n || scalar_count(s) < *n)) return false;
        if (k == "maxLength" && (!n || scalar_count(s) > *n)) return false;
        if (k == "pattern") {
          const auto r = x.as_string() ? pattern(*x.as_string()) : std::nullopt;
          if (!r || !matches(*r, s)) return false;
        }
        if (k == "format" && x.as_string()) {
          const auto r = format(*x.as_string());
          if (r && !matches(*r, s)) return false;
        }
      } else if (vt & kNumber && k == "format" && x.as_string()) {
        if (const auto limit = integer_format(*x.as_string())) {
          if (!(vt & kInteger)) return false;
          if (v.is_integer()) {
            if (const auto u = v.as_u64(); u && *u > limit->first) return false;
            if (const auto i = v.as_i64(); i && *i < 0 && static_cast<uint64_t>(-(*i + 1)) + 1 > limit->second) return false;
          } else if (const double d = *v.as_f64(); d > static_cast<double>(limit->first) || -d > static_cast<double>(limit->second)) {
            return false;
          }
        }
      } else if (vt & kNumber && x.is_number() &&
                 (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum" || k == "multipleOf")) {
        const double d = *v.as_f64(), b = *x.as_f64();
        auto flagged = [&](const char* name) {
          const auto* f = o->find(name);
          return f && f->is_bool() && *f->as_bool();
        };
        if (k == "minimum" && !(flagged("exclusiveMinimum") ? d > b : d >= b)) return false;
        if (k == "maximum" && !(flagged("exclusiveMaximum") ? d < b : d <= b)) return false;
        if (k == "exclusiveMinimum" && !(d > b)) return false;
        if (k == "exclusiveMaximum" && !(d < b)) return false;
        if (k == "multipleOf") {
          const double q = d / b;
          if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9 * std::max(1.0, std::fabs(q))) return false;
        }
      } else if (vt & kObject && (k == "dependencies" || k == "dependentRequired" || k == "dependentSchemas")) {
        if (!x.as_object()) return false;
        for (const auto& [name, dep] : *x.as_object()) {
          if (!v.as_object()->contains(name)) continue;
          if (const auto* list = dep.as_array()) {
            for (const auto& r : *list)
              if (!r.as_string() || !v.as_object()->contains(*r.as_string())) return false;
          } else if (!valid(v, dep, depth + 1)) {
            return false;
          }
        }
      } else if (k == "unevaluatedProperties" || k == "unevaluatedItems") {
        if (!(vt & (k == "unevaluatedProperties" ? kObject : kArray))) continue;
        Evaluated e;
        evaluated(v, schema, depth, e, true);
        if (e.all) continue;
        if (const auto* members = v.as_object()) {
          for (const auto& [name, m] : *members)
            if (!e.names.contains(name) && !valid(m, x, depth + 1)) return false;
        } else {
          const auto& items = *v.as_array();
          for (size_t i = e.prefix; i < items.size(); ++i)
            if (!e.items.contains(i) && !valid(items[i], x, depth + 1)) return false;
        }
      } else if (vt & kObject && !object_valid(k, x, *v.as_object(), *o, depth)) {
        return false;
      } else if (vt & kArray && !array_valid(k, x, *v.as_array(), *o, depth)) {
        return false;
      }
    }
    return true;
  }

  // The members (or items) of an instance that a schema and the schemas applied in place to
  // the same instance evaluate: "properties", "patternProperties", "additionalProperties"
  // (items: a prefix, "items", "additionalItems", "contains"), through "allOf", "$ref", the
  // valid branches of "anyOf"/"oneOf", "if" with "then" or "else", and the dependent schemas
  // of members present; a nested "unevaluated*" evaluates all the rest. The instance is
  // valid against the schema where this is asked.
  struct Evaluated {
    bool all = false;
    std::set<std::string> names;
    size_t prefix = 0;
    std::set<size_t> items;
  };
  void evaluated(const json::Value& v, const json::Value& schema, int depth, Evaluated& e, bool top = false) {
    const auto* o = schema.as_object();
    if (!o || e.all || depth > 64) return;
    const bool object = v.is_object();
    const auto* members = v.as_object();
    for (const auto& [k, x] : *o) {
      if (object && k == "properties" && x.as_object()) {
        for (const auto& [name, m] : *members)
          if (x.as_object()->contains(name)) e.names.insert(name);
      } else if (object && k == "patternProperties" && x.as_object()) {
        for (const auto& [p, s] : *x.as_object()) {
          (void)s;
          const auto r = pattern(p);
          for (const auto& [name, m] : *members)
            if (r && matches(*r, name)) e.names.insert(name);
        }
      } else if (object && (k == "additionalProperties" || (!top && k == "unevaluatedProperties"))) {
        e.all = true;
      } else if (!object && (k == "prefixItems" || k == "items") && x.as_array()) {
        e.prefix = std::max(e.prefix, x.as_array()->size());
      } else if (!object && (k == "items" || (k == "additionalItems" && rest_of(o) == &x) || (!top && k == "unevaluatedItems"))) {
        e.all = true;
      } else if (!object && k == "contains" && v.as_array() && contains_evaluates()) {
        for (size_t i = 0; i < v.as_array()->size(); ++i)
          if (valid((*v.as_array())[i], x, depth + 1)) e.items.insert(i);
      } else if (k == "allOf" && x.as_array()) {
        for (const auto& s : *x.as_array()) evaluated(v, s, depth + 1, e);
      } else if ((k == "anyOf" || k == "oneOf") && x.as_array()) {
        for (const auto& s : *x.as_array())
          if (valid(v, s, depth + 1)) evaluated(v, s, depth + 1, e);
      } else if (is_reference(k)) {
        if (const auto* target = referenced(o, k, x)) evaluated(v, *target, depth + 1, e);
      } else if (k == "if") {
        if (valid(v, x, depth + 1)) {
          evaluated(v, x, depth + 1, e);
          if (const auto* t = o->find("then")) evaluated(v, *t, depth + 1, e);
        } else if (const auto* f = o->find("else")) {
          evaluated(v, *f, depth + 1, e);
        }
      } else if (object && (k == "dependentSchemas" || k == "dependencies") && x.as_object()) {
        for (const auto& [name, dep] : *x.as_object())
          if (members->contains(name)) evaluated(v, dep, depth + 1, e);
      }
    }
  }

  bool object_valid(const std::string& k, const json::Value& x, const json::Object& v, const json::Object& o, int depth) {
    if (k == "required") {
      if (x.as_array())
        for (const auto& r : *x.as_array())
          if (r.as_string() && !v.contains(*r.as_string())) return false;
    } else if (k == "propertyNames") {
      for (const auto& [name, m] : v) {
        (void)m;
        if (!valid(json::Value(name), x, depth + 1)) return false;
      }
    } else if (k == "minProperties" || k == "maxProperties") {
      const auto n = x.as_u64();
      if (!n || (k == "minProperties" ? v.size() < *n : v.size() > *n)) return false;
    } else if (k == "properties") {
      if (x.as_object())
        for (const auto& [name, s] : *x.as_object())
          if (const auto* m = v.find(name); m && !valid(*m, s, depth + 1)) return false;
    } else if (k == "patternProperties" || k == "additionalProperties") {
      const auto* pp = o.find("patternProperties");
      const auto* props = o.find("properties");
      for (const auto& [name, m] : v) {
        bool matched = props && props->as_object() && props->as_object()->contains(name);
        if (pp && pp->as_object())
          for (const auto& [p, s] : *pp->as_object()) {
            const auto r = pattern(p);
            if (!r || !matches(*r, name)) continue;
            matched = true;
            if (k == "patternProperties" && !valid(m, s, depth + 1)) return false;
          }
        if (k == "additionalProperties" && !matched && !valid(m, x, depth + 1)) return false;
      }
    }
    return true;
  }

  bool array_valid(const std::string& k, const json::Value& x, const json::Array& v, const json::Object& o, int depth) {
    if (k == "minItems" || k == "maxItems") {
      const auto n = x.as_u64();
      if (!n || (k == "minItems" ? v.size() < *n : v.size() > *n)) return false;
    } else if ((k == "prefixItems" || k == "items") && x.as_array()) {
      for (size_t i = 0; i < v.size() && i < x.as_array()->size(); ++i)
        if (!valid(v[i], (*x.as_array())[i], depth + 1)) return false;
    } else if (k == "items" || k == "additionalItems") {
      if (rest_of(&o) != &x) return true;
      const auto* prefix = prefix_of(&o);
      for (size_t i = prefix ? prefix->size() : 0; i < v.size(); ++i)
        if (!valid(v[i], x, depth + 1)) return false;
    } else if (k == "contains") {
      size_t n = 0;
      for (const auto& item : v) n += valid(item, x, depth + 1);
      const auto* lo = o.find("minContains");
      const auto* hi = o.find("maxContains");
      if (n < (lo && lo->as_u64() ? *lo->as_u64() : 1)) return false;
      if (hi && hi->as_u64() && n > *hi->as_u64()) return false;
    } else if (k == "uniqueItems" && x.is_bool() && *x.as_bool()) {
      for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j)
          if (same(v[i], v[j])) return false;
    }
    return true;
  }

  // An array member's prefix: "prefixItems", or the array form of "items" (drafts 4 to
  // 2019-09); and the schema of the positions past it: "items" beside "prefixItems" (or
  // alone), "additionalItems" beside an array "items" (without one, it is ignored).
  static const json::Array* prefix_of(const json::Object* o) {
    if (const auto* p = o->find("prefixItems"); p && p->as_array()) return p->as_array();
    if (const auto* it = o->find("items"); it && it->as_array()) return it->as_array();
    return nullptr;
  }
  static const json::Value* rest_of(const json::Object* o) {
    const auto* it = o->find("items");
    if (it && it->as_array()) return o->find("additionalItems");
    return it;
  }

  // ---- Member lists ---------------------------------------------------------------------

  // Adds the schema and, through "allOf" and "$ref", everything it requires.
  bool gather(const json::Value& schema, Conjunction& c, std::set<const json::Object*>& expanding, int depth) {
    if (depth > 64) return failed("schema nested too deeply");
    if (schema.is_bool()) {
      if (!*schema.as_bool()) c.empty = true;
      return true;
    }
    const auto* o = schema.as_object();
    if (!o) return failed("schema is not an object");
    for (const auto& [k, v] : *o)
      if (refused_keywords().contains(k) && !asserts_nothing(k, v))
        return failed("unsupported keyword " + quoted_name(k) + " at " + path_of(o));
    if (std::find(c.parts.begin(), c.parts.end(), o) != c.parts.end()) return true;
    if (!expanding.insert(o).second) return failed("a reference cycle that produces no content");
    if (has_content(o)) c.parts.push_back(o);
    // Each dependency holds as a choice: the member is absent, or it is present and what it
    // requires holds.
    for (const auto* key : {"dependencies", "dependentRequired", "dependentSchemas"})
      if (const auto* d = o->find(key)) {
        if (!d->as_object()) return failed(std::string("bad ") + key + " at " + path_of(o));
        for (const auto& [name, dep] : *d->as_object()) {
          const auto* choice = dependency(o, key, name, dep);
          if (!choice) return false;
          if (!gather(*choice, c, expanding, depth + 1)) return false;
        }
      }
    if (const auto* n = o->find("not"); n && !plain_negation(*n)) {
      const auto* choice = negated(o, *n);
      if (!choice) return false;
      if (!gather(*choice, c, expanding, depth + 1)) return false;
    }
    if (const auto* cond = o->find("if")) {
      const auto* choice = condition(o, *cond);
      if (!choice) return false;
      if (!gather(*choice, c, expanding, depth + 1)) return false;
    }
    for (const auto& [k, ref] : *o) {
      if (!is_reference(k)) continue;
      if (!ref.as_string()) return failed("bad " + k);
      const auto* target = referenced(o, k, ref);
      if (!target && k != "$ref" && embedded_)
        return failed("unsupported keyword " + quoted_name(k) + " at " + path_of(o) +
                      ": a reference whose dynamic scope is not this one document");
      if (!target) return failed("unresolved " + k + " " + *ref.as_string());
      if (!gather(*target, c, expanding, depth + 1)) return false;
    }
    if (const auto* all = o->find("allOf")) {
      if (!all->as_array() || all->as_array()->empty()) return failed("bad allOf");
      for (const auto& s : *all->as_array())
        if (!gather(s, c, expanding, depth + 1)) return false;
    }
    expanding.erase(o);
    return true;
  }

  // Whether an object asserts more than "$ref" and "allOf" do (it is then a member of the
  // lists it is gathered into).
  static bool has_content(const json::Object* o) {
    return std::any_of(o->begin(), o->end(), [](const auto& m) {
      const auto& [k, v] = m;
      (void)v;
      return !is_reference(k) && k != "allOf" && assertions().contains(k);
    });
  }

  // {"anyOf": [{"properties": {name: false}}, {"required": [name, ...]} or {"required":
  // [name], "$ref": the dependent schema}]}, made once per dependency (the member lists
  // hold it by address).
  const json::Value* dependency(const json::Object* owner, const char* key, const std::string& name, const json::Value& dep) {
    if (const auto it = dependencies_.find(&dep); it != dependencies_.end()) return it->second;
    const std::string where = path_of(owner) + "/" + key + "/" + name;
    json::Array choices;
    choices.emplace_back(json::Object{{"properties", json::Object{{name, json::Value(false)}}}});
    if (const auto* list = dep.as_array()) {
      json::Array required{json::Value(name)};
      for (const auto& r : *list) {
        if (!r.as_string()) return failed("bad dependency at " + where), nullptr;
        required.emplace_back(r);
      }
      choices.emplace_back(json::Object{{"required", json::Value(std::move(required))}});
    } else if (dep.is_bool()) {
      if (*dep.as_bool()) choices.emplace_back(json::Object{{"required", json::Array{json::Value(name)}}});
    } else if (const auto* schema = dep.as_object()) {
      std::string ref;
      for (const char ch : path_of(schema)) ref += ch == '%' ? std::string("%25") : std::string(1, ch);
      choices.emplace_back(json::Object{{"required", json::Array{json::Value(name)}}, {"$ref", json::Value(ref)}});
    } else {
      return failed("bad dependency at " + where), nullptr;
    }
    const auto& made = synthesized_.emplace_back(json::Object{{"anyOf", json::Value(std::move(choices))}});
    index_made(made, where);
    dependencies_.emplace(&dep, &made);
    return &made;
  }

  // "if"/"then"/"else" as a choice: the condition and "then", or one of the ways the
  // condition fails and "else". Made once per schema object.
  const json::Value* condition(const json::Object* owner, const json::Value& cond) {
    if (const auto it = conditions_.find(owner); it != conditions_.end()) return it->second;
    const std::string where = path_of(owner);
    auto part = [&](const char* key) -> json::Value {
      const auto* v = owner->find(key);
      if (!v) return json::Value(true);
      if (const auto* o = v->as_object()) return json::Object{{"$ref", json::Value(pointer_to(o))}};
      return *v;
    };
    const auto otherwise = complement(cond, 0);
    if (!otherwise) return failed("unsupported keyword \"if\" at " + where + ": a condition whose failure cannot be written"), nullptr;
    json::Array choices;
    choices.emplace_back(json::Object{{"allOf", json::Array{part("if"), part("then")}}});
    for (const auto& d : *otherwise) choices.emplace_back(json::Object{{"allOf", json::Array{d, part("else")}}});
    const auto& v = made(json::Object{{"anyOf", json::Value(std::move(choices))}}, where + "/if");
    conditions_.emplace(owner, &v);
    return &v;
  }
  // A "not" of a type, a const or an enum is applied to the types and values directly; any
  // other is the choice of the ways its schema fails (its complement), made once.
  bool plain_negation(const json::Value& n) {
    const auto* o = n.as_object();
    if (!o) return true;
    size_t used = 0;
    for (const auto& [k, v] : *o) {
      if (!assertions().contains(k)) continue;
      if (k != "type" && k != "const" && k != "enum" && !(k == "pattern" && v.as_string()) &&
          !(k == "format" && v.as_string() && !integer_format(*v.as_string())))
        return false;
      ++used;
    }
    return used <= 1;
  }
  const json::Value* negated(const json::Object* owner, const json::Value& n) {
    if (const auto it = negations_.find(owner); it != negations_.end()) return it->second;
    const std::string where = path_of(owner);
    auto ways = complement(n, 0);
    if (!ways) {
      std::string keyword = "\"not\"";
      if (const auto* o = n.as_object())
        for (const auto& [k, v] : *o) {
          (void)v;
          if (assertions().contains(k) && k != "type" && k != "const" && k != "enum") {
            keyword += " of " + quoted_name(k);
            break;
          }
        }
      return failed("unsupported keyword " + keyword + " at " + where + ": a schema whose failure cannot be written"), nullptr;
    }
    const json::Value* v = nullptr;
    if (ways->empty()) {
      static const json::Value kNever(false);
      v = &kNever;  // the schema holds for every value
    } else {
      v = &made(json::Object{{"anyOf", json::Array(std::move(*ways))}}, where + "/not");
    }
    negations_.emplace(owner, v);
    return v;
  }
  std::string pointer_to(const json::Object* o) {
    std::string ref;
    for (const char ch : path_of(o)) ref += ch == '%' ? std::string("%25") : std::string(1, ch);
    return ref;
  }
  // The ways a schema can fail, as schemas whose union is its complement; nullopt where the
  // engine cannot write one. Known for types, listed values, required members, the members'
  // own schemas (these only of objects: a non-object meets them), "$ref" and "allOf" (one of
  // the parts fails) and "anyOf" (every branch fails). `within`: the only member names the
  // value can have, where the caller knows them (a closed object); then an undeclared member
  // ("additionalProperties") can fail too: one of those names outside "properties" present,
  // with a value its schema refuses.
  std::optional<std::vector<json::Value>> complement(const json::Value& schema, int depth,
                                                     const std::set<std::string>* within = nullptr) {
    if (depth > 8) return std::nullopt;
    if (schema.is_bool()) {
      std::vector<json::Value> out;
      if (*schema.as_bool()) return out;
      out.emplace_back(json::Object{});
      return out;
    }
    const auto* o = schema.as_object();
    if (!o) return std::nullopt;
    std::vector<json::Value> out;
    auto one_of = [](std::vector<json::Value> ways) -> json::Value {
      return ways.size() == 1 ? std::move(ways.front()) : json::Value(json::Object{{"anyOf", json::Array(std::move(ways))}});
    };
    auto member_fails = [&](const std::string& name, const json::Value& member) -> std::optional<bool> {
      auto inner = complement(member, depth + 1);
      if (!inner) return std::nullopt;
      if (inner->empty()) return false;
      out.emplace_back(json::Object{{"type", json::Value("object")}, {"required", json::Array{json::Value(name)}},
                                    {"properties", json::Object{{name, one_of(std::move(*inner))}}}});
      return true;
    };
    for (const auto& [k, v] : *o) {
      if (!assertions().contains(k) && !refused_keywords().contains(k)) continue;
      if (k == "type" || k == "const" || k == "enum" || (k == "pattern" && v.as_string())) {
        out.emplace_back(json::Object{{"not", json::Object{{k, v}}}});
      } else if (k == "required" && v.as_array()) {
        for (const auto& r : *v.as_array())
          if (r.as_string())
            out.emplace_back(json::Object{{"type", json::Value("object")}, {"properties", json::Object{{*r.as_string(), json::Value(false)}}}});
      } else if (k == "properties" && v.as_object()) {
        for (const auto& [name, member] : *v.as_object()) {
          if (within && !within->contains(name)) continue;  // never present
          if (!member_fails(name, member)) return std::nullopt;
        }
      } else if ((k == "additionalProperties" || k == "patternProperties") && trivial(v)) {
        continue;
      } else if (k == "format" && v.as_string() && !integer_format(*v.as_string())) {
        if (format(*v.as_string())) out.emplace_back(json::Object{{"not", json::Object{{k, v}}}});  // else an annotation
      } else if ((k == "dependentRequired" || k == "dependentSchemas" || k == "dependencies") && v.as_object()) {
        // The member is present and what it requires fails.
        for (const auto& [name, dep] : *v.as_object()) {
          const json::Value present(json::Object{{"type", json::Value("object")}, {"required", json::Array{json::Value(name)}}});
          if (const auto* list = dep.as_array()) {
            for (const auto& r : *list) {
              if (!r.as_string()) return std::nullopt;
              out.emplace_back(json::Object{{"type", json::Value("object")}, {"required", json::Array{json::Value(name)}},
                                            {"properties", json::Object{{*r.as_string(), json::Value(false)}}}});
            }
            continue;
          }
          auto inner = complement(dep, depth + 1, within);
          if (!inner) return std::nullopt;
          for (auto& w : *inner) out.emplace_back(json::Object{{"allOf", json::Array{present, std::move(w)}}});
        }
      } else if (k == "not") {
        // Failing "not" is meeting its schema (by reference: its own references resolve
        // from where it stands).
        out.push_back(v.as_object() ? json::Value(json::Object{{"$ref", json::Value(pointer_to(v.as_object()))}}) : v);
      } else if ((k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum") && v.is_bool()) {
        continue;  // draft 4's flag: read with its bound
      } else if ((k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum") && v.is_number()) {
        // A number on the other side of the bound (a value of another type meets it).
        bool strict = k == "exclusiveMinimum" || k == "exclusiveMaximum";
        const bool lower = k == "minimum" || k == "exclusiveMinimum";
        if (!strict)
          if (const auto* flag = o->find(lower ? "exclusiveMinimum" : "exclusiveMaximum"); flag && flag->is_bool() && *flag->as_bool()) strict = true;
        const char* other = lower ? (strict ? "maximum" : "exclusiveMaximum") : (strict ? "minimum" : "exclusiveMinimum");
        out.emplace_back(json::Object{{"type", json::Value("number")}, {other, v}});
      } else if ((k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems" || k == "minProperties" ||
                  k == "maxProperties") && v.as_u64()) {
        const uint64_t n = *v.as_u64();
        if (n > kMaxBound) return std::nullopt;
        const bool lower = k.starts_with("min");
        const std::string what = k.substr(3);
        const char* type = what == "Length" ? "string" : what == "Items" ? "array" : "object";
        if (lower && n == 0) continue;  // nothing has fewer
        out.emplace_back(json::Object{{"type", json::Value(type)},
                                      {(lower ? "max" : "min") + what, json::Value(lower ? n - 1 : n + 1)}});
      } else if (k == "additionalProperties" && within && !o->contains("patternProperties")) {
        const auto* props = o->find("properties");
        for (const auto& name : *within)
          if (!(props && props->as_object() && props->as_object()->contains(name)))
            if (!member_fails(name, v)) return std::nullopt;
      } else if (is_reference(k)) {
        const auto* target = referenced(o, k, v);
        auto inner = target ? complement(*target, depth + 1, within) : std::nullopt;
        if (!inner) return std::nullopt;
        for (auto& w : *inner) out.push_back(std::move(w));
      } else if ((k == "allOf" || k == "anyOf") && v.as_array() && !v.as_array()->empty()) {
        std::vector<json::Value> every;  // anyOf: each branch's ways, all of which must hold
        bool always = false;             // anyOf: a branch that cannot fail
        for (const auto& x : *v.as_array()) {
          auto inner = complement(x, depth + 1, within);
          if (!inner) return std::nullopt;
          if (k == "allOf") {
            for (auto& w : *inner) out.push_back(std::move(w));
          } else if (inner->empty()) {
            always = true;
          } else {
            every.push_back(one_of(std::move(*inner)));
          }
        }
        if (k == "anyOf" && !always) out.emplace_back(json::Object{{"allOf", json::Array(std::move(every))}});
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  std::optional<Conjunction> conjunction(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                                         int depth) {
    Conjunction c;
    c.distributed = std::move(distributed);
    std::set<const json::Object*> expanding;
    for (const auto* s : schemas)
      if (!gather(*s, c, expanding, depth)) return std::nullopt;
    // Document order, never addresses: the order of the parts is the order of the members
    // an object is written in, and it must not depend on where the parser put them.
    std::sort(c.parts.begin(), c.parts.end(), [&](const json::Object* a, const json::Object* b) { return position(a) < position(b); });
    std::erase_if(c.distributed, [&](const json::Object* o) { return std::find(c.parts.begin(), c.parts.end(), o) == c.parts.end(); });
    return c;
  }

  std::optional<Symbol> value(const json::Value& schema, int depth) { return compile({&schema}, {}, depth); }

  std::optional<Symbol> compile(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                                int depth) {
    if (depth > 64) return fail("schema nested too deeply");
    auto c = conjunction(schemas, std::move(distributed), depth);
    if (!c) return std::nullopt;
    if (c->empty) return b_.nothing_rule();
    const auto key = c->key();
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (memo_.size() >= kMaxConjunctions) return fail("schema too large");
    const auto r = static_cast<Symbol>(b_.rule());
    memo_.emplace(key, r);
    memo_log_.push_back(key);
    open_.push_back(static_cast<uint32_t>(r));
    const auto body = members(*c, depth);
    open_.pop_back();
    if (!body) {
      // Where in the schema it failed, when the refusal does not say.
      if (!c->parts.empty() && error.find(" at #") == std::string::npos) error += " at " + path_of(c->parts.front());
      return std::nullopt;
    }
    b_.add(static_cast<uint32_t>(r), {*body});
    return r;
  }

  // The schemas of a list, as pointers to their values.
  std::vector<const json::Value*> values_of(const Conjunction& c) {
    std::vector<const json::Value*> out;
    for (const auto* o : c.parts) out.push_back(holder(o));
    return out;
  }
  // The json::Value that holds an object of the schema (objects are reached only through
  // their values, so the map is filled as they are seen).
  const json::Value* holder(const json::Object* o) {
    index_objects();
    return holders_.at(o).first;
  }
  // Where an object stands in the schema, as a JSON pointer ("#/properties/a").
  std::string path_of(const json::Object* o) {
    index_objects();
    const auto it = paths_.find(o);
    return it == paths_.end() ? "#" : it->second;
  }
  // An object's place in the schema text (depth first, members in order).
  size_t position(const json::Object* o) {
    index_objects();
    return holders_.at(o).second;
  }
  // Objects the compiler made stand after the schema's own, in the order they were made.
  void index_made(const json::Value& v, const std::string& path) {
    index_objects();
    if (const auto* x = v.as_object()) {
      holders_.emplace(x, std::make_pair(&v, holders_.size()));
      paths_.emplace(x, path);
      for (const auto& [k, m] : *x) index_made(m, path);
    } else if (const auto* a = v.as_array()) {
      for (const auto& m : *a) index_made(m, path);
    }
  }
  void index_objects() {
    if (!holders_.empty()) return;
    // Search the schema once for every object it holds.
    std::function<void(const json::Value&, const std::string&)> walk = [&](const json::Value& v, const std::string& path) {
      if (const auto* x = v.as_object()) {
        holders_.emplace(x, std::make_pair(&v, holders_.size()));
        paths_.emplace(x, path);
        for (const auto& [k, m] : *x) {
          std::string token = k;
          for (size_t at = 0; (at = token.find_first_of("~/", at)) != std::string::npos; at += 2)
            token.replace(at, 1, token[at] == '~' ? "~0" : "~1");
          walk(m, path + "/" + token);
        }
      } else if (const auto* a = v.as_array()) {
        for (size_t i = 0; i < a->size(); ++i) walk((*a)[i], path + "/" + std::to_string(i));
      }
    };
    walk(root_, "#");
  }

  // The first "anyOf"/"oneOf" not yet distributed.
  std::optional<std::pair<const json::Object*, std::string>> alternatives(const Conjunction& c) {
    for (const auto* o : c.parts) {
      if (c.distributed.contains(o)) continue;
      for (const auto* k : {"anyOf", "oneOf"})
        if (o->contains(k)) return std::make_pair(o, std::string(k));
    }
    return std::nullopt;
  }

  std::optional<Symbol> members(const Conjunction& c, int depth) {
    if (const auto alt = alternatives(c)) {
      const auto& [o, keyword] = *alt;
      const auto* list = o->find(keyword);
      if (!list->as_array() || list->as_array()->empty()) return fail("bad " + keyword);
      auto rest = values_of(c);
      auto distributed = c.distributed;
      distributed.insert(o);
      std::vector<std::vector<const json::Value*>> lists;
      if (keyword == "oneOf" && !disjoint(c, *list->as_array(), o, depth)) {
        auto cut = cut_overlaps(c, *list->as_array(), o, depth);
        if (!cut) {
          if (error.empty()) fail("unsupported keyword \"oneOf\" at " + path_of(o) + ": branches that may overlap");
          return std::nullopt;
        }
        lists = std::move(*cut);
      } else {
        if (keyword == "anyOf" && evaluates_under_unevaluated(c, o) && !disjoint(c, *list->as_array(), o, depth))
          return fail("unsupported keyword \"anyOf\" at " + path_of(o) +
                      ": branches that may overlap and evaluate members an \"unevaluated*\" keyword sees");
        for (const auto& branch : *list->as_array()) {
          lists.push_back(rest);
          lists.back().push_back(&branch);
        }
      }
      const uint32_t r = b_.rule();
      for (const auto& schemas : lists) {
        const auto s = compile(schemas, distributed, depth + 1);
        if (!s) return std::nullopt;
        b_.add(r, {*s});
      }
      return static_cast<Symbol>(r);
    }
    // Values listed by "enum"/"const": only those that satisfy every member.
    bool bad = false;
    const auto listed = listed_values(c, bad);
    if (bad) return std::nullopt;
    if (listed) {
      const uint32_t r = b_.rule();
      const auto schemas = values_of(c);
      const Weighing weighing(weighing_, &c.distributed);
      for (const auto* v : *listed)
        if (std::all_of(schemas.begin(), schemas.end(), [&](const json::Value* s) { return valid(*v, *s, 0, true); }))
          b_.add(r, {literal_value(*v)});
      return static_cast<Symbol>(r);
    }
    // Types: every member's "type", less the types a "not" excludes.
    uint32_t types = kAllTypes;
    std::vector<const json::Value*> excluded;  // values a "not" excludes
    for (const auto* o : c.parts) {
      if (const auto* t = o->find("type")) {
        const auto m = type_mask(*t);
        if (!m) return fail("bad type");
        types &= *m;
      }
      if (const auto* n = o->find("not"); n && plain_negation(*n)) {
        if (!negation(*n, types, excluded)) return std::nullopt;
      }
    }
    // "number" without integers: a number with a fraction that is not zero.
    const bool fractional_only = (types & kNumber) && !(types & kInteger);
    const uint32_t r = b_.rule();
    if (types & kNull && !excludes(excluded, json::Value())) b_.add(r, {lit("null")});
    if (types & kBool)
      for (const bool v : {true, false})
        if (!excludes(excluded, json::Value(v))) b_.add(r, {lit(v ? "true" : "false")});
    if (types & kString) {
      const auto s = string(c, excluded);
      if (!s) return std::nullopt;
      b_.add(r, {*s});
    }
    if (types & (kInteger | kNumber)) {
      const auto s = number(c, (types & kNumber) != 0, fractional_only, excluded);
      if (!s) return std::nullopt;
      b_.add(r, {*s});
    }
    if (types & kObject) {
      if (std::any_of(excluded.begin(), excluded.end(), [](const json::Value* v) { return v->is_object(); }))
        return fail("unsupported keyword \"not\" of an object value");
      const auto s = object(c, depth);
      if (!s) return std::nullopt;
      b_.add(r, {*s});
    }
    if (types & kArray) {
      if (std::any_of(excluded.begin(), excluded.end(), [](const json::Value* v) { return v->is_array(); }))
        return fail("unsupported keyword \"not\" of an array value");
      const auto s = array(c, depth);
      if (!s) return std::nullopt;
      b_.add(r, {*s});
    }
    return static_cast<Symbol>(r);
  }

  // The values every "enum"/"const" of the list allows; none when no member lists any.
  std::optional<std::vector<const json::Value*>> listed_values(const Conjunction& c, bool& bad) {
    std::optional<std::vector<const json::Value*>> listed;
    for (const auto* o : c.parts) {
      std::vector<const json::Value*> here;
      if (const auto* e = o->find("enum")) {
        if (!e->as_array() || e->as_array()->empty()) return bad = true, fail("bad enum"), std::nullopt;
        for (const auto& v : *e->as_array()) here.push_back(&v);
      }
      if (const auto* k = o->find("const")) {
        std::erase_if(here, [&](const json::Value* v) { return !same(*v, *k); });
        if (!o->contains("enum")) here.push_back(k);
      }
      if (!o->contains("enum") && !o->contains("const")) continue;
      if (listed)
        std::erase_if(*listed, [&](const json::Value* v) {
          return std::none_of(here.begin(), here.end(), [&](const json::Value* w) { return same(*v, *w); });
        });
      else
        listed = here;
    }
    return listed;
  }

  std::optional<uint32_t> type_mask(const json::Value& t) {
    uint32_t m = 0;
    if (t.as_string()) {
      const auto b = type_bit(*t.as_string());
      if (!b) return fail("unknown type " + *t.as_string()), std::nullopt;
      return *b;
    }
    if (!t.as_array() || t.as_array()->empty()) return std::nullopt;
    for (const auto& x : *t.as_array()) {
      const auto b = x.as_string() ? type_bit(*x.as_string()) : std::nullopt;
      if (!b) return std::nullopt;
      m |= *b;
    }
    return m;
  }

  // A "not" the grammar applies directly: of a type, a const, an enum or a pattern.
  bool negation(const json::Value& n, uint32_t& types, std::vector<const json::Value*>& excluded) {
    if (n.is_bool()) {
      if (*n.as_bool()) types = 0;
      return true;
    }
    const auto* o = n.as_object();
    if (!o) return failed("bad not");
    size_t used = 0;
    for (const auto& [k, v] : *o) {
      if (!assertions().contains(k) && !refused_keywords().contains(k)) continue;
      ++used;
      if (k == "type") {
        const auto m = type_mask(v);
        if (!m) return failed("bad type");
        // Not a number leaves no integer either; not an integer keeps fractional numbers.
        types &= ~(*m & kNumber ? (kNumber | kInteger) : *m);
      } else if (k == "const") {
        excluded.push_back(&v);
      } else if (k == "enum" && v.as_array()) {
        for (const auto& e : *v.as_array()) excluded.push_back(&e);
      } else if (k == "pattern" && v.as_string()) {
        types &= kString;  // every other value meets a pattern; the text is held in text_of
      } else if (k == "format" && v.as_string() && !integer_format(*v.as_string())) {
        // A known format is met by every other value (the text is held in text_of); an
        // unknown one asserts nothing, so its "not" excludes everything.
        types &= format(*v.as_string()) ? static_cast<uint32_t>(kString) : 0u;
      } else {
        return failed("unsupported keyword \"not\" of " + quoted_name(k));
      }
    }
    // A "not" with several keywords excludes only what meets all of them; with none, it
    // excludes everything.
    if (used > 1) return failed("unsupported keyword \"not\" with several keywords");
    if (used == 0) types = 0;
    return true;
  }

  static bool excludes(const std::vector<const json::Value*>& excluded, const json::Value& v) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const json::Value* e) { return same(*e, v); });
  }

  Symbol lit(std::string_view text) { return b_.literal(text); }
  Symbol literal_value(const json::Value& v) {
    std::string text;
    json::write_value(v, text);
    return lit(text);
  }

  // `inner` between two delimiters, with blanks inside them: an array's "[" and "]", an
  // object's "{" and "}".
  Symbol enclosed(std::string_view open, Symbol inner, std::string_view close) {
    const uint32_t r = b_.rule();
    std::vector<Symbol> seq{lit(open)};
    ws(seq);
    seq.push_back(inner);
    ws(seq);
    seq.push_back(lit(close));
    b_.add(r, std::move(seq));
    return static_cast<Symbol>(r);
  }
  Symbol bracketed(Symbol items) { return enclosed("[", items, "]"); }
  // Optional whitespace between two tokens: bounded, so that a drifting model comes back.
  void ws(std::vector<Symbol>& seq) {
    if (!options_.whitespace_flexible) return;
    if (!ws_) {
      std::bitset<256> blanks;
      blanks.set(' '), blanks.set('\t');
      const Rx b = t_.bytes(blanks);
      const Rx newline = t_.cat(t_.opt(t_.byte('\r')), t_.byte('\n'));
      ws_ = b_.terminal(t_.alt(t_.repeat(b, 0, kMaxBlanks), t_.cat(newline, t_.repeat(b, 0, kMaxIndent))));
    }
    seq.push_back(*ws_);
  }

  // ---- Strings ------------------------------------------------------------------------

  // The constraints on a string's text (unescaped) from every member; `plain` tells
  // whether any constraint beyond the length was found.
  struct Text {
    uint32_t min = 0;
    std::optional<uint32_t> max;
    Rx rx;
    bool plain = true;
  };
  std::optional<Text> text_of(const Conjunction& c, const std::vector<const json::Value*>& excluded) {
    Text t;
    t.rx = t_.anything();
    for (const auto* o : c.parts) {
      if (const auto* v = o->find("minLength")) {
        const auto n = v->as_u64();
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
      if (const auto* f = o->find("format"); f && f->as_string())
        if (const auto x = format(*f->as_string())) t.rx = t_.both(t.rx, *x), t.plain = false;
    }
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

  std::optional<Symbol> string(const Conjunction& c, const std::vector<const json::Value*>& excluded) {
    const auto t = text_of(c, excluded);
    if (!t) return std::nullopt;
    if (t->max && *t->max < t->min) return b_.nothing_rule();
    // With only a length, any escape may be written; otherwise the text is written without
    // escapes, so that the constraint on the text is the constraint on what is written.
    if (t->plain) return b_.terminal(quoted(t_.repeat(string_char(), t->min, t->max)));
    return b_.terminal(quoted(t_.both(t_.both(t->rx, t_.star(plain_char())), t_.repeat(plain_char(), t->min, t->max))));
  }

  // A raw string's text: the same constraints over the text as written.
  std::optional<Rx> raw_text(const json::Value& schema) { return raw_text({&schema}, {}, 0); }
  std::optional<Rx> raw_text(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                             int depth) {
    if (depth > 16) return fail("raw string schema nested too deeply"), std::nullopt;
    auto c = conjunction(schemas, std::move(distributed), depth);
    if (!c) return std::nullopt;
    if (c->empty) return t_.nothing();
    if (const auto alt = alternatives(*c)) {
      const auto& [o, keyword] = *alt;
      const auto* list = o->find(keyword);
      if (!list->as_array() || list->as_array()->empty()) return fail("bad " + keyword), std::nullopt;
      if (keyword == "oneOf" && !disjoint(*c, *list->as_array(), o, depth))
        return fail("unsupported keyword \"oneOf\" at " + path_of(o) + ": branches that may overlap"), std::nullopt;
      auto rest = values_of(*c);
      auto d = c->distributed;
      d.insert(o);
      Rx r = t_.nothing();
      for (const auto& branch : *list->as_array()) {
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
    const Weighing weighing(weighing_, &c->distributed);
    if (listed)
      for (const auto* v : *listed)
        if (v->as_string() &&
            std::all_of(schemas_here.begin(), schemas_here.end(), [&](const json::Value* s) { return valid(*v, *s, 0, true); }))
          values = t_.alt(values, t_.literal(*v->as_string()));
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
    if (!(types & kString)) return t_.nothing();
    const auto t = text_of(*c, excluded);
    if (!t) return std::nullopt;
    return t_.both(t->rx, t_.repeat(any_scalar(), t->min, t->max));
  }

  // ---- Numbers ------------------------------------------------------------------------

  std::optional<Symbol> number(const Conjunction& c, bool fractions, bool fractional_only,
                               const std::vector<const json::Value*>& excluded) {
    std::optional<Bound> lo, hi;
    std::vector<double> multiples;
    // An integer format: integers only, within its range.
    std::optional<std::pair<uint64_t, uint64_t>> limit;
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
          if (!slot || (lower ? (b.value > slot->value || (b.value == slot->value && b.strict))
                              : (b.value < slot->value || (b.value == slot->value && b.strict))))
            slot = b;
        }
      if (const auto* m = o->find("multipleOf")) {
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
      return b_.terminal(parse(fractions ? R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)" : R"(-?(0|[1-9][0-9]*))"));
    }
    // Constrained numbers are written without an exponent: the bounds and multiples are
    // then properties of the digits, compared as decimals.
    const Rx frac = fractions ? t_.opt(t_.cat(t_.byte('.'), t_.cat(digit(), t_.star(digit())))) : t_.empty();
    const Rx nonzero_frac =
        t_.cat(t_.byte('.'), t_.cat(t_.star(digit()), t_.cat(t_.bytes(range('1', '9')), t_.star(digit()))));
    const Rx magnitude = t_.cat(naturals(0, std::nullopt), frac);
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
        positive = t_.both(positive, d->negative ? magnitude : at_least(*d, strict, fractions));
        negative = t_.both(negative, d->negative ? at_most(*d, strict, fractions)
                                     : zero      ? at_most(*d, strict, fractions)
                                                 : t_.nothing());
      } else {
        positive = t_.both(positive, d->negative ? t_.nothing() : at_most(*d, strict, fractions));
        negative = t_.both(negative, d->negative ? at_least(*d, strict, fractions)
                                     : zero      ? (strict ? at_least(*d, true, fractions) : magnitude)
                                                 : magnitude);
      }
    }
    for (const double m : multiples) {
      const auto r = multiple_of(m, fractions);
      if (!r) return std::nullopt;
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
      if (digits == "0" || digits == "-0") forms = t_.alt(t_.cat(t_.literal("0"), zero_frac), t_.cat(t_.literal("-0"), zero_frac));
      all = t_.both(all, t_.negate(forms));
    }
    return b_.terminal(all);
  }

  // A number as sign, whole part and fraction digits (no trailing zeros); none in
  // exponent form or beyond 2^53.
  struct Decimal {
    bool negative = false;
    uint64_t whole = 0;
    std::string fraction;
  };
  std::optional<Decimal> decimal(const json::Value& v) {
    std::string text;
    json::write_value(v, text);
    if (text.find_first_of("eE") != std::string::npos) return std::nullopt;
    Decimal d;
    if (!text.empty() && text[0] == '-') d.negative = true, text.erase(0, 1);
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    if (whole.empty() || whole.size() > 16) return std::nullopt;
    d.whole = std::stoull(whole);
    if (d.whole > static_cast<uint64_t>(kMaxBound)) return std::nullopt;
    if (dot != std::string::npos) d.fraction = text.substr(dot + 1);
    while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
    if (d.whole == 0 && d.fraction.empty()) d.negative = false;
    return d;
  }
  // Fraction digit strings g (empty for none) compared as decimals with f.
  Rx fraction_at_least(std::string_view f, bool strict) {
    if (f.empty()) return strict ? t_.cat(t_.star(digit()), t_.cat(t_.bytes(range('1', '9')), t_.star(digit()))) : t_.star(digit());
    Rx r = t_.cat(t_.byte(static_cast<uint8_t>(f[0])), fraction_at_least(f.substr(1), strict));
    if (f[0] < '9') r = t_.alt(r, t_.cat(t_.bytes(range(static_cast<char>(f[0] + 1), '9')), t_.star(digit())));
    return r;
  }
  Rx fraction_at_most(std::string_view f, bool strict) {
    if (f.empty()) return strict ? t_.nothing() : t_.star(t_.byte('0'));
    // f has no trailing zeros, so an empty g (zero) is below it.
    Rx r = t_.alt(t_.empty(), t_.cat(t_.byte(static_cast<uint8_t>(f[0])), fraction_at_most(f.substr(1), strict)));
    if (f[0] > '0') r = t_.alt(r, t_.cat(t_.bytes(range('0', static_cast<char>(f[0] - 1))), t_.star(digit())));
    return r;
  }
  // The written fraction for digit strings g in r: none when g may be empty, else "." g.
  Rx written_fraction(Rx r, bool fractions) {
    Rx out = t_.nullable(r) ? t_.empty() : t_.nothing();
    if (fractions) out = t_.alt(out, t_.cat(t_.byte('.'), t_.both(r, t_.cat(digit(), t_.star(digit())))));
    return out;
  }
  // Magnitude texts u with u >= d (strict: u > d), and u <= d (strict: u < d).
  Rx at_least(const Decimal& d, bool strict, bool fractions) {
    const Rx frac = fractions ? t_.opt(t_.cat(t_.byte('.'), t_.cat(digit(), t_.star(digit())))) : t_.empty();
    return t_.alt(t_.cat(naturals(d.whole + 1, std::nullopt), frac),
                  t_.cat(t_.literal(digits_of(d.whole)), written_fraction(fraction_at_least(d.fraction, strict), fractions)));
  }
  Rx at_most(const Decimal& d, bool strict, bool fractions) {
    const Rx frac = fractions ? t_.opt(t_.cat(t_.byte('.'), t_.cat(digit(), t_.star(digit())))) : t_.empty();
    Rx r = d.whole >= 1 ? t_.cat(naturals(0, d.whole - 1), frac) : t_.nothing();
    return t_.alt(r, t_.cat(t_.literal(digits_of(d.whole)), written_fraction(fraction_at_most(d.fraction, strict), fractions)));
  }

  // Magnitude texts that are multiples of m: integer multiples whose factor divides 1000
  // (the last digits decide), or steps of a power of ten (at most that many decimals).
  std::optional<Rx> multiple_of(double m, bool fractions) {
    if (std::floor(m) == m && m <= 1e15) {
      const auto k = static_cast<uint64_t>(m);
      const Rx zeros = t_.opt(t_.cat(t_.byte('.'), t_.cat(t_.byte('0'), t_.star(t_.byte('0')))));
      if (k == 1) return fractions ? t_.cat(naturals(0, std::nullopt), zeros) : naturals(0, std::nullopt);
      uint64_t width = 0, power = 1;
      while (width < 3 && power % k != 0) power *= 10, ++width;
      if (power % k != 0) return fail("unsupported keyword \"multipleOf\": " + digits_of(k) + " (only divisors of 1000)"), std::nullopt;
      Rx tails = t_.nothing(), shorts = t_.nothing();
      for (uint64_t v = 0; v < power; v += k) {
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
      if (std::fabs(scaled - 1.0) < 1e-9) {
        // Any integer is such a multiple; a number has at most d decimals that are not 0.
        if (!fractions) return naturals(0, std::nullopt);
        const Rx decimals = t_.both(t_.cat(t_.repeat(digit(), 0, static_cast<uint32_t>(d)), t_.star(t_.byte('0'))),
                                    t_.cat(digit(), t_.star(digit())));
        return t_.cat(naturals(0, std::nullopt), t_.opt(t_.cat(t_.byte('.'), decimals)));
      }
    }
    return fail("unsupported keyword \"multipleOf\": not a divisor of 1000 or a power of ten"), std::nullopt;
  }

  // ---- oneOf ----------------------------------------------------------------------------

  // The types a member list can produce, and its listed values when "enum"/"const" bound it.
  struct Shape {
    uint32_t types = kAllTypes;
    std::optional<std::vector<const json::Value*>> values;
  };
  Shape shape(const Conjunction& c, int depth) {
    Shape s;
    for (const auto* o : c.parts) {
      if (const auto* t = o->find("type"))
        if (const auto m = type_mask(*t)) s.types &= *m;
      for (const auto* k : {"enum", "const"})
        if (const auto* e = o->find(k)) {
          std::vector<const json::Value*> vs;
          if (std::string_view(k) == "enum" && e->as_array())
            for (const auto& v : *e->as_array()) vs.push_back(&v);
          else vs.push_back(e);
          uint32_t m = 0;
          for (const auto* v : vs) m |= value_type(*v);
          s.types &= m;
          if (!s.values) s.values = vs;
        }
      if (depth < 8 && !c.distributed.contains(o))
        for (const auto* k : {"anyOf", "oneOf"})
          if (const auto* list = o->find(k); list && list->as_array()) {
            uint32_t m = 0;
            for (const auto& b : *list->as_array())
              if (auto sub = conjunction({&b}, {}, depth)) m |= shape(*sub, depth + 1).types;
            s.types &= m;
          }
    }
    return s;
  }

  bool all_valid(const json::Value& v, const std::vector<const json::Value*>& schemas) {
    return std::all_of(schemas.begin(), schemas.end(), [&](const json::Value* s) { return valid(v, *s); });
  }

  // Whether no value can satisfy two branches of "oneOf" (with the rest of the list):
  // their types differ, one lists values the other refuses, or they are objects whose
  // required member takes listed values the other refuses (a tag).
  bool disjoint(const Conjunction& c, const json::Array& branches, const json::Object* owner, int depth,
                std::vector<std::pair<size_t, size_t>>* overlapping = nullptr) {
    // Whether a value meets a branch is asked of the branch alone: the owner's own "oneOf"
    // would refuse every value that two branches take, and make them look apart.
    auto weighed = c.distributed;
    weighed.insert(owner);
    const Weighing weighing(weighing_, &weighed);
    const auto rest = values_of(c);
    auto distributed = c.distributed;
    distributed.insert(owner);
    std::vector<Conjunction> sides;
    std::vector<std::vector<const json::Value*>> schemas;
    for (const auto& b : branches) {
      auto s = rest;
      s.push_back(&b);
      auto x = conjunction(s, distributed, depth);
      if (!x) return false;
      schemas.push_back(values_of(*x));
      sides.push_back(std::move(*x));
    }
    auto excludes_values = [&](size_t i, size_t j) {
      const auto si = shape(sides[i], 0);
      return si.values && std::none_of(si.values->begin(), si.values->end(), [&](const json::Value* v) {
               return all_valid(*v, schemas[i]) && all_valid(*v, schemas[j]);
             });
    };
    auto tagged = [&](size_t i, size_t j) {
      for (const auto* o : sides[i].parts) {
        const auto* req = o->find("required");
        if (!req || !req->as_array()) continue;
        for (const auto& name : *req->as_array()) {
          if (!name.as_string()) continue;
          for (const auto* p : sides[i].parts) {
            const auto* props = p->find("properties");
            const auto* tag = props && props->as_object() ? props->as_object()->find(*name.as_string()) : nullptr;
            auto sub = tag ? conjunction({tag}, {}, depth) : std::nullopt;
            if (!sub) continue;
            const auto s = shape(*sub, 0);
            if (!s.values) continue;
            // Every tag value of branch i fails branch j's schema for that member.
            bool apart = true;
            for (const auto* v : *s.values) {
              for (const auto* q : sides[j].parts) {
                const auto* qp = q->find("properties");
                const auto* qt = qp && qp->as_object() ? qp->as_object()->find(*name.as_string()) : nullptr;
                if (qt && !valid(*v, *qt)) goto next_value;
              }
              apart = false;
            next_value:;
            }
            if (apart) return true;
          }
        }
      }
      return false;
    };
    for (size_t i = 0; i < sides.size(); ++i)
      for (size_t j = i + 1; j < sides.size(); ++j) {
        const uint32_t a = shape(sides[i], 0).types, b = shape(sides[j], 0).types;
        if (sides[i].empty || sides[j].empty || !(a & b)) continue;
        if (excludes_values(i, j) || excludes_values(j, i) || tagged(i, j) || tagged(j, i)) continue;
        if (nothing_in_both(schemas[i], schemas[j], distributed, depth)) continue;
        if (!overlapping) return false;
        overlapping->emplace_back(i, j);
      }
    return !overlapping || overlapping->empty();
  }

  // Whether no value meets both lists: their conjunction, compiled as the engine compiles
  // any member list, derives nothing. A conjunction the engine cannot compile counts as a
  // possible overlap, and leaves nothing behind (no refusal, no remembered rule).
  bool nothing_in_both(const std::vector<const json::Value*>& a, const std::vector<const json::Value*>& b,
                       const std::set<const json::Object*>& distributed, int depth) {
    if (probes_ >= kMaxProbes) return false;
    ++probes_;
    auto both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::string before = error;
    const size_t mark = memo_log_.size();
    const auto s = compile(both, distributed, depth + 1);
    if (!s) {
      error = before;
      for (size_t k = mark; k < memo_log_.size(); ++k) memo_.erase(memo_log_[k]);
      memo_log_.resize(mark);
      return false;
    }
    return !derives_something(*s);
  }
  // A rule still being compiled has no productions yet: a probe that reaches it (through a
  // reference back to a schema that encloses the probe) cannot tell whether it derives
  // anything, and counts it as deriving something, so that such branches are never taken
  // as disjoint.
  bool derives_something(Symbol top) {
    if (is_terminal(top)) return true;
    const std::vector<bool> productive = productive_rules(open_);
    return static_cast<size_t>(top) < productive.size() && productive[static_cast<size_t>(top)];
  }

  // A "oneOf" whose branches may overlap, as branches that cannot: each branch less the
  // others it may overlap. A branch that lists its values ("enum"/"const") keeps those no
  // other branch takes; any other branch excludes the listed values of the others it takes
  // too ("not" of them) and meets one of the ways each other unlisted branch fails (its
  // complement). Where a complement cannot be written: nullopt.
  std::optional<std::vector<std::vector<const json::Value*>>> cut_overlaps(const Conjunction& c, const json::Array& branches,
                                                                          const json::Object* owner, int depth) {
    std::vector<std::pair<size_t, size_t>> overlapping;
    if (disjoint(c, branches, owner, depth, &overlapping)) return std::nullopt;
    auto weighed = c.distributed;
    weighed.insert(owner);
    const Weighing weighing(weighing_, &weighed);
    const auto rest = values_of(c);
    auto distributed = c.distributed;
    distributed.insert(owner);
    std::vector<std::vector<const json::Value*>> schemas;
    std::vector<std::optional<std::vector<const json::Value*>>> listed;
    for (const auto& b : branches) {
      auto list = rest;
      list.push_back(&b);
      auto x = conjunction(list, distributed, depth);
      if (!x) return std::nullopt;
      bool bad = false;
      auto values = listed_values(*x, bad);
      if (bad) return std::nullopt;
      if (values) std::erase_if(*values, [&](const json::Value* v) { return !all_valid(*v, list); });
      listed.push_back(std::move(values));
      schemas.push_back(std::move(list));
    }
    std::vector<std::set<size_t>> against(branches.size());
    for (const auto& [i, j] : overlapping) against[i].insert(j), against[j].insert(i);
    // The member names a branch's value can have, where a closed member of its list fixes them.
    auto names_within = [&](const std::vector<const json::Value*>& list) -> std::optional<std::set<std::string>> {
      std::optional<std::set<std::string>> names;
      auto x = conjunction(list, distributed, depth);
      if (!x) return std::nullopt;
      for (const auto* o : x->parts) {
        const auto* a = o->find("additionalProperties");
        const auto* pp = o->find("patternProperties");
        if (!a || !a->is_bool() || *a->as_bool() || (pp && !(pp->as_object() && pp->as_object()->empty()))) continue;
        std::set<std::string> here;
        if (const auto* p = o->find("properties"); p && p->as_object())
          for (const auto& [name, m] : *p->as_object()) (void)m, here.insert(name);
        if (names) std::erase_if(*names, [&](const std::string& n) { return !here.contains(n); });
        else names = std::move(here);
      }
      return names;
    };
    std::vector<std::vector<const json::Value*>> out;
    for (size_t i = 0; i < branches.size(); ++i) {
      auto list = schemas[i];
      if (!against[i].empty()) {
        json::Array values;
        if (listed[i]) {
          for (const auto* v : *listed[i])
            if (std::none_of(against[i].begin(), against[i].end(), [&](size_t j) { return all_valid(*v, schemas[j]); }))
              values.push_back(*v);
          if (values.empty()) continue;  // every value is taken by another branch too
          list.push_back(&made(json::Object{{"enum", json::Value(std::move(values))}}, path_of(owner)));
        } else {
          // Less each other branch: its listed values, or one of the ways it fails.
          const auto within = names_within(schemas[i]);
          bool empty = false;
          for (const size_t j : against[i]) {
            if (listed[j]) {
              for (const auto* v : *listed[j])
                if (all_valid(*v, schemas[i])) values.push_back(*v);
              continue;
            }
            auto ways = complement(branches[j], 0, within ? &*within : nullptr);
            if (!ways) return std::nullopt;
            if (ways->empty()) {
              empty = true;  // the other branch takes every value of this one
              break;
            }
            list.push_back(&made(json::Object{{"anyOf", json::Array(std::move(*ways))}}, path_of(owner)));
          }
          if (empty) continue;
          if (!values.empty())
            list.push_back(&made(json::Object{{"not", json::Object{{"enum", json::Value(std::move(values))}}}}, path_of(owner)));
        }
      }
      out.push_back(std::move(list));
    }
    return out;
  }

  // Validation skips the "anyOf"/"oneOf" of these objects for as long as it lives: their
  // branches were distributed (the value is judged within one of them, and "oneOf" branches
  // are apart by then), or are being weighed against each other.
  struct Weighing {
    const std::set<const json::Object*>*& slot;
    const std::set<const json::Object*>* before;
    Weighing(const std::set<const json::Object*>*& s, const std::set<const json::Object*>* o) : slot(s), before(s) {
      slot = o;
    }
    ~Weighing() { slot = before; }
  };

  // A schema object the compiler made, kept at a stable address and indexed.
  const json::Value& made(json::Object o, const std::string& where) {
    const auto& v = synthesized_.emplace_back(std::move(o));
    index_made(v, where);
    return v;
  }

  // ---- Unevaluated members and items --------------------------------------------------

  // Whether the items a "contains" finds count as evaluated: from draft 2020-12 on, not in
  // a document that declares draft 2019-09.
  bool contains_evaluates() const {
    const auto* o = root_.as_object();
    const auto* v = o ? o->find("$schema") : nullptr;
    return !(v && v->as_string() && v->as_string()->find("2019-09") != std::string::npos);
  }

  static bool trivial(const json::Value& v) { return (v.is_bool() && *v.as_bool()) || (v.as_object() && v.as_object()->empty()); }

  // Whether a schema holds for every instance that meets the member list: it is one of the
  // list, or asserts only through "$ref"/"allOf" targets that hold.
  bool holds(const json::Value& y, const Conjunction& c, int depth = 0) {
    if (y.is_bool()) return *y.as_bool();
    const auto* o = y.as_object();
    if (!o || depth > 64) return false;
    if (std::find(c.parts.begin(), c.parts.end(), o) != c.parts.end()) return true;
    if (has_content(o)) return false;
    for (const auto& [k, r] : *o) {
      if (!is_reference(k)) continue;
      const auto* t = referenced(o, k, r);
      if (!t || !holds(*t, c, depth + 1)) return false;
    }
    if (const auto* a = o->find("allOf")) {
      if (!a->as_array()) return false;
      for (const auto& x : *a->as_array())
        if (!holds(x, c, depth + 1)) return false;
    }
    return true;
  }

  // What an object with "unevaluatedProperties"/"unevaluatedItems" sees evaluated, for every
  // instance of a member list whose alternatives are all chosen: its own keywords and those of
  // the schemas applied in place (through "allOf", "$ref", the chosen "anyOf"/"oneOf" branch,
  // "if" with "then" or "else", dependent schemas of present members) that the list makes hold.
  struct Scope {
    bool all = false;
    std::set<std::string> names;
    std::vector<std::string> patterns;
    size_t prefix = 0;
    std::vector<const json::Value*> contains;
  };
  Scope scope(const json::Object* owner, const Conjunction& c, bool object) {
    Scope s;
    std::set<const json::Object*> seen;
    std::function<void(const json::Value&)> visit = [&](const json::Value& v) {
      const auto* x = v.as_object();
      if (!x || s.all || !seen.insert(x).second) return;
      if (object) {
        if (const auto* p = x->find("properties"); p && p->as_object())
          for (const auto& [name, m] : *p->as_object()) (void)m, s.names.insert(name);
        if (const auto* p = x->find("patternProperties"); p && p->as_object())
          for (const auto& [pat, m] : *p->as_object()) (void)m, s.patterns.push_back(pat);
        if (x->contains("additionalProperties") || (x != owner && x->contains("unevaluatedProperties"))) s.all = true;
      } else {
        if (const auto* p = prefix_of(x)) s.prefix = std::max(s.prefix, p->size());
        if (rest_of(x) || (x != owner && x->contains("unevaluatedItems"))) s.all = true;
        if (const auto* k = x->find("contains"); k && contains_evaluates()) s.contains.push_back(k);
      }
      if (const auto* a = x->find("allOf"); a && a->as_array())
        for (const auto& y : *a->as_array()) visit(y);
      for (const auto& [k, r] : *x)
        if (is_reference(k))
          if (const auto* t = referenced(x, k, r)) visit(*t);
      for (const auto* k : {"anyOf", "oneOf"})
        if (const auto* a = x->find(k); a && a->as_array())
          for (const auto& y : *a->as_array())
            if (holds(y, c)) visit(y);
      if (const auto* cond = x->find("if")) {
        if (holds(*cond, c)) {
          visit(*cond);
          if (const auto* t = x->find("then")) visit(*t);
        } else if (const auto* f = x->find("else")) {
          visit(*f);
        }
      }
      for (const auto* k : {"dependencies", "dependentSchemas"})
        if (const auto* d = x->find(k); d && d->as_object())
          for (const auto& [name, dep] : *d->as_object()) {
            (void)name;
            const auto it = dependencies_.find(&dep);
            if (!dep.as_object() || it == dependencies_.end()) continue;
            const auto& present = (*it->second->get("anyOf")->as_array())[1];
            if (std::find(c.parts.begin(), c.parts.end(), present.as_object()) != c.parts.end()) visit(dep);
          }
    };
    visit(*holder(owner));
    return s;
  }

  // Whether an "anyOf" lies in place under an object with "unevaluated*" and one of its
  // branches evaluates something there: then the value must not meet two branches, or the
  // branch not chosen would evaluate members the grammar counts as unevaluated.
  bool evaluates_under_unevaluated(const Conjunction& c, const json::Object* any) {
    // What a schema applies in place, and whether an "anyOf"'s branches evaluate: fixed by
    // the schema alone, so found once each.
    auto reach = [&](const json::Value& from, std::set<const json::Object*>& seen) {
      std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
        const auto* x = v.as_object();
        if (!x || !seen.insert(x).second) return;
        for (const auto* k : {"allOf", "anyOf", "oneOf"})
          if (const auto* a = x->find(k); a && a->as_array())
            for (const auto& y : *a->as_array()) walk(y);
        for (const auto& [k, r] : *x)
          if (is_reference(k))
            if (const auto* t = referenced(x, k, r)) walk(*t);
        for (const auto* k : {"if", "then", "else"})
          if (const auto* y = x->find(k)) walk(*y);
        for (const auto* k : {"dependencies", "dependentSchemas"})
          if (const auto* d = x->find(k); d && d->as_object())
            for (const auto& [name, dep] : *d->as_object()) (void)name, walk(dep);
      };
      walk(from);
    };
    for (const auto* o : c.parts)
      for (const bool object : {true, false}) {
        const auto* u = o->find(object ? "unevaluatedProperties" : "unevaluatedItems");
        if (!u || trivial(*u)) continue;
        auto under = in_place_.find(o);
        if (under == in_place_.end()) {
          std::set<const json::Object*> seen;
          reach(*holder(o), seen);
          under = in_place_.emplace(o, std::move(seen)).first;
        }
        if (!under->second.contains(any)) continue;
        const auto key = std::make_pair(any, object);
        auto evaluating = branches_evaluate_.find(key);
        if (evaluating == branches_evaluate_.end()) {
          std::set<const json::Object*> inside;
          for (const auto& b : *any->find("anyOf")->as_array()) reach(b, inside);
          static const std::vector<std::string> kObject{"properties", "patternProperties", "additionalProperties", "unevaluatedProperties"};
          static const std::vector<std::string> kArray{"prefixItems", "items", "additionalItems", "contains", "unevaluatedItems"};
          bool found = false;
          for (const auto* x : inside)
            for (const auto& k : object ? kObject : kArray) found = found || x->contains(k);
          evaluating = branches_evaluate_.emplace(key, found).first;
        }
        if (evaluating->second) return true;
      }
    return false;
  }

  // ---- Objects --------------------------------------------------------------------------

  std::optional<Symbol> object(const Conjunction& c, int depth) {
    // Declared names: every member's "properties" and "required", in first-seen order.
    std::vector<std::string> names;
    std::set<std::string> required;
    std::optional<uint32_t> min_props, max_props;
    auto add_name = [&](const std::string& n) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    for (const auto* o : c.parts) {
      if (const auto* p = o->find("properties")) {
        if (!p->as_object()) return fail("bad properties");
        for (const auto& [k, v] : *p->as_object()) {
          (void)v;
          add_name(k);
        }
      }
      if (const auto* q = o->find("required"); q && q->as_array())
        for (const auto& v : *q->as_array())
          if (v.as_string()) add_name(*v.as_string()), required.insert(*v.as_string());
      if (const auto* pp = o->find("patternProperties"); pp && !pp->as_object()) return fail("bad patternProperties");
      if (const auto* v = o->find("minProperties")) {
        const auto n = v->as_u64();
        if (!n || *n > kMaxCount) return fail("bad minProperties");
        min_props = std::max(min_props.value_or(0), static_cast<uint32_t>(*n));
      }
      if (const auto* v = o->find("maxProperties")) {
        const auto n = v->as_u64();
        if (!n) return fail("bad maxProperties");
        max_props = std::min(max_props.value_or(kMaxCount), static_cast<uint32_t>(std::min<uint64_t>(*n, kMaxCount)));
      }
    }
    // "unevaluatedProperties": a member that its owner's scope does not evaluate meets it.
    struct Unevaluated {
      const json::Value* schema;
      Scope scope;
      std::vector<Rx> patterns;
    };
    std::vector<Unevaluated> unevaluated;
    for (const auto* o : c.parts)
      if (const auto* u = o->find("unevaluatedProperties"); u && !trivial(*u)) {
        Unevaluated e{u, scope(o, c, true), {}};
        if (e.scope.all) continue;
        for (const auto& pat : e.scope.patterns) {
          const auto r = pattern(pat);
          if (!r) return std::nullopt;
          e.patterns.push_back(*r);
        }
        unevaluated.push_back(std::move(e));
      }
    // The schemas one member's value must meet: per list member, its property, else the
    // patterns that match the name, else its additionalProperties.
    std::vector<Symbol> values;
    for (const auto& n : names) {
      std::vector<const json::Value*> schemas;
      for (const auto& e : unevaluated)
        if (!e.scope.names.contains(n) && std::none_of(e.patterns.begin(), e.patterns.end(), [&](Rx r) { return matches(r, n); }))
          schemas.push_back(e.schema);
      for (const auto* o : c.parts) {
        const auto* props = o->find("properties");
        bool matched = false;
        if (const auto* p = props ? props->as_object()->find(n) : nullptr) schemas.push_back(p), matched = true;
        if (const auto* pp = o->find("patternProperties"))
          for (const auto& [pat, s] : *pp->as_object()) {
            const auto r = pattern(pat);
            if (!r) return std::nullopt;
            if (matches(*r, n)) schemas.push_back(&s), matched = true;
          }
        if (!matched)
          if (const auto* a = o->find("additionalProperties")) schemas.push_back(a);
        // A declared name that "propertyNames" refuses cannot be written.
        static const json::Value kNever(false);
        if (const auto* names_schema = o->find("propertyNames"); names_schema && !valid(json::Value(n), *names_schema))
          schemas.push_back(&kNever);
      }
      const auto x = compile(schemas, {}, depth + 1);
      if (!x) return std::nullopt;
      values.push_back(*x);
    }
    // Undeclared members: their keys are written without escapes (an escaped key could
    // spell a declared name).
    Rx taken = t_.nothing();
    for (const auto& n : names) taken = t_.alt(taken, t_.literal(n));
    Rx key_text = t_.both(t_.star(plain_char()), t_.negate(taken));
    // "propertyNames": the keys are strings that schema takes.
    for (const auto* o : c.parts)
      if (const auto* names_schema = o->find("propertyNames")) {
        const auto keys = raw_text(*names_schema);
        if (!keys) return std::nullopt;
        key_text = t_.both(key_text, *keys);
      }
    std::vector<std::pair<Rx, Symbol>> extras;  // key, value
    {
      // What each constraining source asks of an undeclared member: the schemas of the
      // patterns that match its key, else its rest schema ("additionalProperties", or an
      // "unevaluatedProperties" with the patterns its owner evaluates).
      struct Rest {
        std::vector<std::pair<Rx, const json::Value*>> pats;
        const json::Value* additional = nullptr;
      };
      static const json::Value kAnything(true);
      std::vector<Rest> rests;
      for (const auto* o : c.parts) {
        const auto* a = o->find("additionalProperties");
        const auto* pp = o->find("patternProperties");
        if (!(pp && !pp->as_object()->empty()) && !(a && !trivial(*a))) continue;
        Rest r;
        if (pp)
          for (const auto& [pat, sch] : *pp->as_object()) {
            const auto x = pattern(pat);
            if (!x) return std::nullopt;
            r.pats.emplace_back(*x, &sch);
          }
        r.additional = a;
        rests.push_back(std::move(r));
      }
      for (const auto& e : unevaluated) {
        Rest r;
        for (const Rx x : e.patterns) r.pats.emplace_back(x, &kAnything);
        r.additional = e.schema;
        rests.push_back(std::move(r));
      }
      // Every region of overlapping patterns (of all sources) meets the schemas of the
      // patterns that match it, and the rest schema of each source none of whose patterns do.
      std::vector<std::pair<Rx, std::pair<const json::Value*, size_t>>> pats;
      for (size_t i = 0; i < rests.size(); ++i)
        for (const auto& [x, sch] : rests[i].pats) pats.push_back({x, {sch, i}});
      if (pats.size() > 4) return fail("unsupported keyword \"patternProperties\": more than four");
      for (uint32_t set = 0; set < (1u << pats.size()); ++set) {
        Rx key = key_text;
        std::vector<const json::Value*> schemas;
        std::vector<bool> matched(rests.size(), false);
        for (size_t i = 0; i < pats.size(); ++i) {
          if (set & (1u << i)) key = t_.both(key, pats[i].first), schemas.push_back(pats[i].second.first), matched[pats[i].second.second] = true;
          else key = t_.both(key, t_.negate(pats[i].first));
        }
        bool closed = false;
        for (size_t i = 0; i < rests.size(); ++i)
          if (!matched[i] && rests[i].additional) {
            if (rests[i].additional->is_bool() && !*rests[i].additional->as_bool()) closed = true;
            schemas.push_back(rests[i].additional);
          }
        if (closed || !t_.live(key)) continue;
        const auto x = compile(schemas, {}, depth + 1);
        if (!x) return std::nullopt;
        extras.emplace_back(quoted(key), *x);
      }
    }
    auto member = [&](Symbol key, Symbol v) {
      const uint32_t r = b_.rule();
      std::vector<Symbol> seq{key};
      ws(seq);
      seq.push_back(lit(":"));
      ws(seq);
      seq.push_back(v);
      b_.add(r, std::move(seq));
      return static_cast<Symbol>(r);
    };
    std::vector<Symbol> sep_seq;
    ws(sep_seq);
    sep_seq.push_back(lit(","));
    ws(sep_seq);
    const uint32_t sep_rule = b_.rule();
    b_.add(sep_rule, std::move(sep_seq));
    const auto sep = static_cast<Symbol>(sep_rule);
    std::optional<Symbol> one;  // any undeclared member
    if (!extras.empty()) {
      const uint32_t r = b_.rule();
      for (const auto& [k, v] : extras) b_.add(r, {member(b_.terminal(k), v)});
      one = static_cast<Symbol>(r);
    }
    std::vector<Symbol> declared;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string key;
      json::write_string(names[i], key);
      declared.push_back(member(lit(key), values[i]));
    }
    // Members in declared order, optional ones skippable, then undeclared ones; the state
    // is (next declared member, members written so far), the count capped where it stops
    // mattering.
    const uint32_t min = min_props.value_or(0);
    const std::optional<uint32_t> max = max_props;
    if (max && *max < min) return b_.nothing_rule();
    const uint32_t cap = max ? *max : std::max<uint32_t>(min, 1);
    std::map<std::pair<size_t, uint32_t>, Symbol> states;
    std::function<Symbol(size_t, uint32_t)> state = [&](size_t i, uint32_t n) -> Symbol {
      if (const auto it = states.find({i, n}); it != states.end()) return it->second;
      const uint32_t r = b_.rule();
      states.emplace(std::make_pair(i, n), static_cast<Symbol>(r));
      const uint32_t next = std::min(n + 1, cap);
      const bool room = !max || n < *max;
      if (i < names.size()) {
        if (room) {
          std::vector<Symbol> seq;
          if (n > 0) seq.push_back(sep);
          seq.push_back(declared[i]);
          seq.push_back(state(i + 1, next));
          b_.add(r, std::move(seq));
        }
        if (!required.contains(names[i])) b_.add(r, {state(i + 1, n)});
      } else {
        if (n >= min) b_.add(r, {});
        if (one && room) {
          std::vector<Symbol> seq;
          if (n > 0) seq.push_back(sep);
          seq.push_back(*one);
          // Past the cap with no maximum the count no longer matters: loop.
          seq.push_back(state(i, next));
          b_.add(r, std::move(seq));
        }
      }
      return static_cast<Symbol>(r);
    };
    return enclosed("{", state(0, 0), "}");
  }

  // ---- Arrays ---------------------------------------------------------------------------

  std::optional<Symbol> array(const Conjunction& c, int depth) {
    size_t prefix_length = 0;
    uint32_t min = 0;
    std::optional<uint32_t> max;
    bool unique = false;
    for (const auto* o : c.parts) {
      if (const auto* p = o->find("prefixItems"); p && !p->as_array()) return fail("bad prefixItems");
      if (const auto* p = prefix_of(o)) prefix_length = std::max(prefix_length, p->size());
      if (const auto* it = rest_of(o); it && !it->is_bool() && !it->is_object()) return fail("items that is not a schema");
      if (const auto* v = o->find("minItems")) {
        const auto n = v->as_u64();
        if (!n || *n > kMaxCount) return fail("bad minItems");
        min = std::max(min, static_cast<uint32_t>(*n));
      }
      if (const auto* v = o->find("maxItems")) {
        const auto n = v->as_u64();
        if (!n) return fail("bad maxItems");
        if (*n <= kMaxCount) max = std::min(max.value_or(kMaxCount), static_cast<uint32_t>(*n));
      }
      if (const auto* u = o->find("uniqueItems"); u && u->is_bool() && *u->as_bool()) unique = true;
    }
    // A closed list member ("items" or "additionalItems" false) ends the array after its prefix.
    for (const auto* o : c.parts)
      if (const auto* it = rest_of(o); it && it->is_bool() && !*it->as_bool()) {
        const auto* p = prefix_of(o);
        const auto n = static_cast<uint32_t>(p ? p->size() : 0);
        max = std::min(max.value_or(n), n);
      }
    if (!max && prefix_length > kMaxCount) return fail("prefixItems too long");
    if (max && *max < min) return b_.nothing_rule();
    // The schemas of position k: per member, its prefix item or its "items".
    // "contains" (one member of the list at most): the items that meet it are counted.
    const json::Object* counting = nullptr;
    for (const auto* o : c.parts)
      if (o->contains("contains")) {
        if (counting) return fail("unsupported keyword \"contains\" in more than one intersected schema");
        counting = o;
      }
    std::optional<std::vector<json::Value>> uncounted;  // the ways an item fails "contains"
    uint32_t least = 0;
    std::optional<uint32_t> most;
    if (counting) {
      least = 1;
      if (const auto* v = counting->find("minContains")) {
        const auto n = v->as_u64();
        if (!n || *n > kMaxCount) return fail("bad minContains");
        least = static_cast<uint32_t>(*n);
      }
      if (const auto* v = counting->find("maxContains")) {
        const auto n = v->as_u64();
        if (!n) return fail("bad maxContains");
        if (*n < kMaxCount) most = static_cast<uint32_t>(*n);
      }
      if (most) {
        // Items past the most must be told apart from those that meet it.
        uncounted = complement(*counting->find("contains"), 0);
        if (!uncounted)
          return fail("unsupported keyword \"maxContains\" at " + path_of(counting) + ": a \"contains\" whose failure cannot be written");
      }
    }
    // kind 0: any item; 1: one that meets "contains"; 2: one that does not.
    auto at = [&](size_t k, int kind = 0) -> std::optional<Symbol> {
      auto schemas = item_schemas(c, k);
      if (kind == 1) schemas.push_back(counting->find("contains"));
      if (kind == 2) {
        json::Array ways;
        for (const auto& w : *uncounted) ways.push_back(w);
        schemas.push_back(&made(json::Object{{"anyOf", json::Value(std::move(ways))}}, path_of(counting) + "/contains"));
      }
      return compile(schemas, {}, depth + 1);
    };
    std::vector<Symbol> sep_seq;
    ws(sep_seq);
    sep_seq.push_back(lit(","));
    ws(sep_seq);
    const uint32_t sep = b_.rule();
    b_.add(sep, std::move(sep_seq));
    if (unique && max.value_or(2) > 1) {
      if (counting) return fail("unsupported keyword \"uniqueItems\" beside \"contains\"");
      return distinct_items(c, prefix_length, min, max, static_cast<Symbol>(sep), depth);
    }
    if (counting) {
      if (most && *most < least) return b_.nothing_rule();
      // State (position, items counted): positions stop mattering past every prefix and the
      // least count of items (without a most count of items); the count past its bound.
      const uint32_t settled = static_cast<uint32_t>(std::max<size_t>({prefix_length, min, 1}));
      const uint32_t count_cap = most ? *most : least;
      std::map<std::pair<uint32_t, uint32_t>, Symbol> states;
      std::map<std::pair<uint32_t, int>, Symbol> items;
      auto item_at = [&](uint32_t k, int kind) -> std::optional<Symbol> {
        const uint32_t key = std::min<uint32_t>(k, static_cast<uint32_t>(prefix_length));
        if (const auto it = items.find({key, kind}); it != items.end()) return it->second;
        const auto s = at(key, kind);
        if (s) items.emplace(std::make_pair(key, kind), *s);
        return s;
      };
      std::function<std::optional<Symbol>(uint32_t, uint32_t)> state = [&](uint32_t k, uint32_t n) -> std::optional<Symbol> {
        const uint32_t pos = max ? k : std::min(k, settled);
        if (const auto it = states.find({pos, n}); it != states.end()) return it->second;
        // Positions times counts: bounded like the member lists of a schema.
        if (states.size() >= kMaxConjunctions) return fail("unsupported keyword \"contains\": too many counted positions"), std::nullopt;
        const uint32_t r = b_.rule();
        states.emplace(std::make_pair(pos, n), static_cast<Symbol>(r));
        if (k >= min && n >= least) b_.add(r, {});
        if (!max || k < *max) {
          for (const int kind : {most ? 2 : 0, 1}) {
            const uint32_t next = kind == 1 ? n + 1 : n;
            if (most && next > *most) continue;
            const auto here = item_at(k, kind);
            if (!here) return std::nullopt;
            const auto rest = state(k + 1, std::min(next, std::max(count_cap, least)));
            if (!rest) return std::nullopt;
            if (k == 0) b_.add(r, {*here, *rest});
            else b_.add(r, {static_cast<Symbol>(sep), *here, *rest});
          }
        }
        return static_cast<Symbol>(r);
      };
      const auto body = state(0, 0);
      if (!body) return std::nullopt;
      return bracketed(*body);
    }
    std::optional<Symbol> item;  // positions past every prefix
    std::function<std::optional<Symbol>(uint32_t)> from = [&](uint32_t k) -> std::optional<Symbol> {
      if (max && k >= *max) return b_.empty_rule();
      if (!max && k >= prefix_length && k >= min) {
        if (!item) item = at(prefix_length);
        if (!item) return std::nullopt;
        const uint32_t tail = b_.rule();  // (, item)*  or, at 0, (item (, item)*)?
        b_.add(tail, {});
        b_.add(tail, {static_cast<Symbol>(tail), static_cast<Symbol>(sep), *item});
        if (k > 0) return static_cast<Symbol>(tail);
        const uint32_t first = b_.rule();
        b_.add(first, {});
        b_.add(first, {*item, static_cast<Symbol>(tail)});
        return static_cast<Symbol>(first);
      }
      const auto here = k < prefix_length ? at(k) : (item ? item : (item = at(prefix_length)));
      if (!here) return std::nullopt;
      const uint32_t r = b_.rule();
      const auto next = from(k + 1);
      if (!next) return std::nullopt;
      if (k == 0) b_.add(r, {*here, *next});
      else b_.add(r, {static_cast<Symbol>(sep), *here, *next});
      if (k >= min) b_.add(r, {});
      return static_cast<Symbol>(r);
    };
    const auto body = from(0);
    if (!body) return std::nullopt;
    return bracketed(*body);
  }

  // The schemas of position k of an array: per member, its prefix item or its rest; and an
  // "unevaluatedItems" where its owner's scope evaluates no item there (an item that meets
  // a "contains" of the scope is evaluated: it meets that, or the unevaluated schema).
  std::vector<const json::Value*> item_schemas(const Conjunction& c, size_t k) {
    std::vector<const json::Value*> schemas;
    for (const auto* o : c.parts) {
      const auto* p = prefix_of(o);
      if (p && k < p->size()) schemas.push_back(&(*p)[k]);
      else if (const auto* it = rest_of(o)) schemas.push_back(it);
    }
    for (const auto* o : c.parts)
      if (const auto* u = o->find("unevaluatedItems"); u && !trivial(*u)) {
        const Scope s = scope(o, c, false);
        if (s.all || k < s.prefix) continue;
        if (s.contains.empty()) {
          schemas.push_back(u);
          continue;
        }
        std::vector<const json::Value*> key = s.contains;
        key.push_back(u);
        auto it = counted_or_unevaluated_.find(key);
        if (it == counted_or_unevaluated_.end()) {
          json::Array ways;
          for (const auto* x : key)
            ways.push_back(x->as_object() ? json::Value(json::Object{{"$ref", json::Value(pointer_to(x->as_object()))}}) : *x);
          it = counted_or_unevaluated_.emplace(key, &made(json::Object{{"anyOf", json::Value(std::move(ways))}}, path_of(o))).first;
        }
        schemas.push_back(it->second);
      }
    return schemas;
  }

  // Candidates for the values a member list allows, when they are finitely many: the values
  // "enum"/"const" list (in every branch of an "anyOf"/"oneOf"), or null and the booleans
  // where the types leave nothing else. Unfiltered: the caller keeps those that are valid.
  bool finite_candidates(const std::vector<const json::Value*>& schemas, const std::set<const json::Object*>& distributed,
                         int depth, std::vector<const json::Value*>& out) {
    if (depth > 16 || out.size() > kMaxDistinctValues) return false;
    auto c = conjunction(schemas, distributed, depth);
    if (!c) return false;
    if (c->empty) return true;
    if (const auto alt = alternatives(*c)) {
      const auto* list = alt->first->find(alt->second);
      if (!list->as_array()) return false;
      auto rest = values_of(*c);
      auto inner = c->distributed;
      inner.insert(alt->first);
      for (const auto& branch : *list->as_array()) {
        auto with = rest;
        with.push_back(&branch);
        if (!finite_candidates(with, inner, depth + 1, out)) return false;
      }
      return true;
    }
    bool bad = false;
    if (const auto listed = listed_values(*c, bad)) {
      out.insert(out.end(), listed->begin(), listed->end());
      return true;
    }
    if (bad) return false;
    uint32_t types = kAllTypes;
    for (const auto* o : c->parts)
      if (const auto* t = o->find("type")) {
        const auto m = type_mask(*t);
        if (!m) return false;
        types &= *m;
      }
    if (types & ~(kNull | kBool)) return false;
    static const json::Value kNullValue, kTrue(true), kFalse(false);
    if (types & kNull) out.push_back(&kNullValue);
    if (types & kBool) out.push_back(&kTrue), out.push_back(&kFalse);
    return true;
  }

  // "uniqueItems" over items drawn from finite sets: the state is the set of values written
  // so far (its size is the position), so no value is written twice. Items of an open-ended
  // kind cannot be told apart by a grammar and are refused.
  std::optional<Symbol> distinct_items(const Conjunction& c, size_t prefix_length, uint32_t min, std::optional<uint32_t> max,
                                       Symbol sep, int depth) {
    std::string where = "#";
    for (const auto* o : c.parts)
      if (const auto* u = o->find("uniqueItems"); u && u->is_bool() && *u->as_bool()) where = path_of(o);
    const std::string refusal = "unsupported keyword \"uniqueItems\" at " + where + ": ";
    // Values equal as JSON Schema means it share one place in the set; each keeps its text.
    std::vector<std::vector<const json::Value*>> groups;
    auto group_of = [&](const json::Value& v) {
      for (size_t g = 0; g < groups.size(); ++g)
        if (same(*groups[g].front(), v)) return g;
      groups.push_back({});
      return groups.size() - 1;
    };
    // The values each position takes, by group; positions past every prefix share one list.
    std::vector<std::vector<std::pair<size_t, const json::Value*>>> at(prefix_length + 1);
    const size_t last = max ? std::min<size_t>(prefix_length, *max - 1) : prefix_length;
    for (size_t k = 0; k <= last; ++k) {
      const auto schemas = item_schemas(c, k);
      if (!compile(schemas, {}, depth + 1)) return std::nullopt;  // refuses what it cannot hold
      std::vector<const json::Value*> candidates;
      if (!finite_candidates(schemas, {}, depth + 1, candidates))
        return fail(refusal + "items of an open-ended kind"), std::nullopt;
      const Weighing whole(weighing_, nullptr);  // an item is judged by its own schemas alone
      for (const auto* v : candidates) {
        if (!all_valid(*v, schemas)) continue;
        const size_t g = group_of(*v);
        if (std::none_of(groups[g].begin(), groups[g].end(), [&](const json::Value* w) { return *w == *v; })) groups[g].push_back(v);
        if (std::none_of(at[k].begin(), at[k].end(), [&](const auto& e) { return e.second == v || *e.second == *v; }))
          at[k].emplace_back(g, v);
      }
    }
    // The sets that can be written, counted before any is built: at most one per subset of
    // the values up to the longest array.
    const size_t longest = std::min<size_t>(max.value_or(groups.size()), groups.size());
    double sets = 0, ways = 1;
    for (size_t j = 0; j <= longest && sets <= kMaxDistinctSets; ++j) {
      sets += ways;
      ways = ways * static_cast<double>(groups.size() - j) / static_cast<double>(j + 1);
    }
    if (sets > kMaxDistinctSets || sets * static_cast<double>(groups.size()) > 16 * kMaxDistinctSets)
      return fail(refusal + "too many sets of distinct items"), std::nullopt;
    std::map<std::vector<bool>, Symbol> states;
    bool too_many = false;
    std::function<Symbol(const std::vector<bool>&, uint32_t)> state = [&](const std::vector<bool>& used, uint32_t k) -> Symbol {
      if (const auto it = states.find(used); it != states.end()) return it->second;
      const uint32_t r = b_.rule();
      states.emplace(used, static_cast<Symbol>(r));
      if (states.size() > kMaxDistinctSets) too_many = true;
      if (too_many) return static_cast<Symbol>(r);
      if (k >= min) b_.add(r, {});
      if (!max || k < *max)
        for (const auto& [g, v] : at[std::min<size_t>(k, prefix_length)]) {
          if (used[g]) continue;
          auto next = used;
          next[g] = true;
          std::vector<Symbol> seq;
          if (k > 0) seq.push_back(sep);
          seq.push_back(literal_value(*v));
          seq.push_back(state(next, k + 1));
          b_.add(r, std::move(seq));
        }
      return static_cast<Symbol>(r);
    };
    const Symbol body = state(std::vector<bool>(groups.size(), false), 0);
    if (too_many) return fail(refusal + "too many sets of distinct items"), std::nullopt;
    return bracketed(body);
  }

  Builder& b_;
  RegexTable& t_;
  const json::Value& root_;
  JsonOptions options_;
  std::optional<Symbol> ws_;
  std::map<std::pair<std::vector<const json::Object*>, std::set<const json::Object*>>, Symbol> memo_;
  std::vector<std::pair<std::vector<const json::Object*>, std::set<const json::Object*>>> memo_log_;  // in order
  size_t probes_ = 0;  // overlap checks compiled so far
  std::vector<uint32_t> open_;  // rules whose productions are being compiled
  const std::set<const json::Object*>* weighing_ = nullptr;  // see Weighing
  std::map<const json::Object*, std::pair<const json::Value*, size_t>> holders_;
  std::map<std::string, Rx> patterns_;
  std::map<std::string, Rx> formats_;
  std::map<const json::Object*, std::string> paths_;
  std::deque<json::Value> synthesized_;  // stable addresses
  std::map<const json::Value*, const json::Value*> dependencies_;
  std::map<const json::Object*, const json::Value*> conditions_;
  std::map<std::vector<const json::Value*>, const json::Value*> counted_or_unevaluated_;
  std::map<const json::Object*, const json::Value*> negations_;
  std::map<const json::Object*, std::set<const json::Object*>> in_place_;    // see evaluates_under_unevaluated
  std::map<std::pair<const json::Object*, bool>, bool> branches_evaluate_;  // likewise
  bool anchors_indexed_ = false;
  bool embedded_ = false;  // an "$id" below the root: another resource, another dynamic scope
  std::string root_base_;  // the root's address ("" without an "$id")
  std::map<std::string, const json::Value*> resources_;                        // by address
  std::map<std::pair<std::string, std::string>, const json::Value*> anchors_;  // by address and name
  std::map<const json::Object*, std::string> bases_;                           // each object's base
};

}  // namespace

bool compile_json_schema(Builder& b, const json::Value& schema, const JsonOptions& options, Symbol& out,
                         std::string& error) {
  SchemaCompiler c(b, schema, options);
  const auto s = c.top();
  if (!s) return (error = c.error.empty() ? "unsupported schema" : c.error), false;
  out = *s;
  return true;
}

}  // namespace fw::runtime::grammar
