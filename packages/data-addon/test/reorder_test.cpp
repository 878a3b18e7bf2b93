// documentStructure reorder through execute: documents moved into the folders of the proposed
// tree, a folder moved with it, chapters renumbered in their new order, and the checks that
// answer soft failures with nothing changed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "documents_support.h"

namespace data {
namespace {

using test::nested;
using test::parse_json;

// Each test starts from three character documents already reconciled into the cache and from the
// tree text kept in before_. The chapter tests put their own files and manifest on top and
// reconcile that section themselves, because reorder finds documents by id and the checks read the
// paths cached for those ids.
class Reorder : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
    put("characters/Heroes/alice.md", "---\nid: k1\n---\n# Alice\n");
    // Two documents share the name bob.md in different folders, so moving k2 into Villains runs
    // into the file of k3.
    put("characters/bob.md", "---\nid: k2\n---\n# Bob\n");
    put("characters/Villains/bob.md", "---\nid: k3\n---\n# Other Bob\n");
    // The whole envelope is built by hand here, with the scope beside the command. The reconcile
    // has to come before the tree is read, since it is what brings the files just put on disk into
    // the cache.
    std::string text = R"({"scope":)" + scope() +
                       R"(,"command":{"operation":"source","action":{"operation":"scanner","input":{"locale":"en",)"
                       R"("action":{"operation":"reconcile","input":{"section":"characters"}}}}}})";
    json::Value reply = parse_json(execute_with_retry(session_.state(), text, std::nullopt));
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    // The folder Heroes is there already; the call is made for the beforeTree in its reply. That
    // is the section's tree in the service's own wording, so a test can hand it back to reorder as
    // the tree the caller saw.
    before_ = value_of(nested("documentStructure", "createFolder",
                              R"({"section":"characters","name":"Heroes","reserved":[],"locale":"en"})"))
                  .get("beforeTree")
                  ->dump();
  }
  std::string cached(std::string_view id) { return cached_in("character_cache", id); }
  // The chapter files of the section (temporary names included), the manifest's file lines in
  // order and the cached path of each id, in one text a failing expectation shows whole.
  std::string chapters_state(const std::vector<std::string>& ids) {
    const std::string root = this->root();
    std::vector<std::string> files;
    // The manifest is kept out by its extension. A name such as .keep has no extension for
    // std::filesystem and would be listed, and so would a chapter left under a temporary name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "chapters"))
      if (entry.is_regular_file() && entry.path().extension() != ".yaml" && entry.path().extension() != ".json")
        files.push_back(std::filesystem::relative(entry.path(), root).string());
    // Directory iteration has no defined order, so the list is sorted before it is compared as
    // text.
    std::sort(files.begin(), files.end());
    std::string out = "files:";
    for (const auto& f : files) out += " [" + f + "]";
    out += "\nmanifest:";
    const std::string manifest = get("chapters/.chapters.yaml");
    // The searched key with its quotes, colon and space is 8 characters long, so the value starts
    // at at + 8 and runs to the line's end, quotes included: a line ending in "file": "Chapter 1
    // Finale.md" adds ["Chapter 1 Finale.md"]. The manifests the tests put down write file without
    // quotes, so entries left in that form would not show up here.
    for (size_t at = 0; (at = manifest.find("\"file\": ", at)) != std::string::npos; at += 8)
      out += " [" + manifest.substr(at + 8, manifest.find('\n', at) - at - 8) + "]";
    out += "\ncache:";
    for (const auto& id : ids) out += " " + id + "=[" + cached_chapter(id) + "]";
    return out;
  }
  std::string cached_chapter(std::string_view id) { return cached_in("chapter_cache", id); }
  std::string cached_in(std::string_view table, std::string_view id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    std::string sql = "SELECT filename FROM " + std::string(table) + " WHERE id='" + std::string(id) + "'";
    // The column text belongs to the statement and is gone after finalize, so it is copied into
    // out first.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The statement is finalized before the close, because sqlite3_close refuses a connection that
    // still has open statements. Finalizing a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // The tree is spliced in as raw JSON, and extra goes in after the locale, so it has to begin
  // with its own comma, as in ,"beforeTree":[].
  static std::string reorder(std::string_view section, std::string_view tree, std::string_view extra = "") {
    return nested("documentStructure", "reorder",
                  R"({"section":")" + std::string(section) + R"(","tree":)" + std::string(tree) +
                      R"(,"locale":"en")" + std::string(extra) + "}");
  }
  // Items are JSON nodes already joined by commas. The keys stand in the order in which afterTree
  // is dumped, so the tests can use the same helper for the tree they send and for the text they
  // expect back.
  static std::string volume(std::string_view name, std::string_view items) {
    return R"({"kind":"volume","name":")" + std::string(name) + R"(","items":[)" + std::string(items) + "]}";
  }
  static std::string chapter(std::string_view id) { return R"({"kind":"chapter","chapterId":")" + std::string(id) + "\"}"; }
  // JSON text of the characters tree as SetUp left it. It matches the project until a test changes
  // that section.
  std::string before_;
};

