// The host's re-sync after a chapter moved, over projects of 3, 30 and 300 synced chapters of
// 1,000 words with 1,024-dimension vectors: every chapter after the first gets a new number in
// its front matter (its content hash changes, no chunk text does), the project is scanned
// (clock paused), then chapterSyncAll, and a plan and a commit of every chapter it lists, the
// commit carrying no embedding since the plan asks for none. Next to it, the bare work of the
// same re-sync: read every listed chapter file and hash it. Goal: under 1 s at 300 chapters.
// Also one chapter's commit alone when every chunk's vector is stored (the reuse read).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"

namespace {

using namespace data;

constexpr int kWords = 1000;
constexpr int kDim = 1024;

std::string quoted(const std::string& text) { return fw::json::Value(text).dump(); }

std::string chapter_file(int index, int number, const std::string& body) {
  return "---\nid: ch" + std::to_string(index) + "\nnumber: 'Chapter " + std::to_string(number) + "'\n---\n" + body;
}

struct Novel : bench::EmbeddedNovel {
  std::vector<std::string> bodies;
  int shift = 0;  // the numbering the files carry now

  std::string path_of(int i) const {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.md", i);
    return (files.root / "chapters" / name).string();
  }
  // Every chapter after the first renumbered, as a chapter moved in front of them would.
  void renumber() {
    shift = 1 - shift;
    for (size_t i = 1; i < bodies.size(); ++i)
      std::ofstream(path_of(static_cast<int>(i))) << chapter_file(static_cast<int>(i), static_cast<int>(i) + 1 + shift,
                                                                  bodies[i]);
  }
  // Plans and commits one chapter; the host's embeddings are random unit-free values.
  void sync(const std::string& id, std::mt19937& rng) {
    std::string planned = project("chapterSyncPlan", R"({"chapterId":)" + quoted(id) +
                                                         R"(,"model":"bench","vectorScope":)" + vectors + "}");
    auto reply = fw::json::parse(planned);
    const fw::json::Value* plan = reply ? reply->get("value") : nullptr;
    if (plan == nullptr) bench::ok_or_abort(planned);
    std::string items = "[";
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const fw::json::Value& batch : *plan->get("batches")->as_array())
      for (const fw::json::Value& input : *batch.as_array()) {
        items += (items.size() > 1 ? "," : "") + std::string(R"({"chunkIndex":)") +
                 std::to_string(*input.get("chunkIndex")->as_u64()) + R"(,"embedding":[)";
        for (int d = 0; d < kDim; ++d) items += (d ? "," : "") + std::to_string(value(rng));
        items += "]}";
      }
    items += "]";
    bench::ok_or_abort(project("chapterSyncCommit", R"({"chapterId":)" + quoted(id) + R"(,"sourceHash":)" +
                                        plan->get("sourceHash")->dump() + R"(,"model":"bench","vectorScope":)" +
                                        vectors + R"(,"items":)" + items + "}"));
  }
  std::vector<std::string> stale() {
    std::string reply = project("chapterSyncAll", R"({"model":"bench","vectorScope":)" + vectors + "}");
    auto parsed = fw::json::parse(reply);
    const fw::json::Value* value = parsed ? parsed->get("value") : nullptr;
    if (value == nullptr) bench::ok_or_abort(reply);
    std::vector<std::string> out;
    for (const fw::json::Value& id : *value->get("chapterIds")->as_array()) out.push_back(*id.as_string());
    return out;
  }
};

Novel& novel(int chapters) {
  static std::map<int, std::unique_ptr<Novel>> made;
  std::unique_ptr<Novel>& slot = made[chapters];
  if (slot) return *slot;
  slot = std::make_unique<Novel>();
  Novel& n = *slot;
  std::mt19937 words(11);
  for (int i = 0; i < chapters; ++i) {
    std::string text = bench::chapter_text(i, kWords, words);
    // The body without the generated front matter or a numbered heading.
    n.bodies.push_back("# Part " + std::string(1, static_cast<char>('A' + i % 26)) + "\n\n" +
                       text.substr(text.find("\n\n") + 2));
  }
  n.start("chresyncbench", chapters,
          [&n](int i, std::mt19937&) { return chapter_file(i, i + 1, n.bodies[static_cast<size_t>(i)]); }, kDim);
  std::mt19937 rng(3);
  for (const std::string& id : n.stale()) n.sync(id, rng);
  if (!n.stale().empty()) std::abort();
  return n;
}

void BM_ResyncAfterMove(benchmark::State& state) {
  Novel& n = novel(static_cast<int>(state.range(0)));
  std::mt19937 rng(5);
  size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    n.renumber();
    n.scan();
    state.ResumeTiming();
    std::vector<std::string> ids = n.stale();
    listed = ids.size();
    for (const std::string& id : ids) n.sync(id, rng);
  }
  if (!n.stale().empty()) state.SkipWithError("still stale after the re-sync");
  state.counters["listed"] = static_cast<double>(listed);
}

// The bare work of the same re-sync: every renumbered chapter file read and hashed.
void BM_BaselineReadAndHash(benchmark::State& state) {
  Novel& n = novel(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t bytes = 0;
    for (size_t i = 1; i < n.bodies.size(); ++i) {
      std::ifstream in(n.path_of(static_cast<int>(i)), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      bytes += fw::sha256_digest(text.str())[0];
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// One chapter committed again with every chunk's vector stored: the stored records are read
// back and rebuilt with their own vectors.
void BM_CommitAllReused(benchmark::State& state) {
  Novel& n = novel(static_cast<int>(state.range(0)));
  std::mt19937 rng(9);
  for (auto _ : state) n.sync("ch0", rng);
}

BENCHMARK(BM_ResyncAfterMove)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineReadAndHash)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitAllReused)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
