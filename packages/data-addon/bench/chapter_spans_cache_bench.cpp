// prepareChapter over a work of 1,000,000 UTF-16 units in 100 chapters (the cold pass also over
// 10 and 1,000 chapters), chapter by chapter through execute: cold (no cache rows: every chapter cut, counted and stored) and warm
// (every chapter answered from its row), next to bare baselines in the same run: cold, one
// CommonMark parse of each chapter and one BPE count of its whole text; warm, the select of
// each stored row and a JSON parse of its spans_json. Ratios: prepareChapter / baseline.
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "json/value.h"
#include "modules.h"
#include "request/request.h"
#include "references/chapter_spans_cache.h"
#include "references/spans.h"
#include "session/runtime.h"

namespace {

using namespace data;

constexpr int kChapters = 100;
constexpr size_t kUnitsPerChapter = 10000;
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Fixture {
  bench::Project project;
  std::string scope;
  std::vector<std::string> texts;
  std::vector<std::string> requests_cached;  // recountTokens true (the default)
  std::vector<std::string> requests_structural;  // recountTokens false
};

// One work of `chapters` chapters (the cold pass is measured at 10, 100 and 1,000), made once.
Fixture& fixture(int chapters = kChapters) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  std::unique_ptr<Fixture>& slot = made[chapters];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  {
    bench::make_project(f.project, "spanscachebench", 0, [](int, std::mt19937&) { return std::string(); });
    install_modules();
    // The shared token counter is built once per process, outside every measurement.
    if (!spans::shared_token_counter()("warm up")) std::abort();
    std::mt19937 rng(5);
    for (int i = 0; i < chapters; ++i) {
      // The generated chapter without its front matter, cut to size at a word's end.
      std::string text = bench::chapter_text(i, 2000, rng);
      text = text.substr(text.find("# Chapter"));
      text.resize(kUnitsPerChapter - 1);  // ASCII: one UTF-16 unit per byte
      text += '.';
      f.texts.push_back(text);
      std::string input = R"({"sourceWorkId":")" + std::string(kId) + R"(","fileName":")" + kId + "/" +
                          std::to_string(i) + R"(.md","content":)" + json::Value(text).dump() +
                          R"(,"contentHash":"h)" + std::to_string(i) + "\"";
      std::string head = R"({"scope":{"kind":"project","databasePath":)" +
                         json::Value((f.project.root / "novel.sqlite").string()).dump() +
                         R"(},"command":{"operation":"source","action":{"operation":"referenceCache","input":)"
                         R"({"operation":"prepareChapter","input":)";
      f.requests_cached.push_back(head + input + "}}}}}");
      f.requests_structural.push_back(head + input + R"(,"recountTokens":false}}}}})");
    }
  }
  return f;
}

