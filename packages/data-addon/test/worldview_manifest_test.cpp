// The worldview index and map manifests: canonical values, the legacy index, damage, the
// assembled entry tree, and the writer's map records, ids and revision.
#include <gtest/gtest.h>

#include "documents_support.h"
#include "manifest/manifest_load.h"
#include "manifest/worldview.h"
#include "manifest/worldview_write.h"

namespace data {
namespace {

using manifest::Entries;
using manifest::Node;
using test::nested;

// Fixture for the tests that work on a project on disk. Requests go through the nested manifest
// command, and the results are checked in the files as well as in the replies.
class Worldview : public test::SourceProject {
 protected:
  // Unwraps a successful reply. Tests that expect a refusal skip this helper and pass the raw
  // reply of nested to code_of.
  json::Value manifest_op(std::string_view operation, std::string_view input) {
    return value_of(nested("manifest", operation, input));
  }
  // Reads the index back from disk, so an assertion sees what was stored and not what a reply
  // claims.
  json::Value index() { return test::parse_json(strip_header(get("worldviews/.worldview.yaml"))); }
  // The stored index is JSON below lines that start with "#". Each pass erases one such line with
  // its newline, until the JSON is at the front.
  static std::string strip_header(std::string text) {
    while (text.starts_with("#")) text.erase(0, text.find('\n') + 1);
    return text;
  }
};

TEST(WorldviewIndex, CanonicalValue) {
  // Seven maps go in and three stay. The second m1 repeats an id, "bad id" contains a space, m4
  // has the path m2 already holds once " south// " is trimmed, and m5 names a hidden folder.
  json::Value index = manifest::normalize_worldview_index(test::parse_json(R"({
    "revision": 1.5, "extra": true, "activeMapId": "gone", "hiddenAssets": ["x", 3, "y"],
    "maps": [
      {"id": "m1", "path": "north", "order": 2.5, "title": "   "},
      {"id": "m2", "path": " south// ", "order": 1, "createdAt": -4},
      {"id": "m3", "path": "east", "title": "A very long title that goes on and on and on beyond eighty code units, surely"},
      {"id": "m1", "path": "west"}, {"id": "bad id", "path": "x"}, {"id": "m4", "path": "south"},
      {"id": "m5", "path": ".hidden"}],
    "items": [{"type": "entry", "file": "a//b.md"}, {"type": "folder", "title": "a/b", "items": []}]})"));
  // The order runs m2 (1), m3 (none given, input position 2), m1 (2.5), and is then renumbered 0
  // to 2. The missing active map becomes the first sorted one, m2. The fractional revision and the
  // negative createdAt become 0. A blank title takes the folder name, while m3's 77 characters are
  // kept whole. Neither item has a usable name, so no items member is written.
  EXPECT_EQ(index.dump(),
            R"({"schemaVersion":2,"kind":"worldview-index","revision":0,"activeMapId":"m2","hiddenAssets":["x","y"],"maps":[)"
            R"({"id":"m2","title":"south","path":"south","order":0,"createdAt":0},)"
            R"({"id":"m3","title":"A very long title that goes on and on and on beyond eighty code units, surely","path":"east","order":1},)"
            R"({"id":"m1","title":"north","path":"north","order":2}],"updatedAt":0})");
  // 9007199254740991 is 2^53 - 1, the last accepted integer. One more gives 0 instead of being
  // clamped to the limit.
  const json::Value max_safe = test::parse_json("9007199254740991");
  const json::Value too_big = test::parse_json("9007199254740992");
  EXPECT_EQ(manifest::safe_integer(&max_safe), 9007199254740991u);
  EXPECT_EQ(manifest::safe_integer(&too_big), 0u);
  // The entry without an order takes its position 0, the folder keeps its 7 and gains an empty
  // items list, and the unknown type is dropped.
  const json::Value raw_items = test::parse_json(
      R"([{"type":"entry","file":"notes/x.md","title":" T ","id":"  i1 "},{"type":"folder","title":" F ","order":7,"path":"p//q"},{"type":"other"}])");
  json::Value items = manifest::normalize_items(&raw_items);
  EXPECT_EQ(items.dump(),
            R"([{"type":"entry","file":"notes/x.md","order":0,"title":"T","id":"i1"},{"type":"folder","title":"F","order":7,"items":[]}])");
  // Entries carry just the last path segment, so notes/x.md becomes x.md, and a folder becomes a
  // volume named by its title.
  EXPECT_EQ(manifest::item_entries(&items), (Entries{Node::file("x.md"), Node::volume("F", {})}));
}

TEST(WorldviewIds, UniqueMapId) {
  // Both the cleaned name and the fallback "map" are taken here, so each needs the suffix _2. The
  // three UTF-8 bytes of one character give a single underscore, and 200 letters are cut to 128.
  std::set<std::string> taken = {"North_Map", "map"};
  EXPECT_EQ(manifest::unique_map_id(" North Map ", taken), "North_Map_2");
  EXPECT_EQ(manifest::unique_map_id("a/b", {}), "a_b");
  EXPECT_EQ(manifest::unique_map_id("\xE5\x9C\xB0", {}), "_");
  EXPECT_EQ(manifest::unique_map_id("", taken), "map_2");
  EXPECT_EQ(manifest::unique_map_id(std::string(200, 'q'), {}), std::string(128, 'q'));
}

TEST_F(Worldview, LegacyIndexIsRebuiltFromMapFolders) {
  put("worldviews/a/.map.json", R"({"mapId":"map-a"})");
  put("worldviews/b/x.md", "#\n");
  std::filesystem::create_directories(tmp_ / "worldviews/_assets");
  // This index has a revision but no maps, so the maps come from the folders. Folder a counts
  // through its .map.json, which also supplies the id. Folder b holds just a document and _assets
  // has no sidecar, so neither becomes a map.
  put("worldviews/.worldview.yaml", "revision: 4\n");
  auto load = manifest::read_worldview_index(root());
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->canonical.get("maps")->dump(), R"([{"id":"map-a","title":"a","path":"a","order":0}])");
  EXPECT_EQ(index().get("revision")->dump(), "4");  // rewritten canonically
  EXPECT_EQ(index().get("activeMapId")->dump(), R"("map-a")");
}

TEST_F(Worldview, TreeDamageAndWrites) {
  // The nested map a/b is listed before a, which lets the test tell the stored order of the
  // records from the nesting of the folders.
  put("worldviews/.worldview.yaml",
      R"({"maps":[{"id":"m-b","path":"a/b"},{"id":"m-a","path":"a"}],"activeMapId":"m-b","revision":7,"hiddenAssets":["h.png"]})");
  put("worldviews/a/.map.yaml", R"({"items":[{"type":"entry","file":"one.md"}]})");
  put("worldviews/a/b/.map.yaml", R"({"items":[{"type":"entry","file":"two.md"}]})");
  put("worldviews/a/one.md", "---\nid: e1\n---\n# One\n");
  put("worldviews/a/b/two.md", "# Two\n");
  put("worldviews/top.md", "# Top\n");
  // The tree nests b inside a by path. top.md is on disk but no manifest lists it, so it is
  // missing here until the reconcile below picks it up.
  auto tree = manifest::build_worldview_tree(root(), false, "en");
  ASSERT_TRUE(tree.has_value()) << tree.error().error_code;
  EXPECT_EQ(*tree, (Entries{Node::volume("a", {Node::file("one.md"), Node::volume("b", {Node::file("two.md")})})}));
  EXPECT_EQ(manifest_op("listDamage", R"({"locale":"en"})").dump(), "[]");

  // A new document in a map folder rewrites the set: map records in folder order, ids kept.
  put("worldviews/a/b/three.md", "# Three\n");
  json::Value reply =
      manifest_op("loadAndReconcile", R"({"section":"worldview","locale":"en","hints":{},"throwOnWriteFailed":true})");
  EXPECT_EQ(reply.get("warnings")->dump(), "[]");
  json::Value written = index();
  EXPECT_EQ(written.get("revision")->dump(), "8");
  EXPECT_EQ(written.get("activeMapId")->dump(), R"("m-b")");
  EXPECT_EQ(written.get("hiddenAssets")->dump(), R"(["h.png"])");
  // m-b stays ahead of m-a, as in the stored index, although its folder lies inside a.
  EXPECT_EQ(*written.get("maps")->as_array()->at(0).get("id")->as_string(), "m-b");
  EXPECT_EQ(*written.get("maps")->as_array()->at(1).get("path")->as_string(), "a");
  // top.md belongs to no map folder, so it is listed in the index itself and not in a map
  // manifest.
  EXPECT_EQ(*written.get("items")->as_array()->at(0).get("file")->as_string(), "top.md");
  json::Value map_a = test::parse_json(get("worldviews/a/.map.yaml"));
  // The id comes from the front matter. The title is the file's stem "one", not its heading "One".
  EXPECT_EQ(map_a.get("items")->as_array()->at(0).dump(), R"({"type":"entry","file":"one.md","title":"one","order":0,"id":"e1"})");
  EXPECT_NE(get("worldviews/a/b/.map.yaml").find("three.md"), std::string::npos);

  // A damaged map manifest: listed, never overwritten by a reconcile, replaced on purpose.
  put("worldviews/a/b/.map.yaml", "items: [\n");
  json::Value damage = manifest_op("listDamage", R"({"locale":"en"})");
  ASSERT_EQ(damage.as_array()->size(), 1u);
  EXPECT_EQ(*damage.as_array()->at(0).get("path")->as_string(), tmp_ / "worldviews/a/b/.map.yaml");
  // The reconcile succeeds even with throwOnWriteFailed set: a damaged manifest is passed over and
  // its bytes stay.
  manifest_op("loadAndReconcile", R"({"section":"worldview","locale":"en","hints":{},"throwOnWriteFailed":true})");
  EXPECT_EQ(get("worldviews/a/b/.map.yaml"), "items: [\n");
  EXPECT_EQ(code_of(nested("manifest", "reconcileAndWrite", R"({"section":"worldview","locale":"en","replaceDamaged":false})")),
            "manifest_damaged");
  manifest_op("reconcileAndWrite", R"({"section":"worldview","locale":"en","replaceDamaged":true})");
  EXPECT_NE(get("worldviews/a/b/.map.yaml").find("\"worldview-map\""), std::string::npos);

  // A damaged index fails even a write that replaces damage.
  put("worldviews/.worldview.yaml", "\xff");
  // The byte 0xff is not valid UTF-8. replaceDamaged covers map manifests but not the index, which
  // holds the map ids and the revision.
  EXPECT_EQ(code_of(nested("manifest", "write",
                           R"({"section":"worldview","locale":"en","manifest":{"items":[]},"options":{"replaceDamaged":true}})")),
            "manifest_damaged");
  EXPECT_EQ(get("worldviews/.worldview.yaml"), "\xff");
}

TEST_F(Worldview, FirstWriteRevisionAndRename) {
  EXPECT_EQ(manifest_op("write", R"({"section":"worldview","locale":"en","manifest":{"items":[]},"options":{}})").dump(),
            "null");
  // The 98 characters end right after the "maps" key, so the comparison leaves out the map list
  // and the updatedAt that follow.
  EXPECT_EQ(index().dump().substr(0, 98),
            R"({"schemaVersion":2,"kind":"worldview-index","revision":1,"activeMapId":"","hiddenAssets":[],"maps")");
  EXPECT_EQ(index().get("items"), nullptr);
  EXPECT_TRUE(get("worldviews/.worldview.yaml").starts_with(manifest::kWorldviewHeader));

  // The stored revision is one below the limit: this write reaches 9007199254740991 and the next
  // one is refused. The path "ab" shares a first letter with the renamed folder "a" but is not
  // inside it.
  put("worldviews/.worldview.yaml", R"({"maps":[{"id":"m","path":"a"},{"id":"n","path":"a/x"},{"id":"o","path":"ab"}],"revision":9007199254740990})");
  std::filesystem::create_directories(tmp_ / "worldviews/b/x");
  std::filesystem::create_directories(tmp_ / "worldviews/ab");
  manifest_op("write",
              R"({"section":"worldview","locale":"en","manifest":{"items":[{"kind":"volume","volume":"b","items":[{"kind":"volume","volume":"x","items":[]}]},{"kind":"volume","volume":"ab","items":[]}]},)"
              R"("options":{"worldviewFolderRename":{"fromPath":"a","toPath":"b"}}})");
  json::Value written = index();
  EXPECT_EQ(written.get("revision")->dump(), "9007199254740991");
  std::string paths;
  for (const json::Value& record : *written.get("maps")->as_array()) paths += *record.get("path")->as_string() + ",";
  // The rename goes by whole path segments: a becomes b, a/x becomes b/x, and ab is untouched.
  EXPECT_EQ(paths, "b,b/x,ab,");
  EXPECT_EQ(code_of(nested("manifest", "write", R"({"section":"worldview","locale":"en","manifest":{"items":[]},"options":{}})")),
            "worldview_revision_exhausted");
}

}  // namespace
}  // namespace data

