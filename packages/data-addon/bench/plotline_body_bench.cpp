// The beat body operations on plotlines of 200, 2,000 and 20,000 beats (ten lanes), each next
// to its bare work in the same run: `allHaveText` against reading every body file once, and
// one body `read` and `save` against reading the plotline file and that one body (and, for the
// save, writing the body through a temporary file, fsync and rename). A body operation should
// cost about the same whatever the size of the plotline around it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_project.h"
#include "plotline/plotline.h"
#include "plotline/plotline_body.h"
#include "plotline/plotline_input.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

constexpr int kLanes = 10;

std::string read_all(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A project whose plotline has kLanes lanes of `beats` / kLanes beats each, every body non-blank.
struct Plotline {
  fs::path root;
  int beats = 0;
  std::vector<std::string> bodies;  // absolute body paths, in beat order
  explicit Plotline(int count) : root(bench::make_folder("plotlinebody")), beats(count) {
    bench::PlotlineFiles files(root);
    for (int l = 0; l < kLanes; ++l) files.add_lane(l);
    for (int b = 0; b < count; ++b) {
      std::string id = "b" + std::to_string(b);
      fs::path body = files.add_beat(b % kLanes, id, "Beat " + std::to_string(b), "The body of " + id + ".\n");
      bodies.push_back(body.string());
    }
    files.finish();
  }
  ~Plotline() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The beat in the middle of the plotline.
  int middle() const { return beats / 2; }
};

Plotline& plotline_of(int beats) {
  static std::map<int, std::unique_ptr<Plotline>> made;
  auto& slot = made[beats];
  if (!slot) {
    slot = std::make_unique<Plotline>(beats);
    // The lane folders of a project in use were last changed more than a few seconds ago; a
    // folder changed just now is listed again on every look (its times may not move yet).
    ::sleep(4);
  }
  return *slot;
}

void check(const Result<json::Value>& reply) {
  if (reply) return;
  std::fprintf(stderr, "%s\n", plotline::error_text(reply.error()).c_str());
  std::abort();
}

void BM_PlotlineAllHaveText(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  plotline::BodyAction action;
  action.op = plotline::BodyAction::Op::AllHaveText;
  for (auto _ : state) {
    auto reply = plotline_body::run_action(p.root.string(), action);
    check(reply);
    if (!reply->as_bool().value_or(false)) std::abort();
  }
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_PlotlineAllHaveText)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The bare work of `allHaveText`: the plotline file and every body file read once.
void BM_BareReadEveryBody(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  const std::string plotline_file = (p.root / "plotlines/.plotline.json").string();
  for (auto _ : state) {
    size_t total = read_all(plotline_file).size();
    for (const std::string& body : p.bodies) total += read_all(body).size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_BareReadEveryBody)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PlotlineBodyRead(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  plotline::BodyAction action;
  action.op = plotline::BodyAction::Op::Read;
  action.id = "b" + std::to_string(p.middle());
  for (auto _ : state) check(plotline_body::run_action(p.root.string(), action));
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_PlotlineBodyRead)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The bare work of a body read: the plotline file and the one body read.
void BM_BareBodyRead(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  const std::string plotline_file = (p.root / "plotlines/.plotline.json").string();
  const std::string& body = p.bodies[p.middle()];
  for (auto _ : state) {
    size_t total = read_all(plotline_file).size() + read_all(body).size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_BareBodyRead)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_PlotlineBodySave(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  plotline::BodyAction action;
  action.op = plotline::BodyAction::Op::Save;
  action.id = "b" + std::to_string(p.middle());
  bool flip = false;
  for (auto _ : state) {
    action.markdown = flip ? "The first text." : "The second text.";
    flip = !flip;
    check(plotline_body::run_action(p.root.string(), action));
  }
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_PlotlineBodySave)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The bare work of a body save: the plotline file and the body read, the new body written to
// a temporary file, flushed and renamed over the body, and the folder flushed.
void BM_BareBodySave(benchmark::State& state) {
  Plotline& p = plotline_of(static_cast<int>(state.range(0)));
  const std::string plotline_file = (p.root / "plotlines/.plotline.json").string();
  const std::string& body = p.bodies[p.middle()];
  const std::string temp = body + ".bare-tmp";
  const std::string folder = fs::path(body).parent_path().string();
  bool flip = false;
  for (auto _ : state) {
    size_t total = read_all(plotline_file).size() + read_all(body).size();
    benchmark::DoNotOptimize(total);
    std::string text = flip ? "The first text.\n" : "The second text.\n";
    flip = !flip;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    if (std::rename(temp.c_str(), body.c_str()) != 0) std::abort();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) std::abort();
    ::close(dir);
  }
  state.counters["beats"] = p.beats;
}
BENCHMARK(BM_BareBodySave)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
