/*
 * Drives the requests that rebuild a project's vector store against a temporary project, and
 * checks both the reply and the folders left on disk. Prepare takes a lease and makes a staging
 * folder, the test fills that folder, and publish moves it to `indexes/lancedb` while the old
 * generation is parked as `lancedb.previous` and then removed. Requests are JSON text, mostly
 * decoded by a session and passed to `models::dispatch`; one test calls the publish route
 * directly. The last test forks children that are killed inside publish, then examines what they
 * left behind.
 */
#include "models/project_vectors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include "base/failpoint.h"
#include "command/execute.h"
#include "family_requests.h"
#include "file_write/hash.h"
#include "models/models.h"
#include "locks/task_lease.h"
#include "test_tmp_dir.h"

namespace data::project_vectors {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::FamilySession;
using test::read_text;
using test::TestTmpDir;
using test::write_text;

// Gives a test its own temporary project whose embedding model is "m", with helpers that send
// requests and work out the expected workspace paths.
class VectorRebuild : public ::testing::Test {
 protected:
  // Prepare compares the requested model with the one recorded here, so the tests below depend on
  // "m" being stored first.
  void SetUp() override {
    scope_ = test::project_scope(tmp_ / "novel.sqlite");
    ASSERT_EQ(dump(R"({"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}})"),
              R"({"modelId":"m","updatedAt":1})");
  }
  // The lease is held by the process rather than by the session, so it is let go here, while the
  // folder with its lease file still exists. The result is dropped because a test may have
  // released it already.
  void TearDown() override { (void)task_lease::release(leases(), kRebuildLeaseKind, kRebuildLeaseKey); }

  // TRY returns early, so an error from decoding or from opening the project comes back in the
  // same form as one from the request itself.
  Result<json::Value> run(std::string_view action) {
    auto req = TRY(session_.decode(scope_, "models", action));
    ProjectContext* context = TRY(session_.open(scope_));
    return models::dispatch(*context, *req.scope, *req.command.action());
  }
  // Folds both outcomes into one string so that a single comparison covers them: the JSON value on
  // success, the bare error code on failure. A string value keeps its JSON quotes, which is why
  // staging paths are compared through `test::quoted`.
  std::string dump(std::string_view action) {
    auto r = run(action);
    return r ? r->dump() : r.error().error_code;
  }
  // The name and model are pasted in without escaping, so pass plain text. Model "m" with 3 gives
  // an input of {"embedding":{"model":"m","dim":3}}; out-of-range dimensions go through unchanged,
  // which the refusal tests need.
  static std::string op(std::string_view name, std::string_view model, uint64_t dim) {
    return R"({"operation":")" + std::string(name) + R"(","input":{"embedding":{"model":")" + std::string(model) +
           R"(","dim":)" + std::to_string(dim) + "}}}";
  }
  std::string workspace(std::string_view rel) const { return tmp_ / (".fablewick-workspace/" + std::string(rel)); }
  std::string leases() const { return workspace("tmp/task-leases"); }
  // Works out the folder name without calling `resolve_paths`, so a change to the naming there
  // shows up as a failure here. The name ends in the first 24 hex digits of the SHA-256 of "m#3"
  // for model "m" and dimension 3, so another dimension gets another folder.
  std::string staging(std::string_view model, uint64_t dim) const {
    return workspace("tmp/lancedb-rebuild-" + sha256_hex(std::string(model) + "#" + std::to_string(dim)).substr(0, 24));
  }

  // Members are destroyed in reverse order, so `session_` goes before `tmp_` and lets go of its
  // open project while the folder object is still alive. Keep this order.
  TestTmpDir tmp_;
  FamilySession session_;
  std::string scope_;
};

