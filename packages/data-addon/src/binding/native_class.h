// Small helpers for the addon's classes: every native instance is wrapped together with a
// type tag of its class, and every method checks the tag of `this` before unwrapping, so a
// method of one class called on an object of another class throws instead of misreading
// memory.
#pragma once

#include <napi.h>

#include <string>

#include "node/js_throw.h"

namespace data::binding {

// Wraps `native` into `object` with `tag`; the object owns it and deletes it when collected.
template <class T>
void wrap_native(Napi::Env env, Napi::Object object, T* native, const napi_type_tag& tag) {
  napi_status status = napi_wrap(
      env, object, native,
      [](napi_env, void* data, void*) { delete static_cast<T*>(data); }, nullptr, nullptr);
  if (status != napi_ok) {
    delete native;
    NAPI_THROW_VOID(fw::node::coded_error(env, fw::node::kGenericFailure, "Failed to wrap native instance"));
  }
  if (napi_type_tag_object(env, object, &tag) != napi_ok) {
    NAPI_THROW_VOID(fw::node::coded_error(env, fw::node::kGenericFailure, "Failed to tag native instance"));
  }
}

// The native instance of class `class_name` wrapped in `value`, or a thrown JS error.
template <class T>
T* unwrap_native(Napi::Env env, napi_value value, const napi_type_tag& tag, const char* class_name) {
  void* raw = nullptr;
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object ||
      napi_unwrap(env, value, &raw) != napi_ok || raw == nullptr) {
    // napi_unwrap on a plain object leaves a pending exception on some versions: clear it.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    throw fw::node::coded_error(env, fw::node::kInvalidArg,
                                std::string("Failed to recover `") + class_name + "` type from napi value");
  }
  bool matches = false;
  if (napi_check_object_type_tag(env, value, &tag, &matches) != napi_ok || !matches) {
    throw fw::node::coded_error(env, fw::node::kInvalidArg,
                                std::string("Value is not an instance of class `") + class_name + "`");
  }
  return static_cast<T*>(raw);
}

inline bool is_absent(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

}  // namespace data::binding
