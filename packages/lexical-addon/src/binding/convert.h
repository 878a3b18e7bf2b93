// What every class of the binding shares: a failure on its way to JavaScript (JsError) and the
// guard that turns any C++ exception of a callback into a thrown JavaScript error, the
// conversions of arguments and results (each throws a JsError whose message a caller may
// extend), and the wrapping of native objects with their class's type tag.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/error.h"

namespace lexical::binding {

// A failure on its way to JavaScript: the `code` property and the message.
struct JsError {
  std::string code;
  std::string message;
};

const char* status_name(napi_status s);

JsError from_core(const ReferenceLexicalError& e);

void check(napi_status status, const char* what);

bool exception_pending(napi_env env);

// nullptr when the error cannot be made (the environment is going away).
napi_value make_error(napi_env env, const JsError& e);

// A pending JavaScript exception wins over the new error; a failure to raise is dropped.
void throw_js(napi_env env, const JsError& e);

template <class F>
napi_value guarded(napi_env env, F&& body) {
  try {
    return body();
  } catch (const JsError& e) {
    throw_js(env, e);
  } catch (const std::bad_alloc&) {
    throw_js(env, JsError{"GenericFailure", "out of memory"});
  } catch (const std::exception& e) {
    throw_js(env, JsError{"GenericFailure", e.what()});
  } catch (...) {
    throw_js(env, JsError{"GenericFailure", "unknown failure"});
  }
  return nullptr;
}

const char* type_name(napi_valuetype t);

napi_valuetype type_of(napi_env env, napi_value v);

// ---- conversions: each throws a JsError whose message a caller may extend ----

std::string to_string(napi_env env, napi_value v);

uint32_t to_u32(napi_env env, napi_value v);

template <class F>
auto to_array(napi_env env, napi_value v, F&& element) {
  bool is_array = false;
  napi_is_array(env, v, &is_array);
  if (!is_array) throw JsError{"ArrayExpected", "Failed to get Array length"};
  uint32_t length = 0;
  check(napi_get_array_length(env, v, &length), "Failed to get Array length");
  std::vector<decltype(element(v, 0u))> out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value item;
    if (napi_get_element(env, v, i, &item) != napi_ok)
      throw JsError{"GenericFailure", "Failed to get element with index `" + std::to_string(i) + "`"};
    out.push_back(element(item, i));
  }
  return out;
}

std::vector<std::string> to_strings(napi_env env, napi_value v);

// Reads a required field; an absent (undefined) value is "Missing field `name`".
napi_value field(napi_env env, napi_value object, const char* name);

// Converts a field, appending " on <Type>.<name>" to a conversion failure.
template <class F>
auto convert_field(napi_env env, napi_value object, const char* type, const char* name, F&& convert) {
  napi_value v = field(env, object, name);
  try {
    return convert(v);
  } catch (JsError& e) {
    e.message += std::string(" on ") + type + "." + name;
    throw;
  }
}

template <class T>
T* unwrap(napi_env env, napi_value self, const napi_type_tag& tag, const char* class_name) {
  bool matches = false;
  if (napi_check_object_type_tag(env, self, &tag, &matches) != napi_ok || !matches) {
    if (exception_pending(env)) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    throw JsError{"InvalidArg", std::string("Value is not an instance of class `") + class_name + "`"};
  }
  void* raw = nullptr;
  if (napi_unwrap(env, self, &raw) != napi_ok || raw == nullptr)
    throw JsError{"InvalidArg", std::string("Failed to unwrap exclusive reference of `") + class_name + "` type from napi value"};
  return static_cast<T*>(raw);
}

template <class T>
void attach(napi_env env, napi_value self, T* native, const napi_type_tag& tag) {
  std::unique_ptr<T> owned(native);
  check(napi_wrap(env, self, native, [](napi_env, void* data, void*) { delete static_cast<T*>(data); }, nullptr, nullptr),
        "Failed to wrap native object");
  owned.release();
  check(napi_type_tag_object(env, self, &tag), "Failed to tag native object");
}

struct Call {
  napi_value self = nullptr;
  std::vector<napi_value> args;
};

Call call_info(napi_env env, napi_callback_info info, size_t wanted);

napi_value make_u32(napi_env env, uint32_t v);

napi_value make_string(napi_env env, const std::string& s);

void set(napi_env env, napi_value object, const char* name, napi_value value);

// Defines class `name` on `exports` with `props` on its prototype, in their order; false
// when any step fails. Members go on the prototype as plain properties rather than through
// the class definition: the engine's own receiver check would otherwise answer "Illegal
// invocation" before ours can name the class.
bool define_class(napi_env env, napi_value exports, const char* name, napi_callback ctor,
                  const napi_property_descriptor* props, size_t count);

}  // namespace lexical::binding
