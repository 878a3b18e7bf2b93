// The SQLite access layer and the identity-guarded store file open.
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "store/database.h"
#include "store/store_file_ops.h"
#include "store_test_support.h"

namespace {

using data::SqlBlob;
using data::SqlNull;
using data::SqlValue;
using data::sqlite::Connection;

Connection memory_connection() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

std::int64_t integer_of(Connection& connection, const char* sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(*statement->step());
  return *statement->column_int64(0);
}

TEST(SqliteValues, EveryKindRoundTripsThroughBindAndColumnValue) {
  const std::vector<SqlValue> values = {
      SqlNull{},
      SqlValue(std::int64_t{0}),
      SqlValue(std::numeric_limits<std::int64_t>::min()),
      SqlValue(std::numeric_limits<std::int64_t>::max()),
      SqlValue(-1.5),
      SqlValue(1e300),
      SqlValue(std::string()),
      SqlValue(std::string("h\xC3\xA9llo")),
      SqlValue(std::string("nul\0inside", 10)),
      SqlValue(SqlBlob{}),
      SqlValue(SqlBlob{0x00, 0xff, 0x10}),
  };
  const char* expected_types[] = {"null", "integer", "integer", "integer", "real", "real",
                                  "text", "text", "text", "blob", "blob"};
  // Copied by SQLite (execute_with_values, bind_values) or read in place (bind_borrowed).
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "copied");
    Connection db = memory_connection();
    // A column without declared type stores every value as given (no affinity conversion).
    ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
    const char* insert = "INSERT INTO t(k, v) VALUES (?, ?)";
    for (std::size_t i = 0; i < values.size(); ++i) {
      const SqlValue key(static_cast<std::int64_t>(i));
      if (borrowed) {
        auto statement = db.prepare(insert);
        ASSERT_TRUE(statement.has_value());
        const SqlValue* bind[] = {&key, &values[i]};
        ASSERT_TRUE(data::sqlite::bind_borrowed(*statement, bind));
        ASSERT_TRUE(statement->step().has_value()) << i;
      } else {
        auto changed = data::sqlite::execute_with_values(db, insert, {key, values[i]});
        ASSERT_TRUE(changed.has_value()) << i << ": " << changed.error().message;
        EXPECT_EQ(*changed, 1);
      }
    }
    auto query = db.prepare("SELECT v, typeof(v) FROM t ORDER BY k");
    ASSERT_TRUE(query.has_value());
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(*query->step());
      EXPECT_EQ(query->column_value(0), values[i]) << i;
      EXPECT_EQ(*query->column_text(1), expected_types[i]) << i;
    }
    EXPECT_FALSE(*query->step());
  }
}

TEST(SqliteValues, ABorrowedBindingEndsWhenTheStatementIsDropped) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v)"));
  const char* insert = "INSERT INTO t(v) VALUES (?)";
  SqlValue text(std::string("first"));
  {
    auto statement = db.prepare(insert);
    const SqlValue* bind[] = {&text};
    ASSERT_TRUE(data::sqlite::bind_borrowed(*statement, bind));
    ASSERT_TRUE(statement->step().has_value());
  }
  // The statement comes back from the connection's cache with no binding left, so the bytes
  // it once borrowed are never read again.
  std::get<std::string>(text) = "later";
  auto again = db.prepare(insert);
  ASSERT_TRUE(again->step().has_value());
  auto query = db.prepare("SELECT quote(v) FROM t ORDER BY k");
  ASSERT_TRUE(*query->step());
  EXPECT_EQ(*query->column_text(0), "'first'");
  ASSERT_TRUE(*query->step());
  EXPECT_EQ(*query->column_text(0), "NULL");
}

