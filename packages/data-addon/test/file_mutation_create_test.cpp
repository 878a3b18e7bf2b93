// Documents added to a section through execute: createDocument (numbered default titles,
// palette colours, chapters numbered by their manifest place and misnumbered neighbours
// renumbered in the same transaction), with the title and colour rules checked directly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "base/base64.h"
#include "command/execute.h"
#include "file_mutation/creation.h"
#include "file_mutation/default_asset.h"
#include "file_mutation/manifest_tree.h"
#include "file_mutation/placement.h"
#include "json/reader.h"
#include "modules.h"
#include "file_mutation_project.h"
#include "publication_test_support.h"
#include "session/runtime.h"

namespace data::file_mutation {
namespace {

namespace fs = std::filesystem;
using data::testing::get;
using data::testing::put;

// The new number is above the highest one in use, and gaps are not filled: 2 and 7 give 8. Bare
// titles count too, so two plain "Chapter" titles lead to 3. "Chapter7", "Chapter 3a" and "My
// Chapter 9" do not have the form of title, space and number and are ignored. Spaces around the
// parts are allowed, the ideographic space included, and the default title is matched literally,
// so the dot in "Ch. (a)" does not match the x in "Chx (a) 5".
TEST(NumberedDefaultTitle, NextNumberAfterBareAndNumberedTitles) {
  struct Case {
    std::string default_title;
    std::vector<std::string> titles;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Chapter", {}, "Chapter 1"},
           {"Chapter", {"Chapter", "Chapter 2", "Chapter 7"}, "Chapter 8"},
           {"Chapter", {"Chapter", "Chapter"}, "Chapter 3"},
           {"Chapter", {"Chapter7", "Chapter x", "Chapter 3a", "My Chapter 9"}, "Chapter 1"},
           {"Chapter", {"  Chapter \u3000 4 "}, "Chapter 5"},
           {"Ch. (a)", {"Chx (a) 5", "Ch. (a) 2"}, "Ch. (a) 3"},
       })
    EXPECT_EQ(numbered_default_title(c.default_title, c.titles), c.expected) << c.expected;
}

TEST(PaletteColour, AFreeColourIsPickedWhileOneIsLeft) {
  // A fixed seed makes the draws the same on every run, so the checks below cannot fail by chance.
  std::mt19937 random(7);
  const std::vector<std::string> palette = {"#AAA", "#BBB", "#CCC"};
  // Used colours are compared without regard to case or surrounding white space. "#aaa" and "
  // #bbb\n" therefore block two entries, and each of the 32 draws must give the third.
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(*pick_palette_color(palette, {"#aaa", " #bbb\n"}, random), "#CCC");
  // With all colours in use, the pick falls back to the whole palette: 64 draws have to show each
  // of the three at least once.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(*pick_palette_color(palette, {"#aaa", "#BBB", "#ccc"}, random));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(pick_palette_color({}, {}, random).error().error_code, "color_palette_empty");
}

// Sends creations through the base fixture's value_of, which hands back a refusal as the JSON
// string "error:" plus its code. A successful reply is an object, so testing for "chapter" tells
// the two apart.
class Create : public test::FileMutationProject {
 protected:
  // The extra text is raw JSON and begins with a comma, as it is placed behind the fixed fields.
  // The default title is "Chapter" throughout.
  json::Value create(const std::string& section, const std::string& extra) {
    // A one-colour palette is added only if the caller did not bring one, so the request never has
    // the key twice.
    const std::string palette = extra.find("\"palette\"") == std::string::npos ? R"(,"palette":["#123"])" : "";
    return value_of("createDocument", R"({"section":")" + section + R"(","defaultTitle":"Chapter","locale":"en")" +
                                          palette + extra + "}");
  }
};

// Keeps two numbers apart: the one in a default title, which follows the titles in use, and the
// chapter label, which follows the place in the manifest.
TEST_F(Create, ChaptersTakeTheNextDefaultNumberAndTheirManifestPlace) {
  json::Value first = create("chapters", R"(,"title":"Chapter")");
  ASSERT_TRUE(first.get("chapter")) << first.dump();
  // The surrounding spaces are dropped from the title, as the file name "Chapter 2 Chapter 7.md"
  // shows further down.
  ASSERT_TRUE(create("chapters", R"(,"title":"  Chapter 7 ")").get("chapter"));
  // No title is given, so the default one gets the next number after 7 and becomes "Chapter 8".
  // The document is third in the manifest and is labelled "Chapter 3"; the file name joins the two
  // as "Chapter 3 Chapter 8.md".
  json::Value reply = create("chapters", R"(,"defaultBody":"It rained.")");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("chapter")->get("title"), json::Value("Chapter 8")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 3 Chapter 8.md"));
  const std::string text = file("chapters/Chapter 3 Chapter 8.md");
  EXPECT_NE(text.find("number: 'Chapter 3'"), std::string::npos) << text;
  EXPECT_NE(text.find("# Chapter 3: Chapter 8\n\nIt rained.\n"), std::string::npos) << text;
  // The hash in the reply is that of the bytes finally on disk, label and heading included, so the
  // host can use it for its next write.
  EXPECT_EQ(*reply.get("hash"), json::Value(sha256_hex(text)));
  EXPECT_TRUE(reply.get("projection") && reply.get("warnings"));
  EXPECT_TRUE(fs::exists(project.root / "chapters/Chapter 2 Chapter 7.md"));
  const std::string manifest = file("chapters/.chapters.yaml");
  EXPECT_LT(manifest.find("Chapter 1 Chapter.md"), manifest.find("Chapter 2 Chapter 7.md")) << manifest;
  EXPECT_LT(manifest.find("Chapter 2 Chapter 7.md"), manifest.find("Chapter 3 Chapter 8.md")) << manifest;
  EXPECT_EQ(query("SELECT count(*) FROM chapter_cache"), "3");
  // No publication record is left once the creation has finished.
  EXPECT_EQ(query("SELECT count(*) FROM file_publications"), "0");
  // A volume that does not exist is refused before anything is written.
  EXPECT_EQ(create("chapters", R"(,"folderPath":"Part Two")"), json::Value("error:not_found"));
}

// Files and manifest are written by hand. Noon.md is second in the manifest but has no number in
// its name, front matter or heading, so adding a third chapter has to repair it too.
TEST_F(Create, AMisnumberedChapterIsRenumberedWithTheNewOne) {
  put(project.root / "chapters/Chapter 1 Dawn.md",
      "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZA\nnumber: 'Chapter 1'\n---\n\n# Chapter 1: Dawn\n\nA.\n");
  put(project.root / "chapters/Noon.md", "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZB\n---\n\n# Noon\n\nB.\n");
  put(project.root / "chapters/.chapters.yaml", "items:\n  - file: Chapter 1 Dawn.md\n  - file: Noon.md\n");
  json::Value reply = create("chapters", R"(,"title":"Dusk")");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 3 Dusk.md"));
  EXPECT_EQ(file("chapters/Noon.md"), "<missing>");
  // Only the number line, the heading and the file name change; the id and the body stay as they
  // were.
  EXPECT_EQ(file("chapters/Chapter 2 Noon.md"),
            "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZB\nnumber: 'Chapter 2'\n---\n\n# Chapter 2: Noon\n\nB.\n");
  // The row is looked up by id, since that is what stays the same when a chapter is renamed.
  EXPECT_EQ(query("SELECT filename FROM chapter_cache WHERE id='01HZZZZZZZZZZZZZZZZZZZZZZB'"),
            "chapters/Chapter 2 Noon.md");
  const std::string manifest = file("chapters/.chapters.yaml");
  EXPECT_LT(manifest.find("Chapter 2 Noon.md"), manifest.find("Chapter 3 Dusk.md")) << manifest;
  // The manifest is written back with quoted names. Searching with the quotes finds only an entry
  // that is exactly the old name, while a bare Noon.md would also match inside "Chapter 2
  // Noon.md".
  EXPECT_EQ(manifest.find("\"Noon.md\""), std::string::npos) << manifest;
  // Renumbering goes through temporary names in this folder, and none of them may be left behind.
  for (const auto& entry : fs::directory_iterator(project.root / "chapters"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".fablewick-renumber-"));
}

// The first two scenes bring colours of their own, written in another case and with spaces. They
// still count as used, which leaves only "#CCC" for the third.
TEST_F(Create, ScenesTakeAnUnusedPaletteColour) {
  const std::string palette = R"(,"palette":["#AAA","#BBB","#CCC"])";
  ASSERT_TRUE(create("scene", R"(,"title":"Market","initial":{"meta":{"color":"#aaa"}})" + palette).get("chapter"));
  ASSERT_TRUE(create("scene", R"(,"title":"Harbour","initial":{"meta":{"color":" #bbb "}})" + palette).get("chapter"));
  json::Value reply = create("scene", R"(,"title":"Tower","initial":{"bodyMarkdown":"High."})" + palette);
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  // Scenes are not numbered: the file name and the heading have the title alone. The section is
  // called "scene" in requests, but its folder is "scenes".
  EXPECT_EQ(*reply.get("relativePath"), json::Value("scenes/Tower.md"));
  const std::string text = file("scenes/Tower.md");
  EXPECT_NE(text.find("color: '#CCC'"), std::string::npos) << text;
  EXPECT_NE(text.find("# Tower\n\nHigh.\n"), std::string::npos) << text;
  // A second scene of the same title gets a free file name.
  reply = create("scene", R"(,"title":"Tower")" + palette);
  // All three colours are taken by now, and the creation still succeeds, since a full palette is
  // no reason to refuse.
  EXPECT_EQ(*reply.get("relativePath"), json::Value("scenes/Tower (1).md")) << reply.dump();
}

// Each row breaks a different rule, and the checks after the loop show that no refusal got as far
// as creating a section folder.
TEST_F(Create, RefusalsWriteNothing) {
  struct Case {
    std::string section, extra, expected;
  };
  // In order: two bodies at once, a pin on an unknown map, a default image for a chapter, an empty
  // palette, an unknown parent scene, an empty palette for a character, and a section that takes
  // no new documents. The scene with an empty palette is refused even though it brings its own
  // colour.
  for (const Case& c : std::vector<Case>{
           {"chapters", R"(,"defaultBody":"a","defaultBodyHtml":"<p>a</p>")", "error:local_data_invalid_request"},
           {"chapters", R"(,"initial":{"pin":{"mapId":"m","x":0,"y":0}})", "error:not_found"},
           {"chapters", R"(,"defaultAsset":{"filename":"a.webp","bytes":"AA=="})", "error:invalid_image_target"},
           {"scene", R"(,"palette":[],"initial":{"meta":{"color":"#abc"}})", "error:color_palette_empty"},
           {"scene", R"(,"palette":["#abc"],"initial":{"meta":{"parentLocation":"nowhere"}})",
            "error:scene_parent_not_found"},
           {"characters", R"(,"palette":[])", "error:color_palette_empty"},
           {"settings", "", "error:invalid_project_section"},
       })
    EXPECT_EQ(create(c.section, c.extra).dump(), json::Value(c.expected).dump()) << c.section << c.extra;
  EXPECT_FALSE(fs::exists(project.root / "chapters"));
  EXPECT_FALSE(fs::exists(project.root / "scenes"));
  EXPECT_FALSE(fs::exists(project.root / "characters"));
}

// Three ways to fill a copy are tried in turn: from the source file, from HTML given by the
// caller, and from a title and Markdown given by the caller. Each copy is added at the end, so
// they become chapters 2, 3 and 4.
TEST_F(Create, CopyTakesTheSourceBodyAndANewPlace) {
  json::Value storm = create("chapters", R"(,"title":"The Storm","defaultBody":"Thunder.")");
  ASSERT_TRUE(storm.get("chapter")) << storm.dump();
  const std::string id = *storm.get("chapter")->get("id")->as_string();
  const std::string hash = *storm.get("hash")->as_string();
  // The raw string uses the delimiter x because the suffix "(copy)" puts a closing bracket
  // directly before a quote, which would end a plain raw string early.
  auto copy = [&](const std::string& extra) {
    return value_of("copyDocument", R"({"section":"chapters","documentId":")" + id +
                                        R"x(","titleSuffix":"(copy)","locale":"en")x" + extra + "}");
  };
  // The expected hash is given with the "sha256:" prefix and matches the source as it was created.
  json::Value reply = copy(R"(,"expectedContentHash":"sha256:)" + hash + "\"");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 2 The Storm (copy).md"));
  const std::string text = file("chapters/Chapter 2 The Storm (copy).md");
  EXPECT_NE(text.find("# Chapter 2: The Storm (copy)\n\nThunder.\n"), std::string::npos) << text;
  // The source id may not appear anywhere in the new file, front matter included.
  EXPECT_EQ(text.find(id), std::string::npos) << "the copy has an id of its own";
  // The h1 of the HTML becomes the title, to which the suffix is added, and the paragraph becomes
  // the body.
  reply = copy(R"(,"contentHtml":"<h1>Dawn</h1><p>Light.</p>")");
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 3 Dawn (copy).md")) << reply.dump();
  EXPECT_NE(file("chapters/Chapter 3 Dawn (copy).md").find("# Chapter 3: Dawn (copy)\n\nLight.\n"), std::string::npos);
  // A title given by the caller is used as it stands, without the suffix.
  reply = copy(R"(,"title":"Own","markdown":"Mine.")");
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 4 Own.md")) << reply.dump();
  struct Case {
    std::string extra, expected;
  };
  // The first row sends the same hash as the accepted copy but without its prefix, and is treated
  // as a conflict. The other two give two bodies at once and an outdated structure hash.
  for (const Case& c : std::vector<Case>{
           {R"(,"expectedContentHash":")" + hash + "\"", "error:save_conflict"},
           {R"(,"markdown":"a","contentHtml":"<p>a</p>")", "error:local_data_invalid_request"},
           {R"(,"expectedStructureHash":"stale")", "error:fablewick_agent.structure_conflict"},
       })
    EXPECT_EQ(copy(c.extra).dump(), json::Value(c.expected).dump()) << c.extra;
  EXPECT_EQ(value_of("copyDocument", R"({"section":"chapters","documentId":"nobody","titleSuffix":"x","locale":"en"})")
                .dump(),
            json::Value("error:not_found").dump());
  // The source and three copies: none of the refused requests left a row.
  EXPECT_EQ(query("SELECT count(*) FROM chapter_cache"), "4");
}

// A restored document keeps its old id, unlike a copy, and can go back to a given place. Sort
// order 0 puts it first, so Dawn moves from 1 to 2 and Noon from 2 to 3.
TEST_F(Create, RestoreAtTheTopRenumbersTheOthersInTheSameTransaction) {
  ASSERT_TRUE(create("chapters", R"(,"title":"Dawn")").get("chapter"));
  json::Value noon = create("chapters", R"(,"title":"Noon")");
  ASSERT_TRUE(noon.get("chapter"));
  const std::string restored = "01HZZZZZZZZZZZZZZZZZZZZZZR";
  // Each call uses the same id, so calling it a second time asks for a document that is already
  // there.
  auto restore = [&](const std::string& extra) {
    return value_of("restoreDocument", R"({"section":"chapters","title":"Prologue","frontmatter":{"id":")" +
                                           restored + R"("},"locale":"en")" + extra + "}");
  };
  json::Value reply = restore(R"(,"markdown":"Before all.","sortOrder":0)");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 1 Prologue.md"));
  EXPECT_EQ(*reply.get("chapter")->get("id"), json::Value(restored));
  EXPECT_NE(file("chapters/Chapter 1 Prologue.md").find("# Chapter 1: Prologue\n\nBefore all.\n"), std::string::npos);
  EXPECT_EQ(file("chapters/Chapter 1 Dawn.md"), "<missing>");
  EXPECT_NE(file("chapters/Chapter 2 Dawn.md").find("# Chapter 2: Dawn"), std::string::npos);
  EXPECT_NE(file("chapters/Chapter 3 Noon.md").find("number: 'Chapter 3'"), std::string::npos);
  // Joining the file names by sort_order checks in one comparison that the cache has the new names
  // and the new order.
  EXPECT_EQ(query("SELECT group_concat(filename, '|') FROM (SELECT filename FROM chapter_cache ORDER BY sort_order)"),
            "chapters/Chapter 1 Prologue.md|chapters/Chapter 2 Dawn.md|chapters/Chapter 3 Noon.md");
  EXPECT_EQ(query("SELECT count(*) FROM file_publications"), "0");
  struct Case {
    std::string extra, expected;
  };
  // The id is already in the project from the first call, so restoring it again is a conflict,
  // even without a body or a position.
  for (const Case& c : std::vector<Case>{
           {"", "error:restore_conflict_existing_doc"},
       })
    EXPECT_EQ(restore(c.extra).dump(), json::Value(c.expected).dump());
  EXPECT_EQ(value_of("restoreDocument", R"({"section":"chapters","title":"X","frontmatter":{"id":"01HZZZZZZZZZZZZZZZZZZZZZZS"},"markdown":"a","html":"<p>a</p>","locale":"en"})")
                .dump(),
            json::Value("error:local_data_invalid_request").dump());
  // Restoring depends on the old id, and a request without one is refused instead of being given a
  // new id.
  EXPECT_EQ(value_of("restoreDocument", R"({"section":"chapters","title":"X","frontmatter":{},"locale":"en"})").dump(),
            json::Value("error:missing_document_id").dump());
  // A given file name whose place is taken is refused and nothing is written.
  const std::string raw = "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZT\n---\n\n# Old\n\nx\n";
  EXPECT_EQ(value_of("restoreDocument",
                     R"({"section":"chapters","title":"Old","frontmatter":{"id":"01HZZZZZZZZZZZZZZZZZZZZZZT"},)"
                     R"("rawSource":{"filename":"Chapter 2 Dawn.md","rawMarkdown":)" +
                         json::Value(raw).dump() + R"(},"locale":"en"})")
                .dump(),
            json::Value("error:save_conflict").dump());
  // A given file name that is free gets the raw text back byte for byte.
  reply = value_of("restoreDocument",
                   R"({"section":"chapters","title":"Old","frontmatter":{"id":"01HZZZZZZZZZZZZZZZZZZZZZZT"},)"
                   R"("rawSource":{"filename":"Old.md","rawMarkdown":)" +
                       json::Value(raw).dump() + R"(},"locale":"en"})");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  // Appended as the fourth chapter, then renumbered with the others.
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 4 Old.md"));
  EXPECT_EQ(file("chapters/Old.md"), "<missing>");
  // The raw text had no number line. The renumbering that follows the placement adds it, so the
  // final file differs from the raw text in its label.
  EXPECT_NE(file("chapters/Chapter 4 Old.md").find("number: 'Chapter 4'"), std::string::npos);
}

}  // namespace
}  // namespace data::file_mutation

