// The library-addon module: three functions, each one string in and one reply string out.
// Only a missing or non-string argument throws; everything else is inside the reply. No C++
// exception reaches the engine: each ends in a JavaScript error raised without throwing again.
#include <napi.h>

#include <string>

#include "node/js_throw.h"
#include "operations.h"

namespace {

using Operation = std::string (*)(std::string_view);

template <Operation op>
napi_value call(napi_env env, napi_callback_info raw_info) {
  try {
    Napi::CallbackInfo info(env, raw_info);
    if (info.Length() < 1 || !info[0].IsString()) {
      throw fw::node::coded_type_error(info.Env(), fw::node::kStringExpected,
                                       "Failed to convert the argument: the value cannot be converted to a string");
    }
    const std::string text = info[0].As<Napi::String>().Utf8Value();
    return Napi::String::New(info.Env(), op(text));
  } catch (const Napi::Error& e) {
    fw::node::raise_caught_quietly(env, e);
  } catch (const std::exception& e) {
    fw::node::raise_message_quietly(env, e.what(), fw::node::kGenericFailure);
  } catch (...) {
    fw::node::raise_message_quietly(env, "native failure", fw::node::kGenericFailure);
  }
  return nullptr;
}

void add(Napi::Env env, Napi::Object exports, const char* js_name, const char* internal_name, napi_callback callback) {
  napi_value fn = nullptr;
  if (napi_create_function(env, js_name, NAPI_AUTO_LENGTH, callback, nullptr, &fn) != napi_ok) {
    throw fw::node::coded_error(env, fw::node::kGenericFailure,
                                std::string("Failed to register function `") + internal_name + "`");
  }
  exports.Set(js_name, Napi::Value(env, fn));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  add(env, exports, "toolLibraryOperation", "tool_library_operation", call<library::tool_library_operation>);
  add(env, exports, "audioSettingsOperation", "audio_settings_operation", call<library::audio_settings_operation>);
  add(env, exports, "resourcePreparationOperation", "resource_preparation_operation",
      call<library::resource_preparation_operation_text>);
  return exports;
}

}  // namespace

NODE_API_MODULE(library_addon, init)
