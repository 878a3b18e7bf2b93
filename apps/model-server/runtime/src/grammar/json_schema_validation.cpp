// Validation of a value against a schema, as the compiler needs it: "enum" and "const" values
// are kept only when they validate against the whole member list, and "oneOf" branches are
// told apart by values. References are resolved as RFC 3986 and the draft's anchors say.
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

// Judges one JSON value against one schema and finds the targets of references inside the
// document. valid() goes through the schema's keywords and returns at the first that fails,
// handing object and array keywords to object_valid() and array_valid(), and asking evaluated()
// what is left for the unevaluated keywords. For references, index_anchors() walks the document
// once and records resources, anchors and base addresses; resolve() then joins a reference to its
// base with join_uri() and looks the result up in those maps. The maps hold pointers into root_,
// so the document has to stay unchanged and in place.
SchemaCompiler::Uri SchemaCompiler::parse_uri(std::string_view s) {
  Uri u;
  // A colon marks a scheme only if a letter starts the text and no "/", "?" or "#" comes before
  // the colon. "a/b:c" is therefore all path.
  if (const size_t colon = s.find(':'); colon != std::string_view::npos && colon > 0 &&
                                        std::isalpha(static_cast<unsigned char>(s[0])) &&
                                        s.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    u.scheme = s.substr(0, colon), u.has_scheme = true;
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // find_first_of() gives npos when neither character follows, and the minimum turns that into
    // the end of the text.
    const size_t end = std::min(s.find_first_of("/?"), s.size());
    u.authority = s.substr(0, end), u.has_authority = true;
    s.remove_prefix(end);
  }
  const size_t q = s.find('?');
  u.path = s.substr(0, q);
  // The flag keeps an empty query apart from none, so "a?" is put together again with its question
  // mark.
  if (q != std::string_view::npos) u.query = s.substr(q + 1), u.has_query = true;
  return u;
}