void prepare_all(const std::vector<std::string>& requests, benchmark::State& state) {
  SessionState session(std::make_shared<Runtime>(1));
  for (const std::string& request : requests) {
    std::string reply = execute_with_retry(session, request, std::nullopt);
    if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError(reply.substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
}

[[gnu::noinline]] void clear_rows(Fixture& f) {
  if (!f.project.context->connection.exec("DELETE FROM reference_candidate_chapter_spans")) std::abort();
}

// The fixture with every chapter's row stored afresh by one pass.
Fixture& warm_fixture(benchmark::State& state) {
  Fixture& f = fixture();
  clear_rows(f);
  prepare_all(f.requests_cached, state);
  return f;
}

void BM_PrepareCold(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    clear_rows(f);
    state.ResumeTiming();
    prepare_all(f.requests_cached, state);
  }
}

// The same cold pass in a session that stays open across passes, as the host's does: only the
// cache is cold, so the store's one-off opening (SQLite reading its schema) is not in the time.
void BM_PrepareColdOpenSession(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  SessionState session(std::make_shared<Runtime>(1));
  for (auto _ : state) {
    state.PauseTiming();
    clear_rows(f);
    state.ResumeTiming();
    for (const std::string& request : f.requests_cached) {
      std::string reply = execute_with_retry(session, request, std::nullopt);
      if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError(reply.substr(0, 200).c_str());
      benchmark::DoNotOptimize(reply);
    }
  }
}

// The bare work of a cold pass: one CommonMark parse of each chapter and one BPE count of its text.
// Neither pass (nor the clearing) is inlined, so that an instruction count can be cut at each
// call (valgrind --tool=callgrind --dump-before='*bare_pass*' --dump-before='*cold_pass*'
// --dump-before='*clear_rows*': each dump holds what ran since the one before).
[[gnu::noinline]] double bare_pass(const Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (const std::string& text : f.texts) {
    cmark_node* root = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
    n += cmark_node_first_child(root) != nullptr;
    cmark_node_free(root);
    n += spans::shared_token_counter()(text).value_or(0);
  }
  benchmark::DoNotOptimize(n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BaselineCold(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bare_pass(f));
}

// One open-session cold pass over a cleared cache.
[[gnu::noinline]] double cold_pass(Fixture& f, SessionState& session, benchmark::State& state) {
  auto start = std::chrono::steady_clock::now();
  for (const std::string& request : f.requests_cached) {
    std::string reply = execute_with_retry(session, request, std::nullopt);
    if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError(reply.substr(0, 200).c_str());
    benchmark::DoNotOptimize(reply);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One bare pass and one measured pass per iteration, their order swapped every iteration, so
// that the machine's drift between rounds falls on both alike. `prepare` runs untimed before
// each pair and returns the measured pass; the iteration's time is that pass's.
struct Paired {
  std::vector<double> bare, ours, ratios;  // seconds, seconds, ours / bare
};
template <typename Prepare>
Paired run_paired(benchmark::State& state, Fixture& f, Prepare prepare) {
  Paired p;
  bool bare_first = true;
  for (auto _ : state) {
    auto measured = prepare();
    double b = 0, o = 0;
    if (bare_first) {
      b = bare_pass(f);
      o = measured();
    } else {
      o = measured();
      b = bare_pass(f);
    }
    bare_first = !bare_first;
    p.bare.push_back(b);
    p.ours.push_back(o);
    p.ratios.push_back(o / b);
    state.SetIterationTime(o);
  }
  return p;
}

// The bare cut and count and the open-session cold pass over the same texts, one of each per
// iteration (their order swapped every iteration), so that the machine's drift between rounds
// falls on both alike. The time is the cold pass's; the counters give the medians of both and the
// median and least of the per-iteration ratios (cold / bare): the goal's figure.
void BM_PairedCold(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  SessionState session(std::make_shared<Runtime>(1));
  clear_rows(f);
  (void)cold_pass(f, session, state);  // the store opened and its statements made once, untimed
  const Paired p = run_paired(state, f, [&] {
    clear_rows(f);
    return [&] { return cold_pass(f, session, state); };
  });
  state.counters["bare_ms"] = median(p.bare) * 1e3;
  state.counters["ours_ms"] = median(p.ours) * 1e3;
  state.counters["ratio"] = median(p.ratios);
  state.counters["ratio_min"] = p.ratios.empty() ? 0 : *std::min_element(p.ratios.begin(), p.ratios.end());
}

void BM_PrepareWarmRecount(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  for (auto _ : state) prepare_all(f.requests_cached, state);
}

void BM_PrepareWarmStructural(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  for (auto _ : state) prepare_all(f.requests_structural, state);
}

void BM_BaselineWarm(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  sqlite::Connection& db = f.project.context->connection;
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kChapters; ++i) {
      auto s = db.prepare(
          "SELECT content_hash,spans_json FROM reference_candidate_chapter_spans WHERE source_work_id=? AND "
          "chapter_file_name=?");
      if (!s || !sqlite::bind_values(*s, {SqlValue(std::string(kId)), SqlValue(std::string(kId) + "/" + std::to_string(i) + ".md")}) ||
          !s->step().value_or(false))
        std::abort();
      auto parsed = json::parse(*s->column_text(1));
      if (!parsed) std::abort();
      n += parsed->get("spans")->as_array()->size();
    }
    benchmark::DoNotOptimize(n);
  }
}

// Where the time goes: the pieces of a cold request, each as one pass over the work's chapters
// (timed, as the bare and cold passes above), each row of its own and paired with the bare pass
// below, so that its share of a cold request reads off in units of the bare work.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The splitter alone: the cut and count of each chapter.
[[gnu::noinline]] double splitter_pass(const Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  size_t n = 0;
  for (const std::string& text : f.texts) n += spans::prepare_chapter_spans(text).value().spans.size();
  benchmark::DoNotOptimize(n);
  return seconds_since(start);
}

// Decoding the cold pass's request texts alone (each carries its chapter's 10,000 units of
// content), without locks, store or reply.
[[gnu::noinline]] double decode_pass(const Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  for (const std::string& text : f.requests_cached) {
    auto request = request::decode_request(text);
    if (!request) std::abort();
    benchmark::DoNotOptimize(request);
  }
  return seconds_since(start);
}

// The reply of each chapter from its cut (spans, windows and their ids), written as text.
[[gnu::noinline]] double reply_pass(const std::vector<spans::PreparedSplit>& splits) {
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < splits.size(); ++i) {
    auto reply = cache::build_prepared_chapter(std::string(kId) + "/" + std::to_string(i) + ".md", splits[i]);
    if (!reply) std::abort();
    std::string text = reply->dump();
    benchmark::DoNotOptimize(text);
  }
  return seconds_since(start);
}

// Floors no request can go under, whatever its own code costs.
// The system calls a request must make besides SQLite's own: the root looked up refusing a link
// anywhere on its path, the status of the store and of its three companions in that folder, the
// store lock taken and released, the folder closed. The workspace's lock file must exist.
[[gnu::noinline]] double checks_pass(const Fixture& f) {
  const std::string root = f.project.root.string();
  const std::string lock = (f.project.root / ".fablewick-workspace" / "local-data.lock").string();
  int lock_fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) std::abort();
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < f.texts.size(); ++i) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_PATH | O_DIRECTORY;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how));
    if (fd < 0) std::abort();
    struct stat st;
    int found = 0;
    for (const char* name : {"novel.sqlite", "novel.sqlite-wal", "novel.sqlite-shm", "novel.sqlite-journal"})
      found += ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::flock(lock_fd, LOCK_EX) != 0 || ::flock(lock_fd, LOCK_UN) != 0) std::abort();
    ::close(fd);
    benchmark::DoNotOptimize(found);
  }
  double elapsed = seconds_since(start);
  ::close(lock_fd);
  return elapsed;
}