TEST(SqliteValues, BindRequiresExactlyTheParameterCount) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a, b)"));
  for (auto [count, borrowed] : {std::pair{std::size_t{1}, false}, std::pair{std::size_t{3}, false},
                                  std::pair{std::size_t{1}, true}, std::pair{std::size_t{3}, true}}) {
    auto statement = db.prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(statement.has_value());
    std::vector<SqlValue> values(count, SqlValue(std::int64_t{1}));
    std::vector<const SqlValue*> pointers;
    for (const auto& v : values) pointers.push_back(&v);
    auto bound = borrowed ? data::sqlite::bind_borrowed(*statement, pointers)
                          : data::sqlite::bind_values(*statement, std::move(values));
    ASSERT_FALSE(bound.has_value());
    EXPECT_FALSE(bound.error().code.has_value());  // the layer's refusal, not SQLite's
    EXPECT_NE(bound.error().message.find("given " + std::to_string(count) + ", expected 2"), std::string::npos);
    data::DataError converted = bound.error();
    EXPECT_EQ(converted.error_code, "local_data_sqlite_failed");
    EXPECT_FALSE(converted.details.has_value());
  }
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM t"), 0);
}

TEST(SqliteValues, ExecuteRefusesRowsAndSecondStatements) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a)"));
  auto rows = data::sqlite::execute_with_values(db, "SELECT 1", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_FALSE(rows.error().code.has_value());

  auto two = data::sqlite::execute_with_values(db, "INSERT INTO t VALUES (1); DROP TABLE t", {});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM t"), 0);

  // A trailing comment is not a second statement.
  auto commented = data::sqlite::execute_with_values(db, "INSERT INTO t VALUES (?); -- done", {SqlValue(std::int64_t{7})});
  ASSERT_TRUE(commented.has_value());
  EXPECT_EQ(*commented, 1);
}

TEST(SqliteValues, SqliteFailuresKeepTheirExtendedCode) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a TEXT UNIQUE)"));
  ASSERT_TRUE(data::sqlite::execute_with_values(db, "INSERT INTO t VALUES (?)", {SqlValue(std::string("x"))}));
  auto duplicate = data::sqlite::execute_with_values(db, "INSERT INTO t VALUES (?)", {SqlValue(std::string("x"))});
  ASSERT_FALSE(duplicate.has_value());
  ASSERT_TRUE(duplicate.error().code.has_value());
  EXPECT_EQ(*duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(duplicate.error().primary_code(), SQLITE_CONSTRAINT);

  data::DataError converted = duplicate.error();
  EXPECT_EQ(converted.error_code, "local_data_sqlite_failed");
  ASSERT_TRUE(converted.details.has_value());
  ASSERT_NE(converted.details->get("sqliteCode"), nullptr);
  EXPECT_EQ(converted.details->get("sqliteCode")->as_i64(), SQLITE_CONSTRAINT_UNIQUE);

  auto bad_sql = db.prepare("SELEC 1");
  ASSERT_FALSE(bad_sql.has_value());
  EXPECT_EQ(bad_sql.error().code, SQLITE_ERROR);
}

TEST(SqliteValues, PlaceholdersBuildParameterLists) {
  EXPECT_TRUE(data::sql::placeholders(0).empty());
  EXPECT_EQ(data::sql::placeholders(3), (std::vector<std::string>{"?", "?", "?"}));

  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1),(2),(3),(4)"));
  auto marks = data::sql::placeholders(2);
  std::string list = marks[0] + "," + marks[1];
  auto deleted = data::sqlite::execute_with_values(db, "DELETE FROM t WHERE a IN (" + list + ")",
                                                   {SqlValue(std::int64_t{2}), SqlValue(std::int64_t{4})});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 2);
}

