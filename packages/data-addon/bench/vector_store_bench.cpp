// Exact top-10 search over 100,000 rows of 1,024 float32 values with a metadata filter that
// keeps every row and one that keeps 10%, next to a bare single-thread loop over the same
// floats and the machine's read bandwidth over the same number of bytes, all in one run.
// Also the first search after opening and after an upsert of 10 rows, the resident memory
// that opening and searching add, for one lane and for a second lane of the process, and the
// same search as a whole request (text and float32 payload in, reply text out) next to the
// store's own search.
//
// The first search of a fresh process is also timed in child processes, turn about with a
// bare read of the same vector bytes from a plain file into a buffer placed like the store's,
// each with its peak resident memory: a fresh process pays for every page it first touches,
// and on a virtual machine the cost of such pages swings widely, so the two meet the same
// memory in turns.
//
// Usage: data_vector_store_bench [store directory] (default: a folder under /tmp, kept
// between runs so that the table is built once), or data_vector_store_bench --smoke: every
// step once over a small table, built in a fresh folder under $FABLEWICK_TEST_TMP (or /tmp)
// and removed after, so that CTest runs it.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command/execute.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"
#include "sqlite/sqlite.h"
#include "vector_store/kernels.h"
#include "vector_store/matrix.h"
#include "vector_store/row_codec.h"
#include "vector_store/table.h"
#include "vector_store/thread_pool.h"

namespace {

using namespace data;
using namespace data::vector_store;
using Clock = std::chrono::steady_clock;

// The size of a run. The full run measures 100,000 rows of 1,024 floats; --smoke takes a table
// small enough, and a turn or two of each loop, for CTest to run every path of the bench in about
// a second, so that a bench that stops working fails the tests.
struct Shape {
  int rows;
  uint32_t dim;
  int queries;          // the searches of each timed loop (at least 4: the lanes take the first 4)
  int fresh_rounds;     // turns of the first search in a fresh process
  int asleep_searches;  // the 10% search with the pool asleep before it
  int cpu_turns;        // turns of 10 searches each for the CPU time of a search
};
constexpr Shape kFullRun{100000, 1024, 50, 7, 20, 8};
constexpr Shape kSmokeRun{2000, 64, 6, 1, 2, 1};
constexpr int kBuildBatch = 5000;  // rows merged in one transaction while the table is built
Shape shape = kFullRun;             // chosen by main before anything reads it

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}
double rss_mb() { return status_mb("VmRSS"); }

std::vector<float> row_values(int i) {
  std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u + 1);
  std::normal_distribution<float> normal;
  std::vector<float> v(shape.dim);
  for (auto& x : v) x = normal(rng);
  return v;
}

VectorRecord make_record(int i) {
  VectorRecord r;
  r.id = "row-" + std::to_string(i);
  r.source_ref = SourceRef{"novel.chapter", "ch-" + std::to_string(i / 50), std::nullopt, std::nullopt, std::nullopt};
  r.chunk.id = r.id;
  r.chunk.source_ref = r.source_ref;
  r.chunk.ordinal = static_cast<uint64_t>(i % 50);
  r.chunk.source_range = SourceRange{0, 400, "utf16_code_unit"};
  r.chunk.chapter_ranges.push_back(ChapterRange{r.source_ref.id, std::nullopt, SourceRange{0, 400, "utf16_code_unit"}});
  r.chunk.content_hash = "sha256:bench" + std::to_string(i);
  r.chunk.char_length = 400;
  r.chunk.byte_length = 400;
  r.chunk.created_at = 1;
  r.text = "Chunk " + std::to_string(i) + " " + std::string(390, 'w');
  r.vector = row_values(i);
  r.embedding_model = "bench-model";
  r.embedding_dim = shape.dim;
  r.metadata.novel_id = (i % 10 == 0) ? "tenth" : "rest";
  r.updated_at = 2;
  return r;
}

