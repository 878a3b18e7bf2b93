// The lock plans: vector folder keys, and the rule that an attempt never waits for a vector
// folder while it holds the store lock (so two commands needing overlapping sets cannot
// deadlock).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "session/command_lock_plans.h"
#include "file_write/probe.h"
#include "publication/publication_recovery.h"
#include "session/root_check.h"
#include "database/database_family.h"
#include "command/dispatch.h"
#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "models/project_vectors.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;

TEST(CommandLockPlans, VectorFolderKeysAndRebuildNames) {
  test::TestTmpDir dir;
  std::string indexes = dir / "novel/.fablewick-workspace/indexes";
  fs::create_directories(indexes);
  EXPECT_EQ(command_locks::vector_lock_key(indexes + "/lancedb.previous").value(),
            command_locks::vector_lock_key(indexes + "/lancedb").value());
  // Only under "indexes" does ".previous" share the live folder's key.
  EXPECT_NE(command_locks::vector_lock_key(dir / "novel/lancedb.previous").value(),
            command_locks::vector_lock_key(dir / "novel/lancedb").value());
  EXPECT_EQ(command_locks::vector_lock_key("/").error().error_code, "local_data_scope_invalid");

  struct Case {
    std::string name;
    bool rebuild;
  };
  for (const auto& c : std::vector<Case>{{"lancedb-rebuild-", true},
                                         {"lancedb-rebuild-0123abcd", true},
                                         {"lancedb-rebuil", false},
                                         {"lancedb", false},
                                         {"xlancedb-rebuild-1", false}}) {
    EXPECT_EQ(is_vector_rebuild_folder_name(c.name), c.rebuild) << c.name;
  }

  DataError io("local_data_io_failed", std::string("busy"));
  DataError mapped = command_locks::map_lock_error(io);
  EXPECT_EQ(mapped.error_code, "local_data_command_lock_failed");
  EXPECT_EQ(mapped.message, io.message);
  EXPECT_EQ(command_locks::map_lock_error(DataError("other")).error_code, "other");
}

TEST(CommandLockPlans, ABusyVectorFolderIsAwaitedWithoutHoldingTheStoreLock) {
  install_module_table();
  test::TestTmpDir dir;
  std::string database = dir / "novel/project.sqlite";
  std::string scope_text = R"({"kind":"project","databasePath":")" + database + R"("})";
  {
    SessionState session(std::make_shared<Runtime>(1));
    ASSERT_EQ(execute_with_retry(session, R"({"scope":)" + scope_text + R"(,"command":{"operation":"open","createIfMissing":true}})",
                                 std::nullopt),
              R"({"ok":true,"value":null})");
  }
  auto decoded = request::decode_request(
      R"({"scope":)" + scope_text +
      R"(,"command":{"operation":"models","action":{"operation":"cleanupProjectVectorRebuild","input":{"embedding":{"model":"m","dim":3}}}}})");
  ASSERT_TRUE(decoded) << decoded.error().error_code;
  const request::DataScope& scope = *decoded->scope;
  ScopePaths paths = resolve_scope_paths(scope).value();

  // Another holder has the staging folder's lock.
  auto staging = project_vectors::resolve_paths(database, request::EmbeddingSpace{"m", 3}).value().staging;
  fs::create_directories(fs::path(staging).parent_path());
  std::string key = command_locks::vector_lock_key(staging).value();
  std::string lock_path = (fs::path(key).parent_path() / ("." + fs::path(key).filename().string() + ".local-data.lock")).string();
  std::promise<void> locked, release;
  std::thread holder([&] {
    auto held = command_locks::lock_file(lock_path, command_locks::LockMode::Exclusive);
    EXPECT_TRUE(held && *held);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto locks = acquire_command_locks(scope, paths, plan_command(decoded->command, scope).value());
    EXPECT_TRUE(locks) << (locks ? "" : locks.error().error_code);
    EXPECT_TRUE(locks && locks->store && locks->vector_folders.size() == 1);
    acquired = true;
  });
  // While the waiter waits for the folder, the store lock is free for others. The waiter
  // takes the store lock for a moment on each attempt, so another try may meet one of those
  // moments: what must hold is that the lock is not kept for the whole wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load());
  {
    std::string last_error;
    bool taken = false;
    for (int attempt = 0; attempt < 2000 && !taken; ++attempt) {
      auto store = lock_store(scope, paths, command_locks::LockMode::TryExclusive);
      taken = store.has_value();
      if (!taken) {
        last_error = store.error().error_code;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(taken) << last_error;
  }
  release.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// The project store's lock: taken in an existing workspace, the workspace made when missing,
// refused when the project folder is missing or the workspace is a link (nothing created).
TEST(CommandLockPlans, StoreLockMakesOnlyAMissingWorkspace) {
  test::TestTmpDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> setup;
    std::string error;  // empty: the lock is taken
    bool workspace_after;
  };
  const std::vector<Case> cases = {
      {"existing workspace", [](const fs::path& root) { fs::create_directories(root / ".fablewick-workspace"); }, "", true},
      {"missing workspace", [](const fs::path& root) { fs::create_directories(root); }, "", true},
      {"missing project folder", [](const fs::path&) {}, "local_data_io_failed", false},
      {"workspace is a link",
       [](const fs::path& root) {
         fs::create_directories(root.parent_path() / (root.filename().string() + "-elsewhere"));
         fs::create_directories(root);
         fs::create_directory_symlink(root.parent_path() / (root.filename().string() + "-elsewhere"),
                                      root / ".fablewick-workspace");
       },
       "local_data_path_invalid", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path root = dir / ("p" + std::to_string(i));
    c.setup(root);
    auto decoded = request::decode_request(R"({"scope":{"kind":"project","databasePath":")" + (root / "novel.sqlite").string() +
                                           R"("},"command":{"operation":"close"}})");
    ASSERT_TRUE(decoded) << c.name;
    ScopePaths paths = resolve_scope_paths(*decoded->scope).value();
    for (int round = 0; round < 2; ++round) {
      auto locked = lock_store(*decoded->scope, paths, command_locks::LockMode::Exclusive);
      EXPECT_EQ(locked ? "" : locked.error().error_code, c.error) << c.name;
      if (locked) {
        EXPECT_TRUE(fs::is_regular_file(root / ".fablewick-workspace/local-data.lock")) << c.name;
      }
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(root / ".fablewick-workspace")), c.workspace_after) << c.name;
    EXPECT_FALSE(fs::exists(root.parent_path() / (root.filename().string() + "-elsewhere/local-data.lock"))) << c.name;
  }
}

