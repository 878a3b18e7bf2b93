// The cost of a transcript append: 10,000 entries of 2 KiB appended to one turn of one session,
// each in its own store transaction (record flushed to the log, index row and log length
// committed), then the newest page read back. The reference is the bare floor of the same
// durability in the same run: one SQLite insert of the same bytes committed in a WAL store,
// plus a flushed append of the bytes to a plain file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_session/session_log.h"
#include "base/ids.h"
#include "file_write/probe.h"
#include "sqlite/sqlite.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace data;

// The entries of a turn. CTest's smoke run (cmake/bench_smoke.cmake sets FABLEWICK_BENCH_SMOKE)
// takes a turn of 200, still more than a page: the same paths without 20,000 flushed commits,
// since a benchmark's own iteration count is not one the command line can shorten.
int entries_per_turn() {
  const char* smoke = std::getenv("FABLEWICK_BENCH_SMOKE");
  return smoke && *smoke ? 200 : 10000;
}
const int kEntries = entries_per_turn();
const std::string kText(2000, 'x');  // with its record frame, about 2 KiB per entry

fs::path temp_root() {
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  fs::path dir = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(dir);
  std::string templ = (dir / "sessionbench-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  return fs::path(made);
}

// One store with one session and one turn.
struct TranscriptStore {
  fs::path root;
  sqlite::Connection connection;
  std::string session = new_uuid_v4();
  std::string turn = new_uuid_v4();
  std::string folder;
  int64_t next = 0;
  ~TranscriptStore() {
    (void)connection.close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
bool prepare(TranscriptStore& store) {
  store.root = temp_root();
  store.folder = (store.root / "sessions/agent").string();
  fs::create_directories(store.folder);
  auto opened = sqlite::Connection::open((store.root / "agent-sessions.sqlite").string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return false;
  store.connection = std::move(*opened);
  if (!schema::open_store(store.connection, StoreKind::Application)) return false;
  return sqlite::execute_with_values(store.connection,
                                     "INSERT INTO novel_agent_sessions(id,title,reference_mode,reference_work_ids_json,"
                                     "created_at,updated_at) VALUES(?,'bench','automatic','[]',1,1)",
                                     {store.session})
             .has_value() &&
         sqlite::execute_with_values(store.connection,
                                     "INSERT INTO novel_agent_session_turns(id,session_id,request_id,status,started_at) "
                                     "VALUES(?,?,?,'running',1)",
                                     {store.turn, store.session, new_uuid_v4()})
             .has_value();
}

// The median time of the last 1,000 iterations, in microseconds: the cost at the end of a
// 10,000-entry turn, where an append that grew with its turn would show it.
using Clock = std::chrono::steady_clock;
double tail_median_us(std::vector<double> times) {
  if (times.size() > 1000) times.erase(times.begin(), times.end() - 1000);
  if (times.empty()) return 0.0;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

json::Value entry_value() {
  json::Object entry;
  entry.insert("kind", json::Value("assistant"));
  entry.insert("text", json::Value(kText));
  return json::Value(std::move(entry));
}

void BM_TranscriptAppend(benchmark::State& state) {
  TranscriptStore store;
  if (!prepare(store)) {
    state.SkipWithError("store");
    return;
  }
  auto folder = agent_session::LogFolder::open(store.folder, false);
  if (!folder) {
    state.SkipWithError("folder");
    return;
  }
  agent_session::LogStore logs{store.connection, *folder};
  std::vector<double> times;
  times.reserve(kEntries);
  for (auto _ : state) {
    const auto start = Clock::now();
    agent_session::TranscriptWrite write;
    write.entries.push_back({store.next, entry_value()});
    write.length = static_cast<uint64_t>(store.next + 1);
    (void)store.connection.exec("BEGIN IMMEDIATE");
    auto written = agent_session::write_turn_log({logs, store.session, store.turn, std::nullopt, std::move(write)});
    if (!written || !store.connection.exec("COMMIT")) {
      (void)store.connection.exec("ROLLBACK");
      state.SkipWithError("append");
      return;
    }
    ++store.next;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["last_1000_median_us"] = tail_median_us(std::move(times));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kText.size()));
}
BENCHMARK(BM_TranscriptAppend)->Iterations(kEntries)->Unit(benchmark::kMicrosecond);

// The newest page of a 10,000-entry transcript (100 entries or 256 KiB), as the session read
// takes it. The transcript is written in one transaction: the same file and index layout as
// 10,000 single appends.
void BM_TranscriptLastPage(benchmark::State& state) {
  TranscriptStore store;
  if (!prepare(store)) {
    state.SkipWithError("store");
    return;
  }
  auto folder = agent_session::LogFolder::open(store.folder, false);
  if (!folder) {
    state.SkipWithError("folder");
    return;
  }
  agent_session::LogStore logs{store.connection, *folder};
  agent_session::TranscriptWrite write;
  for (int64_t i = 0; i < kEntries; ++i) write.entries.push_back({i, entry_value()});
  write.length = kEntries;
  (void)store.connection.exec("BEGIN IMMEDIATE");
  if (!agent_session::write_turn_log({logs, store.session, store.turn, std::nullopt, std::move(write)}) ||
      !store.connection.exec("COMMIT")) {
    state.SkipWithError("transcript");
    return;
  }
  size_t entries = 0;
  for (auto _ : state) {
    auto page = agent_session::read_transcript_page(logs, store.session, store.turn, std::nullopt,
                                                    agent_session::kTranscriptPageLimit,
                                                    agent_session::kTranscriptPageBytes);
    if (!page) {
      state.SkipWithError(page.error().error_code.c_str());
      return;
    }
    entries = page->entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_TranscriptLastPage)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes inserted in a bare WAL table and appended, flushed, to a file.
void BM_BareInsertAndFlushedAppend(benchmark::State& state) {
  const fs::path root = temp_root();
  auto opened = sqlite::Connection::open((root / "bare.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened || !opened->exec("PRAGMA journal_mode=WAL") ||
      !opened->exec("CREATE TABLE entries(position INTEGER PRIMARY KEY, value TEXT NOT NULL)")) {
    state.SkipWithError("store");
    return;
  }
  sqlite::Connection connection = std::move(*opened);
  const int fd = ::open((root / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string record = R"({"turnId":"t","position":0,"value":{"kind":"assistant","text":")" + kText + "\"}}\n";
  int64_t position = 0;
  std::vector<double> times;
  times.reserve(kEntries);
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)connection.exec("BEGIN IMMEDIATE");
    auto inserted = sqlite::execute_with_values(connection, "INSERT INTO entries(position,value) VALUES(?,?)",
                                                {position++, record});
    if (!inserted || !connection.exec("COMMIT") ||
        ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        !file_write::full_flush(fd)) {
      state.SkipWithError("bare append");
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["last_1000_median_us"] = tail_median_us(std::move(times));
  ::close(fd);
  (void)connection.close();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BareInsertAndFlushedAppend)->Iterations(kEntries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
