// Crash safety of the folder and section changes of the documents layer: a child process
// renaming a chapter folder, clearing the chapters section into the recovery trash, or
// reordering documents (chapters with their renumbering) is killed with SIGKILL at every
// failpoint hit on its way. The next request on the project must find the files either all
// old or all new, and the section cache pointing at the files that are there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/failpoint.h"
#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "publication/publication_recovery.h"
#include "publication_test_support.h"
#include "session/runtime.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using Tree = std::map<std::string, std::string>;

void scan(const fs::path& root, const fs::path& dir, Tree& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), root).string();
    // The times file holds times taken from the clock; its body hash is checked on its own.
    if (rel.starts_with(".fablewick") || rel.starts_with("project.sqlite") || rel.ends_with(".documents.json"))
      continue;
    if (entry.is_directory()) {
      out[rel] = "<dir>";
      scan(root, entry.path(), out);
    } else {
      out[rel] = *get(entry.path());
    }
  }
}

Tree tree_of(const fs::path& root) {
  Tree tree;
  scan(root, root, tree);
  return tree;
}

std::string scope_of(const fs::path& root) {
  return R"({"kind":"project","databasePath":)" + json::Value((root / "project.sqlite").string()).dump() + "}";
}

std::string execute(const fs::path& root, const std::string& command) {
  SessionState session(std::make_shared<Runtime>(1));
  return execute_with_retry(session, R"({"scope":)" + scope_of(root) + R"(,"command":)" + command + "}", std::nullopt);
}

// Every cached document of the table as "id=filename" lines, by id.
std::string cached(const fs::path& root, const std::string& table = "chapter_cache") {
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, ("SELECT id, filename FROM " + table + " ORDER BY id").c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "=" +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "\n";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

using Step = std::function<bool(const fs::path&)>;

std::vector<std::pair<std::string, unsigned>> failpoint_hits(const Step& seed, const Step& change) {
  testing::TempProject project;
  EXPECT_TRUE(seed(project.root));
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    failpoint::set_recording(true);
    (void)change(project.root);
    std::string names;
    for (const auto& name : failpoint::recorded()) names += name + "\n";
    (void)!::write(fds[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  while (ssize_t n = ::read(fds[0], buffer, sizeof buffer)) {
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<std::pair<std::string, unsigned>> hits;
  std::map<std::string, unsigned> seen;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string name = text.substr(start, end - start);
    hits.emplace_back(name, seen[name]++);
    start = end + 1;
  }
  return hits;
}

// Kills `change` at every failpoint hit; after the next request the project must classify as
// old (0) or new (1), never -1, with no publication left pending.
void crash_everywhere(const Step& seed, const Step& change, const std::function<int(const fs::path&)>& classify) {
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    ASSERT_EQ(classify(project.root), 0);
    ASSERT_TRUE(change(project.root));
    ASSERT_EQ(classify(project.root), 1);
  }
  auto hits = failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  int crashes = 0;
  for (const auto& [name, occurrence] : hits) {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    pid_t pid = ::fork();
    if (pid == 0) {
      failpoint::arm(name, occurrence);
      ::_exit(change(project.root) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) continue;
    ++crashes;
    EXPECT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":false})"), R"({"ok":true,"value":null})")
        << name << "#" << occurrence;
    EXPECT_NE(classify(project.root), -1) << "killed at " << name << "#" << occurrence;
    EXPECT_TRUE(
        publication::inspect_pending_publications(project.root).value_or(std::vector<std::string>{"?"}).empty())
        << name;
  }
  EXPECT_GT(crashes, 5);
  std::printf("crash points covered: %d\n", crashes);
}

std::string source(const std::string& action) {
  return R"({"operation":"source","action":)" + action + "}";
}

bool seed_chapters(const fs::path& root) {
  put(root / "chapters/Vol 1/one.md", "---\nid: c1\n---\n# One\n\nFirst.\n");
  put(root / "chapters/Vol 1/Part/two.md", "---\nid: c2\n---\n# Two\n\nSecond.\n");
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  std::string reply = execute(root, source(R"({"operation":"scanner","input":{"locale":"en","action":)"
                                           R"({"operation":"reconcile","input":{"section":"chapters"}}}})"));
  return reply.starts_with(R"({"ok":true)");
}

bool seed_characters(const fs::path& root) {
  put(root / "characters/Heroes/alice.md", "---\nid: k1\n---\n# Alice\n");
  put(root / "characters/bob.md", "---\nid: k2\n---\n# Bob\n");
  put(root / "characters/Villains/bob.md", "---\nid: k3\n---\n# Other Bob\n");
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  std::string reply = execute(root, source(R"({"operation":"scanner","input":{"locale":"en","action":)"
                                           R"({"operation":"reconcile","input":{"section":"characters"}}}})"));
  return reply.starts_with(R"({"ok":true)");
}

// Runs `change` once to learn the new tree and cache, then kills it at every step.
void old_or_new(const Step& change, const Step& seed_chapters = seed_chapters,
                const std::string& table = "chapter_cache") {
  Tree before, after;
  std::string cache_before, cache_after;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed_chapters(project.root));
    before = tree_of(project.root);
    cache_before = cached(project.root, table);
    ASSERT_TRUE(change(project.root));
    after = tree_of(project.root);
    cache_after = cached(project.root, table);
  }
  ASSERT_NE(before, after);
  ASSERT_NE(cache_before, cache_after);
  crash_everywhere(seed_chapters, change, [&](const fs::path& root) {
    Tree now = tree_of(root);
    int state = now == before ? 0 : now == after ? 1 : -1;
    if (state == -1) return -1;
    std::string cache = cached(root, table);
    if (cache != (state == 0 ? cache_before : cache_after)) {
      std::fprintf(stderr, "state %d, cache:\n%s", state, cache.c_str());
      return -1;
    }
    return state;
  });
}

