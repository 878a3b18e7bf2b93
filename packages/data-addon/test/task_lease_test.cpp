/*
 * Exercises named leases backed by lock files, the counted project-open lease and the shared or
 * exclusive repository hold, both within one process and between two. The cross-process tests run
 * a lambda in a child process and keep it in step with the parent through single-character
 * messages, so a lease is known to be held before the parent probes it. Each test works in its own
 * temporary folder, and the lease folders inside it are mostly left for the acquiring call to
 * create.
 */
#include "locks/task_lease.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "file_write/hash.h"
#include "base/ids.h"
#include "child_process.h"
#include "result_code.h"
#include "test_tmp_dir.h"

namespace data::task_lease {
namespace {

using test::code_of;
using Child = test::ChildProcess;
using test::TestTmpDir;

TEST(TaskLeaseName, KindHyphenDigestPrefix) {
  // The key enters the file name as the first 32 hex digits of its SHA-256, so its own characters
  // never reach the path. A trailing slash on the folder must not change the result, or one lease
  // would have two names.
  const std::string expected = "/w/tmp/task-leases/vector-rebuild-" + sha256_hex("project").substr(0, 32) + ".lock";
  EXPECT_EQ(name("/w/tmp/task-leases", "vector-rebuild", "project"), expected);
  EXPECT_EQ(name("/w/tmp/task-leases/", kVectorRebuild, kProjectKey), expected);
  EXPECT_NE(name("/w", "agent-session", "a"), name("/w", "agent-session", "b"));
}

TEST(TaskLease, AcquireTwiceReleaseOnce) {
  TestTmpDir tmp;
  const std::string folder = tmp / "p/.fablewick-workspace/tmp/task-leases";
  EXPECT_EQ(is_held(folder, kAgentSession, "s1"), false);
  EXPECT_FALSE(std::filesystem::exists(tmp / "p"));  // probing creates nothing

  EXPECT_EQ(try_acquire(folder, kAgentSession, "s1"), true);
  // Taking a lease this process already has succeeds again and is not counted: the single release
  // further down ends all three acquisitions.
  EXPECT_EQ(try_acquire(folder, kAgentSession, "s1"), true);
  EXPECT_EQ(try_acquire(folder.substr(0) + "//", kAgentSession, "s1"), true);  // same key
  EXPECT_EQ(is_held(folder, kAgentSession, "s1"), true);
  const std::string file = name(folder, kAgentSession, "s1");
  // Both the lock file and the folders created on the way to it are open to the owner alone,
  // including the workspace folder two levels above the leases.
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(tmp / "p/.fablewick-workspace"), 0700u);
  {
    auto registry = lock_registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_TRUE(registry->holds(file));
    EXPECT_FALSE(registry->holds(name(folder, kAgentSession, "s2")));
  }

