#include "file_write/atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <random>

#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/write_leftovers.h"
#include "base/shared_read_mode.h"
#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::file_write {
namespace {

// Options with one field set (the others keep their defaults).
template <class Set>
WriteOptions options_with(Set set) {
  WriteOptions options;
  set(options);
  return options;
}


using test::mode_of;
using test::read_text;
using test::code_of;
using test::TestTmpDir;
using test::write_text;

// Names in a folder that start with the temporary-file prefix.
int temp_files_in(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(kTempFilePrefix)) ++n;
  return n;
}

TEST(AtomicWrite, NewFilesArePrivateAndRewritesKeepTheirMode) {
  TestTmpDir tmp;
  const std::string target = tmp / "a/b/new.txt";
  auto st = write_file_atomic(target, "content");
  ASSERT_TRUE(st.has_value()) << st.error().error_code;
  EXPECT_EQ(st->st_size, 7);
  EXPECT_EQ(read_text(target), "content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);

  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "second").has_value());
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);

  ASSERT_TRUE(write_file_atomic(target, "third", options_with([](WriteOptions& o) { o.mode = 0640; })).has_value());
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(temp_files_in(tmp / "a/b"), 0);
}

// A fixed modification time is what the file shows afterwards, to the nanosecond, and what the
// returned status says: the times file records it before the write happens.
TEST(AtomicWrite, AFixedModificationTimeIsTheWrittenFilesTime) {
  TestTmpDir tmp;
  const std::string target = tmp / "timed.txt";
  const struct timespec when {1700000000, 123456789};
  auto st = write_file_atomic(target, "timed", options_with([&](WriteOptions& o) { o.modified = when; }));
  ASSERT_TRUE(st.has_value()) << st.error().error_code;
  struct stat on_disk {};
  ASSERT_EQ(::stat(target.c_str(), &on_disk), 0);
  for (const struct stat* s : {&*st, &on_disk}) {
    EXPECT_EQ(s->st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(s->st_mtim.tv_nsec, when.tv_nsec);
  }
  EXPECT_EQ(read_text(target), "timed");
}

TEST(AtomicWrite, CreateOnlyAndExpectedHash) {
  TestTmpDir tmp;
  const std::string target = tmp / "f.txt";
  ASSERT_TRUE(write_file_atomic(target, "one", options_with([](WriteOptions& o) { o.create_only = true; })).has_value());
  EXPECT_EQ(code_of(write_file_atomic(target, "two", options_with([](WriteOptions& o) { o.create_only = true; }))), "project_file_exists");
  EXPECT_EQ(read_text(target), "one");

  EXPECT_EQ(code_of(write_file_atomic(target, "two", options_with([](WriteOptions& o) { o.expected_hash = sha256_hex("other"); }))), "project_source_changed");
  EXPECT_EQ(read_text(target), "one");
  ASSERT_TRUE(write_file_atomic(target, "two", options_with([](WriteOptions& o) { o.expected_hash = sha256_hex("one"); })).has_value());
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "missing.txt", "x", options_with([](WriteOptions& o) { o.expected_hash = sha256_hex(""); }))),
            "project_source_changed");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing.txt"));
  EXPECT_EQ(temp_files_in(tmp.path()), 0);
  // A caller that checked the hash itself skips only the early check: a stale hash still
  // fails before the rename, and nothing is left behind.
  auto checked = [](std::string hash) {
    return options_with([hash](WriteOptions& o) {
      o.expected_hash = hash;
      o.expected_hash_checked = true;
    });
  };
  EXPECT_EQ(code_of(write_file_atomic(target, "three", checked(sha256_hex("one")))), "project_source_changed");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "missing.txt", "x", checked(sha256_hex("")))), "project_source_changed");
  EXPECT_EQ(read_text(target), "two");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing.txt"));
  EXPECT_EQ(temp_files_in(tmp.path()), 0);
  ASSERT_TRUE(write_file_atomic(target, "three", checked(sha256_hex("two"))).has_value());
  EXPECT_EQ(read_text(target), "three");
}

