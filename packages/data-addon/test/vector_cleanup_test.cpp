// Deleting project documents removes the chunks derived from them from the project's chunk
// store; a removal that fails is reported in "warnings" and never fails the deletion. The
// project chunk deletion itself refuses other stores and never creates one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents_support.h"
#include "session/vector_context.h"
#include "vector/project_vector_chunks.h"
#include "vector_store/reference_ids.h"
#include "vector_store/row_codec.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::nested;
using test::parse_json;

// The result brings its own quotation marks, so it can be spliced straight after a colon in the
// hand-built JSON below.
std::string q(std::string_view text) { return test::quoted(text); }

// Fixture of a project with three chapters, c1 to c3, present both as files and as cache rows. The
// tests fill the chunk store through vectors() with chunks built by record(), run a deletion or
// mutation, then compare what listed() still returns. Chunks point at chapters by id alone, so a
// test may store chunks for sources that have no file at all.
class VectorCleanup : public test::SourceProject {
 protected:
  // The insert needs chapter_cache to exist in novel.sqlite, so the base set-up and open_project()
  // run before it. A fatal failure in here makes GoogleTest skip the test body.
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    for (const char* id : {"c1", "c2", "c3"}) {
      // The front matter id, the file name and the cache row have to agree, since the deletions
      // look chapters up by id and then report their files by path.
      put(std::string("chapters/") + id + ".md", std::string("---\nid: ") + id + "\n---\n# T\n\nText.\n");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
      // The digit of the id doubles as the sort order: "c2" gives '2' - '0' = 2. This works for
      // one-digit ids; "c10" would give 1 again and collide with "c1".
      std::string sql = std::string("INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, volume_name, "
                                    "file_mtime, content_hash, created_at, updated_at) VALUES ('") +
                        id + "', 'chapters/" + id + ".md', 'T', 1, " + std::to_string(id[1] - '0') +
                        ", NULL, 1, 'h', 5, 6)";
      // A non-fatal check, so a failed insert still reaches the close below and the connection is
      // not leaked.
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
  }
  // The live chunk store of the project. The project-scoped deletion accepts this directory and
  // refuses others, so the path has to match the one the library derives from the project.
  std::string store() const { return tmp_ / ".fablewick-workspace/indexes/lancedb"; }
  // Sends one vector command through the session and returns the raw reply text. The action is
  // spliced in as JSON, not as a string, so callers pass a complete object. Embeddings travel
  // beside the JSON as one flat run of floats, two per chunk because the scope states dim 2: six
  // chunks need 12 floats. Without a directory the command goes to the live store.
  std::string vectors(const std::string& action, std::optional<std::vector<float>> payload = std::nullopt,
                      std::optional<std::string> directory = std::nullopt) {
    std::string text = R"({"scope":{"kind":"vectors","directory":)" + q(directory.value_or(store())) +
                       R"(,"embedding":{"model":"m","dim":2}},"command":{"operation":"vector","action":)" + action + "}}";
    // The span only borrows the floats. They live in the by-value parameter, which outlasts the
    // call below.
    std::optional<std::span<const float>> floats;
    if (payload) floats = std::span<const float>(*payload);
    return execute_with_retry(session_.state(), text, floats);
  }
  // Builds one chunk as upsertChunks takes it. The source reference is written twice, on the
  // record and on the chunk inside it, from the same string so that the two can't disagree.
  // "vector" stays empty because the floats come in the separate payload, in the order of the
  // records. The fields that matter to the deletions are kind, source, section and work; an empty
  // work leaves "sourceWorkId" out altogether instead of storing an empty one.
  static std::string record(const std::string& id, const std::string& kind, const std::string& source,
                            const std::string& section, const std::string& work = "") {
    std::string ref = R"({"kind":)" + q(kind) + R"(,"id":)" + q(source) + "}";
    return R"({"id":)" + q(id) + R"(,"sourceRef":)" + ref + R"(,"chunk":{"id":"k","sourceRef":)" + ref +
           R"(,"ordinal":0,"sourceRange":[0,1,"byte"],"chapterRanges":[["x",null,[0,1,"byte"]]],)"
           R"("contentHash":"sha256:abcdefgh","charLength":1,"byteLength":1,"createdAt":1},"text":"t","vector":[],)"
           R"("embeddingModel":"m","embeddingDim":2,"metadata":{"section":)" + q(section) +
           (work.empty() ? "" : R"(,"sourceWorkId":)" + q(work)) + R"(},"updatedAt":1})";
  }
  // Joins the ids of the stored chunks in reply order, each followed by a space, so two chunks
  // read "x1 n2 " and an empty store reads "". Expected strings therefore need the trailing space
  // and depend on the listing order.
  std::string listed(std::optional<std::string> directory = std::nullopt) {
    // Kept in a named variable because the loop walks an array that the reply owns.
    json::Value reply = parse_json(vectors(R"({"operation":"listChunks","input":{}})", std::nullopt, directory));
    std::string out;
    for (const auto& hit : *reply.get("value")->as_array()) out += *hit.get("id")->as_string() + " ";
    return out;
  }
  // Hands the prepared plan back unchanged and returns the raw reply, which the caller unwraps
  // with value_of().
  static std::string finish_of(const json::Value& plan) {
    return nested("documentDelete", "finish", R"({"plan":)" + plan.dump() + R"(,"locale":"en"})");
  }
};