TEST_F(Reorder, DocumentsMoveIntoTheirVolumesFolders) {
  // bob (k2) moves into Villains, where a bob.md is taken already; alice is left out and stays.
  json::Value done = value_of(reorder("characters", "[" + volume("Villains", chapter("k3") + "," + chapter("k2")) + "]",
                                      R"(,"beforeTree":)" + before_));
  std::vector<std::string> keys;
  for (const auto& m : *done.as_object()) keys.push_back(m.key);
  // The comparison covers the order of the keys too, since they are collected as the reply holds
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "projection", "afterTree", "organization", "warnings"}));
  EXPECT_FALSE(exists("characters/bob.md"));
  EXPECT_EQ(get("characters/Villains/bob (1).md"), "---\nid: k2\n---\n# Bob\n");
  EXPECT_EQ(cached("k2"), "characters/Villains/bob (1).md");
  EXPECT_EQ(cached("k1"), "characters/Heroes/alice.md");
  // Heroes was not in the proposed tree, yet it comes back after the volumes that were: documents
  // left out are added to the result, not dropped from it.
  EXPECT_EQ(done.get("afterTree")->dump(),
            "[" + volume("Villains", chapter("k3") + "," + chapter("k2")) + "," + volume("Heroes", chapter("k1")) + "]");
}

// The proposed tree already shows k1 under the new name Allies, while folderMove says which folder
// on disk becomes it. The old folder has to be gone, not left behind empty.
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
  // A complete tree that fits the project. The first two cases use it so that one thing alone is
  // wrong: a beforeTree that differs from the saved tree, then k1 listed twice.
  const std::string all = volume("Heroes", chapter("k1")) + "," + volume("Villains", chapter("k3")) + "," + chapter("k2");
  struct Case {
    std::string action, reply;
  };
  // A differing beforeTree is answered with save_conflict, the other cases with not_found. Those
  // cover a repeated id, an unknown id, a volume named "..", a folder move sent without
  // beforeTree, and a move onto the existing folder Villains.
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
  // The failures come back as an ordinary value with ok set to false, and the full dump shows that
  // nothing else is in the reply.
  for (const Case& c : cases)
    EXPECT_EQ(value_of(c.action).dump(), R"({"ok":false,"errorCode":")" + c.reply + R"("})") << c.action;
  // The cases run one after another on the same project, so one look at the end covers them
  // together. It is also why before_ still fits when the last case sends it.
  EXPECT_EQ(get("characters/bob.md"), "---\nid: k2\n---\n# Bob\n");
  EXPECT_TRUE(exists("characters/Heroes/alice.md"));
  EXPECT_EQ(cached("k2"), "characters/bob.md");
}

// The number stands both in the front matter and in the heading, so comparing whole files shows
// that a renumbering rewrote both places and left the id, the title and the text alone.
std::string chapter_text(std::string_view id, int number, std::string_view title) {
  std::string label = "Chapter " + std::to_string(number);
  return "---\nid: " + std::string(id) + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " + std::string(title) +
         "\n\nText of " + std::string(title) + ".\n";
}

