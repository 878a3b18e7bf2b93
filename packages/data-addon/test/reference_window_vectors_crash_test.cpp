// Kills during the two writes of reference-window vectors: a commit's reindex of the chunk
// table (new windows of an edited chapter upserted, its vanished windows deleted) and the
// finalisation's digest transaction. After every kill the next request must see the stored
// windows, or the recorded digests, all old or all new.
#include <gtest/gtest.h>

#include "execute_reply_support.h"
#include "project_crash_harness.h"
#include "reference_window_vectors_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using namespace testing::replies;
using refvec::Host;
using refvec::kWorkA;

// Every stored window as (id, source, window hash), in id order, read by a fresh session.
std::string stored_windows(const fs::path& root) {
  Host host(root);
  std::string listed = host.run(
      R"({"operation":"listChunks","input":{"filter":{"sourceKinds":["reference.window"]},"limit":10000}})");
  json::Value rows = value_of(listed);
  if (!rows.as_array()) { ADD_FAILURE() << listed; return listed; }
  std::vector<std::string> out;
  for (const auto& hit : *rows.as_array()) {
    const json::Value& metadata = *hit.get("metadata");
    out.push_back(text_member(hit, "id") + " " + metadata.get("sourceRef")->dump() + " " +
                  text_member(*metadata.get("chunk"), "contentHash"));
  }
  std::sort(out.begin(), out.end());
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

std::string recorded_digests(const fs::path& root) {
  return testing::sql_text(root,
                           "SELECT group_concat(chapter_file_name || '=' || coalesce(vector_digest, '-'), ';') FROM "
                           "(SELECT * FROM reference_candidate_chapter_spans ORDER BY chapter_file_name)");
}

// Kills `change` at every failpoint it passes (the named one among them); the next request
// must find `state` exactly as before or as after. The harness's own sweep asks for more
// points than one reindex has.
void sweep(const crash_harness::Step& seed, const crash_harness::Step& change,
           const std::function<std::string(const fs::path&)>& state, const std::string& must_pass) {
  std::string before, after;
  {
    testing::TempProject p;
    ASSERT_TRUE(seed(p.root));
    before = state(p.root);
    ASSERT_TRUE(change(p.root));
    after = state(p.root);
  }
  ASSERT_NE(before, after);
  auto hits = crash_harness::failpoint_hits(seed, change);
  ASSERT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == must_pass; }));
  int crashes = 0;
  for (const auto& hit : hits) {
    testing::TempProject p;
    ASSERT_TRUE(seed(p.root));
    if (!crash_harness::killed_at(hit, [&] { return change(p.root); })) continue;
    ++crashes;
    const std::string where = hit.first + "#" + std::to_string(hit.second);
    crash_harness::expect_recovered(p.root, [&](const fs::path& root) {
      std::string now = state(root);
      return now == before ? 0 : now == after ? 1 : -1;
    }, where);
  }
  EXPECT_EQ(crashes, static_cast<int>(hits.size()));
}

// Both works planned and every window committed.
bool seed_committed(const fs::path& root) {
  Host host(root);
  if (!host.seed_and_open()) return false;
  json::Value plan = value_of(host.run(host.plan_action(host.all_chapters())));
  return code_of(host.commit_plan(plan)).empty();
}

TEST(ReferenceWindowVectorsCrash, CommitOfAnEditedChapter) {
  auto seed = [](const fs::path& root) {
    if (!seed_committed(root)) return false;
    Host host(root);
    host.edit_chapter_tail(1);
    return true;
  };
  // The host plans the edited chapter and commits its new windows and the removal of the
  // windows that no longer exist, in one reindex.
  auto change = [](const fs::path& root) {
    Host host(root);
    json::Value plan = value_of(host.run(host.plan_action(host.chapter_json(kWorkA, 1))));
    std::string deletions;
    for (const auto& s : *plan.get("stale")->as_array())
      if (s.get("replaced")->dump() == "false") deletions += (deletions.empty() ? "" : ",") + q(text_member(s, "id"));
    std::string upsert = host.upsert_of(plan, 0);
    std::string mutation = R"({"deleteChunkIds":[)" + deletions + R"(],)" + upsert.substr(1);
    std::string reply = host.run(host.commit_action(
        "[" + host.condition(kWorkA, 1, Host::plan_hash(plan, 0)) + "]", mutation));
    return code_of(reply).empty() && !deletions.empty();
  };
  sweep(seed, change, stored_windows, "vector_store.merge.commit");
}

TEST(ReferenceWindowVectorsCrash, FinalizationDigests) {
  auto change = [](const fs::path& root) {
    Host host(root);
    json::Value plan = value_of(host.run(host.plan_action(host.all_chapters())));
    return code_of(host.run(host.finalize_action(plan))).empty();
  };
  sweep(seed_committed, change, recorded_digests, "reference_vector_finalize.commit");
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
