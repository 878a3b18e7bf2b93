// referenceList workspace of one work of 10,000 chapters through execute, cold (no list cache:
// every chapter read and hashed) and warm (statistics from the cache), next to bare baselines
// in the same run doing the walks the listing cannot avoid: the three fingerprints and the
// chapter walk (lstat of every file four times), plus, cold, one read and SHA-256 of every
// file, and, warm, one read and parse of the cache file. Ratios: workspace / baseline.
// The listing works on several threads: its rows show wall time and the CPU time of the whole
// process, so the work its threads add stays in view.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "references/listing_fingerprint.h"
#include "references/reference_list.h"
#include "references/reference_works.h"
#include "session/runtime.h"

namespace {

using namespace data;
namespace fs = std::filesystem;

constexpr int kChapters = 10000;
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Fixture {
  bench::Project project;
  std::string scope;
  std::vector<std::string> files;  // absolute chapter paths
  fs::path work() const { return project.root / "references/W"; }
  fs::path cache() const { return work() / ".reference-list-cache.json"; }
};

Fixture& fixture() {
  static Fixture f;
  static bool made = [] {
    bench::make_project(f.project, "reflistbench", 0, [](int, std::mt19937&) { return std::string(); });
    install_modules();
    fs::create_directories(f.work());
    std::ofstream(f.work() / ".reference-work.json")
        << R"({"id":")" << kId << R"(","title":"Work","createdAt":1,"order":1})";
    std::mt19937 rng(11);
    for (int i = 0; i < kChapters; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05d-Chapter.md", i + 1);
      fs::path path = f.work() / (i < kChapters / 2 ? fs::path(name) : fs::path("Part Two") / name);
      fs::create_directories(path.parent_path());
      std::ofstream(path) << bench::chapter_text(i, 400, rng);
      f.files.push_back(path.string());
    }
    f.scope = R"({"kind":"project","databasePath":)" +
              json::Value((f.project.root / "novel.sqlite").string()).dump() + "}";
    return true;
  }();
  (void)made;
  return f;
}

std::string workspace(Fixture& f) {
  SessionState session(std::make_shared<Runtime>(1));
  return execute_with_retry(session,
                            R"({"scope":)" + f.scope +
                                R"(,"command":{"operation":"source","action":{"operation":"referenceList",)"
                                R"("input":{"operation":"workspace","input":{"locale":"en"}}}}})",
                            std::nullopt);
}

// Every entry below the folder lstat-ed, as one fingerprint or chapter walk does.
size_t lstat_tree(const std::string& folder) {
  size_t n = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) std::abort();
    n += static_cast<size_t>(st.st_size & 1);
    if (S_ISDIR(st.st_mode) && name.front() != '.') n += lstat_tree(path);
  }
  ::closedir(dir);
  return n;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_WorkspaceCold(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.cache());
    state.ResumeTiming();
    std::string reply = workspace(f);
    if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError(reply.substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_BaselineCold(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    size_t n = 0;
    for (int k = 0; k < 4; ++k) n += lstat_tree(f.work().string());
    for (const std::string& file : f.files) n += sha256_hex(read_all(file)).size();
    benchmark::DoNotOptimize(n);
  }
}

void BM_WorkspaceWarm(benchmark::State& state) {
  Fixture& f = fixture();
  workspace(f);  // writes the cache
  for (auto _ : state) {
    std::string reply = workspace(f);
    if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError(reply.substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void BM_BaselineWarm(benchmark::State& state) {
  Fixture& f = fixture();
  workspace(f);
  for (auto _ : state) {
    size_t n = 0;
    for (int k = 0; k < 4; ++k) n += lstat_tree(f.work().string());
    auto parsed = json::parse(read_all(f.cache().string()));
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(n);
  }
}

// For comparison only (the goals are against the baselines above): the same work done the way
// the listing does it, from held folder descriptors, with three status walks (the listing takes
// its chapters' statuses from its last fingerprint), reads by openat.
size_t fstatat_tree(int dir_fd) {
  size_t n = 0;
  int listing = ::dup(dir_fd);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) std::abort();
  ::rewinddir(dir);  // the duplicate shares the offset an earlier walk left at the end
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    n += static_cast<size_t>(st.st_size & 1);
    if (S_ISDIR(st.st_mode) && name.front() != '.') {
      int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      n += fstatat_tree(child);
      ::close(child);
    }
  }
  ::closedir(dir);
  return n;
}

std::string read_at(int dir_fd, const char* name) { return data::bench::bare_read(dir_fd, name); }

void BM_BaselineAtCold(benchmark::State& state) {
  Fixture& f = fixture();
  int work = ::open(f.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int part = ::open((f.work() / "Part Two").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    size_t n = 0;
    for (int k = 0; k < 3; ++k) n += fstatat_tree(work);
    for (int i = 0; i < kChapters; ++i) {
      const std::string& file = f.files[i];
      const char* name = file.c_str() + file.rfind('/') + 1;
      n += sha256_hex(read_at(i < kChapters / 2 ? work : part, name)).size();
    }
    benchmark::DoNotOptimize(n);
  }
  ::close(part);
  ::close(work);
}

void BM_BaselineAtWarm(benchmark::State& state) {
  Fixture& f = fixture();
  workspace(f);
  int work = ::open(f.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    size_t n = 0;
    for (int k = 0; k < 3; ++k) n += fstatat_tree(work);
    auto parsed = json::parse(read_at(work, ".reference-list-cache.json"));
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(n);
  }
  ::close(work);
}

BENCHMARK(BM_WorkspaceCold)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BaselineCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorkspaceWarm)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BaselineWarm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineAtCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineAtWarm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace


namespace {
// The parts on their own: one fingerprint next to one bare lstat walk, the chapter listing,
// and the listing without execute around it.
void BM_ProbeFingerprint(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(data::listing_fingerprint(f.project.root / "references"));
}
void BM_ProbeLstat(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(lstat_tree(f.work().string()));
}
void BM_ProbeChapters(benchmark::State& state) {
  Fixture& f = fixture();
  auto works = *data::references::list_reference_works(f.project.root.string());
  for (auto _ : state) benchmark::DoNotOptimize(data::references::list_reference_chapters(f.project.root.string(), works, "en"));
}
void BM_ProbeRunAction(benchmark::State& state) {
  Fixture& f = fixture();
  workspace(f);
  for (auto _ : state) benchmark::DoNotOptimize(data::reference_list::run_action(f.project.root.string(), "en", false));
}
BENCHMARK(BM_ProbeFingerprint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProbeLstat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProbeChapters)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProbeRunAction)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
BENCHMARK_MAIN();
