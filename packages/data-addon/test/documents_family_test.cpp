// The documents source action through execute, on a project whose section caches are filled
// by the test the way the scanner fills them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "documents/documents_family.h"
#include "documents_support.h"

namespace data {
namespace {

using test::nested;

// Sends documents operations through execute on a project where the tests write both the files and
// the cache rows. The cache helper inserts a row straight into novel.sqlite, and documents unwraps
// the value of a successful reply. Because the rows carry placeholder values such as the title T,
// a test can tell whether an answer came from the file or from the cache. The outline test also
// calls the documents functions directly on its own connection.
class DocumentsFamily : public test::SourceProject {
 protected:
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
  }
  void cache(std::string_view table, std::string_view id, std::string_view filename, double sort_order,
             std::string_view extra_columns = "", std::string_view extra_values = "") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    // extra_columns and extra_values are pasted in as they are, so both must start with a comma,
    // list the same number of entries and bring their own SQL quotes.
    std::string sql = "INSERT INTO " + std::string(table) +
                      "(id, filename, title, word_count, sort_order, volume_name, file_mtime, content_hash, "
                      "created_at, updated_at" + std::string(extra_columns) + ") VALUES ('" + std::string(id) + "', '" +
                      std::string(filename) + "', 'T', 3, " + std::to_string(sort_order) +
                      ", NULL, 1, 'h', 5, 6" + std::string(extra_values) + ")";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message belongs to SQLite and must be released with sqlite3_free, after the expectation
    // above has printed it. Freeing null does nothing, which covers the success case.
    sqlite3_free(error);
    sqlite3_close(db);
  }
  json::Value documents(std::string_view operation, std::string_view input) {
    return value_of(nested("documents", operation, input));
  }
};

