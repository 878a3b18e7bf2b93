// Saving a 20 KB chapter through execute (the whole road: decode, locks, conflict check, the
// publication with its journal, the times file, the projection into the section cache and the
// full-text index) next to the bare baseline in the same run: write the same bytes to a
// temporary file, fsync it and rename it over the chapter. The goal is the save within twice
// the baseline. Each iteration saves a different body, so every save writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "session/runtime.h"
#include "session/session_state.h"

namespace {

namespace fs = std::filesystem;
using namespace data;

const std::string kId = "01HZZZZZZZZZZZZZZZZZZZZZZA";

std::string body_of(int variant) {
  std::string body;
  int paragraph = 0;
  while (body.size() < 20 * 1024) {
    body += "Paragraph " + std::to_string(paragraph++) + " of the night the harbor lanterns went out, variant " +
            std::to_string(variant) + ". The ledger under the stone kept its silver quietly across the winter.\n\n";
  }
  return body;
}

fs::path make_root() {
  const char* base = getenv("FABLEWICK_TEST_TMP");
  std::string pattern = std::string(base ? base : "/tmp") + "/fw-save-bench-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? fs::path(made) : fs::path();
}

void BM_SaveDocumentThroughExecute(benchmark::State& state) {
  install_modules();
  fs::path root = make_root();
  fs::create_directories(root / "chapters");
  {
    std::ofstream out(root / "chapters/Chapter 1 Dawn.md");
    out << "---\nid: " << kId << "\n---\n\n# Dawn\n\n" << body_of(0) << "\n";
  }
  SessionState session(std::make_shared<Runtime>(1));
  std::string scope =
      R"({"kind":"project","databasePath":)" + json::Value((root / "project.sqlite").string()).dump() + "}";
  auto run = [&](const std::string& command) {
    return execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  };
  auto save = [&](int variant) {
    json::Value content(json::Object{{"kind", "markdown"}, {"markdown", body_of(variant)}});
    return run(R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":{"section":"chapters","documentId":")" +
               kId + R"(","content":)" + content.dump() + R"(,"locale":"en"}}}})");
  };
  run(R"({"operation":"open","createIfMissing":true})");
  std::string first = save(1);
  if (first.find(R"("changed":true)") == std::string::npos) state.SkipWithError(first.c_str());
  int variant = 2;
  for (auto _ : state) {
    std::string reply = save(variant++);
    if (reply.find(R"("changed":true)") == std::string::npos) {
      state.SkipWithError(reply.c_str());
      break;
    }
  }
  run(R"({"operation":"closeAll"})");
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SaveDocumentThroughExecute)->Unit(benchmark::kMicrosecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  fs::path root = make_root();
  fs::create_directories(root / "chapters");
  std::string target = (root / "chapters/Chapter 1 Dawn.md").string();
  std::string temp = target + ".tmp";
  int variant = 2;
  for (auto _ : state) {
    std::string text = "---\nid: " + kId + "\n---\n\n# Dawn\n\n" + body_of(variant++) + "\n";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
