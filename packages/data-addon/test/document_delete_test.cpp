// documentDelete inspect and prepare through execute: the scope hash over the scope's wording,
// its documents and its folder tree, the plan, and the refusals made before anything changes;
// finish, with the renumbering of the chapters left after a deletion and the removal of deleted
// characters and scenes from their canvases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents/document_delete.h"
#include "file_mutation/times_operations.h"
#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;

// Fixture of three chapters at three depths: c3 at the section root, c1 in "Vol 1" and c2 one
// folder deeper. The cache rows are written by hand rather than scanned, so each row's id and
// filename have to agree with the front matter and path of its file, or inspect answers
// document_not_found.
class DocumentDelete : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("chapters/Vol 1/one.md", "---\nid: c1\n---\n# One\n\nFirst.\n");
    put("chapters/Vol 1/Part/two.md", "---\nid: c2\n---\n# Two\n\nSecond.\n");
    put("chapters/three.md", "---\nid: c3\n---\n# Three\n\nThird.\n");
    // The last argument is a piece of SQL, not a plain name: it brings its own quotes so that c3
    // can pass a bare NULL for a chapter that lies in no volume.
    cache("c1", "chapters/Vol 1/one.md", 1, "'Vol 1'");
    cache("c2", "chapters/Vol 1/Part/two.md", 2, "'Vol 1/Part'");
    cache("c3", "chapters/three.md", 3, "NULL");
  }
  // Inserts one chapter_cache row over a connection of its own. The values are pasted into the
  // statement unescaped, so ids and filenames given here must hold no single quote. The title 'T'
  // and content hash 'h' are fillers that deliberately match no file.
  void cache(std::string_view id, std::string_view filename, double order, std::string_view volume) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    std::string sql =
        "INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, volume_name, file_mtime, "
        "content_hash, created_at, updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(filename) + "', 'T', 1, " + std::to_string(order) + ", " +
        std::string(volume) + ", 1, 'h', 5, 6)";
    // Stays null when the statement succeeds, which is why the message is guarded before printing;
    // sqlite3_free accepts null.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // The scope is pasted in as raw JSON, so it must be one complete value. This lets the tests send
  // malformed or unusual scopes exactly as written.
  static std::string inspect(std::string_view scope) {
    return nested("documentDelete", "inspect", R"({"scope":)" + std::string(scope) + "}");
  }
  // extra is raw text placed after the locale, so it has to begin with its own comma, as in
  // ,"expectedContentHash":"abc".
  static std::string prepare(std::string_view scope, std::string_view extra = "") {
    return nested("documentDelete", "prepare",
                  R"({"scope":)" + std::string(scope) + R"(,"locale":"en")" + std::string(extra) + "}");
  }
  // Falls back to the whole reply when there is no scopeHash, so a failed comparison prints what
  // came back. Two such fallbacks could also differ from each other, so an EXPECT_NE on this
  // result relies on inspect having succeeded.
  std::string hash_of(std::string_view scope) {
    json::Value v = value_of(inspect(scope));
    const json::Value* h = v.get("scopeHash");
    return h && h->as_string() ? *h->as_string() : v.dump();
  }
  static constexpr std::string_view kFolder = R"({"kind":"folder","section":"chapters","folderPath":"Vol 1"})";
};

TEST_F(DocumentDelete, FolderScopeCoversTheTreeInOneCanonicalForm) {
  json::Value snapshot = value_of(inspect(kFolder));
  EXPECT_EQ(snapshot.get("section")->dump(), R"("chapters")");
  json::Value targets = *snapshot.get("targets");
  ASSERT_EQ(targets.as_array()->size(), 2u) << targets.dump();
  // The expected title is the heading in the file, "One", and not the 'T' of the cache row. The
  // content hash covers the whole file, front matter included.
  EXPECT_EQ((*targets.as_array())[0].dump(),
            R"({"documentId":"c1","title":"One","contentHash":"sha256:)" +
                sha256_hex("---\nid: c1\n---\n# One\n\nFirst.\n") + R"("})");
  std::string hash = *snapshot.get("scopeHash")->as_string();
  // Seven characters for the "sha256:" prefix and 64 for the hex digits of the digest.
  ASSERT_EQ(hash.size(), 7u + 64u);

  // "Vol 1/" and "/Vol 1" name the same folder: the same documents, paths and hash.
  for (std::string_view other : {R"({"kind":"folder","section":"chapters","folderPath":"Vol 1/"})",
                                 R"({"kind":"folder","section":"chapters","folderPath":"/Vol 1"})"}) {
    // Only the echoed scope keeps the caller's spelling. The hash, the path and the rows come from
    // the normalised folder, and the plan names the folder itself as its one path rather than the
    // two files in it.
    json::Value plan = value_of(prepare(other));
    EXPECT_EQ(plan.get("snapshot")->get("scopeHash")->dump(), "\"" + hash + "\"") << other;
    EXPECT_EQ(plan.get("relativePaths")->dump(), R"(["chapters/Vol 1"])");
    EXPECT_EQ(plan.get("rows")->as_array()->size(), 2u);
    EXPECT_EQ(plan.get("scope")->dump(), other);  // the scope as received
  }

  // Any file under the folder changes the hash, even one no document covers; a file elsewhere does not.
  put("chapters/notes.txt", "outside");
  // notes.txt sits beside "Vol 1", not inside it, so the folder's hash must stay put.
  EXPECT_EQ(hash_of(kFolder), hash);
  put("chapters/Vol 1/Part/.hidden", "x");
  std::string with_hidden = hash_of(kFolder);
  EXPECT_NE(with_hidden, hash);
  // Same name and same length, different content: the hash has to depend on what the file holds,
  // not just on the listing of the tree.
  put("chapters/Vol 1/Part/.hidden", "y");
  EXPECT_NE(hash_of(kFolder), with_hidden);
}

