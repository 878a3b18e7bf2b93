// The library-addon module: three functions, each one string in and one reply string out.
// Only a missing or non-string argument throws; everything else is inside the reply.
#include <napi.h>

#include <string>

#include "operations.h"

namespace {

using Operation = std::string (*)(std::string_view);

template <Operation op>
Napi::Value call(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(info.Env(), "Failed to convert the argument: the value cannot be converted to a string");
  }
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  return Napi::String::New(info.Env(), op(text));
}

void add(Napi::Env env, Napi::Object exports, const char* js_name, const char* internal_name,
         Napi::Function::Callback callback) {
  Napi::Function fn;
  try {
    fn = Napi::Function::New(env, callback, js_name);
  } catch (const Napi::Error&) {
    throw Napi::Error::New(env, std::string("Failed to register function `") + internal_name + "`");
  }
  exports.Set(js_name, fn);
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