// Deletion takes two steps with the file removal between them: prepare returns a plan, the test
// removes the files as the host would, and finish cleans up after them.
TEST_F(VectorCleanup, FinishedDeletionRemovesTheChunksOfItsChapters) {
  // The six records separate the conditions for removal. e1, e3, n1 and n3 come from deleted
  // chapters and go, whether evidence or chapter text. x1 has the source id c1 too but lies in the
  // "characters" section, and n2 comes from the chapter that is kept, so both stay.
  const std::string records = record("e1", "novel.evidence", "c1", "chapters") + "," +
                              record("e3", "novel.evidence", "c3", "chapters") + "," +
                              record("x1", "novel.evidence", "c1", "characters") + "," +
                              record("n1", "novel.chapter", "c1", "chapters") + "," +
                              record("n2", "novel.chapter", "c2", "chapters") + "," +
                              record("n3", "novel.chapter", "c3", "chapters");
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}",
                    std::vector<float>(12, 0.5f)),
            R"({"ok":true,"value":{"upserted":6}})");

  json::Value plan = value_of(nested("documentDelete", "prepare",
                                     R"({"scope":{"kind":"documents","section":"chapters","documentIds":["c1","c3"]},)"
                                     R"("locale":"en"})"));
  fs::remove(tmp_ / "chapters/c1.md");
  fs::remove(tmp_ / "chapters/c3.md");
  json::Value done = value_of(finish_of(plan));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["c1","c3"])");
  EXPECT_EQ(done.get("warnings")->dump(), "[]");
  EXPECT_EQ(listed(), "x1 n2 ");

  // A store that cannot be read: the deletion still succeeds and says why the chunks stayed.
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" +
                    record("n2b", "novel.chapter", "c2", "chapters") + "]}}", std::vector<float>{0.5f, 0.5f}),
            R"({"ok":true,"value":{"upserted":1}})");
  // Dropping the session's vector contexts makes the next use of the store start from the file on
  // disk, which the next line overwrites.
  session_.state().vector_contexts.clear();
  // A run of "x" lacks the header that SQLite expects at the start of a database file, so the
  // table can't be read as one.
  test::write_text(store() + "/local_search_chunks_v1.vtable/table.sqlite", std::string(8192, 'x'));
  json::Value plan2 = value_of(nested("documentDelete", "prepare",
                                      R"({"scope":{"kind":"documents","section":"chapters","documentIds":["c2"]},)"
                                      R"("locale":"en"})"));
  // The chapter left was renumbered by the first deletion: the plan names its file.
  for (const auto& path : *plan2.get("relativePaths")->as_array()) fs::remove(tmp_ / *path.as_string());
  json::Value done2 = value_of(finish_of(plan2));
  EXPECT_EQ(done2.get("deletedDocIds")->dump(), R"(["c2"])");
  const json::Array* warnings = done2.get("warnings")->as_array();
  // Fatal, because the next check reads the first element.
  ASSERT_TRUE(warnings && !warnings->empty()) << done2.dump();
  EXPECT_EQ((*warnings)[0].get("errorCode")->dump(), R"("local_search.storage_unavailable")") << done2.dump();
}

