// The Node-API boundary: converts arguments, calls the core, converts results. Nothing here
// decides anything the core does not. A mining run executes on a thread of its own (not the
// host's small worker pool, so two long runs cannot starve the host's file and network
// work); a thread-safe function brings its result back to the JavaScript thread, which
// settles the promise, unless that thread's environment has ended meanwhile. No C++ exception leaves a callback: each one ends in a thrown
// JavaScript error.
#include <node_api.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "matching/matching.h"
#include "mining_io/mining_io.h"
#include "node/js_throw.h"
#include "pipeline/pipeline.h"
#include "progress/step_counter.h"

namespace lexical::binding {

namespace {

constexpr const char* kMiningClass = "ReferenceLexicalCandidateMining";
constexpr const char* kSessionClass = "ReferenceLexicalCandidateWindowMatcherSession";
constexpr napi_type_tag kMiningTag = {0x6c6578696d696e65ULL, 0x3a1f55d2c07b4e91ULL};
constexpr napi_type_tag kSessionTag = {0x6c65787365737369ULL, 0x8e44a2b9f3d06c17ULL};

// A failure on its way to JavaScript: the `code` property and the message.
struct JsError {
  std::string code;
  std::string message;
};

const char* status_name(napi_status s) {
  switch (s) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    default: return "Unknown";
  }
}

JsError from_core(const ReferenceLexicalError& e) { return JsError{"GenericFailure", e.message()}; }

void check(napi_status status, const char* what) {
  if (status != napi_ok) throw JsError{status_name(status), what};
}

bool exception_pending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

// nullptr when the error cannot be made (the environment is going away).
napi_value make_error(napi_env env, const JsError& e) { return fw::node::new_error_quietly(env, e.message, e.code); }

// A pending JavaScript exception wins over the new error; a failure to raise is dropped.
void throw_js(napi_env env, const JsError& e) { fw::node::raise_quietly(env, make_error(env, e)); }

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

const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

napi_valuetype type_of(napi_env env, napi_value v) {
  napi_valuetype t;
  check(napi_typeof(env, v, &t), "Failed to get value type");
  return t;
}

// ---- conversions: each throws a JsError whose message a caller may extend ----

std::string to_string(napi_env env, napi_value v) {
  const auto t = type_of(env, v);
  if (t != napi_string)
    throw JsError{"StringExpected", std::string("Failed to convert JavaScript value `") + type_name(t) + "` into a string"};
  size_t len = 0;
  check(napi_get_value_string_utf8(env, v, nullptr, 0, &len), "Failed to read string");
  std::string out(len, '\0');
  check(napi_get_value_string_utf8(env, v, out.data(), len + 1, &len), "Failed to read string");
  return out;
}

uint32_t to_u32(napi_env env, napi_value v) {
  const auto t = type_of(env, v);
  if (t != napi_number)
    throw JsError{"NumberExpected", std::string("Failed to convert JavaScript value `") + type_name(t) + "` into a number"};
  uint32_t out = 0;
  check(napi_get_value_uint32(env, v, &out), "Failed to read number");
  return out;
}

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

std::vector<std::string> to_strings(napi_env env, napi_value v) {
  return to_array(env, v, [&](napi_value item, uint32_t) { return to_string(env, item); });
}

// Reads a required field; an absent (undefined) value is "Missing field `name`".
napi_value field(napi_env env, napi_value object, const char* name) {
  napi_value v;
  const napi_status st = napi_get_named_property(env, object, name, &v);
  if (st != napi_ok) throw JsError{status_name(st), "Failed to get property"};
  if (type_of(env, v) == napi_undefined) throw JsError{"InvalidArg", std::string("Missing field `") + name + "`"};
  return v;
}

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

Call call_info(napi_env env, napi_callback_info info, size_t wanted) {
  Call c;
  size_t argc = wanted;
  c.args.resize(wanted);
  check(napi_get_cb_info(env, info, &argc, c.args.data(), &c.self, nullptr), "Failed to read call arguments");
  for (size_t i = argc; i < wanted; ++i) napi_get_undefined(env, &c.args[i]);
  return c;
}

napi_value make_u32(napi_env env, uint32_t v) {
  napi_value out;
  check(napi_create_uint32(env, v, &out), "Failed to create number");
  return out;
}

napi_value make_string(napi_env env, const std::string& s) {
  napi_value out;
  check(napi_create_string_utf8(env, s.data(), s.size(), &out), "Failed to create string");
  return out;
}

void set(napi_env env, napi_value object, const char* name, napi_value value) {
  check(napi_set_named_property(env, object, name, value), "Failed to set property");
}

// ---- ReferenceLexicalCandidateMining ----

struct MiningObject {
  std::optional<MiningInput> pending;
  std::shared_ptr<MiningStepCounter> counter = std::make_shared<MiningStepCounter>();
  uint32_t planned = 0;
};

// What a run's thread knows about the environment waiting for its result: `alive` turns
// false under `mutex` when the thread-safe function is finalized (released, or finalized by
// Node while the run still holds it because the environment is being torn down: a worker
// thread terminated mid-run). The thread calls and releases the function only while holding
// `mutex` and seeing `alive`; a result for an environment that has ended is dropped.
struct HostLink {
  std::mutex mutex;
  bool alive = true;
  napi_threadsafe_function tsfn = nullptr;
};

struct MiningTask {
  std::optional<MiningInput> input;
  std::shared_ptr<MiningStepCounter> counter;
  napi_deferred deferred = nullptr;
  std::shared_ptr<HostLink> link = std::make_shared<HostLink>();
  std::optional<Result<MiningOutput>> result;
};

constexpr const char* kInputType = "ReferenceLexicalCandidateMiningInput";

MiningInput read_mining_input(napi_env env, napi_value arg) {
  MiningInput in;
  auto strings = [&](napi_value v) { return to_strings(env, v); };
  in.locale = convert_field(env, arg, kInputType, "locale", [&](napi_value v) { return to_string(env, v); });
  in.documents = convert_field(env, arg, kInputType, "documents", [&](napi_value v) {
    return to_array(env, v, [&](napi_value item, uint32_t) {
      if (type_of(env, item) != napi_object)
        throw JsError{"ObjectExpected", std::string("Failed to convert JavaScript value `") + type_name(type_of(env, item)) +
                                            "` into ReferenceLexicalMiningDocumentInput"};
      return convert_field(env, item, "ReferenceLexicalMiningDocumentInput", "text",
                           [&](napi_value t) { return to_string(env, t); });
    });
  });
  in.excluded_normalized_labels = convert_field(env, arg, kInputType, "excludedNormalizedLabels", strings);
  in.max_candidates = convert_field(env, arg, kInputType, "maxCandidates", [&](napi_value v) { return to_u32(env, v); });
  in.stopwords = convert_field(env, arg, kInputType, "stopwords", strings);
  in.compact_function_words = convert_field(env, arg, kInputType, "compactFunctionWords", strings);
  in.background_asset_directories = convert_field(env, arg, kInputType, "backgroundAssetDirectories", strings);
  return in;
}

napi_value mining_construct(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 1);
    MiningInput input = read_mining_input(env, c.args[0]);
    if (auto valid = validate_mining_input(input); !valid) throw from_core(valid.error());
    auto native = std::make_unique<MiningObject>();
    native->planned = planned_steps(input);
    native->pending = std::move(input);
    attach(env, c.self, native.release(), kMiningTag);
    return c.self;
  });
}

