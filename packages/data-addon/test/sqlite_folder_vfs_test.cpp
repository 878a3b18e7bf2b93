// The folder shim's positioned writes: every few megabytes written to a file, the disk is told
// to start writing them, and the bytes reach the file exactly as SQLite wrote them; writes
// gathered into runs reach it in the order they were made, whole, or report why not.
#include "store/sqlite_folder_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "sqlite/sqlite.h"
#include "store/database.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

using test::TestTmpDir;

SqlBlob blob_of(int row, size_t size) {
  SqlBlob out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(row * 31 + static_cast<int>(i) * 7);
  return out;
}

TEST(SqliteFolderVfs, LargeWritesStartTheirWritebackAndReadBackWhole) {
  TestTmpDir tmp;
  const std::string path = tmp / "store.sqlite";
  struct Case {
    const char* what;
    int rows;          // of 4 KiB, in one transaction
    bool starts_some;  // the log alone takes more than the threshold several times
  };
  const Case cases[] = {{"a small commit", 25, false}, {"a 24 MiB commit", 6000, true}};
  int first_row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = database::check_project_database_file(path, true);
    ASSERT_TRUE(db) << db.error().error_code;
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB)"));
    const uint64_t before = sqlite::folder_vfs::writeback_starts();
    {
      auto tx = sqlite::Transaction::begin(*db, sqlite::Transaction::Mode::Immediate);
      ASSERT_TRUE(tx);
      for (int row = first_row; row < first_row + c.rows; ++row) {
        ASSERT_TRUE(sqlite::execute_with_values(*db, "INSERT INTO t VALUES (?, ?)",
                                                {SqlValue(int64_t{row}), SqlValue(blob_of(row, 4096))}));
      }
      ASSERT_TRUE(tx->commit());
    }
    const uint64_t started = sqlite::folder_vfs::writeback_starts() - before;
    if (c.starts_some) {
      EXPECT_GE(started, 2u);
    } else {
      EXPECT_EQ(started, 0u);
    }
    first_row += c.rows;
    // Read back by another connection: every row as written.
    ASSERT_TRUE(db->close());
    auto reader = database::check_project_database_file(path, false);
    ASSERT_TRUE(reader);
    auto q = reader->prepare("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(q);
    int row = 0;
    while (*q->step()) {
      ASSERT_EQ(*q->column_int64(0), row);
      ASSERT_EQ(q->column_value(1), SqlValue(blob_of(row, 4096))) << row;
      ++row;
    }
    EXPECT_EQ(row, first_row);
  }
}

// Through the calls SQLite makes (the shim's, from the default VFS's table): a gather holds the
// writes that continue one another on the gathered file and writes them as one run before a
// write anywhere else, a read of that descriptor, or at finish(); a run that cannot be written
// is reported by finish(), and nothing is gathered for another file.
TEST(SqliteFolderVfs, GatheredWritesReachTheFileInOrderAndWholeOrReportWhyNot) {
  ASSERT_TRUE(sqlite::folder_vfs::install());
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  auto call = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (auto f = vfs->xGetSystemCall(vfs, name)) return f;
    return sqlite3_syscall_ptr{};
  };
  const auto open_call = reinterpret_cast<int (*)(const char*, int, int)>(call({"open"}));
  const auto close_call = reinterpret_cast<int (*)(int)>(call({"close"}));
  const auto pwrite_call = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(call({"pwrite64", "pwrite"}));
  const auto pread_call = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(call({"pread64", "pread"}));
  ASSERT_TRUE(open_call && close_call && pwrite_call && pread_call);

  TestTmpDir tmp;
  const std::string path = tmp / "gathered", other_path = tmp / "other";
  const int fd = open_call(path.c_str(), O_RDWR | O_CREAT, 0600);
  const int other = open_call(other_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  auto id_of = [](int descriptor) {
    struct stat st {};
    EXPECT_EQ(::fstat(descriptor, &st), 0);
    return sqlite::folder_vfs::FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  };
  auto size_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_size);
  };
  constexpr size_t kPage = 16384;
  const std::vector<std::pair<int, off_t>> pages = {{1, 0}, {2, kPage}, {3, 4 * kPage}, {4, 8 * kPage}, {5, 9 * kPage}};
  {
    sqlite::folder_vfs::GatheredWrites gathered(id_of(fd));
    for (size_t i = 0; i < 2; ++i)
      ASSERT_EQ(pwrite_call(fd, blob_of(pages[i].first, kPage).data(), kPage, pages[i].second), ssize_t{kPage});
    EXPECT_EQ(size_of(path), 0) << "two pages that continue one another are one run, not yet written";
    ASSERT_EQ(pwrite_call(other, "x", 1, 0), 1);  // not gathered: written at once, after the run
    EXPECT_EQ(size_of(other_path), 1);
    EXPECT_EQ(size_of(path), int64_t{2 * kPage});
    ASSERT_EQ(pwrite_call(fd, blob_of(pages[2].first, kPage).data(), kPage, pages[2].second), ssize_t{kPage});
    SqlBlob read(kPage);
    ASSERT_EQ(pread_call(fd, read.data(), kPage, pages[2].second), ssize_t{kPage});  // the run first
    EXPECT_EQ(read, blob_of(pages[2].first, kPage));
    for (size_t i = 3; i < pages.size(); ++i)
      ASSERT_EQ(pwrite_call(fd, blob_of(pages[i].first, kPage).data(), kPage, pages[i].second), ssize_t{kPage});
    EXPECT_EQ(gathered.finish(), 0);
  }
  EXPECT_EQ(size_of(path), int64_t{10 * kPage});
  for (const auto& [page, at] : pages) {
    SqlBlob read(kPage);
    ASSERT_EQ(::pread(fd, read.data(), kPage, at), ssize_t{kPage});
    EXPECT_EQ(read, blob_of(page, kPage)) << page;
  }
  // A descriptor that cannot write: its gathered write is taken, and finish() tells it failed.
  const int read_only = open_call(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(read_only, 0);
  {
    sqlite::folder_vfs::GatheredWrites gathered(id_of(read_only));
    EXPECT_EQ(pwrite_call(read_only, "y", 1, 0), 1);
    EXPECT_EQ(gathered.finish(), EBADF);
  }
  EXPECT_EQ(pwrite_call(read_only, "y", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  for (int descriptor : {fd, other, read_only}) EXPECT_EQ(close_call(descriptor), 0);
}

}  // namespace
}  // namespace data