// A deletion finished through the document history removes the same chunks, whichever form
// the host sends the plan in.
TEST_F(VectorCleanup, HistoryFinishRemovesTheChunksOfItsDocuments) {
  // Evidence and chapter text of c1 both appear here, so the first finish has to remove two chunks
  // and the second one.
  const std::string records = record("e1", "novel.evidence", "c1", "chapters") + "," +
                              record("n1", "novel.chapter", "c1", "chapters") + "," +
                              record("n2", "novel.chapter", "c2", "chapters") + "," +
                              record("n3", "novel.chapter", "c3", "chapters");
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}",
                    std::vector<float>(8, 0.5f)),
            R"({"ok":true,"value":{"upserted":4}})");
  // Runs one whole deletion through the history: prepare, remove the files, finish. The flag
  // chooses the form in which the plan is sent back.
  auto finish = [&](const std::string& id, bool as_array) {
    json::Value plan = value_of(nested("documentHistory", "prepareDelete",
                                       R"({"section":"chapters","docIds":[")" + id + R"("],"locale":"en"})"));
    // In a history plan the paths sit under "deletion", not at the top level as in a
    // documentDelete plan. They are read from the plan instead of being built from the id, because
    // an earlier deletion may have renumbered the file.
    for (const auto& path : *plan.get("deletion")->get("relativePaths")->as_array())
      fs::remove(tmp_ / *path.as_string());
    // The object form is the plan as received. The array form carries the same parts by position,
    // so their order counts: deletion, receipt, documents.
    std::string sent = plan.dump();
    if (as_array)
      sent = "[" + plan.get("deletion")->dump() + "," + plan.get("receipt")->dump() + "," +
             plan.get("documents")->dump() + "]";
    json::Value done = value_of(nested("documentHistory", "finishDelete", R"({"plan":)" + sent + R"(,"locale":"en"})"));
    EXPECT_EQ(done.get("warnings")->dump(), "[]");
  };
  finish("c1", false);
  EXPECT_EQ(listed(), "n2 n3 ");
  finish("c3", true);
  EXPECT_EQ(listed(), "n2 ");
}