napi_value mining_planned_steps(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    return make_u32(env, unwrap<MiningObject>(env, c.self, kMiningTag, kMiningClass)->planned);
  });
}

napi_value mining_steps(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    return make_u32(env, unwrap<MiningObject>(env, c.self, kMiningTag, kMiningClass)->counter->read());
  });
}

napi_value output_to_js(napi_env env, const MiningOutput& out) {
  napi_value hints;
  check(napi_create_array_with_length(env, out.candidate_hints.size(), &hints), "Failed to create array");
  for (size_t i = 0; i < out.candidate_hints.size(); ++i) {
    const auto& h = out.candidate_hints[i];
    napi_value o;
    check(napi_create_object(env, &o), "Failed to create object");
    set(env, o, "label", make_string(env, h.label));
    set(env, o, "normalizedLabel", make_string(env, h.normalized_label));
    set(env, o, "lexicalRank", make_u32(env, h.lexical_rank));
    set(env, o, "rank", make_u32(env, h.rank));
    check(napi_set_element(env, hints, static_cast<uint32_t>(i), o), "Failed to set element");
  }
  const auto& d = out.diagnostics;
  napi_value diag;
  check(napi_create_object(env, &diag), "Failed to create object");
  set(env, diag, "documentCount", make_u32(env, d.document_count));
  set(env, diag, "sourceCharacterCount", make_u32(env, d.source_character_count));
  set(env, diag, "rawNgramCount", make_u32(env, d.raw_ngram_count));
  set(env, diag, "qualifiedCandidateCount", make_u32(env, d.qualified_candidate_count));
  set(env, diag, "pooledCandidateCount", make_u32(env, d.pooled_candidate_count));
  set(env, diag, "fragmentCandidateCount", make_u32(env, d.fragment_candidate_count));
  set(env, diag, "hintedCandidateCount", make_u32(env, d.hinted_candidate_count));
  napi_value result;
  check(napi_create_object(env, &result), "Failed to create object");
  set(env, result, "candidateHints", hints);
  set(env, result, "diagnostics", diag);
  return result;
}