namespace data::file_mutation {
namespace {

// Four scenes cover the possible results: two are renamed, one already fits its title and is
// skipped, and one has a cache row but no file and is reported as an error.
TEST_F(Create, NormalizeFilenamesRenamesByCachedTitle) {
  const std::string palette = R"(,"palette":["#123"])";
  ASSERT_TRUE(create("scene", R"(,"title":"Market")" + palette).get("chapter"));
  ASSERT_TRUE(create("scene", R"(,"title":"Harbour")" + palette).get("chapter"));
  ASSERT_TRUE(create("scene", R"(,"title":"Tower")" + palette).get("chapter"));
  ASSERT_TRUE(create("scene", R"(,"title":"Gone")" + palette).get("chapter"));
  // The ids are fetched while the titles are still distinct, because both rows are about to get
  // the same one.
  const std::string market = query("SELECT id FROM scene_cache WHERE title='Market'");
  const std::string harbour = query("SELECT id FROM scene_cache WHERE title='Harbour'");
  // Titles edited behind the files' backs: both now want the name Anna.md.
  sqlite3* db = nullptr;
  // A connection of its own changes the cache only, so the titles there no longer agree with the
  // file names.
  sqlite3_open((project.root / "project.sqlite").c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE scene_cache SET title='Anna' WHERE title IN ('Market','Harbour')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The row for this scene stays in the cache, which is what makes the missing file show up in
  // "errors" without stopping the other renames.
  fs::remove(project.root / "scenes/Gone.md");
  json::Value reply = value_of("normalizeFilenames", R"({"section":"scene","locale":"en"})");
  ASSERT_TRUE(reply.get("moves")) << reply.dump();
  EXPECT_EQ(*reply.get("renamed"), json::Value(uint64_t{2})) << reply.dump();
  EXPECT_EQ(*reply.get("skipped"), json::Value(uint64_t{1}));
  EXPECT_EQ(reply.get("errors")->dump(), R"(["scenes/Gone.md: project_file_missing"])");
  EXPECT_TRUE(reply.get("projection")->get("warnings"));
  // Collected as a set, because the test does not fix which of the two scenes gets the plain name
  // and which gets "(1)".
  std::set<std::string> moved;
  for (const auto& move : *reply.get("moves")->as_array()) moved.insert(*move.get("to")->as_string());
  EXPECT_EQ(moved, (std::set<std::string>{"scenes/Anna.md", "scenes/Anna (1).md"}));
  EXPECT_FALSE(fs::exists(project.root / "scenes/Market.md"));
  EXPECT_FALSE(fs::exists(project.root / "scenes/Harbour.md"));
  std::set<std::string> cached = {query("SELECT filename FROM scene_cache WHERE id='" + market + "'"),
                                  query("SELECT filename FROM scene_cache WHERE id='" + harbour + "'")};
  // Each scene's row must point to one of the new files, and the two rows to different ones.
  EXPECT_EQ(cached, moved);
  EXPECT_EQ(value_of("normalizeFilenames", R"({"section":"settings","locale":"en"})").dump(),
            json::Value("error:invalid_project_section").dump());
}

TEST_F(Create, NormalizeFilenamesChecksEveryChapterInFull) {
  ASSERT_TRUE(create("chapters", R"(,"title":"Dawn")").get("chapter"));
  ASSERT_TRUE(create("chapters", R"(,"title":"Noon")").get("chapter"));
  // The right label but not the title in the file name: only the full check sees it.
  const std::string path = "chapters/Chapter 2 Noon.md";
  // File and manifest entry are renamed together below, while the front matter, the heading and
  // the cache keep "Noon". The chapter is in its right place with the right label; only the title
  // part of its name is wrong.
  fs::rename(project.root / path, project.root / "chapters/Chapter 2 Old.md");
  std::string manifest = file("chapters/.chapters.yaml");
  size_t at = manifest.find("Chapter 2 Noon.md");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of "Chapter 2 Noon.md", so exactly the old name is replaced.
  manifest.replace(at, 17, "Chapter 2 Old.md");
  put(project.root / "chapters/.chapters.yaml", manifest);
  json::Value reply = value_of("normalizeFilenames", R"({"section":"chapters","locale":"en"})");
  ASSERT_TRUE(reply.get("moves")) << reply.dump();
  EXPECT_EQ(*reply.get("renamed"), json::Value(uint64_t{1})) << reply.dump();
  // Dawn already has the name that its label and title call for.
  EXPECT_EQ(*reply.get("skipped"), json::Value(uint64_t{1}));
  const json::Value& move = reply.get("moves")->as_array()->front();
  EXPECT_EQ(*move.get("from"), json::Value("chapters/Chapter 2 Old.md"));
  EXPECT_EQ(*move.get("to"), json::Value(path));
  // The hash belongs to the bytes at the new path, after the move.
  EXPECT_EQ(*move.get("contentHash"), json::Value(sha256_hex(file(path))));
  EXPECT_NE(file(path).find("number: 'Chapter 2'"), std::string::npos) << file(path);
  EXPECT_NE(file(path).find("# Chapter 2: Noon\n"), std::string::npos) << file(path);
}

}  // namespace
}  // namespace data::file_mutation

namespace data::file_mutation {
namespace {

// Writes a tree on one line, with a folder's children in brackets behind its name: "a V[c] d" is a
// file, a folder with one file, and another file. An empty folder shows as "W[]", so it cannot be
// mistaken for a file.
std::string show(const Tree& tree) {
  std::string out;
  for (const auto& item : tree) {
    if (!out.empty()) out += " ";
    out += item.folder ? item.name + "[" + show(item.children) + "]" : item.name;
  }
  return out;
}

TEST(ManifestEdits, PositionsFoldersAndBadPaths) {
  // Five entries at the top level. The volume V takes one position there, however many files are
  // in it.
  const Tree base = {{false, "a", {}}, {false, "b", {}}, {true, "V", {{false, "c", {}}}}, {false, "d", {}},
                     {false, "e", {}}};
  using Kind = ManifestEdit::Kind;
  struct Case {
    ManifestEdit edit;
    std::string expected;
  };
  // Position 2.7 is cut to 2, so the file lands before V. A negative position means the start; one
  // past the end, or not a number, means the end. Adding a file to "W/X" creates both folders,
  // while renaming a file in the missing W succeeds, changes nothing and creates no folder. The
  // last five paths are refused for a backslash, an empty part, a leading slash, a colon and a
  // "..".
  for (const Case& c : std::vector<Case>{
           {{Kind::InsertFile, "n", std::nullopt, 2.7, ""}, "a b n V[c] d e"},
           {{Kind::InsertFile, "n", std::nullopt, -3, ""}, "n a b V[c] d e"},
           {{Kind::InsertFile, "n", std::nullopt, 99, ""}, "a b V[c] d e n"},
           {{Kind::InsertFile, "n", std::nullopt, std::nan(""), ""}, "a b V[c] d e n"},
           {{Kind::InsertFile, "n", "V", 0, ""}, "a b V[n c] d e"},
           {{Kind::AddFile, "n", "W/X", std::nullopt, ""}, "a b V[c] d e W[X[n]]"},
           {{Kind::AddFolder, "W", "V", std::nullopt, ""}, "a b V[c W[]] d e"},
           {{Kind::RenameFile, "c", "V", std::nullopt, "z"}, "a b V[z] d e"},
           {{Kind::RenameFile, "c", "W", std::nullopt, "z"}, "a b V[c] d e"},
           {{Kind::RemoveFile, "b", std::nullopt, std::nullopt, ""}, "a V[c] d e"},
           {{Kind::RenameFolder, "V", std::nullopt, std::nullopt, "Part"}, "a b Part[c] d e"},
           {{Kind::AddFile, "n", "V\\", std::nullopt, ""}, "error"},
           {{Kind::AddFile, "n", "V//W", std::nullopt, ""}, "error"},
           {{Kind::AddFile, "n", "/V", std::nullopt, ""}, "error"},
           {{Kind::AddFile, "n", "C:V", std::nullopt, ""}, "error"},
           {{Kind::AddFile, "n", "V/..", std::nullopt, ""}, "error"},
       }) {
    // Each case works on a fresh copy, so the edits do not build on each other.
    Tree tree = base;
    auto done = apply_manifest_edit(tree, c.edit);
    if (c.expected == "error") {
      // The path is printed without a check for its presence, so a case that expects an error has
      // to give one.
      ASSERT_FALSE(done) << *c.edit.folder_path;
      EXPECT_EQ(done.error().error_code, "invalid_project_relative_path");
      // The path is refused before anything is changed, so the caller can go on using the tree.
      EXPECT_EQ(tree, base);
    } else {
      ASSERT_TRUE(done) << c.expected;
      EXPECT_EQ(show(tree), c.expected);
    }
  }
}

// Creating a chapter in an unknown volume is refused, but a restore brings the volume back with
// it. Numbers run on across the section: Dawn at the top is 1, and the first chapter in the new
// volume is 2.
TEST_F(Create, ARestoreIntoAMissingVolumeCreatesItThroughThePublication) {
  ASSERT_TRUE(create("chapters", R"(,"title":"Dawn")").get("chapter"));
  json::Value reply = value_of("restoreDocument",
                               R"({"section":"chapters","title":"Far","volumePath":"Part Two",)"
                               R"("frontmatter":{"id":"01HZZZZZZZZZZZZZZZZZZZZZZR"},"markdown":"Away.","locale":"en"})");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Part Two/Chapter 2 Far.md"));
  EXPECT_NE(file("chapters/Part Two/Chapter 2 Far.md").find("# Chapter 2: Far\n\nAway.\n"), std::string::npos);
  const std::string manifest = file("chapters/.chapters.yaml");
  EXPECT_NE(manifest.find("\"volume\": \"Part Two\""), std::string::npos) << manifest;
  // The cache records the volume by its name as well as through the path in filename.
  EXPECT_EQ(query("SELECT volume_name FROM chapter_cache WHERE id='01HZZZZZZZZZZZZZZZZZZZZZZR'"), "Part Two");
}

// Two chapters of one title, then a third, with a chapter restored in front of them: each
// moves down one number, and the two namesakes, one taking the other's old name, stay
// apart on disk, in the manifest (in order) and in the cache. At the top of the section and
// inside a volume alike.
TEST_F(Create, ARestoreInFrontOfNamesakesKeepsEveryChapterInOrder) {
  const std::vector<std::string> ids = {"01HZZZZZZZZZZZZZZZZZZZZZZA", "01HZZZZZZZZZZZZZZZZZZZZZZB",
                                        "01HZZZZZZZZZZZZZZZZZZZZZZC"};
  // The first two share a title on purpose. After the shift the first one needs "Chapter 2
  // Interlude.md", which is the name the second one still has, so renaming them one after the
  // other in place would overwrite a chapter.
  const std::vector<std::string> titles = {"Interlude", "Interlude", "Finale"};
  for (const std::string volume : {"", "Book"}) {
    SCOPED_TRACE("volume " + volume);
    const std::string folder = volume.empty() ? "chapters/" : "chapters/" + volume + "/";
    // Only the files are cleared between the two passes; the project and its cache carry over.
    fs::remove_all(project.root / "chapters");
    std::string items;
    // Each chapter is written correctly numbered for its place, with its index in the body, so
    // that its text can be followed later.
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string label = "Chapter " + std::to_string(i + 1);
      put(project.root / (folder + label + " " + titles[i] + ".md"),
          "---\nid: " + ids[i] + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " + titles[i] + "\n\nText " +
              std::to_string(i) + ".\n");
      // Entries inside a volume are indented four spaces further, to sit under that volume's own
      // items key.
      items += (volume.empty() ? "  - file: " : "      - file: ") + label + " " + titles[i] + ".md\n";
    }
    put(project.root / "chapters/.chapters.yaml",
        volume.empty() ? "items:\n" + items : "items:\n  - volume: " + volume + "\n    items:\n" + items);
    // The second pass needs another id, since the first one was already restored into this
    // project.
    const std::string restored = volume.empty() ? "01HZZZZZZZZZZZZZZZZZZZZZZR" : "01HZZZZZZZZZZZZZZZZZZZZZZS";
    // No volume is given, so the prologue goes to the top of the section in both passes, ahead of
    // the volume in the second one.
    json::Value reply = value_of("restoreDocument", R"({"section":"chapters","title":"Prologue","frontmatter":{"id":")" +
                                                        restored + R"("},"markdown":"First.","sortOrder":0,"locale":"en"})");
    ASSERT_TRUE(reply.get("chapter")) << reply.dump();
    EXPECT_EQ(*reply.get("relativePath"), json::Value("chapters/Chapter 1 Prologue.md"));

