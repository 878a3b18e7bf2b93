// Internal to the JSON schema compiler's sources: its limits, the type bits and value helpers,
// the keyword lists, and SchemaCompiler, whose member functions are defined by concern:
//   json_schema.cpp              the entry, the keywords compiled and refused, the pruning of
//                                alternatives that derive nothing
//   json_schema_conjunction.cpp  member lists: "allOf" and "$ref" flattened, "anyOf" distributed,
//                                "enum"/"const" values kept, negations, each type's rule chosen
//   json_schema_validation.cpp   values validated against a list (enum, const, disjoint
//                                branches), references resolved, anchors indexed
//   json_schema_scalars.cpp      strings and numbers as regular expressions of their text
//   json_schema_one_of.cpp       "oneOf" branches proven apart, or cut apart
//   json_schema_unevaluated.cpp  what "unevaluatedProperties"/"unevaluatedItems" see evaluated
//   json_schema_objects.cpp      objects: named members, patterns, the others, counts
//   json_schema_arrays.cpp       arrays: prefixes, items, counts, "contains", distinct items
// Small helpers stay defined in the class, so that every source inlines them.
#pragma once

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar/compiled.h"
#include "json/value.h"
#include "json/writer.h"

namespace fw::runtime::grammar::schema {

inline constexpr uint32_t kMaxCount = 4096;
inline constexpr size_t kMaxConjunctions = 20000;  // distinct member lists compiled for one schema
inline constexpr size_t kMaxProbes = 256;          // oneOf overlaps checked by compiling both branches
inline constexpr size_t kMaxDistinctValues = 4096;  // values an item of a "uniqueItems" array may take
inline constexpr size_t kMaxDistinctSets = 4096;    // sets of those values written so far
inline constexpr int64_t kMaxBound = int64_t{1} << 53;
// Whitespace between tokens: a few blanks, or one line feed and an indentation.
inline constexpr uint32_t kMaxBlanks = 3;
inline constexpr uint32_t kMaxIndent = 40;

// Type bits; "number" includes the integers.
enum : uint32_t { kNull = 1, kBool = 2, kObject = 4, kArray = 8, kString = 16, kInteger = 32, kNumber = 64 };
inline constexpr uint32_t kAllTypes = kNull | kBool | kObject | kArray | kString | kInteger | kNumber;

inline std::optional<uint32_t> type_bit(std::string_view t) {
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
inline uint32_t value_type(const json::Value& v) {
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
inline bool same(const json::Value& a, const json::Value& b) {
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

inline size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}
// The keywords the engine compiles. Every other keyword either is one of the assertions it
// cannot express (refused, never dropped) or asserts nothing: annotations, vendor "x-*"
// keys, unknown names, draft 4's "id", the containers "$defs" and "definitions". As JSON
// Schema says, a keyword the engine does not know is an annotation, at any depth.
const std::set<std::string>& assertions();
// Assertions the engine cannot express.
const std::set<std::string>& refused_keywords();
// A refused keyword whose value asserts nothing all the same.
bool asserts_nothing(const std::string& k, const json::Value& v);
// A keyword or text as a JSON string, for a refusal's message.
std::string quoted_name(const std::string& k);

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

  std::optional<Symbol> top();

 private:
  std::optional<Symbol> fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return std::nullopt;
  }
  bool failed(std::string m) {
    fail(std::move(m));
    return false;
  }

  std::vector<bool> productive_rules(const std::vector<uint32_t>& assumed = {});
  bool prune(size_t first, Symbol top);

  // ---- Regular expressions of values --------------------------------------------------
  // (json_schema_scalars.cpp)

  Rx plain_char() { return t_.char_class({{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x10FFFF}}); }
  Rx any_scalar() { return t_.codepoints(0, 0x10FFFF); }
  Rx string_char();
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
  static std::optional<std::string> format_pattern(const std::string& name);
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
  Rx same_length(const std::string& a, const std::string& b);
  Rx naturals(uint64_t lo, std::optional<uint64_t> hi);

  // ---- Validation (for enum and const values, and disjoint oneOf branches) ------------
  // (json_schema_validation.cpp)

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
  static Uri parse_uri(std::string_view s);
  static std::string remove_dots(std::string in);
  static std::string join_uri(const std::string& base, std::string_view ref, std::string& fragment, bool& has_fragment);
  static std::string percent_decoded(const std::string& s);
  void index_anchors();
  const json::Value* resolve(const std::string& ref, const std::string& base);
  bool valid(const json::Value& v, const json::Value& schema, int depth = 0, bool listed = false);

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
  void evaluated(const json::Value& v, const json::Value& schema, int depth, Evaluated& e, bool top = false);
  bool object_valid(const std::string& k, const json::Value& x, const json::Object& v, const json::Object& o, int depth);
  bool array_valid(const std::string& k, const json::Value& x, const json::Array& v, const json::Object& o, int depth);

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
  // (json_schema_conjunction.cpp)

  bool gather(const json::Value& schema, Conjunction& c, std::set<const json::Object*>& expanding, int depth);

  // Whether an object asserts more than "$ref" and "allOf" do (it is then a member of the
  // lists it is gathered into).
  static bool has_content(const json::Object* o) {
    return std::any_of(o->begin(), o->end(), [](const auto& m) {
      const auto& [k, v] = m;
      (void)v;
      return !is_reference(k) && k != "allOf" && assertions().contains(k);
    });
  }

  const json::Value* dependency(const json::Object* owner, const char* key, const std::string& name, const json::Value& dep);
  const json::Value* condition(const json::Object* owner, const json::Value& cond);
  bool plain_negation(const json::Value& n);
  const json::Value* negated(const json::Object* owner, const json::Value& n);
  std::string pointer_to(const json::Object* o) {
    std::string ref;
    for (const char ch : path_of(o)) ref += ch == '%' ? std::string("%25") : std::string(1, ch);
    return ref;
  }
  std::optional<std::vector<json::Value>> complement(const json::Value& schema, int depth,
                                                     const std::set<std::string>* within = nullptr);

  std::optional<Conjunction> conjunction(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                                         int depth);

  std::optional<Symbol> value(const json::Value& schema, int depth) { return compile({&schema}, {}, depth); }

  std::optional<Symbol> compile(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                                int depth);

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
  void index_made(const json::Value& v, const std::string& path);
  void index_objects();

  // The first "anyOf"/"oneOf" not yet distributed.
  std::optional<std::pair<const json::Object*, std::string>> alternatives(const Conjunction& c) {
    for (const auto* o : c.parts) {
      if (c.distributed.contains(o)) continue;
      for (const auto* k : {"anyOf", "oneOf"})
        if (o->contains(k)) return std::make_pair(o, std::string(k));
    }
    return std::nullopt;
  }

  std::optional<Symbol> members(const Conjunction& c, int depth);
  std::optional<std::vector<const json::Value*>> listed_values(const Conjunction& c, bool& bad);
  std::optional<uint32_t> type_mask(const json::Value& t);
  bool negation(const json::Value& n, uint32_t& types, std::vector<const json::Value*>& excluded);

  static bool excludes(const std::vector<const json::Value*>& excluded, const json::Value& v) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const json::Value* e) { return same(*e, v); });
  }

  Symbol lit(std::string_view text) { return b_.literal(text); }
  Symbol literal_value(const json::Value& v) {
    std::string text;
    json::write_value(v, text);
    return lit(text);
  }

  Symbol enclosed(std::string_view open, Symbol inner, std::string_view close);
  Symbol bracketed(Symbol items) { return enclosed("[", items, "]"); }
  void ws(std::vector<Symbol>& seq);
  // A rule of `text` between optional blanks (the "," between items or members).
  Symbol separator(std::string_view text);

  // ---- Strings ------------------------------------------------------------------------
  // (json_schema_scalars.cpp)

  // The constraints on a string's text (unescaped) from every member; `plain` tells
  // whether any constraint beyond the length was found.
  struct Text {
    uint32_t min = 0;
    std::optional<uint32_t> max;
    Rx rx;
    bool plain = true;
  };
  std::optional<Text> text_of(const Conjunction& c, const std::vector<const json::Value*>& excluded);
  std::optional<Symbol> string(const Conjunction& c, const std::vector<const json::Value*>& excluded);

  // A raw string's text: the same constraints over the text as written.
  std::optional<Rx> raw_text(const json::Value& schema) { return raw_text({&schema}, {}, 0); }
  std::optional<Rx> raw_text(const std::vector<const json::Value*>& schemas, std::set<const json::Object*> distributed,
                             int depth);

  // ---- Numbers ------------------------------------------------------------------------
  // (json_schema_scalars.cpp)

  std::optional<Symbol> number(const Conjunction& c, bool fractions, bool fractional_only,
                               const std::vector<const json::Value*>& excluded);

  // A number as sign, whole part and fraction digits (no trailing zeros); none in
  // exponent form or beyond 2^53.
  struct Decimal {
    bool negative = false;
    uint64_t whole = 0;
    std::string fraction;
  };
  std::optional<Decimal> decimal(const json::Value& v);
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

  std::optional<Rx> multiple_of(double m, bool fractions);

  // ---- oneOf ----------------------------------------------------------------------------
  // (json_schema_one_of.cpp)

  // The types a member list can produce, and its listed values when "enum"/"const" bound it.
  struct Shape {
    uint32_t types = kAllTypes;
    std::optional<std::vector<const json::Value*>> values;
  };
  Shape shape(const Conjunction& c, int depth);

  bool all_valid(const json::Value& v, const std::vector<const json::Value*>& schemas) {
    return std::all_of(schemas.begin(), schemas.end(), [&](const json::Value* s) { return valid(v, *s); });
  }

  bool disjoint(const Conjunction& c, const json::Array& branches, const json::Object* owner, int depth,
                std::vector<std::pair<size_t, size_t>>* overlapping = nullptr);

  bool nothing_in_both(const std::vector<const json::Value*>& a, const std::vector<const json::Value*>& b,
                       const std::set<const json::Object*>& distributed, int depth);
  // A rule still being compiled has no productions yet: a probe that reaches it (through a
  // reference back to a schema that encloses the probe) cannot tell whether it derives
  // anything, and counts it as deriving something, so that such branches are never taken
  // as disjoint.
  bool derives_something(Symbol top) {
    if (is_terminal(top)) return true;
    const std::vector<bool> productive = productive_rules(open_);
    return static_cast<size_t>(top) < productive.size() && productive[static_cast<size_t>(top)];
  }

  std::optional<std::vector<std::vector<const json::Value*>>> cut_overlaps(const Conjunction& c, const json::Array& branches,
                                                                          const json::Object* owner, int depth);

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
  // (json_schema_unevaluated.cpp)

  // Whether the items a "contains" finds count as evaluated: from draft 2020-12 on, not in
  // a document that declares draft 2019-09.
  bool contains_evaluates() const {
    const auto* o = root_.as_object();
    const auto* v = o ? o->find("$schema") : nullptr;
    return !(v && v->as_string() && v->as_string()->find("2019-09") != std::string::npos);
  }

  static bool trivial(const json::Value& v) { return (v.is_bool() && *v.as_bool()) || (v.as_object() && v.as_object()->empty()); }

  bool holds(const json::Value& y, const Conjunction& c, int depth = 0);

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
  Scope scope(const json::Object* owner, const Conjunction& c, bool object);
  bool evaluates_under_unevaluated(const Conjunction& c, const json::Object* any);

  // ---- Objects --------------------------------------------------------------------------
  // (json_schema_objects.cpp)

  std::optional<Symbol> object(const Conjunction& c, int depth);

  // ---- Arrays ---------------------------------------------------------------------------
  // (json_schema_arrays.cpp)

  std::optional<Symbol> array(const Conjunction& c, int depth);
  std::vector<const json::Value*> item_schemas(const Conjunction& c, size_t k);

  bool finite_candidates(const std::vector<const json::Value*>& schemas, const std::set<const json::Object*>& distributed,
                         int depth, std::vector<const json::Value*>& out);

  std::optional<Symbol> distinct_items(const Conjunction& c, size_t prefix_length, uint32_t min, std::optional<uint32_t> max,
                                       Symbol sep, int depth);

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

}  // namespace fw::runtime::grammar::schema
