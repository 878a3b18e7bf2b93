#include "locks/command_locks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <thread>

#include "base/cancel.h"
#include "child_process.h"
#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::command_locks {
namespace {

using test::code_of;
using Child = test::ChildProcess;
using test::TestTmpDir;

TEST(LockFile, CreatesAPrivateFileAndKeepsItAfterRelease) {
  TestTmpDir tmp;
  const std::string path = tmp / "local-data.lock";
  {
    auto lock = lock_file(path, LockMode::Exclusive);
    ASSERT_TRUE(lock.has_value() && lock->has_value()) << code_of(lock);
    EXPECT_TRUE((*lock)->exclusive());
  }
  EXPECT_EQ(test::mode_of(path), 0600u);
  // Released on drop: another exclusive lock is granted at once.
  auto again = lock_file(path, LockMode::TryExclusive);
  ASSERT_TRUE(again.has_value() && again->has_value());
}

TEST(LockFile, RefusesLinksAndMultiplyLinkedFiles) {
  TestTmpDir tmp;
  test::write_text(tmp / "target", "");
  ::symlink((tmp / "target").c_str(), (tmp / "link.lock").c_str());
  EXPECT_EQ(code_of(lock_file(tmp / "link.lock", LockMode::Exclusive)), "project_database_file_invalid");
  ::symlink((tmp / "absent").c_str(), (tmp / "dangling.lock").c_str());
  EXPECT_EQ(code_of(lock_file(tmp / "dangling.lock", LockMode::Exclusive)), "project_database_file_invalid");
  EXPECT_FALSE(std::filesystem::exists(tmp / "absent"));  // the link was not followed to create it
  ::link((tmp / "target").c_str(), (tmp / "hard.lock").c_str());
  EXPECT_EQ(code_of(lock_file(tmp / "hard.lock", LockMode::Shared)), "project_database_file_invalid");
  EXPECT_EQ(code_of(lock_file(tmp / "nodir/x.lock", LockMode::Shared)), "local_data_io_failed");
}

TEST(LockFile, ProcessesContendForExclusiveLocks) {
  TestTmpDir tmp;
  const std::string path = tmp / "store.lock";
  Child child([&](Child& self) {
    auto lock = lock_file(path, LockMode::Exclusive);
    if (!lock || !*lock) ::_exit(1);
    self.send('L');
    ::usleep(150'000);
    self.send('R');  // written before the lock goes away with the process
  });
  ASSERT_EQ(child.receive(), 'L');
  auto busy = lock_file(path, LockMode::TryExclusive);
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());
  auto shared_busy = lock_file(path, LockMode::TryExclusive);
  EXPECT_FALSE(shared_busy->has_value());
  // A waiting lock is granted only once the child has let go.
  auto waited = lock_file(path, LockMode::Exclusive);
  ASSERT_TRUE(waited.has_value() && waited->has_value());
  EXPECT_EQ(child.poll_now(), 'R');
}

TEST(LockFile, SharedLocksCoexistAcrossProcessesAndExcludeWriters) {
  TestTmpDir tmp;
  const std::string path = tmp / "store.lock";
  Child child([&](Child& self) {
    auto lock = lock_file(path, LockMode::Shared);
    if (!lock || !*lock) ::_exit(1);
    self.send('S');
    if (self.receive() != 'x') ::_exit(1);
    self.send('R');
  });
  ASSERT_EQ(child.receive(), 'S');
  {
    auto reader = lock_file(path, LockMode::Shared);  // granted while the child reads too
    ASSERT_TRUE(reader.has_value() && reader->has_value());
  }
  auto writer_try = lock_file(path, LockMode::TryExclusive);
  ASSERT_TRUE(writer_try.has_value());
  EXPECT_FALSE(writer_try->has_value());
  child.send('x');
  auto writer = lock_file(path, LockMode::Exclusive);
  ASSERT_TRUE(writer.has_value() && writer->has_value());
  EXPECT_EQ(child.poll_now(), 'R');
}

TEST(LockFile, AWaitThatOnlyThisProcessCouldEndFailsAtOnce) {
  TestTmpDir tmp;
  const std::string path = tmp / "store.lock";
  auto held = lock_file(path, LockMode::Exclusive);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(code_of(lock_file(path, LockMode::Exclusive)), "local_data_command_lock_failed");
  EXPECT_EQ(code_of(lock_file(path, LockMode::Shared)), "local_data_command_lock_failed");
  auto probe = lock_file(path, LockMode::TryExclusive);
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(probe->has_value());
  held->reset();

  auto reader1 = lock_file(path, LockMode::Shared);
  auto reader2 = lock_file(path, LockMode::Shared);  // shared twice in one thread is fine
  ASSERT_TRUE(reader1.has_value() && reader1->has_value());
  ASSERT_TRUE(reader2.has_value() && reader2->has_value());
  EXPECT_EQ(code_of(lock_file(path, LockMode::Exclusive)), "local_data_command_lock_failed");
}

TEST(LockFile, AnotherThreadsLockIsWaitedForAndItsReleaseWakesTheWaiter) {
  TestTmpDir tmp;
  const std::string path = tmp / "store.lock";
  // Exclusive against exclusive, and a writer against readers that another thread holds.
  struct Case {
    const char* what;
    LockMode held;
    LockMode wanted;
  };
  const Case cases[] = {{"exclusive after exclusive", LockMode::Exclusive, LockMode::Exclusive},
                        {"shared after exclusive", LockMode::Exclusive, LockMode::Shared},
                        {"exclusive after shared", LockMode::Shared, LockMode::Exclusive}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = lock_file(path, c.held);
    ASSERT_TRUE(held.has_value() && held->has_value());
    std::atomic<bool> released{false};
    std::atomic<bool> granted_after_release{false};
    std::thread waiter([&] {
      auto lock = lock_file(path, c.wanted);
      granted_after_release = lock.has_value() && lock->has_value() && released.load();
    });
    ::usleep(50'000);
    released = true;
    held->reset();
    waiter.join();
    EXPECT_TRUE(granted_after_release.load());
  }
}

// A wait for a lock held elsewhere (another process, or another thread of this one) looks at
// the request's cancellation on every pass: cancelled, it ends with "local_data_canceled",
// holds nothing, and the lock is granted as usual once the holder lets go.
TEST(LockFile, AWaitingLockEndsWhenItsRequestIsCancelled) {
  TestTmpDir tmp;
  const std::string path = tmp / "local-data.lock";
  struct Case {
    const char* what;
    bool other_process;
    bool kept_open;
    LockMode wanted;
  };
  const Case cases[] = {{"process, exclusive", true, false, LockMode::Exclusive},
                        {"process, shared", true, false, LockMode::Shared},
                        {"process, kept descriptor", true, true, LockMode::Exclusive},
                        {"thread, exclusive", false, false, LockMode::Exclusive},
                        {"thread, shared", false, false, LockMode::Shared}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kept_open) {  // a descriptor kept from an earlier lock of this process
      auto earlier = lock_file_kept_open(path, LockMode::Exclusive);
      ASSERT_TRUE(earlier && *earlier);
    }
    std::optional<Child> child;
    std::optional<LockFile> held_here;
    if (c.other_process) {
      child.emplace([&](Child& self) {
        auto lock = lock_file(path, LockMode::Exclusive);
        if (!lock || !*lock) ::_exit(1);
        self.send('L');
        if (self.receive() != 'x') ::_exit(1);
      });
      ASSERT_EQ(child->receive(), 'L');
    } else {
      auto lock = lock_file(path, LockMode::Exclusive);
      ASSERT_TRUE(lock && *lock);
      held_here = std::move(**lock);
    }
    auto flag = std::make_shared<cancel::CancellationFlag>();
    std::atomic<bool> ended{false};
    std::string code;
    std::thread waiter([&] {
      cancel::ScopedCurrentCancellation installed(flag);
      auto lock = c.kept_open ? lock_file_kept_open(path, c.wanted) : lock_file(path, c.wanted);
      code = lock ? (*lock ? "granted" : "not acquired") : lock.error().error_code;
      ended = true;
    });
    ::usleep(200'000);
    EXPECT_FALSE(ended.load()) << "the lock is waited for while it is held";
    flag->cancel();
    // A wait that ignored the cancellation ends only when the holder lets go: let go after a
    // while, so that such a fault fails the test instead of hanging it.
    for (int i = 0; i < 200 && !ended.load(); ++i) ::usleep(10'000);
    if (child) child->send('x');
    held_here.reset();
    waiter.join();
    EXPECT_EQ(code, "local_data_canceled");
    auto after = lock_file(path, LockMode::Exclusive);  // nothing of the cancelled wait is held
    EXPECT_TRUE(after && *after);
    close_kept_lock_files();
  }
}

// A kept descriptor is reused only while it is still the file at the path, in a real folder:
// each case below is answered as lock_file answers it, and a lock that is granted excludes a
// lock of the file at the path taken by another process.
TEST(LockFile, AKeptDescriptorLocksOnlyTheFileStillAtThePath) {
  TestTmpDir tmp;
  const std::filesystem::path folder = tmp / "workspace";
  std::filesystem::create_directories(folder);
  const std::string path = folder / "local-data.lock";
  auto excludes_another_process = [&] {
    Child child([&](Child& self) {
      auto other = lock_file(path, LockMode::TryExclusive);
      self.send(other && !*other ? 'B' : 'F');  // busy, as it must be
    });
    return child.receive() == 'B';
  };
  struct Case {
    const char* name;
    std::function<void()> change;  // made between two kept locks
    std::string code;               // empty: granted
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, ""},
      {"file replaced",
       [&] {
         std::filesystem::remove(path);
         test::write_text(path, "");
       },
       ""},
      {"file removed", [&] { std::filesystem::remove(path); }, ""},
      {"file hard linked", [&] { ::link(path.c_str(), (tmp / "second-name").c_str()); },
       "project_database_file_invalid"},
      {"folder swapped for a link to it",
       [&] {
         std::filesystem::rename(folder, tmp / "moved");
         std::filesystem::create_directory_symlink(tmp / "moved", folder);
       },
       "local_data_path_invalid"},
  };
  // Each lock as a run takes it: with no root held, and under the held root of the run (the
  // reuse check then reads the folder and the file in that held folder).
  for (const bool held : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(held ? "under a held root" : "no root held");
    std::optional<file_write::RootWalkScope> root;
    if (held) root.emplace(tmp.path());
    {
      auto first = lock_file_kept_open(path, LockMode::Exclusive);
      ASSERT_TRUE(first && *first) << c.name << " " << code_of(first);
      EXPECT_TRUE(excludes_another_process()) << c.name;
    }
    root.reset();
    c.change();
    if (held) root.emplace(tmp.path());
    {
      auto second = lock_file_kept_open(path, LockMode::Exclusive);
      EXPECT_EQ(second && *second ? "" : code_of(second), c.code) << c.name;
      if (second && *second) {
        EXPECT_TRUE(excludes_another_process()) << c.name;
      }
      auto plain = lock_file(path, LockMode::TryExclusive);
      if (second && *second) {
        EXPECT_TRUE(plain && !*plain) << c.name;  // and this process's own plain lock
      }
    }
    root.reset();
    // Back to a plain file in a real folder for the next case.
    if (std::filesystem::is_symlink(folder)) {
      std::filesystem::remove(folder);
      std::filesystem::rename(tmp / "moved", folder);
    }
    std::filesystem::remove(tmp / "second-name");
    std::filesystem::remove(path);
    close_kept_lock_files();
  }
}

// Closing the kept descriptors closes them all, and a lock held meanwhile is not kept after it.
TEST(LockFile, ClosingKeptDescriptorsLeavesNoneOpen) {
  TestTmpDir tmp;
  const std::string path = tmp / "local-data.lock";
  auto open_descriptors = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
    return n;
  };
  close_kept_lock_files();
  const size_t before = open_descriptors();
  { auto lock = lock_file_kept_open(path, LockMode::Shared); ASSERT_TRUE(lock && *lock); }
  EXPECT_EQ(open_descriptors(), before + 1);  // kept
  {
    auto lock = lock_file_kept_open(path, LockMode::Exclusive);  // takes the kept one
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(open_descriptors(), before + 1);
    close_kept_lock_files();
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace data::command_locks