TEST(SqliteCollectors, StringAndPairRowsAndTheirRowErrors) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, a, b);"
                      "INSERT INTO t VALUES (1, 'one', 'uno'), (2, 'two', 'dos'), (3, 3, 'tres'), (4, 'four', 'cuatro')"));
  {
    auto query = db.prepare("SELECT a FROM t WHERE k < 3 ORDER BY k");
    auto rows = data::sqlite::collect_string_rows(*query);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<std::string>{"one", "two"}));
  }
  {
    auto query = db.prepare("SELECT a FROM t ORDER BY k");
    EXPECT_EQ(**data::sqlite::next_string_row(*query), "one");
    EXPECT_EQ(**data::sqlite::next_string_row(*query), "two");
    // Row 3 holds an integer: the row error ends the iteration.
    auto third = data::sqlite::next_string_row(*query);
    ASSERT_FALSE(third.has_value());
    EXPECT_FALSE(third.error().code.has_value());
  }
  {
    auto query = db.prepare("SELECT a FROM t ORDER BY k");
    auto rows = data::sqlite::collect_string_rows(*query);
    ASSERT_FALSE(rows.has_value());
  }
  {
    auto query = db.prepare("SELECT a, b FROM t WHERE k IN (1, 2, 4) ORDER BY k");
    auto pairs = data::sqlite::collect_mapped_rows(*query);
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size(), 3u);
    EXPECT_EQ((*pairs)[2], (std::pair<std::string, std::string>{"four", "cuatro"}));
  }
  {
    auto query = db.prepare("SELECT b, a FROM t ORDER BY k");
    auto pairs = data::sqlite::collect_mapped_rows(*query);
    EXPECT_FALSE(pairs.has_value());
  }
  {
    auto query = db.prepare("SELECT k, b FROM t ORDER BY k DESC");
    struct Row {
      std::int64_t k;
      std::string b;
    };
    auto rows = data::sqlite::collect_model_rows(*query, [](const data::sqlite::Statement& row) -> data::sqlite::SqlResult<Row> {
      auto k = row.column_int64(0);
      if (!k) return std::unexpected(k.error());
      auto b = row.column_text(1);
      if (!b) return std::unexpected(b.error());
      return Row{*k, *b};
    });
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].k, 4);
    EXPECT_EQ((*rows)[3].b, "uno");
  }
}

TEST(SqliteConnection, DefensiveModeIsOnForEveryHandle) {
  Connection db = memory_connection();
  int defensive = -1;
  ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
  // The schema table cannot be made writable, and FTS5 shadow tables are read-only.
  ASSERT_TRUE(db.exec("CREATE TABLE t(a); CREATE VIRTUAL TABLE f USING fts5(x)"));
  ASSERT_TRUE(db.exec("PRAGMA writable_schema = ON"));
  EXPECT_FALSE(db.exec("UPDATE sqlite_schema SET sql = 'CREATE TABLE t(b)' WHERE name = 't'").has_value());
  EXPECT_FALSE(db.exec("INSERT INTO f_data(id, block) VALUES (99, x'00')").has_value());
  EXPECT_TRUE(db.exec("INSERT INTO f(x) VALUES ('ordinary writes still work')").has_value());
}