// The one-lookup check of a project root says yes exactly where the walk from "/" does, and its
// descriptor is the root's folder.
TEST(CommandLockPlans, RootCheckAgreesWithTheWalkFromTheTop) {
  test::TestTmpDir dir;
  fs::create_directories(dir / "real/project");
  fs::create_directories(dir / "elsewhere/project");
  fs::create_directory_symlink(dir / "real/project", dir / "link-to-project");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link-to-parent");
  { std::ofstream(dir / "file") << "x"; }
  const std::vector<std::pair<std::string, bool>> cases = {
      {dir / "real/project", true},
      {dir / "real", true},
      {dir.path(), true},
      {"/", true},
      {dir / "missing", false},
      {dir / "link-to-project", false},
      {dir / "link-to-parent/project", false},
      {dir / "file", false},
      {dir / "file/below", false},
      {dir / "real/../real/project", false},
      {"relative/project", false},
  };
  for (const auto& [root, walks] : cases) {
    EXPECT_EQ(file_write::open_private_dirs(root, false).has_value(), walks) << root;
    auto checked = checked_root_folder(root);
    ASSERT_EQ(checked.has_value(), walks) << root;
    if (!checked) continue;
    struct stat held, named;
    ASSERT_EQ(::fstat(checked->get(), &held), 0);
    ASSERT_EQ(::lstat(root.c_str(), &named), 0);
    EXPECT_EQ(FileIdentity::from_stat(held), FileIdentity::from_stat(named)) << root;
  }
}