// A write killed after its temporary file took the target's mode leaves a file that the
// private-mode rule cannot claim; bytes the journal recorded for that write prove it ours.
// Anything else of that name form stays: another mode with other bytes, a second link.
TEST(WriteLeftovers, ClaimedByPrivateModeOrByJournalledContent) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "root/sec");
  const std::string root = tmp / "root";
  auto leftover = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    write_text(root + "/sec/" + name, bytes);
    ::chmod((root + "/sec/" + name).c_str(), mode);
  };
  leftover(".fablewick-write-aaaaaa", "private", 0600);
  leftover(".fablewick-write-bbbbbb", "journalled", 0644);
  leftover(".fablewick-write-cccccc", "someone else's", 0644);
  leftover(".fablewick-write-dddddd", "journalled", 0640);
  ASSERT_EQ(::link((root + "/sec/.fablewick-write-dddddd").c_str(), (root + "/sec/linked").c_str()), 0);
  leftover(".fablewick-write-eeeeee-long", "private", 0600);
  const std::vector<std::string> journalled{sha256_hex(std::string("journalled"))};
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root + "/sec")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(remove_write_leftovers_beside(root, "sec/target.md"));
  EXPECT_EQ(names(), (std::vector<std::string>{".fablewick-write-bbbbbb", ".fablewick-write-cccccc",
                                               ".fablewick-write-dddddd", ".fablewick-write-eeeeee-long", "linked"}));
  ASSERT_TRUE(remove_write_leftovers_beside(root, "sec/target.md", journalled));
  EXPECT_EQ(names(), (std::vector<std::string>{".fablewick-write-cccccc", ".fablewick-write-dddddd",
                                               ".fablewick-write-eeeeee-long", "linked"}));
}

TEST(AtomicWrite, RefusesLinksAndIrregularTargets) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "real");
  write_text(tmp / "real/outside.txt", "keep");
  ::symlink((tmp / "real").c_str(), (tmp / "linked").c_str());
  ::symlink((tmp / "real/outside.txt").c_str(), (tmp / "real/link.txt").c_str());
  write_text(tmp / "real/twice.txt", "2");
  ::link((tmp / "real/twice.txt").c_str(), (tmp / "real/twice2.txt").c_str());

  EXPECT_EQ(code_of(write_file_atomic(tmp / "linked/new.txt", "x")), "local_data_path_invalid");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "linked/sub/new.txt", "x")), "local_data_path_invalid");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "real/link.txt", "x")), "project_database_file_invalid");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "real/twice.txt", "x")), "project_database_file_invalid");
  EXPECT_EQ(code_of(write_file_atomic(tmp / "real", "x")), "project_database_file_invalid");
  EXPECT_EQ(read_text(tmp / "real/outside.txt"), "keep");
  EXPECT_EQ(read_text(tmp / "real/twice.txt"), "2");
  EXPECT_FALSE(std::filesystem::exists(tmp / "real/new.txt"));
  EXPECT_EQ(temp_files_in(tmp / "real"), 0);
}

TEST(AtomicWrite, GuardedWriteRefusedUnderSharedRead) {
  TestTmpDir tmp;
  {
    SharedReadModeScope shared;
    EXPECT_EQ(code_of(write_file_guarded(tmp / "f", "x")), "local_data_shared_read_write_refused");
  }
  EXPECT_TRUE(write_file_guarded(tmp / "f", "x").has_value());
}

TEST(AtomicWrite, AKilledWriterLeavesTheOldOrTheNewContentWhole) {
  // A child rewrites a file over and over with alternating contents and is killed at a random
  // moment; the file must hold one whole version every time.
  TestTmpDir tmp;
  const std::string target = tmp / "doc.md";
  const std::string a(2 << 20, 'a');
  const std::string b(3 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(target, a).has_value());
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_file_atomic(target, i % 2 ? a : b);
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 30000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_text(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << " size " << now.size();
    // A killed writer may leave its temporary file, recognisable by its prefix; remove it.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with(kTempFilePrefix)) std::filesystem::remove(e.path());
  }
}

TEST(AtomicWrite, ATargetReplacedDuringTheWriteIsNotOverwritten) {
  // Another writer keeps replacing the target by rename. Each write either lands whole or is
  // refused because the target changed under it; a refused write leaves no temporary file and
  // the other writer's file in place.
  TestTmpDir tmp;
  const std::string target = tmp / "doc.md";
  const std::string big(1 << 20, 'w');
  ASSERT_TRUE(write_file_atomic(target, "start").has_value());
  std::atomic<bool> stop{false};
  std::thread other([&] {
    const std::string side = tmp / "side.md";
    std::error_code ignored;
    while (!stop.load()) {
      write_text(side, "other");
      std::filesystem::rename(side, target, ignored);
    }
  });
  int changed = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = write_file_atomic(target, big);
    if (!r.has_value()) {
      // Checked without returning: the racing thread must be joined whatever happens.
      EXPECT_EQ(r.error().error_code, "project_file_changed") << r.error().message.value_or("");
      ++changed;
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(temp_files_in(tmp.path()), 0);
  const std::string now = read_text(target);
  EXPECT_TRUE(now == "other" || now == big);
  RecordProperty("refused_writes", changed);
}

TEST(FileRemoval, RemovesOnlyRegularFiles) {
  TestTmpDir tmp;
  write_text(tmp / "f", "x");
  ::symlink((tmp / "f").c_str(), (tmp / "l").c_str());
  EXPECT_EQ(code_of(remove_file_checked(tmp / "l")), "project_database_file_invalid");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "l"));
  EXPECT_TRUE(remove_file_durable(tmp / "f").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "f"));
  EXPECT_EQ(code_of(remove_file_checked(tmp / "f")), "project_file_missing");
  EXPECT_EQ(code_of(remove_file_checked(tmp / "nodir/f")), "local_data_io_failed");
  sync_directory(tmp / "nodir");  // a missing folder is no failure
}

