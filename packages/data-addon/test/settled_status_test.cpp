/*
 * Checks the comparison of two file statuses and the rule that tells when a status is old enough
 * to rely on. The first two tests use hand-made stat values, so each field and the exact time
 * boundary can be set; the last works on a real temporary file to show that the change time gives
 * away a hidden rewrite.
 */
#include "base/settled_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace data {
namespace {

// Uses lstat, so a symbolic link would be described itself and not its target. A failed call is
// recorded and the zeroed status returned.
struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st;
}

TEST(SettledStatus, EveryFieldThatWitnessesAChangeIsCompared) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_mode = S_IFREG | 0644;
  base.st_nlink = 1;
  base.st_size = 10;
  base.st_mtim = {100, 5};
  base.st_ctim = {100, 7};
  EXPECT_TRUE(same_status(base, base));
  const struct {
    const char* what;
    void (*change)(struct stat&);
  } cases[] = {
      {"device", [](struct stat& s) { s.st_dev = 9; }},
      {"inode", [](struct stat& s) { s.st_ino = 9; }},
      {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0600; }},
      {"links", [](struct stat& s) { s.st_nlink = 2; }},
      {"owner", [](struct stat& s) { s.st_uid = 9; }},
      {"group", [](struct stat& s) { s.st_gid = 9; }},
      {"size", [](struct stat& s) { s.st_size = 11; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 6; }},
      {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec = 8; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec = 101; }},
  };
  // Each case alters one field of a fresh copy, so a failure names the field that went uncompared.
  for (const auto& c : cases) {
    struct stat other = base;
    c.change(other);
    EXPECT_FALSE(same_status(base, other)) << c.what;
  }
}

TEST(SettledStatus, OnlyTimesWellBeforeTheLookAreSettled) {
  struct stat st {};
  st.st_mtim = {1000, 0};
  st.st_ctim = {1000, 0};
  const int64_t at = status_time_ns(st.st_ctim);
  EXPECT_FALSE(status_settled(st, at));
  // The bound is strict: an age of exactly kStatusSettledNs is still too young, and one nanosecond
  // more is enough.
  EXPECT_FALSE(status_settled(st, at + kStatusSettledNs));
  EXPECT_TRUE(status_settled(st, at + kStatusSettledNs + 1));
  EXPECT_FALSE(status_settled(st, 0));  // no clock reading
  st.st_mtim = {2000, 0};  // a modification time set ahead is never settled
  EXPECT_FALSE(status_settled(st, at + kStatusSettledNs + 1));
}

TEST(SettledStatus, AFileJustWrittenIsNotSettledAndARewriteIsSeen) {
  char dir[] = "/tmp/settled-status-XXXXXX";
  // mkdtemp replaces the X characters in place, so dir must be a writable array.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  auto put = [&](const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, 4), 4);
    ::close(fd);
  };
  put("aaaa");
  const struct stat first = status_of(path);
  EXPECT_FALSE(status_settled(first, look_began_ns()));
  EXPECT_TRUE(status_settled(first, look_began_ns() + kStatusSettledNs + 1'000'000'000));
  // The same size with the modification time put back, a clock tick later: the change time
  // still moves.
  ::usleep(50'000);
  put("bbbb");
  const struct timespec times[2] = {first.st_atim, first.st_mtim};
  // Equal length and a restored modification time hide the rewrite from those two fields, but
  // utimensat itself moves the change time, which a caller cannot set through it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(same_status(first, status_of(path)));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace data
