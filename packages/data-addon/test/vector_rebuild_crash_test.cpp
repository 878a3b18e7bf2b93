// Publishing a rebuilt chunk store killed at every step: the next request on the project's
// vector folder lists either every row of the old generation or every row of the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;

// Goes through json::Value so that quotes and backslashes in a path are escaped; the result
// already carries its own surrounding quotes.
std::string q(std::string_view text) { return json::Value(std::string(text)).dump(); }

// Wraps scope and command, both ready-made JSON, into one request and returns the raw reply. Each
// call makes a new session on a new Runtime, so no session carries over from one step to the next.
std::string run(const fs::path&, const std::string& scope, const std::string& command,
                std::optional<std::vector<float>> payload = std::nullopt) {
  SessionState session(std::make_shared<Runtime>(1));
  std::optional<std::span<const float>> floats;
  // The span only borrows the floats. `payload` is a by-value parameter and lives until the
  // request has returned.
  if (payload) floats = std::span<const float>(*payload);
  return execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", floats);
}

std::string vectors_scope(const std::string& directory) {
  return R"({"kind":"vectors","directory":)" + q(directory) + R"(,"embedding":{"model":"m","dim":2}})";
}

// Each chunk's "vector" stays empty because the numbers travel beside the JSON as the float
// payload, two per id for dimension 2.
std::string upsert(const std::vector<std::string>& ids) {
  std::string chunks;
  for (const std::string& id : ids) {
    std::string ref = R"({"kind":"novel.chapter","id":"c"})";
    chunks += (chunks.empty() ? "" : ",") + std::string(R"({"id":)") + q(id) + R"(,"sourceRef":)" + ref +
              R"(,"chunk":{"id":"k","sourceRef":)" + ref +
              R"(,"ordinal":0,"sourceRange":[0,1,"byte"],"chapterRanges":[["x",null,[0,1,"byte"]]],)"
              R"("contentHash":"sha256:abcdefgh","charLength":1,"byteLength":1,"createdAt":1},"text":"t","vector":[],)"
              R"("embeddingModel":"m","embeddingDim":2,"updatedAt":1})";
  }
  return R"({"operation":"vector","action":{"operation":"upsertChunks","input":{"chunks":[)" + chunks + "]}}}";
}

TEST(VectorRebuildCrash, PublishKilledAnywhereLeavesOneWholeGeneration) {
  install_modules();
  auto live = [](const fs::path& root) { return (root / ".fablewick-workspace/indexes/lancedb").string(); };
  // Leaves two generations on disk, the live one and a staged one, so that publishing is the only
  // step left to kill. Stops with false at the first reply that is not as expected.
  auto seed = [&](const fs::path& root) {
    const std::string p = crash_harness::scope_of(root);
    if (run(root, p, R"({"operation":"open","createIfMissing":true})") != R"({"ok":true,"value":null})") return false;
    if (run(root, p, R"({"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}}})")
            .find(R"("ok":true)") == std::string::npos)
      return false;
    if (run(root, vectors_scope(live(root)), upsert({"old-a", "old-b"}), std::vector<float>(4, 0.5f)) !=
        R"({"ok":true,"value":{"upserted":2}})")
      return false;
    json::Value staged = *json::parse(run(
        root, p, R"({"operation":"models","action":{"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":2}}}})"));
    const json::Value* dir = staged.get("value");
    if (!dir || !dir->as_string()) return false;
    // The staged store is filled by the same vector request as the live one; only the directory in
    // the scope differs.
    if (run(root, vectors_scope(*dir->as_string()), upsert({"new-a"}), std::vector<float>(2, 0.25f)) !=
        R"({"ok":true,"value":{"upserted":1}})")
      return false;
    return run(root, p, R"({"operation":"models","action":{"operation":"releaseProjectVectorRebuild"}})") ==
           R"({"ok":true,"value":null})";
  };
  // Compares the whole reply, so a publish that succeeds but returns a warning counts as failed.
  auto publish = [&](const fs::path& root) {
    return run(root, crash_harness::scope_of(root),
               R"({"operation":"models","action":{"operation":"publishProjectVectorRebuild","input":{"embedding":{"model":"m","dim":2}}}})") ==
           R"({"ok":true,"value":{"published":true,"warnings":[]}})";
  };
  // Returns 0 for the old generation and 1 for the new. The two share no id and differ in size, so
  // a mixture such as "old-a new-a " matches neither and is recorded as a failure.
  auto classify = [&](const fs::path& root) {
    json::Value listed = *json::parse(run(root, vectors_scope(live(root)), R"({"operation":"vector","action":{"operation":"listChunks","input":{}}})"));
    std::string ids;
    // A refused request or an empty listing leaves `ids` empty, which also ends in the failure
    // branch.
    if (const json::Value* value = listed.get("value"); value && value->as_array()) {
      for (const auto& hit : *value->as_array()) ids += *hit.get("id")->as_string() + " ";
    }
    if (ids == "old-a old-b ") return 0;
    if (ids == "new-a ") return 1;
    ADD_FAILURE() << listed.dump();
    return -1;
  };
  crash_harness::crash_everywhere(seed, publish, classify);
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