TEST_F(DocumentDelete, DocumentsScopeAndPlan) {
  const std::string scope = R"({"kind":"documents","section":"chapters","documentIds":["c3","c1"]})";
  json::Value plan = value_of(prepare(scope));
  std::vector<std::string> keys;
  for (const auto& m : *plan.as_object()) keys.push_back(m.key);
  // Compares the keys in order, so a renamed, added or moved member of the plan fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "snapshot", "relativePaths", "rows"}));
  EXPECT_EQ(plan.get("scope")->dump(), scope);
  // Paths follow the order of the requested ids, c3 before c1, and not the sort order 1 and 3 held
  // in the cache. The rows follow the same order, as the next check shows.
  EXPECT_EQ(plan.get("relativePaths")->dump(), R"(["chapters/three.md","chapters/Vol 1/one.md"])");
  EXPECT_EQ((*plan.get("rows")->as_array())[0].get("id")->dump(), R"("c3")");
  // The order of the ids is part of the scope.
  EXPECT_NE(hash_of(scope), hash_of(R"({"kind":"documents","section":"chapters","documentIds":["c1","c3"]})"));
  // An empty list covers nothing.
  json::Value empty = value_of(prepare(R"({"kind":"documents","section":"chapters","documentIds":[]})"));
  EXPECT_EQ(empty.get("relativePaths")->dump(), "[]");
}

TEST_F(DocumentDelete, GuardsOfPrepare) {
  const std::string one = R"({"kind":"documents","section":"chapters","documentIds":["c3"]})";
  const std::string hash = hash_of(one);
  // sha256_hex gives the bare digits, so the first call below sends the content hash without a
  // prefix and the second adds "sha256:" itself.
  const std::string content = sha256_hex("---\nid: c3\n---\n# Three\n\nThird.\n");
  // The expected content hash with or without its prefix.
  value_of(prepare(one, R"(,"expectedScopeHash":")" + hash + R"(","expectedContentHash":")" + content + "\""));
  value_of(prepare(one, R"(,"expectedContentHash":"sha256:)" + content + "\""));

  struct Case {
    // action holds the reply, not the request: the calls run while the table is being built, and
    // the loop afterwards only compares codes. None of them may therefore change the project, or
    // later entries would see a different state.
    std::string action, code;
  };
  // Some pairs differ in one detail. allChapters can be inspected but not prepared, and adding a
  // section to it makes the request itself invalid. A content hash is refused for two documents
  // even though it is the right one for c3, since it can speak for a single document only. The
  // settings section is refused even with no ids, and a folder path of just "/" is refused rather
  // than read as the whole section.
  const std::vector<Case> cases = {
      {prepare(R"({"kind":"allChapters"})"), "local_data_invalid_operation"},
      {prepare(one, R"(,"expectedScopeHash":"sha256:00")"), "fablewick_agent.deletion_scope_conflict"},
      {prepare(R"({"kind":"documents","section":"chapters","documentIds":["c3","c1"]})",
               R"(,"expectedContentHash":")" + content + "\""),
       "save_conflict"},
      {prepare(one, R"(,"expectedContentHash":"abc")"), "save_conflict"},
      {inspect(R"({"kind":"documents","section":"chapters","documentIds":["c3","c3"]})"),
       "fablewick_agent.duplicate_document_id"},
      {inspect(R"({"kind":"documents","section":"chapters","documentIds":["nope"]})"),
       "fablewick_agent.document_not_found"},
      {inspect(R"({"kind":"documents","section":"settings","documentIds":[]})"), "invalid_project_section"},
      {inspect(R"({"kind":"folder","section":"chapters","folderPath":"Missing"})"), "fablewick_agent.folder_not_found"},
      {inspect(R"({"kind":"folder","section":"chapters","folderPath":"Vol 1/../.."})"), "invalid_project_relative_path"},
      {inspect(R"({"kind":"folder","section":"chapters","folderPath":"/"})"), "invalid_project_relative_path"},
      {inspect(R"({"kind":"allChapters","section":"chapters"})"), "local_data_invalid_request"},
      {nested("documentDelete", "finish", R"({"plan":{},"locale":"en"})"), "local_data_invalid_request"},
      {nested("documentDelete", "clearSection", R"({"section":"worldview","locale":"en"})"),
       "local_data_invalid_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.action), c.code) << c.action;
}

