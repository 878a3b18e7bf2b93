// The program's start-up and serving loop (routes/server.h): the device self-test, the
// model load, the pressure monitor, and serving until SIGTERM or SIGINT.
#include "routes/server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <thread>

#include "common/diagnostics.h"
#include "http/http_server.h"
#include "common/log.h"
#include "common/memory_pressure.h"
#include "core/pressure_monitor.h"
#include "chat/chat.h"
#include "chat/schema_processor.h"
#include "core/model_runtime.h"
#include "routes/routes.h"
#include "common/runtime_options.h"

namespace fw::model_server {
namespace {

constexpr auto kPressureInterval = std::chrono::milliseconds(1000);

int g_signal_pipe[2] = {-1, -1};

// Async-signal-safe: one write to the pipe.
void note_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void report(std::string_view what) {
  std::string line = "model-server: ";
  line += what;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kUsage =
    "usage: model-server --probe\n"
    "       model-server --offline --no-webui --no-slots --host 127.0.0.1 --parallel 1\n"
    "                    --model /abs/model/config.json --port PORT --ctx-size N --api-key-file /abs/key\n"
    "                    [--embedding | --decision] [--max-batch-items M] [--vision]\n"
    "                    [--image (--model names the image model's root folder, --ctx-size 512)]\n"
    "                    [--temp X] [--top-p X] [--top-k X] [--min-p X] [--presence-penalty X] [--repeat-penalty X]\n"
    "\n"
    "  --probe             run the compute self-test and print mlx_metal_ok\n"
    "  --port              1..65535; the server listens on 127.0.0.1 only\n"
    "  --ctx-size          the context in tokens, at least 1\n"
    "  --api-key-file      32 to 256 printable ASCII bytes without white space (no trailing newline)\n"
    "  --max-batch-items   required with --embedding and --decision: 1..--ctx-size\n"
    "  --vision            chat and decision mode: the vision-language form of the model\n"
    "  sampling flags      chat mode only: defaults for the request keys of the same name\n";

int probe(const Backend& backend) {
  auto result = backend.probe ? backend.probe() : fail(Failure::runtime_error("fw::model_server::NoRuntime"));
  if (result && result->size() == 2 && (*result)[0] == 2.0f && (*result)[1] == 4.0f) {
    std::fputs("mlx_metal_ok\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  report(describe(Failure::incomplete(GenerationIncompleteReason::metalProbeFailed)));
  return 1;
}

}  // namespace

int run_server(std::span<const std::string> arguments, const Backend& backend) {
  if (arguments.size() == 1 && arguments[0] == "--probe") return probe(backend);

  if (asks_for_help(arguments)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  auto options = RuntimeOptions::parse(arguments);
  if (!options) {
    const auto& failure = options.error();
    report(failure.kind == FailureKind::invalidInput
               ? "invalid command line" + (failure.message.empty() ? std::string() : ": " + failure.message)
               : "key file: " + describe(failure));
    return 2;
  }
  if (options->kind == RuntimeOptions::Kind::image && !backend.image) {
    report("image mode is not available in this build");
    return 1;
  }

  // SIGTERM and SIGINT only note themselves in a pipe; a thread of ours turns that into a
  // graceful stop. A handler (not a blocked mask) works whatever threads the runtime
  // started before main.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    report("cannot create the signal pipe");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // Image mode runs the image runtime instead of a language model. Declared before the
  // server, whose routes point at them, so that they outlive it.
  std::unique_ptr<ModelRuntime> runtime;
  std::unique_ptr<ImageRuntime> image;
  std::unique_ptr<PressureMonitor> monitor;
  // The port is taken before the model loads, so a second server on it fails at once
  // rather than after a whole load; it listens only once the routes can serve, so a
  // connection is refused until "/health" can answer that the model is ready.
  HttpServer server({}, HttpServerOptions{static_cast<uint16_t>(options->port)});
  if (auto reserved = server.reserve(); !reserved) {
    report(describe(reserved.error()));
    return 1;
  }

  if (options->kind == RuntimeOptions::Kind::image) {
    auto created = ImageRuntime::create(*options, backend.image, backend.memory);
    if (!created) {
      report("model load failed: " + describe(created.error()));
      return 1;
    }
    image = std::move(*created);
    monitor = std::make_unique<PressureMonitor>(
        [memory = backend.memory, runtime = image.get()](MlxMemoryPressure level) {
          if (memory) memory->set_cache_limit(level == MlxMemoryPressure::normal ? kNormalCacheLimitBytes : 0);
          runtime->memory_pressure_changed(level);
        },
        sample_system_memory_pressure, kPressureInterval);
  } else {
    auto loaded = ModelRuntime::load(*options, backend.loader, backend.memory);
    if (!loaded) {
      RuntimeDiagnostics::drain_delivery_queue();  // the load's final line goes out first
      report("model load failed: " + describe(loaded.error()));
      return 1;
    }
    runtime = std::move(*loaded);
    // The grammar engine's vocabulary and the last compiled grammar live as long as the
    // runtime, and go with the prompt cache when memory runs short.
    auto grammar_cache = std::make_shared<SchemaProcessorCache>();
    runtime->add_disposable_cache([grammar_cache] { grammar_cache->clear(); });
    install_chat(*runtime, ChatOptions{.grammar = schema_grammar_provider(
                                           grammar_cache, std::filesystem::path(options->model).parent_path())});
    monitor = std::make_unique<PressureMonitor>(*runtime, sample_system_memory_pressure, kPressureInterval);
  }
  server.set_routes(build_routes(*options, runtime.get(), image.get()));
  if (auto bound = server.bind(); !bound) {
    report(describe(bound.error()));
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (!done.load()) server.stop();
  });
  const auto served = server.run();
  done.store(true);
  note_signal(0);  // wakes the signal thread if the server ended on its own
  signal_thread.join();
  RuntimeDiagnostics::drain_delivery_queue();
  if (server.open_connections() > 0) {
    // A request still running after the shutdown wait: end without waiting for it (its
    // generation would keep the runtime alive).
    log::write(log::Level::warning, "mlx_shutdown_requests_abandoned");
    std::fflush(stdout);
    std::_Exit(served ? 0 : 1);
  }
  if (!served) {
    report(describe(served.error()));
    return 1;
  }
  return 0;
}

}  // namespace fw::model_server