    // Names beginning with a dot, such as the manifest, are left out of the list. A temporary
    // renumbering name that is still there is reported as a failure.
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(project.root / "chapters"))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
        on_disk.push_back(fs::relative(entry.path(), project.root).string());
      else if (entry.path().filename().string().starts_with(".fablewick-renumber-"))
        ADD_FAILURE() << entry.path();
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(on_disk.begin(), on_disk.end());
    const std::vector<std::string> expected = {folder + "Chapter 2 Interlude.md", folder + "Chapter 3 Interlude.md",
                                               folder + "Chapter 4 Finale.md"};
    std::vector<std::string> wanted = expected;
    wanted.push_back("chapters/Chapter 1 Prologue.md");
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(on_disk, wanted);
    // The manifest lists all four, in their new order.
    const std::string manifest = file("chapters/.chapters.yaml");
    std::vector<std::string> listed;
    // The searched text is 9 characters long, so the name starts at "at + 9" and runs to the next
    // quote. Moving on by 9 keeps the search from finding the same entry again.
    for (size_t at = 0; (at = manifest.find("\"file\": \"", at)) != std::string::npos; at += 9)
      listed.push_back(manifest.substr(at + 9, manifest.find('"', at + 9) - at - 9));
    EXPECT_EQ(listed, (std::vector<std::string>{"Chapter 1 Prologue.md", "Chapter 2 Interlude.md",
                                                "Chapter 3 Interlude.md", "Chapter 4 Finale.md"}))
        << manifest;
    // Chapter i was number i + 1 and is now i + 2. Comparing the whole file by id shows that each
    // text moved with its own chapter: had the two namesakes been swapped, the names would still
    // be right but the id and "Text 0" or "Text 1" would not.
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string label = "Chapter " + std::to_string(i + 2);
      EXPECT_EQ(query("SELECT filename FROM chapter_cache WHERE id='" + ids[i] + "'"), expected[i]);
      EXPECT_EQ(file(expected[i]), "---\nid: " + ids[i] + "\nnumber: '" + label + "'\n---\n\n# " + label + ": " +
                                       titles[i] + "\n\nText " + std::to_string(i) + ".\n");
    }
  }
}

