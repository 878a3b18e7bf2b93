// Normalisation of plotline and canvas files of growing size. Duplicate and reference tests
// are hashed, so the time per entry stays nearly flat from 1k to 16k entries (the items/s
// counters of the two sizes within a small factor, from cache effects); a pairwise check
// would make the 16k rate about 16 times lower.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "sidecar/sidecar.h"

namespace {

using fw::json::Array;
using fw::json::Object;
using fw::json::Value;

// n lanes, n beats spread over them (with every tenth a duplicate), lanes pointing back.
std::string plotline_text(int n) {
  Array lanes;
  Array beats;
  for (int i = 0; i < n; ++i) {
    Object lane;
    lane.insert("id", "lane-" + std::to_string(i));
    lane.insert("folderName", "Lane " + std::to_string(i));
    lane.insert("color", "#a1b2c3");
    lane.insert("parentLaneId", "lane-" + std::to_string(i / 2));
    lane.insert("forkAtBeatId", "beat-" + std::to_string(n - 1 - i));
    lanes.push_back(Value(std::move(lane)));
    Object beat;
    beat.insert("id", "beat-" + std::to_string(i % 10 == 9 ? i - 1 : i));
    beat.insert("laneId", "lane-" + std::to_string(i / 4));
    beat.insert("fileName", "Scene " + std::to_string(i) + ".md");
    beats.push_back(Value(std::move(beat)));
  }
  Object root;
  root.insert("lanes", Value(std::move(lanes)));
  root.insert("beats", Value(std::move(beats)));
  return fw::json::to_string(Value(std::move(root)));
}

// n relationships under n / 100 source keys, with repeated ones.
std::string canvas_text(int n) {
  Object rels;
  for (int k = 0; k < n / 100; ++k) {
    Array list;
    for (int i = 0; i < 100; ++i) {
      Object r;
      r.insert("target", "node-" + std::to_string(i % 90));
      r.insert("label", "knows");
      r.insert("note", "met in chapter " + std::to_string(i % 90));
      list.push_back(Value(std::move(r)));
    }
    rels.insert("node-" + std::to_string(k), Value(std::move(list)));
  }
  Object root;
  root.insert("relationships", Value(std::move(rels)));
  return fw::json::to_string(Value(std::move(root)));
}

void BM_Plotline(benchmark::State& state) {
  const std::string text = plotline_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(data::sidecar::parse_plotline_sidecar(text));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_Plotline)->Arg(1 << 10)->Arg(1 << 14)->Unit(benchmark::kMillisecond);

void BM_Canvas(benchmark::State& state) {
  const std::string text = canvas_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(data::sidecar::read_canvas_sidecar(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Canvas)->Arg(1 << 10)->Arg(1 << 14)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
