// The order in which a publication makes things durable. A killed process keeps everything it
// wrote in the page cache, so the crash tests cannot see a flush that is missing or comes too
// late; only a power loss would. This test replaces the flush, rename and unlink calls of the
// process with recording versions (a definition in the executable wins over the C library's)
// and checks the order that recovery depends on:
//   - a staged file's journal entry, its backup and the backup's folder entry are on stable
//     storage before the file is renamed into the project;
//   - the project folders are flushed after the renames and before the commit point (the
//     caller's transaction holding the binding row, or the Commit record);
//   - bytes written over in place follow the flush of their journal entry (which holds the old
//     bytes) and of the folder that holds the file's name, and the file is flushed before the
//     commit point;
//   - the clean-up flushes the removal of the backups before the journal goes, and the removal
//     of the publication folder before the row is deleted; with a write-ahead log the row's
//     deletion takes no flush of its own (the next commit's flush carries it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/shared_names.h"
#include "publication/publication.h"
#include "publication_test_support.h"

namespace {

struct Event {
  std::string kind;  // "flush", "rename" (destination), "unlink", "write" (pwrite), "mark"
  std::string path;
};

bool g_recording = false;
std::vector<Event>& events() {
  static std::vector<Event> log;
  return log;
}

std::string fd_path(int fd) {
  if (fd == AT_FDCWD) {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string at_path(int dir, const char* name) {
  if (name && name[0] == '/') return name;
  return fd_path(dir) + "/" + (name ? name : "");
}

void record(const char* kind, std::string path) {
  if (g_recording) events().push_back({kind, std::move(path)});
}

}  // namespace

extern "C" int fsync(int fd) {
  record("flush", fd_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  record("flush", fd_path(fd));
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) __THROW {
  record("rename", at_path(to_dir, to));
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) __THROW {
  record("rename", at_path(to_dir, to));
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int rename(const char* from, const char* to) __THROW {
  record("rename", at_path(AT_FDCWD, to));
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  record("write", fd_path(fd));
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buf, n, offset));
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  record("write", fd_path(fd));
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buf, n, offset));
}

extern "C" int unlinkat(int dir, const char* name, int flags) __THROW {
  record("unlink", at_path(dir, name));
  return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
}

