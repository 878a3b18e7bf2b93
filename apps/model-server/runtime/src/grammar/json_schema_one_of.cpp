// "oneOf": branches that no value can meet two of compile as alternatives; branches that may
// overlap become each the branch less the others it may overlap.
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

SchemaCompiler::Shape SchemaCompiler::shape(const Conjunction& c, int depth) {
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

// Whether no value can satisfy two branches of "oneOf" (with the rest of the list):
// their types differ, one lists values the other refuses, or they are objects whose
// required member takes listed values the other refuses (a tag).
bool SchemaCompiler::disjoint(const Conjunction& c, const json::Array& branches, const json::Object* owner, int depth,
                              std::vector<std::pair<size_t, size_t>>* overlapping) {
  // Whether a value meets a branch is asked of the branch alone: the owner's own "oneOf"
  // would refuse every value that two branches take, and make them look apart.
  auto distributed = c.distributed;
  distributed.insert(owner);
  const Weighing weighing(weighing_, &distributed);
  const auto rest = values_of(c);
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
bool SchemaCompiler::nothing_in_both(const std::vector<const json::Value*>& a, const std::vector<const json::Value*>& b,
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

// A "oneOf" whose branches may overlap, as branches that cannot: each branch less the
// others it may overlap. A branch that lists its values ("enum"/"const") keeps those no
// other branch takes; any other branch excludes the listed values of the others it takes
// too ("not" of them) and meets one of the ways each other unlisted branch fails (its
// complement). Where a complement cannot be written: nullopt.
std::optional<std::vector<std::vector<const json::Value*>>> SchemaCompiler::cut_overlaps(const Conjunction& c,
    const json::Array& branches, const json::Object* owner, int depth) {
  std::vector<std::pair<size_t, size_t>> overlapping;
  if (disjoint(c, branches, owner, depth, &overlapping)) return std::nullopt;
  auto distributed = c.distributed;
  distributed.insert(owner);
  const Weighing weighing(weighing_, &distributed);
  const auto rest = values_of(c);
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

}  // namespace fw::runtime::grammar::schema
