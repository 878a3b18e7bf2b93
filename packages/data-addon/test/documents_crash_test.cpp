// Crash safety of the folder and section changes of the documents layer: a child process
// renaming a chapter folder, clearing the chapters section into the recovery trash, or
// reordering documents (chapters with their renumbering) is killed with SIGKILL at every
// failpoint hit on its way. The next request on the project must find the files either all
// old or all new, and the section cache pointing at the files that are there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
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

bool seed_five_chapters(const fs::path& root) {
  const char* titles[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"};
  for (int n = 1; n <= 5; ++n) {
    const std::string number = "Chapter " + std::to_string(n);
    put(root / ("chapters/" + number + " " + titles[n - 1] + ".md"),
        "---\nid: c" + std::to_string(n) + "\nnumber: '" + number + "'\n---\n\n# " + number + ": " + titles[n - 1] +
            "\n\nText " + std::to_string(n) + ".\n");
  }
  return crash_harness::open_and_reconcile(root, "chapters");
}

// The ids in the front matter of the chapter files, with the files that carry each.
std::map<std::string, std::vector<std::string>> chapter_ids(const fs::path& root) {
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& entry : fs::directory_iterator(root / "chapters")) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".md")) continue;
    std::string text = get(entry.path()).value_or("");
    size_t at = text.find("\nid: ");
    if (at == std::string::npos) continue;
    ids[text.substr(at + 5, text.find('\n', at + 5) - at - 5)].push_back(name);
  }
  return ids;
}

// Five chapters reordered into reverse order: four get a new number, name and heading. Killed
// at every step, then another program appends a line to one of the files the reorder wrote
// under a new name: after every reopen each chapter id has exactly one file, the outline reads,
// the line is kept, and no temporary name is left in the chapters folder. Taking the reorder
// back around the edited file used to bring its chapter back under its old name beside it.
TEST(DocumentsCrash, AChapterReorderKilledAndThenEditedAtANewNameKeepsOneFilePerChapter) {
  install_modules();
  const std::set<std::string> old_names = {"Chapter 1 Alpha.md", "Chapter 2 Beta.md", "Chapter 3 Gamma.md",
                                           "Chapter 4 Delta.md", "Chapter 5 Epsilon.md"};
  auto change = [](const fs::path& root) {
    const std::string tree =
        R"([{"kind":"chapter","chapterId":"c5"},{"kind":"chapter","chapterId":"c4"},)"
        R"({"kind":"chapter","chapterId":"c3"},{"kind":"chapter","chapterId":"c2"},{"kind":"chapter","chapterId":"c1"}])";
    std::string reply = execute(
        root, source(R"({"operation":"documentStructure","input":{"operation":"reorder","input":)"
                     R"({"section":"chapters","tree":)" + tree + R"(,"locale":"en"}}})"));
    return reply.starts_with(R"({"ok":true,"value":{"ok":true)");
  };
  auto new_files = [&](const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "chapters")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".md") && !old_names.contains(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const crash_harness::Hits hits = crash_harness::failpoint_hits(seed_five_chapters, change);
  ASSERT_FALSE(hits.empty());
  const std::string edit = "Edited elsewhere.\n";
  auto crash_and_edit = [&](const fs::path& root, const std::pair<std::string, unsigned>& hit, const std::string& name) {
    if (!seed_five_chapters(root) || !crash_harness::killed_at(hit, [&] { return change(root); })) return false;
    auto held = get(root / "chapters" / name);
    if (!held) return false;
    put(root / "chapters" / name, *held + edit);
    return true;
  };
  auto expect_one_file_each = [&](const fs::path& root, const std::string& name, const std::string& where) {
    for (int attempt = 0; attempt < 2; ++attempt)
      ASSERT_EQ(execute(root, crash_harness::kOpen), crash_harness::kOpened) << where;
    EXPECT_TRUE(publication::inspect_pending_publications(root).value_or(std::vector<std::string>{"?"}).empty()) << where;
    const auto ids = chapter_ids(root);
    EXPECT_EQ(ids.size(), 5u) << where;
    for (const auto& [id, files] : ids) EXPECT_EQ(files.size(), 1u) << where << ": " << id;
    EXPECT_TRUE(get(root / "chapters" / name).value_or("").ends_with(edit)) << where;
    std::string outline = execute(
        root, source(R"({"operation":"chapterOrganization","input":{"operation":"read","input":{"locale":"en"}}})"));
    EXPECT_TRUE(outline.starts_with(R"({"ok":true)")) << where << ": " << outline;
    for (const auto& entry : fs::directory_iterator(root / "chapters")) {
      const std::string file = entry.path().filename().string();
      EXPECT_TRUE(file.ends_with(".md") || file.starts_with(".chapters") || file == ".documents.json")
          << where << ": " << file;
    }
  };
  crash_harness::EditSweep swept;
  crash_harness::crash_then_edit_everywhere(hits, seed_five_chapters, change, new_files, crash_and_edit,
                                            expect_one_file_each, swept);
  const crash_harness::CrashShard shard = crash_harness::crash_shard();
  std::printf("edited after a kill: %d runs; recovery killed %d times (shard %u/%u)\n", swept.edited_runs,
              swept.recovery_kills, shard.index, shard.count);
  EXPECT_GT(swept.recovery_kills, shard.count > 1 ? 0 : 3);
  EXPECT_GT(swept.edited_runs, shard.count > 1 ? 0 : 5);
}

}  // namespace
}  // namespace data

#endif
