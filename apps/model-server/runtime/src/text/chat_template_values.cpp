// The chat template's values: conversion from the context's JSON, truthiness, printing (as
// output and as JSON), equality, and code points. Kept exactly as Jinja renders chat
// templates, since a prompt differing by one byte tokenises differently.
#include "text/chat_template_values.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "base/utf8.h"

namespace fw::runtime::chat_template {

// Turns JSON into template values and defines how they are tested, compared and printed. Most
// functions here visit the variant and choose by the type it holds; from_json, to_json and equal
// recurse through arrays and objects. Printing goes through to_string, which hands containers to
// to_json, and that in turn uses json_string for strings and format_double for fractions.
// Containers sit behind shared pointers, so copying a Value shares its array or object.
Value make_array(Array a) { return Value(std::make_shared<Array>(std::move(a))); }

// Builds fresh containers at each level. Members are appended in their JSON order without a
// look-up, which Object::set would repeat over the whole list for each member.
Value from_json(const fw::json::Value& j) {
  switch (j.type()) {
    case fw::json::Type::Null: return Value(None{});
    case fw::json::Type::Bool: return Value(*j.as_bool());
    case fw::json::Type::Number:
      if (j.is_integer()) {
        if (auto i = j.as_i64()) return Value(*i);
        // An integer too large for int64_t, such as 9223372036854775808, falls back to a double.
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

// Strings are judged by length alone, so "0" and "false" are true. Callables are true.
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
  // Whole numbers keep a decimal part: 2.0 prints as "2.0". The 1e16 limit also keeps the cast
  // inside int64_t's range, outside which it is undefined.
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    std::ostringstream s;
    s << static_cast<int64_t>(d) << ".0";
    return s.str();
  }
  char buf[32];
  // Takes the fewest digits that read back as the same double: 0.1 stops at precision 1, while 0.1
  // + 0.2 needs 17. Seventeen digits suffice for a finite double, so the loop ends with an exact
  // text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

void json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  // Read as unsigned, bytes from 0x80 up stay above the 0x20 test and are copied through; as
  // negative chars they would be escaped.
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
  // A negative indent keeps everything on one line; zero still breaks lines, without spaces.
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
          // Unlike to_string, JSON drops the decimal part of a whole double: 3.0 gives 3.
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
          // The closing bracket returns to the parent's depth. An empty array skips this and stays
          // "[]".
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

// A string is returned bare at the top level but quoted inside a container: "a" prints as a, while
// a list holding it prints as ["a"].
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
  // Both sides hold the same alternative from here on, so the accessors on b can be dereferenced.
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
    // Members are looked up by key, so their order does not matter; the equal sizes checked above
    // rule out extra members in b.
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
    // The step is the decoded length in bytes, so "é" becomes one element of two bytes.
    size_t n = fw::utf8::decode(s, i).len;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace fw::runtime::chat_template
