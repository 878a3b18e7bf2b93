// Until the CPU runtime is part of the build there is no model to load: start-up fails
// with a clear model-load error, and the device self-test fails, rather than pretending.
#include "runtime_backend.h"

namespace fw::model_server {

Backend runtime_backend() {
  Backend backend;
  backend.loader = [](const RuntimeOptions&, const std::function<void(LoadStep)>&) -> Result<LoadedModel> {
    return fail(Failure::runtime_error("fw::model_server::RuntimeUnavailable",
                                       "no language-model runtime in this build"));
  };
  backend.probe = []() -> Result<std::vector<float>> {
    return fail(Failure::runtime_error("fw::model_server::RuntimeUnavailable"));
  };
  return backend;
}

}  // namespace fw::model_server
