// The chapter listing as a host meets it after open (chapterOrganization read and pages of 10
// and 100 through a session), beside its floor in the same process: the status calls that
// tell a listing kept from an earlier call is still true, one for the section folder, each
// volume folder, the manifest, the times file and every chapter file, made the way the
// listing makes them (each folder opened once, its files looked at relative to it). The page's
// fixed part is what it costs beyond that floor. The files are left to settle first, as the
// files of a project a host opens mostly are.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "modules.h"

namespace data {
namespace {

constexpr int kChapters = 300;
constexpr int kVolumes = 3;

struct Book {
  Book() {
    root = bench::make_folder("fwlisting").string();
    scope = R"({"kind":"project","databasePath":")" + root + R"(/project.sqlite"})";
    install_modules();
    SessionState opener(std::make_shared<Runtime>(1));
    execute_with_retry(opener, R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":true}})",
                       std::nullopt);
    std::mt19937 rng(7);
    for (int v = 0; v < kVolumes; ++v) {
      const std::string volume = "Volume " + std::to_string(v + 1);
      std::filesystem::create_directories(std::filesystem::path(root) / "chapters" / volume);
      volumes.push_back(volume);
      for (int c = v * kChapters / kVolumes; c < (v + 1) * kChapters / kVolumes; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "%03d.md", c);
        std::ofstream(std::filesystem::path(root) / "chapters" / volume / name) << bench::chapter_text(c, 2000, rng);
        files.emplace_back(v, name);
      }
    }
    ::usleep(3'000'000);
  }
  ~Book() { bench::remove_folder(root); }
  std::string request(std::string_view operation, std::string_view input) const {
    return R"({"scope":)" + scope + R"(,"command":{"operation":"source","action":{"operation":"chapterOrganization","input":{"operation":")" +
           std::string(operation) + R"(","input":)" + std::string(input) + "}}}}";
  }
  std::string root, scope;
  std::vector<std::string> volumes;
  std::vector<std::pair<int, std::string>> files;  // volume, name
};

Book& book() {
  static Book instance;
  return instance;
}

void BM_ListingStatusFloor(benchmark::State& state) {
  const Book& b = book();
  const int root_fd = ::open(b.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    struct stat st {};
    const int section = ::openat(root_fd, "chapters", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::fstat(section, &st);
    ::fstatat(section, ".chapters.yaml", &st, AT_SYMLINK_NOFOLLOW);
    ::fstatat(section, ".documents.json", &st, AT_SYMLINK_NOFOLLOW);
    std::vector<int> folders;
    for (const std::string& volume : b.volumes) {
      folders.push_back(::openat(section, volume.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ::fstat(folders.back(), &st);
    }
    for (const auto& [volume, name] : b.files) ::fstatat(folders[volume], name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    for (int fd : folders) ::close(fd);
    ::close(section);
    benchmark::DoNotOptimize(st);
  }
  ::close(root_fd);
}
BENCHMARK(BM_ListingStatusFloor)->Unit(benchmark::kMicrosecond);

void run_listing(benchmark::State& state, const std::string& request) {
  SessionState session(std::make_shared<Runtime>(1));
  execute_with_retry(session, request, std::nullopt);
  for (auto _ : state) {
    std::string reply = execute_with_retry(session, request, std::nullopt);
    benchmark::DoNotOptimize(reply);
  }
}

void BM_ListingPage(benchmark::State& state) {
  run_listing(state, book().request("page", R"({"locale":"en","offset":0,"limit":)" + std::to_string(state.range(0)) + "}"));
}
BENCHMARK(BM_ListingPage)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ListingRead(benchmark::State& state) { run_listing(state, book().request("read", R"({"locale":"en"})")); }
BENCHMARK(BM_ListingRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace data

BENCHMARK_MAIN();
