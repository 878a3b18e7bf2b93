// Restoring 10 chapters deleted from a 1,000-chapter project through execute, next to the bare
// file work the restore cannot avoid: writing, flushing and renaming the 10 files, renaming the
// chapters whose numbers change, and reading every chapter file once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "session/runtime.h"

namespace data {
namespace {

namespace fs = std::filesystem;
constexpr int kChapters = 1000;
constexpr int kDeleted = 10;

std::string chapter(int i, std::mt19937& rng) { return bench::chapter_text(i, 300, rng); }

struct HistoryProject {
  bench::Project project;
  std::unique_ptr<SessionState> session;
  std::string scope;

  std::string run(const std::string& command) {
    return execute_with_retry(*session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string history(std::string_view operation, const std::string& input) {
    return run(R"({"operation":"source","action":{"operation":"documentHistory","input":{"operation":")" +
               std::string(operation) + R"(","input":)" + input + "}}}");
  }
  static json::Value value_of(const std::string& reply) {
    auto parsed = json::parse(reply);
    if (!parsed || !parsed->get("value")) {
      std::fprintf(stderr, "%s\n", reply.substr(0, 400).c_str());
      std::abort();
    }
    return *parsed->get("value");
  }
  // Deletes every hundredth chapter and answers the receipt.
  json::Value delete_some() {
    std::string ids;
    for (int k = 0; k < kDeleted; ++k) ids += (k ? ",\"ch" : "\"ch") + std::to_string(k * 100 + 50) + "\"";
    json::Value plan = value_of(history("prepareDelete", R"({"section":"chapters","docIds":[)" + ids + R"(],"locale":"en"})"));
    for (const json::Value& path : *plan.get("deletion")->get("relativePaths")->as_array())
      fs::remove(project.root / *path.as_string());
    json::Value done = value_of(history("finishDelete", R"({"plan":)" + plan.dump() + R"(,"locale":"en"})"));
    return *done.get("receipt");
  }
};

void make(HistoryProject& p) {
  install_modules();
  bench::make_project(p.project, "history-bench", kChapters, &chapter);
  p.project.context.reset();
  p.session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
  p.scope = R"({"kind":"project","databasePath":)" + json::Value((p.project.root / "novel.sqlite").string()).dump() + "}";
  p.value_of(p.run(R"({"operation":"open","createIfMissing":true})"));
  p.value_of(p.run(R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":)"
                   R"({"operation":"reconcile","input":{"section":"chapters"}}}}})"));
}

void BM_RestoreTenChapters(benchmark::State& state) {
  HistoryProject p;
  make(p);
  for (auto _ : state) {
    state.PauseTiming();
    json::Value receipt = p.delete_some();
    state.ResumeTiming();
    p.value_of(p.history("restore", R"({"section":"chapters","receipt":)" + receipt.dump() + R"(,"locale":"en"})"));
  }
}
BENCHMARK(BM_RestoreTenChapters)->Unit(benchmark::kMillisecond)->Iterations(3);

void write_synced(const fs::path& path, const std::string& text) {
  fs::path temp = path.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  fs::rename(temp, path);
}

// The chapter files of the folder, in listing order.
std::vector<fs::path> chapter_files(const fs::path& chapters) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(chapters))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  return files;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deletes the chapters through the project and answers each deleted file's path and text.
std::vector<std::pair<fs::path, std::string>> delete_and_keep(HistoryProject& p) {
  std::vector<std::pair<fs::path, std::string>> kept;
  // The receipt is held: a range over a member of the temporary would outlive it.
  const json::Value receipt = p.delete_some();
  for (const json::Value& s : *receipt.get("documents")->as_array())
    kept.emplace_back(p.project.root / *s.get("relativePath")->as_string(), *s.get("rawMarkdown")->as_string());
  return kept;
}

// The same project and deletion; the timed part is only the file work.
void BM_RestoreTenChaptersBaseline(benchmark::State& state) {
  HistoryProject p;
  make(p);
  const auto kept = delete_and_keep(p);
  const fs::path chapters = p.project.root / "chapters";
  for (auto _ : state) {
    for (const auto& [path, text] : kept) write_synced(path, text);
    // Every chapter after the first restored one changes its number: renamed there and back.
    const std::vector<fs::path> files = chapter_files(chapters);
    for (const fs::path& f : files) fs::rename(f, f.string() + ".renamed");
    for (const fs::path& f : files) fs::rename(f.string() + ".renamed", f);
    size_t bytes = 0;
    for (const fs::path& f : files) bytes += read_text(f).size();
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    for (const auto& [path, text] : kept) fs::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreTenChaptersBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a renumbering that keeps each chapter's number in its text costs at least: as the
// baseline, but every chapter file is rewritten durably instead of renamed (its bytes written
// to a temporary file, flushed in runs of 128 with writeback started first, renamed over the
// old one, which frees the old file), then the folder flushed once. Not a goal; it shows how
// much of the restore is the file system's.
void BM_RestoreTenChaptersRewriteFloor(benchmark::State& state) {
  HistoryProject p;
  make(p);
  const auto kept = delete_and_keep(p);
  const fs::path chapters = p.project.root / "chapters";
  for (auto _ : state) {
    for (const auto& [path, text] : kept) write_synced(path, text);
    const std::vector<fs::path> files = chapter_files(chapters);
    size_t bytes = 0;
    for (size_t start = 0; start < files.size(); start += 128) {
      std::vector<std::pair<int, size_t>> run;
      for (size_t i = start; i < std::min(files.size(), start + 128); ++i) {
        const std::string text = read_text(files[i]);
        bytes += text.size();
        fs::path temp = files[i].string() + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        run.emplace_back(fd, i);
      }
      for (auto [fd, i] : run)
        if (::fsync(fd) != 0) std::abort();
      for (auto [fd, i] : run) {
        ::close(fd);
        fs::rename(files[i].string() + ".tmp", files[i]);
      }
    }
    int dir = ::open(chapters.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) std::abort();
    ::close(dir);
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    for (const auto& [path, text] : kept) fs::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreTenChaptersRewriteFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace data

BENCHMARK_MAIN();
