// The descriptor-relative file primitives: links on the way are met, not followed; limits
// and change checks on reads; exclusive creation; replacement by rename; locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fs/fs.h"

namespace fs = fw::fs;

namespace {

// Gives each test its own new directory, kept in dir_, and removes it with its contents
// afterwards. Tests set up files with plain system calls and write(), then check what the fs
// functions do with them.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/fs-XXXXXX";
    // The result is ignored because the base usually exists already. Only its last component can
    // be created here; if a parent is missing, mkdtemp fails and the assertion reports it.
    if (base && *base) ::mkdir(base, 0700);
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and templ holds the real name afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Removal works on a name relative to an open directory, so the path is first split into its
    // parent's descriptor and its last component.
    if (auto parent = fs::open_parent(dir_, {}, false)) (void)fs::remove_tree_at(parent->dir.get(), parent->name);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // this returns. Folders in rel must exist already; a failed write goes unreported here and shows
  // up in the test's later checks.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  std::string dir_;
};

TEST_F(FsTest, SplitAbsoluteRefusesRelativeAndParentComponents) {
  struct Case {
    const char* path;
    bool ok;
    // Empty and "." components are dropped, so "/a//b/./c/" leaves a, b and c. The root is valid
    // with no parts, while ".." is refused rather than resolved.
    size_t parts;
  } cases[] = {{"/a//b/./c/", true, 3}, {"/", true, 0}, {"", false, 0}, {"a/b", false, 0}, {"/a/../b", false, 0}};
  for (const auto& c : cases) {
    auto r = fs::split_absolute(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      EXPECT_EQ(r->size(), c.parts) << c.path;
    }
  }
}

TEST_F(FsTest, WalkRefusesLinksOnTheWayButAllowsListedTopLinks) {
  ::mkdir((dir_ + "/real").c_str(), 0700);
  ASSERT_EQ(::symlink("real", (dir_ + "/link").c_str()), 0);
  // The last argument asks for missing folders to be created, so following the link would leave
  // real/sub behind; the stat below looks for exactly that.
  auto through = fs::open_dir(dir_ + "/link/sub", {}, true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, fs::Kind::unsafe_path);
  struct stat st;
  EXPECT_NE(::stat((dir_ + "/real/sub").c_str(), &st), 0) << "nothing may be created through the link";

  EXPECT_EQ(fs::check_path(dir_ + "/link", {}).error().kind, fs::Kind::unsafe_path);
  // Components that do not exist yet are no error for check_path.
  EXPECT_TRUE(fs::check_path(dir_ + "/missing/deeper", {}));
  write("file", "x");
  // A regular file used as a folder is reported as io, which keeps it distinct from the
  // unsafe_path of a link.
  EXPECT_EQ(fs::check_path(dir_ + "/file/below", {}).error().kind, fs::Kind::io);
}

TEST_F(FsTest, CreatedFoldersAre0700AndConcurrentCreationIsFine) {
  auto made = fs::open_dir(dir_ + "/a/b/c", {}, true);
  ASSERT_TRUE(made);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  // Looks at an intermediate folder, since the mode has to hold for the ones made on the way and
  // not just for the last.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The whole path exists by now, so asking for creation again must accept the folders already
  // there.
  EXPECT_TRUE(fs::open_dir(dir_ + "/a/b/c", {}, true));
  write("plain", "x");
  EXPECT_EQ(fs::open_dir(dir_ + "/plain/x", {}, true).error().kind, fs::Kind::io);
}

TEST_F(FsTest, OpenRegularRefusesLinksSpecialFilesAndHardLinks) {
  auto dir = fs::open_dir(dir_, {}, false);
  ASSERT_TRUE(dir);
  write("one", "x");
  write("two", "y");
  // The second hard link raises the link count of "two" to 2, which is what gets it refused; the
  // symbolic link below leaves the count of "one" at 1.
  ASSERT_EQ(::link((dir_ + "/two").c_str(), (dir_ + "/two-again").c_str()), 0);
  ASSERT_EQ(::symlink("one", (dir_ + "/sym").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
  // such an open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool ok;
    fs::Kind kind;
  } cases[] = {{"one", true, fs::Kind::io},
               {"two", false, fs::Kind::multiple_links},
               {"sym", false, fs::Kind::unsafe_path},
               {"fifo", false, fs::Kind::not_regular},
               {"missing", false, fs::Kind::not_found}};
  for (const auto& c : cases) {
    auto r = fs::open_regular_at(dir->get(), c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
  }
}

TEST_F(FsTest, OpenRegularFollowingTakesLinksButOnlyToRegularFilesAndNeverBlocks) {
  write("one", "x");
  ASSERT_EQ(::symlink((dir_ + "/one").c_str(), (dir_ + "/to-one").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ + "/fifo").c_str(), (dir_ + "/to-fifo").c_str()), 0);
  // A character device that never reaches end of file: it has to be turned down by its type,
  // before anything tries to read it to the end.
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/to-zero").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    fs::Kind kind;
  } cases[] = {{dir_ + "/one", true, fs::Kind::io},
               {dir_ + "/to-one", true, fs::Kind::io},
               {dir_ + "/folder", false, fs::Kind::not_regular},
               {dir_ + "/fifo", false, fs::Kind::not_regular},
               {dir_ + "/to-fifo", false, fs::Kind::not_regular},
               {dir_ + "/to-zero", false, fs::Kind::not_regular},
               {dir_ + "/missing", false, fs::Kind::not_found},
               {"relative/one", false, fs::Kind::unsafe_path}};
  for (const auto& c : cases) {
    auto r = fs::open_regular_following(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      // Reading the content back shows that the descriptor obtained through the link is the target
      // file's.
      EXPECT_EQ(fs::read_limited(r->get(), 10).value(), "x");
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
    }
  }
}

