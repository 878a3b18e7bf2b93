// The generated novel the scanner and search benchmarks run over: numbered chapters of
// random words from a small vocabulary in a project folder of their own, with its store open.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "command/execute.h"
#include "json/value.h"
#include "modules.h"
#include "plotline/plotline.h"
#include "session/project_context.h"
#include "session/runtime.h"
#include "session/session_state.h"
#include "sqlite/sqlite.h"

namespace data::bench {

// Removes a benchmark's folder without failing: a connection closing on another thread may
// unlink its -shm file during the walk, so the walk is retried a few times.
inline void remove_folder(const std::filesystem::path& root) {
  if (root.empty()) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(root, error);
    if (!error) return;
  }
}

struct Project {
  std::filesystem::path root;
  std::unique_ptr<ProjectContext> context;
  ~Project() {
    context.reset();
    remove_folder(root);
  }
};

// One chapter of `words` words; `marker` (when set) is called before each word and may add
// text of its own, so a benchmark can plant rare words at known places.
inline std::string chapter_text(int index, int words, std::mt19937& rng,
                                const std::function<void(int word, std::string&)>& marker = {}) {
  static const char* kVocabulary[] = {"the",   "lantern", "river",  "quietly", "stone", "whisper", "harbor",
                                      "amber", "ledger",  "falcon", "morning", "under", "across",  "silver",
                                      "wind",  "ash",     "gate",   "winter",  "song",  "clock"};
  std::string out = "---\nid: ch" + std::to_string(index) + "\n---\n# Chapter " + std::to_string(index) + "\n\n";
  for (int w = 0; w < words; ++w) {
    if (marker) marker(w, out);
    out += kVocabulary[rng() % 20];
    out += (w % 120 == 119) ? ".\n\n" : " ";
  }
  out += "\n";
  return out;
}

// A file's whole content by plain reads, the bare work a reading request is measured against;
// `dir_fd` may be AT_FDCWD for a path.
inline std::string bare_read(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string out(1 << 16, '\0');
  size_t got = 0;
  for (ssize_t r; (r = ::read(fd, out.data() + got, out.size() - got)) > 0;) {
    got += static_cast<size_t>(r);
    if (got == out.size()) out.resize(out.size() * 2);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// One lane record of ".plotline.json" as the plotline benches write it.
inline std::string plotline_lane_json(const std::string& id, const std::string& folder) {
  return R"({"id":")" + id + R"(","name":")" + folder + R"(","folderName":")" + folder + R"(","color":"#3b82f6"})";
}

// A project's plotline as the plotline and evidence benches write it: lane n is "l<n>" in the
// folder "Lane <n>", each beat's body is the file "<title>.md" in its lane's folder. `finish`
// writes ".plotline.json" and stores it once in canonical form, so the runs that follow find
// nothing to repair.
struct PlotlineFiles {
  std::filesystem::path root;
  std::string lanes, beats;

  explicit PlotlineFiles(std::filesystem::path project) : root(std::move(project)) {}
  static std::string lane_id(int lane) { return "l" + std::to_string(lane); }
  static std::string lane_folder(int lane) { return "Lane " + std::to_string(lane); }
  void add_lane(int lane) {
    std::filesystem::create_directories(root / "plotlines" / lane_folder(lane));
    lanes += (lanes.empty() ? "" : ",") + plotline_lane_json(lane_id(lane), lane_folder(lane));
  }
  // Returns the body's path.
  std::filesystem::path add_beat(int lane, const std::string& id, const std::string& title, const std::string& body) {
    beats += (beats.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","laneId":")" + lane_id(lane) +
             R"(","title":")" + title + R"(","fileName":")" + title + R"(.md"})";
    std::filesystem::path path = root / "plotlines" / lane_folder(lane) / (title + ".md");
    std::ofstream(path) << body;
    return path;
  }
  void finish() {
    std::ofstream(root / "plotlines/.plotline.json")
        << R"({"lanes":[)" << lanes << R"(],"beats":[)" << beats << R"(],"revision":1,"updatedAt":1})";
    if (!plotline::read_plotline_file(root.string(), true)) std::abort();
  }
};

// A fresh folder named after `prefix` under FABLEWICK_TEST_TMP (or the system's temporary
// folder), by its real path; aborts when it cannot be made, as a benchmark cannot go on.
inline std::filesystem::path make_folder(const char* prefix) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("FABLEWICK_TEST_TMP");
  fs::path dir = base && *base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(dir);
  std::string templ = (dir / (std::string(prefix) + "-XXXXXX")).string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  char* real = ::realpath(made, nullptr);
  fs::path out = real;
  std::free(real);
  return out;
}

// The chapter cache's row of chapter "ch<index>" (file "ch<index>.md", placed at `index`), as
// the benches whose chapters live in the store alone seed it; aborts when it cannot be stored.
inline void insert_cached_chapter(sqlite::Connection& db, int index, const std::string& title) {
  const std::string id = "ch" + std::to_string(index);
  if (!sqlite::execute_with_values(db,
                                   "INSERT INTO chapter_cache(id,filename,title,sort_order,file_mtime,content_hash,"
                                   "created_at,updated_at) VALUES (?,?,?,?,0,'h',0,0)",
                                   {SqlValue(id), SqlValue(id + ".md"), SqlValue(title),
                                    SqlValue(static_cast<int64_t>(index))}))
    std::abort();
}

