// Chapter sync through the whole request path on a scanned project with the project's chunk
// store: plans, commits, sync all and coverage, with their refusals; and the pieces whose
// faults the store cannot show (reuse of stored vectors, unusable embeddings, offsets).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/failpoint.h"
#include "json/reader.h"
#include "chapter_sync_support.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"
#include "project/chapter_chunks.h"
#include "project/chapter_sync.h"
#include "session/vector_context.h"
#include "test_tmp_dir.h"
#include "vector/vector_executor.h"
#include "vector/vector_scope.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using chapter_sync_test::Novel;
using chapter_sync_test::paragraphs;
using chapter_sync_test::json_text;
using test::parse_json;

class ChapterSync : public ::testing::Test {
 protected:
  void SetUp() override {
    install_modules();
    novel_.root = tmp_.path();
    novel_.put("chapters/a.md", chapter_sync_test::chapter_text("a", paragraphs("a", 17)));
    novel_.put("chapters/b.md", chapter_sync_test::chapter_text("b", paragraphs("b", 2)));
    novel_.put("chapters/c.md", chapter_sync_test::chapter_text("c", paragraphs("c", 1)));
    ASSERT_TRUE(novel_.open());
    ASSERT_TRUE(novel_.scan());
    ASSERT_TRUE(novel_.record_model());
  }
  void TearDown() override { failpoint::disarm(); }

  // Plans and commits the chapter with every chunk embedded; answers the commit's reply.
  std::string sync(const std::string& chapter) {
    json::Value plan = parse_json(novel_.plan(chapter));
    const int chunks = static_cast<int>(*plan.get("chunks")->as_u64());
    return novel_.commit(chapter, *plan.get("sourceHash")->as_string(), Novel::items_for(chunks));
  }
  static std::string batch_sizes(const json::Value& plan) {
    std::string out;
    for (const json::Value& batch : *plan.get("batches")->as_array())
      out += (out.empty() ? "" : ",") + std::to_string(batch.as_array()->size());
    return out;
  }
  ProjectContext& context() { return *novel_.session->project_contexts.begin()->second; }
  void sql(const std::string& text) { ASSERT_TRUE(context().connection.exec(text).has_value()) << text; }

  test::TestTmpDir tmp_;
  Novel novel_;
};

TEST_F(ChapterSync, PlanWithoutContextWritesChunksAndOpensNoStore) {
  json::Value plan = parse_json(novel_.plan("a", false));
  EXPECT_EQ(plan.get("sourceHash")->dump(), json_text(novel_.content_hash("a")));
  EXPECT_EQ(plan.get("chunks")->dump(), "17");
  EXPECT_EQ(plan.get("batches")->dump(), "[]");
  EXPECT_EQ(novel_.chunk_rows("a"), "17@" + novel_.content_hash("a"));
  EXPECT_FALSE(fs::exists(novel_.store_dir()));
  // Rows are contiguous, in text order, and never overlap.
  auto starts = novel_.rows("SELECT char_start || ':' || char_end FROM chapter_chunks WHERE chapter_id='a' "
                            "ORDER BY chunk_index");
  uint64_t previous_end = 0;
  for (const std::string& range : starts) {
    const uint64_t start = std::stoull(range.substr(0, range.find(':')));
    const uint64_t end = std::stoull(range.substr(range.find(':') + 1));
    EXPECT_LE(previous_end, start);
    EXPECT_LT(start, end);
    previous_end = end;
  }
  EXPECT_EQ(novel_.coverage(false), R"({"chapters":3,"indexedChapters":0})");
}

// A plan commits without a flush of its own at synchronous NORMAL and sets FULL again after
// its commit. When that fails (here a transaction is left open on the connection right after
// the commit, as a failed ROLLBACK would leave it), the connection must not stay at NORMAL for
// every later commit: it is closed, and the next request opens it again at FULL.
TEST_F(ChapterSync, AFlushLevelThatCannotBeSetBackClosesTheConnectionForTheNextRequest) {
  auto level = [&] {
    auto query = context().connection.prepare("PRAGMA synchronous");
    EXPECT_TRUE(query && query->step().value_or(false));
    return query ? query->column_int64(0).value_or(-1) : -1;
  };
  ASSERT_EQ(level(), 2);
  failpoint::act_at("chapter_sync.plan.database_committed", [&] { (void)context().connection.exec("BEGIN"); });
  EXPECT_EQ(novel_.plan("a"), "local_data_sqlite_failed");
  failpoint::disarm();
  EXPECT_EQ(novel_.chunk_rows("a"), "17@" + novel_.content_hash("a")) << "the plan's commit stands";

  json::Value next = parse_json(novel_.plan("b"));
  EXPECT_EQ(next.get("chunks")->dump(), "2") << next.dump();
  EXPECT_FALSE(context().connection.in_transaction());
  EXPECT_EQ(level(), 2);
  EXPECT_EQ(novel_.chunk_rows("b"), "2@" + novel_.content_hash("b"));
}

