// The Node-API module: defines the binding's two classes on its exports. Each class converts
// arguments, calls the core and converts results (one source per class); nothing here
// decides anything the core does not, and no C++ exception leaves a callback: each one ends
// in a thrown JavaScript error.
#include <node_api.h>

#include "classes.h"

namespace lexical::binding {

namespace {

napi_value init(napi_env env, napi_value exports) {
  if (!define_mining_class(env, exports) || !define_session_class(env, exports)) {
    napi_fatal_error("lexical-addon", NAPI_AUTO_LENGTH, "module registration failed", NAPI_AUTO_LENGTH);
  }
  return exports;
}

}  // namespace

}  // namespace lexical::binding

NAPI_MODULE(NODE_GYP_MODULE_NAME, lexical::binding::init)