TEST_F(DocumentDelete, ChangedDocumentsChangeTheHash) {
  // The cache row of c3 is left alone between the two hashes; only the file is rewritten. A scope
  // hash built from the cached content_hash would miss the change.
  const std::string before = hash_of(R"({"kind":"allChapters"})");
  put("chapters/three.md", "---\nid: c3\n---\n# Three\n\nThird, changed.\n");
  EXPECT_NE(hash_of(R"({"kind":"allChapters"})"), before);
  // A document whose front-matter id no longer matches its row is not the planned document.
  put("chapters/three.md", "---\nid: other\n---\n# Three\n");
  EXPECT_EQ(code_of(inspect(R"({"kind":"allChapters"})")), "fablewick_agent.document_not_found");
}

TEST_F(DocumentDelete, LinksInTheTreeAreRefused) {
  // The link points at a regular chapter outside the folder. It is the link itself that gets
  // refused, whatever it leads to, and the refusal already comes from inspect, before there is a
  // plan.
  std::filesystem::create_symlink(tmp_ / "chapters/three.md", tmp_ / "chapters/Vol 1/link.md");
  EXPECT_EQ(code_of(inspect(kFolder)), "project_file_not_regular");
}

// Reads the ids over a separate connection, so it sees only what has been committed. Each id is
// followed by a space: three rows give "c1 c2 c3 " and an empty table gives "".
std::string cached_ids(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(db, "SELECT id FROM chapter_cache ORDER BY id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Sends the plan back in full as JSON, so a test can alter any part of it first and finish will
// receive the altered version.
std::string finish_of(const json::Value& plan) {
  return nested("documentDelete", "finish", R"({"plan":)" + plan.dump() + R"(,"locale":"en"})");
}

TEST_F(DocumentDelete, FinishPurgesOnlyOnceTheHostRemovedThePlannedPaths) {
  json::Value plan = value_of(prepare(R"({"kind":"documents","section":"chapters","documentIds":["c3"]})"));
  // The file is still on disk at this point. Removing it is the caller's job, and finish must not
  // drop the row of a document that still exists.
  EXPECT_EQ(code_of(finish_of(plan)), "document_delete_source_exists");
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "c1 c2 c3 ");
  // From here on the file is gone, so the refusals below come from the content of the plan and not
  // from the source still existing.
  std::filesystem::remove(tmp_ / "chapters/three.md");

  // Plans that do not agree with themselves or with the cache are refused before any change.
  auto edited = [&](auto&& edit) {
    // Edits go to a copy, so they do not add up from case to case and the original plan can still
    // be finished at the end.
    json::Value copy = plan;
    edit(*copy.as_object());
    return finish_of(copy);
  };
  struct Case {
    std::string action, code;
  };
  // Two kinds of disagreement give two codes. Changed paths or emptied targets contradict the rest
  // of the plan, so the plan is invalid. An allChapters scope covers c1, c2 and c3 while the plan
  // holds a row for c3 alone, so there the projection has changed. A member the plan should not
  // have is refused as a bad request.
  const std::vector<Case> cases = {
      {edited([](json::Object& o) { *o.find("relativePaths") = parse_json(R"(["chapters/other.md"])"); }),
       "document_delete_plan_invalid"},
      {edited([](json::Object& o) { *o.find("scope") = parse_json(R"({"kind":"allChapters"})"); }),
       "document_delete_projection_changed"},
      {edited([](json::Object& o) {
         // The cache holds sort order 3 for c3. Planned rows are compared with the cache beyond
         // their id, so a row edited since prepare stops the deletion.
         json::Value& row = (*o.find("rows")->as_array())[0];
         *row.as_object()->find("sort_order") = json::Value(9.5);
       }),
       "document_delete_projection_changed"},
      {edited([](json::Object& o) { *o.find("snapshot")->as_object()->find("targets") = parse_json("[]"); }),
       "document_delete_plan_invalid"},
      {edited([](json::Object& o) { o.insert("extra", json::Value(1)); }), "local_data_invalid_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.action), c.code) << c.action;
  // Checked after the whole table: a refusal that had removed a row would show up here.
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "c1 c2 c3 ");

  json::Value done = value_of(finish_of(plan));
  std::vector<std::string> keys;
  for (const auto& m : *done.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deletedDocIds", "projection", "warnings"}));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["c3"])");
  EXPECT_EQ(done.get("warnings")->dump(), "[]");
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "c1 c2 ");
  // The same plan again: its row is gone.
  EXPECT_EQ(code_of(finish_of(plan)), "fablewick_agent.document_not_found");
}

TEST_F(DocumentDelete, FinishOfAFolderPlanWrittenWithATrailingSlash) {
  json::Value plan = value_of(prepare(R"({"kind":"folder","section":"chapters","folderPath":"Vol 1/"})"));
  // Takes the nested Part folder along with it, so both planned documents are gone from disk.
  // finish then has to match the scope "Vol 1/" with the planned path "chapters/Vol 1".
  std::filesystem::remove_all(tmp_ / "chapters/Vol 1");
  json::Value done = value_of(finish_of(plan));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["c1","c2"])");
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "c3 ");
}

