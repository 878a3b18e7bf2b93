// documentStructure moveDocument through execute: a document of a setting section moved into
// another folder or before a sibling, guarded by the organization listing's structure hash;
// every refusal leaves the files, the manifest and the cache as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;

// Sends moves as request text to a project seeded with five character documents and compares the
// reply's tree, the files on disk and the filenames in the cache table. A move carries the
// structure hash of the listing it was planned against, so a test fetches a new hash after a move
// that succeeded. The helpers split the work: one builds the request text, others read back the
// listing, the cache rows or one folder of a tree. Refused moves are checked by taking one
// combined text of cache and listing before and after.
class MoveDocument : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("characters/Heroes/alice.md", "---\nid: k1\n---\n# Alice\n");
    put("characters/Heroes/carol.md", "---\nid: k4\n---\n# Carol\n");
    put("characters/Heroes/Sidekicks/eve.md", "---\nid: k5\n---\n# Eve\n");
    put("characters/bob.md", "---\nid: k2\n---\n# Bob\n");
    put("characters/Villains/dan.md", "---\nid: k3\n---\n# Dan\n");
    // The documents arrive through put and not through a command, so the section is reconciled
    // before a test asks for its listing or its cache rows.
    std::string text = R"({"scope":)" + scope() +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                       R"("action":{"operation":"reconcile","input":{"section":"characters"}}}}}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    // A fatal failure in SetUp keeps the test body from running, so no test works on a section
    // that was not reconciled.
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  }
  json::Value listing() {
    return value_of(nested("organization", "read", R"({"section":"characters","locale":"en"})"));
  }
  std::string hash() { return *listing().get("structureHash")->as_string(); }
  // Builds the request text and runs nothing; value_of or code_of does that. The fields argument
  // is spliced in raw, so it must be one or more whole JSON members without a trailing comma, such
  // as "documentId":"k2", while the expected hash is quoted here.
  static std::string move(std::string_view fields, std::string_view expected, std::string_view section = "characters") {
    return nested("documentStructure", "moveDocument",
                  R"({"section":")" + std::string(section) + R"(",)" + std::string(fields) +
                      R"(,"expectedStructureHash":)" + test::quoted(expected) + R"(,"locale":"en"})");
  }
  std::string cached(std::string_view id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    std::string sql = "SELECT filename FROM character_cache WHERE id='" + std::string(id) + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The text SQLite returned belongs to the statement and was copied into out before this point.
    // Finalizing must come before closing, since sqlite3_close refuses a connection that still has
    // statements; finalizing a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // The ids of a folder's documents and the names of its subfolders, in listing order.
  std::vector<std::string> folder(const json::Value& tree, std::vector<std::string> path) {
    // Goes down one level per name in path, so an empty path answers the top level and {"Heroes",
    // "Sidekicks"} the nested folder.
    const json::Array* level = tree.as_array();
    for (const std::string& name : path) {
      const json::Array* next = nullptr;
      for (const json::Value& node : *level)
        if (*node.get("kind")->as_string() == "volume" && *node.get("name")->as_string() == name)
          next = node.get("items")->as_array();
      // A missing folder gives one marker entry instead of an empty list, so a test that expects
      // an emptied folder cannot pass because the folder vanished.
      if (next == nullptr) return {"<no " + name + ">"};
      level = next;
    }
    std::vector<std::string> out;
    for (const json::Value& node : *level)
      out.push_back(*node.get(*node.get("kind")->as_string() == "volume" ? "name" : "chapterId")->as_string());
    return out;
  }
  // Every document file of the section with its folder, to show that nothing moved.
  std::string snapshot() {
    // The listing's dump includes the structure hash, so a changed order shows up here even when
    // no filename changed.
    std::string out;
    for (std::string id : {"k1", "k2", "k3", "k4", "k5"}) out += cached(id) + "|";
    return out + listing().dump();
  }
};

using Strings = std::vector<std::string>;

TEST_F(MoveDocument, IntoAnotherFolderBeforeADocument) {
  json::Value done = value_of(move(R"("documentId":"k2","targetFolderPath":"Heroes","beforeDocumentId":"k4")", hash()));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  EXPECT_TRUE(done.get("projection") && done.get("organization") && done.get("warnings"));
  EXPECT_FALSE(exists("characters/bob.md"));
  EXPECT_EQ(get("characters/Heroes/bob.md"), "---\nid: k2\n---\n# Bob\n");
  EXPECT_EQ(cached("k2"), "characters/Heroes/bob.md");
  const json::Value& after = *done.get("afterTree");
  Strings heroes = folder(after, {"Heroes"});
  // An id that is not in the folder gets the list's size as its position. If k2 were missing, the
  // sum below would be size + 1, which no position can equal, so the check fails as it should.
  auto at = [&](const std::string& id) { return std::find(heroes.begin(), heroes.end(), id) - heroes.begin(); };
  EXPECT_EQ(at("k2") + 1, at("k4")) << after.dump();
  EXPECT_EQ(folder(after, {}), (Strings{"Heroes", "Villains"})) << after.dump();
  // The organization listing says the same.
  const json::Value listed = listing();
  for (const json::Value& d : *listed.get("documents")->as_array())
    if (*d.get("documentId")->as_string() == "k2") {
      // dump() gives JSON text, which is why the expected value carries its own quotes.
      EXPECT_EQ(d.get("folderPath")->dump(), "\"Heroes\"");
    }

  // Out to the top, before a top-level folder, and into a nested folder at its end.
  done = value_of(move(R"("documentId":"k1","beforeFolderPath":"Villains")", hash()));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  // No target folder was named, so k1 goes to the top level and lands between the two folders. The
  // hash was read again for this request because the first move had changed the structure.
  EXPECT_EQ(folder(*done.get("afterTree"), {}), (Strings{"Heroes", "k1", "Villains"}));
  EXPECT_EQ(get("characters/alice.md"), "---\nid: k1\n---\n# Alice\n");
  done = value_of(move(R"("documentId":"k3","targetFolderPath":"Heroes/Sidekicks")", hash()));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  EXPECT_EQ(folder(*done.get("afterTree"), {"Heroes", "Sidekicks"}), (Strings{"k5", "k3"}));
  EXPECT_EQ(cached("k3"), "characters/Heroes/Sidekicks/dan.md");
  // The emptied folder stays, listed empty.
  EXPECT_EQ(folder(*done.get("afterTree"), {"Villains"}), Strings{});
}