// Writes `chapters` chapter files made by `text` into a fresh folder named after `prefix`
// and opens its project store; aborts when anything fails, as a benchmark cannot go on.
inline void make_project(Project& out, const char* prefix, int chapters,
                         const std::function<std::string(int, std::mt19937&)>& text) {
  namespace fs = std::filesystem;
  out.root = make_folder(prefix);
  fs::create_directories(out.root / "chapters");
  std::mt19937 rng(7);
  for (int i = 0; i < chapters; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.md", i);
    std::ofstream(out.root / "chapters" / name) << text(i, rng);
  }
  request::DataScope scope;
  scope.value = request::DataScope::Project{(out.root / "novel.sqlite").string()};
  auto opened = open_project_store(scope, true);
  if (!opened) std::abort();
  out.context = std::make_unique<ProjectContext>(std::move(*opened));
}

// Aborts with the reply's first bytes unless it is a success: a benchmark cannot go on past a
// failed step of its set-up.
inline void ok_or_abort(const std::string& reply) {
  if (!reply.starts_with(R"({"ok":true)")) {
    std::fprintf(stderr, "%s\n", reply.substr(0, 400).c_str());
    std::abort();
  }
}

// A project folder driven through `execute` on a session of its own; commands go through the
// same retrying entry the host uses. The folder is removed with it.
struct SessionProject {
  std::filesystem::path root;
  std::unique_ptr<SessionState> session;
  std::string scope;

  explicit SessionProject(const char* prefix) : root(make_folder(prefix)) {
    install_modules();
    session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
    scope = R"({"kind":"project","databasePath":)" + fw::json::Value((root / "novel.sqlite").string()).dump() + "}";
  }
  ~SessionProject() {
    session.reset();
    remove_folder(root);
  }
  static void check_or_abort(const std::string& reply) {
    if (reply.find(R"("ok":true)") == std::string::npos) {
      std::fprintf(stderr, "%s\n", reply.substr(0, 400).c_str());
      std::abort();
    }
  }
  // `command` is a source action unless `source` is false.
  std::string run(const std::string& command, bool source = true) {
    std::string text = R"({"scope":)" + scope + R"(,"command":)" +
                       (source ? R"({"operation":"source","action":)" + command + "}" : command) + "}";
    return execute_with_retry(*session, text, std::nullopt);
  }
};

// A project folder with one empty reference work ("references/Work"), opened through
// `execute` on its own session.
struct ReferenceWorkSession : SessionProject {
  ReferenceWorkSession(const char* prefix, const char* work_id) : SessionProject(prefix) {
    std::filesystem::create_directories(root / "references/Work");
    std::ofstream(root / "references/Work/.reference-work.json")
        << R"({"id":")" << work_id << R"(","title":"Work","createdAt":1,"order":0})";
    check_or_abort(run(R"({"operation":"open","createIfMissing":true})", false));
  }
};

// A generated novel opened on a session of its own, its chapters scanned and the embedding
// model "bench" of `dim` values recorded, with the vector scope of that model: where the
// chapter sync, resync and evidence benches start.
struct EmbeddedNovel {
  Project files;
  std::unique_ptr<SessionState> session;
  std::string scope, vectors;

  std::string run(const std::string& command) {
    return execute_with_retry(*session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  }
  std::string project(const std::string& operation, const std::string& input) {
    return run(R"({"operation":"project","action":{"operation":")" + operation + R"(","input":)" + input + "}}");
  }
  // A full scan of the chapters section.
  void scan() {
    ok_or_abort(run(R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                    R"("action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                    R"("sections":["chapters"]}}}}}})"));
  }
  // Writes `chapters` chapters made by `text` (as make_project does), opens the project on a
  // new session, scans it and records the model.
  void start(const char* prefix, int chapters, const std::function<std::string(int, std::mt19937&)>& text,
             int dim) {
    make_project(files, prefix, chapters, text);
    const std::string root = files.root.string();
    files.context.reset();  // the session opens its own
    install_modules();
    session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
    scope = R"({"kind":"project","databasePath":)" + fw::json::Value(root + "/novel.sqlite").dump() + "}";
    vectors = R"({"kind":"vectors","directory":)" +
              fw::json::Value(root + "/.fablewick-workspace/indexes/lancedb").dump() +
              R"(,"embedding":{"model":"bench","dim":)" + std::to_string(dim) + "}}";
    ok_or_abort(run(R"({"operation":"open","createIfMissing":true})"));
    scan();
    ok_or_abort(run(R"({"operation":"models","action":{"operation":"initializeProjectEmbedding",)"
                    R"("input":{"modelId":"bench","updatedAt":1}}})"));
  }
};

}  // namespace data::bench