// Checks path building alone, with no project on disk, and the limits of an embedding space.
TEST(VectorRebuildPaths, ResolveDerivesTheFiveFolders) {
  auto paths = resolve_paths("/p/novel.sqlite", {"m", 3});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->live, "/p/.fablewick-workspace/indexes/lancedb");
  EXPECT_EQ(paths->previous, "/p/.fablewick-workspace/indexes/lancedb.previous");
  EXPECT_EQ(paths->indexes, "/p/.fablewick-workspace/indexes");
  EXPECT_EQ(paths->tmp, "/p/.fablewick-workspace/tmp");
  EXPECT_EQ(paths->staging, "/p/.fablewick-workspace/tmp/lancedb-rebuild-" + sha256_hex("m#3").substr(0, 24));
  // Dimension 0 and 8193 lie just outside the accepted range; an empty model and one of 201
  // characters do the same for the name.
  EXPECT_EQ(code_of(resolve_paths("/p/novel.sqlite", {"m", 0})), "local_data_embedding_space_invalid");
  EXPECT_EQ(code_of(resolve_paths("/p/novel.sqlite", {"m", 8193})), "local_data_embedding_space_invalid");
  EXPECT_EQ(code_of(resolve_paths("/p/novel.sqlite", {"", 3})), "local_data_embedding_space_invalid");
  EXPECT_EQ(code_of(resolve_paths("/p/novel.sqlite", {std::string(201, 'm'), 3})), "local_data_embedding_space_invalid");
  // Both upper limits are inclusive: 200 characters and dimension 8192 are accepted together.
  EXPECT_TRUE(resolve_paths("/p/novel.sqlite", {std::string(200, 'm'), 8192}).has_value());
  // The space is tested before the path.
  EXPECT_EQ(code_of(resolve_paths("novel.sqlite", {"m", 3})), "local_data_project_scope_required");
  EXPECT_EQ(code_of(resolve_paths("novel.sqlite", {"m", 0})), "local_data_embedding_space_invalid");
}

// Pins the order of the checks in prepare: the project's model, then the lease, then the space.
// The lease state after a refusal shows how far the call got.
TEST_F(VectorRebuild, PrepareChecksTheModelThenTakesTheLease) {
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "other", 3)), "project_embedding_model_changed");
  // An empty model is also an invalid space, yet the reply is the model mismatch, because that
  // comparison runs first.
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "", 3)), "project_embedding_model_changed");
  EXPECT_FALSE(*task_lease::is_held(leases(), kRebuildLeaseKind, kRebuildLeaseKey));
  // An invalid space fails after the lease was taken; the lease stays with this process.
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "m", 8193)), "local_data_embedding_space_invalid");
  EXPECT_TRUE(*task_lease::is_held(leases(), kRebuildLeaseKind, kRebuildLeaseKey));
  // The process may prepare again under the lease it already holds, so a refused prepare can be
  // corrected without a release in between.
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  EXPECT_TRUE(fs::is_directory(staging("m", 3)));
  EXPECT_EQ(test::mode_of(staging("m", 3)), 0700u);
  EXPECT_EQ(dump(R"({"operation":"releaseProjectVectorRebuild"})"), "null");
  EXPECT_FALSE(*task_lease::is_held(leases(), kRebuildLeaseKind, kRebuildLeaseKey));
  // Releasing when nothing is held succeeds too, so callers need not track whether they still have
  // the lease.
  EXPECT_EQ(dump(R"({"operation":"releaseProjectVectorRebuild"})"), "null");
}

TEST_F(VectorRebuild, PrepareRefusesWhileAnotherHolderHasTheLease) {
  // Another holder: a lock on the lease file through a descriptor that is not this
  // process's registry (locks belong to descriptors, so it conflicts like a process would).
  ASSERT_TRUE(file_write::create_private_dirs(leases(), true).has_value());
  // The lock must sit on the very file that prepare will lock, so its path comes from `task_lease`
  // instead of being spelled out here.
  std::string lease = task_lease::name(leases(), kRebuildLeaseKind, kRebuildLeaseKey);
  int fd = ::open(lease.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes an unexpected conflict fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), "semantic_vector_rebuild_elsewhere");
  // The refusal comes before any folder is made, so the other holder's work is not disturbed.
  EXPECT_FALSE(fs::exists(staging("m", 3)));
  ::close(fd);
  // Closing the descriptor dropped the lock but left the file in place: it is the lock that
  // counts, not the existence of the lease file.
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
}

