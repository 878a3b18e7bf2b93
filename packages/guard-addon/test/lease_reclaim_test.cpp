#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "guard_test_support.h"
#include "lease/lease.h"

namespace {

// Children of this test re-run this binary with GUARD_TEST_SLEEPER set and simply wait
// here, before GoogleTest starts, with whatever argument list the test gave them. They die
// with the test (PDEATHSIG) and after two minutes at the latest.
const bool kSleeperMode = [] {
  if (std::getenv("GUARD_TEST_SLEEPER") == nullptr) return false;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(120);
  for (;;) pause();
}();

}  // namespace

namespace guard {
namespace {

using testing::kOwnerToken;
using testing::kSidecarToken;
using testing::TempDir;

// A sleeper child with argv exactly `argv`; run_as switches user first (root only).
class Child {
 public:
  explicit Child(std::vector<std::string> argv, uid_t run_as = static_cast<uid_t>(-1)) : argv_(std::move(argv)) {
    // Everything the child needs is built before fork: it only switches user and execs.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    char env0[] = "GUARD_TEST_SLEEPER=1";
    char* env[] = {env0, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      if (run_as != static_cast<uid_t>(-1) && (setgid(run_as) != 0 || setuid(run_as) != 0)) _exit(3);
      execve("/proc/self/exe", args.data(), env);
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Bounded wait until the exec has happened (the argument list is ours).
  bool wait_started() const {
    for (int i = 0; i < 500; ++i) {
      if (read_process_arguments(pid_) == argv_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Whether nothing killed the child before: ends it with SIGTERM and reaps it. A SIGKILL
  // sent earlier has already fixed the exit signal, even if the child had not died yet.
  bool was_left_alone() {
    kill(pid_, SIGTERM);
    return reap() == SIGTERM;
  }
  // Reaps the child; the signal that ended it, or 0.
  int reap() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string sidecar_json(pid_t pid, const std::string& token, const std::string& arguments) {
  return "{\"pid\":" + std::to_string(pid) + ",\"token\":\"" + token +
         "\",\"credentialPath\":null,\"commandArguments\":" + arguments + "}";
}

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    binding_ = Binding{dir_.path() + "/" + testing::lease_name(owner_), owner_, kOwnerToken};
  }
  std::string lease_json(const std::vector<std::string>& sidecars) const {
    std::string json = "{\"pid\":" + std::to_string(owner_) + ",\"token\":\"" + kOwnerToken + "\",\"sidecars\":[";
    for (size_t i = 0; i < sidecars.size(); ++i) json += (i ? "," : "") + sidecars[i];
    return json + "]}";
  }
  void write_lease(const std::vector<std::string>& sidecars, mode_t mode = 0600) {
    dir_.write(testing::lease_name(owner_), lease_json(sidecars), mode);
  }
  // Bounded: a killed process may take a moment to become a zombie.
  bool reclaim_until_done(ProcessOps& ops = system_process_ops()) {
    for (int i = 0; i < 500; ++i) {
      if (reclaim_sidecars(binding_, ops)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  pid_t owner_ = getppid();
  Binding binding_;
};

TEST_F(LeaseTest, SizeLimitAndBindingMatch) {
  const std::string body = lease_json({});
  dir_.write(testing::lease_name(owner_), body + std::string(kMaxLeaseBytes - body.size(), ' '));
  EXPECT_TRUE(read_lease(binding_)) << "exactly 4 MiB is read";
  dir_.write(testing::lease_name(owner_), body + std::string(kMaxLeaseBytes - body.size() + 1, ' '));
  EXPECT_FALSE(read_lease(binding_)) << "one byte more is refused";

  Binding other_pid = binding_;
  other_pid.pid += 1;
  Binding other_token = binding_;
  other_token.token = kSidecarToken;
  write_lease({});
  EXPECT_TRUE(read_lease(binding_));
  EXPECT_FALSE(read_lease(other_pid));
  EXPECT_FALSE(read_lease(other_token));
}

TEST_F(LeaseTest, FileIsOnlyTrustedWhenNoOtherUserCanHaveWrittenIt) {
  // Group write is what a host with umask 002 gives its lease; write by others is not.
  const struct {
    mode_t mode;
    bool accepted;
  } modes[] = {{0600, true}, {0640, true}, {0660, true}, {0664, true}, {0620, true},
               {0444, true}, {0602, false}, {0666, false}, {0622, false}, {0646, false}};
  for (const auto& c : modes) {
    write_lease({}, c.mode);
    EXPECT_EQ(read_lease(binding_).has_value(), c.accepted) << std::oct << c.mode;
    struct stat st {};
    ASSERT_EQ(stat(binding_.path.c_str(), &st), 0);
    EXPECT_EQ(lease_file_trusted(st, geteuid()), c.accepted) << std::oct << c.mode;
    // The same file seen by another user: its owner is not that user.
    EXPECT_FALSE(lease_file_trusted(st, geteuid() + 1)) << std::oct << c.mode;
  }

  // A symbolic link at the path is refused even when it points at a good lease.
  const std::string real = dir_.write("real.json", lease_json({}));
  ASSERT_EQ(unlink(binding_.path.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), binding_.path.c_str()), 0);
  EXPECT_FALSE(read_lease(binding_));

  // A FIFO neither hangs the reader nor passes.
  ASSERT_EQ(unlink(binding_.path.c_str()), 0);
  ASSERT_EQ(mkfifo(binding_.path.c_str(), 0600), 0);
  EXPECT_FALSE(read_lease(binding_));
  ASSERT_EQ(unlink(binding_.path.c_str()), 0);
  EXPECT_FALSE(read_lease(binding_)) << "missing";

  if (geteuid() == 0) {
    for (const mode_t mode : {0600, 0664}) {
      write_lease({}, mode);
      ASSERT_EQ(chown(binding_.path.c_str(), 65534, 65534), 0);
      EXPECT_FALSE(read_lease(binding_)) << "owned by another user, " << std::oct << mode;
    }
  }
}

TEST_F(LeaseTest, SidecarRules) {
  const std::string args = R"([{"flag":"--port","value":"8080"}])";
  const auto with_args = [&](const std::string& a) { return sidecar_json(7, kSidecarToken, a); };
  const auto arg = [](const std::string& flag, const std::string& value) {
    return "[{\"flag\":\"" + flag + "\",\"value\":\"" + value + "\"}]";
  };
  const std::string four = R"([{"flag":"--a","value":"1"},{"flag":"--b","value":"2"},{"flag":"--c","value":"3"},{"flag":"--d","value":"4"}])";
  const std::string five = four.substr(0, four.size() - 1) + R"(,{"flag":"--e","value":"5"}])";
  struct Case {
    const char* name;
    std::string sidecar;
    bool ok;
  };
  const Case cases[] = {
      {"good", with_args(args), true},
      {"pid 0", sidecar_json(0, kSidecarToken, args), false},
      {"token no UUID", sidecar_json(7, "abc", args), false},
      {"empty credential path",
       "{\"pid\":7,\"token\":\"" + std::string(kSidecarToken) + "\",\"credentialPath\":\"\",\"commandArguments\":" + args + "}", false},
      {"relative credential path",
       "{\"pid\":7,\"token\":\"" + std::string(kSidecarToken) + "\",\"credentialPath\":\"k\",\"commandArguments\":" + args + "}", true},
      {"credential path of 4001 units",
       "{\"pid\":7,\"token\":\"" + std::string(kSidecarToken) + "\",\"credentialPath\":\"" + std::string(4001, 'k') +
           "\",\"commandArguments\":" + args + "}", false},
      {"no arguments", with_args("[]"), false},
      {"four arguments", with_args(four), true},
      {"five arguments", with_args(five), false},
      {"flag --x", with_args(arg("--x", "1")), true},
      {"flag --model-path2", with_args(arg("--model-path2", "1")), true},
      {"flag -p", with_args(arg("-p", "1")), false},
      {"flag --", with_args(arg("--", "1")), false},
      {"flag --Port", with_args(arg("--Port", "1")), false},
      {"flag --1x", with_args(arg("--1x", "1")), false},
      {"flag --a_b", with_args(arg("--a_b", "1")), false},
      {"empty value", with_args(arg("--port", "")), false},
      {"value of 4000 units", with_args(arg("--port", std::string(4000, 'v'))), true},
      {"value of 4001 units", with_args(arg("--port", std::string(4001, 'v'))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad sidecar behind a good one spoils the whole lease.
    write_lease({with_args(args), c.sidecar});
    EXPECT_EQ(read_lease(binding_).has_value(), c.ok);
  }
}

TEST_F(LeaseTest, ReclaimKillsAListedProcessWhoseArgumentsMatchAsAdjacentPairs) {
  Child child({"model-server", "--model", "m", "--port", "8080"});
  ASSERT_TRUE(child.wait_started());
  write_lease({sidecar_json(child.pid(), kSidecarToken, R"([{"flag":"--port","value":"8080"},{"flag":"--model","value":"m"}])")});
  EXPECT_TRUE(reclaim_until_done());
  EXPECT_EQ(child.reap(), SIGKILL);
}

TEST_F(LeaseTest, ReclaimLeavesProcessesThatAreNotTheListedModelServer) {
  // The pair only as one joined text, a missing value, pairs in the wrong order: another
  // program under a reused pid. Not killed, and the pass still counts them as gone.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"joined flag=value", {"model-server", "--port=8080"}},
      {"value before flag", {"model-server", "8080", "--port"}},
      {"other value", {"model-server", "--port", "8081"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.argv);
    ASSERT_TRUE(child.wait_started());
    write_lease({sidecar_json(child.pid(), kSidecarToken, R"([{"flag":"--port","value":"8080"}])")});
    EXPECT_TRUE(reclaim_sidecars(binding_));
    EXPECT_TRUE(child.was_left_alone());
  }
}

TEST_F(LeaseTest, ReclaimKillsNothingWhenTheLeaseChangedBeforeTheKill) {
  Child child({"model-server", "--port", "8080"});
  ASSERT_TRUE(child.wait_started());
  const std::string args = R"([{"flag":"--port","value":"8080"}])";
  write_lease({sidecar_json(child.pid(), kSidecarToken, args)});

  // The host rewrites the lease (same pid, new token) right after the arguments were read.
  struct RewritingOps : ProcessOps {
    std::function<void()> rewrite;
    std::optional<std::vector<std::string>> arguments(pid_t pid) override {
      auto argv = ProcessOps::arguments(pid);
      rewrite();
      return argv;
    }
  } ops;
  ops.rewrite = [&] { write_lease({sidecar_json(child.pid(), "{" + std::string(kSidecarToken) + "}", args)}); };
  EXPECT_FALSE(reclaim_sidecars(binding_, ops));

  // A rewrite that drops the sidecar entirely also kills nothing.
  ops.rewrite = [&] { write_lease({}); };
  write_lease({sidecar_json(child.pid(), kSidecarToken, args)});
  EXPECT_FALSE(reclaim_sidecars(binding_, ops));
  EXPECT_TRUE(child.was_left_alone());
}

TEST_F(LeaseTest, ReclaimNeverTouchesThisProcessItsParentOrTheOwner) {
  const std::string args = R"([{"flag":"--port","value":"8080"}])";
  for (const pid_t pid : {getpid(), getppid()}) {
    write_lease({sidecar_json(pid, kSidecarToken, args)});
    EXPECT_FALSE(reclaim_sidecars(binding_)) << pid;
  }
  EXPECT_EQ(probe_process(getppid()), ProcessState::Alive);

  // Once the owner has gone this process is adopted: its new parent is spared as well,
  // even when it looks like a listed model server.
  Child adopter({"model-server", "--port", "8080"});
  ASSERT_TRUE(adopter.wait_started());
  struct AdoptedOps : ProcessOps {
    pid_t parent = 0;
    pid_t parent_pid() override { return parent; }
  } ops;
  ops.parent = adopter.pid();
  write_lease({sidecar_json(adopter.pid(), kSidecarToken, args)});
  EXPECT_FALSE(reclaim_sidecars(binding_, ops));
  EXPECT_TRUE(adopter.was_left_alone());
}

TEST_F(LeaseTest, ReclaimOutcomesWithoutKilling) {
  write_lease({});
  EXPECT_TRUE(reclaim_sidecars(binding_)) << "no sidecars";

  // A listed process that no longer exists counts as gone.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  write_lease({sidecar_json(gone, kSidecarToken, R"([{"flag":"--port","value":"1"}])")});
  EXPECT_TRUE(reclaim_sidecars(binding_));

  ASSERT_EQ(unlink(binding_.path.c_str()), 0);
  EXPECT_FALSE(reclaim_sidecars(binding_)) << "unreadable lease";
}

TEST_F(LeaseTest, ReclaimLeavesAnotherUsersProcessAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  Child child({"model-server", "--port", "8080"}, 65534);
  ASSERT_TRUE(child.wait_started());
  write_lease({sidecar_json(child.pid(), kSidecarToken, R"([{"flag":"--port","value":"8080"}])")});
  EXPECT_TRUE(reclaim_sidecars(binding_));
  EXPECT_TRUE(child.was_left_alone());
}

}  // namespace
}  // namespace guard