TEST_F(Reorder, ChaptersAreRenumberedInTheirNewOrder) {
  put("chapters/Chapter 1 Dawn.md", chapter_text("c1", 1, "Dawn"));
  put("chapters/Chapter 2 Noon.md", chapter_text("c2", 2, "Noon"));
  put("chapters/Chapter 3 Dusk.md", chapter_text("c3", 3, "Dusk"));
  // The placeholder file makes the folder exist on disk, matching the empty volume in the manifest
  // below.
  put("chapters/Book/.keep", "");
  put("chapters/.chapters.yaml",
      "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n"
      "  - volume: Book\n    items: []\n");
  json::Value reconciled = source(
      R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"chapters"}}}})");
  ASSERT_EQ(reconciled.get("ok")->dump(), "true") << reconciled.dump();
  // Dusk moves to the front, Dawn into the Book folder, Noon last: numbers follow the new order
  // across the volume, so Dawn and Noon trade places in the numbering as well.
  const std::string tree = "[" + chapter("c3") + "," + volume("Book", chapter("c1")) + "," + chapter("c2") + "]";
  json::Value done = value_of(reorder("chapters", tree));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  // The key is present for chapters as well, but its value is null.
  EXPECT_TRUE(done.get("organization")->is_null());
  EXPECT_EQ(done.get("afterTree")->dump(), tree);
  EXPECT_EQ(get("chapters/Chapter 1 Dusk.md"), chapter_text("c3", 1, "Dusk"));
  EXPECT_EQ(get("chapters/Book/Chapter 2 Dawn.md"), chapter_text("c1", 2, "Dawn"));
  EXPECT_EQ(get("chapters/Chapter 3 Noon.md"), chapter_text("c2", 3, "Noon"));
  // The last name is the one Dawn would have if it were moved into Book without being renumbered.
  for (const char* gone : {"chapters/Chapter 1 Dawn.md", "chapters/Chapter 2 Noon.md", "chapters/Chapter 3 Dusk.md",
                           "chapters/Book/Chapter 1 Dawn.md"})
    EXPECT_FALSE(exists(gone)) << gone;
  // A file still under the temporary prefix would be a rename that was not carried through to its
  // final name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_ / "chapters"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".fablewick-renumber-")) << entry.path();
  EXPECT_EQ(cached_chapter("c3"), "chapters/Chapter 1 Dusk.md");
  EXPECT_EQ(cached_chapter("c1"), "chapters/Book/Chapter 2 Dawn.md");
  EXPECT_EQ(cached_chapter("c2"), "chapters/Chapter 3 Noon.md");
  const std::string manifest = get("chapters/.chapters.yaml");
  size_t dusk = manifest.find("Chapter 1 Dusk.md"), dawn = manifest.find("Chapter 2 Dawn.md"),
         noon = manifest.find("Chapter 3 Noon.md");
  // find gives npos, the largest size_t, for a missing name. With noon known to be found, the two
  // comparisons that follow also prove that dusk and dawn were found.
  ASSERT_NE(noon, std::string::npos) << manifest;
  EXPECT_LT(dusk, dawn) << manifest;
  EXPECT_LT(dawn, noon) << manifest;
  EXPECT_EQ(manifest.find("Chapter 2 Noon.md"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("Chapter 3 Dusk.md"), std::string::npos) << manifest;

  // The same order again renames nothing.
  value_of(reorder("chapters", tree));
  EXPECT_EQ(get("chapters/Book/Chapter 2 Dawn.md"), chapter_text("c1", 2, "Dawn"));
  EXPECT_EQ(cached_chapter("c2"), "chapters/Chapter 3 Noon.md");
}