TEST_F(ChapterSync, PlanBatchesTheChunksStillToEmbedAndCommitStoresThem) {
  json::Value plan = parse_json(novel_.plan("a"));
  EXPECT_EQ(plan.get("sourceHash")->dump(), json_text(novel_.content_hash("a")));
  EXPECT_EQ(plan.get("chunks")->dump(), "17");
  EXPECT_EQ(batch_sizes(plan), "8,8,1");
  // Batch entries are {"chunkIndex", "text"} in chunk order, texts those of the rows.
  const json::Value& first = (*plan.get("batches")->as_array())[0];
  EXPECT_EQ((*first.as_array())[0].dump(),
            R"({"chunkIndex":0,"text":)" +
                json_text(novel_.rows("SELECT plain_text FROM chapter_chunks WHERE chapter_id='a' AND chunk_index=0")[0]) +
                "}");
  EXPECT_EQ((*(*plan.get("batches")->as_array())[2].as_array())[0].get("chunkIndex")->dump(), "16");

  const std::string hash = *plan.get("sourceHash")->as_string();
  EXPECT_EQ(novel_.commit("a", hash, Novel::items_for(17)), R"({"chunks":17,"embedded":true})");
  EXPECT_EQ(novel_.vectors("a"), "17@" + hash);
  // The same text again: every chunk has a stored vector, nothing is planned.
  json::Value again = parse_json(novel_.plan("a"));
  EXPECT_EQ(again.get("chunks")->dump(), "17");
  EXPECT_EQ(again.get("batches")->dump(), "[]");
  // A commit without items reuses every stored vector, value for value.
  auto stored_vectors = [&] {
    json::Value listed = parse_json(novel_.outcome(novel_.request(
        novel_.vector_scope(),
        R"({"operation":"vector","action":{"operation":"listChunks","input":{"includeVectors":true}}})")));
    std::map<std::string, std::string> out;
    for (const json::Value& hit : *listed.as_array()) out[*hit.get("id")->as_string()] = hit.get("vector")->dump();
    return out;
  };
  const auto before = stored_vectors();
  EXPECT_EQ(novel_.commit("a", hash, "[]"), R"({"chunks":17,"embedded":true})");
  EXPECT_EQ(novel_.vectors("a"), "17@" + hash);
  EXPECT_EQ(stored_vectors(), before);
  EXPECT_EQ(novel_.coverage(), R"({"chapters":3,"indexedChapters":1})");
  EXPECT_EQ(novel_.coverage(false), R"({"chapters":3,"indexedChapters":0})");
}

// A chapter whose front matter alone changed (as a renumbering does): the commit after its
// plan takes the planned rows as they are and reuses every stored vector; rows that are not one
// whole cut of this version are cut again, and stamped with the commit's time.
TEST_F(ChapterSync, CommitAfterItsPlanKeepsThePlannedRowsAndRecutsIncompleteOnes) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  const std::string body = chapter_sync_test::chapter_text("a", paragraphs("a", 17)).substr(11);
  const std::string chunks_sql =
      "SELECT chunk_index||'|'||char_start||'|'||char_end||'|'||token_count||'|'||plain_text FROM chapter_chunks "
      "WHERE chapter_id='a' ORDER BY chunk_index";
  const std::vector<std::string> cut = novel_.rows(chunks_sql);
  struct Case {
    std::string name, damage;
  };
  for (const Case& c : std::vector<Case>{
           {"planned rows", ""},
           {"a row missing", "DELETE FROM chapter_chunks WHERE chapter_id='a' AND chunk_index=5"},
           {"rows of another version",
            "UPDATE chapter_chunk_sources SET source_hash='sha256:old' WHERE chapter_id='a';"
            "UPDATE chapter_chunks SET plain_text='x' WHERE chapter_id='a' AND chunk_index=16"},
       }) {
    SCOPED_TRACE(c.name);
    novel_.put("chapters/a.md", "---\nid: a\nnumber: '" + c.name + "'\n---\n" + body);
    ASSERT_TRUE(novel_.scan());
    const std::string hash = novel_.content_hash("a");
    json::Value plan = parse_json(novel_.plan("a"));
    ASSERT_EQ(plan.get("batches")->dump(), "[]");
    if (!c.damage.empty()) sql(c.damage);
    const std::string planned_at =
        novel_.rows("SELECT MAX(updated_at) FROM chapter_chunks WHERE chapter_id='a'")[0];
    EXPECT_EQ(novel_.commit("a", hash, "[]"), R"({"chunks":17,"embedded":true})");
    EXPECT_EQ(novel_.chunk_rows("a"), "17@" + hash);
    EXPECT_EQ(novel_.rows(chunks_sql), cut);
    EXPECT_EQ(novel_.rows("SELECT COUNT(*) FROM chapter_chunks WHERE chapter_id='a' AND updated_at>=" + planned_at)[0],
              "17");
    EXPECT_EQ(novel_.vectors("a"), "17@" + hash);
  }
  // Sync all finds nothing left to do.
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["b","c"]})");
}