// Documents put back under their recorded names in one placement (one manifest read and write)
// land where placing them one by one puts them: same files, same manifest bytes. Seeded
// sections of loose chapters and volumes, with restored positions before, between, inside and
// after the others.
TEST(RestoredPlacement, ManyInARowMatchOneByOne) {
  install_modules();
  for (unsigned seed : {3u, 11u, 29u, 47u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Both projects are filled from the same draws, so they start out identical, and a failing
    // seed can be run again.
    std::mt19937 random(seed);
    data::testing::TempProject one_by_one, together;
    // The empty name, for loose chapters, is listed twice, so about half of the chapters are
    // outside a volume.
    const std::vector<std::string> volumes = {"", "", "Book A", "Book B"};
    std::map<std::string, std::vector<std::string>> listed;  // volume -> file names
    std::vector<std::string> order;                          // volumes in manifest order
    struct Gone {
      std::string volume, name, text;
      double sort_order;
    };
    std::vector<Gone> gone;
    const int count = 12 + static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) {
      std::string volume = volumes[random() % volumes.size()];
      // A volume is noted at its first chapter, even if that chapter turns out to be a deleted
      // one. The manifest can therefore have a volume with no files left in it.
      if (std::find(order.begin(), order.end(), volume) == order.end()) order.push_back(volume);
      std::string name = "Chapter " + std::to_string(i + 1) + " T" + std::to_string(i) + ".md";
      std::string text = "---\nid: ch" + std::to_string(i) + "\nnumber: 'Chapter " + std::to_string(i + 1) +
                         "'\n---\n\n# Chapter " + std::to_string(i + 1) + ": T" + std::to_string(i) + "\n\nx\n";
      // About one chapter in four is treated as deleted: it is written to neither project and is
      // kept with its text for restoring.
      if (random() % 4 == 0) {
        // Sort orders as a deletion records them, now and then off the whole numbers or past the end.
        double at = random() % 5 == 0 ? i + 0.5 : random() % 7 == 0 ? count + 3.0 : static_cast<double>(i);
        gone.push_back(Gone{volume, name, text, at});
        continue;
      }
      // The chapters that remain go into both projects with the same bytes.
      listed[volume].push_back(name);
      for (auto* p : {&one_by_one, &together})
        put(p->root / ("chapters/" + (volume.empty() ? "" : volume + "/") + name), text);
    }
    std::string manifest = "items:\n";
    for (const std::string& volume : order) {
      if (!volume.empty()) manifest += "  - volume: " + volume + "\n    items:\n";
      for (const std::string& name : listed[volume]) manifest += (volume.empty() ? "  - file: " : "      - file: ") + name + "\n";
      // A volume without files gets an explicit empty list, so that its items key still has a list
      // as its value.
      if (!volume.empty() && listed[volume].empty()) manifest += "      []\n";
    }
    for (auto* p : {&one_by_one, &together}) put(p->root / "chapters/.chapters.yaml", manifest);
    // Several chapters can have the same sort order, such as count + 3. The stable sort keeps
    // those in the order they were drawn in, and both projects then restore the same sequence.
    std::stable_sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.sort_order < b.sort_order; });
    auto request_for = [](const fs::path& root, const Gone& g) {
      PlacementRequest request;
      // The root is made canonical here in the same way as for Publication::open, so the request
      // and the publication name the same folder.
      request.root = fs::canonical(root).string();
      request.section = "chapters";
      if (!g.volume.empty()) request.folder_path = g.volume;
      json::Object fields;
      // The text begins with "---", a line break and "id: ", which is 8 characters, so the id runs
      // from there to the next line break: "ch5" for the chapter with index 5.
      fields.insert("id", json::Value(g.text.substr(8, g.text.find('\n', 8) - 8)));
      request.front_matter = json::Value(std::move(fields));
      request.restore = RestoreSource{g.sort_order, g.name, g.text};
      request.locale = "en";
      return request;
    };
    {
      auto pub = publication::Publication::open(fs::canonical(one_by_one.root).string());
      ASSERT_TRUE(pub);
      // In this project each call places one document completely, and the next call builds on the
      // manifest it left in the same publication.
      for (const Gone& g : gone) {
        PlacementRequest request = request_for(one_by_one.root, g);
        auto placed = place_document_file(request, *pub);
        ASSERT_TRUE(placed) << placed.error().error_code;
      }
      ASSERT_TRUE(publication::Publication::commit_without_database(std::move(*pub)));
    }
    {
      auto pub = publication::Publication::open(fs::canonical(together.root).string());
      ASSERT_TRUE(pub);
      // The section is read once here, and the placements that follow work on that state.
      auto placement = RestoredPlacement::begin(fs::canonical(together.root).string(), "chapters", "en");
      ASSERT_TRUE(placement) << placement.error().error_code;
      for (const Gone& g : gone) {
        PlacementRequest request = request_for(together.root, g);
        auto placed = placement->place(request, *pub);
        ASSERT_TRUE(placed) << placed.error().error_code;
      }
      // Has to come after the last place and before the commit, so that the manifest becomes part
      // of the same publication as the files.
      ASSERT_TRUE(placement->finish(*pub));
      ASSERT_TRUE(publication::Publication::commit_without_database(std::move(*pub)));
    }
    // Maps each path below the section to its bytes. Hidden files are included, so the manifests
    // are compared byte for byte too.
    auto tree_of = [](const fs::path& root) {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(root / "chapters"))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = *get(entry.path());
      return files;
    };
    // Guards against a seed that deletes nothing, for which the comparison would hold without a
    // single restore.
    EXPECT_FALSE(gone.empty());
    EXPECT_EQ(tree_of(together.root), tree_of(one_by_one.root));
    // The manifest must differ from the one at the start; otherwise two untouched projects would
    // also count as equal.
    EXPECT_NE(*get(together.root / "chapters/.chapters.yaml"), manifest);
  }
}

