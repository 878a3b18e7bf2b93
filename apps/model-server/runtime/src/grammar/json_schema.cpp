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
#include "grammar/json_schema_internal.h"
#include "json/writer.h"

namespace fw::runtime::grammar {

namespace schema {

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

const std::set<std::string>& refused_keywords() {
  static const std::set<std::string> k{};
  return k;
}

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

std::optional<Symbol> SchemaCompiler::top() {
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

// The rules that derive some text, by a worklist: a production becomes productive when its
// last unproductive rule symbol does. Rules in `assumed` count as productive.
std::vector<bool> SchemaCompiler::productive_rules(const std::vector<uint32_t>& assumed) {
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
bool SchemaCompiler::prune(size_t first, Symbol top) {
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

}  // namespace schema

bool compile_json_schema(Builder& b, const json::Value& schema, const JsonOptions& options, Symbol& out,
                         std::string& error) {
  schema::SchemaCompiler c(b, schema, options);
  const auto s = c.top();
  if (!s) return (error = c.error.empty() ? "unsupported schema" : c.error), false;
  out = *s;
  return true;
}

}  // namespace fw::runtime::grammar