TEST_F(DocumentsFamily, GetReadSourceAndLookupById) {
  put("worldviews/place.md",
      "---\nid: w1\ncolor: '#00ff00'\nsummary: A city\n---\n# Harbor\n\nShips come in.\n");
  // The row says title T and sort order 2.5, while the file's heading is Harbor. The record below
  // must show Harbor and 2.5, so the title is read from the file and the order from the cache.
  cache("worldview_cache", "w1", "worldviews/place.md", 2.5);

  json::Value record = documents("get", R"({"section":"worldview","id":"w1"})");
  // Comparing the keys as a list pins their order as well as their presence.
  std::vector<std::string> keys;
  for (const auto& m : *record.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parentId", "title", "contentHtml", "plainText", "contentHash",
                                            "bodyHash", "wordCount", "sortOrder", "volumePath", "updatedAt",
                                            "anchorBeatId", "avatar", "color", "relationships", "parentLocation",
                                            "size", "historicalMeta"}));
  EXPECT_EQ(record.get("title")->dump(), R"("Harbor")");
  EXPECT_EQ(record.get("color")->dump(), R"("#00ff00")");
  EXPECT_EQ(*record.get("sortOrder")->as_f64(), 2.5);
  EXPECT_EQ(record.get("relationships")->dump(), "[]");
  // The front matter's summary becomes the body here, and the missing tags become an empty array.
  const json::Value& meta = *record.get("historicalMeta");
  EXPECT_EQ(meta.get("body")->dump(), R"("A city")");
  EXPECT_EQ(meta.get("tags")->dump(), "[]");
  EXPECT_EQ(meta.get("color")->dump(), R"("#00ff00")");

  json::Value source = documents("readSource", R"({"section":"worldview","id":"w1"})");
  EXPECT_EQ(source.get("relativePath")->dump(), R"("worldviews/place.md")");
  EXPECT_TRUE(source.get("raw")->is_string());
  json::Value looked = documents("lookup", R"({"section":"worldview","id":"w1"})");
  EXPECT_EQ(looked.get("cache")->get("filename")->dump(), R"("worldviews/place.md")");
  // A worldview row: the ten common columns and its colour.
  EXPECT_EQ(looked.get("cache")->as_object()->size(), 11u);
  // The parsed markdown leaves out the heading, which is carried as the title.
  EXPECT_EQ(looked.get("document")->get("parsed")->get("markdown")->dump(), R"("Ships come in.")");

  // An unknown id is a normal answer of null, unlike the unsupported section further down, which
  // is an error.
  for (std::string_view op : {"get", "readSource", "lookup"})
    EXPECT_EQ(documents(op, R"({"section":"worldview","id":"nope"})").dump(), "null") << op;
  // The cache row is still there after the file is removed, so get needs both the row and the file
  // to return a record.
  std::filesystem::remove(tmp_ / "worldviews/place.md");
  EXPECT_EQ(documents("get", R"({"section":"worldview","id":"w1"})").dump(), "null");
  EXPECT_EQ(code_of(nested("documents", "get", R"({"section":"settings","id":"w1"})")), "invalid_project_section");
}

// A row read from the cache carries exactly the extra columns of its section, each present:
// a NULL column as null, text as a string, the scene's size as an integer.
TEST_F(DocumentsFamily, LookupRowsCarryTheirSectionsColumns) {
  struct Case {
    std::string section, table, path, columns, values, extras;
  };
  // extras is the exact tail of the dumped row. Columns the insert leaves out, such as
  // anchor_beat_id or a character's avatar, must still appear as null.
  const std::vector<Case> cases = {
      {"chapters", "chapter_cache", "chapters/one.md", ", body_excerpt", ", 'First'",
       R"("body_excerpt":"First","anchor_beat_id":null)"},
      {"characters", "character_cache", "characters/ana.md", "", "", R"("avatar":null)"},
      {"worldview", "worldview_cache", "worldviews/rome.md", ", color", ", '#112233'", R"("color":"#112233")"},
      {"scene", "scene_cache", "scenes/port.md", ", size, parent_location", ", 3, 'town'",
       R"("avatar":null,"color":null,"relationships":null,"parent_location":"town","size":3)"},
  };
  for (const Case& c : cases) {
    put(c.path, "---\nid: d-" + c.section + "\n---\n# T\n");
    cache(c.table, "d-" + c.section, c.path, 3, c.columns, c.values);
    json::Value looked = documents("lookup", R"({"section":")" + c.section + R"(","id":"d-)" + c.section + "\"}");
    // The dump also pins number types: sort_order and file_mtime read back as 3.0 and 1.0, while
    // word_count and the two timestamps stay integers.
    EXPECT_EQ(looked.get("cache")->dump(),
              R"({"id":"d-)" + c.section + R"(","filename":")" + c.path +
                  R"(","title":"T","word_count":3,"sort_order":3.0,"volume_name":null,"file_mtime":1.0,)"
                  R"("content_hash":"h","created_at":5,"updated_at":6,)" + c.extras + "}")
        << c.section;
  }
}