TEST_F(DocumentDelete, AllChaptersPlansAreNeverFinished) {
  // A plan prepare would never make: every file gone, the rows unchanged, the kind refused.
  json::Value plan = value_of(prepare(R"({"kind":"documents","section":"chapters","documentIds":["c1","c2","c3"]})"));
  for (const char* p : {"chapters/Vol 1/one.md", "chapters/Vol 1/Part/two.md", "chapters/three.md"})
    std::filesystem::remove(tmp_ / p);
  *plan.as_object()->find("scope") = parse_json(R"({"kind":"allChapters"})");
  // The rows cover all three chapters, so the mismatch with the cache that stops a one-row plan
  // under the same scope cannot be the cause here. What is refused is the kind.
  EXPECT_EQ(code_of(finish_of(plan)), "document_delete_plan_invalid");
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "c1 c2 c3 ");
}

// Fixture of three numbered chapters whose number appears in the file name, the front matter and
// the heading alike. Unlike the fixture above, its cache rows come from a scanner run, so they
// agree with the files.
class DeleteRenumber : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("chapters/Chapter 1 Dawn.md", text("c1", 1, "Dawn"));
    put("chapters/Chapter 2 Noon.md", text("c2", 2, "Noon"));
    put("chapters/Chapter 3 Dusk.md", text("c3", 3, "Dusk"));
    put("chapters/.chapters.yaml",
        "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
    // Must come after the files and the manifest are written, since the rows are made from them.
    // Without this run prepare would find no rows for c1 to c3.
    json::Value reply = source(
        R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"chapters"}}}})");
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  }
  static std::string prepare(std::string_view scope) {
    return nested("documentDelete", "prepare", R"({"scope":)" + std::string(scope) + R"(,"locale":"en"})");
  }
  // Builds both the starting files and the expected ones. text("c2", 1, "Noon") gives the number
  // 'Chapter 1', the heading "# Chapter 1: Noon" and the body "Noon.", so comparing with it proves
  // that number and heading moved together and the rest stayed as it was.
  static std::string text(std::string_view id, int number, std::string_view title) {
    std::string label = "Chapter " + std::to_string(number);
    return "---\nid: " + std::string(id) + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " +
           std::string(title) + "\n\n" + std::string(title) + ".\n";
  }
  // Gives "id=path " for each row, ordered by id, so one string comparison covers both which rows
  // are left and where they point.
  std::string filenames() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    sqlite3_prepare_v2(db, "SELECT id, filename FROM chapter_cache ORDER BY id", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "=" +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " ";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(DeleteRenumber, TheChaptersAfterADeletedOneMoveUpANumber) {
  json::Value plan = value_of(prepare(R"({"kind":"documents","section":"chapters","documentIds":["c1"]})"));
  // The host removes the file and its manifest entry; the chapters after it are renumbered.
  std::filesystem::remove(tmp_ / "chapters/Chapter 1 Dawn.md");
  // Written before finish, because the chapters still listed here are the ones to be numbered, in
  // this order.
  put("chapters/.chapters.yaml", "items:\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
  json::Value done = value_of(finish_of(plan));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["c1"])");
  EXPECT_EQ(get("chapters/Chapter 1 Noon.md"), text("c2", 1, "Noon"));
  EXPECT_EQ(get("chapters/Chapter 2 Dusk.md"), text("c3", 2, "Dusk"));
  // Renumbering is a rename, not a copy: the old names must be gone, or the next scan would meet
  // two files with the same id.
  EXPECT_FALSE(exists("chapters/Chapter 2 Noon.md"));
  EXPECT_FALSE(exists("chapters/Chapter 3 Dusk.md"));
  EXPECT_EQ(filenames(), "c2=chapters/Chapter 1 Noon.md c3=chapters/Chapter 2 Dusk.md ");
  const std::string manifest = get("chapters/.chapters.yaml");
  EXPECT_LT(manifest.find("Chapter 1 Noon.md"), manifest.find("Chapter 2 Dusk.md")) << manifest;
  EXPECT_EQ(manifest.find("Dawn"), std::string::npos) << manifest;
  // The projection answered is the one taken after the renumbering.
  EXPECT_EQ(done.get("projection")->dump().find("Chapter 2 Noon.md"), std::string::npos) << done.dump();
}

// One project of chapters, driven through execute, for comparing two runs of the same deletions.
struct RenumberRun {
  // Declared before the session so that it is destroyed after it: the directory outlives the
  // session working in it.
  test::TestTmpDir tmp;
  test::FamilySession session;
  std::string scope() const { return test::project_scope(tmp / "novel.sqlite"); }
  json::Value source(std::string_view action) {
    std::string text = R"({"scope":)" + scope() + R"(,"command":{"operation":"source","action":)" +
                       std::string(action) + "}}";
    return parse_json(execute_with_retry(session.state(), text, std::nullopt));
  }
  // A failed reply is recorded but does not stop the test; the caller gets a null value and
  // carries on.
  json::Value value_of(std::string_view action) {
    json::Value reply = source(action);
    EXPECT_EQ(reply.get("ok") ? reply.get("ok")->dump() : "", "true") << action << " -> " << reply.dump();
    const json::Value* value = reply.get("value");
    return value ? *value : json::Value();
  }
  void put(std::string_view relative, std::string_view text) {
    std::filesystem::path path = std::filesystem::path(tmp.path()) / std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    test::write_text(path.string(), text);
  }
  // Every full-text row with its row id (the times in its metadata aside), then every cache row
  // but its time columns, then the chapter files.
  std::string state() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp / "novel.sqlite").c_str(), &db), SQLITE_OK);
    std::string out;
    for (const char* sql :
         {"SELECT id,c0,c1,c2,c3,c4,c5,json_extract(c6,'$.sourceHash'),json_extract(c6,'$.wordCount'),"
          "json_extract(c6,'$.projectionVersion') FROM search_index_fts_content ORDER BY id",
          "SELECT rowid,id,filename,title,word_count,sort_order,volume_name,content_hash,body_excerpt,anchor_beat_id FROM chapter_cache "
          "ORDER BY rowid"}) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // sqlite3_column_text returns a null pointer for SQL NULL, which must not be appended to
          // a string. The word NULL keeps it distinct from an empty text.
          const unsigned char* v = sqlite3_column_text(st, i);
          out += v ? reinterpret_cast<const char*>(v) : "NULL";
          out += '|';
        }
        out += '\n';
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    // Looks at the top level only, and the manifest is left out because its extension is .yaml.
    for (const auto& e : std::filesystem::directory_iterator(tmp / "chapters"))
      if (e.is_regular_file() && e.path().extension() == ".md") out += e.path().filename().string() + "\n" + test::read_text(e.path().string());
    return out;
  }
};

