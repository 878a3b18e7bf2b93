// "unevaluatedProperties" and "unevaluatedItems": what the schemas applied in place to the same
// instance evaluate, for a member list whose alternatives are all chosen.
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

// Whether a schema holds for every instance that meets the member list: it is one of the
// list, or asserts only through "$ref"/"allOf" targets that hold.
bool SchemaCompiler::holds(const json::Value& y, const Conjunction& c, int depth) {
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

SchemaCompiler::Scope SchemaCompiler::scope(const json::Object* owner, const Conjunction& c, bool object) {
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
bool SchemaCompiler::evaluates_under_unevaluated(const Conjunction& c, const json::Object* any) {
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

}  // namespace fw::runtime::grammar::schema
