// The guard-addon module: `sampleSystemMemoryPressure` and the class
// `LocalModelOwnerGuard`. Only the constructor throws a guard error (message: the code,
// code: "GenericFailure"); every other throw comes from argument or `this` checks, and no
// C++ exception reaches the engine.
#include <napi.h>

#include <memory>
#include <string>

#include "guard/native_guard.h"
#include "node/js_throw.h"
#include "system/memory_pressure.h"

namespace guard::binding {
namespace {

// Put on each object the constructor wraps and checked by `unwrap_guard` before its cast:
// `napi_unwrap` returns whatever pointer an object carries, so without the tag another class's
// wrapper would be read as a `NativeGuard`.
constexpr napi_type_tag kGuardTag = {0x3f1d5c7a92e04b11ULL, 0x8c2a6e0d4b7f0001ULL};
constexpr const char* kClassName = "LocalModelOwnerGuard";

// A guard failure on its way to JavaScript: the error code, thrown with the message set to
// the code and the `code` property "GenericFailure".
struct GuardFailure {
  std::string code;
};

// Runs a callback's body: whatever it throws becomes a JavaScript exception, raised without
// ever throwing again (a worker being terminated cannot take an exception), so no C++
// exception reaches the engine.
template <class Body>
napi_value guarded(napi_env env, napi_callback_info raw_info, Body body) {
  try {
    // Built inside the `try` because its constructor makes Node-API calls that can throw
    // `Napi::Error` themselves.
    Napi::CallbackInfo info(env, raw_info);
    return body(info);
  } catch (const GuardFailure& e) {
    fw::node::raise_message_quietly(env, e.code, fw::node::kGenericFailure);
  } catch (const Napi::Error& e) {
    // `Napi::Error` derives from `std::exception`, so this handler has to stand before that one;
    // otherwise a type error raised by a body would go out through the message-only path below.
    fw::node::raise_caught_quietly(env, e);
  } catch (const std::exception& e) {
    fw::node::raise_message_quietly(env, e.what(), fw::node::kGenericFailure);
  } catch (...) {
    fw::node::raise_message_quietly(env, "native failure", fw::node::kGenericFailure);
  }
  // Reached only after one of the handlers. With an exception pending the engine ignores the
  // returned value.
  return nullptr;
}

// Nothing is coerced: a missing argument and one of another type fail alike. With a single string
// passed, index 0 succeeds and index 1 throws, since `Length()` is then 1.
std::string string_argument(const Napi::CallbackInfo& info, size_t index) {
  if (info.Length() <= index || !info[index].IsString()) {
    throw fw::node::coded_type_error(info.Env(), fw::node::kStringExpected, "A string was expected");
  }
  return info[index].As<Napi::String>().Utf8Value();
}

// The returned pointer is borrowed. The JavaScript object owns the guard through its finalizer,
// and being `this` keeps it alive for the length of the call, so don't store or delete the
// pointer.
NativeGuard* unwrap_guard(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_value self = info.This();
  napi_valuetype type;
  bool tagged = false;
  void* raw = nullptr;
  // The order matters: `type` has no value until `napi_typeof` succeeds, the tag check needs an
  // object, and the pointer may be cast only once the tag has matched.
  if (napi_typeof(env, self, &type) != napi_ok || type != napi_object ||
      napi_check_object_type_tag(env, self, &kGuardTag, &tagged) != napi_ok || !tagged ||
      napi_unwrap(env, self, &raw) != napi_ok || raw == nullptr) {
    throw fw::node::coded_type_error(info.Env(), fw::node::kInvalidArg,
                                     std::string("Value is not an instance of class `") + kClassName + "`");
  }
  return static_cast<NativeGuard*>(raw);
}

napi_value sample_system_memory_pressure(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    const auto level = read_pressure_level();
    // A failed reading is an answer, not an error: the caller gets `null`.
    if (!level) return info.Env().Null();
    return Napi::String::New(info.Env(), std::string(fw::system::level_name(*level)));
  });
}

