// JSON schemas as grammar rules: every string, number and literal is one terminal, objects
// and arrays are rules, so a constraint on a string's text (length, pattern, enum) is an
// intersection of regular expressions.
#include <algorithm>
#include <functional>
#include <set>

#include "grammar/compiled.h"
#include "json/writer.h"

namespace fw::runtime::grammar {
namespace {

constexpr uint32_t kMaxCount = 4096;

class SchemaCompiler {
 public:
  SchemaCompiler(Builder& b, const json::Value& root, const JsonOptions& options)
      : b_(b), t_(b.compiled().rx), root_(root), options_(options) {}
  std::string error;

  std::optional<Symbol> top() {
    if (options_.raw_string) {
      // Any text up to and including the first terminator.
      const Rx text = t_.star(t_.codepoints(0, 0x10FFFF));
      return b_.terminal(t_.cat(text, t_.literal(options_.raw_string_terminator)), /*lazy=*/true);
    }
    return value(root_, 0);
  }

 private:
  std::optional<Symbol> fail(std::string m) {
    if (error.empty()) error = std::move(m);
    return std::nullopt;
  }

  // Optional whitespace between two tokens.
  void ws(std::vector<Symbol>& seq) {
    if (!options_.whitespace_flexible) return;
    std::bitset<256> s;
    for (const char c : {' ', '\t', '\n', '\r'}) s.set(static_cast<uint8_t>(c));
    seq.push_back(b_.terminal(t_.star(t_.bytes(s))));
  }
  Symbol lit(std::string_view text) { return b_.literal(text); }

  Rx string_char() {
    // Any scalar but the quote, the backslash and control characters; or an escape.
    const Rx plain = t_.char_class({{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x10FFFF}});
    std::bitset<256> simple, hex;
    for (const char c : std::string_view("\"\\/bfnrt")) simple.set(static_cast<uint8_t>(c));
    for (const char c : std::string_view("0123456789abcdefABCDEF")) hex.set(static_cast<uint8_t>(c));
    const Rx h = t_.bytes(hex);
    const Rx u = t_.cat(t_.byte('u'), t_.cat(h, t_.cat(h, t_.cat(h, h))));
    return t_.alt(plain, t_.cat(t_.byte('\\'), t_.alt(t_.bytes(simple), u)));
  }
  Rx quoted(Rx inner) { return t_.cat(t_.byte('"'), t_.cat(inner, t_.byte('"'))); }
  Rx any_string() { return quoted(t_.star(string_char())); }

  // A pattern over the text of a string (written without escapes).
  std::optional<Rx> pattern(const std::string& p) {
    std::string full = p;
    if (full.empty() || full.front() != '^') full = "(?s:.*)(?:" + full;
    else full = "(?:" + full.substr(1);
    if (full.size() > 1 && full.back() == '$' && full[full.size() - 2] != '\\') full = full.substr(0, full.size() - 1) + ")";
    else full += ")(?s:.*)";
    std::string message;
    const auto r = t_.parse(full, false, message);
    if (!r) return fail("pattern " + p + ": " + message), std::nullopt;
    const Rx plain = t_.char_class({{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x10FFFF}});
    return t_.both(*r, t_.star(plain));
  }

