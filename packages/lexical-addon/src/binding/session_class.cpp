// The JavaScript class ReferenceLexicalCandidateWindowMatcherSession: a window matcher
// session made from its labels, fed windows in order, and finished once.
#include <node_api.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "convert.h"
#include "matching/matching.h"

namespace lexical::binding {

namespace {

// Exposes a native window matcher to JavaScript as a stateful object whose calls all run
// synchronously on the calling thread. The constructor converts locale, labels and expected window
// count and creates the native session, which is then attached to the JavaScript object.
// pushWindows converts a batch and passes it on with its start index, and finish turns the
// collected outcome into plain arrays of indexes. Rules about order and counts are left to the
// native session; its errors are thrown to the caller through from_core.
constexpr const char* kSessionClass = "ReferenceLexicalCandidateWindowMatcherSession";
constexpr napi_type_tag kSessionTag = {0x6c65787365737369ULL, 0x8e44a2b9f3d06c17ULL};

// Owner of the native session for one JavaScript object. The methods dereference `session` without
// a check, so it must be non-null from construction on.
struct SessionObject {
  std::unique_ptr<WindowMatcherSession> session;
};

// These names are the type names given to field conversion and error texts, so changing them
// changes what the host reads in a message.
constexpr const char* kSessionInputType = "ReferenceLexicalCandidateWindowMatcherSessionInput";
constexpr const char* kWindowType = "ReferenceLexicalCandidateWindowInput";

napi_value session_construct(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 1);
    auto locale = convert_field(env, c.args[0], kSessionInputType, "locale", [&](napi_value v) { return to_string(env, v); });
    auto labels = convert_field(env, c.args[0], kSessionInputType, "normalizedLabels", [&](napi_value v) { return to_strings(env, v); });
    auto expected = convert_field(env, c.args[0], kSessionInputType, "expectedWindowCount", [&](napi_value v) { return to_u32(env, v); });
    // The strings are moved in, so `locale` and `labels` must not be used after this call.
    auto created = WindowMatcherSession::create(std::move(locale), std::move(labels), expected);
    // Thrown before anything is attached, so a refused session leaves no native state on the
    // object.
    if (!created) throw from_core(created.error());
    attach(env, c.self, new SessionObject{std::move(*created)}, kSessionTag);
    return c.self;
  });
}

napi_value session_push_windows(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 2);
    const uint32_t start = to_u32(env, c.args[0]);
    // The whole batch is converted before the session sees any of it. One bad item, say the third
    // of five, therefore leaves the session unchanged instead of half fed.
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
    // The session is looked up after the arguments are converted, so an error in converting them
    // is reported before one about the receiver.
    auto* native = unwrap<SessionObject>(env, c.self, kSessionTag, kSessionClass);
    // `start` is forwarded unchecked; whether it fits the windows pushed so far is for the session
    // to decide.
    auto pushed = native->session->push_windows(start, std::move(windows));
    if (!pushed) throw from_core(pushed.error());
    // The native pair carries no names: first is reported as the accepted count and second as the
    // total, so swapping them would compile without complaint.
    napi_value out;
    check(napi_create_object(env, &out), "Failed to create object");
    set(env, out, "acceptedWindowCount", make_u32(env, pushed->first));
    set(env, out, "totalWindowCount", make_u32(env, pushed->second));
    return out;
  });
}

// Reports by index and not by text. A native match with window index 2 and label indexes 0 and 3
// becomes an object whose windowIndex is 2 and whose labelIndexes is [0, 3], which the host
// resolves against its own lists.
napi_value session_finish(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    Call c = call_info(env, info, 0);
    auto* native = unwrap<SessionObject>(env, c.self, kSessionTag, kSessionClass);
    auto finished = native->session->finish();
    if (!finished) throw from_core(finished.error());
    napi_value matches;
    check(napi_create_array_with_length(env, finished->matches.size(), &matches), "Failed to create array");
    // Array positions follow the order of the native matches; nothing is sorted or filtered here.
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
    // A separate list beside the matches, copied in native order. Its indexes are narrowed to 32
    // bits because make_u32 takes that width.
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

}  // namespace

bool define_session_class(napi_env env, napi_value exports) {
  // Both entries are methods, with no getters for progress; the count of 2 passed below must
  // follow this table.
  const napi_property_descriptor session[] = {
      {"finish", nullptr, session_finish, nullptr, nullptr, nullptr, napi_default_method, nullptr},
      {"pushWindows", nullptr, session_push_windows, nullptr, nullptr, nullptr, napi_default_method, nullptr},
  };
  return define_class(env, exports, kSessionClass, session_construct, session, 2);
}

}  // namespace lexical::binding