TEST_F(DocumentsFamily, CharacterColourFromTheCanvas) {
  put("characters/a.md", "---\nid: c1\ncolor: '#123456'\n---\n# Ann\n");
  put("characters/b.md", "---\nid: c2\n---\n# Bo\n");
  put("characters/c.md", "---\nid: c3\n---\n# Cy\n");
  cache("character_cache", "c1", "characters/a.md", 0);
  cache("character_cache", "c2", "characters/b.md", 1);
  cache("character_cache", "c3", "characters/c.md", 2);
  // c1 has a different colour in its front matter, so the test shows that the canvas wins and that
  // its value is trimmed. A blank colour for c2 and a missing node for c3 both give null.
  put("characters/.canvas.json", R"({"nodes":{"c1":{"color":" #ff0000 "},"c2":{"color":"   "}}})");
  EXPECT_EQ(documents("get", R"({"section":"characters","id":"c1"})").get("color")->dump(), R"("#ff0000")");
  EXPECT_EQ(documents("get", R"({"section":"characters","id":"c2"})").get("color")->dump(), "null");
  EXPECT_EQ(documents("get", R"({"section":"characters","id":"c3"})").get("color")->dump(), "null");
  put("characters/.canvas.json", "\xff");  // unreadable: no colour, no failure
  // The front matter of c1 still says #123456, yet the answer is null: the file's own colour is no
  // fallback when the canvas cannot be read.
  EXPECT_EQ(documents("get", R"({"section":"characters","id":"c1"})").get("color")->dump(), "null");
}

TEST_F(DocumentsFamily, ListFollowsTheManifest) {
  put("scenes/b.md", "---\nid: s2\n---\n# B\n\nSecond   scene\nbody.\n");
  put("scenes/v/a.md", "---\nid: s1\n---\n# A\n\nFirst.\n");
  put("scenes/bad.md", "---\nid: [\n---\n# Bad\n");
  // The manifest puts b.md first although its row sorts after the one for v/a.md, so sort_order
  // must not decide the order of the list.
  put("scenes/.scene.yaml", R"({"items":[{"file":"b.md"},{"volume":"v","items":[{"file":"a.md"}]},{"file":"bad.md"}]})");
  cache("scene_cache", "s1", "scenes/v/a.md", 0, ", color", ", 'red'");
  cache("scene_cache", "s2", "scenes/b.md", 1);
  cache("scene_cache", "s3", "scenes/bad.md", 2);
  json::Value tree = documents("list", R"({"section":"scene","locale":"en"})");
  // This has to be a fatal check, because the lines below index the entries by position.
  ASSERT_EQ(tree.as_array()->size(), 3u) << tree.dump();
  const json::Value& first = *tree.as_array()->at(0).get("chapter");
  EXPECT_EQ(first.get("id")->dump(), R"("s2")");
  // Runs of spaces and line breaks in the body collapse to one space, and the heading is left out
  // of the excerpt.
  EXPECT_EQ(first.get("bodyExcerpt")->dump(), R"("Second scene body.")");
  std::vector<std::string> keys;
  for (const auto& m : *first.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parentId", "title", "wordCount", "sortOrder", "volumePath",
                                            "updatedAt", "contentHash", "bodyExcerpt", "avatar", "color",
                                            "parentLocation", "size"}));
  const json::Value& volume = tree.as_array()->at(1);
  EXPECT_EQ(volume.get("kind")->dump(), R"("volume")");
  // The file names no colour, so red can come only from the cache row.
  EXPECT_EQ(volume.get("items")->as_array()->at(0).get("chapter")->get("color")->dump(), R"("red")");
  // The broken front matter only costs the entry its excerpt.
  EXPECT_EQ(tree.as_array()->at(2).get("chapter")->get("bodyExcerpt"), nullptr);
}

