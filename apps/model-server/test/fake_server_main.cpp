// The server program over the test fakes instead of the runtime: start-up, signals, the
// pressure monitor and the routes run exactly as in model-server. For tests and the load
// bench only; never installed.
#include <string>
#include <vector>

#include "fakes.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace fw::model_server;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  static testing::FakeModel model;
  Backend backend;
  backend.loader = [](const RuntimeOptions& o, const std::function<void(LoadStep)>& progress) -> Result<LoadedModel> {
    progress(LoadStep::tokenizer_read);
    return model.loaded(o.kind);
  };
  backend.probe = []() -> Result<std::vector<float>> { return std::vector<float>{2, 4}; };
  return run_server(arguments, backend);
}