// Prepared removals check each file as remove_file_checked does, remove nothing until they are
// carried out, then remove every file together, in several folders at once, and answer the one
// that went missing meanwhile by itself.
TEST(FileRemoval, PreparedRemovalsGoTogetherAndAnswerEachFailure) {
  TestTmpDir tmp;
  std::vector<std::string> files;
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  for (int i = 0; i < 40; ++i) files.push_back(tmp / (std::string(i % 2 ? "a/f" : "b/f") + std::to_string(i)));
  for (const std::string& f : files) write_text(f, "x");
  ::symlink(files[0].c_str(), (tmp / "a/link").c_str());
  EXPECT_EQ(code_of(prepare_removal(tmp / "a/link")), "project_database_file_invalid");
  EXPECT_EQ(code_of(prepare_removal(tmp / "a/none")), "project_file_missing");
  EXPECT_EQ(code_of(prepare_removal(tmp / "nodir/f")), "local_data_io_failed");

  std::vector<PreparedRemoval> removals;
  for (const std::string& f : files) {
    auto prepared = prepare_removal(f);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().error_code;
    removals.push_back(std::move(*prepared));
  }
  // Dropped, a prepared removal leaves its file.
  { auto dropped = prepare_removal(files[0]); ASSERT_TRUE(dropped.has_value()); }
  for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  ASSERT_EQ(::unlink(files[7].c_str()), 0);

  std::vector<std::optional<DataError>> failures = PreparedRemoval::remove_all(removals);
  ASSERT_EQ(failures.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(std::filesystem::exists(files[i])) << files[i];
    EXPECT_EQ(failures[i].has_value(), i == 7) << files[i];
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "a/link"));
  // Carried out once: a second call removes nothing and answers each as missing.
  for (const auto& failure : PreparedRemoval::remove_all(removals))
    EXPECT_EQ(failure ? failure->error_code : "", "project_file_missing");
  EXPECT_TRUE(PreparedRemoval::remove_all({}).empty());
}

TEST(Renames, CheckedFileRenameAndNoReplace) {
  TestTmpDir tmp;
  write_text(tmp / "a", "A");
  write_text(tmp / "b", "B");
  EXPECT_EQ(code_of(rename_file_checked(tmp / "a", tmp / "b")), "project_file_exists");
  EXPECT_EQ(code_of(rename_file_checked(tmp / "none", tmp / "c")), "project_file_missing");
  ASSERT_TRUE(rename_file_checked(tmp / "a", tmp / "new/dir/a").has_value());
  EXPECT_EQ(read_text(tmp / "new/dir/a"), "A");
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);

  EXPECT_EQ(code_of(rename_no_replace(tmp / "b", tmp / "new/dir/a", false)), "project_file_exists");
  EXPECT_EQ(read_text(tmp / "b"), "B");
  EXPECT_EQ(read_text(tmp / "new/dir/a"), "A");
  EXPECT_EQ(code_of(rename_no_replace(tmp / "none", tmp / "c", false)), "project_file_missing");
  EXPECT_EQ(code_of(rename_no_replace(tmp / "b", tmp / "nodir/c", false)), "local_data_io_failed");
  ASSERT_TRUE(rename_no_replace_durable(tmp / "b", tmp / "c", false).has_value());
  EXPECT_EQ(read_text(tmp / "c"), "B");
}

