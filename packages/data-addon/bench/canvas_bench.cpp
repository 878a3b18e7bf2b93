// The scene canvas on a project of 2,000 scene documents (20 roots of 10 scenes, each with 9
// children) whose canvas holds every scene: the `canvas` read of the "scene" section and an
// updateScene moving one scene, through the whole request path, next to a bare parse and
// pretty print of the same canvas file (read from disk, parsed, printed, nothing checked).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "command/execute.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"
#include "bench_project.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRoots = 20;
constexpr int kPerRoot = 10;
constexpr int kChildren = 9;  // 20 × 10 × (1 + 9) = 2,000 scenes

struct Project : data::bench::SessionProject {
  Project() : SessionProject("canvasbench") {
    fs::create_directories(root / "scenes");
    int n = 0;
    auto scene = [&](const std::string& parent) {
      const std::string id = "scene-" + std::to_string(n++);
      std::ofstream(root / "scenes" / (id + ".md"), std::ios::binary)
          << "---\nid: " << id << (parent.empty() ? "" : "\nparentLocation: " + parent) << "\n---\n# Scene "
          << id << "\n\nText.\n";
      return id;
    };
    for (int r = 0; r < kRoots; ++r) {
      const std::string top = scene("");
      for (int s = 0; s < kPerRoot - 1; ++s) {
        const std::string mid = scene(top);
        for (int c = 0; c < kChildren; ++c) scene(mid);
      }
      for (int c = 0; c < kChildren; ++c) scene(top);
    }
    check_or_abort(run(R"({"operation":"open","createIfMissing":true})", false));
    check_or_abort(run(R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile",)"
                       R"("input":{"section":"scene"}}}})"));
    // The first update builds the stored tree with every scene in it.
    check_or_abort(run(update(0)));
    // A project's documents were last changed well before it is listed: listings keep only
    // what they read from files whose last change is a few seconds old.
    ::sleep(3);
  }
  static std::string update(int x) {
    return R"({"operation":"canvas","input":{"operation":"updateScene","input":{"action":{"type":"scenePosition",)"
           R"("sourceId":"scene-0","position":{"x":)" +
           std::to_string(x) + R"(,"y":1}},"locale":"en"}}})";
  }
};

Project& project() {
  static Project p;
  return p;
}

void check(benchmark::State& state, const std::string& reply) {
  if (reply.find(R"("ok":true)") == std::string::npos) state.SkipWithError(reply.substr(0, 200).c_str());
}

void BM_BareParseAndPrettyPrint(benchmark::State& state) {
  Project& p = project();
  const fs::path file = p.root / "scenes/.canvas.json";
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = fw::json::parse(text.str());
    if (!parsed) state.SkipWithError("canvas file is not JSON");
    std::string out;
    fw::json::write_pretty(*parsed, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_BareParseAndPrettyPrint)->Unit(benchmark::kMillisecond);

void BM_CanvasReadScenes(benchmark::State& state) {
  Project& p = project();
  const std::string read =
      R"({"operation":"canvas","input":{"operation":"read","input":{"section":"scene","locale":"en"}}})";
  for (auto _ : state) {
    std::string reply = p.run(read);
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CanvasReadScenes)->Unit(benchmark::kMillisecond);

// The listing of the same section on its own: the documents a canvas read answers with.
void BM_DocumentsListScenes(benchmark::State& state) {
  Project& p = project();
  const std::string list =
      R"({"operation":"documents","input":{"operation":"list","input":{"section":"scene","locale":"en"}}})";
  for (auto _ : state) {
    std::string reply = p.run(list);
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DocumentsListScenes)->Unit(benchmark::kMillisecond);

void BM_UpdateScenePosition(benchmark::State& state) {
  Project& p = project();
  int x = 1;
  for (auto _ : state) {
    std::string reply = p.run(Project::update(x++));
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_UpdateScenePosition)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
