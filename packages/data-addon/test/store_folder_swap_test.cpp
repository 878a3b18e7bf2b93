// A project folder exchanged for a symbolic link to another project, over and over, while a
// client opens the project, writes to it and closes it: every request either works inside
// the real project folder or is refused; nothing in the other project ever changes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "command/execute.h"
#include "family_requests.h"
#include "folder_swap_racer.h"
#include "modules.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::TestTmpDir;

// Every entry below `folder` with its bytes (folders and links marked as such).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) out[rel] = "link";
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = test::read_text(it->path().string());
  }
  return out;
}

bool ok(const std::string& reply) { return reply.rfind(R"({"ok":true)", 0) == 0; }

TEST(StoreFolderSwap, RequestsNeverReachTheFolderALinkPointsTo) {
  install_modules();
  TestTmpDir tmp;
  const std::string project = tmp / "project";
  const std::string other = tmp / "other";
  const std::string parked = tmp / "parked";
  fs::create_directories(project);
  fs::create_directories(other);
  auto open_text = [](const std::string& scope) {
    return R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":true}})";
  };
  const std::string other_scope = test::project_scope(other + "/novel.sqlite");
  {
    test::FamilySession session;
    ASSERT_TRUE(ok(execute_with_retry(session.state(), open_text(other_scope), std::nullopt)));
    ASSERT_TRUE(ok(execute_with_retry(
        session.state(),
        R"({"scope":)" + other_scope +
            R"(,"command":{"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"theirs","updatedAt":1}}}})",
        std::nullopt)));
  }
  // The other project has no vector folders of its own: a lock folder made by a path that
  // went through the link would show up there.
  fs::remove_all(other + "/.fablewick-workspace/indexes");
  const auto before = snapshot(other);
  fs::create_directory_symlink(other, parked);

  // The racer puts the link in the project's place for a moment, then puts the folder back,
  // again and again (every exchange is undone before the next one).
  test::FolderSwapRacer racer(project, parked);

  const std::string scope = test::project_scope(project + "/novel.sqlite");
  int written = 0;
  for (int round = 0; round < 250; ++round) {
    test::FamilySession session;
    if (!ok(execute_with_retry(session.state(), open_text(scope), std::nullopt))) continue;
    std::string write = R"({"scope":)" + scope +
                        R"(,"command":{"operation":"models","action":{"operation":"selectProjectLocalEmbedding","input":{"modelId":"mine","updatedAt":)" +
                        std::to_string(round) + "}}}}";
    if (ok(execute_with_retry(session.state(), write, std::nullopt))) ++written;
    execute_with_retry(session.state(), R"({"scope":)" + scope + R"(,"command":{"operation":"close"}})", std::nullopt);
  }
  racer.stop();

  ASSERT_TRUE(fs::is_directory(fs::symlink_status(project)));
  // Named by path only: the entries' bytes (a database among them) would drown the report.
  const auto after = snapshot(other);
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : after)
    if (auto was = before.find(path); was == before.end() || was->second != bytes) changed.push_back(path);
  for (const auto& [path, bytes] : before)
    if (!after.contains(path)) changed.push_back(path + " (gone)");
  EXPECT_EQ(changed, std::vector<std::string>{}) << "the other project changed";
  EXPECT_GT(written, 0);
  EXPECT_FALSE(fs::exists(other + "/novel.sqlite-wal"));
}

}  // namespace
}  // namespace data
