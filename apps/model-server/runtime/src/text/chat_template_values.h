// The values a chat template computes with, shared by its parser (literals) and its
// evaluator: undefined, none, booleans, numbers, strings, arrays, objects and callables.
// Arrays and objects are shared, so a namespace changed inside a loop stays changed. A
// template failure is a TemplateError thrown by error(); render_chat_template catches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"

namespace fw::runtime::chat_template {

struct TemplateError {
  std::string message;
};
[[noreturn]] inline void error(std::string m) { throw TemplateError{std::move(m)}; }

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

Value make_array(Array a = {});
// The context's JSON as template values.
Value from_json(const fw::json::Value& j);
// Jinja truthiness: undefined, none, false, zero and empty strings, arrays and objects are false.
bool truthy(const Value& x);
std::string format_double(double d);
// Appends s as a JSON string literal.
void json_string(std::string& out, const std::string& s);
// JSON as chat templates expect it: ", " and ": " separators, non-ASCII kept.
void to_json(std::string& out, const Value& x, int indent, int depth);
// The value as output prints it.
std::string to_string(const Value& x);
// Template equality ("==").
bool equal(const Value& a, const Value& b);
// The string cut into its UTF-8 code points.
std::vector<std::string> code_points(const std::string& s);

}  // namespace fw::runtime::chat_template