// Resolves "." and ".." segments by moving the path piece by piece from `in` to `out`. "/a/b/../c"
// first gives "/a/b", the ".." takes off "/b", and the rest makes "/a/c".
std::string SchemaCompiler::remove_dots(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.erase(0, 3);
    else if (in.starts_with("./")) in.erase(0, 2);
    else if (in.starts_with("/./")) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t last = out.rfind('/');
      // A ".." with nothing left to take off empties `out`, so a path can't climb above its root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") in.clear();
    else {
      // Moves one segment with its leading slash and stops before the next one, which keeps the
      // following piece in the shape the tests above expect.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Resolves ref against base and returns the address without its fragment, which goes out
// separately. The returned text is the key of resources_, so registering and looking up must both
// go through here to agree.
std::string SchemaCompiler::join_uri(const std::string& base, std::string_view ref, std::string& fragment,
                                     bool& has_fragment) {
  const size_t hash = ref.find('#');
  has_fragment = hash != std::string_view::npos;
  fragment = has_fragment ? std::string(ref.substr(hash + 1)) : std::string();
  const Uri r = parse_uri(ref.substr(0, hash)), b = parse_uri(base);
  Uri t;
  if (r.has_scheme) {
    // A reference with its own scheme stands alone and takes nothing from the base.
    t = r, t.path = remove_dots(r.path);
  } else {
    if (r.has_authority) {
      t.authority = r.authority, t.has_authority = true, t.path = remove_dots(r.path), t.query = r.query, t.has_query = r.has_query;
    } else {
      if (r.path.empty()) {
        // An empty path keeps the base's path and, unless ref brings its own, its query. A bare
        // "#name" thus gives the base address again and stays within the same resource.
        t.path = b.path, t.query = r.has_query ? r.query : b.query, t.has_query = r.has_query || b.has_query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dots(r.path);
        } else {
          const size_t last = b.path.rfind('/');
          // A relative path replaces what follows the last slash of the base: "c" against "/a/b"
          // gives "/a/c". A base with an authority but no path gets a slash first, or the two
          // would run together.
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

// Decodes byte by byte, so a multi-byte UTF-8 character comes out whole once all its escapes are
// read. A percent sign without two hex digits after it is copied as it is.
std::string SchemaCompiler::percent_decoded(const std::string& s) {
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
void SchemaCompiler::index_anchors() {
  if (anchors_indexed_) return;
  // One walk is enough for the life of the object; resolve() calls this on every lookup and
  // returns here at once afterwards.
  anchors_indexed_ = true;
  bool draft4 = false;
  if (const auto* o = root_.as_object())
    if (const auto* v = o->find("$schema"); v && v->as_string())
      draft4 = v->as_string()->find("draft-04") != std::string::npos || v->as_string()->find("draft-03") != std::string::npos;
  // Carries the base address down the tree. An object's own identifier changes the base for itself
  // and everything below it, but not for its siblings.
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
      // An identifier that is only a fragment names an anchor in the current resource and leaves
      // the base as it was.
      if (text.starts_with('#')) {
        if (text.size() > 1) anchors_.emplace(std::make_pair(base, percent_decoded(text.substr(1))), &v);
        continue;
      }
      if (std::string_view(key) == "id" && !draft4) continue;  // an annotation after draft 4
      std::string fragment;
      bool has_fragment = false;
      // Joined to the parent's base and not to `base`, so the address is relative to the enclosing
      // resource.
      base = join_uri(parent, text, fragment, has_fragment);
      if (!root) embedded_ = true;
      if (has_fragment && !fragment.empty()) anchors_.emplace(std::make_pair(base, percent_decoded(fragment)), &v);
    }
    if (root) root_base_ = base;
    // The root is registered even with an empty address, which is how a reference without any base
    // finds it. emplace() keeps the first entry if two schemas claim the same address.
    if (root || base != parent) resources_.emplace(base, &v);
    bases_.emplace(o, base);
    for (const auto* key : {"$anchor", "$dynamicAnchor"})
      if (const auto* name = o->find(key); name && name->as_string()) anchors_.emplace(std::make_pair(base, *name->as_string()), &v);
    // These four hold plain data; something in them that looks like an identifier must not become
    // a resource or an anchor.
    for (const auto& [k, x] : *o)
      if (k != "enum" && k != "const" && k != "examples" && k != "default") walk(x, base, false);
  };
  walk(root_, "", true);
}

// A reference inside the schema: an address resolved against `base` names a resource of
// the document (none other is fetched), and its fragment a JSON pointer from that
// resource ("~1" for "/", "~0" for "~", percent escapes) or a plain-name anchor.
const json::Value* SchemaCompiler::resolve(const std::string& ref, const std::string& base) {
  index_anchors();
  std::string fragment;
  bool has_fragment = false;
  const std::string address = join_uri(base, ref, fragment, has_fragment);
  const auto resource = resources_.find(address);
  // An address outside the document gives null, as does any later step that finds no target.
  if (resource == resources_.end()) return nullptr;
  const std::string path = percent_decoded(fragment);
  const json::Value* at = resource->second;
  if (path.empty()) return at;
  // Anchors are looked up together with the address, so the same name can be used in several
  // resources.
  if (path[0] != '/') {
    const auto it = anchors_.find(std::make_pair(address, path));
    return it == anchors_.end() ? nullptr : it->second;
  }
  size_t from = 1;
  while (true) {
    const size_t end = path.find('/', from);
    std::string token = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // "~1" has to be replaced before "~0". In the other order "~01" would turn into "~1" and then
    // wrongly into "/", where it stands for the key "~1".
    for (size_t k; (k = token.find("~1")) != std::string::npos;) token.replace(k, 2, "/");
    for (size_t k; (k = token.find("~0")) != std::string::npos;) token.replace(k, 2, "~");
    if (const auto* o = at->as_object()) {
      at = o->find(token);
    } else if (const auto* a = at->as_array()) {
      // Only plain digits index an array; anything else, including an empty token, leads nowhere.
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      const size_t i = std::stoul(token);
      at = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      return nullptr;
    }
    // Stops at the last token or at the first step that finds nothing, so `at` isn't null when the
    // loop goes round again.
    if (!at || end == std::string::npos) return at;
    from = end + 1;
  }
}

// Whether the instance satisfies the schema; unsupported keywords were refused before.
// `listed`: the schema's own "enum"/"const" were already applied (a value taken from them).
bool SchemaCompiler::valid(const json::Value& v, const json::Value& schema, int depth, bool listed) {
  // Ends the recursion for schemas that refer to themselves; a value nested beyond this depth
  // counts as not matching.
  if (depth > 64) return false;
  if (schema.is_bool()) return *schema.as_bool();
  const auto* o = schema.as_object();
  if (!o) return false;
  const uint32_t vt = value_type(v);
  for (const auto& [k, x] : *o) {
    if (k == "type") {
      // The listed names are united into one mask. An unknown name adds no bit, so a list made up
      // only of those accepts nothing.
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
      // Keywords beside a reference still count, because the loop goes on to them once the target
      // has accepted the value.
      const auto* target = referenced(o, k, x);
      if (!target || !valid(v, *target, depth + 1)) return false;
    } else if (k == "if") {
      // Without the branch that applies, the condition places no demand on the value.
      const auto* branch = o->find(valid(v, x, depth + 1) ? "then" : "else");
      if (branch && !valid(v, *branch, depth + 1)) return false;
    } else if ((k == "anyOf" || k == "oneOf") && weighing_ && weighing_->contains(o)) {
      continue;  // alternatives distributed (or being weighed against each other)
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      if (!x.as_array()) return false;
      size_t n = 0;
      // Counts the branches that hold, one count serving all three keywords: allOf needs all of
      // them, anyOf at least one, oneOf exactly one.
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
        // Uses the same pattern() translation as the grammar, so a listed value and a generated
        // text are judged alike.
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
          // The magnitude is taken as -(i + 1) + 1 because negating the smallest 64-bit integer
          // directly would overflow. For -128 this gives 127 + 1 = 128.
          if (const auto i = v.as_i64(); i && *i < 0 && static_cast<uint64_t>(-(*i + 1)) + 1 > limit->second) return false;
        } else if (const double d = *v.as_f64(); d > static_cast<double>(limit->first) || -d > static_cast<double>(limit->second)) {
          return false;
        }
      }
    } else if (vt & kNumber && x.is_number() &&
               (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum" || k == "multipleOf")) {
      const double d = *v.as_f64(), b = *x.as_f64();
      // Looks up the boolean form of the exclusive keywords, which makes the bound beside it
      // strict. As a number, the same keyword is checked on its own below.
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
        // The tolerance takes up rounding: 0.3 / 0.1 comes out slightly below 3 and still counts
        // as a multiple. It grows with the quotient, and a quotient that isn't finite, as after
        // division by zero, fails.
        if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9 * std::max(1.0, std::fabs(q))) return false;
      }
    } else if (vt & kObject && (k == "dependencies" || k == "dependentRequired" || k == "dependentSchemas")) {
      if (!x.as_object()) return false;
      for (const auto& [name, dep] : *x.as_object()) {
        if (!v.as_object()->contains(name)) continue;
        // A list names members that must be there as well; anything else is a schema for the whole
        // object. Neither applies while the naming member is absent.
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
      // Passing true keeps this schema's own unevaluated keyword from counting as having evaluated
      // everything, which would leave nothing to check.
      evaluated(v, schema, depth, e, true);
      if (e.all) continue;
      if (const auto* members = v.as_object()) {
        for (const auto& [name, m] : *members)
          if (!e.names.contains(name) && !valid(m, x, depth + 1)) return false;
      } else {
        const auto& items = *v.as_array();
        // Items before the prefix are covered by position, and items matched by "contains" are
        // covered one by one.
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

// Adds to `e` the members or items that this schema and those applied in place have covered. It
// doesn't check that the covering schemas accept them; that is left to valid(). `top` is true only
// for the schema whose unevaluated keyword is being judged.
void SchemaCompiler::evaluated(const json::Value& v, const json::Value& schema, int depth, Evaluated& e, bool top) {
  const auto* o = schema.as_object();
  // Once everything is covered, further schemas can't add anything.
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
      // Whatever "properties" and patterns miss falls to this keyword, so nothing is left over,
      // whatever its schema says.
      e.all = true;
    } else if (!object && (k == "prefixItems" || k == "items") && x.as_array()) {
      e.prefix = std::max(e.prefix, x.as_array()->size());
    } else if (!object && (k == "items" || (k == "additionalItems" && rest_of(o) == &x) || (!top && k == "unevaluatedItems"))) {
      e.all = true;
    } else if (!object && k == "contains" && v.as_array() && contains_evaluates()) {
      // Only the items that match count as covered, recorded by index because they needn't be
      // adjacent.
      for (size_t i = 0; i < v.as_array()->size(); ++i)
        if (valid((*v.as_array())[i], x, depth + 1)) e.items.insert(i);
    } else if (k == "allOf" && x.as_array()) {
      for (const auto& s : *x.as_array()) evaluated(v, s, depth + 1, e);
    } else if ((k == "anyOf" || k == "oneOf") && x.as_array()) {
      // A branch contributes only if the value meets it; a failed one covers nothing. "allOf"
      // needs no such test, since the value has to meet all its members anyway.
      for (const auto& s : *x.as_array())
        if (valid(v, s, depth + 1)) evaluated(v, s, depth + 1, e);
    } else if (is_reference(k)) {
      if (const auto* target = referenced(o, k, x)) evaluated(v, *target, depth + 1, e);
    } else if (k == "if") {
      if (valid(v, x, depth + 1)) {
        // A condition that holds covers members itself, besides its "then". One that fails covers
        // nothing, and only "else" is followed.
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

// Checks a single keyword k with value x; `o` is the schema around it, needed where the result
// depends on keywords beside it.
bool SchemaCompiler::object_valid(const std::string& k, const json::Value& x, const json::Object& v,
                                  const json::Object& o, int depth) {
  if (k == "required") {
    if (x.as_array())
      for (const auto& r : *x.as_array())
        if (r.as_string() && !v.contains(*r.as_string())) return false;
  } else if (k == "propertyNames") {
    for (const auto& [name, m] : v) {
      (void)m;
      // Names are wrapped as string values so that the ordinary string keywords can judge them.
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
      // With "properties" holding a and a pattern ^x, the members a and xy are matched and b is
      // not, so only b is put to "additionalProperties".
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

bool SchemaCompiler::array_valid(const std::string& k, const json::Value& x, const json::Array& v,
                                 const json::Object& o, int depth) {
  if (k == "minItems" || k == "maxItems") {
    const auto n = x.as_u64();
    if (!n || (k == "minItems" ? v.size() < *n : v.size() > *n)) return false;
  } else if ((k == "prefixItems" || k == "items") && x.as_array()) {
    // Stops at the shorter of the two: missing items are no error here, and items past the prefix
    // belong to the rest schema.
    for (size_t i = 0; i < v.size() && i < x.as_array()->size(); ++i)
      if (!valid(v[i], (*x.as_array())[i], depth + 1)) return false;
  } else if (k == "items" || k == "additionalItems") {
    // Only the keyword that rest_of() picks governs the remaining items; the other has no effect.
    if (rest_of(&o) != &x) return true;
    const auto* prefix = prefix_of(&o);
    for (size_t i = prefix ? prefix->size() : 0; i < v.size(); ++i)
      if (!valid(v[i], x, depth + 1)) return false;
  } else if (k == "contains") {
    size_t n = 0;
    // Counts all matches without stopping early, because the upper limit needs the full number.
    for (const auto& item : v) n += valid(item, x, depth + 1);
    const auto* lo = o.find("minContains");
    const auto* hi = o.find("maxContains");
    // Without minContains at least one match is needed, so an empty array fails; minContains 0
    // lets it pass.
    if (n < (lo && lo->as_u64() ? *lo->as_u64() : 1)) return false;
    if (hi && hi->as_u64() && n > *hi->as_u64()) return false;
  } else if (k == "uniqueItems" && x.is_bool() && *x.as_bool()) {
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = i + 1; j < v.size(); ++j)
        if (same(v[i], v[j])) return false;
  }
  return true;
}

}  // namespace fw::runtime::grammar::schema
