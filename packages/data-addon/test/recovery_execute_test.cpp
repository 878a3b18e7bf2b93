// Crash recovery as the host meets it: a child process saving several project files through
// a publication (bound to the project database, or not) is killed at every failpoint hit on
// the way; the next exclusive request on the project, sent through execute, must find every
// file and the database either entirely old or entirely new, with no document lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "modules.h"
#include "publication/publication.h"
#include "base/shared_names.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::crash_everywhere;
using crash_harness::Tree;
using crash_harness::tree_of;
using testing::get;
using testing::put;

const char* const kOpen = R"({"operation":"open","createIfMissing":true})";

bool seed(const fs::path& root) {
  put(root / "chapters/01.md", "# One\nold\n");
  put(root / "chapters/02.md", "# Two\nold\n");
  put(root / "chapters/03.md", "# Three\nold\n");
  return crash_harness::execute(root, kOpen) == R"({"ok":true,"value":null})";
}

// Saves chapter one, deletes chapter two, renames chapter three and adds chapter four.
Result<void> save(const fs::path& root, bool bound) {
  auto pub = TRY(publication::Publication::open(root));
  TRY(pub.write_file(root / "chapters/01.md", "# One\nnew\n", false));
  TRY(pub.delete_file(root / "chapters/02.md"));
  TRY(pub.rename_path(root / "chapters/03.md", root / "chapters/03-renamed.md", false, std::nullopt));
  TRY(pub.write_file(root / "chapters/04.md", "# Four\nnew\n", true));
  if (!bound) {
    TRY(publication::Publication::commit(std::move(pub)));
    return {};
  }
  sqlite3* db = nullptr;
  sqlite3_open((root / "project.sqlite").c_str(), &db);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  TRY(pub.bind_database(db));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit failed");
  TRY(publication::Publication::release_database_row(std::move(pub), db));
  sqlite3_close(db);
  return {};
}

void save_crash_everywhere(bool bound) {
  Tree before, after;
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    before = tree_of(project.root);
    ASSERT_TRUE(save(project.root, bound));
    after = tree_of(project.root);
  }
  ASSERT_NE(before, after);
  crash_everywhere(
      seed, [bound](const fs::path& root) { return save(root, bound).has_value(); },
      [&](const fs::path& root) {
        Tree now = tree_of(root);
        return now == before ? 0 : now == after ? 1 : -1;
      });
}

TEST(RecoveryThroughExecute, UnboundSaveIsOldOrNewAfterAKillAtEveryStep) { save_crash_everywhere(false); }
TEST(RecoveryThroughExecute, BoundSaveIsOldOrNewAfterAKillAtEveryStep) { save_crash_everywhere(true); }

// A settings save writes the page and the settings times file in one publication: after a
// kill at any step the page is old and the times file untouched, or both are new.
const std::string kOldStory = "---\nid: 01J0000000000000000000STRY\n---\n\n# Story\n\nold\n";
const std::string kNewStory = "---\nid: 01J0000000000000000000STRY\n---\n\n# Story\n\nnew\n";

bool seed_settings(const fs::path& root) {
  install_modules();
  put(root / "settings/story.md", kOldStory);
  put(root / "settings/.documents.json",
      R"({"documents":{"01J0000000000000000000STRY":{"createdAt":5,"updatedAt":6,"bodyHash":")" +
          sha256_hex(std::string("Story\nold")) + "\"}}}");
  return crash_harness::execute(root, kOpen) == R"({"ok":true,"value":null})";
}

bool save_settings(const fs::path& root) {
  std::string reply = crash_harness::execute(root,
      R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveSettings","input":{"kind":"storyCore","title":"Story","markdown":"new"}}}})");
  if (!reply.starts_with(R"({"ok":true)")) std::fprintf(stderr, "settings save: %s\n", reply.c_str());
  return reply.starts_with(R"({"ok":true)");
}

int settings_state(const fs::path& root) {
  auto story = get(root / "settings/story.md");
  auto times = get(root / "settings/.documents.json");
  if (!story || !times) return -1;
  bool old_times = times->find("\"updatedAt\":6") != std::string::npos;
  bool new_times = times->find(sha256_hex(std::string("Story\nnew"))) != std::string::npos;
  if (*story == kOldStory && old_times && !new_times) return 0;
  if (*story == kNewStory && new_times) return 1;
  return -1;
}

TEST(RecoveryThroughExecute, SettingsSaveIsOldOrNewAfterAKillAtEveryStep) {
  crash_everywhere(seed_settings, save_settings, settings_state);
}

}  // namespace
}  // namespace data

#endif
