// Crash recovery as the host meets it: a child process saving several project files through
// a publication (bound to the project database, or not) is killed at every failpoint hit on
// the way; the next exclusive request on the project, sent through execute, must find every
// file and the database either entirely old or entirely new, with no document lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "command/execute.h"
#include "base/failpoint.h"
#include "modules.h"
#include "publication/publication.h"
#include "publication/publication_recovery.h"
#include "json/reader.h"
#include "base/shared_names.h"
#include "publication_test_support.h"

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
    if (rel.starts_with(".fablewick") || rel.starts_with("project.sqlite")) continue;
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

std::string execute(const std::string& request) {
  SessionState session(std::make_shared<Runtime>(1));
  return execute_with_retry(session, request, std::nullopt);
}

std::string open_request(const fs::path& root, bool create) {
  return R"({"scope":{"kind":"project","databasePath":)" + json::Value((root / "project.sqlite").string()).dump() +
         R"(},"command":{"operation":"open","createIfMissing":)" + (create ? "true" : "false") + "}}";
}

void seed(const fs::path& root) {
  put(root / "chapters/01.md", "# One\nold\n");
  put(root / "chapters/02.md", "# Two\nold\n");
  put(root / "chapters/03.md", "# Three\nold\n");
  ASSERT_EQ(execute(open_request(root, true)), R"({"ok":true,"value":null})");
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

using Change = std::function<bool(const fs::path&)>;

std::vector<std::pair<std::string, unsigned>> failpoint_hits(const std::function<void(const fs::path&)>& seed,
                                                             const Change& change) {
  testing::TempProject project;
  seed(project.root);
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
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string name = text.substr(start, end - start);
    hits.emplace_back(name, seen[name]++);
    start = end + 1;
  }
  return hits;
}

// Kills `change` at every failpoint hit on its way; after the next exclusive request the
// project must be in the state before or after the change (`classify`: 0 old, 1 new, -1
// neither).
void crash_everywhere(const std::function<void(const fs::path&)>& seed, const Change& change,
                      const std::function<int(const fs::path&)>& classify, const char* label) {
  {
    testing::TempProject project;
    seed(project.root);
    ASSERT_EQ(classify(project.root), 0);
    ASSERT_TRUE(change(project.root));
    ASSERT_EQ(classify(project.root), 1);
  }
  auto hits = failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  int crashes = 0;
  for (const auto& [name, occurrence] : hits) {
    testing::TempProject project;
    seed(project.root);
    pid_t pid = ::fork();
    if (pid == 0) {
      failpoint::arm(name, occurrence);
      ::_exit(change(project.root) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) continue;
    ++crashes;
    // The next exclusive request recovers the project before it runs.
    EXPECT_EQ(execute(open_request(project.root, false)), R"({"ok":true,"value":null})") << name << "#" << occurrence;
    EXPECT_NE(classify(project.root), -1) << "killed at " << name << "#" << occurrence;
    EXPECT_TRUE(publication::inspect_pending_publications(project.root).value_or(std::vector<std::string>{"?"}).empty())
        << name;
  }
  EXPECT_GT(crashes, 5);
  std::printf("crash points covered (%s): %d\n", label, crashes);
}

void crash_everywhere(bool bound) {
  Tree before, after;
  {
    testing::TempProject project;
    seed(project.root);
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
      },
      bound ? "bound" : "unbound");
}

TEST(RecoveryThroughExecute, UnboundSaveIsOldOrNewAfterAKillAtEveryStep) { crash_everywhere(false); }
TEST(RecoveryThroughExecute, BoundSaveIsOldOrNewAfterAKillAtEveryStep) { crash_everywhere(true); }

// A settings save writes the page and the settings times file in one publication: after a
// kill at any step the page is old and the times file untouched, or both are new.
const std::string kOldStory = "---\nid: 01J0000000000000000000STRY\n---\n\n# Story\n\nold\n";
const std::string kNewStory = "---\nid: 01J0000000000000000000STRY\n---\n\n# Story\n\nnew\n";

void seed_settings(const fs::path& root) {
  install_modules();
  put(root / "settings/story.md", kOldStory);
  put(root / "settings/.documents.json",
      R"({"documents":{"01J0000000000000000000STRY":{"createdAt":5,"updatedAt":6,"bodyHash":")" +
          sha256_hex(std::string("Story\nold")) + "\"}}}");
  ASSERT_EQ(execute(open_request(root, true)), R"({"ok":true,"value":null})");
}

bool save_settings(const fs::path& root) {
  std::string reply = execute(
      R"({"scope":{"kind":"project","databasePath":)" + json::Value((root / "project.sqlite").string()).dump() +
      R"(},"command":{"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveSettings","input":{"kind":"storyCore","title":"Story","markdown":"new"}}}}})");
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
  crash_everywhere(seed_settings, save_settings, settings_state, "settings save");
}

}  // namespace
}  // namespace data

#endif