// The outline's records alone (what the canvas updates read) are the records of the outline's
// tree, depth first, cut to their id, title and parent: nested volumes, a file listed twice, a
// row whose file is gone and a file with no row included. The listing's whole records (what a
// canvas read answers) come out of its tree in the same order.
TEST_F(DocumentsFamily, OutlineRecordsAreTheOutlinesRecordsInItsOrder) {
  put("scenes/a.md", "---\nid: s1\n---\n# A\n");
  put("scenes/v/b.md", "---\nid: s2\nparentLocation: s1\n---\n# B\n");
  put("scenes/v/w/c.md", "---\nid: s3\n---\n# C\n");
  put("scenes/d.md", "---\nid: s1\n---\n# D\n");
  put("scenes/e.md", "---\nid: s5\n---\n# E\n");
  put("scenes/norow.md", "---\nid: s9\n---\n# N\n");
  // The manifest nests w inside v, lists e.md twice and leaves out norow.md. Its order also
  // disagrees with the sort_order values inserted below, so a result sorted by the rows would not
  // match.
  put("scenes/.scene.yaml", R"({"items":[{"volume":"v","items":[{"volume":"w","items":[{"file":"c.md"}]},)"
                            R"({"file":"b.md"}]},{"file":"e.md"},{"file":"a.md"},{"file":"e.md"},{"file":"d.md"}]})");
  cache("scene_cache", "s1", "scenes/a.md", 3, ", parent_location", ", 'nowhere'");
  cache("scene_cache", "s2", "scenes/v/b.md", 1, ", parent_location", ", 's1'");
  cache("scene_cache", "s3", "scenes/v/w/c.md", 0);
  // The front matter of d.md claims the id s1, which a.md also uses, but its row is s4. The two
  // files must stay separate records.
  cache("scene_cache", "s4", "scenes/d.md", 2);
  cache("scene_cache", "s5", "scenes/e.md", 5);
  cache("scene_cache", "s6", "scenes/gone.md", 4);
  put("characters/x.md", "---\nid: c1\n---\n# X\n");
  put("characters/y.md", "---\nid: c2\n---\n# Y\n");
  cache("character_cache", "c2", "characters/y.md", 0);
  cache("character_cache", "c1", "characters/x.md", 1);
  // The functions below take a connection instead of a request. Without the create flag, opening
  // fails if the database file is missing.
  auto db = sqlite::Connection::open(tmp_ / "novel.sqlite", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  for (std::string_view section : {"scene", "characters"}) {
    auto tree = documents::list_section_outline(*db, root(), section, "en");
    ASSERT_TRUE(tree) << tree.error().error_code;
    std::vector<std::string> expected;
    // A std::function is needed because the walk calls itself. An entry with items is a volume and
    // adds no record of its own; otherwise the record sits under chapter.
    std::function<void(const json::Value&)> walk = [&](const json::Value& items) {
      for (const json::Value& item : *items.as_array()) {
        if (const json::Value* children = item.get("items")) {
          walk(*children);
          continue;
        }
        const json::Value& record = *item.get("chapter");
        // The records are compared as dumped text, so the insertion order of id, title and
        // parentLocation matters. Characters carry no parentLocation.
        json::Object cut;
        cut.insert("id", *record.get("id"));
        cut.insert("title", *record.get("title"));
        if (section == "scene") cut.insert("parentLocation", *record.get("parentLocation"));
        expected.push_back(json::Value(std::move(cut)).dump());
      }
    };
    walk(*tree);
    auto records = documents::list_section_outline_records(*db, root(), section, "en");
    ASSERT_TRUE(records) << records.error().error_code;
    std::vector<std::string> shown;
    for (const json::Value& record : *records) shown.push_back(record.dump());
    EXPECT_EQ(shown, expected) << section;
    // Fixed counts keep two equally wrong results from passing. Six scene rows exist, but s6
    // points at a file that was never written, which leaves s1 to s5.
    EXPECT_EQ(shown.size(), section == "scene" ? 5u : 2u) << section;
    if (section == "scene") {
      // c.md is the first file met when the walk goes down through v into w, and its row was
      // inserted without a parent location.
      EXPECT_EQ(shown[0], R"({"id":"s3","title":"T","parentLocation":null})");
    }
    // The listing's whole records, excerpts included, taken out of its tree the same way.
    auto listing = documents::list_section_tree(*db, root(), section, "en");
    ASSERT_TRUE(listing) << listing.error().error_code;
    std::vector<std::string> whole;
    std::function<void(const json::Value&)> collect = [&](const json::Value& items) {
      for (const json::Value& item : *items.as_array())
        if (const json::Value* children = item.get("items"))
          collect(*children);
        else
          whole.push_back(item.get("chapter")->dump());
    };
    collect(*listing);
    auto listed = documents::list_section_tree_records(*db, root(), section, "en");
    ASSERT_TRUE(listed) << listed.error().error_code;
    std::vector<std::string> flat;
    for (const json::Value& record : *listed) flat.push_back(record.dump());
    EXPECT_EQ(flat, whole) << section;
    EXPECT_EQ(flat.size(), shown.size()) << section;
  }
  // An unknown section must fail with the same code in the flat form as in the tree form, for the
  // outline and for the listing.
  auto unknown = documents::list_section_outline_records(*db, root(), "nowhere", "en");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code,
            documents::list_section_outline(*db, root(), "nowhere", "en").error().error_code);
  EXPECT_EQ(documents::list_section_tree_records(*db, root(), "nowhere", "en").error().error_code,
            documents::list_section_tree(*db, root(), "nowhere", "en").error().error_code);
}

