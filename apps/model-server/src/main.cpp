// model-server: converts the process arguments and runs the server over the runtime.
#include <string>
#include <vector>

#include "runtime_backend.h"
#include "routes/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return fw::model_server::run_server(arguments, fw::model_server::runtime_backend());
}