// The renumbering leaves a moved chapter's full-text rows at their old path for the sync that
// replaces them right after (no rewrite of their path first). Seeded books with repeated titles,
// so that chapters also take names others leave, end with the same rows, row ids included, as
// when every row is given its new path first.
TEST(DeleteRenumberRows, RowsLeftForTheSyncMatchRowsMovedFirst) {
  install_modules();
  // Dawn and Noon are listed twice to make repeats likely. With "Chapter 3 Dawn.md" and "Chapter 4
  // Dawn.md" next to each other, deleting chapter 1 gives the second file the name the first is
  // just leaving.
  const std::vector<std::string> titles{"Dawn", "Noon", "Dusk", "Dawn", "Night", "Noon"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::string states[2];
    for (int mode = 0; mode < 2; ++mode) {
      // The second run without the deferring sync: every row is given its new path first.
      struct Kept {
        // Takes the installed hook and puts it back when the pass ends, also when an ASSERT
        // returns early, so later tests do not run without it. Being declared before run, it
        // restores the hook only after that pass's session is gone.
        file_mutation::SyncMovedDocuments sync = file_mutation::installed_moved_documents_sync();
        ~Kept() { file_mutation::set_moved_documents_sync(std::move(sync)); }
      } kept;
      // With no hook installed both passes would take the same route and the comparison would
      // prove nothing.
      ASSERT_TRUE(kept.sync);
      if (mode == 1) file_mutation::set_moved_documents_sync(nullptr);
      RenumberRun run;
      std::string text = R"({"scope":)" + run.scope() + R"(,"command":{"operation":"open","createIfMissing":true}})";
      ASSERT_EQ(parse_json(execute_with_retry(run.session.state(), text, std::nullopt)).dump(),
                R"({"ok":true,"value":null})");
      // Set again for each pass, so both modes draw the same numbers and build the same book. The
      // unsigned multiplication is meant to wrap.
      uint32_t x = seed * 2654435761u;
      // Advances x, then returns it without its low 8 bits, which repeat after short cycles in a
      // generator of this form.
      auto next = [&x]() { return x = x * 1664525u + 1013904223u, x >> 8; };
      // Between 12 and 19 chapters, so three deletions always leave enough to renumber.
      const int count = 12 + static_cast<int>(next() % 8);
      std::vector<std::string> files, ids;
      std::string manifest = "items:\n";
      for (int i = 1; i <= count; ++i) {
        std::string title = titles[next() % titles.size()];
        std::string label = "Chapter " + std::to_string(i);
        std::string name = label + " " + title + ".md";
        std::string id = "c" + std::to_string(i);
        run.put("chapters/" + name, "---\nid: " + id + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " + title +
                                        "\n\n" + title + " text " + std::to_string(next() % 100) + ".\n");
        manifest += "  - file: " + name + "\n";
        files.push_back(name);
        ids.push_back(id);
      }
      run.put("chapters/.chapters.yaml", manifest);
      run.value_of(R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"chapters"}}}})");
      for (int round = 0; round < 3; ++round) {
        // The first round deletes the first chapter, which moves every other one; later rounds
        // pick any position.
        size_t at = round == 0 ? 0 : next() % files.size();
        json::Value plan = run.value_of(nested(
            "documentDelete", "prepare",
            R"({"scope":{"kind":"documents","section":"chapters","documentIds":[")" + ids[at] + R"("]},"locale":"en"})"));
        std::filesystem::remove(run.tmp / ("chapters/" + files[at]));
        // files and ids run in parallel and must lose the same position, or the next round would
        // remove one chapter's file under another one's plan.
        ids.erase(ids.begin() + static_cast<long>(at));
        // The names the renumbering gives are read back from the manifest it wrote.
        std::string rest = "items:\n";
        files.erase(files.begin() + static_cast<long>(at));
        for (const std::string& f : files) rest += "  - file: " + f + "\n";
        run.put("chapters/.chapters.yaml", rest);
        run.value_of(finish_of(plan));
        std::string written = test::read_text(run.tmp / "chapters/.chapters.yaml");
        if (written == rest) continue;  // nothing renumbered: the last chapter went
        files.clear();
        std::string listing;  // the manifest without its comment lines
        // Copies line by line, dropping those that begin with #. A last line without a newline
        // ends at the size of the text, and p then passes it, which ends the loop.
        for (size_t p = 0; p < written.size();) {
          size_t end = written.find('\n', p);
          if (end == std::string::npos) end = written.size();
          if (written[p] != '#') listing += written.substr(p, end - p) + "\n";
          p = end + 1;
        }
        json::Value items = parse_json(listing);
        ASSERT_TRUE(items.get("items") && items.get("items")->as_array()) << written;
        // Refills files in manifest order, which has to be the order of ids for files[at] and
        // ids[at] to mean the same chapter. The check below can only confirm the count.
        for (const json::Value& item : *items.get("items")->as_array()) files.push_back(*item.get("file")->as_string());
        ASSERT_EQ(files.size(), ids.size()) << written;
      }
      states[mode] = run.state();
    }
    EXPECT_EQ(states[0], states[1]) << "seed " << seed;
    // Two empty dumps would be equal as well. This asks for a column ending in "chapter" followed
    // by one that starts with c, so there were rows to compare.
    EXPECT_NE(states[0].find("chapter|c"), std::string::npos) << states[0];
  }
}

