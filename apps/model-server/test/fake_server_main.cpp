// The server program over the test fakes instead of the runtime: start-up, signals, the
// pressure monitor and the routes run exactly as in model-server. For tests and the load
// bench only; never installed. Its tokenizer throws on the text "throw", so that tests can
// see what an exception in a handler does to the process.
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes.h"
#include "routes/server.h"

namespace {

class ThrowingTokenizer : public fw::model_server::testing::FakeTokenizer {
 public:
  fw::model_server::Result<std::vector<int64_t>> encode(std::string_view text, bool add_special) const override {
    if (text == "throw") throw std::runtime_error("the fake tokenizer was asked to throw");
    return FakeTokenizer::encode(text, add_special);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace fw::model_server;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  static testing::FakeModel model;
  model.tokenizer = std::make_shared<ThrowingTokenizer>();
  Backend backend;
  backend.loader = [](const RuntimeOptions& o, const std::function<void(LoadStep)>& progress) -> Result<LoadedModel> {
    progress(LoadStep::tokenizer_read);
    return model.loaded(o.kind);
  };
  backend.probe = []() -> Result<std::vector<float>> { return std::vector<float>{2, 4}; };
  return run_server(arguments, backend);
}