TEST_F(MoveDocument, RefusalsMoveNothing) {
  // One hash serves the whole table, which works only as long as the refused moves leave the
  // structure alone.
  const std::string current = hash();
  const std::string before = snapshot();
  struct Case {
    std::string section, fields, expected, code;
  };
  // The hash must match exactly, so one added space is a conflict. Folder paths start at the
  // section's root: "Sidekicks" is not found, though "Heroes/Sidekicks" exists. Naming a sibling
  // document and a sibling folder together is refused even where both lie in the target folder,
  // and an unknown field such as parentFolderPath is turned down as a bad request.
  const std::vector<Case> cases = {
      // The hash is checked first, even for a document that does not exist.
      {"characters", R"("documentId":"nobody")", "sha256:stale", "fablewick_agent.setting_structure_conflict"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Heroes")", current + " ",
       "fablewick_agent.setting_structure_conflict"},
      {"characters", R"("documentId":"nobody")", current, "fablewick_agent.setting_document_not_found"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Nowhere")", current, "fablewick_agent.setting_folder_not_found"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Sidekicks")", current,
       "fablewick_agent.setting_folder_not_found"},
      {"characters", R"("documentId":"k2","beforeDocumentId":"k2")", current,
       "fablewick_agent.setting_target_document_invalid"},
      // k4 lies in Heroes, not at the top.
      {"characters", R"("documentId":"k2","beforeDocumentId":"k4")", current,
       "fablewick_agent.setting_target_document_invalid"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Villains","beforeDocumentId":"k4")", current,
       "fablewick_agent.setting_target_document_invalid"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Heroes","beforeDocumentId":"k1","beforeFolderPath":"Heroes/Sidekicks")",
       current, "fablewick_agent.setting_target_folder_invalid"},
      // Without a target the folder must be a top-level one.
      {"characters", R"("documentId":"k2","beforeFolderPath":"Heroes/Sidekicks")", current,
       "fablewick_agent.setting_target_folder_invalid"},
      {"characters", R"("documentId":"k2","targetFolderPath":"Heroes","beforeFolderPath":"Villains")", current,
       "fablewick_agent.setting_target_folder_invalid"},
      // The settings pages have no organization listing.
      {"settings", R"("documentId":"storyCore")", current, "setting_structure_invalid"},
      {"characters", R"("documentId":"k2","parentFolderPath":"Heroes")", current, "local_data_invalid_request"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(code_of(move(c.fields, c.expected, c.section)), c.code) << c.fields << " " << c.expected;
  // A single comparison after the loop covers the whole table, since a change made by one case
  // would still show here.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(exists("characters/bob.md"));
}

TEST_F(MoveDocument, AStaleHashAfterAnotherMoveMovesNothing) {
  // Both moves below use this hash; the first makes it stale. The second names an existing
  // document and folder, so the conflict comes from the hash alone.
  const std::string seen = hash();
  ASSERT_EQ(value_of(move(R"("documentId":"k2","targetFolderPath":"Villains")", seen)).get("ok")->dump(), "true");
  // Taken after the first move, because the successful move of k2 is meant to stay.
  const std::string before = snapshot();
  EXPECT_EQ(code_of(move(R"("documentId":"k1","targetFolderPath":"Villains")", seen)),
            "fablewick_agent.setting_structure_conflict");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(cached("k1"), "characters/Heroes/alice.md");
}

TEST_F(MoveDocument, ARefusalOfTheReorderIsNamedAfterTheMove) {
  const std::string current = hash();
  // The byte ff never occurs in UTF-8, so the manifest is not valid text. The expected code is not
  // the structure conflict, so the hash read before this write still got past its check.
  put("characters/.characters.yaml", "items:\n  - file: \xff\n");
  EXPECT_EQ(code_of(move(R"("documentId":"k2","targetFolderPath":"Heroes")", current)),
            "fablewick_agent.setting_move_manifest_damaged");
  EXPECT_TRUE(exists("characters/bob.md"));
  // File and cache row must agree on the old place; a move that stopped halfway would leave them
  // apart.
  EXPECT_EQ(cached("k2"), "characters/bob.md");
}

}  // namespace
}  // namespace data