TEST(Renames, FolderMovesRequireARegularTree) {
  TestTmpDir tmp;
  std::filesystem::create_directories(tmp / "src/inner");
  write_text(tmp / "src/inner/f", "x");
  std::filesystem::create_directories(tmp / "taken");
  EXPECT_EQ(code_of(move_tree(tmp / "src", tmp / "taken")), "project_file_exists");
  EXPECT_EQ(code_of(rename_no_replace(tmp / "src", tmp / "taken", true)), "project_file_exists");
  ASSERT_TRUE(move_tree(tmp / "src", tmp / "moved/src").has_value());
  EXPECT_EQ(read_text(tmp / "moved/src/inner/f"), "x");

  ::symlink("/etc", (tmp / "moved/src/inner/link").c_str());
  EXPECT_EQ(code_of(rename_no_replace(tmp / "moved/src", tmp / "again", true)), "project_file_not_regular");
  EXPECT_EQ(code_of(move_tree(tmp / "moved/src", tmp / "again")), "project_file_not_regular");
  EXPECT_TRUE(std::filesystem::exists(tmp / "moved/src/inner/f"));
  ::unlink((tmp / "moved/src/inner/link").c_str());
  ASSERT_TRUE(rename_no_replace(tmp / "moved/src", tmp / "again", true).has_value());
  EXPECT_TRUE(std::filesystem::exists(tmp / "again/inner/f"));
}

TEST(CopyWrite, CopiesWithHashAndModeChecks) {
  TestTmpDir tmp;
  const std::string source = tmp / "voice.wav";
  const std::string body(200'000, 'v');
  write_text(source, body);
  ::chmod(source.c_str(), 0640);
  std::filesystem::create_directories(tmp / "assets");

  EXPECT_EQ(code_of(write_audio_file_atomic(source, tmp / "assets/copy.wav", sha256_hex("other"))),
            "project_source_changed");
  EXPECT_FALSE(std::filesystem::exists(tmp / "assets/copy.wav"));
  EXPECT_EQ(temp_files_in(tmp / "assets"), 0);

  ASSERT_TRUE(write_audio_file_atomic(source, tmp / "assets/copy.wav", sha256_hex(body)).has_value());
  EXPECT_EQ(read_text(tmp / "assets/copy.wav"), body);
  EXPECT_EQ(mode_of(tmp / "assets/copy.wav"), 0640u);
  EXPECT_EQ(code_of(write_audio_file_atomic(source, tmp / "assets/copy.wav", sha256_hex(body))), "project_file_exists");
  EXPECT_EQ(code_of(write_audio_file_atomic(tmp / "none.wav", tmp / "assets/x.wav", sha256_hex(body))),
            "project_file_not_regular");
  EXPECT_EQ(code_of(write_audio_file_atomic(source, tmp / "nodir/x.wav", sha256_hex(body))), "local_data_io_failed");
}

// A write in two halves: several prepared before any is committed, each committed in place
// with its target's mode kept; a prepared write dropped, or one whose target changed or
// appeared in between, leaves the target as it was and no temporary file behind.
TEST(AtomicWrite, PreparedWritesCommitInPlaceOrLeaveNoTrace) {
  TestTmpDir tmp;
  const std::string dir = tmp / "d";
  std::filesystem::create_directories(dir);
  write_text(dir + "/old.txt", "old");
  ::chmod((dir + "/old.txt").c_str(), 0640);
  {
    auto replace = prepare_write(dir + "/old.txt", "replaced", options_with([](WriteOptions& o) {
                                   o.expected_hash = sha256_hex(std::string("old"));
                                 }));
    auto create = prepare_write(dir + "/new.txt", "created", options_with([](WriteOptions& o) { o.create_only = true; }));
    ASSERT_TRUE(replace && create);
    EXPECT_EQ(temp_files_in(dir), 2);
    EXPECT_EQ(read_text(dir + "/old.txt"), "old");
    ASSERT_TRUE(replace->flush().has_value());
    ASSERT_TRUE(create->flush().has_value());
    auto st = replace->commit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_size, 8);
    ASSERT_TRUE(create->commit().has_value());
  }
  EXPECT_EQ(read_text(dir + "/old.txt"), "replaced");
  EXPECT_EQ(mode_of(dir + "/old.txt"), 0640u);
  EXPECT_EQ(read_text(dir + "/new.txt"), "created");
  EXPECT_EQ(temp_files_in(dir), 0);

  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what happens between prepare and commit
    const char* code;                 // the commit's answer; nullptr: dropped uncommitted
  };
  const std::string target = dir + "/old.txt";
  const Case cases[] = {
      {"dropped", [] {}, nullptr},
      {"target replaced", [&] { write_text(target + ".x", "other"); std::filesystem::rename(target + ".x", target); },
       "project_file_changed"},
      {"target removed", [&] { std::filesystem::remove(target); }, "project_file_changed"},
  };
  for (const Case& c : cases) {
    write_text(target, "before");
    auto write = prepare_write(target, "after");
    ASSERT_TRUE(write.has_value()) << c.name;
    c.meanwhile();
    auto contents = [&]() -> std::optional<std::string> {
      if (!std::filesystem::exists(target)) return std::nullopt;
      return read_text(target);
    };
    const auto was = contents();
    if (c.code) {
      EXPECT_EQ(code_of(write->commit()), c.code) << c.name;
    }
    write = std::unexpected(DataError(std::string("dropped")));
    EXPECT_EQ(temp_files_in(dir), 0) << c.name;
    EXPECT_EQ(contents(), was) << c.name;
  }
  auto exists = prepare_write(dir + "/late.txt", "mine", options_with([](WriteOptions& o) { o.create_only = true; }));
  ASSERT_TRUE(exists.has_value());
  write_text(dir + "/late.txt", "someone else's");
  EXPECT_FALSE(exists->commit().has_value());
  EXPECT_EQ(read_text(dir + "/late.txt"), "someone else's");
}

