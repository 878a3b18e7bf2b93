// Applying a staged 5 MB import to a work as 500 chapters through the whole request path
// (guard check of the staged file, the work's clear, 500 chapter files, their span caches, the
// uploaded file kept, the staging folder removed), next to a bare baseline that writes, flushes
// and renames the same 500 files and flushes their folder once. The staging and the clearing of
// the work between rounds are not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_project.h"
#include "command/execute.h"
#include "json/reader.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kWork = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Every round reuses this one id, and stage() also builds the name of the staging folder from it,
// so the two must stay in step.
constexpr const char* kImport = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr size_t kManuscriptBytes = 5 * 1024 * 1024;
// The number is also written out as text in the benchmark below, in sourceChapterCounts and in the
// expected "chaptersAdded"; a change here needs both of those changed too.
constexpr size_t kChapters = 500;

std::string quoted(const std::string& text) { return fw::json::Value(text).dump(); }

// The manuscript cut into 500 chapters of paragraphs of words.
const std::vector<std::string>& chapters() {
  // Built at the first call and then shared, so the import and the bare baseline write the very
  // same chapter bytes.
  static const std::vector<std::string> list = [] {
    static const char* kWords[] = {"the", "lantern", "river", "quietly", "stone", "whisper", "harbor", "amber",
                                   "ledger", "falcon", "morning", "under", "across", "silver", "wind", "gate"};
    // The fixed seed gives the same text in every run, which keeps timings comparable between
    // runs.
    std::mt19937 rng(7);
    std::vector<std::string> out(kChapters);
    for (std::string& chapter : out) {
      // The integer division gives 5242880 / 500 = 10485 bytes. Only whole paragraphs are added,
      // so a chapter ends at or somewhat above that size.
      while (chapter.size() < kManuscriptBytes / kChapters) {
        for (int w = 0; w < 120; ++w) {
          chapter += kWords[rng() % 16];
          chapter += w == 119 ? "." : " ";
        }
        chapter += "\n\n";
      }
    }
    return out;
  }();
  return list;
}

std::string manuscript() {
  std::string out;
  for (const std::string& c : chapters()) out += c;
  return out;
}

struct Project : data::bench::ReferenceWorkSession {
  Project() : ReferenceWorkSession("replacebench", kWork) {}
  // Nests an action in its family: family "referenceImport", name "finish" and input X give
  // {"operation":"referenceImport","input":{"operation":"finish","input":X}}. The input goes in
  // unescaped, so it must already be valid JSON.
  static std::string op(const std::string& family, const std::string& name, const std::string& input) {
    return R"({"operation":")" + family + R"(","input":{"operation":")" + name + R"(","input":)" + input + "}}";
  }
  // Stages the manuscript as one file with its uploaded bytes; answers the guard.
  std::string stage() {
    // An object left open on purpose: each request below adds its own members and then the closing
    // brace.
    const std::string id = R"({"importId":")" + std::string(kImport) + "\"";
    check_or_abort(run(op("referenceImport", "begin",
                          id + R"(,"sourceWorkId":")" + kWork + R"(","autoSplit":false,"now":)" +
                              std::to_string(std::time(nullptr) * 1000LL) + "}")));
    check_or_abort(run(op("referenceImport", "append",
                          id + R"(,"file":{"fileId":"file-1","name":"book.txt","title":"Book","warnings":[],)"
                               R"("contentSize":0},"markdown":)" + quoted(manuscript()) + "}")));
    check_or_abort(run(op("referenceImport", "finish", id + "}")));
    // The stream is a temporary, closed at the end of this statement, so the bytes have left its
    // buffer before the snapshot is asked for.
    std::ofstream(root / ".fablewick-workspace/tmp" / (std::string("reference-import-") + kImport) / "file-1.source")
        << "uploaded bytes";
    std::string reply = run(op("referenceImport", "snapshot", id + R"(,"sourceWorkId":")" + kWork + R"(","fileIds":[]})"));
    auto parsed = fw::json::parse(reply);
    if (!parsed) std::abort();
    const fw::json::Value* value = parsed->get("value");
    const fw::json::Value& file = value->get("files")->as_array()->at(0);
    // dump() keeps the quotes around both hashes, so they go into the guard as ready JSON strings.
    return R"({"importId":")" + std::string(kImport) + R"(","manifestHash":)" + value->get("manifestHash")->dump() +
           R"(,"files":[{"fileId":"file-1","contentHash":)" + file.get("contentHash")->dump() + "}]}";
  }
};

void BM_ApplyStagedImport500Chapters(benchmark::State& state) {
  Project p;
  std::string list;
  // The chapters' JSON is the same in every round, so it is escaped and joined once, before the
  // loop.
  for (size_t i = 0; i < kChapters; ++i)
    list += (i == 0 ? "" : ",") + std::string(R"({"title":"Chapter )") + std::to_string(i + 1) + R"(","markdown":)" +
            quoted(chapters()[i]) + "}";
  for (auto _ : state) {
    // From here to ResumeTiming the work is put back to its starting state and the whole request
    // text is built; only the replaceChapters call and the check of its reply are timed.
    state.PauseTiming();
    Project::check_or_abort(p.run(Project::op("referenceMutation", "clear", R"({"sourceWorkId":")" + std::string(kWork) + "\"}")));
    fs::remove_all(p.root / "references/Work/.reference-files");
    // The guard holds hashes from this round's own snapshot, so it has to be fetched again after
    // each staging.
    const std::string guard = p.stage();
    const std::string request = R"({"sourceWorkId":")" + std::string(kWork) + R"(","chapters":[)" + list +
                                R"(],"stagedGuard":)" + guard + R"(,"sourceChapterCounts":[500],"locale":"en"})";
    state.ResumeTiming();
    std::string reply = p.run(Project::op("referenceMutation", "replaceChapters", request));
    if (reply.find(R"("chaptersAdded":500)") == std::string::npos) state.SkipWithError(reply.substr(0, 300).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kManuscriptBytes));
}
// Wall time is what counts here: waiting for a flush takes time but hardly any CPU.
BENCHMARK(BM_ApplyStagedImport500Chapters)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each file written to a temporary name, flushed and renamed into place; the folder flushed once.
void BM_BareWriteFsyncRename500Files(benchmark::State& state) {
  const fs::path dir = data::bench::make_folder("replacebare");
  for (auto _ : state) {
    for (size_t i = 0; i < kChapters; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%03zu-Chapter %zu.md", i + 1, i + 1);
      const fs::path temp = dir / (std::string(name) + ".tmp");
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      const std::string& bytes = chapters()[i];
      // write may take fewer bytes than it was offered, so the loop goes on from where the last
      // call stopped.
      for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
      }
      ::fsync(fd);
      ::close(fd);
      // The rename comes after the flush, so the final name never stands for bytes that were still
      // unflushed.
      if (::rename(temp.c_str(), (dir / name).c_str()) != 0) std::abort();
    }
    // Flushing the folder covers the new names, one flush for all 500 renames.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    state.PauseTiming();
    // The files go but the folder stays, so the next round creates new names again instead of
    // replacing existing files.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kManuscriptBytes));
}
BENCHMARK(BM_BareWriteFsyncRename500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
