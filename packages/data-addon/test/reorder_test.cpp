// documentStructure reorder through execute: documents moved into the folders of the proposed
// tree, a folder moved with it, and the checks that answer soft failures with nothing changed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;

class Reorder : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("characters/Heroes/alice.md", "---\nid: k1\n---\n# Alice\n");
    put("characters/bob.md", "---\nid: k2\n---\n# Bob\n");
    put("characters/Villains/bob.md", "---\nid: k3\n---\n# Other Bob\n");
    std::string text = R"({"scope":)" + scope() +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                       R"("action":{"operation":"reconcile","input":{"section":"characters"}}}}}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    before_ = value_of(nested("documentStructure", "createFolder",
                              R"({"section":"characters","name":"Heroes","reserved":[],"locale":"en"})"))
                  .get("beforeTree")
                  ->dump();
  }
  std::string cached(std::string_view id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    std::string sql = "SELECT filename FROM character_cache WHERE id='" + std::string(id) + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  static std::string reorder(std::string_view section, std::string_view tree, std::string_view extra = "") {
    return nested("documentStructure", "reorder",
                  R"({"section":")" + std::string(section) + R"(","tree":)" + std::string(tree) +
                      R"(,"locale":"en")" + std::string(extra) + "}");
  }
  static std::string volume(std::string_view name, std::string_view items) {
    return R"({"kind":"volume","name":")" + std::string(name) + R"(","items":[)" + std::string(items) + "]}";
  }
  static std::string chapter(std::string_view id) { return R"({"kind":"chapter","chapterId":")" + std::string(id) + "\"}"; }
  std::string before_;
};

TEST_F(Reorder, DocumentsMoveIntoTheirVolumesFolders) {
  // bob (k2) moves into Villains, where a bob.md is taken already; alice is left out and stays.
  json::Value done = value_of(reorder("characters", "[" + volume("Villains", chapter("k3") + "," + chapter("k2")) + "]",
                                      R"(,"beforeTree":)" + before_));
  std::vector<std::string> keys;
  for (const auto& m : *done.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "projection", "afterTree", "organization", "warnings"}));
  EXPECT_FALSE(exists("characters/bob.md"));
  EXPECT_EQ(get("characters/Villains/bob (1).md"), "---\nid: k2\n---\n# Bob\n");
  EXPECT_EQ(cached("k2"), "characters/Villains/bob (1).md");
  EXPECT_EQ(cached("k1"), "characters/Heroes/alice.md");
  EXPECT_EQ(done.get("afterTree")->dump(),
            "[" + volume("Villains", chapter("k3") + "," + chapter("k2")) + "," + volume("Heroes", chapter("k1")) + "]");
}

TEST_F(Reorder, AFolderMovesWithTheTree) {
  json::Value done = value_of(reorder(
      "characters", "[" + volume("Allies", chapter("k1")) + "," + volume("Villains", chapter("k3")) + "," + chapter("k2") + "]",
      R"(,"beforeTree":)" + before_ + R"(,"folderMove":{"fromPath":"Heroes","toPath":"Allies"})"));
  EXPECT_EQ(done.get("ok")->dump(), "true") << done.dump();
  EXPECT_EQ(get("characters/Allies/alice.md"), "---\nid: k1\n---\n# Alice\n");
  EXPECT_FALSE(exists("characters/Heroes"));
  EXPECT_EQ(cached("k1"), "characters/Allies/alice.md");
}

TEST_F(Reorder, RefusedTreesChangeNothing) {
  const std::string all = volume("Heroes", chapter("k1")) + "," + volume("Villains", chapter("k3")) + "," + chapter("k2");
  struct Case {
    std::string action, reply;
  };
  const std::vector<Case> cases = {
      {reorder("characters", "[" + all + "]", R"(,"beforeTree":[])"), "save_conflict"},
      {reorder("characters", "[" + all + "," + chapter("k1") + "]"), "not_found"},
      {reorder("characters", "[" + chapter("nope") + "]"), "not_found"},
      {reorder("characters", "[" + volume("..", chapter("k1")) + "]"), "not_found"},
      // A folder move needs the tree the caller saw, may not go into itself, nor onto a folder.
      {reorder("characters", "[" + volume("Allies", chapter("k1")) + "]",
               R"(,"folderMove":{"fromPath":"Heroes","toPath":"Allies"})"),
       "not_found"},
      {reorder("characters", "[" + volume("Villains", chapter("k1")) + "]",
               R"(,"beforeTree":)" + before_ + R"(,"folderMove":{"fromPath":"Heroes","toPath":"Villains"})"),
       "not_found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_of(c.action).dump(), R"({"ok":false,"errorCode":")" + c.reply + R"("})") << c.action;
  EXPECT_EQ(get("characters/bob.md"), "---\nid: k2\n---\n# Bob\n");
  EXPECT_TRUE(exists("characters/Heroes/alice.md"));
  EXPECT_EQ(cached("k2"), "characters/bob.md");
  EXPECT_EQ(code_of(reorder("chapters", "[]")), "local_data_unsupported_operation");
}

}  // namespace
}  // namespace data
