// Interpreter of the Jinja subset that chat templates use: output and text, if/elif/else,
// for (tuple targets, filters, else, the loop variable), set (names, namespace attributes,
// block form), macros, comments, whitespace control with trim_blocks and lstrip_blocks on
// (as chat templates are rendered), the usual filters and tests, string/dict methods and
// slicing, and raise_exception. Failures inside are exceptions caught at render_chat_template,
// which answers a Result.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <cstring>
#include <variant>

#include "base/utf8.h"
#include "model_runtime/text.h"

namespace fw::runtime {
namespace {

struct TemplateError {
  std::string message;
};
[[noreturn]] void error(std::string m) { throw TemplateError{std::move(m)}; }

// ---------------------------------------------------------------------------------------
// Values: arrays and objects are shared, so a namespace changed inside a loop stays changed.

struct Value;
using Array = std::vector<Value>;
struct Object;
struct Macro;
struct Undefined {};
struct None {};
using ArrayP = std::shared_ptr<Array>;
using ObjectP = std::shared_ptr<Object>;
using Builtin = std::function<Value(std::vector<Value>&, std::vector<std::pair<std::string, Value>>&)>;
using BuiltinP = std::shared_ptr<Builtin>;

struct Value {
  std::variant<Undefined, None, bool, int64_t, double, std::string, ArrayP, ObjectP, BuiltinP> v;
  Value() : v(Undefined{}) {}
  template <class T>
  Value(T x) : v(std::move(x)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(size_t i) : v(static_cast<int64_t>(i)) {}
  bool undefined() const { return std::holds_alternative<Undefined>(v); }
  bool none() const { return std::holds_alternative<None>(v); }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const ArrayP* arr() const { return std::get_if<ArrayP>(&v); }
  const ObjectP* obj() const { return std::get_if<ObjectP>(&v); }
  bool is_number() const { return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v); }
  double num() const {
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    error("not a number");
  }
};

struct Object {
  std::vector<std::pair<std::string, Value>> items;
  const Value* find(const std::string& k) const {
    for (const auto& [key, val] : items)
      if (key == k) return &val;
    return nullptr;
  }
  void set(const std::string& k, Value v) {
    for (auto& [key, val] : items)
      if (key == k) {
        val = std::move(v);
        return;
      }
    items.emplace_back(k, std::move(v));
  }
};

Value make_array(Array a = {}) { return Value(std::make_shared<Array>(std::move(a))); }

Value from_json(const fw::json::Value& j) {
  switch (j.type()) {
    case fw::json::Type::Null: return Value(None{});
    case fw::json::Type::Bool: return Value(*j.as_bool());
    case fw::json::Type::Number:
      if (j.is_integer()) {
        if (auto i = j.as_i64()) return Value(*i);
        return Value(static_cast<double>(*j.as_u64()));
      }
      return Value(*j.as_f64());
    case fw::json::Type::String: return Value(*j.as_string());
    case fw::json::Type::Array: {
      Array a;
      for (const auto& x : *j.as_array()) a.push_back(from_json(x));
      return make_array(std::move(a));
    }
    case fw::json::Type::Object: {
      auto o = std::make_shared<Object>();
      for (const auto& m : *j.as_object()) o->items.emplace_back(m.key, from_json(m.value));
      return Value(o);
    }
  }
  return Value();
}

bool truthy(const Value& x) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>) return false;
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, int64_t>) return v != 0;
        else if constexpr (std::is_same_v<T, double>) return v != 0.0;
        else if constexpr (std::is_same_v<T, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<T, ArrayP>) return !v->empty();
        else if constexpr (std::is_same_v<T, ObjectP>) return !v->items.empty();
        else return true;
      },
      x.v);
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    std::ostringstream s;
    s << static_cast<int64_t>(d) << ".0";
    return s.str();
  }
  char buf[32];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