// The one-row commits of a cold pass as it makes them: each without a flush of its own, the
// connection's level switched around it. The store must hold a row.
constexpr std::string_view kTouchFirstRow =
    "UPDATE reference_candidate_chapter_spans SET updated_at=updated_at+1 WHERE rowid=(SELECT min(rowid) FROM "
    "reference_candidate_chapter_spans)";

[[gnu::noinline]] double unflushed_commit_pass(Fixture& f) {
  sqlite::Connection& db = f.project.context->connection;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < f.texts.size(); ++i) {
    auto relaxed = sqlite::UnflushedCommit::begin(db.get());
    if (!relaxed || !relaxed->relaxed() || !db.exec("BEGIN") || !sqlite::execute_with_values(db, kTouchFirstRow, {}) ||
        !db.exec("COMMIT") || !relaxed->restore())
      std::abort();
  }
  return seconds_since(start);
}

void BM_SplitterOnly(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(splitter_pass(f));
}

void BM_WarmDirectStructural(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  sqlite::Connection& db = f.project.context->connection;
  for (auto _ : state) {
    for (int i = 0; i < kChapters; ++i) {
      cache::PrepareChapter input{kId, std::string(kId) + "/" + std::to_string(i) + ".md", f.texts[i],
                                  "h" + std::to_string(i), false, true};
      auto reply = cache::load_or_build_chapter_spans(db, input);
      if (!reply || reply->get("cacheHit")->dump() != "true") std::abort();
      benchmark::DoNotOptimize(reply);
    }
  }
}