TEST_F(DocumentsFamily, ExportAndCheckpointIdentities) {
  put("chapters/one.md", "---\nid: k1\n---\n# One\n\nText.\n");
  cache("chapter_cache", "k1", "chapters/one.md", 0);
  json::Value exported = documents("export", R"({"relativePaths":["chapters/one.md","chapters/none.md"]})");
  // A path without a document keeps its place as null, so replies can be matched to the requested
  // paths by position.
  EXPECT_EQ(exported.as_array()->at(1).dump(), "null");
  EXPECT_EQ(exported.as_array()->at(0).get("parsed")->get("plainText")->dump(), R"("Text.")");
  EXPECT_EQ(exported.as_array()->at(0).get("parsed")->get("html"), nullptr);
  // Seventeen copies of a valid path are refused for their number alone, and an empty list is
  // refused with the same code.
  std::string seventeen = R"({"relativePaths":[)";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"("chapters/one.md")";
  seventeen += "]}";
  EXPECT_EQ(code_of(nested("documents", "export", seventeen)), "local_data_invalid_input");
  EXPECT_EQ(code_of(nested("documents", "export", R"({"relativePaths":[]})")), "local_data_invalid_input");

  const std::string raw = "---\nid: k1\n---\n# One\n\nNew text.\n";
  // Four candidates go in and one identity comes out. The first changes only the body and is kept.
  // The second has a status line in its earlier front matter that the new text lacks, the third
  // has a path without a cache row, and the fourth has no id in its text; these are dropped.
  json::Value ids = documents("checkpointIdentities",
                              R"({"items":[)"
                              R"({"section":"chapters","path":"chapters/one.md","raw":)" + test::quoted(raw) +
                                  R"(,"beforeRaw":"---\nid: k1\n---\n# One\n\nOld.\n"},)"
                              R"({"section":"chapters","path":"chapters/one.md","raw":)" + test::quoted(raw) +
                                  R"(,"beforeRaw":"---\nid: k1\nstatus: draft\n---\n# One\n"},)"
                              R"({"section":"chapters","path":"chapters/other.md","raw":)" + test::quoted(raw) + "}," +
                              R"({"section":"chapters","path":"chapters/one.md","raw":"# No id\n"}]})");
  EXPECT_EQ(ids.dump(), R"([{"section":"chapters","documentId":"k1","title":"One"}])");
}

TEST_F(DocumentsFamily, ImageTargetsInManifestOrder) {
  // b.md is written first and no manifest or cache row exists, yet a.md comes first in the
  // targets, so the order comes from the reconciled manifest.
  put("characters/b.md", "---\nid: c2\navatar: b.png\n---\n# Bo\n");
  put("characters/a.md", "---\nid: c1\n---\n# Ann\n");
  json::Value reply = documents("imageTargets", R"({"sections":["characters"],"startCount":0,"coverRaw":"cover","locale":"en"})");
  // The cover hash is the SHA-256 of the coverRaw text; leaving coverRaw out, as the next request
  // does, gives null.
  EXPECT_EQ(reply.get("coverHash")->dump(), test::quoted(sha256_hex("cover")));
  EXPECT_EQ(reply.get("targets")->dump(),
            R"([{"section":"characters","targetId":"c1","title":"Ann","hash":")" + sha256_hex(get("characters/a.md")) +
                R"(","avatar":null},{"section":"characters","targetId":"c2","title":"Bo","hash":")" +
                sha256_hex(get("characters/b.md")) + R"(","avatar":"b.png"}])");
  EXPECT_EQ(reply.get("manifestWarnings")->dump(), R"([{"section":"characters","warnings":[]}])");
  EXPECT_EQ(reply.get("failure")->dump(), "null");
  EXPECT_TRUE(exists("characters/.characters.yaml"));  // reconciled and written first

  // Starting at 9999, Ann brings the count to 10000 and Bo would pass it. The reply is still a
  // success: it keeps the one target already collected and names the reason in failure.
  reply = documents("imageTargets", R"({"sections":["characters"],"startCount":9999,"locale":"en"})");
  EXPECT_EQ(reply.get("targets")->as_array()->size(), 1u);
  EXPECT_EQ(reply.get("failure")->dump(), R"("image_targets_too_large")");
  EXPECT_EQ(reply.get("coverHash")->dump(), "null");
  put("characters/c.md", "# No id\n");
  reply = documents("imageTargets", R"({"sections":["characters","scene"],"startCount":0,"locale":"en"})");
  EXPECT_EQ(reply.get("failure")->dump(), R"("image_target_missing_id")");
  EXPECT_EQ(reply.get("manifestWarnings")->as_array()->size(), 1u);  // stopped before the scenes
}