// The re-sync of a renumbered chapter leaves its chunk rows as the renumbering moved them: the
// plan and the commit write none. Rows that a plan cut (written without a flush) are written again
// by the commit, which flushes them; then the next re-sync writes none again. A body cut shorter
// loses the records of the chunks it no longer has, and the others keep their vectors.
TEST_F(ChapterSync, AResyncWritesNoChunkRowAndACommitStampsTheRowsItsPlanCut) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  const std::string stamps = "SELECT DISTINCT updated_at FROM chapter_chunks WHERE chapter_id='a'";
  struct Case {
    std::string name;
    int paragraphs;
    bool stamped;  // the plan cuts the rows, and the commit writes them again
    int chunks;
  };
  int renumbered = 0;
  for (const Case& c : std::vector<Case>{
           {"renumbered", 17, false, 17},
           {"body cut shorter", 5, true, 5},
           {"renumbered after the cut", 5, false, 5},
           {"renumbered once more", 5, false, 5},
       }) {
    SCOPED_TRACE(c.name);
    const std::string body = chapter_sync_test::chapter_text("a", paragraphs("a", c.paragraphs)).substr(11);
    novel_.put("chapters/a.md", "---\nid: a\nnumber: '" + std::to_string(++renumbered) + "'\n---\n" + body);
    const std::string previous = novel_.content_hash("a");
    ASSERT_TRUE(novel_.scan());
    const std::string hash = novel_.content_hash("a");
    // The renumbering moves the rows of an unchanged body to the new version, as the file's move does.
    if (!c.stamped)
      sql("UPDATE chapter_chunk_sources SET source_hash='" + hash + "' WHERE chapter_id='a' AND source_hash='" +
          previous + "'");
    json::Value plan = parse_json(novel_.plan("a"));
    ASSERT_EQ(plan.get("batches")->dump(), "[]");
    // A stamp no clock gives: a write of the rows after this point shows.
    sql("UPDATE chapter_chunks SET updated_at=1 WHERE chapter_id='a'");
    EXPECT_EQ(novel_.commit("a", hash, "[]"), R"({"chunks":)" + std::to_string(c.chunks) + R"(,"embedded":true})");
    EXPECT_EQ(novel_.chunk_rows("a"), std::to_string(c.chunks) + "@" + hash);
    EXPECT_EQ(novel_.vectors("a"), std::to_string(c.chunks) + "@" + hash);
    const std::vector<std::string> after = novel_.rows(stamps);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0] != "1", c.stamped) << after[0];
  }
  EXPECT_EQ(novel_.coverage(), R"({"chapters":3,"indexedChapters":1})");
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["b","c"]})");
}

// A plan that writes nothing leaves the rows' stamp as it was, and a plan that cuts the rows
// again stamps them with its time.
TEST_F(ChapterSync, APlanStampsOnlyRowsItCuts) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  sql("UPDATE chapter_chunks SET updated_at=1 WHERE chapter_id='a'");
  const std::string stamps = "SELECT DISTINCT updated_at FROM chapter_chunks WHERE chapter_id='a'";
  ASSERT_EQ(parse_json(novel_.plan("a")).get("batches")->dump(), "[]");
  EXPECT_EQ(novel_.rows(stamps), std::vector<std::string>{"1"});
  sql("DELETE FROM chapter_chunks WHERE chapter_id='a' AND chunk_index=3");
  ASSERT_EQ(parse_json(novel_.plan("a")).get("batches")->dump(), "[]");
  const std::vector<std::string> recut = novel_.rows(stamps);
  ASSERT_EQ(recut.size(), 1u);
  EXPECT_NE(recut[0], "1");
  EXPECT_EQ(novel_.chunk_rows("a"), "17@" + novel_.content_hash("a"));
}