// Calls the deletion function directly, without the JSON layer, so that scopes can be combined
// freely and the error codes read as they are.
TEST_F(VectorCleanup, ProjectChunkDeletionNamesOnlyTheProjectStore) {
  auto vectors_scope = [](const std::string& directory, std::optional<std::string> table = std::nullopt,
                          std::optional<request::EmbeddingSpace> space = std::nullopt) {
    request::DataScope s;
    s.value = request::DataScope::Vectors{directory, std::move(space), std::move(table)};
    return s;
  };
  request::DataScope project;
  project.value = request::DataScope::Project{tmp_ / "novel.sqlite"};
  vector_store::Filter chapters;
  chapters.source_kinds = std::vector<std::string>{"novel.chapter"};
  // Folds success and failure into one string, the reply's JSON or the error code, so each case
  // below is a single comparison.
  auto run = [&](const request::DataScope& v, const vector_store::Filter& f, bool rebuild = false) {
    auto r = vector::delete_project_vector_chunks(session_.state(), project, v, f, rebuild);
    return r ? r->dump() : r.error().error_code;
  };
  // Never created: nothing to delete, and nothing made.
  EXPECT_EQ(run(vectors_scope(store()), chapters), R"({"deleted":0})");
  // Checked straight after the first call: reporting zero deletions must not leave a directory
  // behind.
  EXPECT_FALSE(fs::exists(store()));
  // The scope is judged before the store's existence matters: no store is on disk yet, and a
  // foreign table or directory is still an error, not {"deleted":0}.
  EXPECT_EQ(run(vectors_scope(store(), "other_table"), chapters), "local_data_project_vector_scope_invalid");
  // Naming the project's own table counts the same as leaving the table out.
  EXPECT_EQ(run(vectors_scope(store(), "local_search_chunks_v1"), chapters), R"({"deleted":0})");
  EXPECT_EQ(run(vectors_scope(tmp_ / "elsewhere"), chapters), "local_data_project_vector_scope_invalid");
  // The rebuild flag does not by itself admit a directory that merely looks like a staging one; no
  // rebuild was prepared in this test.
  EXPECT_EQ(run(vectors_scope(tmp_ / ".fablewick-workspace/tmp/lancedb-rebuild-x", std::nullopt,
                              request::EmbeddingSpace{"m", 2}),
                chapters, true),
            "local_data_project_vector_scope_invalid");
  // A models scope in the project's place is refused, even though the vector scope beside it is
  // valid.
  request::DataScope models;
  models.value = request::DataScope::Models{tmp_.path()};
  auto wrong = vector::delete_project_vector_chunks(session_.state(), models, vectors_scope(store()), chapters, false);
  EXPECT_EQ(wrong ? wrong->dump() : wrong.error().error_code, "local_data_project_scope_required");
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" +
                    record("n1", "novel.chapter", "c1", "chapters") + "]}}", std::vector<float>{0.5f, 0.5f}),
            R"({"ok":true,"value":{"upserted":1}})");
  // An empty filter would match the whole table, so it is an error and not a request to delete
  // everything. The count of 1 in the next check also shows that the refused call left n1 in
  // place.
  EXPECT_EQ(run(vectors_scope(store()), vector_store::Filter{}), "local_data_vector_input_invalid");
  EXPECT_EQ(run(vectors_scope(store()), chapters), R"({"deleted":1})");
}

// The vectors of deleted reference works leave the live store and every staged store.
TEST_F(VectorCleanup, ReferenceWorkVectorsLeaveEveryStore) {
  const std::string work = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The project gets its embedding model first, then the rebuild is prepared, which yields a
  // second store next to the live one.
  json::Value init = parse_json(execute_with_retry(
      session_.state(),
      R"({"scope":)" + scope() +
          R"(,"command":{"operation":"models","action":{"operation":"initializeProjectEmbedding","input":{"modelId":"m","updatedAt":1}}}})",
      std::nullopt));
  ASSERT_EQ(init.get("ok")->dump(), "true") << init.dump();
  json::Value staged = parse_json(execute_with_retry(
      session_.state(),
      R"({"scope":)" + scope() +
          R"(,"command":{"operation":"models","action":{"operation":"prepareProjectVectorRebuild","input":{"embedding":{"model":"m","dim":2}}}}})",
      std::nullopt));
  ASSERT_TRUE(staged.get("value") && staged.get("value")->as_string()) << staged.dump();
  // The reply's value is the staging directory itself, used below as the "directory" of the vector
  // commands.
  const std::string staging = *staged.get("value")->as_string();
  // n1 is a chapter chunk that carries the work's id, which no other chapter chunk here does. It
  // shows that deleting one work goes by the work id and not by the kind: w1 and n1 go together,
  // while w2 and n2 stay.
  const std::string records = record("w1", "reference.window", "rc1", "references", work) + "," +
                              record("w2", "reference.window", "rc2", "references", other) + "," +
                              record("n1", "novel.chapter", "c1", "chapters", work) + "," +
                              record("n2", "novel.chapter", "c2", "chapters");
  // Both stores receive the same four chunks; the empty optional stands for the live store.
  for (const std::optional<std::string>& dir : {std::optional<std::string>(), std::optional<std::string>(staging)}) {
    ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}", std::vector<float>(8, 0.5f),
                      dir),
              R"({"ok":true,"value":{"upserted":4}})");
  }
  request::DataScope project;
  project.value = request::DataScope::Project{tmp_ / "novel.sqlite"};
  // One work: its rows of every kind.
  ASSERT_TRUE(vector::delete_reference_work_vectors(session_.state(), project, root(), work));
  EXPECT_EQ(listed(), "w2 n2 ");
  EXPECT_EQ(listed(staging), "w2 n2 ");
  // Every work: the reference windows.
  ASSERT_TRUE(vector::delete_reference_work_vectors(session_.state(), project, root(), std::nullopt));
  // With no work given the kind decides, so w2 goes and the chapter chunk n2 stays.
  EXPECT_EQ(listed(), "n2 ");
  EXPECT_EQ(listed(staging), "n2 ");
}