TEST(DocumentsExcerpt, LongBodiesStartFromTheirFirstParagraph) {
  const std::string para(121, 'a');
  const std::string filler(4000, 'b');
  // The body is over 4000 code units and its first paragraph has 121 characters, so that paragraph
  // alone is the excerpt.
  EXPECT_EQ(*documents::body_excerpt(para + "\n\n" + filler), para);
  const std::string short_para(120, 'c');
  // At 120 characters the first paragraph is not enough by itself, so the next one is added: 120,
  // one joining space and 4000.
  EXPECT_EQ(documents::body_excerpt(short_para + "\n\n" + filler)->size(), 120 + 1 + 4000u);
  // 3997 characters, two line breaks and one letter make exactly 4000, which still counts as
  // short. The rendered text is 3999 long, so the tail from 3989 is eight letters, a space and x.
  const std::string whole = *documents::body_excerpt(std::string(3997, 'd') + "\n\nx");
  EXPECT_EQ(whole.substr(3989), std::string(8, 'd') + " x");  // 4000 code units: rendered whole
  // The three bytes are the ideographic space U+3000, which collapses like ASCII whitespace. The
  // literal is split because a c right after the last escape would be read as another hex digit.
  EXPECT_EQ(documents::collapse_whitespace(" a \t\n b\xE3\x80\x80" "c "), "a b c");
}

// Kept excerpts answer what a fresh rendering answers, for bodies that differ only a little
// (one byte, a prefix, trailing text) and past the number of bodies kept.
TEST(DocumentsExcerpt, KeptExcerptsAreTheFreshOnes) {
  // The last two bodies share their first paragraph and differ only in a final character far
  // behind it.
  std::vector<std::string> bodies = {"*a*", "*a* ", "**a**", "a\n\nb", "a\n\nb\n\nc", "# T\n\nx", "x", "y",
                                     std::string(130, 'a') + "\n\n" + std::string(4000, 'b'),
                                     std::string(130, 'a') + "\n\n" + std::string(4000, 'b') + "!"};
  for (int i = 0; i < 9000; ++i) bodies.push_back("Body " + std::to_string(i) + " _of_ " + std::to_string(i % 7));
  std::vector<std::string> fresh;
  for (const std::string& body : bodies) {
    // Forgetting the kept excerpts before each body forces a new rendering, which gives the
    // reference values for the passes below.
    documents::forget_body_excerpts();
    fresh.push_back(*documents::body_excerpt(body));
  }
  documents::forget_body_excerpts();
  // The first pass starts with nothing kept; the second runs after 9010 bodies have gone through,
  // so it meets kept excerpts as well as dropped ones.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < bodies.size(); ++i) ASSERT_EQ(*documents::body_excerpt(bodies[i]), fresh[i]) << bodies[i];
  EXPECT_EQ(fresh[0], "a");
  EXPECT_EQ(fresh[3], "a b");
}

}  // namespace
}  // namespace data

