// The reference checks of changed fields (avatar images, scene parent chains) and the move of
// a document's cache and full-text rows to a new path, on a real project database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "command/execute.h"
#include "file_mutation/field_references.h"
#include "modules.h"
#include "publication_test_support.h"
#include "session/runtime.h"
#include "test_json.h"

namespace data::file_mutation {
namespace {

namespace fs = std::filesystem;
using data::testing::put;

// Each test gets a fresh project whose tables are made by the real open command, then works
// through a connection of its own. scene() writes a file together with its cache row, sql() adds
// rows directly, and check() and query() flatten their results into strings, so that one
// comparison settles a case.
class FileMutationReferences : public ::testing::Test {
 protected:
  data::testing::TempProject project;
  // Members are initialised in declaration order, so project has to stay above root, which reads
  // it.
  std::string root = project.root.string();
  sqlite::Connection db;

  void SetUp() override {
    install_modules();
    SessionState session{std::make_shared<Runtime>(1)};
    std::string scope = R"({"kind":"project","databasePath":)" +
                        json::Value((project.root / "project.sqlite").string()).dump() + "}";
    ASSERT_EQ(execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":{"operation":"open","createIfMissing":true}})",
                                 std::nullopt),
              R"({"ok":true,"value":null})");
    // Opened without the create flag: a database that the open command did not make fails here
    // instead of turning up empty and without tables.
    auto opened = sqlite::Connection::open((project.root / "project.sqlite").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
  }
  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  void sql(const std::string& text) { ASSERT_TRUE(db.exec(text)) << text; }
  // An empty parent leaves the parentLocation line out. The cache row names no parent, so a chain
  // built with this helper exists only in the front matter of the files. The id goes unescaped
  // into SQL, YAML and the file name, so keep it a plain word.
  void scene(const std::string& id, const std::string& parent) {
    std::string file = "scenes/" + id + ".md";
    put(project.root / file, "---\nid: " + id + (parent.empty() ? "" : "\nparentLocation: " + parent) + "\n---\n\n# " +
                                 id + "\n");
    sql("INSERT INTO scene_cache(id,filename,title,sort_order,file_mtime,content_hash,created_at,updated_at) VALUES('" +
        id + "','" + file + "','" + id + "',0,0,'h',0,0)");
  }
  // An empty previous is passed on as a null pointer, meaning there are no earlier fields to
  // compare with.
  std::string check(std::string_view section, std::string_view fields, std::string_view previous = "",
                    std::optional<std::string> id = std::nullopt) {
    json::Value prev = previous.empty() ? json::Value() : test::parse_json(previous);
    auto r = check_field_references(db, root, section, test::parse_json(fields), previous.empty() ? nullptr : &prev, id);
    return r ? "ok" : r.error().error_code;
  }
  // Columns are joined with commas and rows with semicolons, as in "a,x.md,v;b,y.md,NULL". A value
  // that is neither text nor integer also prints as NULL.
  std::string query(const std::string& text) {
    auto st = db.prepare(text);
    EXPECT_TRUE(st);
    std::string out;
    while (st && st->step().value_or(false)) {
      if (!out.empty()) out += ";";
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) out += ",";
        auto v = st->column_value(i);
        if (auto* s = std::get_if<std::string>(&v)) out += *s;
        else if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
        else out += "NULL";
      }
    }
    return out;
  }
};

TEST_F(FileMutationReferences, Avatars) {
  put(project.root / "characters/img/a.png", "png");
  fs::create_directories(project.root / "characters/folder");
  fs::create_symlink(project.root / "characters/img/a.png", project.root / "characters/link.png");
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"img/a.png"})"), "ok");
  // The JSON escape yields one backslash, which is accepted as a separator and so names the same
  // image as the case above.
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"img\\a.png"})"), "ok");
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"img/none.png"})"), "not_found");
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"folder"})"), "invalid_image_target");
  // The image exists, so the refusal comes from the path leaving the section's folder and not from
  // a missing file.
  EXPECT_EQ(check("scene", R"({"id":"c","avatar":"../characters/img/a.png"})"), "invalid_image_target");
  // The link leads to a real image inside the section and is refused all the same.
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"link.png"})"), "invalid_image_target");
  // an unchanged avatar is not examined again; other sections are not checked at all
  EXPECT_EQ(check("characters", R"({"id":"c","avatar":"img/none.png"})", R"({"avatar":"img/none.png"})"), "ok");
  EXPECT_EQ(check("chapters", R"({"id":"c","avatar":"img/none.png"})"), "ok");
}

