// The crash harness of the project-level crash tests: a change is run once in a child that
// records the failpoints it passes, then once per recorded hit in a child killed there; the
// next request must find the project entirely old or entirely new, with nothing pending.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "command/execute.h"
#include "json/value.h"
#include "publication/publication_recovery.h"
#include "publication_test_support.h"
#include "session/runtime.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data::crash_harness {

namespace fs = std::filesystem;
using testing::get;
using Tree = std::map<std::string, std::string>;

inline void scan(const fs::path& root, const fs::path& dir, Tree& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), root).string();
    // The times file holds times taken from the clock; its body hash is checked on its own.
    if (rel.starts_with(".fablewick") || rel.starts_with("project.sqlite") || rel.ends_with(".documents.json"))
      continue;
    if (entry.is_directory()) {
      out[rel] = "<dir>";
      scan(root, entry.path(), out);
    } else {
      out[rel] = *get(entry.path());
    }
  }
}

inline Tree tree_of(const fs::path& root) {
  Tree tree;
  scan(root, root, tree);
  return tree;
}

inline std::string scope_of(const fs::path& root) {
  return R"({"kind":"project","databasePath":)" + json::Value((root / "project.sqlite").string()).dump() + "}";
}

inline std::string execute(const fs::path& root, const std::string& command) {
  SessionState session(std::make_shared<Runtime>(1));
  return execute_with_retry(session, R"({"scope":)" + scope_of(root) + R"(,"command":)" + command + "}", std::nullopt);
}

using Step = std::function<bool(const fs::path&)>;

inline std::vector<std::pair<std::string, unsigned>> failpoint_hits(const Step& seed, const Step& change) {
  testing::TempProject project;
  EXPECT_TRUE(seed(project.root));
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    failpoint::set_recording(true);
    (void)change(project.root);
    std::string names;
    for (const auto& name : failpoint::recorded()) names += name + "\n";
    (void)!::write(fds[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  while (ssize_t n = ::read(fds[0], buffer, sizeof buffer)) {
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<std::pair<std::string, unsigned>> hits;
  std::map<std::string, unsigned> seen;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string name = text.substr(start, end - start);
    hits.emplace_back(name, seen[name]++);
    start = end + 1;
  }
  return hits;
}

// Kills `change` at every failpoint hit; after the next request the project must classify as
// old (0) or new (1), never -1, with no publication left pending.
inline void crash_everywhere(const Step& seed, const Step& change, const std::function<int(const fs::path&)>& classify) {
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    ASSERT_EQ(classify(project.root), 0);
    ASSERT_TRUE(change(project.root));
    ASSERT_EQ(classify(project.root), 1);
  }
  auto hits = failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  int crashes = 0;
  for (const auto& [name, occurrence] : hits) {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    pid_t pid = ::fork();
    if (pid == 0) {
      failpoint::arm(name, occurrence);
      ::_exit(change(project.root) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) continue;
    ++crashes;
    EXPECT_EQ(execute(project.root, R"({"operation":"open","createIfMissing":false})"), R"({"ok":true,"value":null})")
        << name << "#" << occurrence;
    EXPECT_NE(classify(project.root), -1) << "killed at " << name << "#" << occurrence;
    EXPECT_TRUE(
        publication::inspect_pending_publications(project.root).value_or(std::vector<std::string>{"?"}).empty())
        << name;
  }
  EXPECT_GT(crashes, 5);
  std::printf("crash points covered: %d\n", crashes);
}

}  // namespace data::crash_harness

#endif  // FABLEWICK_FAILPOINTS