namespace data {
namespace {

TEST_F(Worldview, HealthAuditCountsTheIndexWithoutWriting) {
  // This text is deliberately not canonical, with an extra member and no schemaVersion. A rewrite
  // would change it, so the byte comparison at the end shows that the audit did not store
  // anything.
  const std::string stored = R"({"maps":[],"items":[{"type":"folder","title":"F","items":[{"type":"entry","file":"F/a.md"}]}],"extra":1})";
  put("worldviews/.worldview.yaml", stored);
  const std::string inspect =
      R"({"locale":"en","manuscripts":[],"sectionManifests":["worldview"],"worldviewManifest":true,"plotline":false,"audioManifest":false,"audioIndex":false,"audioBlocks":false,"characterCanvas":false,"sceneCanvas":false,"documentTimes":[],"worldviewMapVisuals":false})";
  json::Value reply = value_of(test::nested("projectHealth", "inspect", inspect));
  // The count is 2 because the folder and the entry inside it each count. Neither exists on disk,
  // so the number comes from the index alone.
  EXPECT_EQ(reply.get("sectionManifests")->get("worldview")->dump(), R"({"ok":true,"value":{"status":"ok","itemCount":2}})");
  EXPECT_EQ(get("worldviews/.worldview.yaml"), stored);
}

}  // namespace
}  // namespace data