// On the JavaScript thread, once the run's thread has stored its result.
void complete_mining_task(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<MiningTask> task(static_cast<MiningTask*>(data));
  if (env == nullptr) return;  // the environment is going away; nothing left to settle
  napi_value settled;
  bool resolve = false;
  try {
    if (!task->result || !*task->result) {
      const JsError e = task->result ? from_core(task->result->error())
                                     : JsError{"GenericFailure", "mining run ended without a result"};
      settled = make_error(env, e);
    } else {
      settled = output_to_js(env, **task->result);
      resolve = true;
    }
  } catch (const JsError& e) {
    if (exception_pending(env)) napi_get_and_clear_last_exception(env, &settled);
    else settled = make_error(env, e);
    resolve = false;
  } catch (const std::exception& e) {
    settled = make_error(env, JsError{"GenericFailure", e.what()});
    resolve = false;
  }
  const napi_status st = resolve ? napi_resolve_deferred(env, task->deferred, settled)
                                 : napi_reject_deferred(env, task->deferred, settled);
  if (st != napi_ok) throw_js(env, JsError{status_name(st), resolve ? "Resolve promise failed" : "Reject promise failed"});
}

void run_on_thread(MiningTask* task) {
  try {
    task->result = mining_pipeline_run(task->input, *task->counter);
  } catch (const std::bad_alloc&) {
    task->result.reset();
  } catch (...) {
    task->result.reset();
  }
  // The queue is unbounded, so the call never blocks while the link's mutex is held.
  const std::shared_ptr<HostLink> link = task->link;
  std::lock_guard lock(link->mutex);
  if (!link->alive) {
    delete task;
    return;
  }
  if (napi_call_threadsafe_function(link->tsfn, task, napi_tsfn_blocking) != napi_ok) delete task;
  napi_release_threadsafe_function(link->tsfn, napi_tsfn_release);
}

napi_value mining_run(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    auto* native = unwrap<MiningObject>(env, c.self, kMiningTag, kMiningClass);
    if (!native->pending) throw from_core(ReferenceLexicalError::of(ErrorKind::PipelineInputInvalid));
    auto task = std::make_unique<MiningTask>();
    task->input = std::move(native->pending);
    native->pending.reset();
    task->counter = native->counter;
    napi_value promise;
    check(napi_create_promise(env, &task->deferred, &promise), "Failed to create promise");
    napi_value name;
    check(napi_create_string_utf8(env, "lexicalMiningRun", NAPI_AUTO_LENGTH, &name), "Failed to create string");
    auto* finalize_hold = new std::shared_ptr<HostLink>(task->link);
    const napi_finalize finalize = [](napi_env, void* data, void*) {
      std::unique_ptr<std::shared_ptr<HostLink>> held(static_cast<std::shared_ptr<HostLink>*>(data));
      std::lock_guard lock((*held)->mutex);
      (*held)->alive = false;
    };
    if (napi_status st = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_hold, finalize,
                                                         nullptr, complete_mining_task, &task->link->tsfn);
        st != napi_ok) {
      delete finalize_hold;
      check(st, "Failed to create thread-safe function");
    }
    MiningTask* raw = task.get();
    try {
      std::thread(run_on_thread, raw).detach();
    } catch (const std::exception&) {
      napi_release_threadsafe_function(raw->link->tsfn, napi_tsfn_abort);
      throw JsError{"GenericFailure", "Failed to start the mining thread"};
    }
    task.release();
    return promise;
  });
}

// ---- ReferenceLexicalCandidateWindowMatcherSession ----

struct SessionObject {
  std::unique_ptr<WindowMatcherSession> session;
};

constexpr const char* kSessionInputType = "ReferenceLexicalCandidateWindowMatcherSessionInput";
constexpr const char* kWindowType = "ReferenceLexicalCandidateWindowInput";

napi_value session_construct(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 1);
    auto locale = convert_field(env, c.args[0], kSessionInputType, "locale", [&](napi_value v) { return to_string(env, v); });
    auto labels = convert_field(env, c.args[0], kSessionInputType, "normalizedLabels", [&](napi_value v) { return to_strings(env, v); });
    auto expected = convert_field(env, c.args[0], kSessionInputType, "expectedWindowCount", [&](napi_value v) { return to_u32(env, v); });
    auto created = WindowMatcherSession::create(std::move(locale), std::move(labels), expected);
    if (!created) throw from_core(created.error());
    attach(env, c.self, new SessionObject{std::move(*created)}, kSessionTag);
    return c.self;
  });
}

