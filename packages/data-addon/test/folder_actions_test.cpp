// documentStructure createFolder, renameFolder and deleteEmptyFolder through execute: the name
// rules, the guards that answer soft failures before anything changes, and the moves with the
// section cache following them.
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

class FolderActions : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("chapters/Vol 1/one.md", "---\nid: c1\n---\n# One\n\nFirst.\n");
    put("chapters/Vol 1/Part/two.md", "---\nid: c2\n---\n# Two\n\nSecond.\n");
    put("chapters/Vol 1x/three.md", "---\nid: c3\n---\n# Three\n\nThird.\n");
    std::string text = R"({"scope":)" + scope() +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                       R"("action":{"operation":"reconcile","input":{"section":"chapters"}}}}}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  }
  std::string filename_of(std::string_view id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    std::string sql = "SELECT filename || ' | ' || coalesce(volume_name, '-') FROM chapter_cache WHERE id='" +
                      std::string(id) + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  static std::string create(std::string_view name, std::string_view extra = "") {
    return nested("documentStructure", "createFolder",
                  R"({"section":"chapters","name":)" + json::Value(std::string(name)).dump() +
                      R"(,"reserved":["Drafts"],"locale":"en")" + std::string(extra) + "}");
  }
  static std::string rename(std::string_view from, std::string_view to, std::string_view extra = "") {
    return nested("documentStructure", "renameFolder",
                  R"({"section":"chapters","folderPath":)" + json::Value(std::string(from)).dump() +
                      R"(,"newLastSegment":)" + json::Value(std::string(to)).dump() +
                      R"(,"reserved":[],"locale":"en")" + std::string(extra) + "}");
  }
  static std::string remove(std::string_view path, std::string_view extra = "") {
    return nested("documentStructure", "deleteEmptyFolder",
                  R"({"section":"chapters","folderPath":)" + json::Value(std::string(path)).dump() +
                      R"(,"locale":"en")" + std::string(extra) + "}");
  }
  static std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& m : *v.as_object()) keys.push_back(m.key);
    return keys;
  }
  static constexpr std::string_view kTree =
      R"([{"kind":"volume","name":"Vol 1","items":[)"
      R"({"kind":"volume","name":"Part","items":[{"kind":"chapter","chapterId":"c2"}]},{"kind":"chapter","chapterId":"c1"}]},)"
      R"({"kind":"volume","name":"Vol 1x","items":[{"kind":"chapter","chapterId":"c3"}]}])";
};

TEST_F(FolderActions, CreateFolderUnderItsTrimmedName) {
  json::Value made = value_of(create("  New  ", R"(,"expectedTree":)" + std::string(kTree)));
  EXPECT_EQ(keys_of(made), (std::vector<std::string>{"ok", "name", "created", "beforeTree", "afterTree",
                                                     "projection", "warnings"}));
  EXPECT_EQ(made.get("name")->dump(), R"("New")");
  EXPECT_EQ(made.get("beforeTree")->dump(), kTree);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "chapters/New"));
  EXPECT_NE(get("chapters/.chapters.yaml").find("New"), std::string::npos);

  // Present already: nothing written, the tree unchanged.
  json::Value again = value_of(create("New"));
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "name", "created", "beforeTree", "afterTree"}));
  EXPECT_EQ(again.get("created")->dump(), "false");
  EXPECT_EQ(again.get("afterTree")->dump(), again.get("beforeTree")->dump());

  // Below a parent.
  json::Value nested_made = value_of(create("Inner", R"(,"parentFolderPath":"Vol 1/Part")"));
  EXPECT_EQ(nested_made.get("name")->dump(), R"("Vol 1/Part/Inner")");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "chapters/Vol 1/Part/Inner"));
}

TEST_F(FolderActions, RefusedNamesAndPlacesChangeNothing) {
  put("chapters/file-here", "x");
  // The limit counts the whole folder path: 200 + 1 + 200 + 1 + the name. U+1F600 counts two units.
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
  std::filesystem::create_directories(std::filesystem::path(tmp_.path()) / "chapters" / deep);
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string under_deep = R"(,"parentFolderPath":")" + deep + "\"";
  struct Case {
    std::string action, code;
  };
  const std::vector<Case> cases = {
      {create("   "), "empty"},
      {create(".hidden"), "invalid"},
      {create("a:b"), "invalid"},
      {create("a|b"), "invalid"},
      {create("a\tb"), "invalid"},
      {create("Drafts"), "reserved"},
      {create(std::string(99, 'c'), under_deep), "invalid"},
      {create(std::string(97, 'c') + emoji, under_deep), "invalid"},
      {create("file-here"), "exists"},
      {create("X", R"(,"parentFolderPath":"Missing")"), "not_found"},
      {create("X", R"(,"expectedTree":[])"), "save_conflict"},
      {rename("Vol 1", "Vol 1x"), "exists"},
      {rename("Missing", "Y"), "not_found"},
      {rename("Vol 1", "a?"), "invalid"},
      {rename("Vol 1", "Y", R"(,"expectedTree":[])"), "save_conflict"},
      {remove("Missing"), "not_found"},
      {remove("Vol 1"), "save_conflict"},
      // No file system names a folder of more than 255 bytes.
      {create(std::string(256, 'n')), "invalid"},
      {create(std::string(253, 'n') + "\xE6\x97\xA5"), "invalid"},
      {rename("Vol 1", std::string(256, 'n')), "invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_of(c.action).dump(), R"({"ok":false,"errorCode":")" + c.code + R"("})") << c.action;
  EXPECT_EQ(filename_of("c1"), "chapters/Vol 1/one.md | Vol 1");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "chapters/Vol 1"));

  // The limit itself and a reserved name in other letter case are accepted.
  EXPECT_EQ(value_of(create(std::string(96, 'c') + emoji, under_deep)).get("created")->dump(), "true");
  EXPECT_EQ(value_of(create(std::string(98, 'c'), under_deep)).get("created")->dump(), "true");
  EXPECT_EQ(value_of(create("drafts")).get("created")->dump(), "true");
}