TEST(DocumentsCrash, FolderRenameIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  old_or_new([](const fs::path& root) {
    std::string reply = execute(
        root, source(R"({"operation":"documentStructure","input":{"operation":"renameFolder","input":)"
                     R"({"section":"chapters","folderPath":"Vol 1","newLastSegment":"Book","reserved":[],"locale":"en"}}})"));
    return reply.find(R"("changed":true)") != std::string::npos;
  });
}

TEST(DocumentsCrash, ClearSectionIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  old_or_new([](const fs::path& root) {
    std::string reply = execute(root, source(R"({"operation":"documentDelete","input":{"operation":"clearSection",)"
                                             R"("input":{"section":"chapters","locale":"en"}}})"));
    return reply.find(R"("trashPath":".fablewick-recovery/chapters-clear/chapters-)") != std::string::npos;
  });
}

TEST(DocumentsCrash, ReorderIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // bob moves into Villains under a numbered name, and Heroes becomes Allies.
  old_or_new(
      [](const fs::path& root) {
        const std::string before =
            R"([{"kind":"volume","name":"Heroes","items":[{"kind":"chapter","chapterId":"k1"}]},)"
            R"({"kind":"volume","name":"Villains","items":[{"kind":"chapter","chapterId":"k3"}]},)"
            R"({"kind":"chapter","chapterId":"k2"}])";
        const std::string tree =
            R"([{"kind":"volume","name":"Allies","items":[{"kind":"chapter","chapterId":"k1"}]},)"
            R"({"kind":"volume","name":"Villains","items":[{"kind":"chapter","chapterId":"k3"},)"
            R"({"kind":"chapter","chapterId":"k2"}]}])";
        std::string reply = execute(
            root, source(R"({"operation":"documentStructure","input":{"operation":"reorder","input":)"
                         R"({"section":"characters","tree":)" + tree + R"(,"beforeTree":)" + before +
                         R"(,"folderMove":{"fromPath":"Heroes","toPath":"Allies"},"locale":"en"}}})"));
        return reply.starts_with(R"({"ok":true,"value":{"ok":true)");
      },
      seed_characters, "character_cache");
}

bool seed_numbered_chapters(const fs::path& root) {
  put(root / "chapters/Chapter 1 Dawn.md", "---\nid: c1\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nA.\n");
  put(root / "chapters/Chapter 2 Noon.md", "---\nid: c2\nnumber: 'Chapter 2'\n---\n\n# Chapter 2: Noon\n\nB.\n");
  put(root / "chapters/Chapter 3 Dusk.md", "---\nid: c3\nnumber: 'Chapter 3'\n---\n\n# Chapter 3: Dusk\n\nC.\n");
  put(root / "chapters/.chapters.yaml",
      "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
  if (execute(root, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  std::string reply = execute(root, source(R"({"operation":"scanner","input":{"locale":"en","action":)"
                                           R"({"operation":"reconcile","input":{"section":"chapters"}}}})"));
  return reply.starts_with(R"({"ok":true)");
}

TEST(DocumentsCrash, ChapterReorderWithRenumberingIsOldOrNewAfterAKillAtEveryStep) {
  install_modules();
  // Dusk moves to the front: every chapter gets a new number, file name and heading.
  old_or_new(
      [](const fs::path& root) {
        const std::string tree =
            R"([{"kind":"chapter","chapterId":"c3"},{"kind":"chapter","chapterId":"c1"},)"
            R"({"kind":"chapter","chapterId":"c2"}])";
        std::string reply = execute(
            root, source(R"({"operation":"documentStructure","input":{"operation":"reorder","input":)"
                         R"({"section":"chapters","tree":)" + tree + R"(,"locale":"en"}}})"));
        return reply.starts_with(R"({"ok":true,"value":{"ok":true)") && fs::exists(root / "chapters/Chapter 1 Dusk.md");
      },
      seed_numbered_chapters);
}

}  // namespace
}  // namespace data

#endif
