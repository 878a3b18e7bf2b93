// Evaluating a chat template: scopes, statements (for with its loop variable, set with
// namespace attributes, macros), expressions, and the filters, tests and string/dict methods
// chat templates use.
#include "text/chat_template_evaluator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <cstring>
#include <variant>

#include "base/utf8.h"

namespace fw::runtime::chat_template {
namespace {

// Walks a parsed template tree and appends the rendered text to an output string. render hands
// each node to exec, which runs statements, goes back to render for nested bodies and calls eval
// for expressions; eval passes the larger kinds on to binary, test, filter, call, index and slice.
// They share scopes_, a stack of name maps searched from the innermost outwards, so whatever
// pushes a scope has to pop it before the next statement runs. Lists and mappings sit behind
// shared pointers, so copies of a Value see each other's changes. Failures are thrown through
// error.
class Renderer {
 public:
  // The global scope has to exist before define, which writes to scopes_.front(). Context entries
  // go in first, so a context key named like a builtin, such as "range", is replaced by the
  // builtin.
  explicit Renderer(const fw::json::Object& ctx) {
    scopes_.emplace_back();
    for (const auto& m : ctx) scopes_.back()[m.key] = from_json(m.value);
    define("raise_exception", [](std::vector<Value>& a, auto&) -> Value {
      error(a.empty() ? "raise_exception" : to_string(a[0]));
    });
    // One argument is the stop, two are start and stop, and a third is the step. The sign of the
    // step picks the loop test, so range(3, 0, -1) gives 3, 2, 1. The stop is excluded, and a zero
    // step is refused because the loop would not advance.
    define("range", [](std::vector<Value>& a, auto&) -> Value {
      int64_t start = 0, stop = 0, step = 1;
      if (a.size() == 1) stop = static_cast<int64_t>(a[0].num());
      else if (a.size() >= 2) start = static_cast<int64_t>(a[0].num()), stop = static_cast<int64_t>(a[1].num());
      if (a.size() >= 3) step = static_cast<int64_t>(a[2].num());
      if (step == 0) error("range step is zero");
      Array out;
      for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.emplace_back(i);
      return make_array(std::move(out));
    });
    // Builds a mapping from the keyword arguments alone. Because it is held by a shared pointer,
    // an attribute set inside a loop body changes the same object the outer scope holds, which is
    // how a template carries a value out of a loop.
    define("namespace", [](std::vector<Value>&, std::vector<std::pair<std::string, Value>>& kw) -> Value {
      auto o = std::make_shared<Object>();
      for (auto& [k, v] : kw) o->set(k, v);
      return Value(o);
    });
  }

  void render(const Body& b, std::string& out) {
    for (const auto& n : b) exec(*n, out);
  }

 private:
  void define(const std::string& name, Builtin f) { scopes_.front()[name] = Value(std::make_shared<Builtin>(std::move(f))); }

  // Searches from the innermost scope outwards, so a loop target hides a global of the same name.
  // A name found nowhere gives an undefined Value instead of an error, which the "defined" test
  // and the "default" filter rely on.
  Value lookup(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return Value();
  }

  void exec(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Text: out += n.text; break;
      case Node::Output: out += to_string(eval(*n.expr)); break;
      // A branch without a condition is the else. The chosen body runs in the current scope, with
      // none pushed, so a name set inside an if is still visible after it.
      case Node::If:
        for (const auto& [cond, body] : n.branches) {
          if (!cond || truthy(eval(*cond))) {
            render(body, out);
            break;
          }
        }
        break;
      case Node::For: exec_for(n, out); break;
      case Node::Set: assign(n, eval(*n.expr)); break;
      // The body is rendered into a string of its own, so its text reaches the assigned name and
      // not the output.
      case Node::SetBlock: {
        std::string s;
        render(n.body, s);
        assign(n, Value(s));
        break;
      }
      // A macro is stored as a Builtin in the current scope, so calls to it take the same path as
      // calls to range. The closure keeps a pointer to the body inside the syntax tree, so the
      // tree must outlive the renderer's scopes.
      case Node::MacroDef: {
        auto body = &n.body;
        auto params = n.params;
        scopes_.back()[n.text] = Value(std::make_shared<Builtin>(
            [this, body, params](std::vector<Value>& a, std::vector<std::pair<std::string, Value>>& kw) -> Value {
              std::map<std::string, Value> scope;
              // Arguments bind by position first, then to the parameter's default, else to
              // undefined. Defaults are evaluated at each call and before the scopes are swapped,
              // so they read the caller's names. Keyword arguments are written last and win over
              // both.
              for (size_t i = 0; i < params.size(); ++i) {
                Value v;
                if (i < a.size()) v = a[i];
                else if (params[i].second) v = eval(*params[i].second);
                scope[params[i].first] = v;
              }
              for (auto& [k, v] : kw) scope[k] = v;
              // A macro sees the template's globals and its own arguments.
              std::vector<std::map<std::string, Value>> saved;
              saved.swap(scopes_);
              // The global scope is copied, so a set inside the macro leaves the caller's globals
              // alone, while a change to a namespace object still shows outside because the copy
              // shares it.
              scopes_.push_back(saved.front());
              scopes_.push_back(std::move(scope));
              std::string s;
              // The caller's stack is held in saved while the body runs, so it has to be swapped
              // back on the throwing path as well as the normal one.
              try {
                render(*body, s);
              } catch (...) {
                scopes_.swap(saved);
                throw;
              }
              scopes_.swap(saved);
              return Value(s);
            }));
        break;
      }
    }
  }

