// Chapter evidence and evidence vector planning on a scanned project of 1,000 chapters of
// 3,000 words each, its chapters synced into the chunk store with 1,024-dimension vectors
// (about 20 chunks a chapter; rows and vectors written straight, as a finished sync leaves
// them) and its evidence index built and embedded the same way. Measured through the whole
// request path: chapterEvidence with a query embedding and without one, and an
// evidenceVectorPlan in "sync" mode on the unchanged project. Next to them in the same run,
// the bare baseline: one store search of the same query and filter, plus reading the
// chapters' full-text rows and lower-casing them once. Goals: chapter evidence within twice
// the baseline, under 50 ms with the embedding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "file_mutation/write.h"
#include "formats/text.h"
#include "json/value.h"
#include "modules.h"
#include "project/chapter_chunks.h"
#include "project/chapter_sync.h"
#include "project/evidence_index.h"
#include "project/evidence_vectors.h"
#include "session/runtime.h"
#include "sqlite/sqlite.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace {

using namespace data;

constexpr int kChapters = 1000;
constexpr int kWords = 3000;
constexpr int kDim = 1024;
constexpr char kFocus[] = "the lantern by the silver gate";

std::string quoted(const std::string& text) { return fw::json::Value(text).dump(); }

std::vector<double> unit_vector(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value;
  std::vector<double> out(kDim);
  double sum = 0;
  for (double& v : out) {
    v = value(rng);
    sum += v * v;
  }
  for (double& v : out) v /= std::sqrt(sum);
  return out;
}

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.substr(0, 400).c_str());
  std::abort();
}

void upsert(VectorContext& store, std::vector<vector_store::VectorRecord>& records) {
  if (records.empty()) return;
  if (!vector::run_vector_operation_to_json(store, vector::UpsertInput{std::move(records), kDim})) stop("upsert");
  records.clear();
}

struct Novel : bench::EmbeddedNovel {
  request::DataScope vector_scope;
  std::vector<double> query;
  size_t evidence_chunks = 0;
  std::vector<vector_store::VectorRecord> rewrite;  // one evidence chunk, stored again to move the store on

  std::string evidence_plan() {
    return project("evidenceVectorPlan", R"({"model":"bench","vectorScope":)" + vectors + R"(,"mode":"sync"})");
  }
};

Novel& novel() {
  static Novel out;
  static bool ready = [] {
    out.start("chevbench", kChapters,
              [](int index, std::mt19937& rng) { return bench::chapter_text(index, kWords, rng); }, kDim);
    const std::string root = out.files.root.string();
    auto ok = [](const std::string& reply) {
      if (!reply.starts_with(R"({"ok":true)")) stop(reply);
    };
    auto scope = decode::from_value<request::DataScope>(*fw::json::parse(out.vectors));
    if (!scope) stop("scope");
    out.vector_scope = *scope;
    ProjectContext& context = *out.session->project_contexts.begin()->second;
    auto store = vector::open_vector_context(*out.session, out.vector_scope);
    if (!store) stop("store");
    // The chapters synced: chunk rows, and one vector per chunk.
    std::vector<vector_store::VectorRecord> records;
    {
      auto transaction = file_mutation::begin_transaction(context);
      if (!transaction) stop("begin");
      for (int i = 0; i < kChapters; ++i) {
        auto loaded = chapter_chunks::load_chapter(context.connection, root, "ch" + std::to_string(i));
        if (!loaded || !*loaded) stop("load");
        if (!chapter_chunks::replace_chapter(context.connection, **loaded, 1)) stop("replace");
        for (const auto& chunk : (*loaded)->chunks) {
          auto record = project::build_chunk_record((*loaded)->chapter_id, (*loaded)->source_hash, chunk,
                                                    unit_vector(static_cast<uint32_t>(i * 131 + chunk.chunk_index)),
                                                    "bench", 1);
          if (!record) stop("record");
          records.push_back(std::move(*record));
          if (records.size() == 5000) upsert(**store, records);
        }
      }
      if (!transaction->commit()) stop("commit");
    }
    upsert(**store, records);
    // The query: the vector of one chunk of chapter 500.
    out.query = unit_vector(500 * 131 + 3);
    // The evidence index, then its passages embedded as the commits would store them.
    ok(out.run(R"({"operation":"project","action":{"operation":"syncAuthorEvidence"}})"));
    // Each chapter as an evidence source too, its plain text as the source text.
    {
      auto transaction = file_mutation::begin_transaction(context);
      if (!transaction) stop("begin");
      for (int i = 0; i < kChapters; ++i) {
        auto loaded = chapter_chunks::load_chapter(context.connection, root, "ch" + std::to_string(i));
        if (!loaded || !*loaded) stop("load");
        std::string text;
        for (const auto& chunk : (*loaded)->chunks) text += (text.empty() ? "" : " ") + chunk.text;
        evidence_index::EvidenceIndexRow row{"chapters", (*loaded)->chapter_id, "Chapter " + std::to_string(i), {}, {},
                                             evidence_index::short_sha256_hex((*loaded)->source_hash), text};
        if (!evidence_index::upsert_evidence_index_row(context.connection, row, 1)) stop("index row");
      }
      if (!transaction->commit()) stop("commit");
    }
    auto planned = fw::json::parse(out.evidence_plan());
    if (!planned || !planned->get("value")) stop("plan");
    auto rows = evidence_index::load_evidence_index(context.connection);
    if (!rows) stop("index");
    const auto by_key = evidence_index::index_by_key(*rows);
    uint32_t seed = 1;
    for (const fw::json::Value& batch : *planned->get("value")->get("batches")->as_array())
      for (const fw::json::Value& item : *batch.as_array()) {
        const auto* row = by_key.at({*item.get("section")->as_string(), *item.get("docId")->as_string()});
        auto record = evidence_vectors::build_chunk_record(*row, *item.get("ordinal")->as_u64(),
                                                           *item.get("text")->as_string(), unit_vector(seed++),
                                                           "bench", 1);
        if (!record) stop("evidence record");
        if (out.rewrite.empty()) out.rewrite.push_back(*record);
        records.push_back(std::move(*record));
        ++out.evidence_chunks;
        if (records.size() == 5000) upsert(**store, records);
      }
    upsert(**store, records);
    if (out.evidence_plan() != R"({"ok":true,"value":{"batches":[],"deleted":0}})") stop("plan again");
    return true;
  }();
  (void)ready;
  return out;
}