// A reference mutation's invalidated chapters lose their window chunks; a clear loses every
// window chunk of its work (of every work without one).
TEST_F(VectorCleanup, ReferenceMutationsRemoveTheWindowsOfWhatTheyInvalidate) {
  open_project();
  const std::string work = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  put("references/W/.reference-work.json", R"({"id":")" + work + R"(","title":"W","createdAt":1,"order":1})");
  put("references/V/.reference-work.json", R"({"id":")" + other + R"(","title":"V","createdAt":1,"order":2})");
  put("references/W/001-a.md", "a");
  put("references/W/002-b.md", "b");
  put("references/V/001-x.md", "x");
  // The id is built from the work's id, also as the first part of the path, and not from its
  // folder name "W" or "V".
  auto chapter = [](const std::string& w, const std::string& file) {
    return vector::reference_chapter_vector_id(w, w + "/" + file);
  };
  const std::string records = record("wa", "reference.window", chapter(work, "001-a.md"), "references", work) + "," +
                              record("wb", "reference.window", chapter(work, "002-b.md"), "references", work) + "," +
                              record("vx", "reference.window", chapter(other, "001-x.md"), "references", other) + "," +
                              record("n1", "novel.chapter", "c1", "chapters");
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}", std::vector<float>(8, 0.5f)),
            R"({"ok":true,"value":{"upserted":4}})");
  auto mutate = [&](const std::string& op, const std::string& input) {
    return value_of(nested("referenceMutation", op, input));
  };
  // The content sent equals what is on disk and the title is new, so a rename is enough to
  // invalidate the chapter: wa goes, while wb of the same work stays.
  json::Value saved = mutate("save", R"({"sourceWorkId":")" + work + R"(","fileName":")" + work +
                                         R"(/001-a.md","title":"Renamed","content":"a"})");
  EXPECT_EQ(saved.get("warnings")->dump(), "[]") << saved.dump();
  EXPECT_EQ(listed(), "wb vx n1 ");
  // wa is gone already, so this takes wb, and the other work's vx survives.
  mutate("clear", R"({"sourceWorkId":")" + work + R"("})");
  EXPECT_EQ(listed(), "vx n1 ");
  // No work id means all works. The chapter chunk n1 is no reference window and stays.
  mutate("clear", "{}");
  EXPECT_EQ(listed(), "n1 ");
}

// Replacing a work's chapters drops every window chunk of that work, and only of that work.
TEST_F(VectorCleanup, ReplacedChaptersLoseTheirWindows) {
  open_project();
  const std::string work = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  put("references/W/.reference-work.json", R"({"id":")" + work + R"(","title":"W","createdAt":1,"order":1})");
  put("references/V/.reference-work.json", R"({"id":")" + other + R"(","title":"V","createdAt":1,"order":2})");
  put("references/W/001-a.md", "a");
  put("references/V/001-x.md", "x");
  auto chapter = [](const std::string& w, const std::string& file) {
    return vector::reference_chapter_vector_id(w, w + "/" + file);
  };
  // wz points at a chapter file that was never written, so it can't be found by going through the
  // work's current files. It has to go all the same, which ties the removal to the work id.
  const std::string records = record("wa", "reference.window", chapter(work, "001-a.md"), "references", work) + "," +
                              record("wz", "reference.window", chapter(work, "009-gone.md"), "references", work) + "," +
                              record("vx", "reference.window", chapter(other, "001-x.md"), "references", other);
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}", std::vector<float>(6, 0.5f)),
            R"({"ok":true,"value":{"upserted":3}})");
  json::Value replaced = value_of(nested("referenceMutation", "replaceChapters",
                                         R"({"sourceWorkId":")" + work +
                                             R"(","chapters":[{"title":"a","markdown":"new a"}],"locale":"en"})"));
  EXPECT_EQ(replaced.get("result")->dump(), R"({"ok":true,"chaptersAdded":1})");
  EXPECT_EQ(listed(), "vx ");
}