// After a move the chapter's commit keeps every stored vector (the store sets their version
// only): its reply and the records listed afterwards are those of a commit that writes every
// record anew from embeddings equal to the stored vectors, times aside.
TEST_F(ChapterSync, ACommitKeepingEveryVectorEndsAsOneWritingThemAnew) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  const std::string body = chapter_sync_test::chapter_text("a", paragraphs("a", 17)).substr(11);
  auto listing = [&] {
    std::string listed = novel_.outcome(novel_.request(
        novel_.vector_scope(),
        R"({"operation":"vector","action":{"operation":"listChunks","input":{"includeVectors":true,"filter":{"sourceIds":["a"]}}}})"));
    // The times are the clock's: read as 0.
    for (const char* key : {R"("createdAt":)", R"("updatedAt":)"})
      for (size_t at = 0; (at = listed.find(key, at)) != std::string::npos;) {
        at += std::string_view(key).size();
        const size_t end = listed.find_first_not_of("0123456789", at);
        listed.replace(at, end - at, "0");
      }
    return listed;
  };
  novel_.put("chapters/a.md", "---\nid: a\nnumber: 'Chapter 2'\n---\n" + body);
  ASSERT_TRUE(novel_.scan());
  const std::string hash = novel_.content_hash("a");
  ASSERT_EQ(parse_json(novel_.plan("a")).get("batches")->dump(), "[]");
  EXPECT_EQ(novel_.commit("a", hash, "[]"), R"({"chunks":17,"embedded":true})");
  const std::string kept = listing();
  EXPECT_EQ(novel_.vectors("a"), "17@" + hash);

  // The same version written anew: the records removed, then committed with their vectors.
  json::Value hits = parse_json(kept);
  std::string items = "[";
  for (const json::Value& hit : *hits.as_array())
    items += (items.size() > 1 ? "," : "") + std::string(R"({"chunkIndex":)") +
             hit.get("metadata")->get("chunk")->get("ordinal")->dump() + R"(,"embedding":)" + hit.get("vector")->dump() +
             "}";
  items += "]";
  ASSERT_EQ(novel_.outcome(novel_.request(
                novel_.vector_scope(),
                R"({"operation":"vector","action":{"operation":"deleteMatchingChunks","input":{"filter":{"sourceIds":["a"]}}}})")),
            R"({"deleted":17})");
  EXPECT_EQ(novel_.commit("a", hash, items), R"({"chunks":17,"embedded":true})");
  EXPECT_EQ(listing(), kept);
}

// A commit takes the stored records as its plan read them only while the store still holds
// just those: after a write to them, or with another chapter planned since, it reads again.
TEST_F(ChapterSync, ACommitReadsTheStoreAgainWhenItChangedSinceThePlan) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  ASSERT_EQ(sync("b"), R"({"chunks":2,"embedded":true})");
  const std::string b_vectors = novel_.vectors("b");
  ASSERT_EQ(b_vectors, "2@" + novel_.content_hash("b"));
  const std::string text = chapter_sync_test::chapter_text("a", paragraphs("a", 17));
  const std::string body = text.substr(text.find("\n---\n") + 5);
  const std::string delete_a =
      R"({"operation":"vector","action":{"operation":"deleteMatchingChunks","input":{"filter":{"sourceIds":["a"]}}}})";
  struct Case {
    const char* between;
    std::string reply, vectors_of_a;  // "@" stands for "17@<the new version>"
  };
  int number = 1;
  for (const Case& c : std::vector<Case>{
           {"nothing", R"({"chunks":17,"embedded":true})", "@"},
           {"another chapter planned", R"({"chunks":17,"embedded":true})", "@"},
           {"the chapter's records deleted", R"({"chunks":17,"embedded":false})", ""},
       }) {
    SCOPED_TRACE(c.between);
    // A new version of the chapter with the same chunk texts: every vector can be reused.
    novel_.put("chapters/a.md", "---\nid: a\nnumber: 'Chapter " + std::to_string(++number) + "'\n---\n" + body);
    ASSERT_TRUE(novel_.scan());
    const std::string hash = novel_.content_hash("a");
    ASSERT_EQ(parse_json(novel_.plan("a")).get("batches")->dump(), "[]");
    if (std::string_view(c.between) == "another chapter planned") {
      ASSERT_EQ(parse_json(novel_.plan("b")).get("batches")->dump(), "[]");
    } else if (std::string_view(c.between) == "the chapter's records deleted") {
      ASSERT_EQ(novel_.outcome(novel_.request(novel_.vector_scope(), delete_a)), R"({"deleted":17})");
    }
    EXPECT_EQ(novel_.commit("a", hash, "[]"), c.reply);
    EXPECT_EQ(novel_.vectors("a"), c.vectors_of_a == "@" ? "17@" + hash : c.vectors_of_a);
    EXPECT_EQ(novel_.vectors("b"), b_vectors);
  }
}

TEST_F(ChapterSync, CommitRefusesBadBatchesAndSkipsChangedChapters) {
  json::Value plan = parse_json(novel_.plan("b"));
  const std::string hash = *plan.get("sourceHash")->as_string();
  ASSERT_EQ(plan.get("chunks")->dump(), "2");
  const std::string rows_before = novel_.chunk_rows("b");
  struct Case {
    std::string items, expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"chunkIndex":1},{"chunkIndex":1}])", "chapter_vector_batch_invalid"},
           {R"([{"chunkIndex":2,"embedding":[1,0,0,0]}])", "chapter_vector_batch_invalid"},
       }) {
    EXPECT_EQ(novel_.commit("b", hash, c.items), c.expected) << c.items;
    EXPECT_EQ(novel_.chunk_rows("b"), rows_before);
    EXPECT_EQ(novel_.vectors("b"), "");
  }
  // Planned from another version: nothing changes.
  EXPECT_EQ(novel_.commit("b", "sha256:other", Novel::items_for(2)), R"({"chunks":0,"embedded":false})");
  EXPECT_EQ(novel_.vectors("b"), "");
  // An all-zero embedding gives its chunk no record, even where a stored vector of its text
  // exists; the other chunk keeps its vector.
  ASSERT_EQ(novel_.commit("b", hash, Novel::items_for(2)), R"({"chunks":2,"embedded":true})");
  EXPECT_EQ(novel_.commit("b", hash, R"([{"chunkIndex":0,"embedding":[0,0,0,0]}])"), R"({"chunks":2,"embedded":true})");
  EXPECT_EQ(novel_.vectors("b"), "1@" + hash);
  EXPECT_EQ(novel_.rows("SELECT COUNT(*) FROM chapter_chunks WHERE chapter_id='b'")[0], "2");
}

