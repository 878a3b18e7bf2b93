#include "file_write/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "file_write/atomic.h"
#include "file_write/hash.h"
#include "file_write/relative_path.h"
#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::file_write {
namespace {

using test::code_of;
using test::TestTmpDir;
using test::write_text;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "real/sub");
    write_text(tmp / "real/file.txt", "hello");
    write_text(tmp / "real/sub/deep.txt", "deep");
    ::symlink((tmp / "real").c_str(), (tmp / "link_dir").c_str());
    ::symlink((tmp / "real/file.txt").c_str(), (tmp / "real/link_file").c_str());
    write_text(tmp / "real/twice.txt", "two links");
    ::link((tmp / "real/twice.txt").c_str(), (tmp / "real/twice_again.txt").c_str());
    ::mkfifo((tmp / "real/fifo").c_str(), 0600);
  }
  TestTmpDir tmp;
};

TEST_F(ProbeTest, RegularFileIdentityAcceptsOnlySingleLinkRegularFiles) {
  auto id = regular_file_identity(tmp / "real/file.txt");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->has_value());
  struct stat st{};
  ::lstat((tmp / "real/file.txt").c_str(), &st);
  EXPECT_EQ(**id, FileIdentity::from_stat(st));

  auto missing = regular_file_identity(tmp / "real/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  for (const char* rel : {"real", "real/link_file", "real/twice.txt", "real/fifo", "link_dir"})
    EXPECT_EQ(code_of(regular_file_identity(tmp / rel)), "project_database_file_invalid") << rel;
}

TEST_F(ProbeTest, CreatePrivateDirsMakesMode0700AndRefusesLinksAtEveryLevel) {
  const std::string target = tmp / "new/a/b";
  ASSERT_TRUE(create_private_dirs(target, true).has_value());
  for (const char* rel : {"new", "new/a", "new/a/b"}) EXPECT_EQ(test::mode_of(tmp / rel), 0700u) << rel;
  // Existing folders keep their modes; a second run changes nothing.
  ::chmod((tmp / "new/a").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(target, true).has_value());
  EXPECT_EQ(test::mode_of(tmp / "new/a"), 0755u);

  // A link in place of each level in turn, with create on and off.
  for (const char* level : {"new", "new/a", "new/a/b"}) {
    TestTmpDir other;
    std::filesystem::create_directories(other / "x/a/b");
    const std::string moved = other / "moved";
    std::filesystem::rename(tmp / level, moved);
    ::symlink(moved.c_str(), (tmp / level).c_str());
    EXPECT_EQ(code_of(create_private_dirs(target, true)), "local_data_path_invalid") << level;
    EXPECT_EQ(code_of(create_private_dirs(target, false)), "local_data_path_invalid") << level;
    ::unlink((tmp / level).c_str());
    std::filesystem::rename(moved, tmp / level);
  }

  EXPECT_EQ(code_of(create_private_dirs(tmp / "real/file.txt/x", true)), "local_data_path_invalid");
  EXPECT_EQ(code_of(create_private_dirs(tmp / "real/../real", false)), "local_data_path_invalid");
  EXPECT_FALSE(std::filesystem::exists(tmp / "dotdot"));
  EXPECT_EQ(code_of(create_private_dirs(tmp / "dotdot/../x", true)), "local_data_path_invalid");
  EXPECT_FALSE(std::filesystem::exists(tmp / "dotdot"));  // refused before creating anything
  EXPECT_EQ(code_of(create_private_dirs("relative/path", true)), "local_data_path_invalid");
  EXPECT_EQ(code_of(create_private_dirs(tmp / "missing/x", false)), "local_data_io_failed");
  EXPECT_TRUE(create_private_dirs(tmp.path() + "//real/./sub/", false).has_value());
}