void build(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto table = Table::create(dir, "bench", shape.dim);
  if (!table) std::abort();
  if (*table->count(std::nullopt, "read_schema") == static_cast<size_t>(shape.rows)) return;
  std::printf("building the table of %d rows in %s ...\n", shape.rows, dir.c_str());
  for (int start = 0; start < shape.rows; start += kBuildBatch) {
    std::vector<VectorRecord> records;
    for (int i = start; i < std::min(start + kBuildBatch, shape.rows); ++i) records.push_back(make_record(i));
    auto rows = encode_records(records, shape.dim);
    if (!rows || !table->merge(*rows, std::nullopt)) std::abort();
  }
  (void)table->optimize(false);
}

// The raw vectors of the table, one after the other, in a plain file beside it.
std::string raw_path(const std::string& dir) { return dir + "/raw-vectors.f32"; }

void write_raw(const std::string& dir) {
  const size_t bytes = static_cast<size_t>(shape.rows) * shape.dim * sizeof(float);
  if (std::filesystem::exists(raw_path(dir)) && std::filesystem::file_size(raw_path(dir)) == bytes) return;
  std::ofstream out(raw_path(dir), std::ios::binary | std::ios::trunc);
  for (int i = 0; i < shape.rows; ++i) {
    const auto v = row_values(i);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
}

// Runs `work` in a child; returns its time in ms and its peak resident memory beyond what it
// held before, in MiB.
template <class F>
std::pair<double, double> in_child(F&& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double before = status_mb("VmHWM");
    const auto start = Clock::now();
    work();
    const double out[2] = {ms_since(start), status_mb("VmHWM") - before};
    if (::write(fds[1], out, sizeof out) != sizeof out) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double got[2] = {0, 0};
  const bool read_all = ::read(fds[0], got, sizeof got) == sizeof got;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {got[0], got[1]};
}

// The first search of a fresh process against a bare read of the raw vector bytes, in turns.
void first_search_rounds(const std::string& dir, const std::vector<float>& query) {
  const double raw_mb = double(shape.rows) * shape.dim * sizeof(float) / 1048576.0;
  std::vector<double> ours_t, ours_m, bare_t, bare_m, walk_t;
  for (int round = 0; round < shape.fresh_rounds; ++round) {
    auto [t, m] = in_child([&] {
      auto opened = Table::open(dir, "bench");
      if (!opened || !*opened) std::abort();
      auto hits = (*opened)->search(query, 10, 0, std::nullopt, std::nullopt);
      if (!hits || hits->size() != 10) std::abort();
    });
    ours_t.push_back(t);
    ours_m.push_back(m);
    auto [bt, bm] = in_child([&] {
      const size_t bytes = static_cast<size_t>(shape.rows) * shape.dim * sizeof(float);
      std::vector<float, VectorAllocator<float>> buffer;
      buffer.reserve(bytes / sizeof(float));
      const int fd = ::open(raw_path(dir).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      char* p = reinterpret_cast<char*>(buffer.data());
      size_t got = 0;
      while (got < bytes) {
        const ssize_t r = ::read(fd, p + got, std::min<size_t>(bytes - got, size_t{1} << 20));
        if (r <= 0) std::abort();
        got += static_cast<size_t>(r);
      }
      ::close(fd);
      if (p[12345] == 42 && p[54321] == 42) std::printf(" ");
    });
    bare_t.push_back(bt);
    bare_m.push_back(bm);
    // SQLite's own walk over the stored vectors, each looked at and none copied: what any
    // load through one connection pays before it places a byte.
    walk_t.push_back(in_child([&] {
      std::string file;
      for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_directory()) file = (entry.path() / "table.sqlite").string();
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
      (void)sqlite3_exec(db, "PRAGMA cache_size=-2048", nullptr, nullptr, nullptr);
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT vectors FROM vector_data NOT INDEXED", -1, &q, nullptr) != SQLITE_OK)
        std::abort();
      size_t bytes = 0;
      while (sqlite3_step(q) == SQLITE_ROW) {
        (void)sqlite3_column_blob(q, 0);
        bytes += static_cast<size_t>(sqlite3_column_bytes(q, 0));
      }
      sqlite3_finalize(q);
      sqlite3_close(db);
      // Blocks of 64 rows: the first and last are partly empty.
      if (bytes < static_cast<size_t>(shape.rows) * shape.dim * sizeof(float)) std::abort();
    }).first);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("first search in a fresh process (open + load + top-10), median of %zu turns:\n", ours_t.size());
  std::printf("  ours %.1f ms, peak +%.0f MiB; bare read of the raw vectors %.1f ms, peak +%.0f MiB; "
              "raw vectors %.0f MiB\n",
              median(ours_t), median(ours_m), median(bare_t), median(bare_m), raw_mb);
  std::printf("  time ours / bare %.2fx (goal 2x); peak ours / raw %.2fx (goal 1.2x)\n", median(ours_t) / median(bare_t),
              median(ours_m) / raw_mb);
  std::printf("  SQLite's walk over the stored vectors alone (one connection, nothing copied) %.1f ms, %.2fx the bare read\n",
              median(walk_t), median(walk_t) / median(bare_t));
}

struct Timing {
  double best = 1e9, median = 0;
};

template <class F>
Timing time_it(F&& f, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    f(i);
    t.push_back(ms_since(start));
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

// The machine's read bandwidth as a plain program gets it: `threads` unpinned threads (the
// caller one of them), started once, each claiming 1 MiB chunks of the buffer from one shared
// counter and summing every float with 512-bit loads (256-bit where the processor lacks them).
class Probe {
 public:
  Probe(const float* data, size_t floats, size_t threads) : data_(data), floats_(floats) {
    for (size_t t = 1; t < threads; ++t)
      workers_.emplace_back([this] {
        uint64_t seen = 0;
        for (;;) {
          // Asleep between passes, so that the probe takes no core from the searches timed
          // between its passes; woken before a pass outside the clock (prepare), then
          // watching for the start.
          generation_.wait(seen, std::memory_order_acquire);
          const uint64_t g = generation_.load(std::memory_order_acquire);
          if (g == kStop) return;
          seen = g;
          // At least g, not exactly: a thread that woke late may find the pass it woke for
          // over and the next one started; waiting for exactly g, it would spin for ever
          // (and the destructor's join with it). A late thread helps with whatever pass is on.
          while (go_.load(std::memory_order_acquire) < g) _mm_pause();
          pass();
        }
      });
  }
  ~Probe() {
    generation_.store(kStop, std::memory_order_release);
    generation_.notify_all();
    for (auto& w : workers_) w.join();
  }
  // Wakes the threads for the next pass and gives them time to get their cores.
  void prepare() {
    // The count of chunks done is cleared before the chunks are offered again: a late thread
    // of the last pass that claims a chunk of this one then counts it after the clearing.
    done_.store(0, std::memory_order_relaxed);
    next_.store(0, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // One pass over the whole buffer; returns when every chunk is summed.
  float run() {
    go_.store(generation_.load(std::memory_order_relaxed), std::memory_order_release);
    pass();
    while (done_.load(std::memory_order_acquire) < chunks()) _mm_pause();
    return sum_.exchange(0);
  }

 private:
  static constexpr uint64_t kStop = ~uint64_t{0};
  static constexpr size_t kChunkFloats = (size_t{1} << 20) / sizeof(float);
  size_t chunks() const { return (floats_ + kChunkFloats - 1) / kChunkFloats; }
  void pass() {
    float local = 0;
    size_t mine = 0;
    for (size_t c; (c = next_.fetch_add(1, std::memory_order_acquire)) < chunks(); ++mine)
      local += chunk_sum(data_ + c * kChunkFloats, std::min(kChunkFloats, floats_ - c * kChunkFloats));
    if (mine) {
      sum_.fetch_add(local);
      done_.fetch_add(mine, std::memory_order_acq_rel);
    }
  }
  static float chunk_sum(const float* p, size_t n) {
    return __builtin_cpu_supports("avx512f") ? sum512(p, n) : sum256(p, n);
  }
  __attribute__((target("avx512f"))) static float sum512(const float* p, size_t n) {
    __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(), d = _mm512_setzero_ps();
    for (size_t i = 0; i + 64 <= n; i += 64) {
      a = _mm512_add_ps(a, _mm512_load_ps(p + i));
      b = _mm512_add_ps(b, _mm512_load_ps(p + i + 16));
      c = _mm512_add_ps(c, _mm512_load_ps(p + i + 32));
      d = _mm512_add_ps(d, _mm512_load_ps(p + i + 48));
    }
    alignas(64) float out[16];
    _mm512_store_ps(out, _mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
    float s = 0;
    for (float x : out) s += x;
    return s;
  }
  __attribute__((target("avx2"))) static float sum256(const float* p, size_t n) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (size_t i = 0; i + 16 <= n; i += 16) {
      a = _mm256_add_ps(a, _mm256_load_ps(p + i));
      b = _mm256_add_ps(b, _mm256_load_ps(p + i + 8));
    }
    alignas(32) float out[8];
    _mm256_store_ps(out, _mm256_add_ps(a, b));
    float s = 0;
    for (float x : out) s += x;
    return s;
  }

  const float* data_;
  size_t floats_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> go_{0};
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::atomic<float> sum_{0};
};

}  // namespace

static int run(const std::string& dir) {
  // Built in a child so that building leaves nothing in this process's memory.
  if (pid_t pid = ::fork(); pid == 0) {
    build(dir);
    write_raw(dir);
    ::_exit(0);
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  const double matrix_mb = double(shape.rows) * shape.dim * sizeof(float) / (1024.0 * 1024.0);
  std::printf("kernel: %s, threads: %zu, vectors: %.0f MiB\n", kernels::dot_name(), pool::width(), matrix_mb);

  std::vector<std::vector<float>> queries;
  for (int q = 0; q < shape.queries; ++q) queries.push_back(row_values(1000000 + q));
  first_search_rounds(dir, queries[0]);
  const Predicate all = Predicate::in(kEmbeddingModel, {"bench-model"});
  const Predicate tenth = Predicate::in(kNovelId, {"tenth"});

  const double rss0 = rss_mb();
  auto start = Clock::now();
  auto opened = Table::open(dir, "bench");
  if (!opened || !*opened) return 1;
  Table lane1 = std::move(**opened);
  const double open_ms = ms_since(start);
  start = Clock::now();
  if (!lane1.search(queries[0], 10, 0, std::nullopt, all)) return 1;
  const double first_ms = ms_since(start);
  const double rss1 = rss_mb();

  auto search_once = [&](Table& t, const std::optional<Predicate>& where, int i) {
    auto hits = t.search(queries[static_cast<size_t>(i) % queries.size()], 10, 0, std::nullopt, where);
    if (!hits || hits->size() != 10) std::abort();
  };
  auto second = Table::open(dir, "bench");
  Table lane2 = std::move(**second);
  start = Clock::now();
  if (!lane2.search(queries[1], 10, 0, std::nullopt, all)) return 1;
  const double lane2_first_ms = ms_since(start);
  const double rss2 = rss_mb();

  std::vector<VectorRecord> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(make_record(shape.rows + i));
  auto ten_rows = encode_records(ten, shape.dim);
  if (!ten_rows || !lane1.merge(*ten_rows, std::nullopt)) return 1;
  start = Clock::now();
  if (!lane1.search(queries[2], 10, 0, std::nullopt, all)) return 1;
  const double after_upsert_ms = ms_since(start);
  start = Clock::now();
  if (!lane2.search(queries[3], 10, 0, std::nullopt, all)) return 1;
  const double lane2_after_upsert_ms = ms_since(start);
  const double rss3 = rss_mb();
  // Remove the ten rows again so that the next run starts from the same table.
  std::vector<std::string> ids;
  for (const auto& r : ten) ids.push_back(r.id);
  (void)lane1.delete_where(Predicate::in(kId, ids));

  // The same floats as one plain buffer: a bare single-thread loop over them, and the read
  // bandwidth of all threads over the same bytes. The buffer is placed like the store's
  // vectors (aligned, offered as huge pages once filled), so that the bandwidth is the best the machine gives,
  // not one slowed by a page walk every 4 KiB.
  std::vector<float, VectorAllocator<float>> plain(static_cast<size_t>(shape.rows) * shape.dim);
  for (int i = 0; i < shape.rows; ++i) {
    auto v = row_values(i);
    std::copy(v.begin(), v.end(), plain.begin() + static_cast<ptrdiff_t>(i) * shape.dim);
  }
  offer_huge_pages(plain.data(), plain.size() * sizeof(float));
  const auto dot = kernels::dot();
  double sink = 0;
  Timing bare = time_it([&](int i) {
    const float* q = queries[static_cast<size_t>(i) % queries.size()].data();
    float best = 1e30f;
    for (int r = 0; r < shape.rows; ++r) best = std::min(best, static_cast<float>(-dot(q, plain.data() + static_cast<size_t>(r) * shape.dim, shape.dim)));
    sink += best;
  }, 5);
  const size_t chunks = pool::width() * 8;
  const size_t per = plain.size() / chunks;
  std::vector<double> partial(chunks);
  auto bandwidth_pass = [&](int) {
    pool::parallel_for(chunks, [&](size_t c) {
      const float* p = plain.data() + c * per;
      double s = 0;
      for (size_t k = 0; k < per; k += 16) s += p[k];  // one float per cache line
      partial[c] = s;
    });
    for (double s : partial) sink += s;
  };
  // The same pass over only the bytes the 10% search scans, laid out three ways: as the
  // store keeps them (the rows of one novel next to each other in each block of 1,024 rows:
  // here the first tenth of each block, one task each), in one stretch (the first tenth of
  // the buffer), and as every tenth row. The pool's start and end, which the pass over all
  // rows spreads over ten times the bytes, weigh on each as on the 10% search.
  auto read_rows = [&](size_t first, size_t count) {
    double s = 0;
    for (size_t r = first; r < first + count; ++r) {
      const float* p = plain.data() + r * shape.dim;
      for (size_t k = 0; k < shape.dim; k += 16) s += p[k];
    }
    return s;
  };
  std::vector<std::pair<size_t, size_t>> store_runs;  // (first row, rows)
  for (size_t first = 0; first < static_cast<size_t>(shape.rows); first += kBlockRows) {
    const size_t end = std::min<size_t>(shape.rows, first + kBlockRows);
    store_runs.push_back({first, (end + 9) / 10 - (first + 9) / 10});
  }
  const size_t tenth_rows = shape.rows / 10;
  const size_t stretch_per = (tenth_rows + chunks - 1) / chunks;
  std::vector<double> run_sums(store_runs.size());
  auto tenth_pass = [&](int layout) {
    if (layout == 0) {
      pool::parallel_for(store_runs.size(), [&](size_t c) { run_sums[c] = read_rows(store_runs[c].first, store_runs[c].second); });
      for (double s : run_sums) sink += s;
      return;
    }
    pool::parallel_for(chunks, [&](size_t c) {
      const size_t end = std::min(tenth_rows, (c + 1) * stretch_per);
      double s = 0;
      for (size_t r = c * stretch_per; r < end; ++r) s += layout == 1 ? read_rows(r, 1) : read_rows(r * 10, 1);
      partial[c] = s;
    });
    for (double s : partial) sink += s;
  };
  // The read bandwidth and the three searches take turns, query by query, so that all four
  // meet the same load of a shared machine; each round's ratio to its own bandwidth pass is
  // kept too.
  (void)lane1.search(queries[0], 10, 0, std::nullopt, std::nullopt);  // the matrix of the newest version
  std::vector<double> bw_t, none_t, all_t, tenth_t, none_r, all_r, tenth_r, probe_t, probe_r;
  std::vector<double> tenth_bw_t[3], tenth_bw_r[3], tenth_by_layout_r[3];  // by layout
  auto timed = [&](auto&& f, int i) {
    auto s0 = Clock::now();
    f(i);
    return ms_since(s0);
  };
  std::optional<Probe> probe(std::in_place, plain.data(), plain.size(), pool::width());
  for (int i = 0; i < shape.queries; ++i) {
    probe->prepare();
    probe_t.push_back(timed([&](int) { sink += probe->run(); }, i));
    bw_t.push_back(timed(bandwidth_pass, i));
    none_t.push_back(timed([&](int k) { search_once(lane1, std::nullopt, k); }, i));
    all_t.push_back(timed([&](int k) { search_once(lane1, all, k); }, i));
    tenth_t.push_back(timed([&](int k) { search_once(lane1, tenth, k); }, i));
    none_r.push_back(none_t.back() / bw_t.back());
    probe_r.push_back(none_t.back() / probe_t.back());
    all_r.push_back(all_t.back() / bw_t.back());
    tenth_r.push_back(tenth_t.back() / (bw_t.back() / 10));
    tenth_bw_t[i % 3].push_back(timed(tenth_pass, i % 3));
    tenth_bw_r[i % 3].push_back(tenth_bw_t[i % 3].back() / (bw_t.back() / 10));
    tenth_by_layout_r[i % 3].push_back(tenth_t.back() / tenth_bw_t[i % 3].back());
  }
  probe.reset();
  // The 10% search again with the pool asleep before it: a bandwidth pass (which leaves the
  // caches as the rounds above do), a pause longer than the pool's threads stay awake, then
  // the search.
  std::vector<double> alone_t;
  for (int i = 0; i < shape.asleep_searches; ++i) {
    bandwidth_pass(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    alone_t.push_back(timed([&](int k) { search_once(lane1, tenth, k); }, i));
  }
  auto summary = [](std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return Timing{t.front(), t[t.size() / 2]};
  };
  // The CPU time of the whole process per 10% search, with the pool's threads watching for the
  // next job after each and without, in turns of 10 searches: searches back to back, and
  // searches 3 ms apart (longer than the threads watch), the pause counted too.
  auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<double> cpu_t[2][2], wall_t[2][2];  // [watching][apart]
  for (int turn = 0; turn < shape.cpu_turns; ++turn) {
    for (int watching = 1; watching >= 0; --watching) {
      pool::testing::watch_for_jobs(watching != 0);
      for (int apart = 0; apart < 2; ++apart) {
        const double c0 = cpu_ms();
        for (int i = 0; i < 10; ++i) {
          if (apart) std::this_thread::sleep_for(std::chrono::milliseconds(3));
          wall_t[watching][apart].push_back(timed([&](int k) { search_once(lane1, tenth, k); }, turn * 10 + i));
        }
        if (apart) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        cpu_t[watching][apart].push_back((cpu_ms() - c0) / 10);
      }
    }
  }
  pool::testing::watch_for_jobs(true);
  const Timing bandwidth = summary(bw_t), none = summary(none_t), keep_all = summary(all_t),
               keep_tenth = summary(tenth_t);
  const Timing alone = summary(alone_t);
  const double none_ratio = summary(none_r).median, all_ratio = summary(all_r).median,
               tenth_ratio = summary(tenth_r).median;
  std::vector<float> dists(shape.rows);
  const auto wide_dot = kernels::wide_dot();
  Timing kernel_only = time_it([&](int i) {
    const auto& qf = queries[static_cast<size_t>(i) % queries.size()];
    const std::vector<double> q(qf.begin(), qf.end());
    pool::parallel_for((shape.rows + 511) / 512, [&](size_t t) {
      const int end = std::min<int>(shape.rows, static_cast<int>(t + 1) * 512);
      for (int r = static_cast<int>(t) * 512; r < end; ++r)
        dists[r] = static_cast<float>(wide_dot(q.data(), plain.data() + static_cast<size_t>(r) * shape.dim, shape.dim));
    });
  }, 10);
  // The whole request path against the store's own search, alternating, on the same table.
  data::install_modules();
  data::SessionState session(std::make_shared<data::Runtime>(1));
  const std::string request =
      R"({"scope":{"kind":"vectors","directory":")" + dir +
      R"(","tableName":"bench","embedding":{"model":"bench-model","dim":)" + std::to_string(shape.dim) + R"(}},)"
      R"("command":{"operation":"vector","action":{"operation":"searchSimilarChunks","input":{"vector":[]}}}})";
  size_t reply_bytes = 0;
  auto through_execute = [&](int i) {
    const auto& q = queries[static_cast<size_t>(i) % queries.size()];
    std::string reply = data::execute_with_retry(session, request, std::span<const float>(q));
    if (reply.rfind(R"({"ok":true,"value":[{"id")", 0) != 0) std::abort();
    reply_bytes = reply.size();
  };
  through_execute(0);  // opens the context and checks the table once
  std::vector<double> store_t, execute_t;
  for (int i = 0; i < shape.queries; ++i) {
    auto s0 = Clock::now();
    if (!lane1.search(queries[static_cast<size_t>(i) % queries.size()], 10, 0, std::nullopt, std::nullopt)) return 1;
    store_t.push_back(ms_since(s0));
    s0 = Clock::now();
    through_execute(i);
    execute_t.push_back(ms_since(s0));
  }
  std::sort(store_t.begin(), store_t.end());
  std::sort(execute_t.begin(), execute_t.end());

  const double bytes = double(shape.rows) * shape.dim * sizeof(float);
  const double gbps = bytes / (bandwidth.best / 1000.0) / 1e9;

  std::printf("\nopen: %.1f ms; first search after open (loads the matrix): %.1f ms\n", open_ms, first_ms);
  std::printf("top-10, best / median of %d queries, each round a bandwidth pass and the three searches in turn:\n",
              shape.queries);
  std::printf("  no filter            %7.2f / %7.2f ms\n", none.best, none.median);
  std::printf("  filter keeps all     %7.2f / %7.2f ms\n", keep_all.best, keep_all.median);
  std::printf("  filter keeps 10%%     %7.2f / %7.2f ms\n", keep_tenth.best, keep_tenth.median);
  std::printf("  bare 1-thread loop   %7.2f / %7.2f ms\n", bare.best, bare.median);
  std::printf("  bare parallel kernel %7.2f / %7.2f ms\n", kernel_only.best, kernel_only.median);
  const Timing probed = summary(probe_t);
  std::printf("  probe (%zu threads, 1 MiB chunks claimed, 512-bit loads) %7.2f / %7.2f ms (%.1f GB/s); no filter to it: "
              "%.2fx / %.2fx (best/best, median/median), median of each round's ratio %.2fx (goal 2x)\n",
              pool::width(), probed.best, probed.median, bytes / (probed.best / 1000.0) / 1e9, none.best / probed.best,
              none.median / probed.median, summary(probe_r).median);
  std::printf("  read bandwidth       %7.2f / %7.2f ms for %.0f MiB (%.1f GB/s, all threads)\n", bandwidth.best,
              bandwidth.median, bytes / 1048576.0, gbps);
  std::printf("  to the bandwidth time of the bytes scanned (best/best, median/median): no filter %.2fx/%.2fx, "
              "keeps all %.2fx/%.2fx, keeps 10%% %.2fx/%.2fx\n",
              none.best / bandwidth.best, none.median / bandwidth.median, keep_all.best / bandwidth.best,
              keep_all.median / bandwidth.median, keep_tenth.best / (bandwidth.best / 10),
              keep_tenth.median / (bandwidth.median / 10));
  std::printf("  median of each round's ratio to its own bandwidth pass: no filter %.2fx, keeps all %.2fx, "
              "keeps 10%% %.2fx\n",
              none_ratio, all_ratio, tenth_ratio);
  std::printf("  the bandwidth pass over the 10%% search's bytes alone, best / median; the median of each round's ratio "
              "of it to a tenth of its full pass, and of the 10%% search to it:\n");
  const char* layouts[] = {"as the store lays them", "in one stretch", "as every tenth row"};
  for (int l = 0; l < 3; ++l)
    std::printf("    %-24s %5.2f / %5.2f ms, %.2fx; the search %.2fx\n", layouts[l], summary(tenth_bw_t[l]).best,
                summary(tenth_bw_t[l]).median, summary(tenth_bw_r[l]).median, summary(tenth_by_layout_r[l]).median);
  std::printf("  filter keeps 10%%, pool asleep before each (%d searches): %.2f / %.2f ms, %.2fx / %.2fx the bandwidth "
              "time (best/best, median/median)\n",
              shape.asleep_searches, alone.best, alone.median, alone.best / (bandwidth.best / 10), alone.median / (bandwidth.median / 10));
  std::printf("process CPU per 10%% search, median of %d turns of 10: back to back %.2f ms watching for the next job, "
              "%.2f ms not; 3 ms apart %.2f ms watching, %.2f ms not\n",
              shape.cpu_turns, summary(cpu_t[1][0]).median, summary(cpu_t[0][0]).median, summary(cpu_t[1][1]).median,
              summary(cpu_t[0][1]).median);
  std::printf("  their median times: back to back %.2f ms watching, %.2f ms not; 3 ms apart %.2f ms watching, %.2f ms not\n",
              summary(wall_t[1][0]).median, summary(wall_t[0][0]).median, summary(wall_t[1][1]).median,
              summary(wall_t[0][1]).median);
  std::printf("second lane, first search: %.2f ms\n", lane2_first_ms);
  std::printf("first search after an upsert of 10 rows: lane 1 %.2f ms, lane 2 %.2f ms\n", after_upsert_ms,
              lane2_after_upsert_ms);
  std::printf("resident memory: before %.0f MiB; open + search +%.0f MiB (vectors %.0f MiB, limit %.0f MiB); "
              "second lane +%.0f MiB; after upsert +%.0f MiB\n",
              rss0, rss1 - rss0, matrix_mb, matrix_mb * 1.1, rss2 - rss1, rss3 - rss2);
  std::printf("searchSimilarChunks through execute (reply %zu bytes) vs the store's search, best / median of %d "
              "alternating: %.2f / %.2f ms vs %.2f / %.2f ms (%.2fx / %.2fx)\n",
              reply_bytes, shape.queries, execute_t.front(), execute_t[execute_t.size() / 2], store_t.front(),
              store_t[store_t.size() / 2], execute_t.front() / store_t.front(),
              execute_t[execute_t.size() / 2] / store_t[store_t.size() / 2]);
  return sink == 12345.678 ? 2 : 0;
}

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg != "--smoke") return run(arg.empty() ? "/tmp/fablewick-vector-store-bench" : arg);
  shape = kSmokeRun;
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  const std::filesystem::path parent = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(parent);
  std::string folder = (parent / "vector-store-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const int status = run(folder);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}
