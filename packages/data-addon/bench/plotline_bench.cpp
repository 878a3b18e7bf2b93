// A title change of one beat (updateBeat, which also renames its body file) on a plotline of
// 50 lanes of 40 beats each, next to a bare write + fsync + rename of the same plotline file:
// the whole change through its publication and transaction against the one file write that
// any change of the plotline needs at least.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_project.h"
#include "plotline/plotline.h"
#include "plotline/plotline_commit.h"
#include "plotline/plotline_input.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

constexpr int kLanes = 50;
constexpr int kBeatsPerLane = 40;

// The plotline of kLanes lanes of kBeatsPerLane beats each, with a body file per beat.
void write_plotline(const fs::path& root) {
  bench::PlotlineFiles files(root);
  for (int l = 0; l < kLanes; ++l) {
    files.add_lane(l);
    for (int b = 0; b < kBeatsPerLane; ++b) {
      std::string id = files.lane_id(l) + "b" + std::to_string(b);
      files.add_beat(l, id, "Beat " + std::to_string(b), "The body of " + id + ".\n");
    }
  }
  files.finish();
  // The lane folders of a project in use were last changed more than a few seconds ago; a
  // folder changed just now is listed again on every look (its times may not move yet).
  ::sleep(4);
}

bench::Project& project() {
  static bench::Project p;
  static bool made = [] {
    bench::make_project(p, "plotlinebench", 0, [](int, std::mt19937&) { return std::string(); });
    write_plotline(p.root);
    return true;
  }();
  (void)made;
  return p;
}

void BM_PlotlineMutateUpdateBeatTitle(benchmark::State& state) {
  bench::Project& p = project();
  plotline::Mutation change;
  change.kind = plotline::Mutation::Kind::UpdateBeat;
  change.id = "l25b20";
  bool flip = false;
  for (auto _ : state) {
    change.title = flip ? "Beat 20" : "Beat 20 renamed";
    flip = !flip;
    if (!plotline::run_mutate_action(*p.context, change, std::nullopt, std::nullopt)) std::abort();
  }
  state.counters["beats"] = kLanes * kBeatsPerLane;
}
BENCHMARK(BM_PlotlineMutateUpdateBeatTitle)->Unit(benchmark::kMillisecond);

// The same change as the writer's app sends it: a request through `execute` on its own
// session (decoding, locks, the reply with the whole config written out).
void BM_PlotlineMutateUpdateBeatTitleThroughExecute(benchmark::State& state) {
  struct Session {
    fs::path root = bench::make_folder("plotlineexec");
    std::unique_ptr<SessionState> session;
    std::string scope;
    Session() {
      install_modules();
      session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
      scope = R"({"kind":"project","databasePath":)" + fw::json::Value((root / "novel.sqlite").string()).dump() + "}";
      check(run(R"({"operation":"open","createIfMissing":true})"));
      write_plotline(root);
    }
    ~Session() {
      session.reset();
      fs::remove_all(root);
    }
    std::string run(const std::string& command) {
      return execute_with_retry(*session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
    }
    static void check(const std::string& reply) {
      if (reply.starts_with(R"({"ok":true)")) return;
      std::fprintf(stderr, "%s\n", reply.substr(0, 400).c_str());
      std::abort();
    }
  };
  static Session s;
  bool flip = false;
  for (auto _ : state) {
    const char* title = flip ? "Beat 20" : "Beat 20 renamed";
    flip = !flip;
    Session::check(s.run(std::string(R"({"operation":"source","action":{"operation":"plotline","input":{"operation":"mutate",)"
                                     R"("input":{"action":{"operation":"updateBeat","input":{"id":"l25b20","title":")") +
                         title + R"("}}}}}})"));
  }
  state.counters["beats"] = kLanes * kBeatsPerLane;
}
BENCHMARK(BM_PlotlineMutateUpdateBeatTitleThroughExecute)->Unit(benchmark::kMillisecond);

void BM_BareWriteFsyncRenameOfThePlotlineFile(benchmark::State& state) {
  bench::Project& p = project();
  std::string bytes;
  {
    std::ifstream in(p.root / "plotlines/.plotline.json");
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string target = (p.root / "plotlines/bare.json").string();
  const std::string temp = (p.root / "plotlines/bare.json.tmp").string();
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    if (std::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareWriteFsyncRenameOfThePlotlineFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