TEST_F(ChapterSync, CommitWithNothingReusableDeletesTheChaptersRecords) {
  ASSERT_EQ(sync("b"), R"({"chunks":2,"embedded":true})");
  const std::string old_hash = novel_.content_hash("b");
  novel_.put("chapters/b.md", chapter_sync_test::chapter_text("b", paragraphs("b2", 3)));
  ASSERT_TRUE(novel_.scan());
  const std::string hash = novel_.content_hash("b");
  ASSERT_NE(hash, old_hash);
  EXPECT_EQ(novel_.commit("b", hash, "[]"), R"({"chunks":3,"embedded":false})");
  EXPECT_EQ(novel_.vectors("b"), "");
  EXPECT_EQ(novel_.chunk_rows("b"), "3@" + hash);
}

TEST_F(ChapterSync, UnknownChapterLosesItsRowsAndVectors) {
  ASSERT_EQ(sync("c"), R"({"chunks":1,"embedded":true})");
  // The chapter leaves the cache while its rows and vectors stay behind.
  sql("DELETE FROM chapter_cache WHERE id='c'");
  EXPECT_EQ(novel_.plan("c"), R"({"sourceHash":null,"chunks":0,"batches":[]})");
  EXPECT_EQ(novel_.chunk_rows("c"), "");
  EXPECT_EQ(novel_.vectors("c"), "");
  // Committing an unknown chapter answers nothing written.
  EXPECT_EQ(novel_.commit("nowhere", "sha256:x", "[]"), R"({"chunks":0,"embedded":false})");
}

TEST_F(ChapterSync, ChapterEditedSinceTheScanIsRefusedWithNothingChanged) {
  ASSERT_EQ(sync("b"), R"({"chunks":2,"embedded":true})");
  const std::string hash = novel_.content_hash("b");
  novel_.put("chapters/b.md", chapter_sync_test::chapter_text("b", paragraphs("edited", 4)));
  for (bool plan : {true, false}) {
    json::Value reply = plan ? novel_.project_error("chapterSyncPlan", R"({"chapterId":"b"})")
                             : novel_.project_error("chapterSyncCommit",
                                                    R"({"chapterId":"b","sourceHash":)" + json_text(hash) +
                                                        R"(,"model":"m","vectorScope":)" + novel_.vector_scope() +
                                                        R"(,"items":[]})");
    EXPECT_EQ(reply.get("errorCode")->dump(), R"("project_source_changed")");
    EXPECT_EQ(reply.get("details")->dump(), R"({"chapterId":"b","relativePath":"chapters/b.md"})");
    EXPECT_EQ(novel_.chunk_rows("b"), "2@" + hash);
    EXPECT_EQ(novel_.vectors("b"), "2@" + hash);
  }
}

TEST_F(ChapterSync, VectorContextIsCheckedAgainstTheProject) {
  const std::string scope = novel_.vector_scope();
  struct Case {
    std::string input, expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"chapterId":"a","model":"m"})", "chapter_vector_context_invalid"},
           {R"({"chapterId":"a","vectorScope":)" + scope + "}", "chapter_vector_context_invalid"},
           {R"({"chapterId":"a","model":"n","vectorScope":)" + scope + "}", "chapter_vector_context_invalid"},
           {R"({"chapterId":"a","model":"mm","vectorScope":)" + novel_.vector_scope("mm") + "}",
            "project_embedding_model_changed"},
           {R"({"chapterId":"a","model":"m","vectorScope":{"kind":"vectors","directory":)" +
                json_text((fs::path(tmp_.path()) / "elsewhere").string()) + R"(,"embedding":{"model":"m","dim":4}}})",
            "local_data_project_vector_scope_invalid"},
       }) {
    EXPECT_EQ(novel_.project("chapterSyncPlan", c.input), c.expected) << c.input;
  }
  EXPECT_EQ(novel_.chunk_rows("a"), "");
  EXPECT_FALSE(fs::exists(novel_.store_dir()));
  for (const char* operation : {"chapterSyncAll", "chapterIndexCoverage"})
    EXPECT_EQ(novel_.project(operation, R"({"model":"m"})"), "chapter_vector_context_invalid");

  json::Value changed = novel_.project_error(
      "chapterSyncAll", R"({"model":"mm","vectorScope":)" + novel_.vector_scope("mm") + "}");
  EXPECT_EQ(changed.get("details")->dump(), R"({"requestedModel":"mm","currentModel":"m"})");
  sql("DELETE FROM project_embedding_model");
  changed = novel_.project_error("chapterIndexCoverage", R"({"model":"m","vectorScope":)" + scope + "}");
  EXPECT_EQ(changed.get("errorCode")->dump(), R"("project_embedding_model_changed")");
  EXPECT_EQ(changed.get("details")->dump(), R"({"requestedModel":"m","currentModel":null})");
}