TEST_F(VectorRebuild, PrepareKeepsItsOwnStagingAndRemovesOtherSpaces) {
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  write_text(staging("m", 3) + "/chunk", "a");
  // Preparing the same space again returns the same folder with its contents, so chunks already
  // written survive a repeated prepare.
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  EXPECT_EQ(read_text(staging("m", 3) + "/chunk"), "a");
  fs::create_directories(workspace("tmp/unrelated"));
  // Dimension 4 hashes to a different folder name, so the folder for dimension 3 now counts as
  // another space and is removed. `unrelated` stays because it lacks the staging prefix.
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 4)), test::quoted(staging("m", 4)));
  EXPECT_FALSE(fs::exists(staging("m", 3)));
  EXPECT_TRUE(fs::exists(workspace("tmp/unrelated")));
  // A plain file under the staging prefix makes prepare fail, even though the wanted staging
  // folder already exists.
  write_text(workspace("tmp/lancedb-rebuild-file"), "x");
  EXPECT_EQ(dump(op("prepareProjectVectorRebuild", "m", 4)), "project_workspace_directory_invalid");
}

TEST_F(VectorRebuild, PublishSwapsStagingIntoPlace) {
  // Without a staging folder, publish is an error and not a reply with `published` false.
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), "semantic_vector_rebuild_staging_incomplete");
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  // Through `dispatch`, a staging folder holding just this marker can be published. The route
  // tested in `PublishRouteChecksScopeAndStaging` is stricter and wants a chunk table.
  write_text(staging("m", 3) + "/gen", "1");
  // First publish: nothing to move aside.
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), R"({"published":true,"warnings":[]})");
  EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "1");
  EXPECT_FALSE(fs::exists(staging("m", 3)));
  EXPECT_FALSE(fs::exists(workspace("indexes/lancedb.previous")));

  // Second generation: the old one is removed after the swap.
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  write_text(staging("m", 3) + "/gen", "2");
  fs::create_directories(staging("m", 3) + "/sub/deeper");
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), R"({"published":true,"warnings":[]})");
  EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "2");
  // The replaced generation is gone by the time the reply arrives; it is not left for a later call
  // to remove.
  EXPECT_FALSE(fs::exists(workspace("indexes/lancedb.previous")));
}

TEST_F(VectorRebuild, PublishFinishesAnInterruptedSwapFirst) {
  // A crash left only the previous generation: it becomes live again, then is swapped out.
  fs::create_directories(workspace("indexes/lancedb.previous"));
  write_text(workspace("indexes/lancedb.previous/gen"), "old");
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  write_text(staging("m", 3) + "/gen", "new");
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), R"({"published":true,"warnings":[]})");
  EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "new");
  EXPECT_FALSE(fs::exists(workspace("indexes/lancedb.previous")));

  // Both generations present: the stale previous goes first.
  fs::create_directories(workspace("indexes/lancedb.previous"));
  // The first half of the test left "new" as the live generation, so both folders exist at this
  // point.
  write_text(workspace("indexes/lancedb.previous/gen"), "stale");
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  write_text(staging("m", 3) + "/gen", "newer");
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), R"({"published":true,"warnings":[]})");
  EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "newer");
  EXPECT_FALSE(fs::exists(workspace("indexes/lancedb.previous")));
}

