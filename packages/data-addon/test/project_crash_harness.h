// The crash harness of the project-level crash tests: a change is run once in a child that
// records the failpoints it passes, then once per recorded hit in a child killed there; the
// next request must find the project entirely old or entirely new, with nothing pending.
// The recovery that request runs is itself killed at its own failpoints as well.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "command/execute.h"
#include "crash_shard.h"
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
using Hits = std::vector<std::pair<std::string, unsigned>>;

inline const std::string kOpen = R"({"operation":"open","createIfMissing":false})";
inline const std::string kOpened = R"({"ok":true,"value":null})";

inline Hits hits_of(const std::vector<std::string>& names) {
  Hits hits;
  std::map<std::string, unsigned> seen;
  for (const auto& name : names) hits.emplace_back(name, seen[name]++);
  return hits;
}

// The failpoint hits of `body`, run with recording on in a child process.
inline Hits recorded_in_child(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    failpoint::set_recording(true);
    body();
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
  std::vector<std::string> names;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return hits_of(names);
}

inline Hits failpoint_hits(const Step& seed, const Step& change) {
  testing::TempProject project;
  EXPECT_TRUE(seed(project.root));
  return recorded_in_child([&] { (void)change(project.root); });
}

// Runs `body` in a child armed at `hit`; true when the child was killed there. A child that
// finishes without reaching the point is not killed; one that dies of another signal broke
// something on its way (a publication's invariant check aborts) and fails the test.
inline bool killed_at(const std::pair<std::string, unsigned>& hit, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    failpoint::arm(hit.first, hit.second);
    ::_exit(body() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
    ADD_FAILURE() << "the child armed at " << hit.first << "#" << hit.second << " died of signal " << WTERMSIG(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// After a kill (and whatever recovery ran meanwhile) the next open must succeed and find the
// project old or new with no publication pending. Returns the failpoint hits of that open.
inline Hits expect_recovered(const fs::path& root, const std::function<int(const fs::path&)>& classify,
                             const std::string& where) {
  failpoint::set_recording(true);
  std::string opened = execute(root, kOpen);
  Hits hits = hits_of(failpoint::recorded());
  failpoint::set_recording(false);
  EXPECT_EQ(opened, kOpened) << where;
  EXPECT_NE(classify(root), -1) << "killed at " << where;
  EXPECT_TRUE(publication::inspect_pending_publications(root).value_or(std::vector<std::string>{"?"}).empty())
      << where;
  return hits;
}

// Kills `change` at every failpoint hit; after the next request the project must classify as
// old (0) or new (1), never -1, with no publication left pending. The recovery that the next
// open runs is killed too, at its own failpoint hits, on the same crash made again (journals
// record folder identities, so a copy of the crashed project would not do); a final clean
// open must then still find the project old or new. Killing recovery at every point after
// every crash would take thousands of children, so that sweep is sampled, always the same
// way: it follows the first hit of each failpoint of the change (later hits of a point mostly
// leave states an earlier sweep started from), only when recovery passes a sequence of
// failpoints that no earlier sweep of this run passed (the same path over the same kind of
// leftovers), and kills recovery at the first hit of each of its failpoints except the two
// journal-append points whose disk state is that of the neighbouring step. Set
// FABLEWICK_CRASH_FULL=1 to sweep after every hit and kill recovery at every one of its hits.
// `min_crashes` guards against a sweep that kills nothing: a change made of a single rename has
// only a few points to kill at. Under FABLEWICK_CRASH_SHARD a run kills its share of the hits
// (and asks for its share of `min_crashes`), plus the first hit of each failpoint, whose
// recovery paths the sampling needs: the shards together sweep what one run would.
inline void crash_everywhere(const Step& seed, const Step& change, const std::function<int(const fs::path&)>& classify,
                             int min_crashes = 6) {
  {
    testing::TempProject project;
    ASSERT_TRUE(seed(project.root));
    ASSERT_EQ(classify(project.root), 0);
    ASSERT_TRUE(change(project.root));
    ASSERT_EQ(classify(project.root), 1);
  }
  auto hits = failpoint_hits(seed, change);
  ASSERT_FALSE(hits.empty());
  static const std::set<std::string> kSameStateAsAnother = {"journal.append.before_write",
                                                            "journal.append.after_flush"};
  const bool every_hit = std::getenv("FABLEWICK_CRASH_FULL") != nullptr;
  const CrashShard shard = crash_shard();
  int crashes = 0, recovery_crashes = 0, sweeps = 0;
  std::set<Hits> swept_paths;
  for (size_t k = 0; k < hits.size(); ++k) {
    const auto& hit = hits[k];
    const bool ours = shard.takes(k);
    // Another shard's first hit of a failpoint is killed here too (not counted): the recovery
    // path it takes decides whether a later hit's path is new, so every shard samples its
    // sweeps exactly as one whole run would.
    if (!ours && (every_hit || hit.second != 0)) continue;
    const std::string where = hit.first + "#" + std::to_string(hit.second);
    Hits recovery_hits;
    {
      testing::TempProject project;
      ASSERT_TRUE(seed(project.root));
      if (!killed_at(hit, [&] { return change(project.root); })) continue;
      if (ours) ++crashes;
      recovery_hits = expect_recovered(project.root, classify, where);
    }
    bool sweep = every_hit || (hit.second == 0 && swept_paths.insert(recovery_hits).second);
    if (!ours || !sweep || recovery_hits.empty()) continue;
    ++sweeps;
    for (const auto& recovery_hit : recovery_hits) {
      if (!every_hit && (recovery_hit.second != 0 || kSameStateAsAnother.contains(recovery_hit.first))) continue;
      const std::string twice =
          where + " then recovery killed at " + recovery_hit.first + "#" + std::to_string(recovery_hit.second);
      testing::TempProject again;
      ASSERT_TRUE(seed(again.root));
      if (!killed_at(hit, [&] { return change(again.root); })) continue;
      if (!killed_at(recovery_hit, [&] { return execute(again.root, kOpen) == kOpened; })) continue;
      ++recovery_crashes;
      expect_recovered(again.root, classify, twice);
    }
  }
  // The hits below min_crashes that fall to this shard (all of them when unsharded).
  EXPECT_GE(crashes, static_cast<int>(shard.share_of(static_cast<size_t>(std::max(min_crashes, 0)))));
  std::printf("crash points covered: %d; recovery killed %d times in %d sweeps (shard %u/%u)\n", crashes,
              recovery_crashes, sweeps, shard.index, shard.count);
}

// The sweep for a change whose files someone edits between a kill and the next open (a sync
// client, or an editor used while the app was down): the change is killed at each of `hits`;
// each file `edited` names in the killed project is then edited from outside in turn
// (`crash_and_edit` rebuilds the killed project and makes that edit), and after the next open
// `check` must hold. A recovery that finishes the change forward is itself killed at each of its
// steps, once per path it takes, and the open after it must still satisfy `check`.
struct EditSweep {
  int edited_runs = 0;
  int recovery_kills = 0;
};
using CrashAndEdit =
    std::function<bool(const fs::path&, const std::pair<std::string, unsigned>&, const std::string&)>;
inline void crash_then_edit_everywhere(
    const Hits& hits, const Step& seed, const Step& change,
    const std::function<std::vector<std::string>(const fs::path&)>& edited, const CrashAndEdit& crash_and_edit,
    const std::function<void(const fs::path&, const std::string& name, const std::string& where)>& check,
    EditSweep& swept) {
  const CrashShard shard = crash_shard();
  std::set<Hits> swept_paths;
  for (size_t k = 0; k < hits.size(); ++k) {
    if (!shard.takes(k)) continue;
    const auto& hit = hits[k];
    std::vector<std::string> names;
    {
      testing::TempProject probe;
      ASSERT_TRUE(seed(probe.root));
      if (!killed_at(hit, [&] { return change(probe.root); })) continue;
      names = edited(probe.root);
    }
    for (const std::string& name : names) {
      const std::string where = hit.first + "#" + std::to_string(hit.second) + ", then " + name + " edited";
      Hits recovery_hits;
      {
        testing::TempProject project;
        ASSERT_TRUE(crash_and_edit(project.root, hit, name)) << where;
        ++swept.edited_runs;
        failpoint::set_recording(true);
        EXPECT_EQ(execute(project.root, kOpen), kOpened) << where;
        recovery_hits = hits_of(failpoint::recorded());
        failpoint::set_recording(false);
        check(project.root, name, where);
      }
      const bool forward = std::find(recovery_hits.begin(), recovery_hits.end(),
                                     std::make_pair(std::string("recovery.forward.before_commit"), 0u)) !=
                           recovery_hits.end();
      if (!forward || !swept_paths.insert(recovery_hits).second) continue;
      for (const auto& recovery_hit : recovery_hits) {
        if (recovery_hit.second != 0) continue;
        const std::string twice = where + ", then recovery killed at " + recovery_hit.first;
        testing::TempProject project;
        ASSERT_TRUE(crash_and_edit(project.root, hit, name)) << twice;
        if (!killed_at(recovery_hit, [&] { return execute(project.root, kOpen) == kOpened; })) continue;
        ++swept.recovery_kills;
        check(project.root, name, twice);
      }
    }
  }
}

// The sweep for a change whose old and new projects differ in a text `state` gives of them:
// after every kill the project must read as exactly the state before or the state after.
inline void crash_between_states(const Step& seed, const Step& change,
                                 const std::function<std::string(const fs::path&)>& state, int min_crashes = 6) {
  std::string before, after;
  {
    testing::TempProject p;
    ASSERT_TRUE(seed(p.root));
    before = state(p.root);
    ASSERT_TRUE(change(p.root));
    after = state(p.root);
  }
  ASSERT_NE(before, after);
  crash_everywhere(seed, change, [&](const fs::path& root) {
    std::string now = state(root);
    return now == before ? 0 : now == after ? 1 : -1;
  }, min_crashes);
}

}  // namespace data::crash_harness

#endif  // FABLEWICK_FAILPOINTS