std::string clear(std::string_view section, std::string_view extra = "") {
  return nested("documentDelete", "clearSection",
                R"({"section":")" + std::string(section) + R"(","locale":"en")" + std::string(extra) + "}");
}

TEST_F(DocumentDelete, ClearSectionMovesEverythingButTheKeptNamesToTheTrash) {
  put("chapters/.settings.json", "{}");
  put("chapters/loose.txt", "never scanned");
  const std::string hash = hash_of(R"({"kind":"allChapters"})");
  put("chapters/three.md", "---\nid: c3\n---\n# Three\n\nChanged after the look.\n");
  // The hash was taken before three.md changed, so it no longer fits and nothing may move.
  EXPECT_EQ(code_of(clear("chapters", R"(,"expectedScopeHash":")" + hash + "\"")),
            "fablewick_agent.deletion_scope_conflict");
  EXPECT_TRUE(exists("chapters/three.md"));
  // The hash that guards clearing a section is the one inspect gives for the allChapters scope.
  const std::string fresh = hash_of(R"({"kind":"allChapters"})");

  json::Value done = value_of(clear("chapters", R"(,"expectedScopeHash":")" + fresh + "\""));
  std::vector<std::string> keys;
  for (const auto& m : *done.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"trashPath", "deletedDocIds", "section", "warnings"}));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["c1","c2","c3"])");
  std::string trash = *done.get("trashPath")->as_string();
  // Only the beginning is compared because the rest of the folder name is not fixed. Below it the
  // files keep their paths relative to the section.
  EXPECT_TRUE(trash.starts_with(".fablewick-recovery/chapters-clear/chapters-")) << trash;
  EXPECT_EQ(get(trash + "/Vol 1/Part/two.md"), "---\nid: c2\n---\n# Two\n\nSecond.\n");
  EXPECT_EQ(get(trash + "/loose.txt"), "never scanned");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "chapters")) left.push_back(e.path().filename());
  // The section folder itself stays, with just the kept name in it, and loose.txt went to the
  // trash although no document covers it.
  EXPECT_EQ(left, (std::vector<std::string>{".settings.json"}));
  EXPECT_EQ(cached_ids(tmp_ / "novel.sqlite"), "");

  // Nothing left: no trash folder, no ids.
  json::Value again = value_of(clear("chapters"));
  EXPECT_EQ(again.get("trashPath")->dump(), "null");
  EXPECT_EQ(again.get("deletedDocIds")->dump(), "[]");
}