// Both operations rewrite single chapters of one work, so each may remove the windows of its own
// chapter and no more: first wa by the repair, then wb by the cleaning, with wc left at the end.
TEST_F(VectorCleanup, RepairAndCleaningRemoveTheWindowsOfTheChaptersTheyRewrite) {
  open_project();
  const std::string work = "0f8fad5b-d9cb-469f-a165-70867728950e";
  put("references/W/.reference-work.json", R"({"id":")" + work + R"(","title":"W","createdAt":1,"order":1})");
  // The bell character makes this the chapter with something to repair.
  const std::string damaged = "a\x07\n";
  put("references/W/001-a.md", damaged);
  put("references/W/002-b.md", "b [ad]\n");
  put("references/W/003-c.md", "c\n");
  auto chapter = [&](const std::string& file) { return vector::reference_chapter_vector_id(work, work + "/" + file); };
  const std::string records = record("wa", "reference.window", chapter("001-a.md"), "references", work) + "," +
                              record("wb", "reference.window", chapter("002-b.md"), "references", work) + "," +
                              record("wc", "reference.window", chapter("003-c.md"), "references", work);
  ASSERT_EQ(vectors(R"({"operation":"upsertChunks","input":{"chunks":[)" + records + "]}}", std::vector<float>(6, 0.5f)),
            R"({"ok":true,"value":{"upserted":3}})");
  // An issue id is the SHA-256 of the file name, the hash of the file's content and the issue's
  // kind, joined by newlines. It is computed here from the very bytes written above; a different
  // content would give another id.
  std::string id = sha256_hex(work + "/001-a.md\n" + sha256_hex(damaged) + "\ncontrol_character");
  json::Value fixed = value_of(nested("referenceRepair", "applyFixes", R"({"issueIds":[")" + id + R"("],"locale":"en"})"));
  EXPECT_EQ(fixed.get("warnings")->dump(), "[]") << fixed.dump();
  EXPECT_EQ(listed(), "wb wc ");

  // Planned after the repair, because the plan's hashes describe the files as they are now and the
  // repair has just changed 001-a.md.
  json::Value plan = value_of(nested("referenceCleaning", "plan", R"({"sourceWorkId":")" + work + R"(","locale":"en"})"));
  // The removal wants the caller to repeat the state it planned against, so the list takes in each
  // chapter of the plan and not just the one being changed.
  json::Array expected;
  for (const json::Value& c : *plan.get("chapters")->as_array()) {
    json::Object e;
    e.insert("fileName", *c.get("fileName"));
    e.insert("title", *c.get("title"));
    // The hashes are not part of the chapter entries; the plan keeps them in a separate object
    // keyed by file name.
    e.insert("contentHash", *plan.get("contentHashes")->get(*c.get("fileName")->as_string()));
    expected.push_back(json::Value(std::move(e)));
  }
  // Three chapters are named as expected but one as changed, 002-b.md without its "[ad]". The
  // windows follow the changed list, which is why wc is still there afterwards.
  json::Value removed = value_of(nested(
      "referenceCleaning", "applyRemoval",
      R"({"sourceWorkId":")" + work + R"(","expectedSourceHash":)" + plan.get("sourceHash")->dump() +
          R"(,"expectedChapters":)" + json::Value(std::move(expected)).dump() + R"(,"changedChapters":[{"fileName":")" +
          work + R"(/002-b.md","content":"b\n"}],"locale":"en"})"));
  EXPECT_EQ(removed.get("changed")->as_bool(), true) << removed.dump();
  EXPECT_EQ(listed(), "wc ");
}

}  // namespace
}  // namespace data
