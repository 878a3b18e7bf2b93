// The worldview read and one pin change on 50 maps of 100 pins each, beside a bare read and
// parse of the same index and sidecars in the same run. The read builds every sidecar's
// normal form in memory and should stay within about twice the bare parse; the pin change
// adds the strict read, the config commit and the publication.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "modules.h"
#include "worldview/action.h"
#include "worldview/map_files.h"

namespace {

namespace fs = std::filesystem;
using data::json::Array;
using data::json::Object;
using data::json::Value;

// Together with kPins this sets the load: 50 sidecars of 100 pins, so one full read covers 5,000
// pins plus the index. Both benchmark loops and the project builder depend on kMaps, so the folder
// names they use stay in step.
constexpr int kMaps = 50;
constexpr int kPins = 100;

// Creates missing parent folders first, because an ofstream does not. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project folder holding the index and the sidecars, made once per process.
const fs::path& project() {
  // A function-local static runs the lambda on the first call only, so the benchmarks share one
  // folder, and a pin change made by one is seen by whatever runs after it. Each benchmark calls
  // project() before its timed loop, which keeps this setup out of the measurements.
  static const fs::path root = [] {
    char pattern[] = "/tmp/fablewick-worldview-bench-XXXXXX";
    fs::path dir = ::mkdtemp(pattern);
    Array maps;
    for (int m = 0; m < kMaps; ++m) {
      std::string id = "map_" + std::to_string(m);
      std::string folder = "Map " + std::to_string(m);
      Object record;
      record.insert("id", Value(id));
      record.insert("title", Value(folder));
      record.insert("path", Value(folder));
      record.insert("order", Value(static_cast<uint64_t>(m)));
      record.insert("updatedAt", Value(static_cast<uint64_t>(0)));
      maps.push_back(Value(std::move(record)));
      std::string sidecar = "{\n  \"schemaVersion\": 1,\n  \"kind\": \"worldview-map-visual\",\n  \"mapId\": \"" + id +
                            "\",\n  \"image\": {\n    \"assetPath\": null\n  },\n  \"placements\": {\n";
      // Each pin gets a distinct x with four fixed decimals: p = 7 gives 0.1007 and p = 99 gives
      // 0.1099. The last entry takes no comma, since a trailing one would make the JSON invalid.
      for (int p = 0; p < kPins; ++p)
        sidecar += "    \"entry-" + std::to_string(p) + "\": {\n      \"x\": 0." + std::to_string(1000 + p) +
                   ",\n      \"y\": 0.5\n    }" + (p + 1 < kPins ? ",\n" : "\n");
      sidecar += "  },\n  \"updatedAt\": 0\n}\n";
      write(dir / "worldviews" / folder / ".map.json", sidecar);
      write(dir / "worldviews" / folder / ".map.yaml",
            R"({"schemaVersion":1,"kind":"worldview-map","items":[],"updatedAt":0})");
    }
    Object index;
    index.insert("schemaVersion", Value(static_cast<uint64_t>(2)));
    index.insert("kind", Value("worldview-index"));
    index.insert("revision", Value(static_cast<uint64_t>(1)));
    index.insert("activeMapId", Value("map_0"));
    index.insert("hiddenAssets", Value::array());
    index.insert("maps", Value(std::move(maps)));
    index.insert("updatedAt", Value(static_cast<uint64_t>(0)));
    // The index is JSON below two comment lines, which is why the bare parse must skip ahead
    // before it can read it.
    write(dir / "worldviews/.worldview.yaml", "# Worldview\n# maps\n" + Value(std::move(index)).dump() + "\n");
    data::install_modules();
    return dir;
  }();
  return root;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_BareReadAndParse(benchmark::State& state) {
  const fs::path& root = project();
  for (auto _ : state) {
    std::string text = slurp(root / "worldviews/.worldview.yaml");
    // Parsing starts at the first brace, past the leading comment lines that a JSON parser would
    // reject.
    auto index = data::json::parse(std::string_view(text).substr(text.find('{')));
    benchmark::DoNotOptimize(index);
    for (int m = 0; m < kMaps; ++m) {
      auto sidecar = data::json::parse(slurp(root / "worldviews" / ("Map " + std::to_string(m)) / ".map.json"));
      benchmark::DoNotOptimize(sidecar);
    }
  }
}
BENCHMARK(BM_BareReadAndParse)->Unit(benchmark::kMillisecond);

void BM_WorldviewRead(benchmark::State& state) {
  const std::string root = project().string();
  for (auto _ : state) {
    auto config = data::worldview::run_action(root, nullptr, data::worldview::Action(data::worldview::ReadInput{}));
    if (!config) state.SkipWithError(config.error().error_code.c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_WorldviewRead)->Unit(benchmark::kMillisecond);

void BM_WorldviewSetPin(benchmark::State& state) {
  const std::string root = project().string();
  int i = 0;
  for (auto _ : state) {
    data::worldview::MutateInput input;
    // The pin alternates between x = 0.25 and x = 0.5, so consecutive iterations of a run ask for
    // different values and none repeats the one before it.
    input.action.value = data::worldview::Mutation::SetPin{
        "map_7", "entry-3", Value(Object{{"x", Value(0.25 + 0.25 * (i++ % 2))}, {"y", Value(0.5)}})};
    auto reply = data::worldview::run_action(root, nullptr, data::worldview::Action(std::move(input)));
    if (!reply) state.SkipWithError(reply.error().error_code.c_str());
  }
}
BENCHMARK(BM_WorldviewSetPin)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
