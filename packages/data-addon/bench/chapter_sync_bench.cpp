// Chapter sync of a scanned project of 1,000 chapters of 3,000 words each, through the whole
// request path: chapterSyncPlan and chapterSyncCommit of every chapter with 1,024-dimension
// embeddings from a fixed random source (the host's side: the commit texts are written while
// the clock is paused), then chapterSyncAll on the synced project. Next to it in the same
// run, the bare baseline: count the same chunk texts' tokens with the BPE counter and insert
// the same chunk rows and vectors into a bare database, one transaction per chapter. Goals:
// the whole sync within twice the baseline; sync all of an unchanged project under 100 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "project/chapter_chunks.h"
#include "session/runtime.h"
#include "sqlite/sqlite.h"
#include "tokens/text_tokens.h"

namespace {

using namespace data;

constexpr int kChapters = 1000;
constexpr int kWords = 3000;
constexpr int kDim = 1024;

std::string quoted(const std::string& text) { return fw::json::Value(text).dump(); }

struct Novel : bench::EmbeddedNovel {
  // Each chapter's chunks as the sync cuts them, for the baseline.
  std::vector<chapter_chunks::ChapterChunks> chunks;
};

Novel& novel() {
  static Novel out;
  static bool ready = [] {
    out.start("chsyncbench", kChapters,
              [](int index, std::mt19937& rng) { return bench::chapter_text(index, kWords, rng); }, kDim);
    const std::string root = out.files.root.string();
    ProjectContext& context = *out.session->project_contexts.begin()->second;
    for (int i = 0; i < kChapters; ++i) {
      auto loaded = chapter_chunks::load_chapter(context.connection, root, "ch" + std::to_string(i));
      if (!loaded || !*loaded) std::abort();
      out.chunks.push_back(std::move(**loaded));
    }
    return true;
  }();
  (void)ready;
  return out;
}

// The host's embedding of one chunk: 1,024 values from a source seeded by the chunk's place.
std::vector<float> embedding(int chapter, uint64_t chunk) {
  std::mt19937 rng(static_cast<uint32_t>(chapter * 131 + chunk));
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> out(kDim);
  for (float& v : out) v = value(rng);
  return out;
}

std::string commit_items(int chapter, const fw::json::Value& plan) {
  std::string out = "[";
  bool first = true;
  for (const fw::json::Value& batch : *plan.get("batches")->as_array())
    for (const fw::json::Value& input : *batch.as_array()) {
      const uint64_t index = *input.get("chunkIndex")->as_u64();
      out += std::string(first ? "" : ",") + R"({"chunkIndex":)" + std::to_string(index) + R"(,"embedding":[)";
      first = false;
      bool first_value = true;
      for (float v : embedding(chapter, index)) {
        out += std::string(first_value ? "" : ",") + std::to_string(v);
        first_value = false;
      }
      out += "]}";
    }
  return out + "]";
}

void BM_ChapterSyncEveryChapter(benchmark::State& state) {
  Novel& n = novel();
  uint64_t chunks = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChapters; ++i) {
      const std::string id = "ch" + std::to_string(i);
      std::string planned = n.project("chapterSyncPlan", R"({"chapterId":)" + quoted(id) +
                                                              R"(,"model":"bench","vectorScope":)" + n.vectors + "}");
      state.PauseTiming();
      auto reply = fw::json::parse(planned);
      const fw::json::Value* plan = reply ? reply->get("value") : nullptr;
      if (plan == nullptr) {
        state.SkipWithError(planned.substr(0, 200).c_str());
        return;
      }
      const std::string commit = R"({"chapterId":)" + quoted(id) + R"(,"sourceHash":)" +
                                 plan->get("sourceHash")->dump() + R"(,"model":"bench","vectorScope":)" + n.vectors +
                                 R"(,"items":)" + commit_items(i, *plan) + "}";
      state.ResumeTiming();
      std::string committed = n.project("chapterSyncCommit", commit);
      if (!committed.starts_with(R"({"ok":true,"value":{"chunks":)")) {
        state.SkipWithError(committed.substr(0, 200).c_str());
        return;
      }
    }
  }
  for (const auto& chapter : n.chunks) chunks += chapter.chunks.size();
  state.counters["chunks"] = static_cast<double>(chunks);
}
// Once: a second round would find every vector stored and embed nothing.
BENCHMARK(BM_ChapterSyncEveryChapter)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BaselineCountAndInsert(benchmark::State& state) {
  Novel& n = novel();
  auto opened = sqlite::Connection::open((n.files.root / "baseline.sqlite").string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened || !opened->exec("CREATE TABLE IF NOT EXISTS chunks(chapter_id TEXT, chunk_index INTEGER, char_start "
                               "INTEGER, char_end INTEGER, plain_text TEXT, token_count INTEGER, source_hash TEXT, "
                               "updated_at INTEGER);CREATE TABLE IF NOT EXISTS vectors(id TEXT PRIMARY KEY, text TEXT, "
                               "vector BLOB)")) {
    state.SkipWithError("baseline database");
    return;
  }
  sqlite::Connection& db = *opened;
  const text_tokens::BpeTokenCounter* counter = *text_tokens::text_token_counter_unavailable_error();
  // The vectors are the host's; made before the clock starts.
  std::vector<std::vector<std::vector<float>>> vectors(kChapters);
  for (int i = 0; i < kChapters; ++i)
    for (const auto& chunk : n.chunks[static_cast<size_t>(i)].chunks) vectors[i].push_back(embedding(i, chunk.chunk_index));
  for (auto _ : state) {
    for (int i = 0; i < kChapters; ++i) {
      const chapter_chunks::ChapterChunks& chapter = n.chunks[static_cast<size_t>(i)];
      if (!db.exec("BEGIN IMMEDIATE")) state.SkipWithError("begin");
      (void)sqlite::execute_with_values(db, "DELETE FROM chunks WHERE chapter_id=?", {chapter.chapter_id});
      auto rows = db.prepare("INSERT INTO chunks VALUES (?,?,?,?,?,?,?,?)");
      auto vector_rows = db.prepare("INSERT OR REPLACE INTO vectors VALUES (?,?,?)");
      for (const auto& chunk : chapter.chunks) {
        const uint64_t tokens = counter->count_ordinary(chunk.text);
        rows->reset();
        (void)sqlite::bind_values(*rows, {chapter.chapter_id, static_cast<int64_t>(chunk.chunk_index),
                                          static_cast<int64_t>(chunk.char_start), static_cast<int64_t>(chunk.char_end),
                                          chunk.text, static_cast<int64_t>(tokens), chapter.source_hash, int64_t{1}});
        if (!rows->step()) state.SkipWithError("insert");
        const auto& v = vectors[i][chunk.chunk_index];
        const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
        vector_rows->reset();
        (void)sqlite::bind_values(*vector_rows, {chapter.chapter_id + ":" + std::to_string(chunk.chunk_index),
                                                 chunk.text, SqlBlob(bytes, bytes + v.size() * sizeof(float))});
        if (!vector_rows->step()) state.SkipWithError("insert vector");
      }
      if (!db.exec("COMMIT")) state.SkipWithError("commit");
    }
  }
}
BENCHMARK(BM_BaselineCountAndInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChapterSyncAllUnchanged(benchmark::State& state) {
  Novel& n = novel();
  const std::string input = R"({"model":"bench","vectorScope":)" + n.vectors + "}";
  for (auto _ : state) {
    std::string reply = n.project("chapterSyncAll", input);
    if (reply != R"({"ok":true,"value":{"chapterIds":[]}})") state.SkipWithError(reply.substr(0, 200).c_str());
  }
}
BENCHMARK(BM_ChapterSyncAllUnchanged)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
