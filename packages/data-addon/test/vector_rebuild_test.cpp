// Publishing a rebuilt chunk store killed at every step: the next request on the project's
// vector folder lists either every row of the old generation or every row of the new one.
// Publishing in a loop while another process lists the live store: every listing sees one
// whole generation and no publish fails.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

namespace data {
namespace {

namespace fs = std::filesystem;

std::string q(std::string_view text) { return json::Value(std::string(text)).dump(); }

std::string run(const fs::path&, const std::string& scope, const std::string& command,
                std::optional<std::vector<float>> payload = std::nullopt) {
  // A new Runtime and session per request, so a listing cannot be answered from a session opened
  // before the last publish.
  SessionState session(std::make_shared<Runtime>(1));
  std::optional<std::span<const float>> floats;
  if (payload) floats = std::span<const float>(*payload);
  return execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", floats);
}

// The project file the crash harness looks at.
std::string project_scope(const fs::path& root) {
  return R"({"kind":"project","databasePath":)" + q((root / "project.sqlite").string()) + "}";
}

std::string vectors_scope(const std::string& directory) {
  return R"({"kind":"vectors","directory":)" + q(directory) + R"(,"embedding":{"model":"m","dim":2}})";
}

std::string upsert(const std::vector<std::string>& ids) {
  std::string chunks;
  for (const std::string& id : ids) {
    std::string ref = R"({"kind":"novel.chapter","id":"c"})";
    // The comma goes before every chunk but the first. The std::string operand is what makes this
    // a concatenation, since two plain literals cannot be added.
    chunks += (chunks.empty() ? "" : ",") + std::string(R"({"id":)") + q(id) + R"(,"sourceRef":)" + ref +
              R"(,"chunk":{"id":"k","sourceRef":)" + ref +
              R"(,"ordinal":0,"sourceRange":[0,1,"byte"],"chapterRanges":[["x",null,[0,1,"byte"]]],)"
              R"("contentHash":"sha256:abcdefgh","charLength":1,"byteLength":1,"createdAt":1},"text":"t","vector":[],)"
              R"("embeddingModel":"m","embeddingDim":2,"updatedAt":1})";
  }
  return R"({"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" + chunks + "]}}}";
}

std::string live(const fs::path& root) { return (root / ".fablewick-workspace/indexes/lancedb").string(); }

// Stages generation `ids` for the space (m, 2): prepare, fill through vector requests, release.
bool stage(const fs::path& root, const std::vector<std::string>& ids) {
  const std::string p = project_scope(root);
  json::Value staged = *json::parse(run(
      root, p, R"({"operation":"models","action":{"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":2}}}})"));
  const json::Value* dir = staged.get("value");
  // A refused prepare has no string under "value", so staging stops before any row is written.
  if (!dir || !dir->as_string()) return false;
  // Payload and expected count both follow from `ids`: two ids need 4 floats and must answer
  // "upserted":2.
  if (run(root, vectors_scope(*dir->as_string()), upsert(ids), std::vector<float>(2 * ids.size(), 0.25f)) !=
      R"({"ok":true,"value":{"upserted":)" + std::to_string(ids.size()) + "}}")
    return false;
  return run(root, p, R"({"operation":"models","action":{"operation":"releaseProjectVectorRebuild"}})") ==
         R"({"ok":true,"value":null})";
}

// True only for the exact reply with an empty warnings list, so in both tests a warning is as bad
// as a refusal.
bool publish(const fs::path& root) {
  return run(root, project_scope(root),
             R"({"operation":"models","action":{"operation":"publishProjectVectorRebuild","input":{"embedding":{"model":"m","dim":2}}}})") ==
         R"({"ok":true,"value":{"published":true,"warnings":[]}})";
}

