// Objects: the members the list names (with "required" and the member counts), and for the
// others "patternProperties", "additionalProperties", "propertyNames" and
// "unevaluatedProperties".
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

std::optional<Symbol> SchemaCompiler::object(const Conjunction& c, int depth) {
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
  const Symbol sep = separator(",");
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

}  // namespace fw::runtime::grammar::schema
