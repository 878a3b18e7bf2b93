// What the store tier holds open on behalf of a project ends when the project's last
// connection and last reader are gone: the folder SQLite reaches the files through and the
// read descriptors of the store files. Released too early, a descriptor closes under SQLite
// (a folder: its later opens fall back to paths; a store file: the process's record locks
// on it are dropped); released never, a long session runs out of descriptors.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "sqlite/sqlite.h"
#include "store/database.h"
#include "store/sqlite_folder_vfs.h"
#include "store/store_kept_files.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::TestTmpDir;

size_t open_descriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

bool ok(const std::string& reply) { return reply.rfind(R"({"ok":true)", 0) == 0; }

std::string run(SessionState& session, const std::string& scope, const std::string& command) {
  std::string text = scope.empty() ? R"({"command":)" + command + "}"
                                   : R"({"scope":)" + scope + R"(,"command":)" + command + "}";
  return execute_with_retry(session, text, std::nullopt);
}

// A hundred projects opened, inspected, written, closed (one by one or all at once) and
// deleted: the process holds as many descriptors afterwards as before.
TEST(StoreDescriptorRelease, ManyProjectsOpenedAndClosedLeaveNoDescriptorBehind) {
  install_modules();
  TestTmpDir tmp;
  test::FamilySession session;
  const size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    const std::string folder = tmp / ("project-" + std::to_string(i));
    fs::create_directories(folder);
    const std::string scope = test::project_scope(folder + "/novel.sqlite");
    ASSERT_TRUE(ok(run(session.state(), scope, R"({"operation":"open","createIfMissing":true})"))) << i;
    ASSERT_TRUE(ok(run(session.state(), scope, R"({"operation":"database","action":{"operation":"inspect"}})"))) << i;
    ASSERT_TRUE(ok(run(
        session.state(), scope,
        R"({"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}}})")))
        << i;
    const std::string closing = i % 2 ? run(session.state(), "", R"({"operation":"closeAll"})")
                                      : run(session.state(), scope, R"({"operation":"close"})");
    ASSERT_TRUE(ok(closing)) << i << ": " << closing;
    fs::remove_all(folder);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(sqlite::folder_vfs::held_count(), 0u);
  EXPECT_EQ(database::kept_files::kept_count(), 0u);
}

// The folder stays held while any connection of it is open, including a connection closed
// with a statement still alive (SQLite finishes that close, checkpoint and "-wal" removal
// included, only when the statement is finalized).
TEST(StoreDescriptorRelease, FolderIsHeldUntilItsLastConnectionHasClosed) {
  TestTmpDir tmp;
  const fs::path db = tmp / "novel.sqlite";
  auto first = database::check_project_database_file(db, true);
  ASSERT_TRUE(first) << first.error().error_code;
  ASSERT_TRUE(first->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  auto second = database::check_project_database_file(db, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(sqlite::folder_vfs::held_count(), 1u);

  ASSERT_TRUE(first->close());
  EXPECT_EQ(sqlite::folder_vfs::held_count(), 1u) << "the second connection still needs the folder";

  auto statement = second->prepare("SELECT x FROM t");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step());
  { sqlite::Connection closing = std::move(*second); }  // closed with the statement alive
  EXPECT_EQ(sqlite::folder_vfs::held_count(), 1u) << "the close waits for the statement";
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  statement = sqlite::Statement();
  EXPECT_EQ(sqlite::folder_vfs::held_count(), 0u);
  EXPECT_FALSE(fs::exists(db.string() + "-wal")) << "the last close removed the log through the folder";
}

// A read descriptor of a store file outlives its reader while a connection of this process
// has the file open (closing it would drop that connection's record locks) and is closed
// with the last connection.
TEST(StoreDescriptorRelease, KeptDescriptorClosesOnlyAfterTheLastConnection) {
  TestTmpDir tmp;
  const fs::path db = tmp / "novel.sqlite";
  auto connection = database::check_project_database_file(db, true);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  // A read transaction: SQLite holds a shared record lock on the database file.
  ASSERT_TRUE(connection->exec("BEGIN"));
  auto statement = connection->prepare("SELECT x FROM t");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step());
  {
    auto borrowed = database::kept_files::descriptor(db.string());
    ASSERT_TRUE(borrowed && *borrowed);
    char header[6] = {};
    EXPECT_EQ(::pread(borrowed->value().get(), header, sizeof header, 0), 6);
  }
  EXPECT_EQ(database::kept_files::kept_count(), 1u);

  // Another process sees our shared lock still in place: it cannot take a write lock on
  // SQLite's shared-lock bytes.
  test::ChildProcess probe([&](test::ChildProcess& self) {
    int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;  // SQLite's shared range: past the pending and reserved bytes
    lock.l_len = 510;
    bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK;
    self.send(held ? 'h' : 'n');
  });
  EXPECT_EQ(probe.receive(), 'h');

  statement = sqlite::Statement();
  ASSERT_TRUE(connection->exec("COMMIT"));
  ASSERT_TRUE(connection->close());
  EXPECT_EQ(database::kept_files::kept_count(), 0u);
}

}  // namespace
}  // namespace data