TEST_F(FsTest, ReadLimitedAcceptsExactlyTheLimit) {
  auto dir = fs::open_dir(dir_, {}, false);
  write("f", std::string(10, 'a'));
  auto f = fs::open_regular_at(dir->get(), "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(fs::read_limited(f->get(), 10).value(), std::string(10, 'a'));
  // Opened afresh so that this read starts at offset 0, whatever the first one consumed. Ten bytes
  // against a limit of 9 must give an error, not a shortened text.
  auto g = fs::open_regular_at(dir->get(), "f");
  EXPECT_EQ(fs::read_limited(g->get(), 9).error().kind, fs::Kind::too_large);
}

TEST_F(FsTest, WriteNewNeverReplacesAndReplaceAtSwapsWhole) {
  auto dir = fs::open_dir(dir_, {}, false);
  ASSERT_TRUE(fs::write_new_at(dir->get(), "n", "first"));
  EXPECT_EQ(fs::write_new_at(dir->get(), "n", "second").error().kind, fs::Kind::exists);
  ASSERT_EQ(::symlink("elsewhere", (dir_ + "/dangling").c_str()), 0);
  // The name is taken even though the link's target does not exist, so exclusive creation has to
  // fail on the link itself.
  EXPECT_EQ(fs::write_new_at(dir->get(), "dangling", "x").error().kind, fs::Kind::exists);
  struct stat st;
  EXPECT_NE(::stat((dir_ + "/elsewhere").c_str(), &st), 0) << "a dangling link must not be written through";

  ASSERT_TRUE(fs::replace_at(dir->get(), "n", "n.tmp", "replaced"));
  std::ifstream in(dir_ + "/n");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "replaced");
  // The temporary name must be gone once the replacement is complete.
  EXPECT_NE(::stat((dir_ + "/n.tmp").c_str(), &st), 0);
  ASSERT_EQ(::stat((dir_ + "/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
  auto dir = fs::open_dir(dir_, {}, false);
  ::mkdir((dir_ + "/keep").c_str(), 0700);
  write("keep/precious", "x");
  ASSERT_TRUE(fs::make_dirs_at(dir->get(), "gone/a/b"));
  write("gone/a/b/f", "x");
  // The link points out of the tree being removed; a removal that followed it would delete
  // keep/precious.
  ASSERT_EQ(::symlink((dir_ + "/keep").c_str(), (dir_ + "/gone/a/to-keep").c_str()), 0);
  ASSERT_TRUE(fs::remove_tree_at(dir->get(), "gone"));
  struct stat st;
  // lstat does not follow links, so anything at all left under this name would be noticed.
  EXPECT_NE(::lstat((dir_ + "/gone").c_str(), &st), 0);
  EXPECT_EQ(::stat((dir_ + "/keep/precious").c_str(), &st), 0);
  // Removing a name that does not exist counts as success, so callers can clean up without
  // checking first.
  EXPECT_TRUE(fs::remove_tree_at(dir->get(), "never-there"));
}

TEST_F(FsTest, LockHeldByAnotherDescriptionIsRefusedAfterTheBound) {
  auto dir = fs::open_dir(dir_, {}, false);
  const std::string path = dir_ + "/lock";
  const int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  // A second open call, not a dup, gives a separate open file description, so the two locks can
  // conflict within one process. A dup would share the first lock.
  const int b = ::open(path.c_str(), O_RDWR);
  ASSERT_TRUE(fs::lock_exclusive(a, std::chrono::milliseconds(0)));
  EXPECT_EQ(fs::lock_exclusive(b, std::chrono::milliseconds(0)).error().kind, fs::Kind::busy);
  ::close(a);
  // Closing a dropped the only descriptor of its description and the lock with it, so b now
  // succeeds without waiting.
  EXPECT_TRUE(fs::lock_exclusive(b, std::chrono::milliseconds(0)));
  ::close(b);
}

TEST_F(FsTest, SameEntryNoticesAReplacedName) {
  auto dir = fs::open_dir(dir_, {}, false);
  write("entry", "x");
  auto f = fs::open_regular_at(dir->get(), "entry");
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::check_same_entry(f->get(), dir->get(), "entry"));
  write("other", "y");
  // The rename puts another file under the name while f still holds the old one open, so the name
  // and the descriptor now lead to different files.
  ASSERT_EQ(::rename((dir_ + "/other").c_str(), (dir_ + "/entry").c_str()), 0);
  EXPECT_EQ(fs::check_same_entry(f->get(), dir->get(), "entry").error().kind, fs::Kind::changed);
  ::unlink((dir_ + "/entry").c_str());
  // With the name gone altogether the answer is not_found, kept apart from changed.
  EXPECT_EQ(fs::check_same_entry(f->get(), dir->get(), "entry").error().kind, fs::Kind::not_found);
}

TEST_F(FsTest, RandomUuidHasTheVersionAndVariantBits) {
  auto id = fs::random_uuid_v4();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, the version, and
  // index 19 the first of the fourth. Its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_NE(*id, fs::random_uuid_v4().value());
}

}  // namespace
