// Turning a caught C++ error into a pending JavaScript exception without ever throwing
// again. While a worker's environment is being torn down (worker.terminate()), JavaScript
// can no longer run: creating or throwing an error fails, and node-addon-api's own
// ThrowAsJavaScriptException answers that failure with a new C++ exception, which would
// escape the callback and abort the whole host. Here a failure to raise the exception
// means the environment is going away, and the exception is dropped.
#pragma once

#include <napi.h>

#include <string>

namespace data::binding {

// Throws `error` unless an exception is already pending; a failure is ignored.
inline void raise_quietly(napi_env env, napi_value error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  if (error != nullptr) (void)napi_throw(env, error);
}

// A new Error with `message`, thrown as above.
inline void raise_message_quietly(napi_env env, const std::string& message) noexcept {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return;
  if (napi_create_error(env, nullptr, text, &error) != napi_ok) return;
  raise_quietly(env, error);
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

}  // namespace data::binding