std::string query_input(const Novel& n, bool with_embedding) {
  std::string input = R"({"focusText":)" + quoted(kFocus);
  if (with_embedding) {
    input += R"(,"embeddingModel":"bench","vectorScope":)" + n.vectors + R"(,"queryEmbedding":[)";
    for (size_t i = 0; i < n.query.size(); ++i) input += (i ? "," : "") + fw::json::Value(n.query[i]).dump();
    input += "]";
  }
  return input + "}";
}

void run_evidence(benchmark::State& state, bool with_embedding) {
  Novel& n = novel();
  const std::string input = query_input(n, with_embedding);
  size_t blocks = 0;
  for (auto _ : state) {
    std::string reply = n.project("chapterEvidence", input);
    if (!reply.starts_with(R"({"ok":true)")) {
      state.SkipWithError(reply.substr(0, 200).c_str());
      return;
    }
    blocks = 0;
    for (size_t at = 0; (at = reply.find(R"("reason":)", at)) != std::string::npos; ++at) ++blocks;
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_ChapterEvidenceWithEmbedding(benchmark::State& state) { run_evidence(state, true); }
BENCHMARK(BM_ChapterEvidenceWithEmbedding)->Unit(benchmark::kMillisecond)->Iterations(20);

// The first chapter evidence after a store write (one evidence chunk stored again, outside
// the measurement): nothing the store kept for its previous version can be reused.
void BM_ChapterEvidenceWithEmbeddingAfterWrite(benchmark::State& state) {
  Novel& n = novel();
  const std::string input = query_input(n, true);
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto store = vector::open_vector_context(*n.session, n.vector_scope);
      if (!store) stop("store");
      std::vector<vector_store::VectorRecord> again = n.rewrite;
      upsert(**store, again);
    }
    state.ResumeTiming();
    std::string reply = n.project("chapterEvidence", input);
    if (!reply.starts_with(R"({"ok":true)")) {
      state.SkipWithError(reply.substr(0, 200).c_str());
      return;
    }
  }
}
BENCHMARK(BM_ChapterEvidenceWithEmbeddingAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ChapterEvidenceWithoutEmbedding(benchmark::State& state) { run_evidence(state, false); }
BENCHMARK(BM_ChapterEvidenceWithoutEmbedding)->Unit(benchmark::kMillisecond)->Iterations(20);

// One store search of the same query and filter, then the chapters' full-text rows read and
// lower-cased once.
void BM_BaselineSearchAndReadRows(benchmark::State& state) {
  Novel& n = novel();
  ProjectContext& context = *n.session->project_contexts.begin()->second;
  for (auto _ : state) {
    auto store = vector::open_vector_context(*n.session, n.vector_scope);
    if (!store) {
      state.SkipWithError("store");
      return;
    }
    vector::SearchInput search;
    search.vector = n.query;
    search.embedding_dim = kDim;
    search.limit = 48;
    vector_store::Filter filter;
    filter.source_kinds = std::vector<std::string>{"novel.chapter"};
    filter.embedding_models = std::vector<std::string>{"bench"};
    filter.sections = std::vector<std::string>{"chapters"};
    search.filter = std::move(filter);
    auto hits = vector::run_vector_operation_to_json(**store, vector::Operation(std::move(search)));
    if (!hits) {
      state.SkipWithError("search");
      return;
    }
    auto statement = context.connection.prepare("SELECT c1,c4,c5,c3 FROM search_index_fts_content WHERE c0='chapter'");
    size_t bytes = 0;
    while (statement && *statement->step()) {
      bytes += text::lower_case(*statement->column_text(1) + "\n" + *statement->column_text(2)).size();
      benchmark::DoNotOptimize(*statement->column_text(0));
      benchmark::DoNotOptimize(*statement->column_text(3));
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineSearchAndReadRows)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EvidenceVectorPlanSyncUnchanged(benchmark::State& state) {
  Novel& n = novel();
  for (auto _ : state) {
    std::string reply = n.evidence_plan();
    if (reply != R"({"ok":true,"value":{"batches":[],"deleted":0}})") state.SkipWithError(reply.substr(0, 200).c_str());
  }
  state.counters["evidence_chunks"] = static_cast<double>(n.evidence_chunks);
}
BENCHMARK(BM_EvidenceVectorPlanSyncUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
