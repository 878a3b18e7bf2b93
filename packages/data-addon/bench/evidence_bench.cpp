// Author evidence on a generated project of 1,000 chapters and 1,300 author sources (300
// characters, 200 worldview entries, 200 scenes, 500 beats, 100 outline nodes), through
// execute: syncAuthorEvidence from an empty index and on an unchanged project, and
// evidenceRetrieve with a 1,024-value query embedding and without one, next to a bare
// baseline in the same run that reads the same evidence rows and runs one store search of the
// same query.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "bench_project.h"
#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "outline/outline_files.h"
#include "plotline/plotline.h"
#include "project/evidence_index.h"
#include "session/runtime.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

// The chunk records below spell this number out as "embeddingDim":1024, so the two must change
// together.
constexpr int kDim = 1024;
// The list must keep 16 entries, because words() draws an index modulo 16. Lantern, amber, gate
// and morning also occur in kFocus, which gives the keyword retrieval words to match in the
// generated texts.
const char* kWords[] = {"lantern", "river", "stone", "whisper", "harbor", "amber", "ledger", "falcon",
                        "morning", "silver", "wind",  "ash",     "gate",   "winter", "song",  "clock"};

// Turns a string into a quoted and escaped JSON literal, so that paths and ids can be spliced into
// the hand-built requests.
std::string q(const std::string& s) { return json::Value(s).dump(); }

// Joins n random words with single spaces. Every call advances the shared generator, so adding or
// reordering calls changes all the text and vectors drawn afterwards.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[rng() % 16];
  return out;
}

// The database is reached in two ways: run() sends commands through the session, while
// project.context gives the benchmarks a direct connection for clearing and loading evidence rows.
// Both must refer to the same project root.
struct Fixture {
  bench::Project project;
  std::unique_ptr<SessionState> session;
  std::string scope, vector_scope;
  std::vector<float> query;

