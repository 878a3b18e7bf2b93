/*
 * Checks the parsers for /proc text on fixed strings, then the functions that read live processes
 * on this process and on a child it forks. The parsers return an empty optional for input they
 * refuse, so one table can hold good and bad cases alike. The live test depends on its order: the
 * child is probed as a zombie first and reaped afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process/process_probe.h"

namespace guard {
namespace {

using namespace std::string_literals;

TEST(ProcessProbe, StatStateParsing) {
  struct Case {
    const char* name;
    std::string stat;
    pid_t pid;
    std::optional<char> state;
  };
  // The state follows the last closing parenthesis, as a process name may contain some itself. In
  // "42 (a) b) (c) R 1 2" the first one would give b, the last one gives R.
  const Case cases[] = {
      {"sleeping", "42 (model-server) S 1 42 42 0", 42, 'S'},
      {"zombie", "42 (x) Z 1 42", 42, 'Z'},
      {"name with blanks and parentheses", "42 (a) b) (c) R 1 2", 42, 'R'},
      {"pid field differs", "43 (x) S 1", 42, std::nullopt},
      {"pid field not a number", "4x (x) S 1", 42, std::nullopt},
      {"no closing parenthesis", "42 (x S 1", 42, std::nullopt},
      {"nothing after the name", "42 (x)", 42, std::nullopt},
      {"empty", "", 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_stat_state(c.stat, c.pid), c.state);
  }
}

TEST(ProcessProbe, ArgumentBlockParsing) {
  using Args = std::vector<std::string>;
  std::string many;
  // The s suffix matters: "a" + '\0' on a plain literal is pointer arithmetic and would add no
  // terminator.
  for (size_t i = 0; i < kMaxArgumentCount; ++i) many += "a"s + '\0';
  struct Case {
    const char* name;
    std::string block;
    std::optional<Args> expected;
  };
  // The s suffix also keeps the text behind the first NUL, where a plain literal would end. A
  // block over the limit is refused whole, not cut to 4096 arguments.
  const Case cases[] = {
      {"program and a pair", "/bin/model-server\0--port\0008080\0"s, Args{"/bin/model-server", "--port", "8080"}},
      {"empty strings kept", "p\0\0x\0"s, Args{"p", "", "x"}},
      {"program name alone", "p\0"s, Args{"p"}},
      {"empty block (kernel thread or zombie)", "", std::nullopt},
      {"last string not ended", "p\0--port"s, std::nullopt},
      {"invalid UTF-8", "p\0\xff\xfe\0"s, std::nullopt},
      {"4096 arguments", many, Args(kMaxArgumentCount, "a")},
      {"4097 arguments", many + "a"s + '\0', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_argument_block(c.block), c.expected);
  }
}

TEST(ProcessProbe, StatusUidParsing) {
  // Four different numbers show which column is taken: the first is real, the second effective.
  const auto uids = parse_status_uids("Name:\tx\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n");
  ASSERT_TRUE(uids);
  EXPECT_EQ(uids->real, 1000u);
  EXPECT_EQ(uids->effective, 1001u);
  EXPECT_FALSE(parse_status_uids("Name:\tx\n"));
  EXPECT_FALSE(parse_status_uids("Uid:\tabc\n"));
  // A real uid alone is not enough, since the effective one is missing.
  EXPECT_FALSE(parse_status_uids("Uid:\t1000\n"));
}

TEST(ProcessProbe, LiveProcesses) {
  EXPECT_EQ(probe_process(getpid()), ProcessState::Alive);
  // Neither 0 nor -1 names a single process, so the answer is Undetermined and not Gone.
  EXPECT_EQ(probe_process(0), ProcessState::Undetermined);
  EXPECT_EQ(probe_process(-1), ProcessState::Undetermined);

  // A child that has exited but is not reaped yet is a zombie: gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the exit handlers and flushing the output buffers it copied
  // from the test.
  if (child == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid stays taken and the next two checks really see
  // the zombie.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // exited, still unreaped
  EXPECT_EQ(probe_process(child), ProcessState::Gone);
  EXPECT_FALSE(read_process_arguments(child)) << "a zombie has an empty argument block";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(probe_process(child), ProcessState::Gone);

  const auto own = read_process_arguments(getpid());
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
  const auto uids = read_process_uids(getpid());
  ASSERT_TRUE(uids);
  // Compared with the caller's own ids, so the test holds under any user.
  EXPECT_EQ(uids->real, getuid());
  EXPECT_EQ(uids->effective, geteuid());
}

}  // namespace
}  // namespace guard
