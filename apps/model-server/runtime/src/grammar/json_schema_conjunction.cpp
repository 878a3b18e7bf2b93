// Member lists: a schema, its "allOf" members and its references' targets gathered into one
// list whose every keyword holds; "anyOf" distributes the rest of the list into each branch,
// "not" is a complement or an exclusion, "enum"/"const" values are kept only when they validate
// against the whole list, and each type the list allows gets its own rule.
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

// Adds the schema and, through "allOf" and "$ref", everything it requires.
bool SchemaCompiler::gather(const json::Value& schema, Conjunction& c, std::set<const json::Object*>& expanding,
                            int depth) {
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

// {"anyOf": [{"properties": {name: false}}, {"required": [name, ...]} or {"required":
// [name], "$ref": the dependent schema}]}, made once per dependency (the member lists
// hold it by address).
const json::Value* SchemaCompiler::dependency(const json::Object* owner, const char* key, const std::string& name,
                                              const json::Value& dep) {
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
const json::Value* SchemaCompiler::condition(const json::Object* owner, const json::Value& cond) {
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
bool SchemaCompiler::plain_negation(const json::Value& n) {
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

const json::Value* SchemaCompiler::negated(const json::Object* owner, const json::Value& n) {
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

// The ways a schema can fail, as schemas whose union is its complement; nullopt where the
// engine cannot write one. Known for types, listed values, required members, the members'
// own schemas (these only of objects: a non-object meets them), "$ref" and "allOf" (one of
// the parts fails) and "anyOf" (every branch fails). `within`: the only member names the
// value can have, where the caller knows them (a closed object); then an undeclared member
// ("additionalProperties") can fail too: one of those names outside "properties" present,
// with a value its schema refuses.
std::optional<std::vector<json::Value>> SchemaCompiler::complement(const json::Value& schema, int depth,
    const std::set<std::string>* within) {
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

std::optional<Conjunction> SchemaCompiler::conjunction(const std::vector<const json::Value*>& schemas,
                                                       std::set<const json::Object*> distributed, int depth) {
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

std::optional<Symbol> SchemaCompiler::compile(const std::vector<const json::Value*>& schemas,
                                              std::set<const json::Object*> distributed, int depth) {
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

// Objects the compiler made stand after the schema's own, in the order they were made.
void SchemaCompiler::index_made(const json::Value& v, const std::string& path) {
  index_objects();
  if (const auto* x = v.as_object()) {
    holders_.emplace(x, std::make_pair(&v, holders_.size()));
    paths_.emplace(x, path);
    for (const auto& [k, m] : *x) index_made(m, path);
  } else if (const auto* a = v.as_array()) {
    for (const auto& m : *a) index_made(m, path);
  }
}

void SchemaCompiler::index_objects() {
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

std::optional<Symbol> SchemaCompiler::members(const Conjunction& c, int depth) {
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
std::optional<std::vector<const json::Value*>> SchemaCompiler::listed_values(const Conjunction& c, bool& bad) {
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

std::optional<uint32_t> SchemaCompiler::type_mask(const json::Value& t) {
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
bool SchemaCompiler::negation(const json::Value& n, uint32_t& types, std::vector<const json::Value*>& excluded) {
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

// `inner` between two delimiters, with blanks inside them: an array's "[" and "]", an
// object's "{" and "}".
Symbol SchemaCompiler::enclosed(std::string_view open, Symbol inner, std::string_view close) {
  const uint32_t r = b_.rule();
  std::vector<Symbol> seq{lit(open)};
  ws(seq);
  seq.push_back(inner);
  ws(seq);
  seq.push_back(lit(close));
  b_.add(r, std::move(seq));
  return static_cast<Symbol>(r);
}

// Optional whitespace between two tokens: bounded, so that a drifting model comes back.
void SchemaCompiler::ws(std::vector<Symbol>& seq) {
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

Symbol SchemaCompiler::separator(std::string_view text) {
  std::vector<Symbol> seq;
  ws(seq);
  seq.push_back(lit(text));
  ws(seq);
  const uint32_t rule = b_.rule();
  b_.add(rule, std::move(seq));
  return static_cast<Symbol>(rule);
}

}  // namespace fw::runtime::grammar::schema
