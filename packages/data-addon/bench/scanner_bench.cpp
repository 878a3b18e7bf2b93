// A full scan of 1,000 chapters of 3,000 words each (cache rows, index rows, mentions,
// inside the dispatcher's transaction and publication) next to the bare baseline in the same
// run: read the same files and insert the same rows into the same full-text table in one
// transaction. The goal is the scan within twice the baseline.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "scanner/scanner.h"
#include "bench_project.h"

namespace {

using namespace data;

constexpr int kChapters = 1000;
constexpr int kWords = 3000;

using bench::Project;

Project& project() {
  static Project out;
  static bool ready = [] {
    bench::make_project(out, "scanbench", kChapters,
                        [](int index, std::mt19937& rng) { return bench::chapter_text(index, kWords, rng); });
    return true;
  }();
  (void)ready;
  return out;
}

void BM_BaselineReadAndIndex(benchmark::State& state) {
  Project& p = project();
  sqlite::Connection& db = p.context->connection;
  for (auto _ : state) {
    if (!db.exec("BEGIN DEFERRED") || !db.exec("DELETE FROM search_index_fts")) state.SkipWithError("begin");
    auto insert = db.prepare(
        "INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body,metadata) "
        "VALUES (?,?,?,?,?,?,?)");
    for (int i = 0; i < kChapters; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "chapters/%04d.md", i);
      std::ifstream in(p.root / name, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      size_t heading = text.find("\n# ");
      size_t body_start = text.find("\n\n", heading);
      std::string title = text.substr(heading + 3, body_start - heading - 3);
      std::string hash = sha256_hex(text);
      insert->reset();
      (void)sqlite::bind_values(*insert, {std::string("chapter"), "ch" + std::to_string(i), std::string(name), hash,
                                          title, text.substr(body_start + 2),
                                          scanner::index_row_metadata(hash, 1.0, kWords, 1).dump()});
      if (!insert->step()) state.SkipWithError("insert");
    }
    if (!db.exec("COMMIT")) state.SkipWithError("commit");
  }
}
BENCHMARK(BM_BaselineReadAndIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullScan(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    scanner::Action action = scanner::IndexJobAction{scanner::IndexJob{scanner::FullScanJob{{"chapters"}}}};
    auto r = scanner::execute_scanner_action(p.context->connection, p.root.string(), action, "en");
    if (!r) state.SkipWithError(r.error().error_code.c_str());
  }
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