// Names that are not UTF-8 can be neither journalled nor moved: they stay where they are and
// are reported, a folder holding one stays with it, and everything else goes to the trash.
TEST_F(DocumentDelete, ClearSectionLeavesNamesThatAreNotUtf8AndReportsThem) {
  // The escape ends at the dot, which is no hex digit, leaving a lone byte 0xFF that cannot occur
  // in UTF-8. The file system must accept such names for this test to run.
  put("chapters/bad\xff.md", "---\nid: x1\n---\n# X\n");
  put("chapters/Vol 1/Part/odd\xfe.md", "---\nid: x2\n---\n# Y\n");
  json::Value done = value_of(clear("chapters"));
  ASSERT_TRUE(done.get("skippedFiles")) << done.dump();
  // The reply is JSON and cannot carry the raw byte, so U+FFFD stands in its place. Its three
  // bytes sit outside the raw strings because escapes are not read inside them.
  EXPECT_EQ(done.get("skippedFiles")->dump(),
            R"([{"relativePath":"chapters/Vol 1/Part/odd)" "\xEF\xBF\xBD" R"(.md","errorCode":"invalid_project_relative_path"},)"
            R"({"relativePath":"chapters/bad)" "\xEF\xBF\xBD" R"(.md","errorCode":"invalid_project_relative_path"}])");
  std::string trash = *done.get("trashPath")->as_string();
  // Part has to stay for the odd name in it, yet its other file still moves, under the same
  // relative path as in a full clear.
  EXPECT_EQ(get(trash + "/Vol 1/Part/two.md"), "---\nid: c2\n---\n# Two\n\nSecond.\n");
  EXPECT_EQ(get(trash + "/Vol 1/one.md"), "---\nid: c1\n---\n# One\n\nFirst.\n");
  EXPECT_EQ(get(trash + "/three.md"), "---\nid: c3\n---\n# Three\n\nThird.\n");
  EXPECT_TRUE(exists("chapters/bad\xff.md"));
  EXPECT_TRUE(exists("chapters/Vol 1/Part/odd\xfe.md"));
  EXPECT_FALSE(exists("chapters/Vol 1/one.md"));
}

TEST_F(DocumentDelete, ClearSectionOfScenesRefusesAnyExpectedHash) {
  // This project has no scenes at all, and the hash is still refused. The same call without one
  // succeeds and creates no trash folder.
  EXPECT_EQ(code_of(clear("scene", R"(,"expectedScopeHash":"sha256:00")")), "fablewick_agent.deletion_scope_conflict");
  json::Value done = value_of(clear("scene"));
  EXPECT_EQ(done.dump(), R"({"trashPath":null,"deletedDocIds":[],"section":"scene","warnings":[]})");
  EXPECT_FALSE(exists(".fablewick-recovery/scene-clear"));
}