TEST(SqliteConnection, TransactionRollsBackUnlessCommitted) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a)"));
  {
    auto transaction = data::sqlite::Transaction::begin(db, data::sqlite::Transaction::Mode::Immediate);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM t"), 0);
  {
    auto transaction = data::sqlite::Transaction::begin(db, data::sqlite::Transaction::Mode::Deferred);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(integer_of(db, "SELECT count(*) FROM t"), 1);
}


// The relaxed flush level is set back when the guard ends, by restore() or by its destructor.
// Where that fails (a transaction left open after a failed ROLLBACK), the connection is closed,
// which also ends the open transaction; a closed connection then answers errors, never reaches
// SQLite with a null handle.
TEST(SqliteConnection, AFlushLevelThatCannotBeSetBackClosesTheConnection) {
  store_test::TempDir dir;
  const std::string path = (dir / "wal.sqlite").string();
  auto open = [&] {
    auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  };
  {
    Connection setup = open();
    ASSERT_TRUE(setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a)"));
  }
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "restore()");
    Connection db = open();
    ASSERT_TRUE(db.exec("PRAGMA synchronous=FULL"));
    {
      auto relaxed = data::sqlite::UnflushedCommit::begin(db);
      ASSERT_TRUE(relaxed && relaxed->relaxed());
      EXPECT_EQ(integer_of(db, "PRAGMA synchronous"), 1);
      ASSERT_TRUE(db.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
      if (!by_destructor) {
        EXPECT_FALSE(relaxed->restore().has_value());
      }
    }
    EXPECT_FALSE(static_cast<bool>(db));
    EXPECT_FALSE(db.exec("SELECT 1").has_value());
    EXPECT_FALSE(db.prepare("SELECT 1").has_value());
    EXPECT_FALSE(db.in_transaction());
    // The transaction it held is gone: another connection writes at once.
    Connection other = open();
    ASSERT_TRUE(other.set_busy_timeout(0));
    EXPECT_TRUE(other.exec("INSERT INTO t VALUES (2)").has_value());
    EXPECT_EQ(integer_of(other, "SELECT count(*) FROM t WHERE a = 1"), 0);
  }
}