  // Handles the three forms of set: an attribute of an existing mapping, a single name, and
  // unpacking. Plain names go to the innermost scope, so a set in a loop body disappears when that
  // iteration's scope is popped.
  void assign(const Node& n, Value v) {
    if (n.attr_target) {
      // The lookup returns a copy of the Value, but the copy points to the same mapping, so the
      // set below reaches the original. An unknown name is undefined, has no mapping and ends in
      // the error.
      Value ns = lookup(n.targets[0]);
      auto* o = ns.obj();
      if (!o) error("cannot set an attribute of " + n.targets[0]);
      (*o)->set(n.targets[1], std::move(v));
      return;
    }
    if (n.targets.size() == 1) {
      scopes_.back()[n.targets[0]] = std::move(v);
      return;
    }
    // Unpacking needs a list with exactly as many items as there are targets; the length is
    // checked before the first name is written, so a mismatch assigns nothing.
    auto* a = v.arr();
    if (!a || (*a)->size() != n.targets.size()) error("cannot unpack value in set");
    for (size_t i = 0; i < n.targets.size(); ++i) scopes_.back()[n.targets[i]] = (**a)[i];
  }

  // Turns a value into a separate list of items: a mapping gives its keys, a string its code
  // points. Undefined and none count as empty, so a loop over a missing variable takes its else
  // body; other kinds, such as numbers, are an error. Since lists are copied, an append in a loop
  // body does not lengthen the running loop.
  Array iterate(const Value& v) {
    if (auto* a = v.arr()) return **a;
    if (auto* o = v.obj()) {
      Array keys;
      for (const auto& [k, val] : (*o)->items) keys.emplace_back(k);
      return keys;
    }
    if (auto* s = v.str()) {
      Array chars;
      for (auto& c : code_points(*s)) chars.emplace_back(c);
      return chars;
    }
    if (v.undefined() || v.none()) return {};
    error("value is not iterable");
  }

  void exec_for(const Node& n, std::string& out) {
    Array items = iterate(eval(*n.expr));
    auto bind = [&](std::map<std::string, Value>& scope, const Value& item) {
      if (n.targets.size() == 1) {
        scope[n.targets[0]] = item;
        return;
      }
      auto* a = item.arr();
      if (!a || (*a)->size() != n.targets.size()) error("cannot unpack loop item");
      for (size_t i = 0; i < n.targets.size(); ++i) scope[n.targets[i]] = (**a)[i];
    };
    // The filter runs over all items before the first iteration, so the loop variable counts kept
    // items only: four items with two kept give a length of 2. Each test gets a scope of its own
    // with just the targets bound, so "loop" there still means an enclosing loop's variable, if
    // there is one.
    if (n.filter) {
      Array kept;
      for (const auto& it : items) {
        scopes_.emplace_back();
        bind(scopes_.back(), it);
        bool keep = truthy(eval(*n.filter));
        scopes_.pop_back();
        if (keep) kept.push_back(it);
      }
      items = std::move(kept);
    }
    // Tested after filtering, so the else body also runs when the filter rejects every item.
    if (items.empty()) {
      render(n.else_body, out);
      return;
    }
    const size_t len = items.size();
    for (size_t i = 0; i < len; ++i) {
      scopes_.emplace_back();
      // This reference is used only until the body is rendered: nested loops push onto scopes_,
      // which may move its elements, so the cleanup goes through scopes_ again.
      auto& scope = scopes_.back();
      bind(scope, items[i]);
      auto loop = std::make_shared<Object>();
      // With three items, the first iteration has index 1, index0 0, revindex 3 and revindex0 2;
      // the last has index 3 and revindex 1.
      loop->set("index", Value(i + 1));
      loop->set("index0", Value(i));
      loop->set("revindex", Value(len - i));
      loop->set("revindex0", Value(len - i - 1));
      loop->set("first", Value(i == 0));
      loop->set("last", Value(i + 1 == len));
      loop->set("length", Value(len));
      loop->set("previtem", i > 0 ? items[i - 1] : Value());
      loop->set("nextitem", i + 1 < len ? items[i + 1] : Value());
      // Written after the targets are bound, so a target that is itself named "loop" is replaced
      // by the loop variable.
      scope["loop"] = Value(loop);
      try {
        render(n.body, out);
      } catch (...) {
        scopes_.pop_back();
        throw;
      }
      scopes_.pop_back();
    }
  }

