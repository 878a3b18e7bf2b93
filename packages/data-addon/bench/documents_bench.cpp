// The documents listing and the single-document read on a project of 1,000 chapters of
// 3,000 words each (10 volumes of 100), through the whole request path: decoding, routing,
// the section cache, the manifest reconciliation with its folder scan, and for the read the
// Markdown rendering, plain text and word count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_project.h"
#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"

namespace {

namespace fs = std::filesystem;
// The chapters are numbered 0 to 999 across the volumes, so "Volume 5" holds 400 to 499. The read
// benchmarks name "chapters/Volume 5/ch450.md" literally, so changing either count can leave that
// path pointing at no file.
constexpr int kVolumes = 10;
constexpr int kPerVolume = 100;

// The id in the front matter has to be the one the fixture inserts into chapter_cache for the same
// number, so that file and row describe one chapter.
std::string chapter_text(int n) {
  std::string out = "---\nid: chapter-" + std::to_string(n) + "\n---\n# Chapter " + std::to_string(n) + "\n\n";
  // 3,000 words in paragraphs of 100.
  for (int p = 0; p < 30; ++p) {
    // The first word of a paragraph has no leading space. Thirty paragraphs of 100 words give the
    // 3,000 that the cached row states as its word_count.
    for (int w = 0; w < 100; ++w) out += (w ? " word" : "Word");
    out += ".\n\n";
  }
  return out;
}

// The open command runs first because the inserts below need the chapter_cache table to exist. The
// files and rows are then written directly, without going through the commands being measured.
struct Project : data::bench::SessionProject {
  Project() : SessionProject("docbench") {
    run(R"({"operation":"open","createIfMissing":true})", false);
    sqlite3* db = nullptr;
    sqlite3_open((root / "novel.sqlite").c_str(), &db);
    // One transaction covers the 1,000 inserts, which spares a commit for each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    int n = 0;
    for (int v = 0; v < kVolumes; ++v) {
      std::string volume = "Volume " + std::to_string(v + 1);
      fs::create_directories(root / "chapters" / volume);
      // The counter c restarts in each volume while n runs on, so file names, ids and sort orders
      // stay unique over the whole project.
      for (int c = 0; c < kPerVolume; ++c, ++n) {
        std::string name = "ch" + std::to_string(n) + ".md";
        std::ofstream(root / "chapters" / volume / name, std::ios::binary) << chapter_text(n);
        // The modification time 1 and the hash 'h' are fixed values, not taken from the file just
        // written.
        std::string sql = "INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, volume_name, "
                          "file_mtime, content_hash, created_at, updated_at, body_excerpt) VALUES('chapter-" +
                          std::to_string(n) + "', 'chapters/" + volume + "/" + name + "', 'Chapter', 3000, " +
                          std::to_string(n) + ", '" + volume + "', 1, 'h', 1, 1, 'Word word word')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// Built on the first call and shared by the three benchmarks. Each calls it before its loop, so
// the setup is not timed.
Project& project() {
  static Project p;
  return p;
}

// Looks for the success marker anywhere in the reply text, and reports at most the first 200
// characters of a reply without it.
void check(benchmark::State& state, const std::string& reply) {
  if (reply.find(R"("ok":true)") == std::string::npos) state.SkipWithError(reply.substr(0, 200).c_str());
}

void BM_DocumentsListChapters(benchmark::State& state) {
  Project& p = project();
  const std::string list =
      R"({"operation":"documents","input":{"operation":"list","input":{"section":"chapters","locale":"en"}}})";
  for (auto _ : state) {
    std::string reply = p.run(list);
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DocumentsListChapters)->Unit(benchmark::kMillisecond);

void BM_ReadDocument(benchmark::State& state) {
  Project& p = project();
  const std::string read =
      R"({"operation":"readDocument","input":{"relativePath":"chapters/Volume 5/ch450.md","section":"chapters"}})";
  for (auto _ : state) {
    std::string reply = p.run(read);
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond);

void BM_ReadDocumentSource(benchmark::State& state) {
  Project& p = project();
  // The same chapter as in BM_ReadDocument, so the two timings differ by the operation and not by
  // the document.
  const std::string read =
      R"({"operation":"readDocumentSource","input":{"relativePath":"chapters/Volume 5/ch450.md","section":"chapters"}})";
  for (auto _ : state) {
    std::string reply = p.run(read);
    check(state, reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadDocumentSource)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