  EXPECT_TRUE(release(folder, kAgentSession, "s1").has_value());
  EXPECT_EQ(is_held(folder, kAgentSession, "s1"), false);
  EXPECT_TRUE(std::filesystem::exists(file));  // releasing never deletes
  // Releasing a lease that was never taken is a success, so cleanup code need not know whether the
  // acquisition happened.
  EXPECT_TRUE(release(folder, kAgentSession, "never-taken").has_value());
  EXPECT_EQ(code_of(try_acquire("relative/leases", kAgentSession, "x")), "local_data_path_invalid");
}

TEST(TaskLease, HeldByAnotherProcess) {
  TestTmpDir tmp;
  const std::string folder = tmp / "leases";
  Child child([&](Child& self) {
    auto got = try_acquire(folder, kVectorRebuild, kProjectKey);
    // A failed or refused acquisition is reported as F, which makes the parent's assertion fail
    // with a clear value. The receive after it keeps the child alive, and with it the lease, until
    // the parent sends q.
    self.send(got.has_value() && *got ? 'H' : 'F');
    self.receive();
  });
  ASSERT_EQ(child.receive(), 'H');
  // A lease held elsewhere is an ordinary false, not an error.
  EXPECT_EQ(try_acquire(folder, kVectorRebuild, kProjectKey), false);
  EXPECT_EQ(is_held(folder, kVectorRebuild, kProjectKey), true);
  child.send('q');
}

TEST(TaskLease, LeaseFileReplacedByALinkIsRefused) {
  TestTmpDir tmp;
  const std::string folder = tmp / "leases";
  std::filesystem::create_directories(folder);
  // The link's target exists, so the refusal below concerns the link itself and not a dangling
  // path.
  test::write_text(tmp / "elsewhere", "");
  ::symlink((tmp / "elsewhere").c_str(), name(folder, kReferenceProfile, "w1").c_str());
  EXPECT_EQ(code_of(try_acquire(folder, kReferenceProfile, "w1")), "project_database_file_invalid");
  EXPECT_EQ(code_of(is_held(folder, kReferenceProfile, "w1")), "project_database_file_invalid");
}

TEST(ProjectOpen, CountedPerProcessAndVisibleToOthers) {
  TestTmpDir tmp;
  const std::string a = tmp / "a/.fablewick-workspace/tmp/task-leases";
  const std::string b = tmp / "b/.fablewick-workspace/tmp/task-leases";
  // Another process, started before this one takes anything, answers whether it sees a
  // project as open.
  Child observer([&](Child& self) {
    // Answers one letter per question and ends on any character other than a or b, such as the x
    // sent last. E keeps a failed probe distinct from a plain no.
    for (;;) {
      const char which = self.receive();
      if (which != 'a' && which != 'b') return;
      auto held = is_held(which == 'a' ? a : b, kProjectOpen, kProjectKey);
      self.send(!held ? 'E' : *held ? 'Y' : 'N');
    }
  });
  auto seen_open = [&](char which) {
    observer.send(which);
    return observer.receive();
  };

  // The returned string is the lease file's name and serves as the handle for release. Two opens
  // of one project give the same handle, so the uses are counted behind it: two after these lines,
  // one after the first release, none after the second.
  const std::string first = acquire_project_open(a).value();
  const std::string second = acquire_project_open(a).value();
  const std::string other = acquire_project_open(b).value();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(first, name(a, kProjectOpen, kProjectKey));
  EXPECT_EQ(seen_open('a'), 'Y');
  release_project_open(first);
  EXPECT_EQ(seen_open('a'), 'Y');  // one use left
  EXPECT_EQ(is_held(a, kProjectOpen, kProjectKey), true);
  release_project_open(second);
  EXPECT_EQ(seen_open('a'), 'N');
  EXPECT_EQ(seen_open('b'), 'Y');
  release_project_open(other);
  release_project_open(other);  // an extra release changes nothing
  EXPECT_EQ(seen_open('b'), 'N');
  EXPECT_EQ(is_held(b, kProjectOpen, kProjectKey), false);
  observer.send('x');
}

TEST(RepositoryHold, ExclusiveWaitsForAnotherProcessesSharedHold) {
  TestTmpDir tmp;
  const std::string folder = tmp / "leases";
  Child child([&](Child& self) {
    // False asks for a shared hold, true for an exclusive one.
    auto id = hold_repository(folder, false);
    if (!id) ::_exit(1);
    self.send('S');
    ::usleep(150'000);
    // The child never releases its hold explicitly; R goes out first and the hold ends with the
    // process.
    self.send('R');
  });
  ASSERT_EQ(child.receive(), 'S');
  auto id = hold_repository(folder, true);
  ASSERT_TRUE(id.has_value()) << code_of(id);
  // R must already be waiting when the exclusive call returns, which proves that the call did not
  // succeed while the child was still holding.
  EXPECT_EQ(child.poll_now(), 'R');
  EXPECT_TRUE(is_canonical_uuid(*id));
  EXPECT_TRUE(release_repository_hold(*id).has_value());
  EXPECT_TRUE(release_repository_hold(*id).has_value());  // unknown now: no error
}

TEST(RepositoryHold, ConflictWithThisProcessesOwnHoldFailsInsteadOfHanging) {
  TestTmpDir tmp;
  const std::string folder = tmp / "leases";
  const std::string shared1 = hold_repository(folder, false).value();
  const std::string shared2 = hold_repository(folder, false).value();
  EXPECT_NE(shared1, shared2);
  // Waiting here could never end, because the holds in the way belong to the waiting process
  // itself; the call therefore fails at once.
  EXPECT_EQ(code_of(hold_repository(folder, true)), "local_data_command_lock_failed");
  ASSERT_TRUE(release_repository_hold(shared1).has_value());
  ASSERT_TRUE(release_repository_hold(shared2).has_value());
  const std::string exclusive = hold_repository(folder, true).value();
  EXPECT_EQ(code_of(hold_repository(folder, false)), "local_data_command_lock_failed");
  // A repository hold is an ordinary lease underneath, visible to is_held under this kind and key.
  EXPECT_EQ(is_held(folder, kAgentCheckpoint, kRepositoryKey), true);
  ASSERT_TRUE(release_repository_hold(exclusive).has_value());
  EXPECT_EQ(is_held(folder, kAgentCheckpoint, kRepositoryKey), false);
}

}  // namespace
}  // namespace data::task_lease