// Under a checked root the publications scan before a command is answered from the folder's
// status where it can be: every step answers what the full scan answers, a folder found empty
// and unchanged included, and neither a new entry nor a link put in place of the recovery
// folder is hidden by what was remembered.
TEST(CommandLockPlans, PublicationsFolderStatusAnswersAsTheScan) {
  install_module_table();
  test::TestTmpDir dir;
  const fs::path root = dir / "novel";
  fs::create_directories(root / ".fablewick-workspace");
  auto decoded = request::decode_request(R"({"scope":{"kind":"project","databasePath":")" +
                                         (root / "novel.sqlite").string() + R"("},"command":{"operation":"close"}})");
  ASSERT_TRUE(decoded);
  const ScopePaths paths = resolve_scope_paths(*decoded->scope).value();
  CommandPlan plan;
  auto answer = [](const Result<std::vector<std::string>>& ids) {
    if (!ids) return "error " + ids.error().error_code;
    std::string out = "ids";
    for (const auto& id : *ids) out += " " + id;
    return out;
  };
  // The command's scan under a held root, next to the full scan without one.
  auto check = [&](const std::string& step) {
    const std::string full = answer(publication::inspect_pending_publications(*paths.root));
    for (int round = 0; round < 2; ++round) {
      auto held = checked_root_folder(*paths.root);
      ASSERT_TRUE(held.has_value()) << step;
      file_write::RootWalkScope walks(*paths.root, std::move(*held));
      auto locks = acquire_command_locks(*decoded->scope, paths, plan);
      const std::string seen =
          locks ? answer(locks->pending_publications.value()) : "error " + locks.error().error_code;
      EXPECT_EQ(seen, full) << step << " round " << round;
    }
  };
  const fs::path recovery = root / ".fablewick-recovery";
  const fs::path folder = recovery / "file-publications";
  check("no recovery folder");
  fs::create_directories(recovery);
  check("no publications folder");
  fs::create_directories(folder);
  check("an empty folder changed just now");
  // Only times older than the scan by more than the time step are trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  check("an empty folder, remembered");

  // A link in place of the remembered recovery folder, to a folder with an empty one.
  fs::create_directories(dir / "aside/file-publications");
  fs::rename(recovery, dir / "recovery-kept");
  fs::create_directory_symlink(dir / "aside", recovery);
  check("recovery folder is a link");
  EXPECT_TRUE(answer(publication::inspect_pending_publications(*paths.root)).starts_with("error")) << "link refused";
  fs::remove(recovery);
  fs::rename(dir / "recovery-kept", recovery);
  check("the remembered folder back");

  // An entry made after the folder was remembered.
  fs::create_directory(folder / "not-a-publication");
  check("a new entry");
  EXPECT_TRUE(answer(publication::inspect_pending_publications(*paths.root)).starts_with("error")) << "entry seen";
  fs::remove(folder / "not-a-publication");
  check("the entry removed");
  fs::remove(folder);
  fs::remove(recovery);
  check("both folders removed");
}

// Through execute: a request after the project's folder (or a folder above it) was swapped for
// a link to where it went is refused as the walk from "/" refuses it, and served again once the
// folder is back.
TEST(CommandLockPlans, ARootReachedThroughALinkIsRefusedOnEveryRequest) {
  install_modules();
  test::TestTmpDir dir;
  const fs::path parent = dir / "shelf";
  const fs::path root = parent / "novel";
  const std::string scope = R"({"kind":"project","databasePath":")" + (root / "novel.sqlite").string() + R"("})";
  SessionState session(std::make_shared<Runtime>(1));
  auto run = [&](const std::string& command) {
    return execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  };
  ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  const std::string prepare =
      R"({"operation":"source","action":{"operation":"referenceCache","input":{"operation":"prepareChapter","input":)"
      R"({"sourceWorkId":"0f8fad5b-d9cb-469f-a165-70867728950e","fileName":"0f8fad5b-d9cb-469f-a165-70867728950e/a.md",)"
      R"("content":"# A\n\nSome words.","contentHash":"h"}}}})";
  auto code_of = [](const std::string& reply) {
    if (reply.starts_with(R"({"ok":true)")) return std::string("ok");
    auto parsed = json::parse(reply);
    const json::Value* code = parsed ? parsed->get("errorCode") : nullptr;
    return code && code->as_string() ? *code->as_string() : reply;
  };
  ASSERT_EQ(code_of(run(prepare)), "ok");
  for (const fs::path& swapped : {parent, root}) {
    const fs::path moved = dir / "moved";
    fs::rename(swapped, moved);
    fs::create_directory_symlink(moved, swapped);
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(code_of(run(prepare)), "local_data_path_invalid") << swapped << " round " << round;
    fs::remove(swapped);
    fs::rename(moved, swapped);
    EXPECT_EQ(code_of(run(prepare)), "ok") << swapped;
  }
}

}  // namespace
}  // namespace data