void json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// JSON as chat templates expect it: ", " and ": " separators, non-ASCII kept.
void to_json(std::string& out, const Value& x, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>) out += "null";
        else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) out += std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) {
          if (v == std::floor(v) && std::fabs(v) < 1e16) out += std::to_string(static_cast<int64_t>(v));
          else out += format_double(v);
        } else if constexpr (std::is_same_v<T, std::string>) json_string(out, v);
        else if constexpr (std::is_same_v<T, ArrayP>) {
          out.push_back('[');
          for (size_t i = 0; i < v->size(); ++i) {
            if (i) out += indent < 0 ? ", " : ",";
            newline(depth + 1);
            to_json(out, (*v)[i], indent, depth + 1);
          }
          if (!v->empty()) newline(depth);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, ObjectP>) {
          out.push_back('{');
          for (size_t i = 0; i < v->items.size(); ++i) {
            if (i) out += indent < 0 ? ", " : ",";
            newline(depth + 1);
            json_string(out, v->items[i].first);
            out += ": ";
            to_json(out, v->items[i].second, indent, depth + 1);
          }
          if (!v->items.empty()) newline(depth);
          out.push_back('}');
        } else out += "null";
      },
      x.v);
}

std::string to_string(const Value& x) {
  if (auto* s = x.str()) return *s;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Written as the JavaScript engine that serves as our reference writes them.
        if constexpr (std::is_same_v<T, Undefined>) return "";
        else if constexpr (std::is_same_v<T, None>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return format_double(v);
        else {
          std::string s;
          to_json(s, x, -1, 0);
          return s;
        }
      },
      x.v);
}

bool equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.num() == b.num();
  if (a.v.index() != b.v.index()) {
    // Booleans compare with numbers as 0/1, like Python.
    if ((std::holds_alternative<bool>(a.v) && b.is_number()) || (std::holds_alternative<bool>(b.v) && a.is_number()))
      return a.num() == b.num();
    return (a.undefined() || a.none()) && (b.undefined() || b.none()) && a.v.index() == b.v.index();
  }
  if (auto* s = a.str()) return *s == *b.str();
  if (auto* x = std::get_if<bool>(&a.v)) return *x == std::get<bool>(b.v);
  if (auto* x = a.arr()) {
    const auto& y = *b.arr();
    if ((*x)->size() != y->size()) return false;
    for (size_t i = 0; i < y->size(); ++i)
      if (!equal((**x)[i], (*y)[i])) return false;
    return true;
  }
  if (auto* x = a.obj()) {
    const auto& y = *b.obj();
    if ((*x)->items.size() != y->items.size()) return false;
    for (const auto& [k, v] : (*x)->items) {
      const Value* o = y->find(k);
      if (!o || !equal(v, *o)) return false;
    }
    return true;
  }
  return true;
}

// Code points of a UTF-8 text, for indexing and slicing the way Python counts.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = fw::utf8::decode(s, i).len;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Lexer: the template is cut into text and tags, whitespace control applied.

enum class Tag { Text, Expr, Stmt };
struct Piece {
  Tag tag;
  std::string body;
};

std::vector<Piece> split_template(std::string_view src) {
  std::vector<Piece> out;
  size_t i = 0;
  bool strip_next = false;  // previous tag ended with '-'
  bool trim_newline = false;  // previous block tag: drop one newline (trim_blocks)
  while (i < src.size()) {
    size_t open = src.find('{', i);
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' && src[open + 1] != '#')
      open = src.find('{', open + 1);
    if (open + 1 >= src.size()) open = std::string_view::npos;
    std::string text(src.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    if (strip_next) {
      size_t k = 0;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      text.erase(0, k);
    } else if (trim_newline && !text.empty() && text[0] == '\n') {
      text.erase(0, 1);
    } else if (trim_newline && text.size() >= 2 && text[0] == '\r' && text[1] == '\n') {
      text.erase(0, 2);
    }
    strip_next = trim_newline = false;
    if (open == std::string_view::npos) {
      if (!text.empty()) out.push_back({Tag::Text, text});
      break;
    }
    char kind = src[open + 1];
    bool strip_before = open + 2 < src.size() && src[open + 2] == '-';
    bool keep_before = open + 2 < src.size() && src[open + 2] == '+';
    if (strip_before) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    } else if (kind != '{' && !keep_before) {
      // lstrip_blocks: spaces and tabs between a line start and a block tag go.
      size_t k = text.size();
      while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
      size_t at = open - (text.size() - k);  // where the blank run starts in the source
      if (at == 0 || src[at - 1] == '\n') text.erase(k);
    }
    if (!text.empty()) out.push_back({Tag::Text, text});
    const char* close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    size_t body_start = open + 2 + ((strip_before || keep_before) ? 1 : 0);
    size_t end = src.find(close, body_start);
    if (end == std::string_view::npos) error("unclosed tag");
    std::string body(src.substr(body_start, end - body_start));
    bool strip_after = !body.empty() && body.back() == '-';
    if (strip_after || (!body.empty() && body.back() == '+')) body.pop_back();
    if (kind == '{') out.push_back({Tag::Expr, body});
    else if (kind == '%') out.push_back({Tag::Stmt, body});
    i = end + 2;
    strip_next = strip_after;
    trim_newline = !strip_after && kind != '{';
  }
  return out;
}

