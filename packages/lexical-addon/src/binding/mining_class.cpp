// The JavaScript class ReferenceLexicalCandidateMining: the input read and checked when the
// object is made, its step counter, and one run. A run executes on a thread of its own (not
// the host's small worker pool, so two long runs cannot starve the host's file and network
// work); a thread-safe function brings its result back to the JavaScript thread, which
// settles the promise, unless that thread's environment has ended meanwhile.
#include <node_api.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "errors/error.h"
#include "mining_io/mining_io.h"
#include "pipeline/pipeline.h"
#include "progress/step_counter.h"

namespace lexical::binding {

namespace {

// Turns a plain JavaScript input object into one background mining run and a promise for its
// result. The constructor converts and validates the input, then parks it in a MiningObject; run
// moves it into a MiningTask and starts a detached thread with a raw pointer to that task. The
// thread stores a result and queues the task back to the JavaScript thread, where
// complete_mining_task frees it and settles the promise. The step counter is shared by object and
// task, so progress can be read during the run. The input can be spent once: a second run on the
// same object is refused.
constexpr const char* kMiningClass = "ReferenceLexicalCandidateMining";
// Passed to attach when the object is made and to unwrap in the getters and run, so those places
// must keep using the same tag.
constexpr napi_type_tag kMiningTag = {0x6c6578696d696e65ULL, 0x3a1f55d2c07b4e91ULL};

// Native state behind one JavaScript object. `pending` holds the input until run takes it and is
// empty afterwards; `planned` and `counter` stay, so both getters keep answering during and after
// the run.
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

// Everything one run needs, with a single owner at a time: mining_run until the thread starts,
// then the thread, then complete_mining_task. It refers to no MiningObject, so the JavaScript
// object may be collected mid-run; the shared counter stays alive through this task.
struct MiningTask {
  std::optional<MiningInput> input;
  std::shared_ptr<MiningStepCounter> counter;
  napi_deferred deferred = nullptr;
  std::shared_ptr<HostLink> link = std::make_shared<HostLink>();
  std::optional<Result<MiningOutput>> result;
};

constexpr const char* kInputType = "ReferenceLexicalCandidateMiningInput";

// Copies the fields into native values one after another, in the order written here. The run's
// thread can then work on them without touching JavaScript values, which is allowed on the
// JavaScript thread alone.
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
    // Bad input fails in the constructor, before any native state is attached, so it surfaces as a
    // thrown error and not as a rejected promise.
    if (auto valid = validate_mining_input(input); !valid) throw from_core(valid.error());
    auto native = std::make_unique<MiningObject>();
    // Must come before the move on the next line, which leaves `input` without its contents.
    native->planned = planned_steps(input);
    native->pending = std::move(input);
    // release() gives up ownership in the same call that hands the pointer to attach; this
    // function must not free it afterwards.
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

// Builds the plain result object. It creates JavaScript values, so it must run on the JavaScript
// thread with a live environment; a failure leaves as a JsError for the caller to turn into a
// rejection.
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
  // Takes ownership first, so the task is freed on each path out, including the early return for a
  // null environment.
  std::unique_ptr<MiningTask> task(static_cast<MiningTask*>(data));
  if (env == nullptr) return;  // the environment is going away; nothing left to settle
  napi_value settled;
  bool resolve = false;
  try {
    // Two separate failures meet here: an empty optional means the run threw, while a filled one
    // holding an error means the pipeline reported it. Success therefore needs the double
    // dereference below.
    if (!task->result || !*task->result) {
      const JsError e = task->result ? from_core(task->result->error())
                                     : JsError{"GenericFailure", "mining run ended without a result"};
      settled = make_error(env, e);
    } else {
      settled = output_to_js(env, **task->result);
      resolve = true;
    }
  } catch (const JsError& e) {
    // When a JavaScript exception is pending, it becomes the rejection reason itself. It also has
    // to be cleared, because most Node-API calls, including those that settle the promise, refuse
    // to work while one is pending.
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

// Body of the detached thread, and owner of `task` until the queue accepts it. No exception may
// escape, since that would terminate the whole process.
void run_on_thread(MiningTask* task) {
  try {
    task->result = mining_pipeline_run(task->input, *task->counter);
  } catch (const std::bad_alloc&) {
    task->result.reset();
  } catch (...) {
    // An empty result is the signal that complete_mining_task turns into a GenericFailure
    // rejection.
    task->result.reset();
  }
  // The queue is unbounded, so the call never blocks while the link's mutex is held.
  const std::shared_ptr<HostLink> link = task->link;
  // The finalizer takes the same mutex, so the function cannot be finalized between the check of
  // `alive` and the release below. The local `link` keeps the mutex alive after the task is gone,
  // and being declared before the lock, it is destroyed after the unlock.
  std::lock_guard lock(link->mutex);
  if (!link->alive) {
    delete task;
    return;
  }
  // Once the call succeeds the JavaScript thread may free the task at any moment, so nothing below
  // may touch it. On failure the queue did not take it and it is still this thread's to delete.
  if (napi_call_threadsafe_function(link->tsfn, task, napi_tsfn_blocking) != napi_ok) delete task;
  napi_release_threadsafe_function(link->tsfn, napi_tsfn_release);
}

napi_value mining_run(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    auto* native = unwrap<MiningObject>(env, c.self, kMiningTag, kMiningClass);
    // `pending` is empty from the first run onwards, so a repeated call throws here instead of
    // returning a promise.
    if (!native->pending) throw from_core(ReferenceLexicalError::of(ErrorKind::PipelineInputInvalid));
    auto task = std::make_unique<MiningTask>();
    task->input = std::move(native->pending);
    // Moving from an optional leaves it engaged with a moved-from value; without this reset the
    // check above would let a second run through.
    native->pending.reset();
    task->counter = native->counter;
    napi_value promise;
    check(napi_create_promise(env, &task->deferred, &promise), "Failed to create promise");
    napi_value name;
    check(napi_create_string_utf8(env, "lexicalMiningRun", NAPI_AUTO_LENGTH, &name), "Failed to create string");
    // The finalizer can run after the task has been deleted, so it gets its own heap-allocated
    // share of the link and frees that share when done.
    auto* finalize_hold = new std::shared_ptr<HostLink>(task->link);
    const napi_finalize finalize = [](napi_env, void* data, void*) {
      std::unique_ptr<std::shared_ptr<HostLink>> held(static_cast<std::shared_ptr<HostLink>*>(data));
      std::lock_guard lock((*held)->mutex);
      (*held)->alive = false;
    };
    // The queue size of 0 means unbounded, and the thread count of 1 stands for the run's thread,
    // whose one release lets the function close. No JavaScript function is given because
    // complete_mining_task does the work of each call.
    if (napi_status st = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_hold, finalize,
                                                         nullptr, complete_mining_task, &task->link->tsfn);
        st != napi_ok) {
      // A function that was never created has no finalizer call to come, so the share is freed
      // here before check throws.
      delete finalize_hold;
      check(st, "Failed to create thread-safe function");
    }
    MiningTask* raw = task.get();
    try {
      std::thread(run_on_thread, raw).detach();
    } catch (const std::exception&) {
      // No thread exists to release the function, so it is closed here; its finalizer still frees
      // the held link. The task is freed by its unique_ptr as the exception leaves.
      napi_release_threadsafe_function(raw->link->tsfn, napi_tsfn_abort);
      throw JsError{"GenericFailure", "Failed to start the mining thread"};
    }
    // The thread already owns the task and may even have deleted it. release() merely forgets the
    // pointer and does not look at what it points to.
    task.release();
    return promise;
  });
}

}  // namespace

bool define_mining_class(napi_env env, napi_value exports) {
  // plannedSteps and steps are getters without setters, while run is an ordinary method. The count
  // passed to define_class below must match the number of entries.
  const napi_property_descriptor mining[] = {
      {"plannedSteps", nullptr, nullptr, mining_planned_steps, nullptr, nullptr, napi_enumerable, nullptr},
      {"run", nullptr, mining_run, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"steps", nullptr, nullptr, mining_steps, nullptr, nullptr, napi_enumerable, nullptr},
  };
  return define_class(env, exports, kMiningClass, mining_construct, mining, 3);
}

}  // namespace lexical::binding
