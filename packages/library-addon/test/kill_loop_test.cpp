// A child saving, replacing and deleting one tool over and over is killed (SIGKILL) again
// and again: at each named step of the change in turn, and at varied moments in between.
// After every kill the next call, a read, must recover the library by itself and find the
// whole old or the whole new package, never a mix and never a blocked library.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <random>

#include "failpoints/failpoint.h"
#include "support.h"

namespace library::test {
namespace {

constexpr int kKills = 120;

// The steps a tool save or delete passes, in order.
constexpr const char* kPoints[] = {"transaction.staged", "transaction.journal_temp_written", "transaction.journaled",
                                   "transaction.moved_aside", "transaction.published"};

class KillLoopTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = path("lib");
  }

  Value read_request() const { return obj({{"root", root_}, {"operation", "read"}}); }

  // One round of the child: create the tool when it is missing, else replace it (two
  // rounds in three) or delete it. Both files carry the round's number.
  void child_round(unsigned round) const {
    const Value listed = tool(read_request());
    const auto* tools = value_of(listed).get("tools");
    if (!tools || !tools->is_array()) ::_exit(3);
    const Value* current = tools->as_array()->empty() ? nullptr : &(*tools->as_array())[0];
    const std::string n = std::to_string(round);
    fw::json::Object input;
    if (current) {
      input.insert("id", *current->get("id"));
      input.insert("expectedHash", *current->get("contentHash"));
    }
    std::string operation = "save";
    if (current && round % 3 == 2) {
      operation = "delete";
    } else {
      fw::json::Array files;
      files.push_back(obj({{"path", "SKILL.md"}, {"content", skill_md("loop-tool", "d", "Version " + n + "\n")}}));
      files.push_back(obj({{"path", "refs/version.md"}, {"content", n}}));
      input.insert("files", Value(std::move(files)));
    }
    (void)tool(obj({{"root", root_}, {"operation", operation}, {"input", Value(std::move(input))}}));
  }

  [[noreturn]] void run_child(const char* point, unsigned seed) const {
    if (point) failpoint::arm(point);
    for (unsigned round = seed;; ++round) child_round(round);
  }

  // Waits for the child; kills it first when it is still running after `wait_ms`.
  static int reap(pid_t pid, int wait_ms) {
    int status = 0;
    for (int waited = 0; waited < wait_ms; ++waited) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      const timespec ms{0, 1000000};
      ::nanosleep(&ms, nullptr);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
  }

  // What the next call finds: an unblocked library with no change left over, and either
  // no tool or one whose two files come from the same round.
  void expect_recovered(int kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const Value reply = tool(read_request());
    ASSERT_EQ(code_of(reply), "ok");
    ASSERT_FALSE(exists("lib/.transaction"));
    const auto& tools = *value_of(reply).get("tools")->as_array();
    ASSERT_LE(tools.size(), 1u);
    if (tools.empty()) {
      EXPECT_FALSE(exists("lib/loop-tool"));
      return;
    }
    const std::string n = read("lib/loop-tool/refs/version.md");
    EXPECT_NE(read("lib/loop-tool/SKILL.md").find("Version " + n + "\n"), std::string::npos) << "a mix of two rounds";
  }

  std::string root_;
};

TEST_F(KillLoopTest, SavesKilledAtAnyMomentAlwaysRecover) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int> delay_us(0, 40000);
  int at_points = 0;
  int timed = 0;
  int left_at_points = 0;  // kills that left an unfinished change for the next call
  int left_timed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // One kill in three at a named step (every step in turn), the others at a random moment.
    const char* point = nullptr;
#ifdef FABLEWICK_FAILPOINTS
    if (kill % 3 == 0) point = kPoints[(kill / 3) % std::size(kPoints)];
#endif
    const int delay = delay_us(random);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_child(point, static_cast<unsigned>(kill) * 1000);
    int status = 0;
    if (point) {
      status = reap(pid, 30000);
    } else {
      const timespec pause{0, delay * 1000L};
      ::nanosleep(&pause, nullptr);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
    (point ? at_points : timed) += 1;
    if (exists("lib/.transaction")) (point ? left_at_points : left_timed) += 1;
    expect_recovered(kill);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(at_points + timed, kKills);
  // Every kill at a step leaves a change behind; how many timed ones do depends on the machine.
  EXPECT_EQ(left_at_points, at_points);
  std::printf("%d kills at steps, %d timed (%d of them mid-change)\n", at_points, timed, left_timed);
}

}  // namespace
}  // namespace library::test