// The index counts files only, from top to bottom and into the folders, so the folders themselves
// have no number. Index 1 is the file in the first V and 2 the one in the second, which a path
// could not tell apart. Index 4 is past the last file: the call returns false and the tree stays
// as it was.
TEST(ManifestEdits, RenameByPositionLeavesNamesakesAlone) {
  const Tree base = {{false, "a", {}}, {true, "V", {{false, "a", {}}}}, {true, "V", {{false, "a", {}}}}, {false, "a", {}}};
  struct Case {
    size_t index;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{0, "z V[a] V[a] a"}, {1, "a V[z] V[a] a"}, {2, "a V[a] V[z] a"},
                                         {3, "a V[a] V[a] z"}, {4, "a V[a] V[a] a"}}) {
    Tree tree = base;
    EXPECT_EQ(rename_file_at(tree, c.index, "z"), c.index < 4);
    EXPECT_EQ(show(tree), c.expected);
  }
}

}  // namespace
}  // namespace data::file_mutation

namespace data::file_mutation {
namespace {

// The canvas is one file for the whole characters section and holds the nodes and the
// relationships.
constexpr std::string_view kCanvas = "characters/.canvas.json";
// Canvas node colours must be "#" and six hexadecimal digits.
const std::string kPalette = R"(,"palette":["#123456"])";

TEST_F(Create, ACharacterGetsACanvasNodeInAnUnusedPaletteColour) {
  // Two nodes have colours, one in lower case and one with spaces, and the third has only a
  // position. It has to be accepted without a colour and counts as using none.
  put(project.root / std::string(kCanvas),
      R"({"schemaVersion":1,"revision":4,"nodes":{"old1":{"color":"#aaa111"},"old2":{"color":" #BBB222 "},)"
      R"("old3":{"position":{"x":1,"y":2}}},"relationships":{"old1":[{"target":"old2","label":"friend"}]}})");
  const std::string palette = R"(,"palette":["#AAA111","#bbb222","#CCC333"])";
  // The request asks for a colour that old1 already has. The new node gets the only free one,
  // "#CCC333", instead.
  json::Value reply = create("characters", R"(,"title":"Mira","initial":{"meta":{"color":"#AAA111"}})" + palette);
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(*reply.get("relativePath"), json::Value("characters/Mira.md"));
  const std::string id = *reply.get("chapter")->get("id")->as_string();
  // The colour goes on the canvas node, never into the character's front matter.
  EXPECT_EQ(file("characters/Mira.md").find("color"), std::string::npos) << file("characters/Mira.md");
  auto canvas = json::parse(file(std::string(kCanvas)));
  ASSERT_TRUE(canvas);
  // Each change to the canvas raises its revision by one, here from 4 to 5.
  EXPECT_EQ(*canvas->get("revision"), json::Value(uint64_t{5}));
  EXPECT_EQ(canvas->get("nodes")->get(id)->dump(), R"({"color":"#CCC333"})");
  EXPECT_EQ(canvas->get("nodes")->as_object()->size(), 4u);
  // The existing relationships come through the rewrite unchanged.
  EXPECT_EQ(canvas->get("relationships")->dump(), R"({"old1":[{"target":"old2","label":"friend"}]})");
  EXPECT_EQ(query("SELECT count(*) FROM file_publications"), "0");

  // The first character of a project without a canvas creates it.
  fs::remove(project.root / std::string(kCanvas));
  reply = create("characters", R"(,"title":"Ivo")" + palette);
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  canvas = json::parse(file(std::string(kCanvas)));
  ASSERT_TRUE(canvas);
  // A canvas that did not exist counts as revision 0, so the first one written is 1.
  EXPECT_EQ(*canvas->get("revision"), json::Value(uint64_t{1}));
  EXPECT_EQ(canvas->get("nodes")->as_object()->size(), 1u);
}

TEST_F(Create, ACharacterAndItsCanvasNodeAreWrittenTogetherOrNotAtAll) {
  // The canvas cannot take another revision: the placed file is undone with it.
  const std::string exhausted = R"({"schemaVersion":1,"revision":9007199254740991,"nodes":{},"relationships":{}})";
  // The revision is 2^53 - 1, and the next one would be 2^53, which is refused.
  put(project.root / std::string(kCanvas), exhausted);
  EXPECT_EQ(create("characters", R"(,"title":"Mira")" + kPalette).dump(),
            json::Value("error:character_relationships_revision_exhausted").dump());
  EXPECT_FALSE(fs::exists(project.root / "characters/Mira.md"));
  // The file is unchanged to the byte, not merely equal in content.
  EXPECT_EQ(file(std::string(kCanvas)), exhausted);
  EXPECT_EQ(query("SELECT count(*) FROM character_cache"), "0");
  // A canvas that is not JSON reads as the empty canvas: the creation replaces it, keeping
  // its bytes under the recovery folder first.
  put(project.root / std::string(kCanvas), "{\"nodes\":");
  // A refusal would be a string, so an object means that the character was created.
  EXPECT_TRUE(create("characters", R"(,"title":"Mira")" + kPalette).is_object());
  EXPECT_TRUE(fs::exists(project.root / "characters/Mira.md"));
  // Nothing could be read from the damaged file, so the count starts again at 1.
  EXPECT_EQ(*json::parse(file(std::string(kCanvas)))->get("revision"), json::Value(uint64_t{1}));
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(project.root / ".fablewick-recovery/canvases")) {
    // Only the content is checked, not the name of the kept file. The count after the loop makes
    // sure that there is exactly one.
    EXPECT_EQ(*get(e.path()), "{\"nodes\":");
    ++kept;
  }
  EXPECT_EQ(kept, 1u);
}

// Three cases: a new image is stored, an image of the same name is kept and reused, and an avatar
// given by the caller leaves the default asset unused.
TEST_F(Create, ADefaultAssetIsStoredOnceUnderItsOwnName) {
  // "RIFF" in Base64: four bytes of image.
  json::Value reply =
      create("characters", R"(,"title":"Mira","defaultAsset":{"filename":"Face.WebP","bytes":"UklGRg=="})" + kPalette);
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  // The extension is accepted in any case, and the file keeps the spelling it was given.
  EXPECT_EQ(file("characters/_assets/Face.WebP"), "RIFF");
  EXPECT_NE(file("characters/Mira.md").find("avatar: '_assets/Face.WebP'"), std::string::npos) << file("characters/Mira.md");

  // An image already stored under the name stays as it is, and the new scene points at it.
  put(project.root / "scenes/_assets/map.webp", "OLD");
  reply = create("scene", R"(,"title":"Port","defaultAsset":{"filename":"map.webp","bytes":"UklGRg=="})");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_EQ(file("scenes/_assets/map.webp"), "OLD");
  EXPECT_NE(file("scenes/Port.md").find("avatar: '_assets/map.webp'"), std::string::npos) << file("scenes/Port.md");

  // An avatar given by the caller wins: the default asset is neither checked nor stored.
  reply = create("scene", R"(,"title":"Gate","initial":{"meta":{"avatar":"_assets/map.webp"}},)"
                          R"("defaultAsset":{"filename":"unused.webp","bytes":"not base64"})");
  ASSERT_TRUE(reply.get("chapter")) << reply.dump();
  EXPECT_FALSE(fs::exists(project.root / "scenes/_assets/unused.webp"));
  EXPECT_NE(file("scenes/Gate.md").find("avatar: '_assets/map.webp'"), std::string::npos) << file("scenes/Gate.md");
}

TEST_F(Create, DefaultAssetRefusalsWriteNothing) {
  // With a limit of 10485760 bytes this makes 13981016 characters, which decode to 10485762 bytes,
  // two more than allowed.
  const std::string too_big((kMaxDefaultAssetBytes + 1) / 3 * 4 + 4, 'A');
  struct Case {
    std::string filename, bytes, expected;
  };
  // The first four names fail as a path, as a parent folder, by their extension and for having no
  // dot. The texts after them have too little padding, a space inside, spare bits that are not
  // zero ("UklGRh==" where "UklGRg==" is the proper form), no content, and too much content.
  for (const Case& c : std::vector<Case>{
           {"a/b.webp", "UklGRg==", "error:invalid_image_target"},
           {"..", "UklGRg==", "error:invalid_image_target"},
           {"face.png", "UklGRg==", "error:invalid_image_target"},
           {"webp", "UklGRg==", "error:invalid_image_target"},
           {"face.webp", "UklGRg=", "error:invalid_image"},
           {"face.webp", "UklG Rg==", "error:invalid_image"},
           {"face.webp", "UklGRh==", "error:invalid_image"},
           {"face.webp", "", "error:invalid_image"},
           {"face.webp", too_big, "error:invalid_image"},
       }) {
    json::Value reply = create("characters", R"(,"title":"Mira","defaultAsset":{"filename":)" +
                                                 json::Value(c.filename).dump() + R"(,"bytes":")" + c.bytes + "\"}" + kPalette);
    EXPECT_EQ(reply.dump(), json::Value(c.expected).dump()) << c.filename << " " << c.bytes.size();
  }
  // The asset is checked before anything is written: there is no character file, no asset folder
  // and no canvas.
  EXPECT_FALSE(fs::exists(project.root / "characters/Mira.md"));
  EXPECT_FALSE(fs::exists(project.root / "characters/_assets"));
  EXPECT_FALSE(fs::exists(project.root / std::string(kCanvas)));
  // Exactly 10 MiB is accepted.
  const std::string largest = std::string(kMaxDefaultAssetBytes / 3 * 4, 'A') + "AA==";
  // 3495253 groups of four characters give 10485759 bytes, and "AA==" adds the last one, which
  // makes 10485760. Only the decoder is tried at this size, not a whole creation.
  ASSERT_EQ(decode_base64(largest)->size(), kMaxDefaultAssetBytes);
}

}  // namespace
}  // namespace data::file_mutation