TEST_F(FileMutationReferences, SceneParents) {
  fs::create_directories(project.root / "scenes");
  scene("city", "");
  scene("street", "city");
  EXPECT_EQ(check("scene", R"({"id":"house","parentLocation":"street"})", "", "house"), "ok");
  // The id argument is what reveals this: the first parent is the document itself.
  EXPECT_EQ(check("scene", R"({"id":"house","parentLocation":"house"})", "", "house"), "scene_parent_cycle");
  scene("loop", "street");
  // Closes a ring of street, city, loop and street again. The house is not part of it, yet a walk
  // up from street would never end, so it is reported as a cycle too.
  put(project.root / "scenes/city.md", "---\nid: city\nparentLocation: loop\n---\n\n# city\n");
  EXPECT_EQ(check("scene", R"({"id":"house","parentLocation":"street"})", "", "house"), "scene_parent_cycle");
  // a parent that is gone: refused when it changed, accepted when it stayed
  EXPECT_EQ(check("scene", R"({"id":"house","parentLocation":"gone"})", R"({"parentLocation":"street"})", "house"),
            "scene_parent_not_found");
  EXPECT_EQ(check("scene", R"({"id":"house","parentLocation":"gone"})", R"({"parentLocation":"gone"})", "house"), "ok");
}

TEST_F(FileMutationReferences, PathMoves) {
  sql("INSERT INTO chapter_cache(id,filename,title,sort_order,volume_name,file_mtime,content_hash,created_at,updated_at) "
      "VALUES('a','chapters/v/a.md','A',0,'v',0,'h',0,0),('b','chapters/a.md','B',1,NULL,0,'h',0,0)");
  // The full-text rows carry the section as 'chapter', while update_search_paths is called with
  // "chapters".
  sql("INSERT INTO search_index_fts(section,doc_id,relative_path,source_hash,title,body,metadata) VALUES"
      "('chapter','a','chapters/v/a.md','h','A','x',''),('chapter','b','chapters/a.md','h','B','y','')");
  // In turn: a parent step, the folder of another section, no folder at all, and a "." step.
  for (std::string_view bad : {"chapters/../x.md", "characters/x.md", "x.md", "chapters/./a.md"}) {
    auto r = update_search_paths(db, "chapters", {PathMove{"a", std::string(bad), std::nullopt}});
    EXPECT_EQ(r ? "ok" : r.error().error_code, "invalid_project_relative_path") << bad;
  }
  // An empty list of moves succeeds. The query after it also proves that the four refused moves
  // changed no row.
  ASSERT_TRUE(update_search_paths(db, "chapters", {}));
  EXPECT_EQ(query("SELECT id,filename,volume_name FROM chapter_cache ORDER BY id"), "a,chapters/v/a.md,v;b,chapters/a.md,NULL");
  // chapter a moves out of its volume onto b's stale path: b's rows go first
  ASSERT_TRUE(update_search_paths(db, "chapters", {PathMove{"a", "chapters/a.md", std::nullopt}}));
  EXPECT_EQ(query("SELECT id,filename,volume_name FROM chapter_cache ORDER BY id"), "a,chapters/a.md,NULL");
  // The full-text row of b is gone as well, so the path leads to one document only.
  EXPECT_EQ(query("SELECT doc_id,relative_path FROM search_index_fts ORDER BY doc_id"), "a,chapters/a.md");
}

}  // namespace
}  // namespace data::file_mutation
