// The plan and the inspection of reference-window vectors on one work of 200 chapters of
// about 40 windows each, all embedded, committed and finalised, through execute, next to a
// bare listing of the same window rows from the chunk table (the store's own list and row
// decoding, no request) in the same run. The plan finds nothing to embed; the repeated
// inspection answers from the verified result in the work's source cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"
#include "vector_store/reference_ids.h"
#include "vector_store/filter.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

constexpr int kChapters = 200;
constexpr int kTargetWindows = 40;
constexpr const char* kWork = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string q(const std::string& text) { return json::Value(text).dump(); }

// The chapter number is in every sentence, so no two chapters have the same text, and a blank line
// after each sixth sentence makes paragraphs. The sentence count alone sets the length.
std::string chapter_text(int chapter, int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    text += "Sentence " + std::to_string(i) + " of chapter " + std::to_string(chapter) +
            " follows the harbour lights while the rain keeps falling over the quiet town. ";
    if (i % 6 == 5) text += "\n\n";
  }
  return text;
}

struct Fixture {
  fs::path root;
  std::unique_ptr<SessionState> session;
  std::string vscope;
  std::string plan_request, inspect_request;
  size_t windows = 0;
};

// Setup cannot go on with a failed reply, so one that does not parse or has no "value" ends the
// process, with its first 400 characters on stderr. The value is returned as a copy, since the
// parsed reply ends with this function.
json::Value value_or_abort(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (!parsed || !parsed->get("value")) {
    std::fprintf(stderr, "%s\n", reply.substr(0, 400).c_str());
    std::abort();
  }
  return *parsed->get("value");
}