void BM_DecodeRequestsOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(decode_pass(f));
}

void BM_RequestChecksFloor(benchmark::State& state) {
  Fixture& f = warm_fixture(state);  // a request has made the workspace and its lock file
  for (auto _ : state) benchmark::DoNotOptimize(checks_pass(f));
}

// The flushes of the cold pass alone: one committed one-row change per chapter in the same
// store with its own settings, as each chapter's new row commits on its own.
void BM_CommitFloor(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  sqlite::Connection& db = f.project.context->connection;
  for (auto _ : state) {
    for (int i = 0; i < kChapters; ++i) {
      if (!db.exec("BEGIN") ||
          !db.exec("UPDATE reference_candidate_chapter_spans SET updated_at=updated_at+1 WHERE rowid=(SELECT "
                   "min(rowid) FROM reference_candidate_chapter_spans)") ||
          !db.exec("COMMIT"))
        std::abort();
    }
  }
}

void BM_UnflushedCommitFloor(benchmark::State& state) {
  Fixture& f = warm_fixture(state);
  for (auto _ : state) benchmark::DoNotOptimize(unflushed_commit_pass(f));
}

// Each piece of a cold request at 100 chapters paired with the bare pass as BM_PairedCold is
// (one of each per iteration, order swapped every iteration); `ratio` is the median of
// piece / bare. Pieces: 0 the cut, 1 the reply from the cut, 2 decoding, 3 the path checks and
// store lock, 4 the one-row commit with its level switch. What a cold pass costs beyond their
// sum is the request's own code and SQLite's reads.
void BM_PairedPiece(benchmark::State& state) {
  static constexpr const char* kNames[] = {"cut", "reply", "decode", "checks", "commit"};
  const auto piece = static_cast<size_t>(state.range(0));
  Fixture& f = warm_fixture(state);  // the workspace, its lock file and rows to touch
  std::vector<spans::PreparedSplit> splits;
  for (const std::string& text : f.texts) splits.push_back(spans::prepare_chapter_spans(text).value());
  auto run_piece = [&]() -> double {
    switch (piece) {
      case 0: return splitter_pass(f);
      case 1: return reply_pass(splits);
      case 2: return decode_pass(f);
      case 3: return checks_pass(f);
      default: return unflushed_commit_pass(f);
    }
  };
  const Paired p = run_paired(state, f, [&] { return run_piece; });
  state.SetLabel(kNames[piece < 5 ? piece : 4]);
  state.counters["bare_ms"] = median(p.bare) * 1e3;
  state.counters["piece_ms"] = median(p.ours) * 1e3;
  state.counters["ratio"] = median(p.ratios);
}

BENCHMARK(BM_PrepareCold)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareColdOpenSession)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineCold)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
// A fixed number of pairs at each size (about two seconds of passes), so that an instruction
// count of one run sees the same passes every time. CTest's smoke run (cmake/bench_smoke.cmake
// sets FABLEWICK_BENCH_SMOKE) takes two, since the command line cannot shorten a fixed count.
benchmark::IterationCount pairs(benchmark::IterationCount full) {
  const char* smoke = std::getenv("FABLEWICK_BENCH_SMOKE");
  return smoke && *smoke ? 2 : full;
}
BENCHMARK(BM_PairedCold)->Arg(10)->Iterations(pairs(300))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedCold)->Arg(100)->Iterations(pairs(40))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedCold)->Arg(1000)->Iterations(pairs(5))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedPiece)->DenseRange(0, 4)->Iterations(pairs(40))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareWarmRecount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareWarmStructural)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitterOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmDirectStructural)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRequestsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestChecksFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnflushedCommitFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
