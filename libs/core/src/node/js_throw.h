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

// The JavaScript value of a caught Napi::Error, thrown as above.
inline void raise_caught_quietly(napi_env env, const Napi::Error& caught) noexcept {
  napi_value error = nullptr;
  try {
    error = caught.Value();
  } catch (...) {
    return;  // the reference cannot be read: the environment is going away
  }
  raise_quietly(env, error);
}

}  // namespace fw::node
