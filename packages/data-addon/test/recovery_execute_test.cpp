// Crash recovery as the host meets it: a child process saving several project files through
// a publication (bound to the project database, or not) is killed at every failpoint hit on
// the way; the next exclusive request on the project, sent through execute, must find every
// file and the database either entirely old or entirely new, with no document lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include "base/failpoint.h"
#include "modules.h"
#include "publication/publication.h"
#include "base/shared_names.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"
#include "test_json.h"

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

// A replace that races another editor: the editor saves chapter one between the journalling
// of its old bytes and the atomic write, so the write's guard fails and the writer's own undo
// finds neither the old nor the new text. The reply names that chapter alone; the next
// request, a fresh open in another process included, keeps the editor's text, sets the old
// bytes aside under the recovery folder with an audit line, and goes on.
std::string chapter(std::string_view id, std::string_view title, std::string_view body) {
  return "---\nid: " + std::string(id) + "\n---\n# " + std::string(title) + "\n\n" + std::string(body) + "\n";
}

std::string source(const fs::path& root, std::string_view operation, std::string_view input) {
  return crash_harness::execute(root, R"({"operation":"source","action":{"operation":")" + std::string(operation) +
                                          R"(","input":)" + std::string(input) + "}}");
}

// Runs an open of the project in a child process and hands back its reply.
std::string open_in_new_process(const fs::path& root) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string reply = crash_harness::execute(root, R"({"operation":"open","createIfMissing":false})");
    (void)!::write(fds[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char buffer[4096];
  while (ssize_t n = ::read(fds[0], buffer, sizeof buffer)) {
    if (n < 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return reply;
}

TEST(RecoveryThroughExecute, AReplaceRacingAnEditorKeepsTheEditorsTextAndLeavesTheProjectUsable) {
  install_modules();
  testing::TempProject project;
  const fs::path& root = project.root;
  const std::string one = chapter("c1", "One", "Ann met Bob.");
  const std::string editor = chapter("c1", "One", "Ann met Bob, said the editor.");
  put(root / "chapters/01.md", one);
  put(root / "chapters/02.md", chapter("c2", "Two", "Ann again."));
  ASSERT_EQ(crash_harness::execute(root, kOpen), R"({"ok":true,"value":null})");
  std::string scanned = source(root, "scanner",
                               R"({"locale":"en","action":{"operation":"indexJob","input":{"job":)"
                               R"({"operation":"full_scan","sections":["chapters"]}}}})");
  ASSERT_TRUE(scanned.starts_with(R"({"ok":true)")) << scanned;

  failpoint::act_at("publication.change.before", [&] { put(root / "chapters/01.md", editor); });
  json::Value reply = test::parse_json(source(
      root, "search", R"({"operation":"replace","input":{"query":"Ann","replacement":"Anna","options":{"scope":["chapter"]},"locale":"en"}})"));
  failpoint::act_at("", nullptr);
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& result = *reply.get("value")->get("result");
  EXPECT_EQ(result.get("touched")->dump(), "1") << reply.dump();
  const json::Array& errors = *result.get("errors")->as_array();
  ASSERT_EQ(errors.size(), 1u) << reply.dump();
  EXPECT_EQ(errors[0].get("kind")->dump(), R"("chapter")");
  EXPECT_EQ(errors[0].get("title")->dump(), R"("One")");
  EXPECT_NE(get(root / "chapters/02.md").value_or("").find("Anna again."), std::string::npos);

  EXPECT_EQ(open_in_new_process(root), R"({"ok":true,"value":null})");
  EXPECT_EQ(crash_harness::execute(root, kOpen), R"({"ok":true,"value":null})");
  EXPECT_EQ(get(root / "chapters/01.md"), editor);
  EXPECT_TRUE(publication::inspect_pending_publications(root).value_or(std::vector<std::string>{"?"}).empty());

  // The old bytes the writer had backed up lie byte for byte under the recovery folder, and
  // the audit log says where they came from and why.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".fablewick-recovery/publication-conflicts"))
    if (entry.is_regular_file()) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(get(kept[0]), one);
  EXPECT_EQ(kept[0].filename(), "01.md");
  auto log = get(root / ".fablewick-recovery/project-health-audit.jsonl");
  ASSERT_TRUE(log);
  ASSERT_EQ(std::count(log->begin(), log->end(), '\n'), 1) << *log;
  json::Value line = test::parse_json(log->substr(0, log->size() - 1));
  EXPECT_EQ(line.get("action")->dump(), R"("keep_user_changed_file")");
  EXPECT_EQ(line.get("relativePaths")->dump(), R"(["chapters/01.md"])");
  EXPECT_EQ(line.get("quarantineRelativePaths")->dump(), "[" + json::Value(fs::relative(kept[0], root).string()).dump() + "]");
  EXPECT_EQ(line.get("errorCodes")->dump(), R"(["project_file_publication_changed"])");
}

// A full disk: the first journal write of a save fails with ENOSPC (the failpoint plays the
// disk, and stays armed: the disk stays full). The save is refused and changes nothing, and
// the requests that need no space (open, a read, stats, search) still answer, also after a
// kill in that first write left the journal's initial stage behind.
TEST(RecoveryThroughExecute, AFullDiskRefusesTheSaveAndLeavesOpenReadsStatsAndSearchAnswering) {
  install_modules();
  const std::string text = chapter("c1", "One", "Ann met Bob.");
  const std::string save =
      R"({"section":"chapters","documentId":"c1","content":{"kind":"markdown","markdown":"Ann left."},"locale":"en"})";
  auto publications = [](const fs::path& root) {
    std::vector<std::string> names;
    if (fs::exists(root / ".fablewick-recovery/file-publications"))
      for (const auto& entry : fs::directory_iterator(root / ".fablewick-recovery/file-publications"))
        names.push_back(entry.path().filename().string());
    return names;
  };
  for (const bool killed_in_the_write : {false, true}) {
    SCOPED_TRACE(killed_in_the_write ? "killed in the first write" : "the first write fails");
    testing::TempProject project;
    const fs::path& root = project.root;
    put(root / "chapters/01.md", text);
    ASSERT_EQ(crash_harness::execute(root, kOpen), R"({"ok":true,"value":null})");
    std::string scanned = source(root, "scanner",
                                 R"({"locale":"en","action":{"operation":"indexJob","input":{"job":)"
                                 R"({"operation":"full_scan","sections":["chapters"]}}}})");
    ASSERT_TRUE(scanned.starts_with(R"({"ok":true)")) << scanned;
    if (killed_in_the_write) {
      ASSERT_TRUE(crash_harness::killed_at({"journal.write_file.before_write", 0}, [&] {
        return source(root, "fileMutation", R"({"operation":"saveDocument","input":)" + save + "}")
            .starts_with(R"({"ok":true)");
      }));
      ASSERT_EQ(publications(root).size(), 1u);
    }
    failpoint::arm("journal.write_file.no_space");
    std::string saved = source(root, "fileMutation", R"({"operation":"saveDocument","input":)" + save + "}");
    EXPECT_NE(saved.find(R"("errorCode":"write_failed")"), std::string::npos) << saved;
    EXPECT_NE(saved.find("No space left on device"), std::string::npos) << saved;
    // The failed write took its temporary file with it, so the save's own clean-up left nothing.
    if (!killed_in_the_write) {
      EXPECT_TRUE(publications(root).empty());
    }
    const std::vector<std::string> answering = {
        std::string(kOpen),
        R"({"operation":"source","action":{"operation":"readDocument","input":{"relativePath":"chapters/01.md","section":"chapters"}}})",
        R"({"operation":"project","action":{"operation":"stats"}})",
        R"({"operation":"source","action":{"operation":"search","input":{"operation":"search","input":{"query":"Ann","options":{"scope":["chapter"]},"locale":"en"}}}})",
    };
    for (int round = 0; round < 2; ++round)
      for (const std::string& request : answering) {
        std::string reply = crash_harness::execute(root, request);
        EXPECT_TRUE(reply.starts_with(R"({"ok":true)")) << request << "\n" << reply;
      }
    failpoint::disarm();
    EXPECT_EQ(get(root / "chapters/01.md"), text);
    EXPECT_TRUE(publications(root).empty());
    EXPECT_FALSE(fs::exists(root / ".fablewick-recovery/publication-conflicts"));
  }
}

// A recovery that keeps a file another program edited is itself killed at each of its steps
// (the rewrite of the audit log among them) and then runs again: the audit log names the kept
// file in one line, however often recovery ran, and no temporary file of a rewrite of the log
// stays in the recovery folder.
TEST(RecoveryThroughExecute, RecoveryKilledAtEachStepAuditsWhatItKeptOnceAndLeavesNoTemporary) {
  install_modules();
  const std::string edited = "# One\nedited elsewhere\n";
  // The save killed after its first write; chapter one, new then, is edited by hand.
  auto crashed = [&](const fs::path& root) {
    if (!seed(root)) return false;
    if (!crash_harness::killed_at({"publication.change.after", 0}, [&] { return save(root, false).has_value(); }))
      return false;
    put(root / "chapters/01.md", edited);
    return true;
  };
  crash_harness::Hits hits;
  {
    testing::TempProject project;
    ASSERT_TRUE(crashed(project.root));
    hits = crash_harness::recorded_in_child([&] { (void)crash_harness::execute(project.root, kOpen); });
  }
  ASSERT_NE(std::find(hits.begin(), hits.end(), std::make_pair(std::string("health_audit.before_rename"), 0u)),
            hits.end());
  int killed = 0;
  for (const auto& hit : hits) {
    const std::string where = hit.first + "#" + std::to_string(hit.second);
    testing::TempProject project;
    const fs::path& root = project.root;
    ASSERT_TRUE(crashed(root));
    if (!crash_harness::killed_at(hit, [&] { return crash_harness::execute(root, kOpen) == crash_harness::kOpened; }))
      continue;
    ++killed;
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(crash_harness::execute(root, kOpen), crash_harness::kOpened) << where;
    EXPECT_TRUE(publication::inspect_pending_publications(root).value_or(std::vector<std::string>{"?"}).empty()) << where;
    EXPECT_EQ(get(root / "chapters/01.md"), edited) << where;
    std::string log = get(root / ".fablewick-recovery/project-health-audit.jsonl").value_or("");
    size_t lines = 0;
    for (size_t at = log.find(R"("keptRelativePath":"chapters/01.md")"); at != std::string::npos;
         at = log.find(R"("keptRelativePath":"chapters/01.md")", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << where << "\n" << log;
    for (const auto& entry : fs::directory_iterator(root / ".fablewick-recovery"))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << where << ": " << entry.path();
  }
  EXPECT_GT(killed, 3);
}

}  // namespace
}  // namespace data

#endif
