// Arrays: "prefixItems" and "items", the item counts, "contains" with its counts,
// "unevaluatedItems", and distinct items over finite sets of values.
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

std::optional<Symbol> SchemaCompiler::array(const Conjunction& c, int depth) {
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
  const Symbol sep = separator(",");
  if (unique && max.value_or(2) > 1) {
    if (counting) return fail("unsupported keyword \"uniqueItems\" beside \"contains\"");
    return distinct_items(c, prefix_length, min, max, sep, depth);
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
          else b_.add(r, {sep, *here, *rest});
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
      b_.add(tail, {static_cast<Symbol>(tail), sep, *item});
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
    else b_.add(r, {sep, *here, *next});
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
std::vector<const json::Value*> SchemaCompiler::item_schemas(const Conjunction& c, size_t k) {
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
bool SchemaCompiler::finite_candidates(const std::vector<const json::Value*>& schemas,
                                       const std::set<const json::Object*>& distributed, int depth,
                                       std::vector<const json::Value*>& out) {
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
std::optional<Symbol> SchemaCompiler::distinct_items(const Conjunction& c, size_t prefix_length, uint32_t min,
                                                     std::optional<uint32_t> max, Symbol sep, int depth) {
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

}  // namespace fw::runtime::grammar::schema