  // The payload carries float values beside the JSON text. Commands without vectors leave it
  // empty.
  std::string run(const std::string& command, std::optional<std::span<const float>> payload = std::nullopt) {
    return execute_with_retry(*session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", payload);
  }
};

// The initializer of the static flag builds everything once, on the first call, and later calls
// return the same fixture. Steps whose results are checked abort on failure, so no benchmark runs
// on a project that failed one of them.
Fixture& fixture() {
  static Fixture f;
  static bool made = [] {
    install_modules();
    bench::make_project(f.project, "evidencebench", 1000,
                        [](int i, std::mt19937& rng) { return bench::chapter_text(i, 300, rng); });
    const fs::path root = f.project.root;
    // The fixed seed repeats the same sequence of draws in each run, which keeps timings
    // comparable between runs.
    std::mt19937 rng(11);
    // Writes one Markdown source with its id in the front matter, a heading and 80 random words,
    // creating the folder when needed.
    auto doc = [&](const fs::path& path, const std::string& id, const std::string& title) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "---\nid: " << id << "\n---\n# " << title << "\n\n" << words(rng, 80) << ".\n";
    };
    // File names and ids differ here: Hero 12 is in c12.md under the id k12. That title, like
    // Place 7 from the next loop, is named in kFocus.
    for (int i = 0; i < 300; ++i) doc(root / "characters" / ("c" + std::to_string(i) + ".md"), "k" + std::to_string(i), "Hero " + std::to_string(i));
    for (int i = 0; i < 200; ++i) doc(root / "worldviews" / ("w" + std::to_string(i) + ".md"), "w" + std::to_string(i), "Place " + std::to_string(i));
    for (int i = 0; i < 200; ++i) doc(root / "scenes" / ("s" + std::to_string(i) + ".md"), "s" + std::to_string(i), "Scene " + std::to_string(i));
    bench::PlotlineFiles plotline(root);
    // Ten lanes of 50 beats make the 500 beats. Titles such as "Beat 0" repeat in each lane, so
    // the lane id is put in front of the beat id to tell them apart.
    for (int l = 0; l < 10; ++l) {
      plotline.add_lane(l);
      for (int b = 0; b < 50; ++b)
        plotline.add_beat(l, plotline.lane_id(l) + "b" + std::to_string(b), "Beat " + std::to_string(b),
                          words(rng, 40) + ".\n");
    }
    plotline.finish();
    // The volume is itself an outline node. Together with n1 to n99, which name v0 as their
    // parent, it makes the 100 nodes counted below.
    std::string outline = *outline::render_marker_line(
        outline::kVolumeKind, *json::parse(R"({"id":"v0","parentId":null,"linkedChapterId":null,"sortOrder":0,)"
                                           R"("source":"manual","createdAt":1,"updatedAt":1})"));
    outline += "\n\n# Volume\n\n";
    // Each marker line stands directly before the heading and text of its node, and sortOrder
    // follows the loop, so the file order and the stated order agree.
    for (int i = 1; i < 100; ++i)
      outline += *outline::render_marker_line(
                     outline::kNodeKind,
                     *json::parse(R"({"id":"n)" + std::to_string(i) + R"(","parentId":"v0","linkedChapterId":null,)"
                                  R"("sortOrder":)" + std::to_string(i) + R"(,"source":"manual","createdAt":1,"updatedAt":1})")) +
                 "\n\n## Node " + std::to_string(i) + "\n\n" + words(rng, 30) + ".\n\n";
    fs::create_directories(root / "outlines");
    std::ofstream(root / "outlines/Volume 1.md") << outline;
    fs::create_directories(root / "settings");
    // These two settings documents are also indexed as evidence and account for the last two rows
    // of the expected 1,302.
    std::ofstream(root / "settings/agents.md") << "# Guidelines\n\n" << words(rng, 100) << ".\n";
    std::ofstream(root / "settings/story.md") << "# Core\n\n" << words(rng, 100) << ".\n";

    f.session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
    f.scope = R"({"kind":"project","databasePath":)" + q((root / "novel.sqlite").string()) + "}";
    const std::string store = (root / ".fablewick-workspace/indexes/lancedb").string();
    // The baseline benchmark builds its own scope from the same directory, model and dimension. If
    // they drift apart, it no longer searches the chunks stored here.
    f.vector_scope = R"({"kind":"vectors","directory":)" + q(store) + R"(,"embedding":{"model":"m","dim":)" +
                     std::to_string(kDim) + "}}";
    // The order matters from here on: the database is opened, the sections are scanned, and only
    // then is the evidence synchronized and its rows loaded.
    if (!f.run(R"({"operation":"open","createIfMissing":true})").starts_with(R"({"ok":true)")) std::abort();
    if (!f.run(R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":)"
               R"({"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
               R"("sections":["chapters","characters","worldview","scene"]}}}}}})")
             .starts_with(R"({"ok":true)"))
      std::abort();
    // The whole reply is compared, not just its success marker, so a sync that succeeds but skips
    // a source also stops the run.
    const std::string synced = f.run(R"({"operation":"project","action":{"operation":"syncAuthorEvidence"}})");
    if (synced != R"({"ok":true,"value":{"skippedSources":[]}})") {
      std::fprintf(stderr, "%s\n", synced.c_str());
      std::abort();
    }
    // One evidence chunk per row, as the evidence vectors will store them.
    auto rows = evidence_index::load_evidence_index(f.project.context->connection);
    // 300 characters, 200 worldview entries, 200 scenes, 500 beats and 100 outline nodes make
    // 1,300. Changing any of the loops above means changing this total.
    if (!rows || rows->size() != 1302) std::abort();  // and the two settings documents
    // The model name 'm' is used again in the vector scope, the chunk records, the retrieval input
    // and the baseline filter, and has to be the same in all of them.
    if (!f.project.context->connection.exec(
            "INSERT INTO project_embedding_model(singleton,model_id,updated_at) VALUES (1,'m',1)"))
      std::abort();
    std::normal_distribution<float> normal;
    std::string records;
    std::vector<float> payload;
    // Records and payload are filled in the same row order. The JSON leaves "vector" empty and the
    // values travel in the payload, so row 2 owns the floats from 2,048 to 3,071. Skipping a row
    // in one of them would shift all later vectors.
    for (size_t i = 0; i < rows->size(); ++i) {
      const auto& r = (*rows)[i];
      const std::string id = "e" + std::to_string(i);
      // The document id and source hash tie the chunk to the exact evidence row it was made from.
      const std::string source = R"({"kind":"novel.evidence","id":)" + q(r.doc_id) + R"(,"versionId":)" + q(r.source_hash) + "}";
      records += (i ? "," : "") + std::string(R"({"id":)") + q(id) + R"(,"sourceRef":)" + source + R"(,"chunk":{"id":)" +
                 q(id + "-c") + R"(,"sourceRef":)" + source +
                 R"(,"ordinal":0,"sourceRange":{"startOffset":0,"endOffset":1,"unit":"utf16_code_unit"},)"
                 R"("chapterRanges":[{"chapterId":"c","sourceRange":{"startOffset":0,"endOffset":1,"unit":"utf16_code_unit"}}],)"
                 R"("contentHash":"sha256:abcdefgh","charLength":1,"byteLength":1,"createdAt":1},"text":"t","vector":[],)"
                 R"("embeddingModel":"m","embeddingDim":1024,"metadata":{"section":)" + q(r.section) + R"(},"updatedAt":1})";
      for (int d = 0; d < kDim; ++d) payload.push_back(normal(rng));
    }
    // All chunks go in a single request, whose payload holds 1,302 times 1,024 floats.
    const std::string upserted = execute_with_retry(
        *f.session,
        R"({"scope":)" + f.vector_scope + R"(,"command":{"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" +
            records + "]}}}}",
        std::span<const float>(payload));
    if (!upserted.starts_with(R"({"ok":true)")) {
      std::fprintf(stderr, "%s\n", upserted.substr(0, 300).c_str());
      std::abort();
    }
    // The query is drawn after the chunk vectors from the same generator, so it is a separate
    // random vector and not a copy of a stored one.
    for (int d = 0; d < kDim; ++d) f.query.push_back(normal(rng));
    return true;
  }();
  (void)made;
  return f;
}