std::string run(Fixture& f, const std::string& scope, const std::string& command) {
  return execute_with_retry(*f.session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
}
json::Value vector_action(Fixture& f, const std::string& action) {
  return value_or_abort(run(f, f.vscope, R"({"operation":"vector","action":)" + action + "}"));
}

// Gives the work id, a slash and the chapter's file name, for example ".../0007-Chapter.md" for 7.
// That is 52 characters, so the buffer of 64 holds it.
std::string file_of(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/%04d-Chapter.md", kWork, i);
  return name;
}

void write_chapters(Fixture& f, int sentences) {
  for (int i = 0; i < kChapters; ++i) {
    // The work id has 36 characters, so substr(37) drops the id and the slash and leaves the bare
    // file name inside the Work folder.
    std::ofstream(f.root / "references/Work" / (file_of(i).substr(37))) << chapter_text(i, sentences);
  }
}

// Asks for the first `chapters` files only: the probe plans a single one, the fixture and its last
// check all 200.
std::string plan_request(Fixture& f, int chapters) {
  std::string list;
  for (int i = 0; i < chapters; ++i)
    list += std::string(i ? "," : "") + R"({"sourceWorkId":")" + kWork + R"(","fileName":)" + q(file_of(i)) +
            R"(,"title":"Chapter"})";
  std::string db = (f.root / "project.sqlite").string();
  return R"({"operation":"planReferenceWindows","input":{"databasePath":)" + q(db) +
         R"(,"embeddingModel":"m","sourceWorkIds":[")" + kWork + R"("],"chapters":[)" + list + "]}}";
}

Fixture& fixture() {
  static Fixture f;
  // The static initialiser runs the whole setup once, in whichever benchmark asks first. Each
  // benchmark calls fixture() ahead of its loop, so the setup is not timed.
  static bool made = [] {
    install_modules();
    f.root = bench::make_folder("refvecbench");
    fs::create_directories(f.root / "references/Work");
    std::ofstream(f.root / "references/Work/.reference-work.json")
        << R"({"id":")" << kWork << R"(","title":"Work","createdAt":1,"order":1})";
    f.session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
    std::string db = (f.root / "project.sqlite").string();
    std::string pscope = R"({"kind":"project","databasePath":)" + q(db) + "}";
    value_or_abort(run(f, pscope, R"({"operation":"open","createIfMissing":true})"));
    // Model "m" and dimension 8 come back in each request and chunk below, and the vectors there
    // have eight numbers; these must change together.
    f.vscope = R"({"kind":"vectors","directory":)" + q((f.root / ".fablewick-workspace/indexes/lancedb").string()) +
               R"(,"embedding":{"model":"m","dim":8}})";
    // The sentence count that cuts a chapter into about 40 windows.
    write_chapters(f, 120);
    // A trial plan of one chapter of 120 sentences shows how many windows that length yields.
    json::Value probe = vector_action(f, plan_request(f, 1));
    size_t per = (*(*probe.get("chapters")->as_array())[0].get("windows")->as_array()).size();
    // Scales the length in proportion: if the probe gave 10 windows, each chapter would be
    // rewritten with 120 * 40 / 10 = 480 sentences. The division drops any remainder, so the
    // target is met only roughly.
    write_chapters(f, static_cast<int>(120 * kTargetWindows / per));
    // Empties the span table after the rewrite, so no row from the probe's shorter text is there
    // when the full plan runs. The session has opened a single project, hence the first context.
    if (!f.session->project_contexts.begin()->second->connection.exec("DELETE FROM reference_candidate_chapter_spans"))
      std::abort();

    f.plan_request = plan_request(f, kChapters);
    json::Value plan = vector_action(f, f.plan_request);
    // Window id to window hash, filled from the chapters' windows and read when the pending
    // documents become chunks. A pending document's own contentHash goes into versionId instead.
    std::map<std::string, std::string> hashes;
    // One pass over the planned chapters fills the chapter lists of three requests: conditions for
    // the commit, inspections for the inspection and finals for the finalising.
    std::string conditions, inspections, finals;
    for (const auto& c : *plan.get("chapters")->as_array()) {
      std::string file = *c.get("fileName")->as_string(), hash = *c.get("contentHash")->as_string();
      std::string windows;
      for (const auto& w : *c.get("windows")->as_array()) {
        hashes[*w.get("id")->as_string()] = *w.get("contentHash")->as_string();
        windows += std::string(windows.empty() ? "" : ",") + R"({"id":)" + w.get("id")->dump() +
                   R"(,"contentHash":)" + w.get("contentHash")->dump() + "}";
      }
      conditions += std::string(conditions.empty() ? "" : ",") + R"({"sourceId":)" + c.get("sourceId")->dump() +
                    R"(,"fileName":)" + q(file) + R"(,"contentHash":)" + q(hash) + "}";
      // Left without its closing brace, because an inspection entry ends here while a final entry
      // still adds its windows.
      std::string head = R"({"sourceWorkId":")" + std::string(kWork) + R"(","fileName":)" + q(file) +
                         R"(,"contentHash":)" + q(hash);
      inspections += std::string(inspections.empty() ? "" : ",") + head + "}";
      finals += std::string(finals.empty() ? "" : ",") + head + R"(,"windows":[)" + windows + "]}";
    }
    std::string chunks;
    for (const auto& doc : *plan.get("pending")->as_array()) {
      std::string id = *doc.get("id")->as_string(), file = *doc.get("chapterFileName")->as_string();
      std::string text = *doc.get("text")->as_string();
      std::string source = R"({"kind":"reference.window","id":)" + q(vector::reference_chapter_vector_id(kWork, file)) +
                           R"(,"versionId":)" + doc.get("contentHash")->dump() + "}";
      std::string range = R"({"startOffset":0,"endOffset":1,"unit":"utf16_code_unit"})";
      // No embedding model is called: every chunk gets the same vector, range and lengths, and
      // only the ids, hashes, file and text differ.
      chunks += std::string(chunks.empty() ? "" : ",") + R"({"id":)" + q(id) + R"(,"sourceRef":)" + source +
                R"(,"chunk":{"id":)" + q(id) + R"(,"sourceRef":)" + source + R"(,"ordinal":0,"sourceRange":)" + range +
                R"(,"chapterRanges":[{"chapterId":)" + q(file) + R"(,"sourceRange":)" + range +
                R"(}],"contentHash":)" + q(hashes[id]) + R"(,"charLength":1,"byteLength":1,"createdAt":1},"text":)" +
                q(text) + R"(,"vector":[1,2,3,4,5,6,7,8],"embeddingModel":"m","embeddingDim":8,)" +
                R"("metadata":{"section":"reference","sourceWorkId":")" + kWork + R"("},"updatedAt":5})";
      // Counts the committed chunks; the bare listing must find exactly this many rows.
      ++f.windows;
    }
    // The chunks are committed first and the chapters finalised after, with the window ids and
    // hashes of the same plan. A reply without a value aborts at either step.
    vector_action(f, R"({"operation":"commitReferenceWindows","input":{"chapters":[)" + conditions +
                         R"(],"mutation":{"upsert":{"chunks":[)" + chunks + "]}}}}");
    vector_action(f, R"({"operation":"finalizeReferenceWindows","input":{"databasePath":)" + q(db) +
                         R"(,"embeddingModel":"m","sourceWorkIds":[")" + kWork + R"("],"chapters":[)" + finals + "]}}");
    f.inspect_request = R"({"operation":"inspectReferenceWindows","input":{"databasePath":)" + q(db) +
                        R"(,"embeddingModel":"m","locale":"en","sourceWorkIds":[")" + kWork + R"("],"chapters":[)" +
                        inspections + "]}}";
    // The setup proves itself before anything is measured: the work must be reported complete, and
    // a new plan of all chapters must leave nothing pending.
    json::Value first = vector_action(f, f.inspect_request);
    if ((*first.get("sourceWorks")->as_array())[0].get("complete")->dump() != "true") std::abort();
    json::Value again = vector_action(f, plan_request(f, kChapters));
    if (!again.get("pending")->as_array()->empty()) std::abort();
    return true;
  }();
  (void)made;
  return f;
}

// The reply is written as the host gets it; it is not parsed back inside the measurement.
std::string vector_reply(Fixture& f, const std::string& action) {
  std::string reply = run(f, f.vscope, R"({"operation":"vector","action":)" + action + "}");
  // Looks only at the start of the reply, so the check costs next to nothing however long the
  // reply is.
  if (!reply.starts_with(R"({"ok":true)")) std::abort();
  return reply;
}

void BM_Plan(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(vector_reply(f, f.plan_request));
  state.counters["records"] = static_cast<double>(f.windows);
}

void BM_BareListing(benchmark::State& state) {
  Fixture& f = fixture();
  // Opens the table directly in the folder that the fixture's vector scope names, past the session
  // and its requests.
  auto table = vector_store::Table::open((f.root / ".fablewick-workspace/indexes/lancedb").string(),
                                         "local_search_chunks_v1");
  if (!table || !*table) std::abort();
  vector_store::Filter filter;
  filter.source_kinds = std::vector<std::string>{"reference.window"};
  filter.source_work_ids = std::vector<std::string>{kWork};
  // The filter is built once, so the loop times just the listing and the decoding of the rows.
  auto where = vector_store::build_filter(filter);
  for (auto _ : state) {
    auto rows = (**table).list(*where, SIZE_MAX, 0, false);
    auto hits = vector_store::decode_rows(*rows, false);
    // A count other than the fixture's would mean the baseline reads different rows from those
    // committed, and its time could not be compared.
    if (!hits || hits->size() != f.windows) std::abort();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["records"] = static_cast<double>(f.windows);
}

void BM_InspectVerified(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(vector_reply(f, f.inspect_request));
}

}  // namespace

BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectVerified)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