napi_value guard_constructor(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    Napi::Env env = info.Env();
    // Both arguments are read before `create`, so a wrong type throws while no thread has been
    // started yet.
    const std::string binding = string_argument(info, 0);
    const std::string settings = string_argument(info, 1);
    auto created = NativeGuard::create(binding, settings);
    if (!created) throw GuardFailure{std::string(created.error())};
    // The guard thread is already running here. From `release` until `napi_wrap` succeeds no owner
    // would free the guard, which is why the failure branch below has to.
    NativeGuard* native = created->release();
    // The finalizer runs when the object is collected: destroying the guard stops and
    // joins its thread first.
    if (napi_wrap(env, info.This(), native, [](napi_env, void* data, void*) { delete static_cast<NativeGuard*>(data); },
                  nullptr, nullptr) != napi_ok) {
      // No finalizer was registered, so this is the one place that frees the guard; its destructor
      // also joins the thread.
      delete native;
      throw fw::node::coded_error(env, fw::node::kGenericFailure, "Failed to wrap native instance");
    }
    if (napi_type_tag_object(env, info.This(), &kGuardTag) != napi_ok) {
      // No `delete` on this path: the wrap succeeded, so the finalizer owns the guard and a second
      // free would follow. The object stays untagged, and `unwrap_guard` refuses it.
      throw fw::node::coded_error(env, fw::node::kGenericFailure, "Failed to tag native instance");
    }
    return info.This();
  });
}

napi_value guard_begin_shutdown(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    // Returns without waiting for the thread, which is only flagged and woken. The thread ends
    // later by itself, after queueing `owner_exit`.
    unwrap_guard(info)->begin_shutdown();
    return info.Env().Undefined();
  });
}

napi_value guard_stop(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    // Blocks the calling JavaScript thread until the guard thread has left its current cycle and
    // been joined. A repeated call finds nothing left to join and returns.
    unwrap_guard(info)->stop();
    return info.Env().Undefined();
  });
}

napi_value guard_running(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    return Napi::Boolean::New(info.Env(), unwrap_guard(info)->running());
  });
}

napi_value guard_snapshot(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    // The text is `{}` until a cycle that found the owner present has finished.
    return Napi::String::New(info.Env(), unwrap_guard(info)->snapshot());
  });
}

napi_value guard_take_events(napi_env env, napi_callback_info raw_info) {
  return guarded(env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    // Taking empties the queue, so each event is handed over once, oldest first.
    const auto events = unwrap_guard(info)->take_events();
    Napi::Array array = Napi::Array::New(info.Env(), events.size());
    // The narrowing cast cannot lose anything: the queue holds at most 32 bounded events plus the
    // final `owner_exit`, 33 in all.
    for (size_t i = 0; i < events.size(); ++i) array.Set(static_cast<uint32_t>(i), Napi::String::New(info.Env(), events[i]));
    return array;
  });
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  napi_value sample;
  NAPI_THROW_IF_FAILED(env,
                       napi_create_function(env, "sampleSystemMemoryPressure", NAPI_AUTO_LENGTH,
                                            sample_system_memory_pressure, nullptr, &sample),
                       exports);
  exports.Set("sampleSystemMemoryPressure", Napi::Value(env, sample));
  // None is marked static, so they land on the prototype and receive the instance as `this`, which
  // `unwrap_guard` relies on.
  const napi_property_descriptor methods[] = {
      {"beginShutdown", nullptr, guard_begin_shutdown, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"running", nullptr, guard_running, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"snapshot", nullptr, guard_snapshot, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"stop", nullptr, guard_stop, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"takeEvents", nullptr, guard_take_events, nullptr, nullptr, nullptr, napi_default_method, nullptr},
  };
  napi_value cls;
  NAPI_THROW_IF_FAILED(env,
                       napi_define_class(env, kClassName, NAPI_AUTO_LENGTH, guard_constructor, nullptr,
                                         sizeof methods / sizeof methods[0], methods, &cls),
                       exports);
  exports.Set(kClassName, Napi::Value(env, cls));
  return exports;
}

}  // namespace

Napi::Object init_module(Napi::Env env, Napi::Object exports) { return init(env, exports); }

}  // namespace guard::binding

using guard::binding::init_module;
// The macro pastes the function's name into an identifier of its own, so it needs the unqualified
// name that the `using` above supplies.
NODE_API_MODULE(guard_addon, init_module)
