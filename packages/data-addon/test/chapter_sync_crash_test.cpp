// Crash safety of a chapter sync plan and commit: a child committing a chapter's new version is killed
// with SIGKILL at every failpoint on its way, the database transaction and the chunk store
// write included. After the next open each chapter's chunk rows and vectors must each be its
// old or its new version (never a mix, never vectors newer than rows), and sync all must list
// the chapter whenever its vectors are not its committed version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chapter_sync_support.h"
#include "file_write/hash.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "project_sql_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data {
namespace {

namespace fs = std::filesystem;
using chapter_sync_test::chapter_text;
using chapter_sync_test::Novel;
using chapter_sync_test::paragraphs;

const std::string kOldA = chapter_text("a", paragraphs("old", 3));
const std::string kNewA = chapter_text("a", paragraphs("new", 4));
const std::string kB = chapter_text("b", paragraphs("b", 2));

bool sync(Novel& novel, const std::string& chapter, int chunks) {
  const std::string hash = novel.content_hash(chapter);
  return novel.commit(chapter, hash, Novel::items_for(chunks)) ==
         R"({"chunks":)" + std::to_string(chunks) + R"(,"embedded":true})";
}

bool seed(const fs::path& root) {
  Novel novel{root};
  novel.put("chapters/a.md", kOldA);
  novel.put("chapters/b.md", kB);
  if (!novel.open() || !novel.scan() || !novel.record_model() || !sync(novel, "a", 3) || !sync(novel, "b", 2))
    return false;
  // The chapter is edited and scanned again: its rows and vectors are now behind its text.
  novel.put("chapters/a.md", kNewA);
  return novel.scan();
}

bool commit_new_version(const fs::path& root) {
  Novel novel{root};
  return sync(novel, "a", 4);
}

int classify(const fs::path& root) {
  Novel novel{root};
  const std::string old_hash = file_write::content_sha256_hex(kOldA);
  const std::string new_hash = file_write::content_sha256_hex(kNewA);
  const std::string b_hash = file_write::content_sha256_hex(kB);
  const std::string rows = novel.chunk_rows("a");
  const std::string vectors = novel.vectors("a");
  const bool rows_new = rows == "4@" + new_hash;
  const bool vectors_new = vectors == "4@" + new_hash;
  const bool rows_known = rows_new || rows == "3@" + old_hash;
  const bool vectors_known = vectors_new || vectors == "3@" + old_hash;
  const bool b_intact = novel.chunk_rows("b") == "2@" + b_hash && novel.vectors("b") == "2@" + b_hash;
  // Vectors may lag behind the rows (the store is written after the database commit), never
  // the reverse; sync all must then name the chapter for a new plan and commit.
  const std::string listed = novel.sync_all();
  const bool listed_when_behind = (rows_new && vectors_new) ? listed == R"({"chapterIds":[]})"
                                                            : listed == R"({"chapterIds":["a"]})";
  if (!rows_known || !vectors_known || (vectors_new && !rows_new) || !b_intact || !listed_when_behind) {
    ADD_FAILURE() << "rows " << rows << " vectors " << vectors << " listed " << listed << " b intact " << b_intact;
    return -1;
  }
  return rows_new && vectors_new ? 1 : 0;
}

TEST(ChapterSyncCrash, CommitLeavesRowsAndVectorsOldOrNewAndListsWhatLags) {
  install_modules();
  crash_harness::crash_everywhere(seed, commit_new_version, classify);
}

// A commit that follows its plan keeps the rows the plan wrote and only touches them: killed
// anywhere, the rows stay the planned version and the vectors are the old or the new ones.
bool seed_planned(const fs::path& root) {
  if (!seed(root)) return false;
  Novel novel{root};
  return novel.plan("a").find(R"("chunks":4,)") != std::string::npos;
}

TEST(ChapterSyncCrash, ACommitAfterItsPlanLeavesThePlannedRowsAndVectorsOldOrNew) {
  install_modules();
  // No cut and no row rewrite: fewer failpoints than a commit that cuts.
  crash_harness::crash_everywhere(seed_planned, commit_new_version, classify, 3);
}

// A plan of the edited chapter killed anywhere: its rows are the old cut or the new one, its
// vectors (which a plan never writes for a chapter that exists) stay the old ones, and sync
// all lists the chapter either way.
bool plan_new_version(const fs::path& root) {
  Novel novel{root};
  return novel.plan("a").find(R"("chunks":4,)") != std::string::npos;
}

int classify_plan(const fs::path& root) {
  Novel novel{root};
  const std::string old_hash = file_write::content_sha256_hex(kOldA);
  const std::string new_hash = file_write::content_sha256_hex(kNewA);
  const std::string b_hash = file_write::content_sha256_hex(kB);
  const std::string rows = novel.chunk_rows("a");
  const bool rows_new = rows == "4@" + new_hash;
  const bool ok = (rows_new || rows == "3@" + old_hash) && novel.vectors("a") == "3@" + old_hash &&
                  novel.chunk_rows("b") == "2@" + b_hash && novel.vectors("b") == "2@" + b_hash &&
                  novel.sync_all() == R"({"chapterIds":["a"]})";
  if (!ok) {
    ADD_FAILURE() << "rows " << rows << " vectors " << novel.vectors("a");
    return -1;
  }
  return rows_new ? 1 : 0;
}

TEST(ChapterSyncCrash, PlanLeavesRowsOldOrNewAndVectorsOld) {
  install_modules();
  // The plan passes few failpoints: one database transaction, nothing else written.
  crash_harness::crash_everywhere(seed, plan_new_version, classify_plan, 3);
}

// A store whose chunk rows each name their version (the earlier layout) is brought to one
// version row per chapter by the open: killed anywhere, the store keeps the earlier layout
// whole or has the new one with every chunk still current, and the next open finishes it.
bool seed_rows_with_versions(const fs::path& root) {
  {
    Novel novel{root};
    novel.put("chapters/a.md", kOldA);
    novel.put("chapters/b.md", kB);
    if (!novel.open() || !novel.scan() || !novel.record_model() || !sync(novel, "a", 3) || !sync(novel, "b", 2))
      return false;
  }
  return testing::run_sql(root, chapter_sync_test::to_layout_with_versions_per_row());
}

bool open_store(const fs::path& root) {
  Novel novel{root};
  return novel.open();
}

int classify_layout(const fs::path& root) {
  Novel novel{root};
  const std::string a_hash = file_write::content_sha256_hex(kOldA);
  const std::string b_hash = file_write::content_sha256_hex(kB);
  const bool earlier =
      novel.rows("SELECT COUNT(*) FROM pragma_table_info('chapter_chunks') WHERE name='source_hash'")[0] == "1";
  bool ok;
  if (earlier) {
    ok = novel.rows("SELECT chapter_id||':'||COUNT(*)||'@'||source_hash FROM chapter_chunks GROUP BY chapter_id,"
                    "source_hash ORDER BY 1") == std::vector<std::string>{"a:3@" + a_hash, "b:2@" + b_hash};
  } else {
    // Read before anything opens the store through the session.
    ok = novel.chunk_rows("a") == "3@" + a_hash && novel.chunk_rows("b") == "2@" + b_hash &&
         novel.sync_all() == R"({"chapterIds":[]})";
  }
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("project.sqlite.corrupt")) ok = false;
  if (!ok) {
    ADD_FAILURE() << (earlier ? "earlier layout" : "new layout") << " a " << novel.chunk_rows("a");
    return -1;
  }
  return earlier ? 0 : 1;
}