namespace data {
namespace {

// Asks hasClearableSectionContent about one section at a time and returns the answer as the text
// true or false. Files pile up in the project during the test, so each expectation depends on what
// earlier steps wrote, and the order of the steps matters.
class SectionContent : public test::SourceProject {
 protected:
  std::string clearable(std::string_view section) {
    return value_of(test::action("hasClearableSectionContent", R"({"section":")" + std::string(section) + R"("})"))
        .dump();
  }
};

TEST_F(SectionContent, OnlyUserMadeEntriesCount) {
  EXPECT_EQ(clearable("chapters"), "false");  // no folder
  put("chapters/.chapters.yaml", "{}");
  put("chapters/.documents.json", "{}");
  put("chapters/.fablewick-root.json", "{}");
  put("chapters/.settings.json", "{}");
  // An empty _assets folder is no content, and neither is one holding just .DS_Store; the first
  // real file inside it turns the answer to true.
  std::filesystem::create_directories(tmp_ / "chapters/_assets");
  EXPECT_EQ(clearable("chapters"), "false");
  put("chapters/_assets/.DS_Store", "");
  EXPECT_EQ(clearable("chapters"), "false");
  put("chapters/_assets/cover.png", "png");
  EXPECT_EQ(clearable("chapters"), "true");

  put("worldviews/.settings.json", "{}");  // ignored only in the other sections
  EXPECT_EQ(clearable("worldview"), "true");
  // The name _assets is passed over only as a folder. A plain file of that name counts as content.
  put("scenes/_assets", "a file");
  EXPECT_EQ(clearable("scene"), "true");

  put("characters/.canvas.json", R"({"nodes":{}})");
  EXPECT_EQ(clearable("characters"), "false");
  // A node with neither a position nor a colour is no node.
  put("characters/.canvas.json", R"({"nodes":{"c1":{"x":1,"y":2}}})");
  EXPECT_EQ(clearable("characters"), "false");
  put("characters/.canvas.json", R"({"nodes":{"c1":{"position":{"x":1,"y":2}}}})");
  EXPECT_EQ(clearable("characters"), "true");

  put("audiobooks/.audio.json", "{}");
  std::filesystem::create_directories(tmp_ / "audiobooks/.voices");
  EXPECT_EQ(clearable("audio"), "false");
  // A voice catalog counts only for its bindings; one that is not a JSON object is damage.
  put("audiobooks/.voices/index.json", R"({"voices":[],"roleBindings":{},"characterBindings":{}})");
  EXPECT_EQ(clearable("audio"), "false");
  put("audiobooks/.voices/index.json", R"({"voices":[],"roleBindings":{"A":"x"}})");
  EXPECT_EQ(clearable("audio"), "true");
  put("audiobooks/.voices/index.json", "not json");
  EXPECT_EQ(code_of(test::action("hasClearableSectionContent", R"({"section":"audio"})")), "project_file_damaged");
  // A null roleBindings is not the same as an empty object: it counts as content, while {} above
  // did not.
  put("audiobooks/.voices/index.json", R"({"roleBindings":null})");
  EXPECT_EQ(clearable("audio"), "true");
  // The catalog is emptied first so that it adds nothing, which leaves the preview file as the
  // sole reason for true. That file lies outside the audiobooks folder, so the audio section looks
  // in more than one place.
  put("audiobooks/.voices/index.json", "{}");
  put(".fablewick-workspace/cache/audio-preview/p.wav", "x");
  EXPECT_EQ(clearable("audio"), "true");
}

}  // namespace
}  // namespace data
