// Staging a 5 MB manuscript for a reference import: begin, append of the manuscript as
// Markdown and finish through the whole request path, next to a bare baseline that writes,
// flushes and renames the same bytes and a draft record of the same size as the import's.
// The same manuscript sent as HTML (converted to Markdown on the way) is measured apart, and
// the Markdown import once more alternated with the baseline, iteration by iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/ids.h"
#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"
#include "bench_project.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kWork = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr size_t kManuscriptBytes = 5 * 1024 * 1024;

std::string quoted(const std::string& text) { return fw::json::Value(text).dump(); }

// Paragraphs of words; the HTML form wraps the same paragraphs in <p> elements.
std::string manuscript(bool html) {
  static const char* kWords[] = {"the", "lantern", "river", "quietly", "stone", "whisper", "harbor", "amber",
                                 "ledger", "falcon", "morning", "under", "across", "silver", "wind", "gate"};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(kManuscriptBytes + 1024);
  while (out.size() < kManuscriptBytes) {
    out += html ? "<p>" : "";
    for (int w = 0; w < 120; ++w) {
      out += kWords[rng() % 16];
      out += w == 119 ? "." : " ";
    }
    out += html ? "</p>\n" : "\n\n";
  }
  return out;
}

struct Project : data::bench::ReferenceWorkSession {
  Project() : ReferenceWorkSession("importbench", kWork) {}
  static std::string op(const std::string& name, const std::string& input) {
    return R"({"operation":"referenceImport","input":{"operation":")" + name + R"(","input":)" + input + "}}";
  }
};

Project& project() {
  static Project p;
  return p;
}

void check(benchmark::State& state, const std::string& reply) {
  if (reply.find(R"("ok":true)") == std::string::npos) state.SkipWithError(reply.substr(0, 200).c_str());
}

// The whole request text of a source action, as the host hands it to `execute`.
std::string request_text(const Project& p, const std::string& command) {
  return R"({"scope":)" + p.scope + R"(,"command":{"operation":"source","action":)" + command + "}}";
}

std::string run_text(Project& p, const std::string& text) {
  return data::execute_with_retry(*p.session, text, std::nullopt);
}

// The request texts of one import of `content` (the text member of the append), built as the
// host builds them before it calls `execute`.
struct ImportRequests {
  std::string begin, append, finish, discard;
};

ImportRequests import_requests(const Project& p, const std::string& content) {
  static const std::string file =
      R"({"fileId":"file-1","name":"book.md","title":"Book","warnings":[],"contentSize":0})";
  const std::string import_id = R"({"importId":")" + data::new_uuid_v4() + "\"";
  return {request_text(p, Project::op("begin", import_id + R"(,"sourceWorkId":")" + kWork +
                                                   R"(","autoSplit":false,"now":1700000000000})")),
          request_text(p, Project::op("append", import_id + R"(,"file":)" + file + "," + content + "}")),
          request_text(p, Project::op("finish", import_id + "}")), Project::op("discard", import_id + "}")};
}

// Begin, append and finish; the replies in order.
std::array<std::string, 3> stage(Project& p, const ImportRequests& r) {
  return {run_text(p, r.begin), run_text(p, r.append), run_text(p, r.finish)};
}

// Checks the replies, discards the import and gives back the host's request texts (their
// 5 MB are no part of the import).
void end_import(benchmark::State& state, Project& p, ImportRequests& r, const std::array<std::string, 3>& replies) {
  for (const std::string& reply : replies) check(state, reply);
  check(state, p.run(r.discard));
  r = ImportRequests{};
}

// Only the calls are timed, as the baseline times only its writes of bytes it already holds;
// the request texts are made and given back while the clock stands.
void stage_through_execute(benchmark::State& state, bool html) {
  Project& p = project();
  const std::string content = (html ? R"("html":)" : R"("markdown":)") + quoted(manuscript(html));
  for (auto _ : state) {
    state.PauseTiming();
    ImportRequests requests = import_requests(p, content);
    state.ResumeTiming();
    const std::array<std::string, 3> replies = stage(p, requests);
    state.PauseTiming();
    end_import(state, p, requests, replies);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kManuscriptBytes));
}

void BM_ImportStageMarkdown(benchmark::State& state) { stage_through_execute(state, false); }
BENCHMARK(BM_ImportStageMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportStageHtml(benchmark::State& state) { stage_through_execute(state, true); }
BENCHMARK(BM_ImportStageHtml)->Unit(benchmark::kMillisecond)->UseRealTime();

// Write to a temporary name, flush, rename into place, flush the folder.
void durable_write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  const fs::path temp = dir / (name + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), (dir / name).c_str()) != 0) std::abort();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

// A draft record of the same size as the import's for a manuscript of `bytes`.
std::string bare_draft(size_t bytes) {
  return R"({"importId":")" + data::new_uuid_v4() + R"(","sourceWorkId":")" + kWork +
         R"(","autoSplit":false,"files":[{"fileId":"file-1","name":"book.md","title":"Book",)"
         R"("warnings":[],"contentSize":)" +
         std::to_string(bytes) + "}]}";
}

// The bare baseline's work: the folder, the text and the draft, each written durably.
void bare_write(const fs::path& dir, const std::string& text, const std::string& draft) {
  fs::create_directories(dir);
  durable_write(dir, "file-1.md", text);
  durable_write(dir, "draft.json", draft);
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  Project& p = project();
  const std::string text = manuscript(false);
  const std::string draft = bare_draft(text.size());
  const fs::path dir = p.root / "bare";
  for (auto _ : state) {
    bare_write(dir, text, draft);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kManuscriptBytes));
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Markdown import and the bare baseline alternately in one loop, so that a load that comes
// and goes on the machine (or the disk's own pace, which varies from one stretch of seconds to
// the next) weighs on both alike: each iteration writes the bare files, then stages the import.
// The counters are the medians of the two and their ratio; the request texts are made and
// given back, and the folders removed, outside the timed stretches.
void BM_ImportAgainstBareAlternating(benchmark::State& state) {
  Project& p = project();
  const std::string text = manuscript(false);
  const std::string content = R"("markdown":)" + quoted(text);
  const std::string draft = bare_draft(text.size());
  const fs::path dir = p.root / "bare";
  using clock = std::chrono::steady_clock;
  std::vector<double> import_ms, bare_ms;
  for (auto _ : state) {
    ImportRequests requests = import_requests(p, content);
    const auto t0 = clock::now();
    bare_write(dir, text, draft);
    const auto t1 = clock::now();
    const std::array<std::string, 3> replies = stage(p, requests);
    const auto t2 = clock::now();
    end_import(state, p, requests, replies);
    fs::remove_all(dir);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    import_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double i = median(import_ms), b = median(bare_ms);
  state.counters["import_median_ms"] = i;
  state.counters["bare_median_ms"] = b;
  state.counters["ratio"] = b > 0 ? i / b : 0;
}
BENCHMARK(BM_ImportAgainstBareAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
