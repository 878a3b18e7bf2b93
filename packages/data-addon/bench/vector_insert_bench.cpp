// Bulk insert into the chunk store: 1,000, 10,000, 100,000 and 300,000 records of 1,024 float32 values
// merged into a fresh table in batches of 5,000, as an indexing run writes them. Reported: the
// time, the rows per second (flat across sizes when the cost per row does not grow with the
// table) and the store's size on disk (database and log) against the raw vector bytes. Next to
// it, the bare work: the same vector bytes written to one file and flushed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_project.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"

namespace {

using namespace data;
using namespace data::vector_store;

constexpr uint32_t kDim = 1024;
constexpr int kBatch = 5000;

VectorRecord make_record(int i) {
  VectorRecord r;
  r.id = "chunk-" + std::to_string(i);
  r.source_ref.kind = "novel.chapter";
  r.source_ref.id = "chapter-" + std::to_string(i / 20);
  r.source_ref.version_id = "v1";
  r.chunk.id = r.id;
  r.chunk.source_ref = r.source_ref;
  r.chunk.ordinal = static_cast<uint64_t>(i % 20);
  r.chunk.content_hash = "sha256:" + std::to_string(i);
  r.chunk.char_length = 40;
  r.chunk.byte_length = 40;
  r.chunk.token_estimate = 10;
  r.text = "chunk text number " + std::to_string(i) + " of the bench";
  r.vector.resize(kDim);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (float& v : r.vector) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  r.embedding_model = "bench-model";
  r.embedding_dim = kDim;
  r.metadata.section = "chapters";
  r.updated_at = 2;
  return r;
}

// The encoded batches, made once per size outside the clock.
const std::vector<std::vector<Row>>& batches(int rows) {
  static std::map<int, std::vector<std::vector<Row>>> made;
  auto& out = made[rows];
  if (!out.empty()) return out;
  for (int start = 0; start < rows; start += kBatch) {
    std::vector<VectorRecord> records;
    for (int i = start; i < std::min(rows, start + kBatch); ++i) records.push_back(make_record(i));
    out.push_back(encode_records(records, kDim).value());
  }
  return out;
}

// The bytes of the store's files (the shared-memory index left out), and of its log alone.
std::pair<uint64_t, uint64_t> folder_bytes(const std::filesystem::path& dir) {
  uint64_t total = 0, log = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().string().ends_with("-shm")) continue;
    total += entry.file_size();
    if (entry.path().string().ends_with("-wal")) log += entry.file_size();
  }
  return {total, log};
}

void BM_MergeIntoFreshTable(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto& encoded = batches(rows);
  double ratio = 0, log_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = bench::make_folder("vecinsertbench");
    state.ResumeTiming();
    {
      auto table = Table::create(dir.string(), "bench", kDim);
      if (!table) std::abort();
      for (const auto& batch : encoded)
        if (!table->merge(batch, std::nullopt)) std::abort();
      state.PauseTiming();
      const double raw = static_cast<double>(rows) * kDim * sizeof(float);
      const auto [total, log] = folder_bytes(dir);
      ratio = static_cast<double>(total) / raw;
      log_ratio = static_cast<double>(log) / raw;
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["store_to_raw"] = ratio;
  state.counters["log_to_raw"] = log_ratio;
}

void BM_BareWriteAndFlush(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto& encoded = batches(rows);
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = bench::make_folder("vecinsertbare");
    state.ResumeTiming();
    int fd = ::open((dir / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& batch : encoded) {
      for (const Row& row : batch) {
        const auto& blob = std::get<SqlBlob>(row.cells[kVector]);
        if (::write(fd, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size())) std::abort();
      }
      ::fdatasync(fd);
    }
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MergeIntoFreshTable)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareWriteAndFlush)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
