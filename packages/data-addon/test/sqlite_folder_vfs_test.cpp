// The folder shim's positioned writes: every few megabytes written to a file, the disk is told
// to start writing them, and the bytes reach the file exactly as SQLite wrote them.
#include "store/sqlite_folder_vfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace data