  std::optional<Symbol> string(const json::Object& s) {
    std::optional<Rx> inner;
    uint32_t min = 0;
    std::optional<uint32_t> max;
    if (const auto* v = s.find("minLength")) {
      const auto n = v->as_u64();
      if (!n || *n > kMaxCount) return fail("bad minLength");
      min = static_cast<uint32_t>(*n);
    }
    if (const auto* v = s.find("maxLength")) {
      const auto n = v->as_u64();
      if (!n || *n > kMaxCount) return fail("bad maxLength");
      max = static_cast<uint32_t>(*n);
    }
    if (max && *max < min) return fail("minLength above maxLength");
    Rx r = t_.repeat(string_char(), min, max);
    if (const auto* p = s.find("pattern")) {
      if (!p->as_string()) return fail("bad pattern");
      const auto x = pattern(*p->as_string());
      if (!x) return std::nullopt;
      r = t_.both(r, *x);
    }
    if (const auto* f = s.find("format")) {
      const auto* name = f->as_string();
      static const std::map<std::string, std::string> formats{
          {"date", R"([0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01]))"},
          {"time", R"(([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))"},
          {"date-time",
           R"([0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))"},
          {"uuid", R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"}};
      const auto it = name ? formats.find(*name) : formats.end();
      if (it == formats.end()) return fail("unsupported format");
      std::string message;
      r = t_.both(r, *t_.parse(it->second, false, message));
    }
    (void)inner;
    return b_.terminal(quoted(r));
  }

  Symbol literal_value(const json::Value& v) {
    std::string text;
    json::write_value(v, text);
    return lit(text);
  }

  std::optional<Symbol> any_value() {
    if (any_) return any_;
    json::Value empty = json::Value::object();
    any_ = static_cast<Symbol>(b_.rule());
    const uint32_t r = static_cast<uint32_t>(*any_);
    for (const auto k : {"null", "true", "false"}) b_.add(r, {lit(k)});
    b_.add(r, {number(false)});
    b_.add(r, {b_.terminal(any_string())});
    const auto arr = array(json::Object{}, 0);
    const auto obj = object(json::Object{}, 0);
    if (!arr || !obj) return std::nullopt;
    b_.add(r, {*arr});
    b_.add(r, {*obj});
    return any_;
  }

  Symbol number(bool integer) {
    std::string message;
    const auto rx = t_.parse(integer ? R"(-?(0|[1-9][0-9]*))" : R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)", false,
                             message);
    return b_.terminal(*rx);
  }

  std::optional<Symbol> reference(const std::string& ref, int depth) {
    if (const auto it = refs_.find(ref); it != refs_.end()) return it->second;
    const json::Value* target = nullptr;
    if (ref == "#") {
      target = &root_;
    } else {
      for (const auto* prefix : {"#/$defs/", "#/definitions/"}) {
        const std::string_view p(prefix);
        if (ref.rfind(p, 0) == 0 && root_.as_object())
          if (const auto* defs = root_.as_object()->find(p.substr(2, p.size() - 3)); defs && defs->as_object())
            target = defs->as_object()->find(ref.substr(p.size()));
      }
    }
    if (!target) return fail("unresolved $ref " + ref);
    const auto r = static_cast<Symbol>(b_.rule());
    refs_.emplace(ref, r);
    const auto v = value(*target, depth + 1);
    if (!v) return std::nullopt;
    b_.add(static_cast<uint32_t>(r), {*v});
    return r;
  }

  std::optional<Symbol> value(const json::Value& schema, int depth) {
    if (depth > 64) return fail("schema nested too deeply");
    if (schema.is_bool()) return *schema.as_bool() ? any_value() : fail("false schema");
    const auto* o = schema.as_object();
    if (!o) return fail("schema is not an object");
    static const std::set<std::string> known{
        "type", "properties", "required", "additionalProperties", "patternProperties", "items", "prefixItems",
        "minItems", "maxItems", "enum", "const", "anyOf", "oneOf", "allOf", "$ref", "$defs", "definitions",
        "minLength", "maxLength", "pattern", "format", "title", "description", "default", "examples", "$schema",
        "$id", "$comment", "x-guidance", "nullable", "readOnly", "writeOnly", "deprecated"};
    for (const auto& [k, v] : *o) {
      (void)v;
      if (!known.contains(k)) return fail("unsupported keyword " + k);
    }
    if (const auto* ref = o->find("$ref")) {
      if (!ref->as_string()) return fail("bad $ref");
      return reference(*ref->as_string(), depth);
    }
    if (const auto* c = o->find("const")) return literal_value(*c);
    if (const auto* e = o->find("enum")) {
      if (!e->as_array() || e->as_array()->empty()) return fail("bad enum");
      const uint32_t r = b_.rule();
      for (const auto& v : *e->as_array()) b_.add(r, {literal_value(v)});
      return static_cast<Symbol>(r);
    }
    for (const auto* key : {"anyOf", "oneOf"})
      if (const auto* list = o->find(key)) {
        if (!list->as_array() || list->as_array()->empty()) return fail(std::string("bad ") + key);
        const uint32_t r = b_.rule();
        for (const auto& v : *list->as_array()) {
          const auto s = value(v, depth + 1);
          if (!s) return std::nullopt;
          b_.add(r, {*s});
        }
        return static_cast<Symbol>(r);
      }
    if (const auto* list = o->find("allOf")) {
      if (!list->as_array() || list->as_array()->size() != 1) return fail("allOf with more than one schema");
      return value(list->as_array()->front(), depth + 1);
    }
    std::vector<std::string> types;
    if (const auto* t = o->find("type")) {
      if (t->as_string()) types.push_back(*t->as_string());
      else if (t->as_array())
        for (const auto& x : *t->as_array()) {
          if (!x.as_string()) return fail("bad type");
          types.push_back(*x.as_string());
        }
      else return fail("bad type");
    } else if (o->contains("properties") || o->contains("additionalProperties") || o->contains("patternProperties")) {
      types = {"object"};
    } else if (o->contains("items") || o->contains("prefixItems")) {
      types = {"array"};
    } else if (o->contains("minLength") || o->contains("maxLength") || o->contains("pattern") || o->contains("format")) {
      types = {"string"};
    } else {
      return any_value();
    }
    const uint32_t r = b_.rule();
    for (const auto& type : types) {
      std::optional<Symbol> s;
      if (type == "string") s = string(*o);
      else if (type == "integer") s = number(true);
      else if (type == "number") s = number(false);
      else if (type == "boolean") {
        const uint32_t x = b_.rule();
        b_.add(x, {lit("true")});
        b_.add(x, {lit("false")});
        s = static_cast<Symbol>(x);
      } else if (type == "null") s = lit("null");
      else if (type == "object") s = object(*o, depth);
      else if (type == "array") s = array(*o, depth);
      else return fail("unknown type " + type);
      if (!s) return std::nullopt;
      b_.add(r, {*s});
    }
    return static_cast<Symbol>(r);
  }

  std::optional<Symbol> object(const json::Object& s, int depth) {
    std::vector<std::string> names;
    std::vector<Symbol> values;
    if (const auto* p = s.find("properties")) {
      if (!p->as_object()) return fail("bad properties");
      for (const auto& [k, v] : *p->as_object()) {
        const auto x = value(v, depth + 1);
        if (!x) return std::nullopt;
        names.push_back(k);
        values.push_back(*x);
      }
    }
    std::set<std::string> required;
    if (const auto* q = s.find("required"); q && q->as_array())
      for (const auto& v : *q->as_array())
        if (v.as_string()) {
          if (std::find(names.begin(), names.end(), *v.as_string()) == names.end())
            return fail("required property " + *v.as_string() + " is not declared");
          required.insert(*v.as_string());
        }
    // Extra members: keys not declared, by pattern or by additionalProperties.
    Rx declared = t_.nothing();
    for (const auto& n : names) {
      std::string key;
      json::write_string(n, key);
      declared = t_.alt(declared, t_.literal(key));
    }
    std::vector<std::pair<Rx, Symbol>> extras;  // key, value
    Rx taken = declared;
    if (const auto* pp = s.find("patternProperties")) {
      if (!pp->as_object()) return fail("bad patternProperties");
      for (const auto& [pat, v] : *pp->as_object()) {
        const auto p = pattern(pat);
        if (!p) return std::nullopt;
        const Rx key = t_.both(quoted(*p), t_.negate(taken));
        const auto x = value(v, depth + 1);
        if (!x) return std::nullopt;
        extras.emplace_back(key, *x);
        taken = t_.alt(taken, quoted(*p));
      }
    }
    const json::Value* additional = s.find("additionalProperties");
    if (!additional || !(additional->is_bool() && !*additional->as_bool())) {
      const auto x = additional ? value(*additional, depth + 1) : any_value();
      if (!x) return std::nullopt;
      extras.emplace_back(t_.both(any_string(), t_.negate(taken)), *x);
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
    auto comma = [&]() {
      std::vector<Symbol> seq;
      ws(seq);
      seq.push_back(lit(","));
      ws(seq);
      const uint32_t r = b_.rule();
      b_.add(r, std::move(seq));
      return static_cast<Symbol>(r);
    };
    const Symbol sep = comma();
    // One extra member (any of them), and the tail of extras after at least one member.
    std::optional<Symbol> extra_tail, extra_first;
    {
      const uint32_t tail = b_.rule();
      b_.add(tail, {});
      if (!extras.empty()) {
        const uint32_t one = b_.rule();
        for (const auto& [k, v] : extras) b_.add(one, {member(b_.terminal(k), v)});
        b_.add(tail, {static_cast<Symbol>(tail), sep, static_cast<Symbol>(one)});
        const uint32_t first = b_.rule();
        b_.add(first, {});
        b_.add(first, {static_cast<Symbol>(one), static_cast<Symbol>(tail)});
        extra_first = static_cast<Symbol>(first);
      } else {
        extra_first = static_cast<Symbol>(tail);
      }
      extra_tail = static_cast<Symbol>(tail);
    }
    // Members in declared order, optional ones skippable: rest(i) after something was
    // written, first(i) before anything was.
    Symbol rest = *extra_tail, first = *extra_first;
    for (size_t i = names.size(); i-- > 0;) {
      std::string key;
      json::write_string(names[i], key);
      const Symbol m = member(lit(key), values[i]);
      const uint32_t nr = b_.rule(), nf = b_.rule();
      b_.add(nr, {sep, m, rest});
      b_.add(nf, {m, rest});
      if (!required.contains(names[i])) {
        b_.add(nr, {rest});
        b_.add(nf, {first});
      }
      rest = static_cast<Symbol>(nr);
      first = static_cast<Symbol>(nf);
    }
    const uint32_t r = b_.rule();
    std::vector<Symbol> seq{lit("{")};
    ws(seq);
    seq.push_back(first);
    ws(seq);
    seq.push_back(lit("}"));
    b_.add(r, std::move(seq));
    return static_cast<Symbol>(r);
  }

  std::optional<Symbol> array(const json::Object& s, int depth) {
    std::vector<Symbol> prefix;
    if (const auto* p = s.find("prefixItems")) {
      if (!p->as_array()) return fail("bad prefixItems");
      for (const auto& v : *p->as_array()) {
        const auto x = value(v, depth + 1);
        if (!x) return std::nullopt;
        prefix.push_back(*x);
      }
    }
    std::optional<Symbol> item;
    bool closed = false;
    if (const auto* it = s.find("items"); it && it->is_bool() && !*it->as_bool()) closed = true;
    else {
      item = it ? value(*it, depth + 1) : any_value();
      if (!item) return std::nullopt;
    }
    uint32_t min = 0;
    std::optional<uint32_t> max;
    if (const auto* v = s.find("minItems")) {
      const auto n = v->as_u64();
      if (!n || *n > kMaxCount) return fail("bad minItems");
      min = static_cast<uint32_t>(*n);
    }
    if (const auto* v = s.find("maxItems")) {
      const auto n = v->as_u64();
      if (!n) return fail("bad maxItems");
      if (*n <= kMaxCount) max = static_cast<uint32_t>(*n);
      else if (closed || prefix.size() > kMaxCount) return fail("bad maxItems");
      else return fail("maxItems too large");
    }
    if (closed) max = std::min<uint32_t>(max.value_or(static_cast<uint32_t>(prefix.size())), static_cast<uint32_t>(prefix.size()));
    if (max && *max < min) return fail("minItems above maxItems");
    std::vector<Symbol> sep_seq;
    ws(sep_seq);
    sep_seq.push_back(lit(","));
    ws(sep_seq);
    const uint32_t sep = b_.rule();
    b_.add(sep, std::move(sep_seq));
    auto at = [&](uint32_t k) { return k < prefix.size() ? prefix[k] : *item; };
    // Elements from position k on; the first has no comma before it.
    std::function<Symbol(uint32_t)> from = [&](uint32_t k) -> Symbol {
      if (max && k >= *max) return b_.empty_rule();
      if (!max && k >= prefix.size() && k >= min) {
        const uint32_t tail = b_.rule();  // (, item)*  or, at 0, (item (, item)*)?
        b_.add(tail, {});
        b_.add(tail, {static_cast<Symbol>(tail), static_cast<Symbol>(sep), *item});
        if (k > 0) return static_cast<Symbol>(tail);
        const uint32_t first = b_.rule();
        b_.add(first, {});
        b_.add(first, {*item, static_cast<Symbol>(tail)});
        return static_cast<Symbol>(first);
      }
      const uint32_t r = b_.rule();
      const Symbol next = from(k + 1);
      if (k == 0) b_.add(r, {at(k), next});
      else b_.add(r, {static_cast<Symbol>(sep), at(k), next});
      if (k >= min) b_.add(r, {});
      return static_cast<Symbol>(r);
    };
    const uint32_t r = b_.rule();
    std::vector<Symbol> seq{lit("[")};
    ws(seq);
    seq.push_back(from(0));
    ws(seq);
    seq.push_back(lit("]"));
    b_.add(r, std::move(seq));
    return static_cast<Symbol>(r);
  }

  Builder& b_;
  RegexTable& t_;
  const json::Value& root_;
  JsonOptions options_;
  std::optional<Symbol> any_;
  std::map<std::string, Symbol> refs_;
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
