// Reading a package archive that holds far more file entries than a package may have, against
// a package at the file limit (the reference run): the refusal stops at the first file over
// the limit, so what is left is the zip reader's own pass over the central directory, which
// the archive size limit bounds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tool_package/package.h"

namespace {

std::string archive_of(int empty_files) {
  library::Files files{{"SKILL.md", "---\nname: many\ndescription: d\n---\nBody\n"}};
  for (int i = 1; i < empty_files; ++i) files.push_back({"e" + std::to_string(i), ""});
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/archive-bench-" + std::to_string(empty_files) + ".zip";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << library::build_package_archive(files).value();
  return path;
}

void read_archive(benchmark::State& state) {
  const std::string path = archive_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(library::read_package_archive(path));
  std::remove(path.c_str());
}

}  // namespace

// 64 files (accepted: the reference), 65 and 65,000 files (refused as too large).
BENCHMARK(read_archive)->Arg(64)->Arg(65)->Arg(65000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