TEST_F(ProbeTest, WalksUnderAHeldRootCheckTheFoldersBelowItAndNeverFollowALinkInItsPlace) {
  const std::string root = tmp / "project";
  ASSERT_TRUE(create_private_dirs(root + "/chapters/vol", true).has_value());
  {
    RootWalkScope scope(root);
    RootWalkScope nested(tmp / "real");  // inner scopes hold nothing of their own
    EXPECT_TRUE(create_private_dirs(root + "/chapters/vol", false).has_value());
    EXPECT_TRUE(create_private_dirs(tmp / "real/sub", false).has_value());  // outside: walked from "/"
    EXPECT_TRUE(create_private_dirs(root + "/new/deeper", true).has_value());
    EXPECT_EQ(test::mode_of(tmp / "project/new/deeper"), 0700u);
    EXPECT_EQ(code_of(create_private_dirs(root + "/../real", false)), "local_data_path_invalid");
    EXPECT_EQ(code_of(create_private_dirs(root + "/missing", false)), "local_data_io_failed");

    // Below the root a link is refused at every level, as without a scope.
    for (const char* level : {"chapters", "chapters/vol"}) {
      TestTmpDir other;
      const std::string moved = other / "moved";
      std::filesystem::rename(root + "/" + level, moved);
      ::symlink(moved.c_str(), (root + "/" + level).c_str());
      EXPECT_EQ(code_of(create_private_dirs(root + "/chapters/vol", false)), "local_data_path_invalid") << level;
      ::unlink((root + "/" + level).c_str());
      std::filesystem::rename(moved, root + "/" + level);
    }

    // The root itself swapped for a link: the walk goes on in the folder that was checked,
    // so nothing is created through the link.
    TestTmpDir elsewhere;
    std::filesystem::create_directories(elsewhere / "chapters/vol");
    const std::string aside = tmp / "project-aside";
    std::filesystem::rename(root, aside);
    ::symlink(elsewhere.path().c_str(), root.c_str());
    auto dir = open_private_dirs(root + "/chapters/vol", false);
    ASSERT_TRUE(dir.has_value());
    int fd = ::openat(dir->get(), "made.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(create_private_dirs(root + "/chapters/vol/made", true).has_value());
    for (const char* made : {"chapters/vol/made.txt", "chapters/vol/made"}) {
      EXPECT_TRUE(std::filesystem::exists(aside + "/" + made)) << made;
      EXPECT_FALSE(std::filesystem::exists(elsewhere / made)) << made;
    }
    ::unlink(root.c_str());
    std::filesystem::rename(aside, root);
    ::symlink(elsewhere.path().c_str(), (tmp / "project-link").c_str());
  }
  // A scope on a root reached through a link holds nothing; walks refuse the link as always.
  RootWalkScope through_link(tmp / "project-link");
  EXPECT_EQ(code_of(create_private_dirs(tmp / "project-link/chapters", false)), "local_data_path_invalid");
}

// A held folder serves the walks below it from the descriptor taken when it was checked, the
// innermost scope first; once its scope ends, the walks check the folders above it again.
TEST_F(ProbeTest, FolderWalkScopeServesWalksBelowItsFolder) {
  const std::string root = tmp / "project";
  ASSERT_TRUE(create_private_dirs(root + "/held/inner", true).has_value());
  write_text(root + "/held/inner/a.txt", "held");
  auto outer_dir = open_private_dirs(root + "/held", false);
  auto inner_dir = open_private_dirs(root + "/held/inner", false);
  ASSERT_TRUE(outer_dir.has_value() && inner_dir.has_value());
  auto read_text = [&](const std::string& path) -> std::string {
    auto r = read_file_limited(path, std::nullopt);
    if (!r) return r.error().error_code;
    return *r ? (*r)->bytes : "missing";
  };
  // The held folder moved away and another put in its place: what is read is what the
  // descriptor holds while a scope lasts, and what the path names after.
  const std::string aside = root + "/aside";
  std::filesystem::rename(root + "/held", aside);
  ASSERT_TRUE(create_private_dirs(root + "/held/inner", true).has_value());
  write_text(root + "/held/inner/a.txt", "new");
  {
    FolderWalkScope outer(root + "/held", &*outer_dir);
    EXPECT_EQ(read_text(root + "/held/inner/a.txt"), "held");
    {
      FolderWalkScope inner(root + "/held/inner", &*inner_dir);
      FolderWalkScope none(root + "/other", nullptr);  // holds nothing
      EXPECT_EQ(read_text(root + "/held/inner/a.txt"), "held");
      EXPECT_EQ(read_text(root + "/held/inner/b.txt"), "missing");
    }
    EXPECT_EQ(read_text(root + "/held/inner/a.txt"), "held");
    // Outside the held folder the walk checks everything as before.
    EXPECT_EQ(read_text(aside + "/inner/a.txt"), "held");
  }
  EXPECT_EQ(read_text(root + "/held/inner/a.txt"), "new");
}

// A walked folder is kept for the scope: moved away and replaced behind the scope's back, its
// files are still those of the folder the walk checked, a link put in its place is never
// followed, and a folder renamed or removed through the file primitives or a publication
// forgets every kept one, so that the next walk checks the path again.
TEST_F(ProbeTest, WalkedFolderScopeKeepsTheFoldersItWalkedUntilOneIsRenamedOrRemoved) {
  const std::string root = tmp / "project";
  ASSERT_TRUE(create_private_dirs(root + "/chapters/vol", true).has_value());
  write_text(root + "/chapters/vol/a.md", "kept");
  auto read_text = [&](const std::string& path) -> std::string {
    auto r = read_file_limited(path, std::nullopt);
    if (!r) return r.error().error_code;
    return *r ? (*r)->bytes : "missing";
  };
  auto resolved = [&](std::string_view rel) -> std::string {
    auto r = resolve_project_relative_path(root, rel, true);
    return r ? *r : r.error().error_code;
  };
  const std::string vol = root + "/chapters/vol", aside = root + "/chapters/aside";
  RootWalkScope held(root);
  {
    WalkedFolderScope walked;
    WalkedFolderScope nested;  // an inner scope keeps nothing of its own
    EXPECT_EQ(walked_folder_descriptor(vol), -1);
    EXPECT_EQ(read_text(vol + "/a.md"), "kept");
    EXPECT_GE(walked_folder_descriptor(vol), 0);
    std::filesystem::rename(vol, aside);
    std::filesystem::create_directories(vol);
    write_text(vol + "/a.md", "new");
    write_text(aside + "/b.md", "beside");
    EXPECT_EQ(read_text(vol + "/a.md"), "kept");
    EXPECT_EQ(resolved("chapters/vol/b.md"), vol + "/b.md");  // found in the kept folder
    EXPECT_EQ(resolved("chapters/vol/c.md"), vol + "/c.md");  // missing there
    ::symlink((aside + "/a.md").c_str(), (aside + "/link.md").c_str());
    EXPECT_EQ(resolved("chapters/vol/link.md"), "project_path_symlink_escape");

    // A link in the kept folder's place: walks go on in the folder that was checked.
    std::filesystem::rename(vol, root + "/chapters/other");
    TestTmpDir elsewhere;
    write_text(elsewhere / "a.md", "outside");
    ::symlink(elsewhere.path().c_str(), vol.c_str());
    EXPECT_EQ(read_text(vol + "/a.md"), "kept");
    ::unlink(vol.c_str());
    std::filesystem::rename(root + "/chapters/other", vol);

    // A folder renamed through the primitives: every kept folder is forgotten.
    ASSERT_TRUE(create_private_dirs(root + "/chapters/empty", true).has_value());
    ASSERT_TRUE(rename_no_replace(root + "/chapters/empty", root + "/chapters/emptied", true).has_value());
    EXPECT_EQ(walked_folder_descriptor(vol), -1);
    EXPECT_EQ(read_text(vol + "/a.md"), "new");
    EXPECT_EQ(resolved("chapters/vol/b.md"), vol + "/b.md");
    EXPECT_EQ(read_text(vol + "/b.md"), "missing");
    EXPECT_GE(walked_folder_descriptor(vol), 0);
    forget_walked_folders();
    EXPECT_EQ(walked_folder_descriptor(vol), -1);
  }
  // Past the scope nothing is kept and the walks check every folder again.
  ASSERT_TRUE(create_private_dirs(vol, false).has_value());
  EXPECT_EQ(walked_folder_descriptor(vol), -1);
  EXPECT_EQ(read_text(vol + "/a.md"), "new");
  EXPECT_EQ(walked_folder_descriptor(vol), -1);
}

// The listing reads the kernel's entries itself: it must name what a directory stream names,
// in the same order, also past the first buffer, and end quietly on a folder removed meanwhile.
TEST_F(ProbeTest, ListDirectoryNamesWhatADirectoryStreamNames) {
  const std::string dir = tmp / "many";
  ASSERT_TRUE(create_private_dirs(dir, true).has_value());
  for (int i = 0; i < 1500; ++i)
    write_text(dir + "/entry-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i % 97), 'x') + ".md", "");
  ASSERT_TRUE(create_private_dirs(dir + "/sub", true).has_value());
  auto listed_by_stream = [](const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  };
  auto fd = open_private_dirs(dir, false);
  ASSERT_TRUE(fd.has_value());
  auto listed = list_directory(fd->get());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1501u);
  EXPECT_EQ(*listed, listed_by_stream(dir));

  const std::string gone = tmp / "gone";
  ASSERT_TRUE(create_private_dirs(gone, true).has_value());
  auto gone_fd = open_private_dirs(gone, false);
  ASSERT_TRUE(gone_fd.has_value());
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto empty = list_directory(gone_fd->get());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ProbeTest, ProbePathTable) {
  struct Case {
    const char* rel;
    const char* expected;  // "true", "false" or an error code
  };
  const Case cases[] = {
      {"real/file.txt", "true"},
      {"real/sub", "true"},
      {"real/nothing", "false"},
      {"real/missing_dir/file", "false"},
      {"missing/deeper/file", "false"},
      {"real/link_file", "project_file_not_regular"},
      {"real/fifo", "project_file_not_regular"},
      {"real/twice.txt", "project_database_file_invalid"},
      {"link_dir/file.txt", "local_data_path_invalid"},
      {"link_dir/missing/file", "local_data_path_invalid"},
      {"real/file.txt/x", "local_data_path_invalid"},
  };
  for (const auto& c : cases) {
    auto r = probe_path(tmp / c.rel);
    const std::string got = r.has_value() ? (*r ? "true" : "false") : r.error().error_code;
    EXPECT_EQ(got, c.expected) << c.rel;
  }
  {
    // The same answers while the folder is held: walks then start from its descriptor, and a
    // parent chain is opened whole before any status walk.
    RootWalkScope scope(tmp.path());
    EXPECT_TRUE(create_private_dirs(tmp.path(), false).has_value());
    for (const auto& c : cases) {
      auto r = probe_path(tmp / c.rel);
      const std::string got = r.has_value() ? (*r ? "true" : "false") : r.error().error_code;
      EXPECT_EQ(got, c.expected) << "held: " << c.rel;
    }
  }
  EXPECT_EQ(code_of(probe_path("relative")), "invalid_project_relative_path");
  EXPECT_EQ(code_of(probe_path("/")), "project_file_not_regular");
}

TEST_F(ProbeTest, CheckAncestorsAndDirectoryIdentity) {
  EXPECT_EQ(check_ancestors(tmp / "real/new.txt"), true);
  EXPECT_EQ(check_ancestors(tmp / "real/a/b/c.txt"), false);
  EXPECT_EQ(code_of(check_ancestors(tmp / "link_dir/a/b.txt")), "local_data_path_invalid");

  auto dir_id = probe_identity(tmp / "real/sub");
  ASSERT_TRUE(dir_id.has_value() && dir_id->has_value());
  EXPECT_FALSE(probe_identity(tmp / "real/none")->has_value());
  EXPECT_EQ(code_of(probe_identity(tmp / "real/file.txt")), "local_data_path_invalid");
  EXPECT_EQ(code_of(probe_identity(tmp / "link_dir")), "local_data_path_invalid");
  EXPECT_EQ(directory_exists(tmp / "real"), true);
  EXPECT_EQ(directory_exists(tmp / "nothing"), false);
  EXPECT_EQ(code_of(directory_exists(tmp / "link_dir")), "local_data_path_invalid");
}

TEST_F(ProbeTest, BoundedReads) {
  const std::string ten = tmp / "real/ten.bin";
  write_text(ten, "0123456789");
  auto exact = read_file_limited(ten, 10);
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ((*exact)->bytes, "0123456789");
  EXPECT_EQ((*exact)->status.st_size, 10);
  EXPECT_EQ(code_of(read_file_limited(ten, 9)), "project_file_too_large");
  EXPECT_EQ(code_of(read_file_limited(ten, 0)), "project_file_too_large");
  auto unlimited = read_file_limited(ten, std::nullopt);
  ASSERT_TRUE(unlimited.has_value() && unlimited->has_value());
  EXPECT_EQ((*unlimited)->bytes.size(), 10u);
  const std::string empty = tmp / "real/empty";
  write_text(empty, "");
  EXPECT_EQ(read_file_limited(empty, 0).value()->bytes, "");

  const std::string big = tmp / "real/big.bin";
  write_text(big, std::string(300'000, 'x'));
  EXPECT_EQ(read_file_limited(big, std::nullopt).value()->bytes.size(), 300'000u);
  EXPECT_EQ(code_of(read_file_limited(big, 299'999)), "project_file_too_large");

  EXPECT_FALSE(read_file_limited(tmp / "real/none", 10)->has_value());
  EXPECT_FALSE(read_file_limited(tmp / "real/none_dir/x", 10)->has_value());
  EXPECT_FALSE(open_regular_file(tmp / "real/none_dir/x")->has_value());
  EXPECT_FALSE(hash_file_checked(tmp / "real/none")->has_value());
  for (const char* rel : {"real", "real/link_file", "real/twice.txt", "real/fifo"}) {
    EXPECT_EQ(code_of(read_file_limited(tmp / rel, 100)), "project_database_file_invalid") << rel;
    EXPECT_EQ(code_of(hash_file_checked(tmp / rel)), "project_database_file_invalid") << rel;
  }
  EXPECT_EQ(code_of(read_file_limited(tmp / "link_dir/file.txt", 100)), "local_data_path_invalid");
  EXPECT_EQ(code_of(open_regular_file(tmp / "link_dir/file.txt")), "local_data_path_invalid");
}

// A comparison with known bytes says equal only for the same bytes, across the 64 KiB pieces it
// reads in and at any size, and refuses what a bounded read refuses.
TEST_F(ProbeTest, FileComparedWithKnownBytes) {
  const std::string path = tmp / "real/compared.bin";
  std::string big(200'000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name, stored, expected;
    bool equal;
  };
  std::string differs_late = big;
  differs_late[150'000] ^= 1;
  std::string differs_at_a_piece = big;
  differs_at_a_piece[65'536] ^= 1;
  const std::vector<Case> cases = {
      {"empty", "", "", true},
      {"same", big, big, true},
      {"one byte late", big, differs_late, false},
      {"at a piece's first byte", big, differs_at_a_piece, false},
      {"shorter", big.substr(0, 131'072), big, false},
      {"longer", big, big.substr(0, 131'072), false},
      {"empty against some", "", "x", false},
  };
  for (const Case& c : cases) {
    write_text(path, c.stored);
    auto got = file_equals_checked(path, c.expected);
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
    EXPECT_EQ(**got, c.equal) << c.name;
  }
  EXPECT_FALSE(file_equals_checked(tmp / "real/none", "")->has_value());
  EXPECT_FALSE(file_equals_checked(tmp / "real/none_dir/x", "")->has_value());
  for (const char* rel : {"real", "real/link_file", "real/twice.txt", "real/fifo"})
    EXPECT_EQ(code_of(file_equals_checked(tmp / rel, "")), "project_database_file_invalid") << rel;
  EXPECT_EQ(code_of(file_equals_checked(tmp / "link_dir/file.txt", "")), "local_data_path_invalid");
}

TEST_F(ProbeTest, ListedReadsTrustTheListedStatusOnlyForTheFileItDescribes) {
  const int dir = ::open((tmp / "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto listed_now = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    return st;
  };
  struct stat listed = listed_now("file.txt");
  auto fresh = read_listed_file_at(dir, "file.txt", listed, 5);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->bytes, "hello");
  EXPECT_EQ((*fresh)->status.st_ino, listed.st_ino);
  EXPECT_EQ(code_of(read_listed_file_at(dir, "file.txt", listed, 4)), "project_file_too_large");
  // A listed status that is no regular single-link file is refused before anything is opened.
  for (const char* name : {"sub", "link_file", "twice.txt", "fifo"})
    EXPECT_EQ(code_of(read_listed_file_at(dir, name, listed_now(name), std::nullopt)), "project_database_file_invalid")
        << name;

  // Whatever happened to the file after it was listed, the bytes read would be filed under a
  // status that no longer describes them: refused.
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"another file renamed over it",
       [&] {
         write_text(tmp / "real/other.txt", "other bytes");
         ASSERT_EQ(::renameat(dir, "other.txt", dir, "file.txt"), 0);
       }},
      {"rewritten in place, same size, old times put back",
       [&] {
         write_text(tmp / "real/file.txt", "HELLO");
         timespec times[2] = {listed.st_atim, listed.st_mtim};
         ASSERT_EQ(::utimensat(dir, "file.txt", times, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"grown", [&] { write_text(tmp / "real/file.txt", "hello, longer"); }},
      {"a second link made", [&] { ASSERT_EQ(::linkat(dir, "file.txt", dir, "file2.txt", 0), 0); }},
  };
  for (const Change& c : changes) {
    write_text(tmp / "real/file.txt", "hello");
    ::unlinkat(dir, "file2.txt", 0);
    listed = listed_now("file.txt");
    // Coarse file-system clocks: let a rewrite land on a later change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.apply();
    auto r = read_listed_file_at(dir, "file.txt", listed, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().error_code, std::string(std::string_view(c.what) == "a second link made"
                                                    ? "project_file_not_regular"
                                                    : "project_file_changed"))
        << c.what;
  }
  ::unlinkat(dir, "file2.txt", 0);

  // A file removed since it was listed is missing, as to a read that lists it itself.
  listed = listed_now("file.txt");
  ASSERT_EQ(::unlinkat(dir, "file.txt", 0), 0);
  auto gone = read_listed_file_at(dir, "file.txt", listed, std::nullopt);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  ::close(dir);
}

TEST_F(ProbeTest, ReadsNeverReturnATornFile) {
  // A writer appends while readers read: every successful read must be self-consistent (as
  // many bytes as its status says); a read that overlapped a change is refused.
  const std::string path = tmp / "real/growing.txt";
  write_text(path, std::string(1 << 20, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    while (!stop.load()) {
      if (::write(fd, "bbbbbbbbbbbbbbbb", 16) < 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::close(fd);
  });
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = read_file_limited(path, std::nullopt);
    if (r.has_value()) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(static_cast<off_t>((*r)->bytes.size()), (*r)->status.st_size);
    } else {
      EXPECT_EQ(r.error().error_code, "project_file_changed");
      ++refused;
    }
  }
  stop = true;
  writer.join();
  RecordProperty("refused_reads", refused);
}

TEST_F(ProbeTest, HashesAndVerification) {
  auto digest = hash_file_checked(tmp / "real/file.txt");
  ASSERT_TRUE(digest.has_value() && digest->has_value());
  EXPECT_EQ((*digest)->sha256_hex, sha256_hex("hello"));
  EXPECT_TRUE(verify_file_hash(tmp / "real/file.txt", sha256_hex("hello")).has_value());
  std::string upper = sha256_hex("hello");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(verify_file_hash(tmp / "real/file.txt", upper)), "project_source_changed");
  EXPECT_EQ(code_of(verify_file_hash(tmp / "real/none", sha256_hex("hello"))), "project_source_changed");
}

// The flushes of a batch run on several threads: a failure on any of them, wherever it sits in
// the batch and however many descriptors there are beside it, is the answer.
TEST_F(ProbeTest, FlushAllAnswersAFailureFromAnyOfItsThreads) {
  std::vector<UniqueFd> files;
  for (int k = 0; k < 40; ++k) {
    const std::string path = tmp.path() + "/flush-" + std::to_string(k);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "bytes " + std::to_string(k)).has_value());
    files.emplace_back(fd);
  }
  struct Case {
    size_t count;
    std::optional<size_t> bad;  // the position given a descriptor that cannot be flushed
  };
  const Case cases[] = {{0, std::nullopt}, {1, std::nullopt}, {40, std::nullopt}, {1, 0},
                        {2, 1},            {40, 0},           {40, 23},           {40, 39}};
  for (const Case& c : cases) {
    std::vector<int> fds;
    for (size_t k = 0; k < c.count; ++k) fds.push_back(c.bad == k ? -1 : files[k].get());
    const auto flushed = full_flush_all(fds);
    if (c.bad) {
      EXPECT_EQ(code_of(flushed), "local_data_io_failed") << c.count << " descriptors, bad at " << *c.bad;
    } else {
      EXPECT_TRUE(flushed.has_value()) << c.count << " descriptors";
    }
  }
}

TEST_F(ProbeTest, TreeRegularity) {
  EXPECT_TRUE(ensure_tree_regular(tmp / "real/sub").has_value());
  std::filesystem::create_directories(tmp / "tree/a/b");
  write_text(tmp / "tree/a/b/f", "x");
  EXPECT_TRUE(ensure_tree_regular(tmp / "tree").has_value());
  ::symlink("/etc", (tmp / "tree/a/b/l").c_str());
  EXPECT_EQ(code_of(ensure_tree_regular(tmp / "tree")), "project_file_not_regular");
  ::unlink((tmp / "tree/a/b/l").c_str());
  ::link((tmp / "tree/a/b/f").c_str(), (tmp / "tree/a/f2").c_str());
  EXPECT_EQ(code_of(ensure_tree_regular(tmp / "tree")), "project_database_file_invalid");
  EXPECT_EQ(code_of(ensure_tree_regular(tmp / "link_dir")), "local_data_path_invalid");
  std::filesystem::create_directories(tmp / "pipes");
  ::mkfifo((tmp / "pipes/fifo").c_str(), 0600);
  EXPECT_EQ(code_of(ensure_tree_regular(tmp / "pipes")), "project_file_not_regular");
}

TEST(FileIdentityJson, WritesCompactAndReadsBothForms) {
  const FileIdentity id{16777220, 123456789012ull};
  EXPECT_EQ(id.to_json_text(), R"({"device":16777220,"inode":123456789012})");
  EXPECT_EQ(id.debug_text(), "FileIdentity { device: 16777220, inode: 123456789012 }");
  EXPECT_EQ(id.to_value().dump(), id.to_json_text());
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"device":16777220,"inode":123456789012})", true},
      {R"({"inode":123456789012,"device":16777220})", true},
      {R"([16777220,123456789012])", true},
      {R"({"device":1,"inode":2,"extra":3})", false},
      {R"({"device":1,"device":1,"inode":2})", false},
      {R"({"device":1})", false},
      {R"({"device":-1,"inode":2})", false},
      {R"({"device":1.0,"inode":2})", false},
      {R"([1,2,3])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    auto r = FileIdentity::from_json_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, id);
    } else {
      EXPECT_EQ(r.error().error_code, "local_data_invalid_json") << c.text;
      EXPECT_TRUE(r.error().message.has_value());
    }
  }
}

TEST(FileMtime, MillisecondsAroundTheEpoch) {
  struct stat st{};
  st.st_mtim = {1, 500'000'000};
  EXPECT_EQ(file_mtime_ms(st), 1500.0);
  st.st_mtim = {-2, 500'000'000};  // 1.5 s before the epoch
  EXPECT_EQ(file_mtime_ms(st), -1500.0);
  st.st_mtim = {-1, 0};
  EXPECT_EQ(file_mtime_ms(st), -1000.0);
  st.st_mtim = {1'700'000'000, 123'000'000};
  EXPECT_DOUBLE_EQ(file_mtime_ms(st), 1'700'000'000'123.0);
}

TEST(SplitParent, CutsAbsolutePaths) {
  auto s = split_parent("/a//b/./c/");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->parent, "/a/b");
  EXPECT_EQ(s->name, "c");
  EXPECT_EQ(split_parent("/x")->parent, "/");
  EXPECT_EQ(code_of(split_parent("/")), "project_file_not_regular");
  EXPECT_EQ(code_of(split_parent("rel/x")), "invalid_project_relative_path");
  EXPECT_EQ(code_of(split_parent("/a/..")), "local_data_path_invalid");
}

}  // namespace
}  // namespace data::file_write
