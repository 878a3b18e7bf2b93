// The binding's JavaScript classes, one source each: each defines its class on the module's
// exports (false when Node refuses a step).
#pragma once

#include <node_api.h>

namespace lexical::binding {

// ReferenceLexicalCandidateMining (mining_class.cpp).
bool define_mining_class(napi_env env, napi_value exports);

// ReferenceLexicalCandidateWindowMatcherSession (session_class.cpp).
bool define_session_class(napi_env env, napi_value exports);

}  // namespace lexical::binding