TEST(ChapterSyncCrash, TheStoreOpenMovesChunkVersionsToTheirChapterWholeOrNotAtAll) {
  install_modules();
  // One transaction: a kill before its commit leaves the earlier layout, after it the new one.
  crash_harness::crash_everywhere(seed_rows_with_versions, open_store, classify_layout, 2);
}

// The repair path: a commit killed after its database commit leaves the chapter's vectors
// behind its rows; sync all names the chapter, and its next plan and commit bring the store
// up to the committed version.
TEST(ChapterSyncCrash, VectorsLeftBehindAreListedAndRepairedByTheNextSync) {
  install_modules();
  testing::TempProject project;
  ASSERT_TRUE(seed(project.root));
  ASSERT_TRUE(crash_harness::killed_at({"chapter_sync.commit.database_committed", 0},
                                       [&] { return commit_new_version(project.root); }));
  Novel novel{project.root};
  const std::string new_hash = file_write::content_sha256_hex(kNewA);
  EXPECT_EQ(novel.chunk_rows("a"), "4@" + new_hash);
  EXPECT_EQ(novel.vectors("a"), "3@" + file_write::content_sha256_hex(kOldA));
  EXPECT_EQ(novel.sync_all(), R"({"chapterIds":["a"]})");
  EXPECT_EQ(novel.sync_all(false), R"({"chapterIds":[]})");
  EXPECT_EQ(novel.coverage(), R"({"chapters":2,"indexedChapters":1})");

  fw::json::Value plan = test::parse_json(novel.plan("a"));
  EXPECT_EQ(plan.get("batches")->as_array()->size(), 1u);  // the four new texts, in one batch
  EXPECT_TRUE(sync(novel, "a", 4));
  EXPECT_EQ(novel.vectors("a"), "4@" + new_hash);
  EXPECT_EQ(novel.sync_all(), R"({"chapterIds":[]})");
  EXPECT_EQ(novel.coverage(), R"({"chapters":2,"indexedChapters":2})");
}

}  // namespace
}  // namespace data

#endif  // FABLEWICK_FAILPOINTS