// With equal titles the number alone tells the names apart. The first Interlude goes from 1 to 2,
// a name the second one holds until it becomes 3, so renaming straight from old to new could meet
// a file that is still there.
TEST_F(Reorder, ChaptersOfOneTitleTradeNumbersAndNames) {
  put("chapters/Chapter 1 Interlude.md", chapter_text("c1", 1, "Interlude"));
  put("chapters/Chapter 2 Interlude.md", chapter_text("c2", 2, "Interlude"));
  put("chapters/Chapter 3 Finale.md", chapter_text("c3", 3, "Finale"));
  put("chapters/.chapters.yaml",
      "items:\n  - file: Chapter 1 Interlude.md\n  - file: Chapter 2 Interlude.md\n  - file: Chapter 3 Finale.md\n");
  json::Value reconciled = source(
      R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"chapters"}}}})");
  ASSERT_EQ(reconciled.get("ok")->dump(), "true") << reconciled.dump();
  // Finale first, then the first Interlude, then the second.
  const std::string tree = "[" + chapter("c3") + "," + chapter("c1") + "," + chapter("c2") + "]";
  json::Value done = value_of(reorder("chapters", tree));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  EXPECT_EQ(done.get("afterTree")->dump(), tree);
  EXPECT_EQ(chapters_state({"c1", "c2", "c3"}),
            "files: [chapters/Chapter 1 Finale.md] [chapters/Chapter 2 Interlude.md] [chapters/Chapter 3 Interlude.md]\n"
            "manifest: [\"Chapter 1 Finale.md\"] [\"Chapter 2 Interlude.md\"] [\"Chapter 3 Interlude.md\"]\n"
            "cache: c1=[chapters/Chapter 2 Interlude.md] c2=[chapters/Chapter 3 Interlude.md] "
            "c3=[chapters/Chapter 1 Finale.md]");
  EXPECT_EQ(get("chapters/Chapter 1 Finale.md"), chapter_text("c3", 1, "Finale"));
  // This name exists before and after the reorder, so the file list cannot tell whose text is in
  // it. The content has to be that of c1 now, with its number raised to 2.
  EXPECT_EQ(get("chapters/Chapter 2 Interlude.md"), chapter_text("c1", 2, "Interlude"));
  EXPECT_EQ(get("chapters/Chapter 3 Interlude.md"), chapter_text("c2", 3, "Interlude"));
}

TEST_F(Reorder, TwoVolumesOfOneNameAreOneFolder) {
  put("chapters/Chapter 1 Dawn.md", chapter_text("c1", 1, "Dawn"));
  put("chapters/Chapter 2 Noon.md", chapter_text("c2", 2, "Noon"));
  put("chapters/Chapter 3 Dusk.md", chapter_text("c3", 3, "Dusk"));
  put("chapters/.chapters.yaml",
      "items:\n  - file: Chapter 1 Dawn.md\n  - file: Chapter 2 Noon.md\n  - file: Chapter 3 Dusk.md\n");
  json::Value reconciled = source(
      R"({"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"chapters"}}}})");
  ASSERT_EQ(reconciled.get("ok")->dump(), "true") << reconciled.dump();
  // Both volumes name one folder on disk, which the manifest lists once: the second one's
  // chapters follow the first one's there, and every chapter stays listed and numbered.
  json::Value done = value_of(reorder(
      "chapters", "[" + volume("Book", chapter("c1")) + "," + chapter("c2") + "," + volume("Book", chapter("c3")) + "]"));
  ASSERT_EQ(done.get("ok")->dump(), "true") << done.dump();
  // The merge happens before the numbering: c1 and c3 share Book and get 1 and 2, and c2 gets 3
  // although it stood second in the proposed tree.
  EXPECT_EQ(done.get("afterTree")->dump(),
            "[" + volume("Book", chapter("c1") + "," + chapter("c3")) + "," + chapter("c2") + "]");
  EXPECT_EQ(chapters_state({"c1", "c2", "c3"}),
            "files: [chapters/Book/Chapter 1 Dawn.md] [chapters/Book/Chapter 2 Dusk.md] [chapters/Chapter 3 Noon.md]\n"
            "manifest: [\"Chapter 1 Dawn.md\"] [\"Chapter 2 Dusk.md\"] [\"Chapter 3 Noon.md\"]\n"
            "cache: c1=[chapters/Book/Chapter 1 Dawn.md] c2=[chapters/Chapter 3 Noon.md] "
            "c3=[chapters/Book/Chapter 2 Dusk.md]");
  EXPECT_EQ(get("chapters/Book/Chapter 2 Dusk.md"), chapter_text("c3", 2, "Dusk"));
}

}  // namespace
}  // namespace data
