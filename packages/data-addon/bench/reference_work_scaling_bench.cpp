// Two reference work operations through execute in works of 1x, 10x and 100x chapters, each
// beside its bare work in the same run: `referenceWork readChapter` of one chapter beside the
// bare read of that chapter's file, and `referenceMutation clear` of the whole work beside the
// deletion of the whole work (prepareDelete and delete, as the host runs them). Ratios: ours /
// bare, and how each grows per decade of chapters. Refilling a work between rounds is not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "json/reader.h"
#include "json/value.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kWork = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string op(const std::string& family, const std::string& name, const std::string& input) {
  return R"({"operation":")" + family + R"(","input":{"operation":")" + name + R"(","input":)" + input + "}}";
}

// "<n>-Chapter.md" for chapter n; the second half of the work lies in a volume folder.
std::string chapter_name(int i, int chapters) {
  char name[32];
  std::snprintf(name, sizeof name, "%05d-Chapter.md", i + 1);
  return i < chapters / 2 ? std::string(name) : std::string("Part Two/") + name;
}

struct Work : data::bench::ReferenceWorkSession {
  int chapters;
  std::vector<std::string> texts;
  explicit Work(int n) : ReferenceWorkSession("refworkbench", kWork), chapters(n) {
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) texts.push_back(data::bench::chapter_text(i, 400, rng));
    fill();
  }
  fs::path folder() const { return root / "references/Work"; }
  void fill() const {
    fs::create_directories(folder() / "Part Two");
    if (!fs::exists(folder() / ".reference-work.json"))
      std::ofstream(folder() / ".reference-work.json")
          << R"({"id":")" << kWork << R"(","title":"Work","createdAt":1,"order":0})";
    for (int i = 0; i < chapters; ++i) std::ofstream(folder() / chapter_name(i, chapters)) << texts[i];
  }
};

// One work per size, made on first use and kept for the reads.
Work& work_of(int chapters) {
  static std::map<int, std::unique_ptr<Work>> works;
  auto& slot = works[chapters];
  if (!slot) slot = std::make_unique<Work>(chapters);
  return *slot;
}

std::string read_file(const fs::path& path) { return data::bench::bare_read(AT_FDCWD, path.c_str()); }

void BM_ReadChapter(benchmark::State& state) {
  Work& w = work_of(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    const std::string name = std::string(kWork) + "/" + chapter_name(next, w.chapters);
    next = (next + 7919) % w.chapters;
    std::string reply = w.run(op("referenceWork", "readChapter",
                                 R"({"sourceWorkId":")" + std::string(kWork) + R"(","fileName":)" +
                                     fw::json::Value(name).dump() + "}"));
    if (!reply.starts_with(R"({"ok":true,"value":{"ok":true)")) state.SkipWithError(reply.substr(0, 300).c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadChapter)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareReadChapterFile(benchmark::State& state) {
  Work& w = work_of(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    std::string bytes = read_file(w.folder() / chapter_name(next, w.chapters));
    next = (next + 7919) % w.chapters;
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareReadChapterFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ClearWork(benchmark::State& state) {
  Work w(static_cast<int>(state.range(0)));
  const std::string expected = R"("cleared":)" + std::to_string(w.chapters) + "}";
  for (auto _ : state) {
    std::string reply = w.run(op("referenceMutation", "clear", R"({"sourceWorkId":")" + std::string(kWork) + "\"}"));
    if (reply.find(expected) == std::string::npos) state.SkipWithError(reply.substr(0, 300).c_str());
    state.PauseTiming();
    w.fill();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClearWork)->Arg(40)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteWholeWork(benchmark::State& state) {
  Work w(static_cast<int>(state.range(0)));
  const std::string id = R"({"sourceWorkId":")" + std::string(kWork) + "\"";
  for (auto _ : state) {
    std::string prepared = w.run(op("referenceWork", "prepareDelete", id + "}"));
    auto parsed = fw::json::parse(prepared);
    const fw::json::Value* hash = parsed ? parsed->get("value") : nullptr;
    hash = hash ? hash->get("expectedHash") : nullptr;
    if (hash == nullptr) {
      state.SkipWithError(prepared.substr(0, 300).c_str());
      break;
    }
    std::string reply = w.run(op("referenceWork", "delete", id + R"(,"expectedHash":)" + hash->dump() + "}"));
    if (!reply.starts_with(R"({"ok":true,"value":{"ok":true)")) state.SkipWithError(reply.substr(0, 300).c_str());
    state.PauseTiming();
    w.fill();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteWholeWork)->Arg(40)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