  // Counts a negative index from the end: with length 4, -1 becomes 3. An index too far back stays
  // negative, -5 becoming -1, so callers still have to check the range.
  static int64_t norm_index(int64_t i, int64_t len) { return i < 0 ? i + len : i; }

  // Mapping keys are looked up by their text form. Missing keys, indexes out of range and bases
  // that cannot be indexed all give undefined, not an error. Strings are indexed by code point, so
  // a multibyte character comes back whole.
  Value index(const Value& base, const Value& key) {
    if (auto* o = base.obj()) {
      const Value* v = (*o)->find(to_string(key));
      return v ? *v : Value();
    }
    if (auto* a = base.arr()) {
      if (!key.is_number()) return Value();
      int64_t i = norm_index(static_cast<int64_t>(key.num()), static_cast<int64_t>((*a)->size()));
      if (i < 0 || i >= static_cast<int64_t>((*a)->size())) return Value();
      return (**a)[static_cast<size_t>(i)];
    }
    if (auto* s = base.str()) {
      if (!key.is_number()) return Value();
      auto cps = code_points(*s);
      int64_t i = norm_index(static_cast<int64_t>(key.num()), static_cast<int64_t>(cps.size()));
      if (i < 0 || i >= static_cast<int64_t>(cps.size())) return Value();
      return Value(cps[static_cast<size_t>(i)]);
    }
    return Value();
  }