TEST_F(ChapterSync, ConnectionLevelContextCheck) {
  auto scope = [](std::string model, uint64_t dim) {
    request::DataScope s;
    s.value = request::DataScope::Vectors{"/x", request::EmbeddingSpace{std::move(model), dim}, std::nullopt};
    return std::optional<request::DataScope>(s);
  };
  auto code = [&](const std::optional<std::string>& model, const std::optional<request::DataScope>& vectors) {
    auto r = chapter_chunks::vector_context(context().connection, model, vectors);
    return r ? (*r ? std::to_string(**r) : "none") : r.error().error_code;
  };
  EXPECT_EQ(code(std::nullopt, std::nullopt), "none");
  EXPECT_EQ(code("m", std::nullopt), "chapter_vector_context_invalid");
  EXPECT_EQ(code(std::nullopt, scope("m", 4)), "chapter_vector_context_invalid");
  EXPECT_EQ(code("m", scope("m", 0)), "evidence_vector_context_invalid");
  EXPECT_EQ(code("m", scope("m", 8193)), "evidence_vector_context_invalid");
  EXPECT_EQ(code("m", scope("m ", 4)), "evidence_vector_context_invalid");
  EXPECT_EQ(code("m", scope("m", 8192)), "8192");
  request::DataScope project;
  project.value = request::DataScope::Project{"/p/project.sqlite"};
  EXPECT_EQ(code("m", std::optional<request::DataScope>(project)), "evidence_vector_context_invalid");
}

TEST_F(ChapterSync, SyncAllListsStaleChaptersAndClearsVanishedOnes) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  ASSERT_EQ(parse_json(novel_.plan("b", false)).get("chunks")->dump(), "2");  // rows, no vectors
  // Without a context only the chunk rows count; with one, the vectors too.
  EXPECT_EQ(novel_.sync_all(false), R"({"chapterIds":["c"]})");
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["b","c"]})");
  // A version row whose chunk rows are gone names no cut: the chapter is listed.
  sql("DELETE FROM chapter_chunks WHERE chapter_id='b'");
  EXPECT_EQ(novel_.sync_all(false), R"({"chapterIds":["b","c"]})");
  ASSERT_EQ(parse_json(novel_.plan("b", false)).get("chunks")->dump(), "2");
  EXPECT_EQ(novel_.sync_all(false), R"({"chapterIds":["c"]})");

  // Rows current, vectors from an older text: listed only with a model.
  novel_.put("chapters/a.md", chapter_sync_test::chapter_text("a", paragraphs("a2", 3)));
  ASSERT_TRUE(novel_.scan());
  EXPECT_EQ(novel_.sync_all(false), R"({"chapterIds":["a","c"]})");
  ASSERT_EQ(parse_json(novel_.plan("a", false)).get("chunks")->dump(), "3");
  EXPECT_EQ(novel_.sync_all(false), R"({"chapterIds":["c"]})");
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["a","b","c"]})");
  EXPECT_EQ(novel_.coverage(), R"({"chapters":3,"indexedChapters":0})");

  // A chapter gone from the cache: its rows and vectors leave, and it is not listed.
  ASSERT_EQ(sync("c"), R"({"chunks":1,"embedded":true})");
  sql("DELETE FROM chapter_cache WHERE id='c'");
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["a","b"]})");
  EXPECT_EQ(novel_.chunk_rows("c"), "");
  EXPECT_EQ(novel_.rows("SELECT COUNT(*) FROM chapter_chunk_sources WHERE chapter_id='c'")[0], "0");
  EXPECT_EQ(novel_.vectors("c"), "");
  EXPECT_EQ(novel_.coverage(), R"({"chapters":2,"indexedChapters":0})");
}