const std::string kFocus = "Hero 12 walked to Place 7 through the amber gate at morning, the lantern in hand.";

// The keyword form sends only the text and locale. The semantic form adds the embedding as JSON
// numbers along with its model and store, so decoding 1,024 numbers is part of what that benchmark
// measures. The closing braces end the input, the action and the command.
std::string retrieve_input(const Fixture& f, bool semantic) {
  std::string input = R"({"focusText":)" + q(kFocus) + R"(,"locale":"en")";
  if (semantic) {
    std::string values;
    for (size_t i = 0; i < f.query.size(); ++i) values += (i ? "," : "") + json::Value(static_cast<double>(f.query[i])).dump();
    input += R"(,"minScore":0,"queryEmbedding":[)" + values + R"(],"embeddingModel":"m","vectorScope":)" + f.vector_scope;
  }
  return R"({"operation":"project","action":{"operation":"evidenceRetrieve","input":)" + input + "}}}";
}

void BM_SyncAuthorEvidenceFromEmpty(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the table is kept out of the timing. It goes through the direct connection, and the
    // sync that follows in the session has to fill the table again.
    if (!f.project.context->connection.exec("DELETE FROM evidence_index")) std::abort();
    state.ResumeTiming();
    if (!f.run(R"({"operation":"project","action":{"operation":"syncAuthorEvidence"}})").starts_with(R"({"ok":true)"))
      std::abort();
  }
}
BENCHMARK(BM_SyncAuthorEvidenceFromEmpty)->Unit(benchmark::kMillisecond);

// Needs a full index at the start. The fixture's own sync leaves one, and so does each completed
// pass of the benchmark above, so the order in which the two run does not matter.
void BM_SyncAuthorEvidenceUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    if (f.run(R"({"operation":"project","action":{"operation":"syncAuthorEvidence"}})") !=
        R"({"ok":true,"value":{"skippedSources":[]}})")
      std::abort();
}
BENCHMARK(BM_SyncAuthorEvidenceUnchanged)->Unit(benchmark::kMillisecond);

void BM_EvidenceRetrieveKeyword(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string command = retrieve_input(f, false);
  for (auto _ : state) {
    const std::string reply = f.run(command);
    // Success alone is not enough: the quoted word must appear in the reply, so a retrieval that
    // reports no keyword result is not timed as one.
    if (!reply.starts_with(R"({"ok":true)") || reply.find("\"keyword\"") == std::string::npos) {
      std::fprintf(stderr, "%s\n", reply.substr(0, 300).c_str());
      std::abort();
    }
  }
}
BENCHMARK(BM_EvidenceRetrieveKeyword)->Unit(benchmark::kMillisecond);

void BM_EvidenceRetrieveSemantic(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string command = retrieve_input(f, true);
  for (auto _ : state) {
    const std::string reply = f.run(command);
    // Guards against timing a successful reply that makes no mention of semantic results, for
    // instance one found by keywords alone.
    if (!reply.starts_with(R"({"ok":true)") || reply.find("\"semantic\"") == std::string::npos) {
      std::fprintf(stderr, "%s\n", reply.substr(0, 300).c_str());
      std::abort();
    }
  }
}
BENCHMARK(BM_EvidenceRetrieveSemantic)->Unit(benchmark::kMillisecond);

// The least any retrieval does: read the evidence rows and run one store search of the query.
void BM_BaselineRowsAndOneStoreSearch(benchmark::State& state) {
  Fixture& f = fixture();
  request::DataScope scope;
  scope.value = request::DataScope::Vectors{(f.project.root / ".fablewick-workspace/indexes/lancedb").string(),
                                            request::EmbeddingSpace{"m", kDim}, std::nullopt};
  // The store is opened once before the loop, so the baseline times searches and row loading but
  // not the opening.
  auto context = vector::open_vector_context(*f.session, scope);
  if (!context) std::abort();
  // The search takes doubles. This copy is kept outside the loop because each pass moves its
  // search input away and needs the query again.
  std::vector<double> query(f.query.begin(), f.query.end());
  for (auto _ : state) {
    auto rows = evidence_index::load_evidence_index(f.project.context->connection);
    if (!rows) std::abort();
    vector::SearchInput search;
    search.vector = query;
    search.limit = 96;
    vector_store::Filter filter;
    // Every chunk the fixture stored has this source kind and model, so the filter is evaluated
    // without removing any of them.
    filter.source_kinds = std::vector<std::string>{"novel.evidence"};
    filter.embedding_models = std::vector<std::string>{"m"};
    search.filter = filter;
    auto hits = vector::run_vector_operation_to_json(**context, vector::Operation(std::move(search)));
    if (!hits) std::abort();
    benchmark::DoNotOptimize(rows->size());
  }
}
BENCHMARK(BM_BaselineRowsAndOneStoreSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