TEST_F(VectorRebuild, PublishForAnotherModelLeavesEverythingInPlace) {
  fs::create_directories(workspace("indexes/lancedb"));
  write_text(workspace("indexes/lancedb/gen"), "live");
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  ASSERT_EQ(dump(R"({"operation":"selectProjectLocalEmbedding","input":{"modelId":"n","updatedAt":2}})"),
            R"({"record":{"modelId":"n","updatedAt":2},"changed":true})");
  // A model changed since prepare is a normal outcome here, reported as `published` false, whereas
  // prepare answers the same mismatch with an error.
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), R"({"published":false,"warnings":[]})");
  EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "live");
  EXPECT_TRUE(fs::is_directory(staging("m", 3)));
  // Cleanup removes the abandoned staging folder; a second cleanup has nothing to do.
  EXPECT_EQ(dump(op("cleanupProjectVectorRebuild", "m", 3)), "null");
  EXPECT_FALSE(fs::exists(staging("m", 3)));
  EXPECT_EQ(dump(op("cleanupProjectVectorRebuild", "m", 3)), "null");
  // The space is validated even when there is nothing to remove.
  EXPECT_EQ(dump(op("cleanupProjectVectorRebuild", "m", 0)), "local_data_embedding_space_invalid");
}

TEST_F(VectorRebuild, WorkspaceEntriesMustBeRealFolders) {
  fs::create_directories(workspace("indexes"));
  fs::create_directories(tmp_ / "elsewhere");
  // The link points at a real folder, so a check that followed links would accept it. The refusal
  // shows that the entry itself is examined.
  fs::create_directory_symlink(tmp_ / "elsewhere", workspace("indexes/lancedb"));
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));
  EXPECT_EQ(dump(op("publishProjectVectorRebuild", "m", 3)), "project_workspace_directory_invalid");
  // The refusal comes before anything is moved: the link and the staged folder are both still in
  // place.
  EXPECT_TRUE(fs::is_symlink(workspace("indexes/lancedb")));
  EXPECT_TRUE(fs::is_directory(staging("m", 3)));
  EXPECT_EQ(code_of(directory_exists(tmp_ / "missing/deeper")), "ok");
  // A missing path, even with a missing parent, is a successful "false"; something other than a
  // folder in that place is an error.
  EXPECT_FALSE(*directory_exists(tmp_ / "missing/deeper"));
  write_text(tmp_ / "file", "x");
  EXPECT_EQ(code_of(directory_exists(tmp_ / "file")), "project_workspace_directory_invalid");
}