napi_value session_push_windows(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 2);
    const uint32_t start = to_u32(env, c.args[0]);
    auto windows = to_array(env, c.args[1], [&](napi_value item, uint32_t) {
      if (type_of(env, item) != napi_object)
        throw JsError{"ObjectExpected", std::string("Failed to convert JavaScript value `") + type_name(type_of(env, item)) +
                                            "` into " + kWindowType};
      WindowInput w;
      w.catalog_window_id = convert_field(env, item, kWindowType, "catalogWindowId", [&](napi_value v) { return to_string(env, v); });
      w.selection_order = convert_field(env, item, kWindowType, "selectionOrder", [&](napi_value v) { return to_u32(env, v); });
      w.text = convert_field(env, item, kWindowType, "text", [&](napi_value v) { return to_string(env, v); });
      return w;
    });
    auto* native = unwrap<SessionObject>(env, c.self, kSessionTag, kSessionClass);
    auto pushed = native->session->push_windows(start, std::move(windows));
    if (!pushed) throw from_core(pushed.error());
    napi_value out;
    check(napi_create_object(env, &out), "Failed to create object");
    set(env, out, "acceptedWindowCount", make_u32(env, pushed->first));
    set(env, out, "totalWindowCount", make_u32(env, pushed->second));
    return out;
  });
}

napi_value session_finish(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    auto* native = unwrap<SessionObject>(env, c.self, kSessionTag, kSessionClass);
    auto finished = native->session->finish();
    if (!finished) throw from_core(finished.error());
    napi_value matches;
    check(napi_create_array_with_length(env, finished->matches.size(), &matches), "Failed to create array");
    for (size_t i = 0; i < finished->matches.size(); ++i) {
      const auto& m = finished->matches[i];
      napi_value o, labels;
      check(napi_create_object(env, &o), "Failed to create object");
      set(env, o, "windowIndex", make_u32(env, static_cast<uint32_t>(m.window_index)));
      check(napi_create_array_with_length(env, m.label_indexes.size(), &labels), "Failed to create array");
      for (size_t k = 0; k < m.label_indexes.size(); ++k)
        check(napi_set_element(env, labels, static_cast<uint32_t>(k), make_u32(env, m.label_indexes[k])), "Failed to set element");
      set(env, o, "labelIndexes", labels);
      check(napi_set_element(env, matches, static_cast<uint32_t>(i), o), "Failed to set element");
    }
    napi_value selected;
    check(napi_create_array_with_length(env, finished->selected_window_indexes.size(), &selected), "Failed to create array");
    for (size_t i = 0; i < finished->selected_window_indexes.size(); ++i)
      check(napi_set_element(env, selected, static_cast<uint32_t>(i),
                             make_u32(env, static_cast<uint32_t>(finished->selected_window_indexes[i]))),
            "Failed to set element");
    napi_value out;
    check(napi_create_object(env, &out), "Failed to create object");
    set(env, out, "matches", matches);
    set(env, out, "selectedWindowIndexes", selected);
    return out;
  });
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor mining[] = {
      {"plannedSteps", nullptr, nullptr, mining_planned_steps, nullptr, nullptr, napi_enumerable, nullptr},
      {"run", nullptr, mining_run, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"steps", nullptr, nullptr, mining_steps, nullptr, nullptr, napi_enumerable, nullptr},
  };
  const napi_property_descriptor session[] = {
      {"finish", nullptr, session_finish, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"pushWindows", nullptr, session_push_windows, nullptr, nullptr, nullptr, napi_default_method, nullptr},
  };
  // Members go on the prototype as plain properties rather than through the class
  // definition: the engine's own receiver check would otherwise answer "Illegal invocation"
  // before ours can name the class.
  auto define = [&](const char* name, napi_callback ctor, const napi_property_descriptor* props, size_t count) {
    napi_value cls, proto;
    return napi_define_class(env, name, NAPI_AUTO_LENGTH, ctor, nullptr, 0, nullptr, &cls) == napi_ok &&
           napi_get_named_property(env, cls, "prototype", &proto) == napi_ok &&
           napi_define_properties(env, proto, count, props) == napi_ok &&
           napi_set_named_property(env, exports, name, cls) == napi_ok;
  };
  if (!define(kMiningClass, mining_construct, mining, 3) || !define(kSessionClass, session_construct, session, 2)) {
    napi_fatal_error("lexical-addon", NAPI_AUTO_LENGTH, "module registration failed", NAPI_AUTO_LENGTH);
  }
  return exports;
}

}  // namespace

}  // namespace lexical::binding

NAPI_MODULE(NODE_GYP_MODULE_NAME, lexical::binding::init)