// BEGIN, COMMIT and ROLLBACK run through the statement cache; each must answer exactly as
// sqlite3_exec answers the same text on a twin connection (success, extended code, message,
// whether a transaction is open, the rows), including a COMMIT refused by a deferred foreign
// key, which leaves the transaction open and the kept COMMIT usable again.
TEST(SqliteConnection, TransactionStatementsAnswerAsSqliteExecDoes) {
  const char* schema =
      "PRAGMA foreign_keys=ON; CREATE TABLE p(k INTEGER PRIMARY KEY); CREATE TABLE c(k REFERENCES p(k) DEFERRABLE "
      "INITIALLY DEFERRED); INSERT INTO p VALUES (1)";
  const std::vector<std::string> steps = {
      "COMMIT",          "ROLLBACK",          "BEGIN",           "BEGIN",
      "INSERT INTO c VALUES (1)", "COMMIT",   "COMMIT",          "BEGIN IMMEDIATE",
      "INSERT INTO c VALUES (2)", "COMMIT",   "COMMIT",          "DELETE FROM c WHERE k=2",
      "COMMIT",          "BEGIN DEFERRED",    "INSERT INTO c VALUES (1)", "ROLLBACK",
      "BEGIN EXCLUSIVE", "BEGIN IMMEDIATE",   "INSERT INTO c VALUES (1)", "COMMIT",
      "ROLLBACK",        "COMMIT"};
  Connection ours = memory_connection();
  ASSERT_TRUE(ours.exec(schema));
  sqlite3* twin = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &twin), SQLITE_OK);
  sqlite3_extended_result_codes(twin, 1);
  ASSERT_EQ(sqlite3_exec(twin, schema, nullptr, nullptr, nullptr), SQLITE_OK);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + steps[i]);
    auto done = ours.exec(steps[i]);
    char* message = nullptr;
    const int rc = sqlite3_exec(twin, steps[i].c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(done.has_value(), rc == SQLITE_OK);
    if (!done) {
      EXPECT_EQ(done.error().code, sqlite3_extended_errcode(twin));
      EXPECT_EQ(done.error().message, message != nullptr ? message : "");
    }
    sqlite3_free(message);
    EXPECT_EQ(ours.in_transaction(), sqlite3_get_autocommit(twin) == 0);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(twin, "SELECT count(*) FROM c", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(integer_of(ours, "SELECT count(*) FROM c"), sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
  }
  sqlite3_close(twin);
}

// A statement handed back to its connection is used again for the same text: each use must
// start as a fresh one would (first row, no bindings), two uses at once must not share it,
// and the idle statements must neither block schema changes nor keep the connection open.
TEST(SqliteConnection, ReusedStatementsStartFreshAndNeverHoldTheConnection) {
  Connection db = memory_connection();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,NULL)"));
  const char* by_value = "SELECT k FROM t WHERE v IS ? ORDER BY k";
  const char* all = "SELECT k FROM t ORDER BY k";
  {
    auto query = db.prepare(by_value);
    ASSERT_TRUE(data::sqlite::bind_values(*query, {SqlValue(std::string("b"))}));
    ASSERT_TRUE(*query->step());
    EXPECT_EQ(*query->column_int64(0), 2);
  }
  {
    // The same text again: the earlier binding is gone, so ? is NULL and row 3 answers.
    auto query = db.prepare(by_value);
    ASSERT_TRUE(*query->step());
    EXPECT_EQ(*query->column_int64(0), 3);
    EXPECT_FALSE(*query->step());
  }
  {
    // Dropped half-read, then prepared again: it starts at the first row.
    auto query = db.prepare(all);
    ASSERT_TRUE(*query->step());
    ASSERT_TRUE(*query->step());
  }
  {
    auto outer = db.prepare(all);
    ASSERT_TRUE(outer.has_value());
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    while (*outer->step()) {
      // The same text while the outer one is running: a separate statement.
      auto inner = db.prepare(all);
      ASSERT_TRUE(inner.has_value());
      ASSERT_NE(inner->get(), outer->get());
      while (*inner->step()) pairs.emplace_back(*outer->column_int64(0), *inner->column_int64(0));
    }
    EXPECT_EQ(pairs.size(), 9u);
    EXPECT_EQ(pairs.front(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    EXPECT_EQ(pairs.back(), std::make_pair(std::int64_t{3}, std::int64_t{3}));
  }
  const char* every_column = "SELECT * FROM t";
  {
    auto query = db.prepare(every_column);
    ASSERT_TRUE(*query->step());
    ASSERT_EQ(query->column_count(), 2);
  }
  // Idle statements hold no lock on the table: it can be dropped and made again with
  // other columns, and the kept text is compiled anew against it by its first step, whose
  // columns are then those of the new table.
  ASSERT_TRUE(db.exec("DROP TABLE t; CREATE TABLE t(k INTEGER PRIMARY KEY, w, v); INSERT INTO t VALUES (7,0,NULL)"));
  {
    auto query = db.prepare(every_column);
    ASSERT_TRUE(*query->step());
    ASSERT_EQ(query->column_count(), 3);
    EXPECT_STREQ(sqlite3_column_name(query->get(), 1), "w");
  }
  EXPECT_EQ(integer_of(db, all), 7);
  {
    auto query = db.prepare(by_value);
    ASSERT_TRUE(*query->step());
    EXPECT_EQ(*query->column_int64(0), 7);
  }
  // A plain close succeeds although statements were kept for reuse.
  auto closed = db.close();
  EXPECT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message);

  // A handle that outlives its connection still finishes its statement cleanly.
  Connection other = memory_connection();
  auto survivor = other.prepare("SELECT 1");
  ASSERT_TRUE(survivor.has_value());
  { Connection gone = std::move(other); }
  data::sqlite::Statement last = std::move(*survivor);
  EXPECT_NE(last.get(), nullptr);
}
// ---- Store file opening ----

TEST(StoreFileOpen, MissingFileWithoutCreationFailsAndCreatesNothing) {
  store_test::TempDir dir;
  auto opened = data::database::check_project_database_file(dir / "project.sqlite", false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error_code, "project_database_file_missing");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreFileOpen, CreatesAPrivateFileAndSetsTheBusyTimeout) {
  store_test::TempDir dir;
  const auto path = dir / "project.sqlite";
  auto opened = data::database::check_project_database_file(path, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().error_code;
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(integer_of(*opened, "PRAGMA busy_timeout"), 5000);
  int defensive = -1;
  sqlite3_db_config(opened->get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);
  EXPECT_TRUE(opened->exec("CREATE TABLE t(a)").has_value());
  EXPECT_EQ(*data::sqlite::quick_check(*opened), "ok");
}

TEST(StoreFileOpen, RefusesLinksAndNonRegularFiles) {
  store_test::TempDir dir;
  const auto target = dir / "real.sqlite";
  ASSERT_TRUE(data::database::check_project_database_file(target, true).has_value());

  const auto symlink = dir / "link.sqlite";
  std::filesystem::create_symlink(target, symlink);
  const auto hardlink = dir / "hard.sqlite";
  std::filesystem::create_hard_link(target, hardlink);
  const auto folder = dir / "folder.sqlite";
  std::filesystem::create_directory(folder);
  const auto dangling = dir / "dangling.sqlite";
  std::filesystem::create_symlink(dir / "nowhere.sqlite", dangling);

  for (const auto& path : {symlink, hardlink, folder, dangling}) {
    for (bool create : {false, true}) {
      auto opened = data::database::check_project_database_file(path, create);
      ASSERT_FALSE(opened.has_value()) << path;
      EXPECT_EQ(opened.error().error_code, "project_database_file_invalid") << path;
    }
  }
  // The dangling link's target was not created through it.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.sqlite"));
}

TEST(StoreFileOpen, ExclusiveCreationLeavesAnExistingFileAlone) {
  store_test::TempDir dir;
  const auto path = dir / "project.sqlite";
  { std::ofstream(path) << "someone else's"; }
  bool taken = false;
  auto created = data::database::file_ops::create_new_file(path, &taken);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code, "local_data_io_failed");
  EXPECT_TRUE(taken);
  EXPECT_EQ(store_test::read_bytes(path), "someone else's");
}

TEST(StoreFileOpen, QuickCheckReportsDamage) {
  store_test::TempDir dir;
  const auto path = dir / "damaged.sqlite";
  {
    auto opened = data::database::check_project_database_file(path, true);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->exec("PRAGMA page_size = 1024; CREATE TABLE t(a TEXT); CREATE INDEX t_a ON t(a);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                             "INSERT INTO t SELECT printf('%0100d', i) FROM n"));
  }
  // Scribble over the middle of the file (past the schema page).
  {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 20 * 1024, SEEK_SET);
    std::string junk(8 * 1024, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  auto opened = data::database::check_project_database_file(path, false);
  ASSERT_TRUE(opened.has_value());
  auto report = data::sqlite::quick_check(*opened);
  if (report.has_value()) {
    EXPECT_NE(*report, "ok");
  } else {
    ASSERT_TRUE(report.error().code.has_value());
    EXPECT_EQ(report.error().primary_code(), SQLITE_CORRUPT);
  }
}

}  // namespace

// A wide cache raises a KiB limit for its life and sets it back after, however the
// transaction inside it ended; a limit as large already, or one in pages, is left as it is.
TEST(SqliteWideCache, RaisesASmallerLimitForItsLifeOnly) {
  struct Case {
    const char* before;
    int kib;
    std::int64_t inside;
  };
  for (const Case& c : {Case{"PRAGMA cache_size=-2000", 65536, -65536},
                        Case{"PRAGMA cache_size=-100000", 65536, -100000}, Case{"PRAGMA cache_size=500", 65536, 500}}) {
    Connection db = memory_connection();
    ASSERT_TRUE(db.exec(c.before));
    const std::int64_t before = integer_of(db, "PRAGMA cache_size");
    {
      data::sqlite::WideCache wide(db, c.kib);
      EXPECT_EQ(integer_of(db, "PRAGMA cache_size"), c.inside) << c.before;
      ASSERT_TRUE(db.exec("BEGIN; CREATE TABLE t(a); INSERT INTO t VALUES(1); COMMIT"));
    }
    EXPECT_EQ(integer_of(db, "PRAGMA cache_size"), before) << c.before;
  }
}