// The ids the project's live store lists, or the failure reply.
std::string listed(const fs::path& root) {
  std::string reply = run(root, vectors_scope(live(root)), R"({"operation":"vector","action":{"operation":"listChunks","input":{}}})");
  json::Value value = *json::parse(reply);
  const json::Value* hits = value.get("value");
  // Handing back the whole reply lets the callers' comparisons fail and print the error itself.
  if (!hits || !hits->as_array()) return reply;
  std::string ids;
  for (const auto& hit : *hits->as_array()) ids += *hit.get("id")->as_string() + " ";
  return ids;
}

// Order matters: the project file is created first, then given its embedding space, and only then
// are rows of that space (m, 2) written to the live folder.
bool seed_project(const fs::path& root) {
  const std::string p = project_scope(root);
  if (run(root, p, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
  if (run(root, p, R"({"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}}})")
          .find(R"("ok":true)") == std::string::npos)
    return false;
  return run(root, vectors_scope(live(root)), upsert({"old-a", "old-b"}), std::vector<float>(4, 0.5f)) ==
         R"({"ok":true,"value":{"upserted":2}})";
}

// The child stages and publishes generation after generation while the parent lists the live
// folder, both until one common deadline.
TEST(VectorRebuildRace, PublishAndListFromTwoProcesses) {
  install_modules();
  testing::TempProject project;
  ASSERT_TRUE(seed_project(project.root));
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(20);
  // Forked after seeding, so the parent's first listing already finds the old generation even if
  // the child has published nothing yet.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The deadline is checked only between rounds. The last publish can therefore end after the
    // parent has stopped listing, and waitpid below covers that time.
    for (int k = 1; Clock::now() < until; ++k) {
      const std::string g = "g" + std::to_string(k);
      // _exit skips destructors and exit handlers, so the child neither destroys its copy of
      // `project` while the parent is using the folder nor flushes the test output a second time.
      // Status 1 is how a failed stage or publish reaches the parent.
      if (!stage(project.root, {g + "-a", g + "-b"}) || !publish(project.root)) ::_exit(1);
    }
    ::_exit(0);
  }
  int listings = 0;
  std::set<std::string> generations;
  while (Clock::now() < until) {
    std::string ids = listed(project.root);
    // One whole generation: "old-a old-b " or "g<k>-a g<k>-b ".
    const size_t dash = ids.find("-a ");
    // An error reply or an empty listing has no "-a " and fails here, with the text printed.
    ASSERT_NE(dash, std::string::npos) << ids;
    const std::string g = ids.substr(0, dash);
    // Rebuilds the full listing from the first id's prefix. "g7-a g7-b " gives g = "g7" and
    // matches; "g7-a g8-b ", a missing row or an extra row does not.
    ASSERT_EQ(ids, g + "-a " + g + "-b ") << ids;
    generations.insert(g);
    ++listings;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a child ended by a signal, so a crash fails the test as well as exit
  // status 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a publish failed";
  // Without this the test would pass even if the loop had never listed anything.
  EXPECT_GT(listings, 0);
  // The number of generations depends on timing, so it is printed and not asserted.
  std::printf("listings: %d, generations seen: %zu\n", listings, generations.size());
}

#ifdef FABLEWICK_FAILPOINTS

TEST(VectorRebuildCrash, PublishKilledAnywhereLeavesOneWholeGeneration) {
  install_modules();
  // Staging belongs to the seed, so the kills fall within the publish alone.
  auto seed = [&](const fs::path& root) { return seed_project(root) && stage(root, {"new-a"}); };
  auto change = [&](const fs::path& root) { return publish(root); };
  auto classify = [&](const fs::path& root) {
    std::string ids = listed(root);
    // 0 stands for the state before the change and 1 for the state after it; any other listing, an
    // error reply included, is a failure.
    if (ids == "old-a old-b ") return 0;
    if (ids == "new-a ") return 1;
    ADD_FAILURE() << ids;
    return -1;
  };
  crash_harness::crash_everywhere(seed, change, classify);
}

#endif  // FABLEWICK_FAILPOINTS

}  // namespace
}  // namespace data
