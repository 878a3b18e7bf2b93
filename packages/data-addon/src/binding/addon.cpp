// The data-addon module: registers the token functions and the four classes. The binding
// converts arguments, calls the core and converts results; every request failure travels
// inside the reply text and only argument, type-tag and borrow refusals throw, each with the
// `code` a host branches on (js_throw.h).
#include <dlfcn.h>
#include <napi.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/spare_text.h"
#include "command/execute.h"
#include "command/host_reply.h"
#include "modules.h"
#include "command/lane.h"
#include "native_class.h"
#include "node/js_throw.h"
#include "session/session_state.h"
#include "text_tokens_binding.h"

namespace data::binding {
namespace {

using fw::node::raise_caught_quietly;
using fw::node::raise_message_quietly;
using fw::node::coded_error;
using fw::node::coded_type_error;
using fw::node::kGenericFailure;
using fw::node::kInvalidArg;

constexpr napi_type_tag kSessionTag = {0x6a1c0e2b55f34a01ULL, 0x9b7de4a3c2f10001ULL};
constexpr napi_type_tag kLaneTag = {0x6a1c0e2b55f34a01ULL, 0x9b7de4a3c2f10002ULL};
constexpr napi_type_tag kCancellationTag = {0x6a1c0e2b55f34a01ULL, 0x9b7de4a3c2f10003ULL};

struct SessionNative {
  explicit SessionNative(RuntimeHandle runtime) : state(std::move(runtime)) {}
  SessionState state;
  bool borrowed = false;
};

// What a lane job's completion knows about the environment waiting for its reply: `alive`
// turns false under `mutex` when the thread-safe function is finalized (it was released, or
// the environment is being torn down and Node finalizes it while the job still holds it).
// The lane thread calls and releases the function only while holding `mutex` and seeing
// `alive`, so it never touches a function that has been finalized.
struct HostLink {
  std::mutex mutex;
  bool alive = true;
  napi_threadsafe_function tsfn = nullptr;
};

// The lane of one environment. An environment that ends (a worker thread terminated, the
// host shutting down) runs its cleanup hook: the lane is closed (its queued jobs are not run)
// and its running job is cancelled, so the lane thread stops at the job's next cancellation
// check; the replies, which nobody can receive any more, are dropped.
struct LaneNative {
  LaneNative(napi_env env, std::unique_ptr<lane::Lane> started);
  ~LaneNative();
  LaneNative(const LaneNative&) = delete;
  LaneNative& operator=(const LaneNative&) = delete;

  void close();
  static void on_environment_end(void* self);

  napi_env env;
  std::unique_ptr<lane::Lane> lane;  // kept once closed, so that its running job can still be stopped
  bool hooked = false;
};

LaneNative::LaneNative(napi_env e, std::unique_ptr<lane::Lane> started) : env(e), lane(std::move(started)) {
  hooked = napi_add_env_cleanup_hook(env, &LaneNative::on_environment_end, this) == napi_ok;
}

LaneNative::~LaneNative() {
  if (hooked) napi_remove_env_cleanup_hook(env, &LaneNative::on_environment_end, this);
}

void LaneNative::close() {
  if (lane) lane->close();
}

void LaneNative::on_environment_end(void* self) {
  auto* native = static_cast<LaneNative*>(self);
  native->hooked = false;
  if (!native->lane) return;
  native->lane->close();
  native->lane->cancel_running();
}

struct CancellationNative {
  cancel::FlagRef flag = std::make_shared<cancel::CancellationFlag>();
};

// A class constructor called as a plain function would wrap `this` (the exports object or
// the global object): refused like a JavaScript class constructor.
void require_new(const Napi::CallbackInfo& info, const char* class_name) {
  if (info.NewTarget().IsEmpty()) {
    throw coded_type_error(info.Env(), kInvalidArg,
                           std::string("Class constructor ") + class_name + " cannot be invoked without 'new'");
  }
}

std::string data_error_text(const DataError& error) {
  return error.message ? error.error_code + ":" + *error.message : error.error_code;
}

std::string request_text(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString()) {
    throw coded_type_error(info.Env(), fw::node::kStringExpected, "Failed to convert the request: a string was expected");
  }
  return info[0].As<Napi::String>().Utf8Value();
}

const char* typed_array_name(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array: return "Int8Array";
    case napi_uint8_array: return "Uint8Array";
    case napi_uint8_clamped_array: return "Uint8ClampedArray";
    case napi_int16_array: return "Int16Array";
    case napi_uint16_array: return "Uint16Array";
    case napi_int32_array: return "Int32Array";
    case napi_uint32_array: return "Uint32Array";
    case napi_float32_array: return "Float32Array";
    case napi_float64_array: return "Float64Array";
    case napi_bigint64_array: return "BigInt64Array";
    case napi_biguint64_array: return "BigUint64Array";
    default: return "TypedArray";
  }
}