// Tokens inside a tag.
enum class T { Name, String, Int, Float, Op, End };
struct Tok {
  T t;
  std::string s;
};

std::vector<Tok> tokenize(const std::string& s) {
  std::vector<Tok> out;
  size_t i = 0;
  static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}", ".", ",", ":", "|",
                              "~", "+", "-", "*", "/", "%", "<", ">", "="};
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({T::Name, s.substr(b, i - b)});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i;
      bool flt = false;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      if (i + 1 < s.size() && s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        flt = true;
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      std::string num = s.substr(b, i - b);
      num.erase(std::remove(num.begin(), num.end(), '_'), num.end());
      out.push_back({flt ? T::Float : T::Int, num});
    } else if (c == '\'' || c == '"') {
      std::string v;
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[++i];
          switch (e) {
            case 'n': v.push_back('\n'); break;
            case 't': v.push_back('\t'); break;
            case 'r': v.push_back('\r'); break;
            case '\\': v.push_back('\\'); break;
            case '\'': v.push_back('\''); break;
            case '"': v.push_back('"'); break;
            default: v.push_back('\\'); v.push_back(e);
          }
          ++i;
        } else {
          v.push_back(s[i++]);
        }
      }
      if (i >= s.size()) error("unterminated string");
      ++i;
      out.push_back({T::String, v});
    } else {
      bool found = false;
      for (const char* op : ops) {
        size_t n = std::strlen(op);
        if (s.compare(i, n, op) == 0) {
          out.push_back({T::Op, op});
          i += n;
          found = true;
          break;
        }
      }
      if (!found) error(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({T::End, ""});
  return out;
}

// ---------------------------------------------------------------------------------------
// Expressions.

struct Expr;
using ExprP = std::shared_ptr<Expr>;
struct Expr {
  enum Kind { Lit, Name, Attr, Index, Slice, Call, Filter, Test, Unary, Binary, Cond, List, Dict, Tuple } kind;
  Value lit;
  std::string name;  // name, attribute, operator, filter or test
  std::vector<ExprP> args;  // operands / elements / positional arguments
  std::vector<std::pair<std::string, ExprP>> kwargs;
  bool negate = false;  // "is not"
};

ExprP node(Expr::Kind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  return e;
}

class ExprParser {
 public:
  explicit ExprParser(std::vector<Tok> toks) : t_(std::move(toks)) {}
  const Tok& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool is_op(const char* s, size_t k = 0) const { return peek(k).t == T::Op && peek(k).s == s; }
  bool is_name(const char* s, size_t k = 0) const { return peek(k).t == T::Name && peek(k).s == s; }
  Tok next() { return t_[std::min(p_++, t_.size() - 1)]; }
  void expect_op(const char* s) {
    if (!is_op(s)) error(std::string("expected '") + s + "' but found '" + peek().s + "'");
    ++p_;
  }
  std::string expect_name() {
    if (peek().t != T::Name) error("expected a name but found '" + peek().s + "'");
    return next().s;
  }
  bool at_end() const { return peek().t == T::End; }

  // A full expression, possibly a bare tuple "a, b".
  ExprP parse_tuple_or_expr() {
    ExprP first = parse();
    if (!is_op(",")) return first;
    auto t = node(Expr::Tuple);
    t->args.push_back(first);
    while (is_op(",")) {
      ++p_;
      if (at_end() || is_op(")")) break;
      t->args.push_back(parse());
    }
    return t;
  }

  ExprP parse() {
    ExprP e = parse_or();
    if (is_name("if")) {
      ++p_;
      auto c = node(Expr::Cond);
      ExprP cond = parse_or();
      ExprP other = nullptr;
      if (is_name("else")) {
        ++p_;
        other = parse();
      }
      c->args = {cond, e, other};
      return c;
    }
    return e;
  }

 private:
  ExprP binary(const std::string& op, ExprP a, ExprP b) {
    auto e = node(Expr::Binary);
    e->name = op;
    e->args = {std::move(a), std::move(b)};
    return e;
  }
  ExprP parse_or() {
    ExprP e = parse_and();
    while (is_name("or")) {
      ++p_;
      e = binary("or", e, parse_and());
    }
    return e;
  }
  ExprP parse_and() {
    ExprP e = parse_not();
    while (is_name("and")) {
      ++p_;
      e = binary("and", e, parse_not());
    }
    return e;
  }
  ExprP parse_not() {
    if (is_name("not")) {
      ++p_;
      auto e = node(Expr::Unary);
      e->name = "not";
      e->args = {parse_not()};
      return e;
    }
    return parse_compare();
  }
  ExprP parse_compare() {
    ExprP e = parse_concat();
    for (;;) {
      if (peek().t == T::Op && (peek().s == "==" || peek().s == "!=" || peek().s == "<" || peek().s == ">" || peek().s == "<=" || peek().s == ">=")) {
        std::string op = next().s;
        e = binary(op, e, parse_concat());
      } else if (is_name("in")) {
        ++p_;
        e = binary("in", e, parse_concat());
      } else if (is_name("not") && is_name("in", 1)) {
        p_ += 2;
        e = binary("not in", e, parse_concat());
      } else if (is_name("is")) {
        ++p_;
        auto t = node(Expr::Test);
        if (is_name("not")) {
          ++p_;
          t->negate = true;
        }
        t->name = expect_name();
        t->args.push_back(e);
        if (is_op("(")) {
          ++p_;
          while (!is_op(")")) {
            t->args.push_back(parse());
            if (is_op(",")) ++p_;
          }
          ++p_;
        } else if (peek().t == T::String || peek().t == T::Int || peek().t == T::Float || (peek().t == T::Name && !is_name("and") && !is_name("or") && !is_name("else") && !is_name("if") && !is_name("in") && !is_name("is") && !is_name("not"))) {
          t->args.push_back(parse_concat());
        }
        e = t;
      } else {
        return e;
      }
    }
  }
  ExprP parse_concat() {
    ExprP e = parse_add();
    while (is_op("~")) {
      ++p_;
      e = binary("~", e, parse_add());
    }
    return e;
  }
  ExprP parse_add() {
    ExprP e = parse_mul();
    while (is_op("+") || is_op("-")) {
      std::string op = next().s;
      e = binary(op, e, parse_mul());
    }
    return e;
  }
  ExprP parse_mul() {
    ExprP e = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = next().s;
      e = binary(op, e, parse_pow());
    }
    return e;
  }
  ExprP parse_pow() {
    ExprP e = parse_unary();
    while (is_op("**")) {
      ++p_;
      e = binary("**", e, parse_unary());
    }
    return e;
  }
  ExprP parse_unary() {
    if (is_op("-") || is_op("+")) {
      auto e = node(Expr::Unary);
      e->name = next().s;
      e->args = {parse_unary()};
      return e;
    }
    return parse_postfix();
  }
  void parse_args(Expr& call) {
    expect_op("(");
    while (!is_op(")")) {
      if (peek().t == T::Name && is_op("=", 1)) {
        std::string k = next().s;
        ++p_;
        call.kwargs.emplace_back(k, parse());
      } else {
        call.args.push_back(parse());
      }
      if (is_op(",")) ++p_;
      else if (!is_op(")")) error("expected ',' or ')' in arguments");
    }
    ++p_;
  }
  ExprP parse_postfix() {
    ExprP e = parse_primary();
    for (;;) {
      if (is_op(".")) {
        ++p_;
        auto a = node(Expr::Attr);
        a->name = peek().t == T::Int ? next().s : expect_name();
        a->args = {e};
        e = a;
      } else if (is_op("[")) {
        ++p_;
        ExprP parts[3] = {nullptr, nullptr, nullptr};
        bool slice = false;
        int idx = 0;
        while (!is_op("]")) {
          if (is_op(":")) {
            ++p_;
            slice = true;
            if (++idx > 2) error("bad slice");
            continue;
          }
          parts[idx] = parse();
        }
        ++p_;
        auto s = node(slice ? Expr::Slice : Expr::Index);
        s->args = {e, parts[0], parts[1], parts[2]};
        e = s;
      } else if (is_op("(")) {
        auto c = node(Expr::Call);
        c->args.push_back(e);
        parse_args(*c);
        e = c;
      } else if (is_op("|")) {
        ++p_;
        auto f = node(Expr::Filter);
        f->name = expect_name();
        f->args.push_back(e);
        if (is_op("(")) parse_args(*f);
        e = f;
      } else {
        return e;
      }
    }
  }
  ExprP parse_primary() {
    Tok t = next();
    if (t.t == T::String) {
      std::string s = t.s;
      while (peek().t == T::String) s += next().s;  // adjacent literals join
      auto e = node(Expr::Lit);
      e->lit = Value(s);
      return e;
    }
    if (t.t == T::Int) {
      auto e = node(Expr::Lit);
      e->lit = Value(static_cast<int64_t>(std::stoll(t.s)));
      return e;
    }
    if (t.t == T::Float) {
      auto e = node(Expr::Lit);
      e->lit = Value(std::stod(t.s));
      return e;
    }
    if (t.t == T::Name) {
      auto e = node(Expr::Lit);
      if (t.s == "true" || t.s == "True") e->lit = Value(true);
      else if (t.s == "false" || t.s == "False") e->lit = Value(false);
      else if (t.s == "none" || t.s == "None") e->lit = Value(None{});
      else {
        e = node(Expr::Name);
        e->name = t.s;
      }
      return e;
    }
    if (t.t == T::Op && t.s == "(") {
      if (is_op(")")) {
        ++p_;
        return node(Expr::Tuple);
      }
      ExprP e = parse_tuple_or_expr();
      expect_op(")");
      return e;
    }
    if (t.t == T::Op && t.s == "[") {
      auto e = node(Expr::List);
      while (!is_op("]")) {
        e->args.push_back(parse());
        if (is_op(",")) ++p_;
        else if (!is_op("]")) error("expected ',' or ']'");
      }
      ++p_;
      return e;
    }
    if (t.t == T::Op && t.s == "{") {
      auto e = node(Expr::Dict);
      while (!is_op("}")) {
        ExprP k = parse();
        expect_op(":");
        e->args.push_back(k);
        e->args.push_back(parse());
        if (is_op(",")) ++p_;
        else if (!is_op("}")) error("expected ',' or '}'");
      }
      ++p_;
      return e;
    }
    error("unexpected '" + t.s + "' in expression");
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
};

// ---------------------------------------------------------------------------------------
// Statements.

struct Node;
using NodeP = std::shared_ptr<Node>;
using Body = std::vector<NodeP>;
struct Node {
  enum Kind { Text, Output, If, For, Set, SetBlock, MacroDef } kind;
  std::string text;
  ExprP expr;                                   // output / set value / for iterable
  std::vector<std::pair<ExprP, Body>> branches;  // if: condition (null for else) and body
  std::vector<std::string> targets;             // for / set names; set "ns.attr" as {ns, attr}
  bool attr_target = false;
  ExprP filter;                                 // for ... if cond
  Body body, else_body;
  std::vector<std::pair<std::string, ExprP>> params;  // macro parameters and defaults
};

struct Macro {
  std::vector<std::pair<std::string, ExprP>> params;
  const Body* body;
};

class Parser {
 public:
  explicit Parser(std::vector<Piece> pieces) : p_(std::move(pieces)) {}

  Body parse_all() {
    std::string end;
    Body b = parse_body({}, end);
    if (!end.empty()) error("unexpected {% " + end + " %}");
    return b;
  }

 private:
  // Parses until one of `stops` (the first word of a statement); `stopped` gets which.
  Body parse_body(const std::vector<std::string>& stops, std::string& stopped) {
    Body out;
    while (i_ < p_.size()) {
      const Piece& pc = p_[i_];
      if (pc.tag == Tag::Text) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Text;
        n->text = pc.body;
        out.push_back(n);
        ++i_;
        continue;
      }
      if (pc.tag == Tag::Expr) {
        ExprParser ep(tokenize(pc.body));
        auto n = std::make_shared<Node>();
        n->kind = Node::Output;
        n->expr = ep.parse_tuple_or_expr();
        if (!ep.at_end()) error("unexpected '" + ep.peek().s + "' in {{ }}");
        out.push_back(n);
        ++i_;
        continue;
      }
      auto toks = tokenize(pc.body);
      if (toks[0].t != T::Name) error("bad statement");
      std::string word = toks[0].s;
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
        stopped = word;
        return out;
      }
      ++i_;
      ExprParser ep(toks);
      ep.next();
      if (word == "if") {
        out.push_back(parse_if(ep));
      } else if (word == "for") {
        out.push_back(parse_for(ep));
      } else if (word == "set") {
        out.push_back(parse_set(ep));
      } else if (word == "macro") {
        out.push_back(parse_macro(ep));
      } else if (word == "generation" || word == "endgeneration") {
        // Markers for training masks: no output of their own.
      } else {
        stopped = word;
        if (stops.empty()) error("unknown statement '" + word + "'");
        return out;
      }
    }
    if (!stops.empty()) error("missing {% " + stops.back() + " %}");
    return out;
  }

  ExprParser current() { return ExprParser(tokenize(p_[i_].body)); }

  NodeP parse_if(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::If;
    ExprP cond = ep.parse();
    for (;;) {
      std::string stop;
      Body b = parse_body({"elif", "else", "endif"}, stop);
      n->branches.emplace_back(cond, std::move(b));
      ExprParser next = current();
      next.next();
      ++i_;
      if (stop == "elif") {
        cond = next.parse();
      } else if (stop == "else") {
        std::string s2;
        Body eb = parse_body({"endif"}, s2);
        ++i_;
        n->branches.emplace_back(nullptr, std::move(eb));
        return n;
      } else {
        return n;
      }
    }
  }

  NodeP parse_for(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::For;
    n->targets.push_back(ep.expect_name());
    while (ep.is_op(",")) {
      ep.next();
      n->targets.push_back(ep.expect_name());
    }
    if (!ep.is_name("in")) error("expected 'in' in for");
    ep.next();
    n->expr = ep.parse();
    // "for x in xs if cond": parse() took "if" as a conditional expression without else.
    if (n->expr->kind == Expr::Cond && !n->expr->args[2]) {
      n->filter = n->expr->args[0];
      n->expr = n->expr->args[1];
    }
    std::string stop;
    n->body = parse_body({"else", "endfor"}, stop);
    ++i_;
    if (stop == "else") {
      std::string s2;
      n->else_body = parse_body({"endfor"}, s2);
      ++i_;
    }
    return n;
  }

  NodeP parse_set(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->targets.push_back(ep.expect_name());
    if (ep.is_op(".")) {
      ep.next();
      n->targets.push_back(ep.expect_name());
      n->attr_target = true;
    } else {
      while (ep.is_op(",")) {
        ep.next();
        n->targets.push_back(ep.expect_name());
      }
    }
    if (ep.is_op("=")) {
      ep.next();
      n->kind = Node::Set;
      n->expr = ep.parse_tuple_or_expr();
      return n;
    }
    n->kind = Node::SetBlock;
    std::string stop;
    n->body = parse_body({"endset"}, stop);
    ++i_;
    return n;
  }

  NodeP parse_macro(ExprParser& ep) {
    auto n = std::make_shared<Node>();
    n->kind = Node::MacroDef;
    n->text = ep.expect_name();
    ep.expect_op("(");
    while (!ep.is_op(")")) {
      std::string name = ep.expect_name();
      ExprP def = nullptr;
      if (ep.is_op("=")) {
        ep.next();
        def = ep.parse();
      }
      n->params.emplace_back(name, def);
      if (ep.is_op(",")) ep.next();
    }
    std::string stop;
    n->body = parse_body({"endmacro"}, stop);
    ++i_;
    return n;
  }

  std::vector<Piece> p_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------