// A store from before the chapter's version was kept once per chapter opens with its chunk
// rows as they were and each chapter's version taken from them: nothing is cut or embedded
// again, no copy of the store is set aside, and a chapter whose rows disagreed is listed
// for a new plan as it was.
TEST_F(ChapterSync, AStoreWithVersionsPerChunkRowOpensWithEveryChunkStillCurrent) {
  ASSERT_EQ(sync("a"), R"({"chunks":17,"embedded":true})");
  ASSERT_EQ(sync("b"), R"({"chunks":2,"embedded":true})");
  ASSERT_EQ(sync("c"), R"({"chunks":1,"embedded":true})");
  const std::string rows_sql =
      "SELECT id||'|'||chapter_id||'|'||chunk_index||'|'||char_start||'|'||char_end||'|'||token_count||'|'||"
      "plain_text FROM chapter_chunks ORDER BY id";
  const std::vector<std::string> rows = novel_.rows(rows_sql);
  const std::string hash = novel_.content_hash("a");
  novel_.session.reset();
  ASSERT_TRUE(testing::run_sql(novel_.root, chapter_sync_test::to_layout_with_versions_per_row(
                                                "UPDATE chapter_chunks SET updated_at=1;"
                                                "UPDATE chapter_chunks SET source_hash='sha256:old' "
                                                "WHERE chapter_id='b' AND chunk_index=1;")));
  ASSERT_EQ(novel_.rows("SELECT COUNT(*) FROM pragma_table_info('chapter_chunks') WHERE name='source_hash'")[0], "1");

  novel_.session = std::make_unique<SessionState>(std::make_shared<Runtime>(1));
  ASSERT_TRUE(novel_.open());
  EXPECT_EQ(novel_.rows("SELECT COUNT(*) FROM pragma_table_info('chapter_chunks') WHERE name='source_hash'")[0], "0");
  for (const auto& entry : fs::directory_iterator(novel_.root))
    EXPECT_FALSE(entry.path().filename().string().starts_with("project.sqlite.corrupt")) << entry.path();
  EXPECT_EQ(novel_.rows(rows_sql), rows);
  EXPECT_EQ(novel_.chunk_rows("a"), "17@" + hash);
  EXPECT_EQ(novel_.chunk_rows("c"), "1@" + novel_.content_hash("c"));
  EXPECT_EQ(novel_.chunk_rows("b"), "2@-");
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["b"]})");
  EXPECT_EQ(novel_.coverage(), R"({"chapters":3,"indexedChapters":3})");
  // The rows are read back as they are: the plan writes none and asks for no embedding.
  json::Value plan = parse_json(novel_.plan("a"));
  EXPECT_EQ(plan.get("batches")->dump(), "[]");
  EXPECT_EQ(novel_.rows("SELECT DISTINCT updated_at FROM chapter_chunks WHERE chapter_id='a'"),
            std::vector<std::string>{"1"});
  json::Value chunks = parse_json(novel_.project(
      "evidenceChunks", R"({"section":"chapters","docId":"a","sourceHash":)" + json_text(hash) + "}"));
  ASSERT_NE(chunks.get("chunks"), nullptr) << chunks.dump();
  EXPECT_EQ(chunks.get("chunks")->as_array()->size(), 17u);
}

#ifdef FABLEWICK_FAILPOINTS
TEST_F(ChapterSync, OrphanVectorsAreDeletedInCallsOfAThousand) {
  ASSERT_EQ(sync("c"), R"({"chunks":1,"embedded":true})");
  // 2,500 chapters that have vectors but no cache row.
  std::vector<vector_store::VectorRecord> records;
  chapter_chunks::ChapterChunk chunk{"Orphaned text.", 0, 0, 14, 3};
  for (int i = 0; i < 2500; ++i) {
    auto record = project::build_chunk_record("orphan-" + std::to_string(i), "sha256:v", chunk, {1, 0, 0, 0}, "m", 1);
    ASSERT_TRUE(record.has_value());
    records.push_back(std::move(*record));
  }
  auto decoded = request::decode_request(R"({"scope":)" + novel_.vector_scope() +
                                         R"(,"command":{"operation":"vector","action":{"operation":"initialize"}}})");
  ASSERT_TRUE(decoded.has_value());
  auto store = vector::open_vector_context(*novel_.session, *decoded->scope);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(vector::run_vector_operation_to_json(**store, vector::UpsertInput{std::move(records), 4}).has_value());
  ASSERT_EQ(novel_.vectors("orphan-2499"), "1@sha256:v");

  auto chapter_records = [&] {
    json::Value hits = parse_json(novel_.outcome(novel_.request(
        novel_.vector_scope(), R"({"operation":"vector","action":{"operation":"listChunks","input":)"
                               R"({"filter":{"sourceKinds":["novel.chapter"]},"limit":10000}}})")));
    return hits.as_array() ? hits.as_array()->size() : 0;
  };
  ASSERT_EQ(chapter_records(), 2501u);
  // Killed as each run reaches its second deletion: the first took 1,000 chapters each time.
  for (size_t left : {1501u, 501u}) {
    ASSERT_TRUE(crash_harness::killed_at({"chapter_sync.all.delete_orphans", 1}, [&] {
      Novel other{novel_.root};
      return other.sync_all() == R"({"chapterIds":["a","b"]})";
    }));
    EXPECT_EQ(chapter_records(), left);
  }
  failpoint::set_recording(true);
  EXPECT_EQ(novel_.sync_all(), R"({"chapterIds":["a","b"]})");
  int calls = 0;
  for (const std::string& name : failpoint::recorded()) calls += name == "chapter_sync.all.delete_orphans";
  failpoint::set_recording(false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chapter_records(), 1u);
  EXPECT_EQ(novel_.vectors("orphan-0"), "");
  EXPECT_EQ(novel_.vectors("orphan-2499"), "");
  EXPECT_EQ(novel_.vectors("c"), "1@" + novel_.content_hash("c"));
}
#endif