// The optional Float32Array argument, viewed in place (valid for the duration of the call).
std::optional<std::span<const float>> embeddings_arg(const Napi::CallbackInfo& info, size_t index) {
  if (info.Length() <= index || is_absent(info[index])) return std::nullopt;
  Napi::Value value = info[index];
  if (!value.IsTypedArray()) {
    throw coded_type_error(info.Env(), kInvalidArg, "Failed to convert the embeddings: a Float32Array was expected");
  }
  auto array = value.As<Napi::TypedArray>();
  if (array.TypedArrayType() != napi_float32_array) {
    throw coded_type_error(info.Env(), kInvalidArg,
                           std::string("Expected Float32Array, got ") + typed_array_name(array.TypedArrayType()));
  }
  auto floats = value.As<Napi::Float32Array>();
  return std::span<const float>(floats.Data(), floats.ElementLength());
}

// A long ASCII reply is lent to the engine as an external Latin-1 string instead of copied into
// a string of its own: the engine would allocate and fault in a fresh string of megabytes on
// every read. The engine is told the reply's bytes while it holds them, so that its collector
// weighs them like its own heap (without that, held replies piled up to gigabytes before a
// collection freed them), and gives them back when the string is collected. The call is looked
// up once in the host: a host without it gets the copy.
constexpr size_t kLentReplyBytes = size_t{256} << 10;

using ExternalLatin1 = napi_status (*)(napi_env, char*, size_t, node_api_basic_finalize, void*, napi_value*, bool*);

ExternalLatin1 external_latin1() {
  static const ExternalLatin1 found =
      reinterpret_cast<ExternalLatin1>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return found;
}

int64_t lent_bytes(const std::string& text) { return static_cast<int64_t>(text.capacity()); }

// The text given back is kept for the next long reply to be written into (a few are, within a
// bound): its pages are then written again in place rather than faulted in afresh.
void release_lent(node_api_basic_env env, void*, void* hint) {
  std::unique_ptr<std::string> text(static_cast<std::string*>(hint));
  int64_t ignored = 0;
  (void)napi_adjust_external_memory(env, -lent_bytes(*text), &ignored);
  spare_text::give(std::move(*text));
}

void drop_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    (void)napi_get_and_clear_last_exception(env, &ignored);
  }
}

// Lends `text` to the engine; on failure `text` is left as it was. The finalizer owns the text
// once the string is made, whether the engine keeps it or copies it (a copy finalizes it at
// once). Only a text within the engine's longest string is lent: the engine disposes of the
// text of one past it as it refuses it, so that text could not be handed over another way.
bool lend_string(napi_env env, std::string& text, napi_value* out) {
  const ExternalLatin1 create = external_latin1();
  if (create == nullptr || text.size() > host_reply::kMaxStringUnits) return false;
  auto held = std::make_unique<std::string>(std::move(text));
  int64_t ignored = 0;
  if (napi_adjust_external_memory(env, lent_bytes(*held), &ignored) != napi_ok) {
    text = std::move(*held);
    return false;
  }
  bool copied = false;
  std::string* raw = held.get();
  if (create(env, raw->data(), raw->size(), release_lent, raw, out, &copied) == napi_ok) {
    held.release();
    return true;
  }
  drop_pending_exception(env);
  (void)napi_adjust_external_memory(env, -lent_bytes(*held), &ignored);
  text = std::move(*held);
  return false;
}

// The reply as a host string. When the engine cannot make it (a reply past its longest string
// that slipped past the size check, or memory), whatever exception that left is dropped and
// `fallback` is made instead, so that the caller always has a reply to hand over.
bool make_string(napi_env env, std::string_view text, napi_value* out) {
  const napi_status made = host_reply::is_ascii(text) ? napi_create_string_latin1(env, text.data(), text.size(), out)
                                                      : napi_create_string_utf8(env, text.data(), text.size(), out);
  if (made == napi_ok) return true;
  drop_pending_exception(env);
  return false;
}

