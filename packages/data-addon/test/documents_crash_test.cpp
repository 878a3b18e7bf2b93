// Crash safety of the folder and section changes of the documents layer: a child process
// renaming a chapter folder, clearing the chapters section into the recovery trash, or
// reordering documents (chapters with their renumbering) is killed with SIGKILL at every
// failpoint hit on its way. The next request on the project must find the files either all
// old or all new, and the section cache pointing at the files that are there.
#include <gtest/gtest.h>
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
#include "project_crash_harness.h"
#include "project_seed_support.h"
#include "publication_test_support.h"
#include "session/runtime.h"
#include "project_sql_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using testing::get;
using testing::put;
using Tree = std::map<std::string, std::string>;

using crash_harness::crash_everywhere;
using crash_harness::execute;
using crash_harness::Step;
using crash_harness::tree_of;

// Every cached document of the table as "id=filename" lines, by id.
std::string cached(const fs::path& root, const std::string& table = "chapter_cache") {
  return testing::cached_documents(root, table);
}


std::string source(const std::string& action) {
  return R"({"operation":"source","action":)" + action + "}";
}

bool seed_chapters(const fs::path& root) {
  put(root / "chapters/Vol 1/one.md", "---\nid: c1\n---\n# One\n\nFirst.\n");
  put(root / "chapters/Vol 1/Part/two.md", "---\nid: c2\n---\n# Two\n\nSecond.\n");
  return crash_harness::open_and_reconcile(root, "chapters");
}

bool seed_characters(const fs::path& root) {
  put(root / "characters/Heroes/alice.md", "---\nid: k1\n---\n# Alice\n");
  put(root / "characters/bob.md", "---\nid: k2\n---\n# Bob\n");
  put(root / "characters/Villains/bob.md", "---\nid: k3\n---\n# Other Bob\n");
  return crash_harness::open_and_reconcile(root, "characters");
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
  return crash_harness::open_and_reconcile(root, "chapters");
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