  // The caller passes the evaluated base; the bounds and the step come from args 1 to 3, where a
  // null pointer, none or undefined means the part was left out. Strings are split into code
  // points, sliced like a list and joined again.
  Value slice(const Value& base, const Expr& e) {
    auto get = [&](const ExprP& x) -> std::optional<int64_t> {
      if (!x) return std::nullopt;
      Value v = eval(*x);
      if (v.none() || v.undefined()) return std::nullopt;
      return static_cast<int64_t>(v.num());
    };
    auto start = get(e.args[1]), stop = get(e.args[2]), step_o = get(e.args[3]);
    int64_t step = step_o.value_or(1);
    if (step == 0) error("slice step cannot be zero");
    Array src;
    bool is_str = base.str() != nullptr;
    if (is_str) {
      for (auto& c : code_points(*base.str())) src.emplace_back(c);
    } else if (auto* a = base.arr()) {
      src = **a;
    } else {
      return Value();
    }
    int64_t len = static_cast<int64_t>(src.size());
    // An omitted bound takes its default untouched, while a given one is first counted from the
    // end if negative and then clamped. With length 5, a start of -3 becomes 2 and a stop of 9
    // becomes 5, so the loops below stay inside src.
    auto clampi = [&](std::optional<int64_t> v, int64_t def, int64_t lo, int64_t hi) {
      if (!v) return def;
      int64_t x = *v < 0 ? *v + len : *v;
      return std::clamp(x, lo, hi);
    };
    Array out;
    if (step > 0) {
      int64_t b = clampi(start, 0, 0, len), en = clampi(stop, len, 0, len);
      for (int64_t i = b; i < en; i += step) out.push_back(src[static_cast<size_t>(i)]);
    } else {
      // Going backwards, the stop is excluded at the low end, so "before the first item" has to be
      // -1. For [::-1] on three items, b is 2 and en is -1, which visits 2, 1, 0. The default
      // bypasses the negative adjustment; an explicit stop of -1 would become 2.
      int64_t b = clampi(start, len - 1, -1, len - 1), en = clampi(stop, -1, -1, len - 1);
      for (int64_t i = b; i > en; i += step) out.push_back(src[static_cast<size_t>(i)]);
    }
    if (is_str) {
      std::string s;
      for (auto& c : out) s += *c.str();
      return Value(s);
    }
    return make_array(std::move(out));
  }

  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Lit: return e.lit;
      case Expr::Name: return lookup(e.name);
      // A missing attribute, or an attribute of something that has none, is undefined, so a chain
      // such as a.b.c does not fail at its first gap. A name starting with a digit indexes a list,
      // as in pair.0.
      case Expr::Attr: {
        Value base = eval(*e.args[0]);
        if (auto* o = base.obj()) {
          const Value* v = (*o)->find(e.name);
          return v ? *v : Value();
        }
        if (base.arr() && !e.name.empty() && std::isdigit(static_cast<unsigned char>(e.name[0])))
          return index(base, Value(static_cast<int64_t>(std::stoll(e.name))));
        return Value();
      }
      case Expr::Index: return index(eval(*e.args[0]), eval(*e.args[1]));
      case Expr::Slice: return slice(eval(*e.args[0]), e);
      case Expr::Call: return call(e);
      case Expr::Filter: return filter(e);
      case Expr::Test: {
        bool r = test(e);
        return Value(e.negate ? !r : r);
      }
      case Expr::Unary: {
        Value v = eval(*e.args[0]);
        if (e.name == "not") return Value(!truthy(v));
        if (e.name == "-") {
          if (auto* i = std::get_if<int64_t>(&v.v)) return Value(-*i);
          return Value(-v.num());
        }
        return v;
      }
      case Expr::Binary: return binary(e);
      // Only the chosen side is evaluated, so the other may hold an expression that would raise an
      // error. Without an else part, a false condition gives undefined.
      case Expr::Cond: {
        if (truthy(eval(*e.args[0]))) return eval(*e.args[1]);
        return e.args[2] ? eval(*e.args[2]) : Value();
      }
      case Expr::List:
      case Expr::Tuple: {
        Array a;
        for (const auto& x : e.args) a.push_back(eval(*x));
        return make_array(std::move(a));
      }
      // The arguments alternate between key and value, and keys are stored in their text form,
      // matching the lookup in index.
      case Expr::Dict: {
        auto o = std::make_shared<Object>();
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) o->set(to_string(eval(*e.args[i])), eval(*e.args[i + 1]));
        return Value(o);
      }
    }
    return Value();
  }

  // "and" and "or" return before the right side is evaluated when the left one decides, and they
  // yield an operand, not a boolean. All other operators evaluate both sides first. String and
  // list cases are tried ahead of arithmetic, which keeps two integers as integers where the
  // operator allows it.
  Value binary(const Expr& e) {
    const std::string& op = e.name;
    if (op == "and") {
      Value a = eval(*e.args[0]);
      return truthy(a) ? eval(*e.args[1]) : a;
    }
    if (op == "or") {
      Value a = eval(*e.args[0]);
      return truthy(a) ? a : eval(*e.args[1]);
    }
    Value a = eval(*e.args[0]), b = eval(*e.args[1]);
    if (op == "~") return Value(to_string(a) + to_string(b));
    if (op == "==") return Value(equal(a, b));
    if (op == "!=") return Value(!equal(a, b));
    // For a string this is a substring search, for a list a comparison with each item, and for a
    // mapping a key lookup. Any other right side contains nothing, so "not in" is true for it.
    if (op == "in" || op == "not in") {
      bool r = false;
      if (auto* s = b.str()) r = s->find(to_string(a)) != std::string::npos;
      else if (auto* arr = b.arr()) r = std::any_of((*arr)->begin(), (*arr)->end(), [&](const Value& x) { return equal(x, a); });
      else if (auto* o = b.obj()) r = (*o)->find(to_string(a)) != nullptr;
      return Value(op == "in" ? r : !r);
    }
    if (op == "+") {
      // One string operand is enough to join both as text, so this must come before the numeric
      // addition further down.
      if (a.str() || b.str()) return Value(to_string(a) + to_string(b));
      if (a.arr() && b.arr()) {
        Array r = **a.arr();
        r.insert(r.end(), (*b.arr())->begin(), (*b.arr())->end());
        return make_array(std::move(r));
      }
    }
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      int c;
      if (a.str() && b.str()) c = a.str()->compare(*b.str());
      else c = a.num() < b.num() ? -1 : a.num() > b.num() ? 1 : 0;
      if (op == "<") return Value(c < 0);
      if (op == ">") return Value(c > 0);
      if (op == "<=") return Value(c <= 0);
      return Value(c >= 0);
    }
    if (op == "*" && a.str() && b.is_number()) {
      std::string r;
      for (int64_t i = 0; i < static_cast<int64_t>(b.num()); ++i) r += *a.str();
      return Value(r);
    }
    bool ints = std::holds_alternative<int64_t>(a.v) && std::holds_alternative<int64_t>(b.v);
    double x = a.num(), y = b.num();
    if (op == "+") return ints ? Value(std::get<int64_t>(a.v) + std::get<int64_t>(b.v)) : Value(x + y);
    if (op == "-") return ints ? Value(std::get<int64_t>(a.v) - std::get<int64_t>(b.v)) : Value(x - y);
    if (op == "*") return ints ? Value(std::get<int64_t>(a.v) * std::get<int64_t>(b.v)) : Value(x * y);
    if (op == "/") {
      if (y == 0) error("division by zero");
      return Value(x / y);
    }
    if (op == "//") {
      if (y == 0) error("division by zero");
      // Rounds towards minus infinity, not zero: -7 // 2 is floor(-3.5), which is -4.
      return ints ? Value(static_cast<int64_t>(std::floor(x / y))) : Value(std::floor(x / y));
    }
    if (op == "%") {
      if (y == 0) error("division by zero");
      // fmod takes the sign of the dividend, so the remainder is moved to the sign of the divisor:
      // for -7 % 3, fmod gives -1 and adding 3 gives 2.
      double r = std::fmod(x, y);
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return ints ? Value(static_cast<int64_t>(r)) : Value(r);
    }
    // A negative exponent leaves the integers, so 2 ** -1 is 0.5 and not a rounded 0.
    if (op == "**") return ints && y >= 0 ? Value(static_cast<int64_t>(std::llround(std::pow(x, y)))) : Value(std::pow(x, y));
    error("unsupported operator " + op);
  }

  // Answers the plain test; eval applies the negation of "is not". The tested value is args[0] and
  // a test's own argument is args[1]. An unknown test name is an error, not false.
  bool test(const Expr& e) {
    Value v = eval(*e.args[0]);
    const std::string& t = e.name;
    if (t == "defined") return !v.undefined();
    if (t == "undefined") return v.undefined();
    if (t == "none") return v.none();
    if (t == "string") return v.str() != nullptr;
    if (t == "number") return v.is_number();
    if (t == "integer") return std::holds_alternative<int64_t>(v.v);
    if (t == "float") return std::holds_alternative<double>(v.v);
    if (t == "boolean") return std::holds_alternative<bool>(v.v);
    if (t == "true") return std::holds_alternative<bool>(v.v) && std::get<bool>(v.v);
    if (t == "false") return std::holds_alternative<bool>(v.v) && !std::get<bool>(v.v);
    if (t == "mapping") return v.obj() != nullptr;
    if (t == "sequence" || t == "iterable") return v.arr() || v.str() || (t == "iterable" && v.obj());
    if (t == "callable") return std::holds_alternative<BuiltinP>(v.v);
    // Comparing with zero also covers negative numbers, since -3 % 2 is -1 in C++.
    if (t == "odd" || t == "even") return (static_cast<int64_t>(v.num()) % 2 != 0) == (t == "odd");
    if (t == "equalto" || t == "eq" || t == "sameas") {
      if (e.args.size() < 2) error("test needs an argument");
      return equal(v, eval(*e.args[1]));
    }
    if (t == "in") {
      if (e.args.size() < 2) error("test needs an argument");
      Value c = eval(*e.args[1]);
      if (auto* a = c.arr()) return std::any_of((*a)->begin(), (*a)->end(), [&](const Value& x) { return equal(x, v); });
      if (auto* s = c.str()) return s->find(to_string(v)) != std::string::npos;
      if (auto* o = c.obj()) return (*o)->find(to_string(v)) != nullptr;
      return false;
    }
    error("unknown test '" + t + "'");
  }

  // chars is a set of single bytes, not a prefix or suffix, and null means whitespace: stripping
  // "xy" from "xxay" on both sides leaves "a". If everything matches, b meets e and the result is
  // empty.
  static std::string strip_chars(const std::string& s, const std::string* chars, bool left, bool right) {
    auto is = [&](char c) { return chars ? chars->find(c) != std::string::npos : std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t b = 0, e = s.size();
    if (left)
      while (b < e && is(s[b])) ++b;
    if (right)
      while (e > b && is(s[e - 1])) --e;
    return s.substr(b, e - b);
  }

  Value string_method(const std::string& s, const std::string& m, std::vector<Value>& a) {
    // Gives null both for a missing argument and for one that is not a string, so strip(none) and
    // split(none) behave as if called without it.
    auto arg_str = [&](size_t i) -> const std::string* { return i < a.size() ? a[i].str() : nullptr; };
    if (m == "strip" || m == "lstrip" || m == "rstrip")
      return Value(strip_chars(s, arg_str(0), m != "rstrip", m != "lstrip"));
    if (m == "startswith" || m == "endswith") {
      std::vector<std::string> opts;
      if (!a.empty() && a[0].arr())
        for (auto& x : **a[0].arr()) opts.push_back(to_string(x));
      else if (!a.empty())
        opts.push_back(to_string(a[0]));
      for (auto& o : opts)
        if (m == "startswith" ? s.rfind(o, 0) == 0 : (s.size() >= o.size() && s.compare(s.size() - o.size(), o.size(), o) == 0)) return Value(true);
      return Value(false);
    }
    if (m == "split") {
      Array out;
      int64_t maxsplit = a.size() > 1 ? static_cast<int64_t>(a[1].num()) : -1;
      const std::string* sep = arg_str(0);
      if (!sep) {
        std::istringstream in(s);
        std::string w;
        while (in >> w) out.emplace_back(w);
        return make_array(std::move(out));
      }
      // An empty separator would match at pos every time without moving it, so the loop below
      // would not end.
      if (sep->empty()) error("empty separator");
      size_t pos = 0;
      int64_t n = 0;
      for (;;) {
        size_t f = s.find(*sep, pos);
        // With maxsplit 1, "a,b,c" gives "a", then n is 1 and the loop stops, leaving "b,c" as the
        // last piece. The rest is always added, so "a," ends with an empty string.
        if (f == std::string::npos || (maxsplit >= 0 && n >= maxsplit)) break;
        out.emplace_back(s.substr(pos, f - pos));
        pos = f + sep->size();
        ++n;
      }
      out.emplace_back(s.substr(pos));
      return make_array(std::move(out));
    }
    if (m == "replace") {
      if (a.size() < 2) error("replace needs two arguments");
      std::string from = to_string(a[0]), to = to_string(a[1]), r;
      int64_t count = a.size() > 2 ? static_cast<int64_t>(a[2].num()) : -1;
      if (from.empty()) return Value(s);
      size_t pos = 0;
      for (int64_t n = 0; count < 0 || n < count; ++n) {
        size_t f = s.find(from, pos);
        if (f == std::string::npos) break;
        r += s.substr(pos, f - pos) + to;
        // Continues behind the match in the source, so inserted text is not searched again:
        // replacing "a" by "aa" in "aa" gives "aaaa". A negative count replaces every match.
        pos = f + from.size();
      }
      return Value(r + s.substr(pos));
    }
    if (m == "upper" || m == "lower") {
      std::string r = s;
      for (auto& c : r) c = static_cast<char>(m == "upper" ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      return Value(r);
    }
    if (m == "capitalize" || m == "title") {
      std::string r = s;
      bool start = true;
      for (size_t i = 0; i < r.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(r[i]);
        if (m == "capitalize") r[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
        else {
          r[i] = static_cast<char>(start ? std::toupper(c) : std::tolower(c));
          // Any byte that is not a letter starts a new word, so title turns "it's" into "It'S".
          start = !std::isalpha(c);
        }
      }
      return Value(r);
    }
    if (m == "find") {
      size_t f = s.find(to_string(a.empty() ? Value() : a[0]));
      return Value(f == std::string::npos ? int64_t{-1} : static_cast<int64_t>(f));
    }
    if (m == "count") {
      std::string sub = to_string(a.empty() ? Value() : a[0]);
      // An empty substring would be found at the same position forever, because the search
      // advances by its length. Matches do not overlap: "aa" occurs twice in "aaaa".
      if (sub.empty()) return Value(int64_t{0});
      int64_t n = 0;
      for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
      return Value(n);
    }
    if (m == "join") {
      std::string r;
      Array items = a.empty() ? Array{} : iterate(a[0]);
      for (size_t i = 0; i < items.size(); ++i) r += (i ? s : "") + to_string(items[i]);
      return Value(r);
    }
    error("unknown string method '" + m + "'");
  }

  // args[0] is the callee, so positional arguments start at 1. An attribute callee is treated as a
  // method of its evaluated base; everything else must evaluate to a Builtin, which covers both
  // the built-in functions and macros.
  Value call(const Expr& e) {
    std::vector<Value> args;
    for (size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]));
    std::vector<std::pair<std::string, Value>> kw;
    for (const auto& [k, x] : e.kwargs) kw.emplace_back(k, eval(*x));
    const Expr& callee = *e.args[0];
    if (callee.kind == Expr::Attr) {
      Value base = eval(*callee.args[0]);
      if (auto* s = base.str()) return string_method(*s, callee.name, args);
      if (auto* o = base.obj()) {
        // The names items, keys, values and get are handled before the mapping's own entries, so
        // an entry with one of these names cannot be called this way. An entry holding a callable
        // is tried after them.
        if (callee.name == "items") {
          Array out;
          for (const auto& [k, v] : (*o)->items) out.push_back(make_array({Value(k), v}));
          return make_array(std::move(out));
        }
        if (callee.name == "keys" || callee.name == "values") {
          Array out;
          for (const auto& [k, v] : (*o)->items) out.push_back(callee.name == "keys" ? Value(k) : v);
          return make_array(std::move(out));
        }
        if (callee.name == "get") {
          const Value* v = args.empty() ? nullptr : (*o)->find(to_string(args[0]));
          // A missing key without a fallback gives none, not undefined, so the "default" filter
          // leaves it alone unless its second argument is true.
          return v ? *v : (args.size() > 1 ? args[1] : Value(None{}));
        }
        const Value* f = (*o)->find(callee.name);
        if (f && std::holds_alternative<BuiltinP>(f->v)) return (*std::get<BuiltinP>(f->v))(args, kw);
      }
      if (auto* a = base.arr()) {
        // Changes the list in place, and base shares it with the variable it came from, so later
        // reads of that variable see the new item.
        if (callee.name == "append") {
          (*a)->push_back(args.empty() ? Value() : args[0]);
          return Value(None{});
        }
      }
      error("unknown method '" + callee.name + "'");
    }
    Value f = eval(callee);
    if (auto* b = std::get_if<BuiltinP>(&f.v)) return (**b)(args, kw);
    error("'" + (callee.kind == Expr::Name ? callee.name : std::string("value")) + "' is not callable");
  }

  // The filtered value is args[0] and positional arguments follow it. Keyword arguments are
  // evaluated only when a filter asks for them through kwarg, so ones it does not know are
  // ignored.
  Value filter(const Expr& e) {
    Value v = eval(*e.args[0]);
    std::vector<Value> a;
    for (size_t i = 1; i < e.args.size(); ++i) a.push_back(eval(*e.args[i]));
    auto kwarg = [&](const char* k) -> std::optional<Value> {
      for (const auto& [name, x] : e.kwargs)
        if (name == k) return eval(*x);
      return std::nullopt;
    };
    const std::string& f = e.name;
    if (f == "length" || f == "count") {
      if (auto* s = v.str()) return Value(code_points(*s).size());
      if (auto* x = v.arr()) return Value((*x)->size());
      if (auto* o = v.obj()) return Value((*o)->items.size());
      return Value(int64_t{0});
    }
    if (f == "tojson") {
      std::string s;
      auto ind = kwarg("indent");
      // The keyword wins over a positional number; -1 tells to_json that no indent was given.
      int indent = ind ? static_cast<int>(ind->num()) : (!a.empty() && a[0].is_number() ? static_cast<int>(a[0].num()) : -1);
      to_json(s, v, indent, 0);
      return Value(s);
    }
    if (f == "string") return Value(to_string(v));
    if (f == "trim") return Value(strip_chars(to_string(v), a.empty() ? nullptr : a[0].str(), true, true));
    if (f == "upper" || f == "lower" || f == "capitalize" || f == "title") {
      std::vector<Value> none;
      return string_method(to_string(v), f, none);
    }
    if (f == "replace") return string_method(to_string(v), "replace", a);
    if (f == "safe" || f == "e" || f == "escape") return v;
    if (f == "items") {
      Array out;
      if (auto* o = v.obj())
        for (const auto& [k, x] : (*o)->items) out.push_back(make_array({Value(k), x}));
      return make_array(std::move(out));
    }
    if (f == "list") return make_array(iterate(v));
    if (f == "join") {
      std::string sep = a.empty() ? "" : to_string(a[0]), r;
      Array items = iterate(v);
      for (size_t i = 0; i < items.size(); ++i) r += (i ? sep : "") + to_string(items[i]);
      return Value(r);
    }
    if (f == "default" || f == "d") {
      // Without a true second argument only undefined is replaced: none stays none and an empty
      // string stays empty. With it, every falsy value is replaced.
      bool boolean = a.size() > 1 && truthy(a[1]);
      if (v.undefined() || (boolean && !truthy(v))) return a.empty() ? Value("") : a[0];
      return v;
    }
    if (f == "first" || f == "last") {
      Array items = iterate(v);
      if (items.empty()) return Value();
      return f == "first" ? items.front() : items.back();
    }
    if (f == "reverse") {
      // Reversed by code point, since reversing bytes would break multibyte characters. A mapping
      // falls through to iterate and gives its keys in reverse.
      if (auto* s = v.str()) {
        auto cps = code_points(*s);
        std::string r;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) r += *it;
        return Value(r);
      }
      Array items = iterate(v);
      std::reverse(items.begin(), items.end());
      return make_array(std::move(items));
    }
    if (f == "abs") return std::holds_alternative<int64_t>(v.v) ? Value(std::llabs(std::get<int64_t>(v.v))) : Value(std::fabs(v.num()));
    if (f == "int") {
      if (auto* s = v.str()) {
        try {
          // stoll reads a leading number and ignores what follows, so "12ab" gives 12. Text
          // without one, or a number out of range, throws and becomes 0.
          return Value(static_cast<int64_t>(std::stoll(*s)));
        } catch (...) {
          return Value(int64_t{0});
        }
      }
      return Value(static_cast<int64_t>(v.num()));
    }
    if (f == "float") {
      if (auto* s = v.str()) {
        try {
          return Value(std::stod(*s));
        } catch (...) {
          return Value(0.0);
        }
      }
      return Value(v.num());
    }
    if (f == "selectattr" || f == "rejectattr") {
      if (a.empty()) error(f + " needs an attribute");
      std::string attr = to_string(a[0]);
      Array out;
      for (const auto& item : iterate(v)) {
        // x stays undefined when the item is not a mapping or lacks the attribute, which the
        // "defined" and "undefined" tests then see; with no test given, the attribute's truth
        // decides.
        Value x;
        if (auto* o = item.obj())
          if (const Value* p = (*o)->find(attr)) x = *p;
        bool ok;
        if (a.size() >= 2) {
          std::string t = to_string(a[1]);
          if (t == "defined") ok = !x.undefined();
          else if (t == "undefined") ok = x.undefined();
          else if (t == "none") ok = x.none();
          else if (t == "equalto" || t == "eq" || t == "==") ok = a.size() >= 3 && equal(x, a[2]);
          else if (t == "string") ok = x.str() != nullptr;
          else error("unsupported test in " + f);
        } else {
          ok = truthy(x);
        }
        // One comparison serves both filters: selectattr keeps items where ok is true, rejectattr
        // those where it is false.
        if (ok == (f == "selectattr")) out.push_back(item);
      }
      return make_array(std::move(out));
    }
    if (f == "map") {
      auto attr = kwarg("attribute");
      if (!attr) error("map supports attribute= only");
      Array out;
      for (const auto& item : iterate(v)) {
        Value x;
        if (auto* o = item.obj())
          if (const Value* p = (*o)->find(to_string(*attr))) x = *p;
        // Items without the attribute still add an undefined entry, so the result is as long as
        // the input.
        out.push_back(x);
      }
      return make_array(std::move(out));
    }
    error("unknown filter '" + f + "'");
  }

  // The front map holds the globals and the back one is the innermost scope. It is never empty
  // while a template renders, and a macro call replaces the whole stack until it returns.
  std::vector<std::map<std::string, Value>> scopes_;
};

}  // namespace

// Each call uses a new Renderer, so names set by one render do not reach the next. If rendering
// throws, the text gathered so far is dropped with the local string.
std::string render_template(const Body& body, const fw::json::Object& context) {
  Renderer r(context);
  std::string out;
  r.render(body, out);
  return out;
}

}  // namespace fw::runtime::chat_template