TEST_F(ChapterSync, UnusableEmbeddingsGiveNoRecord) {
  ASSERT_EQ(sync("b"), R"({"chunks":2,"embedded":true})");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::string listing = novel_.outcome(novel_.request(
      novel_.vector_scope(),
      R"({"operation":"vector","action":{"operation":"listChunks","input":{"includeVectors":true}}})"));
  for (const std::vector<double>& embedding : std::vector<std::vector<double>>{
           {nan, 1, 0, 0}, {inf, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0}, {1e200, 1e200, 0, 0}}) {
    project::ChapterSyncCommitInput input;
    input.chapter_id = "b";
    input.source_hash = novel_.content_hash("b");
    input.model = "m";
    input.vector_scope = *request::decode_request(R"({"scope":)" + novel_.vector_scope() +
                                                  R"(,"command":{"operation":"vector","action":{"operation":"initialize"}}})")
                              ->scope;
    input.items = {project::Embedded{0, embedding}};
    auto result = project::commit_chapter_chunks(context(), novel_.root.string(), input,
                                                 project::stored_vectors_of(parse_json(listing), 4).value());
    ASSERT_TRUE(result.has_value()) << result.error().error_code;
    ASSERT_EQ(result->records.size(), 1u);
    EXPECT_EQ(result->records[0].chunk.ordinal, 1u);  // chunk 0 has none, chunk 1 reuses
    EXPECT_EQ(result->previous_ids.size(), 2u);
  }
}

TEST(ChapterChunks, ReuseTakesOnlyUsableVectorsAndTheLaterOfTwo) {
  auto entry = [](const std::string& hash, const std::string& vector) {
    return R"({"id":"r","metadata":{"chunk":{"contentHash":")" + hash + R"(","ordinal":0},"other":1},"vector":)" +
           vector + R"(,"text":"x"})";
  };
  std::string listing = "[" + entry("short", "[1,0]") + "," + entry("big", "[1e308,1e308,0]") + "," +
                        entry("none", "null") + "," + entry("zero", "[0,0,0]") + "," + entry("twice", "[3,0,0]") + "," +
                        entry("twice", "[0,0,4]") + "," + R"(["arr",{"chunk":{"contentHash":"array"}},[0,2,0]])" + "]";
  auto map = project::parse_cached_vectors(parse_json(listing), 3);
  ASSERT_TRUE(map.has_value()) << map.error().message.value_or("");
  std::string keys;
  for (const char* key : {"short", "big", "none", "zero", "twice", "array"}) keys += map->contains(key) ? "1" : "0";
  EXPECT_EQ(keys, "000011");
  EXPECT_EQ(map->at("twice"), (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(map->at("array"), (std::vector<double>{0, 1, 0}));
  for (const char* bad : {R"({"a":1})", R"([{"metadata":{"chunk":{"contentHash":"h"}}}])",
                          R"([{"id":"r","metadata":{"chunk":{}}}])", R"([{"id":"r","id":"s","metadata":{}}])"}) {
    auto value = json::parse(bad, {json::DuplicateKeys::KeepAll});
    ASSERT_TRUE(value.has_value()) << bad;
    auto refused = project::parse_cached_vectors(*value, 3);
    EXPECT_EQ(refused ? "ok" : refused.error().error_code, "local_data_invalid_json") << bad;
  }
}

TEST(ChapterChunks, HashesIdsAndUtf16Offsets) {
  EXPECT_EQ(chapter_chunks::sha256_content_hash(""), "sha256:47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(project::chapter_chunk_record_id("a", 0), "chapter:ypeBEsobvcr6wjGzmiPcTaeG7_gUfE5yuYB3ha_uSLs:0");
  // One short sentence: one chunk, its tokens counted.
  auto one = chapter_sync::split_spans("A short line.");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].char_end, 13u);
  EXPECT_GT((*one)[0].token_count, 0u);
  // A character outside the Basic Multilingual Plane counts two units.
  auto astral = chapter_sync::split_spans("Tea \xF0\x9F\x98\x80.");
  ASSERT_TRUE(astral.has_value());
  ASSERT_EQ(astral->size(), 1u);
  EXPECT_EQ((*astral)[0].char_end, 7u);
  auto none = chapter_sync::split_spans("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace data
