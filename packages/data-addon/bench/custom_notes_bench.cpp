// The custom-note listing of 2,000 notes in 100 folders, each folder with an order file,
// next to a bare walk of the same tree that reads every entry's status (the floor any listing
// pays); and mention backlinks on a project of 1,000 chapters and 100,000 mention rows, next
// to the bare SELECT of the same rows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bench_project.h"
#include "custom_notes/custom_tree.h"
#include "mentions/mentions.h"
#include "scanner/store.h"
#include "sqlite/sqlite.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kNotesPerFolder = 20;
constexpr int kChapters = 1000;
constexpr int kTargets = 100;

// The fixture all four benchmarks share, built by the initializer of a function-local static, so
// the first call pays for everything and later calls return the same tree and rows. The benchmarks
// must only read it, since nothing is rebuilt between them.
bench::Project& project() {
  static bench::Project p;
  static bool made = [] {
    bench::make_project(p, "custombench", 0, [](int, std::mt19937&) { return std::string(); });
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = p.root / ("Folder " + std::to_string(f));
      fs::create_directories(folder);
      std::vector<std::string> order;
      for (int n = 0; n < kNotesPerFolder; ++n) {
        std::string name = "note " + std::to_string(n) + ".md";
        std::ofstream(folder / name) << "Note " << n << "\n";
        // Even notes go in at the front, so the order file lists note 18, 16, down to 0, and the
        // ten odd notes of the folder are absent from it.
        if (n % 2 == 0) order.insert(order.begin(), name);
      }
      std::ofstream(folder / ".fablewick-order.json") << custom::encode_order_file(order);
    }
    sqlite::Connection& db = p.context->connection;
    // One transaction holds all the rows; without it each of the 100,000 mention inserts would
    // commit on its own.
    if (!db.exec("BEGIN")) std::abort();
    for (int i = 0; i < kChapters; ++i) {
      const std::string id = "ch" + std::to_string(i);
      // Titles repeat every 97 chapters: ch0, ch97 and ch194 are all "Chapter 0".
      bench::insert_cached_chapter(db, i, "Chapter " + std::to_string(i % 97));
      // Every chapter mentions every target once, so k50 has exactly 1,000 source rows. Counts run
      // from 1 to 13: chapter 1 and k50 give 1 + (7 + 50) % 13 = 6.
      for (int t = 0; t < kTargets; ++t)
        if (!sqlite::execute_with_values(
                db, "INSERT INTO mentions(source_section,source_doc_id,target_section,target_doc_id,count) VALUES "
                    "('chapters',?,'characters',?,?)",
                {SqlValue(id), SqlValue("k" + std::to_string(t)), SqlValue(static_cast<int64_t>(1 + (i * 7 + t) % 13))}))
          std::abort();
    }
    if (!db.exec("COMMIT")) std::abort();
    return true;
  }();
  (void)made;
  return p;
}

void BM_CustomListTree(benchmark::State& state) {
  // Called ahead of the loop so that building the fixture is not timed.
  std::string root = project().root.string();
  for (auto _ : state) {
    auto tree = custom::list_custom_tree(root, "en");
    if (!tree || tree->size() != kFolders) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_CustomListTree)->Unit(benchmark::kMillisecond);

// Adds to the caller's count through the reference at every depth. Because lstat does not follow
// links, a link to a folder is counted but not entered, so the walk cannot loop.
void walk(const std::string& path, size_t& count) {
  for (const auto& entry : fs::directory_iterator(path)) {
    // Zeroed so that an entry whose status cannot be read counts as a non-folder.
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    ++count;
    if (S_ISDIR(st.st_mode)) walk(entry.path().string(), count);
  }
}

void BM_BareWalkWithStat(benchmark::State& state) {
  std::string root = project().root.string();
  for (auto _ : state) {
    size_t count = 0;
    walk(root, count);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareWalkWithStat)->Unit(benchmark::kMillisecond);

void BM_Backlinks(benchmark::State& state) {
  sqlite::Connection& db = project().context->connection;
  mentions::CacheReaders caches;
  caches.title = [](sqlite::Connection& c, std::string_view section,
                    std::string_view id) -> Result<std::optional<std::string>> {
    auto row = TRY(scanner::cache_row_by_id(c, section, id));
    // A chapter without a cache row yields an empty title, not an error; a failed lookup is passed
    // on by TRY.
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(row->title);
  };
  caches.entries = [](sqlite::Connection&, std::string_view) -> Result<std::vector<mentions::CacheEntry>> {
    return std::vector<mentions::CacheEntry>{};
  };
  mentions::Action action{mentions::Action::Op::Backlinks, "characters", "k50", "en"};
  for (auto _ : state) {
    auto reply = mentions::run_action(db, caches, action);
    // One backlink is expected per chapter.
    if (!reply || reply->as_array()->size() != kChapters) state.SkipWithError("backlinks failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Backlinks)->Unit(benchmark::kMillisecond);

void BM_BareSelectBacklinkRows(benchmark::State& state) {
  sqlite::Connection& db = project().context->connection;
  for (auto _ : state) {
    // Prepared anew in each iteration, so the time includes compiling the statement.
    auto st = db.prepare(
        "SELECT source_section,source_doc_id,count FROM mentions WHERE target_section='characters' AND "
        "target_doc_id='k50' ORDER BY count DESC");
    // Rows are stepped and counted with no column read.
    size_t rows = 0;
    while (st && *st->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareSelectBacklinkRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