// Characters and scenes named by a canvas: the deletion takes them off the canvas in its own
// publication, or fails as a whole.
class DeleteFromCanvas : public test::SourceProject {
 protected:
  // The canvases are cross-linked on purpose: Ana and Bo name each other, Quay is a child of Port,
  // and Far links to Port. Far exists on the canvas only, with no file behind it, so it gets no
  // cache row.
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("characters/Ana.md", "---\nid: ana\n---\n# Ana\n");
    put("characters/Bo.md", "---\nid: bo\n---\n# Bo\n");
    put("characters/.canvas.json",
        R"({"schemaVersion":1,"revision":2,"nodes":{"ana":{"color":"#111111"},"bo":{"color":"#222222"}},)"
        R"("relationships":{"ana":[{"target":"bo","label":"brother"}],"bo":[{"target":"ana","label":"sister"}]}})");
    put("scenes/Port.md", "---\nid: port\n---\n# Port\n");
    put("scenes/Quay.md", "---\nid: quay\nparentLocation: port\n---\n# Quay\n");
    put("scenes/.canvas.json",
        R"({"data":{"revision":5,"updatedAt":1,"scenes":[{"id":"port","title":"Port","parentId":null,)"
        R"("position":{"x":10,"y":20},"links":[],"children":[{"id":"quay","title":"Quay","parentId":"port",)"
        R"("position":{"x":1,"y":2},"links":[],"children":[]}]},{"id":"far","title":"Far","parentId":null,)"
        R"("position":{"x":0,"y":0},"links":[{"id":"l1","targetSceneId":"port"}],"children":[]}]}})");
    // The section is called "scene" although its folder is scenes.
    for (std::string_view section : {"characters", "scene"}) {
      json::Value reply = source(R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile",)"
                                 R"("input":{"section":")" + std::string(section) + R"("}}}})");
      ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    }
  }
  json::Value plan_of(std::string_view section, std::string_view id) {
    return value_of(nested("documentDelete", "prepare",
                           R"({"scope":{"kind":"documents","section":")" + std::string(section) +
                               R"(","documentIds":[")" + std::string(id) + R"("]},"locale":"en"})"));
  }
  // A table name cannot be bound as a parameter, so it is pasted into the statement; pass fixed
  // names only.
  std::string cached(std::string_view table) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    sqlite3_prepare_v2(db, ("SELECT id FROM " + std::string(table) + " ORDER BY id").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(DeleteFromCanvas, ADeletedCharacterLeavesTheCanvasWithItsRelationships) {
  json::Value plan = plan_of("characters", "bo");
  std::filesystem::remove(tmp_ / "characters/Bo.md");
  json::Value done = value_of(finish_of(plan));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["bo"])");
  // Ana's only relationship pointed at Bo: her list goes too.
  EXPECT_EQ(parse_json(get("characters/.canvas.json")).dump(),
            R"({"schemaVersion":1,"revision":3,"nodes":{"ana":{"color":"#111111"}},"relationships":{}})");
  EXPECT_EQ(cached("character_cache"), "ana ");
}

TEST_F(DeleteFromCanvas, ADeletedSceneLeavesTheCanvasAndItsChildMovesUp) {
  json::Value plan = plan_of("scene", "port");
  std::filesystem::remove(tmp_ / "scenes/Port.md");
  json::Value done = value_of(finish_of(plan));
  EXPECT_EQ(done.get("deletedDocIds")->dump(), R"(["port"])");
  const json::Value canvas = parse_json(get("scenes/.canvas.json"));
  EXPECT_EQ(canvas.get("data")->get("revision")->dump(), "6");
  // Quay takes Port's place at the top level, with no parent and its position unchanged, and Far
  // loses its link to Port, since neither may name a scene that is gone.
  EXPECT_EQ(canvas.get("data")->get("scenes")->dump(),
            R"([{"id":"quay","title":"Quay","parentId":null,"position":{"x":1,"y":2},"links":[],"children":[]},)"
            R"({"id":"far","title":"Far","parentId":null,"position":{"x":0,"y":0},"links":[],"children":[]}])");
  EXPECT_EQ(cached("scene_cache"), "quay ");
}

TEST_F(DeleteFromCanvas, ACanvasThatCannotBeUpdatedFailsTheWholeDeletion) {
  json::Value plan = plan_of("scene", "quay");
  std::filesystem::remove(tmp_ / "scenes/Quay.md");
  // The canvas cannot take another revision: the deletion fails and nothing changes.
  std::string canvas = get("scenes/.canvas.json");
  // Replaces the 12 characters of "revision":5 with 2^53 - 1, the largest integer for which a
  // double still tells every neighbour apart, so there is no next revision to write.
  canvas.replace(canvas.find("\"revision\":5"), 12, "\"revision\":9007199254740991");
  put("scenes/.canvas.json", canvas);
  EXPECT_EQ(code_of(finish_of(plan)), "scene_graph_revision_exhausted");
  EXPECT_EQ(get("scenes/.canvas.json"), canvas);
  // The row of quay is still there although its file is gone: the cache must not move ahead of a
  // canvas that still shows the scene.
  EXPECT_EQ(cached("scene_cache"), "port quay ");
  // Once the canvas is mended the same plan goes through.
  canvas.replace(canvas.find("9007199254740991"), 16, "7");
  put("scenes/.canvas.json", canvas);
  // The failed attempt did not use up the plan. With revision 7 on the canvas it succeeds and
  // writes 8.
  EXPECT_EQ(value_of(finish_of(plan)).get("deletedDocIds")->dump(), R"(["quay"])");
  EXPECT_EQ(parse_json(get("scenes/.canvas.json")).get("data")->get("revision")->dump(), "8");
  EXPECT_EQ(cached("scene_cache"), "port ");
}

}  // namespace
}  // namespace data