// A new file written without a name: nothing is in the folder until the commit links it (a
// killed writer leaves nothing at all), the commit never replaces a name that appeared in
// between, a long text written piece by piece reads back exactly, and only a create-only
// write without an expected hash or time takes this road.
TEST(AtomicWrite, UnnamedWritesAppearOnlyAtTheirCommit) {
  TestTmpDir tmp;
  const std::string dir = tmp / "d";
  std::filesystem::create_directories(dir);
  auto entries = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.exists();
    return n;
  };
  const WriteOptions create = options_with([](WriteOptions& o) {
    o.create_only = true;
    o.sync_parent = false;
  });
  // Long enough to be written in several pieces, none of which ends on a piece's boundary, and
  // different at every place, so a piece written twice, dropped or out of place shows.
  std::string body;
  for (size_t i = 0; body.size() < (1300u << 10); ++i) body += std::to_string(i) + (i % 16 == 15 ? "\n" : " ");
  {
    auto write = prepare_unnamed_write(dir + "/new.md", body, create);
    ASSERT_TRUE(write.has_value());
    if (!*write) GTEST_SKIP() << "no unnamed files on this file system";
    EXPECT_EQ(entries(), 0u);
    ASSERT_TRUE((*write)->flush().has_value());
    EXPECT_EQ(entries(), 0u);
    auto st = (*write)->commit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_size, static_cast<off_t>(body.size()));
    EXPECT_EQ(st->st_nlink, 1u);
  }
  EXPECT_EQ(read_text(dir + "/new.md"), body);
  EXPECT_EQ(mode_of(dir + "/new.md"), 0600u);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/new.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(entries(), 1u);

  // The target exists at the start, or appears before the commit; a write dropped uncommitted.
  EXPECT_EQ(code_of(prepare_unnamed_write(dir + "/new.md", "again", create)), "project_file_exists");
  {
    auto late = prepare_unnamed_write(dir + "/late.md", "mine", create);
    ASSERT_TRUE(late && *late);
    write_text(dir + "/late.md", "someone else's");
    EXPECT_FALSE((*late)->commit().has_value());
    EXPECT_EQ(read_text(dir + "/late.md"), "someone else's");
    auto dropped = prepare_unnamed_write(dir + "/dropped.md", "never", create);
    ASSERT_TRUE(dropped && *dropped);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/dropped.md"));
  EXPECT_EQ(entries(), 2u);

  // Writes that must replace, check or date their target are left to prepare_write.
  const WriteOptions others[] = {
      options_with([](WriteOptions&) {}),
      options_with([](WriteOptions& o) { o.create_only = true; o.expected_hash = sha256_hex(""); }),
      options_with([](WriteOptions& o) { o.create_only = true; o.modified = timespec{1, 0}; }),
  };
  for (const WriteOptions& o : others) {
    auto write = prepare_unnamed_write(dir + "/other.md", "x", o);
    ASSERT_TRUE(write.has_value());
    EXPECT_FALSE(write->has_value());
  }
  EXPECT_EQ(entries(), 2u);

  // A writer killed at any moment before its commit leaves nothing in the folder.
  std::mt19937 rng(7);
  const std::string big(4 << 20, 'k');
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)prepare_unnamed_write(dir + "/killed.md", big, create);
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 20000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(entries(), 2u) << "round " << round;
  }
}

}  // namespace
}  // namespace data::file_write
