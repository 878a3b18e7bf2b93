/*
 * Runs the PCM reader and writer against real files, each test in its own temporary directory.
 * Reading goes from open through frame_count to read_frames; writing goes from create through
 * write to commit, and the tests then look at the target path and its directory. Calls return a
 * value or an error, so the tests assert has_value before they use a result.
 */
#include "pcm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_files.h"

namespace stretch {
namespace {

// A frame is two 4-byte floats, 8 bytes. A length is valid when it is a positive multiple of 8
// below kPcmLengthLimit: 16 bytes give 2 frames, while 12 would be one and a half.
TEST(PcmReader, LengthLimitsAndReads) {
  TempDir dir;
  struct Case {
    std::int64_t bytes;
    bool valid;
  } cases[] = {{8, true}, {16, true}, {0, false}, {4, false}, {12, false},
               {kPcmLengthLimit - 8, true}, {kPcmLengthLimit, false}};
  for (const auto& c : cases) {
    std::string path = dir.file("f.pcm");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sparse: the large cases take no space.
    if (::ftruncate(fd, c.bytes) != 0) {
      ::close(fd);
      GTEST_SKIP() << "sparse files unsupported here";
    }
    ::close(fd);
    auto reader = PcmReader::open(path);
    // Opening succeeds for the bad lengths too; frame_count is what reports them.
    ASSERT_TRUE(reader.has_value());
    auto count = reader->frame_count();
    ASSERT_EQ(count.has_value(), c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(*count, c.bytes / 8);
    } else {
      EXPECT_EQ(count.error(), StretchError::invalid_pcm_length);
    }
  }
}

TEST(PcmReader, ReadsFromTheStartAfterCountingAndRefusesShortReads) {
  TempDir dir;
  std::string path = dir.file("f.pcm");
  write_pcm(path, {1, 2, 3, 4, 5, 6});
  auto reader = PcmReader::open(path);
  ASSERT_TRUE(reader.has_value());
  // Six floats make three frames. Counting must leave the read position at the start, or the first
  // read below would not return 1 to 4.
  ASSERT_EQ(reader->frame_count().value(), 3);
  std::vector<float> two(4);
  ASSERT_TRUE(reader->read_frames(two).has_value());
  EXPECT_EQ(two, (std::vector<float>{1, 2, 3, 4}));
  std::vector<float> none;
  // The buffer's size sets how much is asked for, so an empty one succeeds instead of counting as
  // a short read.
  EXPECT_TRUE(reader->read_frames(none).has_value());
  // One frame is left; two are asked for.
  auto short_read = reader->read_frames(two);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), StretchError::invalid_pcm);
  EXPECT_FALSE(PcmReader::open(dir.file("missing.pcm")).has_value());
}

TEST(PcmOutput, PublishesOnlyOnCommit) {
  TempDir dir;
  std::string target = dir.file("out.pcm");
  write_bytes(target, "previous");
  ::chmod(target.c_str(), 0640);
  {
    auto output = PcmOutput::create(target);
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(output->write(std::vector<float>{1, 2}).has_value());
    // Dropped without commit: the target keeps its content and no temporary file is left.
  }
  EXPECT_EQ(read_bytes(target), "previous");
  // The single entry is the target itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto output = PcmOutput::create(target);
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->write(std::vector<float>{1, 2}).has_value());
  ASSERT_TRUE(output->commit().has_value());
  EXPECT_EQ(read_pcm(target), (std::vector<float>{1, 2}));
  // The output object is still alive here, so commit itself must have removed the temporary name,
  // not the destructor.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replaced file keeps the mode the old target had.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(PcmOutput, LongTargetNamesAndLinksArePublishedInPlace) {
  TempDir dir;
  // A 250-byte name is valid; the temporary file beside it must be too.
  std::string target = dir.file(std::string(246, 'n') + ".pcm");
  // Common file systems cap a name at 255 bytes, so a temporary name that added more than 5 bytes
  // to this one would fail.
  auto output = PcmOutput::create(target);
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(output->write(std::vector<float>{3, 4}).has_value());
  ASSERT_TRUE(output->commit().has_value());
  EXPECT_EQ(read_pcm(target), (std::vector<float>{3, 4}));

  // Through a symbolic link the file it names receives the output; the link stays a link.
  std::string real = dir.file("real.pcm");
  write_bytes(real, "old");
  std::string link = dir.file("link.pcm");
  std::filesystem::create_symlink(real, link);
  auto linked = PcmOutput::create(link);
  ASSERT_TRUE(linked.has_value());
  ASSERT_TRUE(linked->write(std::vector<float>{5, 6}).has_value());
  ASSERT_TRUE(linked->commit().has_value());
  // A rename onto the link's own path would have replaced the link with a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_pcm(real), (std::vector<float>{5, 6}));
}

TEST(PcmOutput, UnopenableTargetsAreRefused) {
  TempDir dir;
  EXPECT_FALSE(PcmOutput::create(dir.file("no-such-folder/out.pcm")).has_value());
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(PcmOutput::create(dir.file("folder")).has_value());
  // Never a rename over a device.
  EXPECT_FALSE(PcmOutput::create("/dev/null").has_value());
  if (::geteuid() != 0) {
    // Permission bits do not stop root.
    std::string locked = dir.file("locked.pcm");
    write_bytes(locked, "x");
    ::chmod(locked.c_str(), 0400);
    // Renaming over a file needs write permission on its directory only, so create has to check
    // the target's own permission.
    EXPECT_FALSE(PcmOutput::create(locked).has_value());
  }
}

}  // namespace
}  // namespace stretch