namespace data::publication {
namespace {

using data::testing::get;
using data::testing::put;

void mark(const std::string& what) { record("mark", what); }

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const fs::path& path, bool wal = true) {
    sqlite3_open(path.c_str(), &db);
    if (wal) exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS file_publications(id TEXT PRIMARY KEY)");
  }
  ~Db() { sqlite3_close(db); }
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  std::string text(const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

struct SyncOrder : ::testing::Test {
  data::testing::TempProject project;
  fs::path root = project.root;
  fs::path chapters = root / "chapters";
  fs::path one = chapters / "one.md";
  fs::path two = chapters / "two.md";

  void SetUp() override {
    put(one, "one");
    put(two, "two");
    events().clear();
    g_recording = true;
  }
  void TearDown() override { g_recording = false; }

  const std::vector<Event>& log() const { return events(); }

  // Index of the first event at or after `from` (before `to`) matching, or -1.
  long find(long from, long to, const std::string& kind, auto&& match) const {
    for (long i = std::max(from, 0L); i < to && i < static_cast<long>(log().size()); ++i)
      if (log()[i].kind == kind && match(log()[i].path)) return i;
    return -1;
  }
  long find_last(long from, long to, const std::string& kind, auto&& match) const {
    long found = -1;
    for (long i = std::max(from, 0L); i < to && i < static_cast<long>(log().size()); ++i)
      if (log()[i].kind == kind && match(log()[i].path)) found = i;
    return found;
  }
  long index_of_mark(const std::string& what) const {
    return find(0, static_cast<long>(log().size()), "mark", [&](const std::string& p) { return p == what; });
  }
  static auto is(const fs::path& path) {
    return [s = path.string()](const std::string& p) { return p == s; };
  }
  static auto is_backup_in(const fs::path& folder) {
    return [s = folder.string() + "/"](const std::string& p) { return p.starts_with(s) && p.ends_with(".bin"); };
  }
  long end() const { return static_cast<long>(log().size()); }

  // The renames of project files, each preceded (since the previous one) by the flush of the
  // journal, then the flush of a backup, then the flush of the publication folder.
  std::vector<long> expect_staged_renames(const fs::path& pub_dir, const std::vector<fs::path>& files,
                                          const std::vector<bool>& with_backup) {
    std::vector<long> renames;
    long previous = 0;
    for (size_t k = 0; k < files.size(); ++k) {
      long at = find(previous, end(), "rename", is(files[k]));
      EXPECT_GE(at, 0) << files[k];
      if (at < 0) return renames;
      // The entry's record: appended to the journal, or (the first) written with its start.
      long journal = find(previous, at, "flush", [&](const std::string& p) {
        return p == (pub_dir / "journal.json").string() || p == (pub_dir / ".fablewick-journal-initializing").string();
      });
      EXPECT_GE(journal, 0) << "no journal flush before " << files[k];
      if (with_backup[k]) {
        long backup = find_last(previous, at, "flush", is_backup_in(pub_dir));
        EXPECT_GT(backup, journal) << "backup of " << files[k] << " not flushed after its journal entry";
        long folder = find(backup, at, "flush", is(pub_dir));
        EXPECT_GT(folder, backup) << "backup entry of " << files[k] << " not flushed before the rename";
      }
      renames.push_back(at);
      previous = at + 1;
    }
    return renames;
  }
};

TEST_F(SyncOrder, BoundPublicationIsDurableBeforeItsRowCommitsAndCleansUpInOrder) {
  Db db(root / "project.db");
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  fs::path pub_dir = pub.directory;
  ASSERT_TRUE(pub.write_file_if_unchanged(one, "one, second version", sha256_hex(std::string("one"))));
  ASSERT_TRUE(pub.write_file_if_unchanged(two, "two, second version", sha256_hex(std::string("two"))));
  mark("bind");
  db.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(pub.bind_database(db.db));
  mark("commit");
  db.exec("COMMIT");
  mark("release");
  auto warnings = Publication::release_database_row(std::move(pub), db.db);
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  // The publication's own folder is announced before anything is staged.
  long created = find(0, end(), "rename", is(pub_dir / "journal.json"));
  ASSERT_GE(created, 0);
  EXPECT_GE(find(created, end(), "flush", is(pub_dir)), 0);
  EXPECT_LT(find(0, end(), "flush", is(pub_dir.parent_path())), find(0, end(), "rename", is(one)));

  auto renames = expect_staged_renames(pub_dir, {one, two}, {true, true});
  ASSERT_EQ(renames.size(), 2u);
  long bind = index_of_mark("bind"), commit = index_of_mark("commit"), release = index_of_mark("release");
  // The shared folder of both files: flushed once, after both renames, before the commit.
  long folder = find(renames[1], end(), "flush", is(chapters));
  EXPECT_GT(folder, renames[1]);
  EXPECT_LT(folder, commit);
  EXPECT_EQ(find(0, renames[1], "flush", is(chapters)), -1) << "folder flushed again for the same change";
  // The binding record is on stable storage before the row can commit.
  EXPECT_GE(find(bind, commit, "flush", is(pub_dir / "journal.json")), 0);

  // Clean-up: backups removed before the journal is (a folder's entry changes reach the disk
  // in order, so no flush is needed between them); the publication folder's removal flushed
  // before the row's deletion commits.
  long backups_gone = find_last(release, end(), "unlink", is_backup_in(pub_dir));
  long journal_gone = find(release, end(), "unlink", is(pub_dir / "journal.json"));
  ASSERT_GE(backups_gone, 0);
  ASSERT_GT(journal_gone, backups_gone);
  long publications_flush = find(journal_gone, end(), "flush", is(pub_dir.parent_path()));
  EXPECT_GT(publications_flush, journal_gone);
  EXPECT_EQ(get(one), "one, second version");
  EXPECT_EQ(get(two), "two, second version");

  // The row's deletion comes after the folder's removal is durable and takes no log flush of
  // its own; the connection's level is back, so the next commit flushes the log and the
  // deletion with it.
  auto is_db = [&](const std::string& p) { return p.starts_with((root / "project.db").string()); };
  EXPECT_EQ(find(release, end(), "flush", is_db), -1) << "the row's deletion flushed the log";
  EXPECT_EQ(db.text("SELECT count(*) FROM file_publications"), "0");
  EXPECT_EQ(db.text("PRAGMA synchronous"), "2");
  g_recording = true;
  mark("next");
  db.exec("CREATE TABLE later(x)");
  g_recording = false;
  EXPECT_GE(find(index_of_mark("next"), end(), "flush", is(root / "project.db-wal")), 0);
}

// Without a write-ahead log (or inside the caller's transaction) the deletion is the plain
// statement, flushed by its own commit after the folder's removal.
TEST_F(SyncOrder, RowDeletionWithARollbackJournalIsFlushedAfterTheFolderIsGone) {
  Db db(root / "project.db", false);
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  fs::path pub_dir = pub.directory;
  ASSERT_TRUE(pub.write_file_if_unchanged(one, "one, second version", sha256_hex(std::string("one"))));
  db.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(pub.bind_database(db.db));
  db.exec("COMMIT");
  mark("release");
  auto warnings = Publication::release_database_row(std::move(pub), db.db);
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  long release = index_of_mark("release");
  long publications_flush = find(release, end(), "flush", is(pub_dir.parent_path()));
  long row_deleted = find_last(release, end(), "flush",
                               [&](const std::string& p) { return p.starts_with((root / "project.db").string()); });
  ASSERT_GE(publications_flush, 0);
  EXPECT_GT(row_deleted, publications_flush);
  EXPECT_EQ(db.text("SELECT count(*) FROM file_publications"), "0");
}

TEST_F(SyncOrder, UnboundCommitRecordFollowsTheFolderFlushesAndPrecedesTheCleanUp) {
  fs::path fresh = root / "notes/new.md";
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  fs::path pub_dir = pub.directory;
  ASSERT_TRUE(pub.write_file(one, "one, second version", false));
  ASSERT_TRUE(pub.write_file(fresh, "a new file", true));
  mark("commit");
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  auto renames = expect_staged_renames(pub_dir, {one, fresh}, {true, false});
  ASSERT_EQ(renames.size(), 2u);
  long commit = index_of_mark("commit");
  long folders[] = {find(commit, end(), "flush", is(chapters)), find(commit, end(), "flush", is(fresh.parent_path()))};
  long commit_record = find(std::max(folders[0], folders[1]), end(), "flush", is(pub_dir / "journal.json"));
  long first_cleanup = find(commit, end(), "unlink", [&](const std::string& p) { return p.starts_with(pub_dir.string()); });
  for (long f : folders) EXPECT_GT(f, commit);
  EXPECT_GT(commit_record, std::max(folders[0], folders[1])) << "Commit record not flushed after the folders";
  EXPECT_GT(first_cleanup, commit_record);
  EXPECT_EQ(get(fresh), "a new file");
}

// A binding announced before a batch rides on the batch's journal record: the entries and the
// binding share one flush, and binding in the transaction then only flushes the written folder
// once and adds the row.
TEST_F(SyncOrder, AnnouncedBindingSharesTheBatchRecordsFlush) {
  Db db(root / "project.db");
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  fs::path pub_dir = pub.directory;
  ASSERT_TRUE(pub.announce_binding(db.db));
  PublicationBatch batch;
  batch.write_file_if_unchanged(one, "one, second version", sha256_hex(std::string("one")));
  batch.write_file_if_unchanged(two, "two, second version", sha256_hex(std::string("two")));
  ASSERT_TRUE(pub.apply(std::move(batch)));
  EXPECT_TRUE(pub.journal.journaled_database_bound);
  mark("bind");
  db.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(pub.bind_database(db.db));
  mark("commit");
  db.exec("COMMIT");
  auto warnings = Publication::release_database_row(std::move(pub), db.db);
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  long created = find(0, end(), "rename", is(pub_dir / "journal.json"));
  long first_backup = find(0, end(), "flush", is_backup_in(pub_dir));
  ASSERT_GE(created, 0);
  ASSERT_GT(first_backup, created);
  // The journal starts with both records in it: one flush of its bytes before it is named,
  // none of journal.json after.
  long records = 0;
  for (long i = 0; i < first_backup; ++i)
    records += log()[i].kind == "flush" && (log()[i].path == (pub_dir / "journal.json").string() ||
                                            log()[i].path == (pub_dir / ".fablewick-journal-initializing").string());
  EXPECT_EQ(records, 1) << "the entries and the binding took more than one journal flush";
  EXPECT_EQ(find(created, first_backup, "flush", is(pub_dir / "journal.json")), -1);
  // Both backups and their folder entries are durable before either file is replaced.
  std::vector<long> renames{find(0, end(), "rename", is(one)), find(0, end(), "rename", is(two))};
  ASSERT_GT(renames[0], first_backup);
  ASSERT_GT(renames[1], renames[0]);
  long last_backup = find_last(0, renames[0], "flush", is_backup_in(pub_dir));
  EXPECT_GT(last_backup, first_backup) << "one backup flush for two backups";
  EXPECT_GT(find(last_backup, renames[0], "flush", is(pub_dir)), last_backup);
  long bind = index_of_mark("bind"), commit = index_of_mark("commit");
  // The written folder waits for the row, as without the announcement: one flush, in
  // bind_database, and no journal flush there.
  long folder = find(renames[1], end(), "flush", is(chapters));
  EXPECT_GT(folder, bind);
  EXPECT_LT(folder, commit);
  EXPECT_EQ(find(0, renames[1], "flush", is(chapters)), -1) << "folder flushed again for the same batch";
  EXPECT_EQ(find(bind, commit, "flush", [&](const std::string& p) { return p != chapters.string(); }), -1)
      << "binding in the transaction flushed again";
  EXPECT_EQ(db.text("SELECT count(*) FROM file_publications"), "0");
  EXPECT_EQ(get(one), "one, second version");
  EXPECT_EQ(get(two), "two, second version");
}

// A renumbering's shape: a file moved to a temporary name, its number written over in place
// there (a group of its own), then renamed to its final name, and the publication committed.
TEST_F(SyncOrder, OverwriteFollowsItsJournalEntryAndTheNamesFolderAndIsFlushedBeforeTheCommit) {
  put(one, "# Chapter 9\nbody\n");
  fs::path temporary = chapters / ".one.tmp", final_name = chapters / "8 one.md";
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  fs::path pub_dir = pub.directory;
  PublicationBatch aside;
  aside.rename_path(one, temporary, false, std::nullopt);
  ASSERT_TRUE(pub.apply(std::move(aside)));
  mark("overwrite");
  PublicationBatch over;
  over.overwrite(temporary, 10, "9", "8", sha256_hex(std::string("# Chapter 9\nbody\n")),
                 sha256_hex(std::string("# Chapter 8\nbody\n")));
  ASSERT_TRUE(pub.apply(std::move(over)));
  PublicationBatch finals;
  finals.rename_path(temporary, final_name, false, std::nullopt);
  ASSERT_TRUE(pub.apply(std::move(finals)));
  mark("commit");
  auto warnings = Publication::commit(std::move(pub));
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  long start = index_of_mark("overwrite"), commit = index_of_mark("commit");
  long written = find(start, end(), "write", is(temporary));
  ASSERT_GT(written, start);
  EXPECT_EQ(find(written + 1, end(), "write", is(temporary)), -1) << "written more than once";
  // The temporary name is durable before the group is journalled; the entry before the bytes.
  long folder = find(start, written, "flush", is(chapters));
  long entry = find(start, written, "flush", is(pub_dir / "journal.json"));
  EXPECT_GE(folder, 0) << "the temporary name's folder not flushed before the overwrite";
  EXPECT_GT(entry, folder) << "the overwrite's journal entry not flushed after the folder, before the bytes";
  // No backup: the old bytes are in the journal.
  EXPECT_EQ(find(0, end(), "flush", is_backup_in(pub_dir)), -1);
  // The file's own flush makes the bytes durable before the final rename and the commit point.
  long flushed = find(written, end(), "flush", is(temporary));
  long renamed = find(written, end(), "rename", is(final_name));
  EXPECT_GT(flushed, written);
  EXPECT_LT(flushed, renamed);
  long commit_record = find_last(commit, end(), "flush", is(pub_dir / "journal.json"));
  EXPECT_GT(find(renamed, commit_record, "flush", is(chapters)), renamed) << "final name not flushed before the commit";
  EXPECT_EQ(get(final_name), "# Chapter 8\nbody\n");
}

TEST_F(SyncOrder, FileWrittenAfterTheBindingIsFlushedAtOnce) {
  Db db(root / "project.db");
  auto opened = Publication::open(root);
  ASSERT_TRUE(opened);
  Publication pub = std::move(*opened);
  db.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(pub.bind_database(db.db));
  ASSERT_TRUE(pub.write_file_if_unchanged(one, "one, second version", sha256_hex(std::string("one"))));
  mark("commit");
  db.exec("COMMIT");
  auto warnings = Publication::release_database_row(std::move(pub), db.db);
  ASSERT_TRUE(warnings) << warnings.error().error_code;
  g_recording = false;

  long renamed = find(0, end(), "rename", is(one));
  ASSERT_GE(renamed, 0);
  long folder = find(renamed, end(), "flush", is(chapters));
  EXPECT_GT(folder, renamed);
  EXPECT_LT(folder, index_of_mark("commit"));
}

}  // namespace
}  // namespace data::publication