// As make_string, taking the reply: a long ASCII one is lent rather than copied.
bool take_string(napi_env env, std::string& text, napi_value* out) {
  if (text.size() >= kLentReplyBytes && host_reply::is_ascii(text) && lend_string(env, text, out)) return true;
  return make_string(env, text, out);
}

napi_value reply_string(napi_env env, std::string reply) {
  napi_value value;
  const size_t bytes = reply.size();
  if (take_string(env, reply, &value)) return value;
  if (make_string(env, host_reply::too_long_reply(bytes), &value)) return value;
  throw coded_error(env, kGenericFailure, error_codes::kNativePanic);
}

// Runs a callback's body: a thrown error becomes a JavaScript exception, so no C++ exception
// ever reaches the engine.
template <class Body>
napi_value guarded(napi_env env, napi_callback_info raw_info, Body body) {
  try {
    Napi::CallbackInfo info(env, raw_info);
    return body(info);
  } catch (const Napi::Error& e) {
    raise_caught_quietly(env, e);
  } catch (const std::exception& e) {
    raise_message_quietly(env, std::string(error_codes::kNativePanic) + ":" + e.what(), kGenericFailure);
  } catch (...) {
    raise_message_quietly(env, error_codes::kNativePanic, kGenericFailure);
  }
  return nullptr;
}

// ---- LocalDataSession ----

napi_value session_constructor(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    require_new(info, "LocalDataSession");
    Napi::Env env = info.Env();
    auto runtime = build_runtime();
    if (!runtime) throw coded_error(env, kGenericFailure, data_error_text(runtime.error()));
    wrap_native(env, info.This().As<Napi::Object>(), new SessionNative(std::move(*runtime)), kSessionTag);
    return info.This();
  });
}

napi_value session_execute(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    Napi::Env env = info.Env();
    auto* native = unwrap_native<SessionNative>(env, info.This(), kSessionTag, "LocalDataSession");
    std::string request = request_text(info);
    auto embeddings = embeddings_arg(info, 1);
    if (native->borrowed) {
      throw coded_error(env, kGenericFailure,
                        "The same native value cannot be borrowed mutably while another borrow is active");
    }
    struct Borrow {
      bool& active;
      explicit Borrow(bool& flag) : active(flag) { active = true; }
      ~Borrow() { active = false; }
    } borrow(native->borrowed);
    return reply_string(env, host_reply::fit(execute_with_retry(native->state, request, embeddings)));
  });
}

// ---- LocalDataCancellation ----

napi_value cancellation_constructor(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    require_new(info, "LocalDataCancellation");
    wrap_native(info.Env(), info.This().As<Napi::Object>(), new CancellationNative(), kCancellationTag);
    return info.This();
  });
}

napi_value cancellation_cancel(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    unwrap_native<CancellationNative>(info.Env(), info.This(), kCancellationTag, "LocalDataCancellation")->flag->cancel();
    return info.Env().Undefined();
  });
}

// ---- LocalDataLane ----

napi_value lane_constructor(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    require_new(info, "LocalDataLane");
    Napi::Env env = info.Env();
    auto started = lane::Lane::start();
    if (!started) throw coded_error(env, kGenericFailure, data_error_text(started.error()));
    auto* native = new LaneNative(env, std::move(*started));
    wrap_native(env, info.This().As<Napi::Object>(), native, kLaneTag);
    return info.This();
  });
}

// Runs on the host's thread when the worker hands a result over; `env` is null when the
// environment is shutting down, and the text is then discarded. The promise always settles:
// an envelope the engine cannot take as a string is answered with the host_reply failure in
// its place (timings kept), and only when even that cannot be made is the promise rejected.
void resolve_on_host(napi_env env, napi_value, void* context, void* data) {
  auto* deferred = static_cast<napi_deferred>(context);
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  if (env == nullptr || text == nullptr) return;
  napi_value value;
  const size_t bytes = text->size();
  if (take_string(env, *text, &value) ||
      make_string(env, lane::with_response(*text, host_reply::too_long_reply(bytes)), &value)) {
    text.reset();
    napi_resolve_deferred(env, deferred, value);
    return;
  }
  if (napi_value error = fw::node::new_error_quietly(env, error_codes::kNativePanic, kGenericFailure)) {
    napi_reject_deferred(env, deferred, error);
  }
}

