// Turning a caught C++ error into a pending JavaScript exception without ever throwing
// again, for every addon's binding. While a worker's environment is being torn down
// (worker.terminate()), JavaScript can no longer run: creating or throwing an error fails,
// and node-addon-api's own ThrowAsJavaScriptException answers that failure with a new C++
// exception, which would escape the callback and abort the whole host. Here a failure to
// raise the exception means the environment is going away, and the exception is dropped.
// Header-only: only the addons' bindings (which link the Node-API headers) include it.
#pragma once

#include <napi.h>

#include <string_view>

namespace fw::node {

// Throws `error` unless an exception is already pending; a failure is ignored.
inline void raise_quietly(napi_env env, napi_value error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  if (error != nullptr) (void)napi_throw(env, error);
}

// A new Error with `message` and, when given, the `code` property; nullptr when it cannot
// be made.
inline napi_value new_error_quietly(napi_env env, std::string_view message, std::string_view code = {}) noexcept {
  napi_value code_text = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (!code.empty() && napi_create_string_utf8(env, code.data(), code.size(), &code_text) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return nullptr;
  if (napi_create_error(env, code_text, text, &error) != napi_ok) return nullptr;
  return error;
}

// A new Error with `message` (and `code`), thrown as above.
inline void raise_message_quietly(napi_env env, std::string_view message, std::string_view code = {}) noexcept {
  raise_quietly(env, new_error_quietly(env, message, code));
}

// The codes every addon's thrown errors carry in `code`: the Node-API status of a refused
// argument or receiver, and "GenericFailure" for everything else (the message then holds the
// addon's own error code where it has one).
inline constexpr std::string_view kGenericFailure = "GenericFailure";
inline constexpr std::string_view kInvalidArg = "InvalidArg";
inline constexpr std::string_view kStringExpected = "StringExpected";
inline constexpr std::string_view kNumberExpected = "NumberExpected";
inline constexpr std::string_view kObjectExpected = "ObjectExpected";

// An Error (a TypeError when `type_error`) with `message` and the `code` property, to throw
// as a C++ exception inside a callback; without `code` when the engine cannot make one.
inline Napi::Error coded_error(napi_env env, std::string_view code, std::string_view message, bool type_error = false) {
  napi_value code_text = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_text) == napi_ok &&
      napi_create_string_utf8(env, message.data(), message.size(), &text) == napi_ok &&
      (type_error ? napi_create_type_error(env, code_text, text, &error) : napi_create_error(env, code_text, text, &error)) ==
          napi_ok)
    return Napi::Error(env, error);
  return Napi::Error::New(env, std::string(message));
}

inline Napi::Error coded_type_error(napi_env env, std::string_view code, std::string_view message) {
  return coded_error(env, code, message, true);
}

// Sets `code` on an error object that has none (an error node-addon-api made from a failed
// Node-API call); failures are ignored.
inline void add_missing_code(napi_env env, napi_value error, std::string_view code) noexcept {
  napi_valuetype type;
  if (error == nullptr || napi_typeof(env, error, &type) != napi_ok || type != napi_object) return;
  bool has = false;
  if (napi_has_named_property(env, error, "code", &has) != napi_ok || has) return;
  napi_value code_text = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_text) != napi_ok) return;
  (void)napi_set_named_property(env, error, "code", code_text);
}

// The JavaScript value of a caught Napi::Error, thrown as above; one without a `code` gets
// `fallback_code`.
inline void raise_caught_quietly(napi_env env, const Napi::Error& caught,
                                 std::string_view fallback_code = kGenericFailure) noexcept {
  napi_value error = nullptr;
  try {
    error = caught.Value();
  } catch (...) {
    return;  // the reference cannot be read: the environment is going away
  }
  add_missing_code(env, error, fallback_code);
  raise_quietly(env, error);
}

}  // namespace fw::node