TEST_F(VectorRebuild, PublishRouteChecksScopeAndStaging) {
  // Calls the publish route with the session's state instead of an opened project context, and
  // takes the scope as an argument so that a scope of the wrong kind can be tried.
  auto route = [&](const std::string& scope, uint64_t dim) -> std::string {
    auto req = session_.decode(scope, "models", op("publishProjectVectorRebuild", "m", dim));
    if (!req) return req.error().error_code;
    auto r = models::run_publish_project_vector_rebuild(session_.state(), *req->scope, *req->command.action());
    return r ? r->dump() : r.error().error_code;
  };
  EXPECT_EQ(route(test::models_scope(tmp_.path()), 3), "local_data_project_scope_required");
  EXPECT_EQ(route(scope_, 3), "semantic_vector_rebuild_staging_incomplete");
  fs::create_directories(workspace("indexes/lancedb"));
  write_text(workspace("indexes/lancedb/gen"), "live data");
  ASSERT_EQ(dump(op("prepareProjectVectorRebuild", "m", 3)), test::quoted(staging("m", 3)));

  // Staged stores that do not hold a chunk table of the space are refused and change nothing.
  auto vector_request = [&](uint64_t dim, std::string_view action) {
    return execute_with_retry(session_.state(),
                              R"({"scope":{"kind":"vectors","directory":)" + test::quoted(staging("m", 3)) +
                                  R"(,"embedding":{"model":"m","dim":)" + std::to_string(dim) +
                                  R"(}},"command":{"operation":"vector","action":)" + std::string(action) + "}}",
                              std::nullopt);
  };
  const std::string foreign = staging("m", 3) + "/local_search_chunks_v1.lance";
  struct Stage {
    const char* what;
    // Returns void because the ASSERT macros require it. A failed ASSERT inside leaves just this
    // function, and the loop below goes on.
    std::function<void()> make;
    const char* code;
  };
  // The stages pile up in one staging folder, so their order matters: the stray file and the
  // foreign folder are still there when the table of dimension 4 is created.
  const Stage refused[] = {
      {"empty staging folder", [] {}, "semantic_vector_rebuild_staging_incomplete"},
      {"other files only", [&] { write_text(staging("m", 3) + "/data", "v"); }, "semantic_vector_rebuild_staging_incomplete"},
      {"a folder of another store's form", [&] {
         fs::create_directories(foreign + "/_versions");
         write_text(foreign + "/_versions/1.manifest", "m");
       }, "semantic_vector_rebuild_staging_incomplete"},
      {"a table of another dimension", [&] {
         // The folder belongs to dimension 3 but the request carries its own dimension, which is
         // how a mismatched table gets into it.
         ASSERT_EQ(vector_request(4, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
       }, "local_search.embedding_index_incompatible"},
  };
  for (const Stage& stage : refused) {
    stage.make();
    EXPECT_EQ(route(scope_, 3), stage.code) << stage.what;
    EXPECT_EQ(read_text(workspace("indexes/lancedb/gen")), "live data") << stage.what;
    EXPECT_TRUE(fs::is_directory(staging("m", 3))) << stage.what;
  }

  // The host builds the staged store through vector requests; then it is published.
  fs::remove_all(staging("m", 3) + "/local_search_chunks_v1.vtable");
  // With the mismatched table removed, a table of dimension 3 can be created. The stray entries
  // from the earlier stages remain and do not block the publish.
  ASSERT_EQ(vector_request(3, R"({"operation":"initialize"})"), R"({"ok":true,"value":{}})");
  EXPECT_EQ(route(scope_, 3), R"({"published":true,"warnings":[]})");
  EXPECT_TRUE(fs::is_directory(workspace("indexes/lancedb/local_search_chunks_v1.vtable")));
  // The live folder is replaced as a whole, not merged, so the old marker disappears.
  EXPECT_FALSE(fs::exists(workspace("indexes/lancedb/gen")));
}

#ifdef FABLEWICK_FAILPOINTS
// A publish killed at any step leaves a project whose vector store is reachable (live, or
// previous where the next open or publish restores it) and holds either the old or the new
// generation; when it is the old one, the staged generation is still there to publish again.
TEST(VectorRebuildCrash, PublishKilledAtEveryStepKeepsOneCompleteGeneration) {
  // The state of the two index folders before publish: live alone, live beside a leftover
  // previous, or previous alone, as after a kill between the two moves of a swap.
  enum class Layout { LiveOnly, StaleAndLive, PreviousOnly };
  struct Case {
    Layout layout;
    const char* point;
  };
  // A point must be reachable from its layout, or the child exits with 3 and the case fails.
  // `previous_settled` is therefore paired with the two layouts that start with a previous folder.
  const Case cases[] = {
      {Layout::LiveOnly, "vector_rebuild.live_parked"},        {Layout::LiveOnly, "vector_rebuild.staging_swapped"},
      {Layout::LiveOnly, "vector_rebuild.before_commit"},      {Layout::LiveOnly, "vector_rebuild.committed"},
      {Layout::LiveOnly, "vector_rebuild.removing_tree"},      {Layout::StaleAndLive, "vector_rebuild.removing_tree"},
      {Layout::StaleAndLive, "vector_rebuild.previous_settled"}, {Layout::PreviousOnly, "vector_rebuild.previous_settled"},
      {Layout::PreviousOnly, "vector_rebuild.live_parked"},     {Layout::PreviousOnly, "vector_rebuild.staging_swapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " layout " + std::to_string(static_cast<int>(c.layout)));
    TestTmpDir tmp;
    const std::string scope = test::project_scope(tmp / "novel.sqlite");
    const std::string indexes = tmp / ".fablewick-workspace/indexes";
    auto publish = R"({"operation":"publishProjectVectorRebuild","input":{"embedding":{"model":"m","dim":3}}})";
    std::string staged;
    {
      // The block ends this session before the fork, since SQLite connections must not be carried
      // into a child process. `staged` is declared outside because it is needed afterwards.
      FamilySession session;
      auto run = [&](std::string_view action) -> std::string {
        auto req = session.decode(scope, "models", action);
        if (!req) return req.error().error_code;
        auto context = session.open(scope);
        if (!context) return context.error().error_code;
        auto r = models::dispatch(**context, *req->scope, *req->command.action());
        return r ? r->dump() : r.error().error_code;
      };
      ASSERT_EQ(run(R"({"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}})"),
                R"({"modelId":"m","updatedAt":1})");
      fs::create_directories(indexes + "/lancedb/sub");
      write_text(indexes + "/lancedb/gen", "old");
      // A second file in a subfolder lets the final check notice a generation that is incomplete
      // or mixed from two.
      write_text(indexes + "/lancedb/sub/part", "old part");
      if (c.layout == Layout::StaleAndLive) {
        fs::create_directories(indexes + "/lancedb.previous");
        // The marker differs from "old" and "new", so a leftover that came back as the reachable
        // generation would fail the check below.
        write_text(indexes + "/lancedb.previous/gen", "stale");
      } else if (c.layout == Layout::PreviousOnly) {
        // Moves the old generation under the other name, so "old" remains a valid result for this
        // layout.
        fs::rename(indexes + "/lancedb", indexes + "/lancedb.previous");
      }
      json::Value prepared = test::parse_json(
          run(R"({"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":3}}})"));
      ASSERT_TRUE(prepared.as_string()) << prepared.dump();
      staged = *prepared.as_string();
      // The parent gives up the lease before forking, so it does not hold it while the child
      // publishes.
      ASSERT_EQ(run(R"({"operation":"releaseProjectVectorRebuild"})"), "null");
      write_text(staged + "/gen", "new");
      fs::create_directories(staged + "/sub");
      write_text(staged + "/sub/part", "new part");
    }  // the session's connections are closed before the fork

    // SIGKILL cannot be caught, so the child stops with no destructors or cleanup run, as in a
    // real crash.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FamilySession child;
      auto req = child.decode(scope, "models", publish);
      auto context = child.open(scope, false);
      // `_exit` skips destructors, so the child does not tear down its copy of the parent's
      // temporary folder object. Status 2 means the setup failed.
      if (!req || !context) ::_exit(2);
      // Armed after decoding and opening, so the kill can strike only while publish runs.
      failpoint::arm(c.point);
      (void)models::dispatch(**context, *req->scope, *req->command.action());
      ::_exit(3);  // the failpoint was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit " << WEXITSTATUS(status);

    const std::string live = indexes + "/lancedb", previous = indexes + "/lancedb.previous";
    // Live wins when both folders exist; previous counts only when live is missing.
    const std::string reachable = fs::exists(live) ? live : previous;
    ASSERT_TRUE(fs::is_directory(reachable));
    const std::string generation = read_text(reachable + "/gen");
    ASSERT_TRUE(generation == "old" || generation == "new") << generation;
    // Both files must come from one generation: marker "old" requires "old part", and "new"
    // requires "new part".
    EXPECT_EQ(read_text(reachable + "/sub/part"), generation + " part");
    if (generation == "old") {
      ASSERT_EQ(read_text(staged + "/gen"), "new");
      FamilySession again;
      // Publishes again from a fresh session without another prepare, so publish alone must
      // recover from whatever the killed child left.
      auto req = again.decode(scope, "models", publish);
      ASSERT_TRUE(req.has_value());
      auto context = again.open(scope, false);
      ASSERT_TRUE(context.has_value()) << context.error().error_code;
      auto published = models::dispatch(**context, *req->scope, *req->command.action());
      ASSERT_TRUE(published.has_value()) << published.error().error_code;
      EXPECT_EQ(published->dump(), R"({"published":true,"warnings":[]})");
      EXPECT_EQ(read_text(live + "/gen"), "new");
      EXPECT_FALSE(fs::exists(previous));
    } else {
      // The staged folder is moved, not copied, so once "new" is reachable its old path must be
      // gone.
      EXPECT_FALSE(fs::exists(staged));
    }
  }
}
#endif  // FABLEWICK_FAILPOINTS

}  // namespace
}  // namespace data::project_vectors