TEST_F(FolderActions, RenameMovesTheFolderAndTheCachedPathsBelowIt) {
  // "\" separators read as "/".
  json::Value moved = value_of(rename("Vol 1\\Part", "Section"));
  EXPECT_EQ(moved.get("name")->dump(), R"("Vol 1/Section")");
  EXPECT_EQ(moved.get("changed")->dump(), "true");
  EXPECT_EQ(moved.get("warnings")->dump(), "[]");
  EXPECT_EQ(get("chapters/Vol 1/Section/two.md"), "---\nid: c2\n---\n# Two\n\nSecond.\n");
  EXPECT_EQ(filename_of("c2"), "chapters/Vol 1/Section/two.md | Vol 1/Section");

  json::Value top = value_of(rename("Vol 1", "Book"));
  EXPECT_EQ(filename_of("c1"), "chapters/Book/one.md | Book");
  EXPECT_EQ(filename_of("c2"), "chapters/Book/Section/two.md | Book/Section");
  // A sibling whose name begins with the moved folder's stays where it is.
  EXPECT_EQ(filename_of("c3"), "chapters/Vol 1x/three.md | Vol 1x");
  EXPECT_EQ(top.get("afterTree")->dump(),
            R"([{"kind":"volume","name":"Book","items":[)"
            R"({"kind":"volume","name":"Section","items":[{"kind":"chapter","chapterId":"c2"}]},{"kind":"chapter","chapterId":"c1"}]},)"
            R"({"kind":"volume","name":"Vol 1x","items":[{"kind":"chapter","chapterId":"c3"}]}])");

  json::Value same = value_of(rename("Book", " Book "));
  EXPECT_EQ(same.dump(), R"({"ok":true,"name":"Book","changed":false,"beforeTree":)" +
                             same.get("beforeTree")->dump() + R"(,"afterTree":)" + same.get("beforeTree")->dump() +
                             "}");
}

TEST_F(FolderActions, DeleteEmptyFolderSeesHiddenFilesAndChecksTheScopeHash) {
  put("chapters/Empty/.hidden", "");
  EXPECT_EQ(value_of(remove("Empty")).dump(), R"({"ok":false,"errorCode":"save_conflict"})");
  std::filesystem::remove(tmp_ / "chapters/Empty/.hidden");

  std::string hash = *value_of(nested("documentDelete", "inspect",
                                      R"({"scope":{"kind":"folder","section":"chapters","folderPath":"Empty"}})"))
                          .get("scopeHash")
                          ->as_string();
  EXPECT_EQ(code_of(remove("Empty", R"(,"expectedScopeHash":"sha256:00")")),
            "fablewick_agent.deletion_scope_conflict");
  EXPECT_TRUE(exists("chapters/Empty"));
  json::Value done = value_of(remove("Empty", R"(,"expectedScopeHash":")" + hash + "\""));
  EXPECT_EQ(keys_of(done),
            (std::vector<std::string>{"ok", "changed", "beforeTree", "afterTree", "projection", "warnings"}));
  EXPECT_FALSE(exists("chapters/Empty"));
}

// A path that names no folder inside the section is refused: the section folder itself is not
// a folder to delete, even when it is empty. A name of 255 bytes is a folder name.
TEST_F(FolderActions, DeleteEmptyFolderRefusesTheSectionItself) {
  std::filesystem::create_directories(std::filesystem::path(tmp_.path()) / "scenes");
  for (std::string_view path : {"", "/", "//"}) {
    std::string action = nested("documentStructure", "deleteEmptyFolder",
                                R"({"section":"scene","folderPath":)" + json::Value(std::string(path)).dump() +
                                    R"(,"locale":"en"})");
    EXPECT_EQ(code_of(action), "invalid_project_relative_path") << path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(tmp_.path()) / "scenes"));
  EXPECT_EQ(code_of(remove("")), "invalid_project_relative_path");
  json::Value made = value_of(create(std::string(255, 'n')));
  EXPECT_EQ(made.get("ok")->dump(), "true") << made.dump();
}

TEST_F(FolderActions, SettingsPagesHaveNoOrganizationToMoveIn) {
  const std::string action = nested("documentStructure", "moveDocument",
                                    R"({"section":"settings","documentId":"a","expectedStructureHash":"h","locale":"en"})");
  EXPECT_EQ(code_of(action), "setting_structure_invalid") << action;
}

}  // namespace
}  // namespace data