napi_value lane_execute(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    Napi::Env env = info.Env();
    auto* native = unwrap_native<LaneNative>(env, info.This(), kLaneTag, "LocalDataLane");
    std::string request = request_text(info);
    auto embeddings = embeddings_arg(info, 1);
    cancel::FlagRef cancellation;
    if (info.Length() > 2 && !is_absent(info[2])) {
      cancellation = unwrap_native<CancellationNative>(env, info[2], kCancellationTag, "LocalDataCancellation")->flag;
    }
    if (!native->lane || native->lane->is_closed()) throw coded_error(env, kGenericFailure, error_codes::kLaneClosed);

    napi_deferred deferred;
    napi_value promise;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), nullptr);
    napi_threadsafe_function tsfn;
    napi_value name = Napi::String::New(env, "local-data-lane-result");
    auto link = std::make_shared<HostLink>();
    auto* finalize_hold = new std::shared_ptr<HostLink>(link);
    const napi_finalize finalize = [](napi_env, void* data, void*) {
      std::unique_ptr<std::shared_ptr<HostLink>> held(static_cast<std::shared_ptr<HostLink>*>(data));
      std::lock_guard lock((*held)->mutex);
      (*held)->alive = false;
    };
    if (napi_status status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_hold, finalize,
                                                             deferred, resolve_on_host, &tsfn);
        status != napi_ok) {
      delete finalize_hold;
      NAPI_THROW_IF_FAILED(env, status, nullptr);
    }
    link->tsfn = tsfn;

    lane::Job job;
    job.request = std::move(request);
    if (embeddings) job.vectors.emplace(embeddings->begin(), embeddings->end());
    job.cancellation = std::move(cancellation);
    // Runs on the lane thread. The queue is unbounded, so the call never blocks while the
    // link's mutex is held; a reply for an environment that has ended is dropped.
    job.complete = [link](std::string envelope) {
      std::lock_guard lock(link->mutex);
      if (!link->alive) return;
      auto* text = new std::string(std::move(envelope));
      if (napi_call_threadsafe_function(link->tsfn, text, napi_tsfn_blocking) != napi_ok) delete text;
      napi_release_threadsafe_function(link->tsfn, napi_tsfn_release);
    };
    if (auto queued = native->lane->submit(std::move(job)); !queued) {
      napi_release_threadsafe_function(tsfn, napi_tsfn_release);
      throw coded_error(env, kGenericFailure, error_codes::kLaneClosed);
    }
    return promise;
  });
}

napi_value lane_close(napi_env raw_env, napi_callback_info raw_info) {
  return guarded(raw_env, raw_info, [](const Napi::CallbackInfo& info) -> napi_value {
    unwrap_native<LaneNative>(info.Env(), info.This(), kLaneTag, "LocalDataLane")->close();
    return info.Env().Undefined();
  });
}

void define_class(Napi::Env env, Napi::Object exports, const char* name, napi_callback constructor,
                  std::initializer_list<std::pair<const char*, napi_callback>> methods) {
  std::vector<napi_property_descriptor> properties;
  for (const auto& [method_name, callback] : methods) {
    properties.push_back({method_name, nullptr, callback, nullptr, nullptr, nullptr, napi_default_method, nullptr});
  }
  napi_value cls;
  NAPI_THROW_IF_FAILED_VOID(env, napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr,
                                                   properties.size(), properties.data(), &cls));
  exports.Set(name, Napi::Value(env, cls));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  install_modules();
  register_text_tokens(env, exports);
  define_class(env, exports, "LocalDataSession", session_constructor, {{"execute", session_execute}});
  define_class(env, exports, "LocalDataLane", lane_constructor, {{"close", lane_close}, {"execute", lane_execute}});
  define_class(env, exports, "LocalDataCancellation", cancellation_constructor, {{"cancel", cancellation_cancel}});
  return exports;
}

}  // namespace
}  // namespace data::binding

static Napi::Object init_data_addon(Napi::Env env, Napi::Object exports) { return data::binding::init(env, exports); }

NODE_API_MODULE(data_addon, init_data_addon)