// Evaluation.

class Renderer {
 public:
  explicit Renderer(const fw::json::Object& ctx) {
    scopes_.emplace_back();
    for (const auto& m : ctx) scopes_.back()[m.key] = from_json(m.value);
    define("raise_exception", [](std::vector<Value>& a, auto&) -> Value {
      error(a.empty() ? "raise_exception" : to_string(a[0]));
    });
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
      case Node::SetBlock: {
        std::string s;
        render(n.body, s);
        assign(n, Value(s));
        break;
      }
      case Node::MacroDef: {
        auto body = &n.body;
        auto params = n.params;
        scopes_.back()[n.text] = Value(std::make_shared<Builtin>(
            [this, body, params](std::vector<Value>& a, std::vector<std::pair<std::string, Value>>& kw) -> Value {
              std::map<std::string, Value> scope;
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
              scopes_.push_back(saved.front());
              scopes_.push_back(std::move(scope));
              std::string s;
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

  void assign(const Node& n, Value v) {
    if (n.attr_target) {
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
    auto* a = v.arr();
    if (!a || (*a)->size() != n.targets.size()) error("cannot unpack value in set");
    for (size_t i = 0; i < n.targets.size(); ++i) scopes_.back()[n.targets[i]] = (**a)[i];
  }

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
    if (items.empty()) {
      render(n.else_body, out);
      return;
    }
    const size_t len = items.size();
    for (size_t i = 0; i < len; ++i) {
      scopes_.emplace_back();
      auto& scope = scopes_.back();
      bind(scope, items[i]);
      auto loop = std::make_shared<Object>();
      loop->set("index", Value(i + 1));
      loop->set("index0", Value(i));
      loop->set("revindex", Value(len - i));
      loop->set("revindex0", Value(len - i - 1));
      loop->set("first", Value(i == 0));
      loop->set("last", Value(i + 1 == len));
      loop->set("length", Value(len));
      loop->set("previtem", i > 0 ? items[i - 1] : Value());
      loop->set("nextitem", i + 1 < len ? items[i + 1] : Value());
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

  static int64_t norm_index(int64_t i, int64_t len) { return i < 0 ? i + len : i; }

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
      case Expr::Dict: {
        auto o = std::make_shared<Object>();
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) o->set(to_string(eval(*e.args[i])), eval(*e.args[i + 1]));
        return Value(o);
      }
    }
    return Value();
  }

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
    if (op == "in" || op == "not in") {
      bool r = false;
      if (auto* s = b.str()) r = s->find(to_string(a)) != std::string::npos;
      else if (auto* arr = b.arr()) r = std::any_of((*arr)->begin(), (*arr)->end(), [&](const Value& x) { return equal(x, a); });
      else if (auto* o = b.obj()) r = (*o)->find(to_string(a)) != nullptr;
      return Value(op == "in" ? r : !r);
    }
    if (op == "+") {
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
      return ints ? Value(static_cast<int64_t>(std::floor(x / y))) : Value(std::floor(x / y));
    }
    if (op == "%") {
      if (y == 0) error("division by zero");
      double r = std::fmod(x, y);
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return ints ? Value(static_cast<int64_t>(r)) : Value(r);
    }
    if (op == "**") return ints && y >= 0 ? Value(static_cast<int64_t>(std::llround(std::pow(x, y)))) : Value(std::pow(x, y));
    error("unsupported operator " + op);
  }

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
      if (sep->empty()) error("empty separator");
      size_t pos = 0;
      int64_t n = 0;
      for (;;) {
        size_t f = s.find(*sep, pos);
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
          return v ? *v : (args.size() > 1 ? args[1] : Value(None{}));
        }
        const Value* f = (*o)->find(callee.name);
        if (f && std::holds_alternative<BuiltinP>(f->v)) return (*std::get<BuiltinP>(f->v))(args, kw);
      }
      if (auto* a = base.arr()) {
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
        out.push_back(x);
      }
      return make_array(std::move(out));
    }
    error("unknown filter '" + f + "'");
  }

  std::vector<std::map<std::string, Value>> scopes_;
};

}  // namespace

Result<std::string> render_chat_template(std::string_view source, const fw::json::Object& context) {
  try {
    // Like Jinja without keep_trailing_newline: one final newline of the source goes.
    if (source.ends_with("\r\n")) source.remove_suffix(2);
    else if (source.ends_with("\n")) source.remove_suffix(1);
    Parser parser(split_template(source));
    Body body = parser.parse_all();
    Renderer r(context);
    std::string out;
    r.render(body, out);
    return out;
  } catch (const TemplateError& e) {
    return fail(kErrTemplate, e.message);
  } catch (const std::exception& e) {
    return fail(kErrTemplate, e.what());
  }
}

}  // namespace fw::runtime
