// The price of crash safety: replacing one 16 KiB chapter through a publication (journal
// creation, one Intent append, a backup, the atomic write, the commit and the folder removal,
// each with its full flush) against the plain atomic write of the same bytes, which is the
// reference. Also a five-file publication, and the cost of reading a journal back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "file_write/atomic.h"
#include "file_write/hash.h"
#include "journal/journal_read.h"
#include "publication/publication.h"

namespace {

namespace fs = std::filesystem;
using data::publication::Publication;

fs::path temp_root() {
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  fs::path dir = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(dir);
  std::string templ = (dir / "pubbench-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  char* real = ::realpath(made, nullptr);
  fs::path out(real);
  std::free(real);
  fs::create_directories(out / "chapters");
  return out;
}

const std::string kBody(16 * 1024, 'w');

void BM_PlainAtomicWrite(benchmark::State& state) {
  auto root = temp_root();
  auto path = (root / "chapters/a.md").string();
  (void)data::file_write::write_file_atomic(path, kBody);
  for (auto _ : state) {
    auto r = data::file_write::write_file_atomic(path, kBody);
    if (!r) state.SkipWithError(r.error().error_code.c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PlainAtomicWrite)->Unit(benchmark::kMillisecond);

void BM_PublicationOneFile(benchmark::State& state) {
  auto root = temp_root();
  auto path = root / "chapters/a.md";
  (void)data::file_write::write_file_atomic(path.string(), kBody);
  for (auto _ : state) {
    auto pub = Publication::open(root);
    auto w = pub->write_file(path, kBody, false);
    if (!w) state.SkipWithError(w.error().error_code.c_str());
    auto c = Publication::commit(std::move(*pub));
    if (!c) state.SkipWithError(c.error().error_code.c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PublicationOneFile)->Unit(benchmark::kMillisecond);

void BM_PublicationFiveFiles(benchmark::State& state) {
  auto root = temp_root();
  for (int k = 0; k < 5; ++k)
    (void)data::file_write::write_file_atomic((root / ("chapters/" + std::to_string(k) + ".md")).string(), kBody);
  for (auto _ : state) {
    auto pub = Publication::open(root);
    for (int k = 0; k < 5; ++k) {
      auto w = pub->write_file(root / ("chapters/" + std::to_string(k) + ".md"), kBody, false);
      if (!w) state.SkipWithError(w.error().error_code.c_str());
    }
    auto c = Publication::commit(std::move(*pub));
    if (!c) state.SkipWithError(c.error().error_code.c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PublicationFiveFiles)->Unit(benchmark::kMillisecond);

// Reading back a journal of n staged entries (recovery's cost per publication, I/O aside).
void BM_ReadJournal(benchmark::State& state) {
  using namespace data::journal;
  Snapshot s;
  s.id = "0b7e2f4c-1d2a-4e5f-8a9b-0c1d2e3f4a5b";
  std::string bytes(kMarker);
  bytes += *encode_record(record::Begin{s});
  for (int64_t k = 0; k < state.range(0); ++k)
    bytes += *encode_record(record::Intent{
        {undo::File{"chapters/" + std::to_string(k) + ".md", std::string(64, 'a'), std::string(64, 'b'), "x.bin"}}, {}});
  JournalFileState fs;
  fs.length = bytes.size();
  for (auto _ : state) benchmark::DoNotOptimize(read_journal(bytes, s.id, fs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadJournal)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
