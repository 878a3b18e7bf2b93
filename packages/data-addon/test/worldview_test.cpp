// The worldview config: normal form of map records and placements, the commit with its
// revision, the config read from the index and sidecars, the pins placed for a new entry and
// dropped for deleted ones; then createDocument in the worldview section through execute.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command/execute.h"
#include "json/reader.h"
#include "modules.h"
#include "publication/publication.h"
#include "publication_test_support.h"
#include "session/runtime.h"
#include "test_json.h"
#include "worldview/config.h"
#include "worldview/map_files.h"
#include "worldview/pins.h"

namespace data::worldview {
namespace {

namespace fs = std::filesystem;
using data::testing::get;
using data::testing::put;
using publication::Publication;

json::Value parse(std::string_view text) { return test::parse_json(text); }

// Checks normalize_maps on values in memory. No project is needed, since the function takes the
// array and returns a new value.
TEST(WorldviewMaps, NormalForm) {
  struct Case {
    const char* name;
    const char* maps;
    const char* expected;
  };
  // In the second case c (0.5), b (position 1) and a (5) all want folder P, so they get P, "P 2"
  // and "P 3" in sorted order; a gets there through its title. In the third case coordinates are
  // rounded to four decimals, 0.99996 to 1.0, but the range is checked first: 1.00001 is dropped
  // although it would round to 1.
  const Case cases[] = {
      {"ids are trimmed, the first of two equal ids wins, other members go",
       R"([{"id":" a ","title":" A ","folderPath":"A","extra":1},{"id":"a","title":"B","folderPath":"B"}])",
       R"([{"id":"a","title":"A","folderPath":"A","image":null,"order":0,"pins":[]}])"},
      {"order sorts, missing order is the input position, folder clashes get numbers",
       R"([{"id":"a","title":"P","order":5},{"id":"b","folderPath":"P"},{"id":"c","folderPath":"P","order":0.5}])",
       R"([{"id":"c","title":"","folderPath":"P","image":null,"order":0,"pins":[]},)"
       R"({"id":"b","title":"","folderPath":"P 2","image":null,"order":1,"pins":[]},)"
       R"({"id":"a","title":"P","folderPath":"P 3","image":null,"order":2,"pins":[]}])"},
      {"pins: one per entry in the first place with the later coordinates, bad ones dropped",
       R"([{"id":"m","folderPath":"M","image":"_assets/a.webp","pins":[{"x":0.1,"y":0.2,"entryId":"e"},)"
       R"({"x":1.00001,"y":0,"entryId":"f"},{"x":"0.5","y":0,"entryId":"g"},{"x":0,"y":0,"entryId":""},)"
       R"({"x":0.99996,"y":0.123456,"entryId":"e"},{"x":0,"y":1,"entryId":"h"}]}])",
       R"([{"id":"m","title":"","folderPath":"M","image":"_assets/a.webp","order":0,"pins":[)"
       R"({"x":1.0,"y":0.1235,"entryId":"e"},{"x":0.0,"y":1.0,"entryId":"h"}]}])"},
  };
  // The expected text is parsed and dumped too, so number spelling and spacing cannot cause a
  // mismatch, while member order still counts.
  for (const Case& c : cases) {
    json::Value maps = parse(c.maps);
    EXPECT_EQ(normalize_maps(*maps.as_array()).dump(), parse(c.expected).dump()) << c.name;
  }
  // The third element's folder comes from its position: "Map 3".
  json::Value fallback = parse(R"([{"id":"bad/id"},{"id":"é"},{"id":"c","title":"","folderPath":"/abs"}])");
  // The two refused ids leave one map, yet its number is 3: the position counts the input
  // elements, not the survivors. The empty title and the absolute folderPath give no usable folder
  // name.
  EXPECT_EQ(*normalize_maps(*fallback.as_array()).as_array()->front().get("folderPath"), json::Value("Map 3"));
  // Titles are cut at 80 UTF-16 units without splitting a surrogate pair.
  std::string title(79, 'x');
  // The emoji takes two UTF-16 units, which makes 81 in all. A cut at 80 would keep half of the
  // pair, so the whole character goes and 79 letters remain.
  title += "\xF0\x9F\x98\x80";
  json::Value long_title = json::Value(json::Array{json::Value(json::Object{{"id", "t"}, {"title", title}})});
  EXPECT_EQ(*normalize_maps(*long_title.as_array()).as_array()->front().get("title"), json::Value(std::string(79, 'x')));
}

TEST(WorldviewMaps, RevisionAndCanonicalMaps) {
  struct Case {
    const char* config;
    const char* outcome;  // the new revision or an error code
  };
  // A missing revision counts as 0. Numbers with an integral value pass however they are spelled,
  // so 7.0 gives 8 and -0.0 gives 1. The last two rows separate the errors: 2^53 is out of range
  // and invalid, while 2^53 - 1 is valid but cannot be raised.
  const Case revisions[] = {
      {R"({})", "1"},
      {R"({"revision":7.0})", "8"},
      {R"({"revision":-0.0})", "1"},
      {R"({"revision":-1})", "invalid_worldview_revision"},
      {R"({"revision":2.5})", "invalid_worldview_revision"},
      {R"({"revision":"3"})", "invalid_worldview_revision"},
      {R"({"revision":9007199254740992})", "invalid_worldview_revision"},
      {R"({"revision":9007199254740991})", "worldview_revision_exhausted"},
  };
  for (const Case& c : revisions) {
    json::Value config = parse(c.config);
    // read_revision changes the object it is given: on success the raised revision and a new
    // updatedAt are already in config.
    auto raised = read_revision(*config.as_object());
    EXPECT_EQ(raised ? config.get("revision")->dump() : raised.error().error_code, c.outcome) << c.config;
    if (raised) {
      EXPECT_TRUE(config.get("updatedAt")->is_integer());
    }
  }
  // The check is about shape and not about being the output of normalize_maps: an order of 0.5
  // passes here, though normalizing would renumber it to 0. Each refused row with a map in it has
  // one wrong member, such as a space in the id, a missing title or an x of 2.
  const Case canonical[] = {
      {R"({"maps":[]})", "true"},
      {R"({"maps":[{"id":"a","title":"","folderPath":"A","image":null,"order":0.5,"pins":[{"x":0,"y":1,"entryId":"e"}]}]})",
       "true"},
      {R"({"maps":{}})", "false"},
      {R"({"maps":[{"id":" a","title":"","folderPath":"A","image":null,"order":0,"pins":[]}]})", "false"},
      {R"({"maps":[{"id":"a","folderPath":"A","image":null,"order":0,"pins":[]}]})", "false"},
      {R"({"maps":[{"id":"a","title":"","folderPath":"/A","image":null,"order":0,"pins":[]}]})", "false"},
      {R"({"maps":[{"id":"a","title":"","folderPath":"A","image":3,"order":0,"pins":[]}]})", "false"},
      {R"({"maps":[{"id":"a","title":"","folderPath":"A","image":null,"order":0,"pins":[{"x":2,"y":0,"entryId":"e"}]}]})",
       "false"},
  };
  for (const Case& c : canonical)
    EXPECT_EQ(maps_are_canonical(parse(c.config)) ? "true" : "false", std::string(c.outcome)) << c.config;
}

// A temporary project with helpers that write the index, map manifests and sidecars by hand.
// Functions under test get the canonical root, while the helpers read and write below
// project.root, the same directory.
class WorldviewFiles : public ::testing::Test {
 protected:
  data::testing::TempProject project;
  std::string root;

  // Resolves symbolic links in the temporary path, so the functions under test get one fixed
  // spelling of the project root.
  void SetUp() override { root = fs::canonical(project.root).string(); }
  void write(const std::string& rel, const std::string& text) { put(project.root / rel, text); }
  // A missing file reads as "<missing>", so a failed comparison names the cause without ending the
  // test program.
  std::string read(const std::string& rel) { return get(project.root / rel).value_or("<missing>"); }

  // An index with the given maps (JSON array of {"id","title","path","order"}) and revision,
  // each map folder with a manifest, and the sidecars given as (folder, JSON text).
  void index(const std::string& maps, const std::string& revision = "4") {
    // The revision is pasted in as raw text, which lets a test store numbers at the very limit.
    // The file has no "#" header, so a header found later shows that the code rewrote it.
    write("worldviews/.worldview.yaml", R"({"schemaVersion":2,"kind":"worldview-index","revision":)" + revision +
                                            R"(,"activeMapId":"","hiddenAssets":[],"maps":)" + maps +
                                            R"(,"updatedAt":0})");
    // Each listed map gets an empty manifest, and writing it creates the map's folder. Sidecars
    // are not made here, so a test without a call to sidecar starts with none.
    const json::Value list = parse(maps);
    for (const json::Value& map : *list.as_array())
      write("worldviews/" + *map.get("path")->as_string() + "/.map.yaml",
            R"({"schemaVersion":1,"kind":"worldview-map","items":[],"updatedAt":0})");
  }
  // The id is given apart from the folder because the index ties the two together; the placements
  // are an object keyed by entry id.
  void sidecar(const std::string& folder, const std::string& id, const std::string& placements) {
    write("worldviews/" + folder + "/.map.json", R"({"schemaVersion":1,"kind":"worldview-map-visual","mapId":")" + id +
                                                    R"(","image":{"assetPath":null},"placements":)" + placements +
                                                    R"(,"updatedAt":0})");
  }
  json::Value config() {
    // Strict mode makes a damaged sidecar an error here. The failure is recorded without stopping
    // the test, and the caller gets a null value.
    auto read = read_map_index(root, ReadMode::Strict);
    EXPECT_TRUE(read) << read.error().error_code;
    return read ? *read : json::Value();
  }
  // Runs `work` in a publication committed on success and aborted on failure.
  template <class Work>
  auto staged(Work&& work) {
    // The publication lives for just this call. The work's own result is returned after the commit
    // or abort, so a test can look at its error and then at the files as the finished publication
    // left them.
    Publication pub = *Publication::open(root);
    auto out = work(pub);
    if (out) EXPECT_TRUE(Publication::commit_without_database(std::move(pub)));
    else EXPECT_TRUE(Publication::abort(std::move(pub)));
    return out;
  }
};

TEST_F(WorldviewFiles, CommitRaisesTheRevisionOnceAndWritesOnlyAChange) {
  index(R"([{"id":"north","title":"North","path":"North","order":0}])");
  const json::Value current = config();
  // The stored activeMapId is empty, yet the config answers "north": the read already falls back
  // to the first map.
  EXPECT_EQ(*current.get("revision"), json::Value(4));
  EXPECT_EQ(*current.get("activeMapId"), json::Value("north"));
  struct Case {
    const char* name;
    std::string revision;
    std::function<void(json::Value&)> change;
    std::string outcome;  // "unchanged", "written" or an error code
  };
  // Edits the config in place. The pin goes into the map's pins array, which the commit must turn
  // into a placement in the sidecar.
  auto add_pin = [](json::Value& c) {
    (*(*c.as_object())["maps"].as_array()->front().as_object())["pins"].as_array()->push_back(
        parse(R"({"x":0.5,"y":0.25,"entryId":"e1"})"));
  };
  // The first three cases differ from the current config in nothing that counts once normalized,
  // so they must not cause a write. The others either add a real change or must be refused.
  const Case cases[] = {
      {"an equal config writes nothing", "4", [](json::Value&) {}, "unchanged"},
      {"a revision the caller set is ignored", "4", [](json::Value& c) { (*c.as_object())["revision"] = json::Value(99); },
       "unchanged"},
      {"an active map that is gone falls back to the first map", "4",
       [](json::Value& c) { (*c.as_object())["activeMapId"] = json::Value("gone"); }, "unchanged"},
      {"a pin is written with the revision raised", "4", add_pin, "written"},
      {"maps that are not an array", "4", [](json::Value& c) { (*c.as_object())["maps"] = json::Value(3); },
       "invalid_worldview_config"},
      {"a revision at its limit", "9007199254740991", add_pin, "worldview_revision_exhausted"},
      {"a fractional revision", "2.5", add_pin, "invalid_worldview_revision"},
      {"a negative revision", "-1", add_pin, "invalid_worldview_revision"},
  };
  for (const Case& c : cases) {
    // The case's revision goes into the current config passed to the commit and not into the file.
    // next starts as a copy of it, so the case's change is the only difference between the two.
    json::Value now = current;
    (*now.as_object())["revision"] = parse(c.revision);
    // Taken anew for each case, because the case that writes changes the file and the refusals
    // after it must be compared with that newer text.
    const std::string before = read("worldviews/.worldview.yaml");
    json::Value next = now;
    c.change(next);
    auto committed = staged([&](Publication& pub) { return commit_config(root, now, next, pub); });
    if (c.outcome == "unchanged" || c.outcome == "written") {
      ASSERT_TRUE(committed) << c.name << ": " << committed.error().error_code;
      // This also covers the case that asked for "gone": the answer names the map the commit fell
      // back to.
      EXPECT_EQ(*committed->get("activeMapId"), json::Value("north")) << c.name;
    } else {
      ASSERT_FALSE(committed) << c.name;
      EXPECT_EQ(committed.error().error_code, c.outcome) << c.name;
    }
    // Refused and unchanged commits share this check: both must leave the index byte for byte as
    // it was.
    if (c.outcome != "written") {
      EXPECT_EQ(read("worldviews/.worldview.yaml"), before) << c.name;
      continue;
    }
    // The index and the sidecar both change in this commit, but the revision goes from 4 to 5, one
    // step for the whole write.
    EXPECT_EQ(*committed->get("revision"), json::Value(5)) << c.name;
    json::Value reread = config();
    EXPECT_EQ(*reread.get("revision"), json::Value(5));
    EXPECT_EQ(reread.get("maps")->as_array()->front().get("pins")->dump(), R"([{"x":0.5,"y":0.25,"entryId":"e1"}])");
    // The hand-written index had no header, so the leading "# " shows that the writer produced
    // this file.
    EXPECT_EQ(read("worldviews/.worldview.yaml").substr(0, 2), "# ");
    json::Value side = parse(read("worldviews/North/.map.json"));
    // The config holds pins as a list with an entryId each; the sidecar holds them as an object
    // under that id. The sidecar did not exist before this commit.
    EXPECT_EQ(side.get("placements")->dump(), R"({"e1":{"x":0.5,"y":0.25}})");
    EXPECT_EQ(*side.get("mapId"), json::Value("north"));
  }
}

TEST_F(WorldviewFiles, ConfigReadFromIndexAndSidecars) {
  // No index: the default config.
  EXPECT_EQ(config().dump(), default_config().dump());
  // Map b has order 0 and is listed second, so in the config it comes first. The checks below that
  // use front() look at b.
  index(R"([{"id":"a","title":"A","path":"A","order":1},{"id":"b","title":"B","path":"B","order":0}])");
  // A sidecar in another map's name with a bad placement and an image whose file is not there:
  // read in its normal form (the valid asset path kept, no file looked at), and left as it is
  // on disk by the read.
  const std::string hand = "\xEF\xBB\xBF" R"({"mapId":"b","image":{"assetPath":"_assets/gone.webp"},)"
                           R"("placements":{"e":{"x":0.123456,"y":1},"":{"x":0,"y":0},"f":{"x":1.2,"y":0}},"updatedAt":-5})";
  // The text starts with a UTF-8 byte order mark, which the read must accept. Its mapId names b
  // although the file lies in folder A.
  write("worldviews/A/.map.json", hand);
  json::Value read_back = config();
  // The placements reach map a because the folder decides, not the mapId in the file. The empty
  // entry id and the x of 1.2 are dropped, and 0.123456 is rounded to 0.1235.
  EXPECT_EQ(read_back.get("maps")->dump(),
            R"([{"id":"b","title":"B","folderPath":"B","image":null,"order":0,"pins":[]},)"
            R"({"id":"a","title":"A","folderPath":"A","image":"_assets/gone.webp","order":1,"pins":[{"x":0.1235,"y":1.0,"entryId":"e"}]}])");
  EXPECT_EQ(read("worldviews/A/.map.json"), hand);
  // The writers' sidecar pass puts it into normal form on disk, the dropped placement's bytes
  // kept aside first.
  ASSERT_TRUE(normalize_map_sidecars(root));
  EXPECT_TRUE(fs::exists(project.root / ".fablewick-recovery/worldview-map-sidecars/sidecar-quarantine-audit.jsonl"));
  json::Value side = parse(read("worldviews/A/.map.json"));
  // The id is corrected from the index, which ties folder A to map a.
  EXPECT_EQ(*side.get("mapId"), json::Value("a"));
  EXPECT_EQ(side.get("placements")->dump(), R"({"e":{"x":0.1235,"y":1.0}})");
  // Broken JSON is kept on disk for repair: tolerant reads the default, strict refuses.
  write("worldviews/B/.map.json", "{not json");
  auto tolerant = read_map_index(root, ReadMode::Tolerant);
  ASSERT_TRUE(tolerant);
  // The front map is b, whose sidecar is the broken one: tolerant mode shows it without pins
  // instead of failing the whole config.
  EXPECT_EQ(tolerant->get("maps")->as_array()->front().get("pins")->dump(), "[]");
  auto strict = read_map_index(root, ReadMode::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().error_code, "project_file_damaged");
  // Checked after both reads, so neither mode may replace the broken text with a default.
  EXPECT_EQ(read("worldviews/B/.map.json"), "{not json");
  // An unreadable index.
  write("worldviews/.worldview.yaml", "maps: [\x01");
  // Tolerance covers sidecars only. Without a readable index there is no list of maps to answer
  // with, so this mode fails as well.
  auto damaged = read_map_index(root, ReadMode::Tolerant);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().error_code, "manifest_damaged");
}

TEST_F(WorldviewFiles, SidecarsAreBroughtIntoNormalForm) {
  struct Case {
    std::string stored;
    std::string image;       // the normal form's image.assetPath
    std::string updated_at;  // and its updatedAt
  };
  // An image path is kept if it lies under _assets, has no empty or ".." segment and ends in .webp
  // in any letter case; otherwise it becomes null. A time that is fractional, negative, a string
  // or above 2^53 - 1 becomes 0. A stored null or array is replaced by the default.
  const Case cases[] = {
      {"null", "null", "0"},
      {"[1,2]", "null", "0"},
      {R"({"image":{"assetPath":"_assets/Map.WEBP"},"updatedAt":12})", R"("_assets/Map.WEBP")", "12"},
      {R"({"image":{"assetPath":"_assets/sub/a.webp"},"updatedAt":1.5})", R"("_assets/sub/a.webp")", "0"},
      {R"({"image":{"assetPath":"_assets/../a.webp"},"updatedAt":-5})", "null", "0"},
      {R"({"image":{"assetPath":"_assets//a.webp"},"updatedAt":"7"})", "null", "0"},
      {R"({"image":{"assetPath":"other/a.webp"},"updatedAt":9007199254740992})", "null", "0"},
      {R"({"image":{"assetPath":"_assets/a.png"}})", "null", "0"},
  };
  for (const Case& c : cases) {
    write("worldviews/M/.map.json", c.stored);
    // The folder and the id come straight from the arguments, and no index exists in this test.
    // None of the stored texts has a mapId, so the "m" found afterwards is the argument.
    ASSERT_TRUE(normalize_map_visual(root, "M", "m")) << c.stored;
    json::Value side = parse(read("worldviews/M/.map.json"));
    EXPECT_EQ(*side.get("mapId"), json::Value("m")) << c.stored;
    EXPECT_EQ(side.get("image")->get("assetPath")->dump(), c.image) << c.stored;
    EXPECT_EQ(side.get("updatedAt")->dump(), c.updated_at) << c.stored;
  }
  // A sidecar in normal form is left alone even when its layout differs.
  const std::string compact = default_map_visual("m").dump();
  write("worldviews/M/.map.json", compact);
  ASSERT_TRUE(normalize_map_visual(root, "M", "m"));
  EXPECT_EQ(read("worldviews/M/.map.json"), compact);
  // A missing sidecar stays missing.
  ASSERT_TRUE(normalize_map_visual(root, "Nowhere", "n"));
  // The folder is not created either, so a pass over a map without a sidecar leaves no trace.
  EXPECT_FALSE(fs::exists(project.root / "worldviews/Nowhere"));
}

TEST_F(WorldviewFiles, AConfigWriteKeepsTheIndexItems) {
  // The items list and createdAt are what this test is about. The config's map records have no
  // createdAt, so a config write has to carry it over from the stored index.
  write("worldviews/.worldview.yaml",
        R"({"schemaVersion":2,"kind":"worldview-index","revision":1,"activeMapId":"a","hiddenAssets":["_assets/x.webp"],)"
        R"("maps":[{"id":"a","title":"A","path":"A","order":0,"createdAt":11}],"updatedAt":0,)"
        R"("items":[{"type":"entry","file":"lore.md","order":0}]})");
  write("worldviews/A/.map.yaml", R"({"schemaVersion":1,"kind":"worldview-map","items":[],"updatedAt":0})");
  const json::Value current = config();
  // Only the title changes. The map stays in folder A, which shows that a new title does not move
  // the folder.
  json::Value next = current;
  (*(*next.as_object())["maps"].as_array()->front().as_object())["title"] = json::Value("Atlas");
  ASSERT_TRUE(staged([&](Publication& pub) { return commit_config(root, current, next, pub); }));
  std::string text = read("worldviews/.worldview.yaml");
  ASSERT_TRUE(text.starts_with("# "));
  // Skips the header by finding the first line that starts with a brace; the rest is plain JSON.
  json::Value index = parse(text.substr(text.find("\n{") + 1));
  EXPECT_EQ(index.get("items")->dump(), R"([{"type":"entry","file":"lore.md","order":0}])");
  EXPECT_EQ(index.get("hiddenAssets")->dump(), R"(["_assets/x.webp"])");
  const json::Value& map = index.get("maps")->as_array()->front();
  EXPECT_EQ(*map.get("title"), json::Value("Atlas"));
  // createdAt is matched to the map although its title changed in the same write.
  EXPECT_EQ(*map.get("createdAt"), json::Value(11));
  EXPECT_EQ(*index.get("revision"), json::Value(2));
}

TEST_F(WorldviewFiles, CollectPinsReplacesTheEntrysPinAndKeepsOthers) {
  // Entry e1 is pinned on both maps, so the test can tell replacing a pin within one map from
  // removing it everywhere.
  index(R"([{"id":"a","title":"A","path":"A","order":0},{"id":"b","title":"B","path":"B","order":1}])");
  sidecar("A", "a", R"({"e1":{"x":0.1,"y":0.1},"e2":{"x":0.2,"y":0.2}})");
  sidecar("B", "b", R"({"e1":{"x":0.3,"y":0.3}})");
  auto committed = staged([&](Publication& pub) {
    return collect_pins(root, "a", "e1", parse(R"({"mapId":"a","x":0.9,"y":0.8})"), pub);
  });
  ASSERT_TRUE(committed) << committed.error().error_code;
  EXPECT_EQ(*committed->get("revision"), json::Value(5));
  // The new pin is appended after the old one is taken out, so e1 moves behind e2.
  EXPECT_EQ(parse(read("worldviews/A/.map.json")).get("placements")->dump(),
            R"({"e2":{"x":0.2,"y":0.2},"e1":{"x":0.9,"y":0.8}})");
  // Map b keeps its own pin of e1: a pin is replaced per map.
  EXPECT_EQ(parse(read("worldviews/B/.map.json")).get("placements")->dump(), R"({"e1":{"x":0.3,"y":0.3}})");
  // A map that does not exist: the config as it is, nothing written.
  const std::string before = read("worldviews/.worldview.yaml");
  // An unknown map id is a success and not an error, so staged commits this publication, and the
  // index must still be unchanged.
  auto missing = staged([&](Publication& pub) { return collect_pins(root, "zz", "e1", parse(R"({"x":0,"y":0})"), pub); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(read("worldviews/.worldview.yaml"), before);
}

TEST_F(WorldviewFiles, PurgeDropsEveryPinOfTheEntriesInOneWrite) {
  index(R"([{"id":"a","title":"A","path":"A","order":0},{"id":"b","title":"B","path":"B","order":1}])");
  sidecar("A", "a", R"({"gone":{"x":0.1,"y":0.1},"kept":{"x":0.2,"y":0.2}})");
  sidecar("B", "b", R"({"gone":{"x":0.3,"y":0.3}})");
  // Entries pinned nowhere, or no entries at all: nothing written (once the section check has
  // put the hand-written index into its canonical form).
  ASSERT_TRUE(normalize_map_sidecars(root));
  // Covers an empty id list and an id that no sidecar contains. Both take the successful path
  // through staged, so the commit itself must not touch the files either.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"other"}}) {
    const std::string index_before = read("worldviews/.worldview.yaml"), a_before = read("worldviews/A/.map.json");
    ASSERT_TRUE(staged([&](Publication& pub) { return purge_entry_pins(root, ids, pub); }));
    EXPECT_EQ(read("worldviews/.worldview.yaml"), index_before);
    EXPECT_EQ(read("worldviews/A/.map.json"), a_before);
  }
  // "other" is pinned nowhere and must not disturb the removal of "gone", which is pinned on both
  // maps.
  ASSERT_TRUE(staged([&](Publication& pub) { return purge_entry_pins(root, {"gone", "other"}, pub); }));
  json::Value after = config();
  // Two sidecars lose a pin, but both belong to one config write, so the revision is raised once.
  EXPECT_EQ(*after.get("revision"), json::Value(5));
  EXPECT_EQ(parse(read("worldviews/A/.map.json")).get("placements")->dump(), R"({"kept":{"x":0.2,"y":0.2}})");
  // A map that loses its last pin keeps its sidecar with empty placements.
  EXPECT_EQ(parse(read("worldviews/B/.map.json")).get("placements")->dump(), "{}");
  // A damaged sidecar refuses the purge rather than be overwritten.
  write("worldviews/B/.map.json", "{broken");
  // "kept" is pinned on map a alone, yet the damaged sidecar of map b stops the purge: it needs a
  // strict read of all maps before it writes.
  auto refused = staged([&](Publication& pub) { return purge_entry_pins(root, {"kept"}, pub); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code, "project_file_damaged");
  EXPECT_EQ(read("worldviews/B/.map.json"), "{broken");
}


// Runs whole commands as JSON text through execute_with_retry, on a project with two maps, one
// existing pin and one folder outside the maps.
class WorldviewCreate : public WorldviewFiles {
 protected:
  // One session serves all commands of a test, so the create, delete, save and rename steps run
  // one after another on the same state.
  SessionState session{std::make_shared<Runtime>(1)};

  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base has to be called here, or root
    // would stay empty.
    WorldviewFiles::SetUp();
    install_modules();
    // The project has to be opened, and its database created, before any source command. The
    // assertion stops the setup there, since every later step depends on it.
    ASSERT_EQ(run_raw(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
    index(R"([{"id":"north","title":"North","path":"North","order":0},{"id":"south","title":"South","path":"South","order":1}])");
    sidecar("North", "north", R"({"old":{"x":0.1,"y":0.1}})");
    // Cities lies inside the folder of the map north, and Other lies in no map. The tests use the
    // pair to see when a requested folder is kept and when it is replaced.
    fs::create_directories(project.root / "worldviews/North/Cities");
    fs::create_directories(project.root / "worldviews/Other");
  }
  std::string run_raw(const std::string& command) {
    // The path is dumped as a JSON value, so backslashes and quotes in it are escaped before it is
    // joined into the command.
    std::string scope =
        R"({"kind":"project","databasePath":)" + json::Value((project.root / "project.sqlite").string()).dump() + "}";
    return execute_with_retry(session, R"({"scope":)" + scope + R"(,"command":)" + command + "}", std::nullopt);
  }
  // The reply's value, or "error:" and the code.
  json::Value create(const std::string& extra) {
    // extra is pasted in after the palette, inside the same object, so it must be empty or begin
    // with a comma.
    std::string reply = run_raw(
        R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"createDocument","input":)"
        R"({"section":"worldview","defaultTitle":"Entry","locale":"en","palette":["#123456"])" +
        extra + "}}}}");
    auto value = json::parse(reply);
    if (!value) return json::Value("unparsed:" + reply);
    // A refusal comes back as a plain string such as "error:not_found", which a test can compare
    // in one step. Calling get for a member such as "chapter" then tells the two outcomes apart.
    if (value->get("ok") && *value->get("ok") == json::Value(true)) return *value->get("value");
    const json::Value* code = value->get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply));
  }
  size_t documents() {
    size_t n = 0;
    // Looks at every depth below worldviews, so a document left in a wrong folder by a refused
    // creation is counted too.
    for (const auto& e : fs::recursive_directory_iterator(project.root / "worldviews"))
      if (e.path().extension() == ".md") ++n;
    return n;
  }
};

TEST_F(WorldviewCreate, AnEntryGoesIntoItsMapsFolderAndItsPinOnTheMap) {
  // North/Cities lies inside the pinned map's folder, so the requested folder is kept and not
  // replaced by North.
  json::Value pinned =
      create(R"(,"title":"Harbour","folderPath":"North/Cities","initial":{"pin":{"mapId":"north","x":0.25,"y":0.5}})");
  ASSERT_TRUE(pinned.get("chapter")) << pinned.dump();
  EXPECT_EQ(*pinned.get("relativePath"), json::Value("worldviews/North/Cities/Harbour.md"));
  // The id is made during the creation, so the expected pins and placements below have to be built
  // from the reply.
  const std::string id = *pinned.get("chapter")->get("id")->as_string();
  const json::Value* config = pinned.get("worldviewConfig");
  ASSERT_TRUE(config) << pinned.dump();
  EXPECT_EQ(config->get("maps")->as_array()->front().get("pins")->dump(),
            R"([{"x":0.1,"y":0.1,"entryId":"old"},{"x":0.25,"y":0.5,"entryId":")" + id + R"("}])");
  EXPECT_EQ(parse(read("worldviews/North/.map.json")).get("placements")->dump(),
            R"({"old":{"x":0.1,"y":0.1},")" + id + R"(":{"x":0.25,"y":0.5}})");
  // The placement's manifest write and the pin's config write raise the revision once each.
  EXPECT_EQ(*config->get("revision"), json::Value(6));
  // Reads the files again: the revision in the reply must be the one on disk, 4 + 2 = 6.
  EXPECT_EQ(*this->config().get("revision"), json::Value(6));
  // The entry lies in the subfolder Cities, but it is the manifest of its map folder North that
  // lists it.
  const std::string manifest = read("worldviews/North/.map.yaml");
  EXPECT_NE(manifest.find("Harbour.md"), std::string::npos) << manifest;
  // The palette sent by create has a single colour, so the chosen colour is known.
  EXPECT_EQ(*pinned.get("chapter")->get("color"), json::Value("#123456"));

  // A map named by the meta alone: a folder outside the map is replaced by the map's folder,
  // and there is no pin to answer.
  json::Value moved = create(R"(,"title":"Glacier","folderPath":"Other","initial":{"meta":{"mapId":"south"}})");
  ASSERT_TRUE(moved.get("chapter")) << moved.dump();
  EXPECT_EQ(*moved.get("relativePath"), json::Value("worldviews/South/Glacier.md"));
  EXPECT_FALSE(moved.get("worldviewConfig"));
  // Without a map in the request the same folder Other is accepted as it is.
  json::Value plain = create(R"(,"title":"Loose","folderPath":"Other")");
  EXPECT_EQ(*plain.get("relativePath"), json::Value("worldviews/Other/Loose.md")) << plain.dump();
}

TEST_F(WorldviewCreate, ADeletedEntryTakesItsPinOffTheMap) {
  // No folder is given, so the pin's map decides and the document lands directly in North, the
  // path removed further down.
  json::Value pinned = create(R"(,"title":"Harbour","initial":{"pin":{"mapId":"north","x":0.25,"y":0.5}})");
  ASSERT_TRUE(pinned.get("chapter")) << pinned.dump();
  const std::string id = *pinned.get("chapter")->get("id")->as_string();
  // Sends one step of the deletion and returns its value. A failure is recorded with the whole
  // reply, and a null value is returned if there is none.
  auto delete_step = [&](std::string_view step, const std::string& input) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":"documentDelete","input":{"operation":")" +
                                std::string(step) + R"(","input":)" + input + "}}}");
    auto value = json::parse(reply);
    EXPECT_TRUE(value && value->get("ok") && *value->get("ok") == json::Value(true)) << reply;
    return value && value->get("value") ? *value->get("value") : json::Value();
  };
  // The deletion has two steps. prepare returns a plan, the caller removes the file itself, and
  // finish takes the same plan back unchanged to settle the pins and manifests.
  json::Value plan = delete_step(
      "prepare", R"({"scope":{"kind":"documents","section":"worldview","documentIds":[")" + id + R"("]},"locale":"en"})");
  fs::remove(project.root / "worldviews/North/Harbour.md");
  json::Value done = delete_step("finish", R"({"plan":)" + plan.dump() + R"(,"locale":"en"})");
  // If the list is missing, the whole reply is compared instead, so the failure message shows what
  // came back.
  EXPECT_EQ(done.get("deletedDocIds") ? done.get("deletedDocIds")->dump() : done.dump(), R"([")" + id + R"("])");
  // The other entry's pin stays; the deleted entry's goes in the deletion's own publication.
  EXPECT_EQ(parse(read("worldviews/North/.map.json")).get("placements")->dump(), R"({"old":{"x":0.1,"y":0.1}})");
  // The section's reconcile in the same publication drops the entry from its map manifest:
  // the pin's write and that manifest write raise the revision once each.
  EXPECT_EQ(read("worldviews/North/.map.yaml").find("Harbour.md"), std::string::npos);
  // The sum from the start: 4 in the index, 2 for the creation with a pin, 2 for the deletion,
  // which makes 8.
  EXPECT_EQ(*config().get("revision"), json::Value(8));
}

TEST_F(WorldviewCreate, RefusalsWriteNothing) {
  struct Case {
    const char* initial;
    const char* code;
  };
  // A pin needs its own mapId, which is not filled in from the meta, and the two must agree if
  // both are given. Both coordinates must be numbers from 0 to 1. An unknown map is refused in the
  // meta as well as in the pin.
  const Case cases[] = {
      {R"({"pin":{"x":0.5,"y":0.5}})", "not_found"},
      {R"({"meta":{"mapId":"north"},"pin":{"mapId":"south","x":0.5,"y":0.5}})", "not_found"},
      {R"({"meta":{"mapId":"north"},"pin":{"x":0.5,"y":0.5}})", "not_found"},
      {R"({"pin":{"mapId":"north","x":1.5,"y":0.5}})", "not_found"},
      {R"({"pin":{"mapId":"north","x":"0.5","y":0.5}})", "not_found"},
      {R"({"pin":{"mapId":"north","x":0.5}})", "not_found"},
      {R"({"pin":{"mapId":"nowhere","x":0.5,"y":0.5}})", "not_found"},
      {R"({"meta":{"mapId":"nowhere"}})", "not_found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(create(std::string(R"(,"title":"T","initial":)") + c.initial), json::Value(std::string("error:") + c.code))
        << c.initial;
  // The revision must leave room for the placement's write, and for the pin's write when
  // there is one.
  const std::string maps = R"([{"id":"north","title":"North","path":"North","order":0}])";
  // From 9007199254740990 one raise is possible, but a creation with a pin needs two. It must be
  // refused up front, not after the first write.
  index(maps, "9007199254740990");
  EXPECT_EQ(create(R"(,"title":"T","initial":{"pin":{"mapId":"north","x":0.5,"y":0.5}})"),
            json::Value("error:worldview_revision_exhausted"));
  // At the limit itself even a creation without a pin is refused, since listing the entry in a
  // manifest needs one raise.
  index(maps, "9007199254740991");
  EXPECT_EQ(create(R"(,"title":"T")"), json::Value("error:worldview_revision_exhausted"));
  write("worldviews/.worldview.yaml", "maps: [\x01");
  EXPECT_EQ(create(R"(,"title":"T")"), json::Value("error:manifest_damaged"));
  // Counted once after all the refusals, so a document left behind by any of them fails here.
  EXPECT_EQ(documents(), 0u);
  // The sidecar still dates from SetUp, because the index helper called above rewrites the index
  // and the map manifests but no sidecars.
  EXPECT_EQ(parse(read("worldviews/North/.map.json")).get("placements")->dump(), R"({"old":{"x":0.1,"y":0.1}})");
}


TEST_F(WorldviewCreate, ATitleRenameKeepsTheEntryInItsMapManifestPlace) {
  // Alpha is created first and so stands before Beta. The new title Zeta sorts after Beta, so
  // neither sorting by name nor appending at the end could pass the final check.
  json::Value alpha = create(R"(,"title":"Alpha","initial":{"meta":{"mapId":"north"}})");
  ASSERT_TRUE(create(R"(,"title":"Beta","initial":{"meta":{"mapId":"north"}})").get("chapter"));
  ASSERT_TRUE(alpha.get("chapter")) << alpha.dump();
  const std::string id = *alpha.get("chapter")->get("id")->as_string();
  std::string reply = run_raw(
      R"({"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":)"
      R"({"section":"worldview","documentId":")" + id +
      R"(","content":{"kind":"markdown","title":"Zeta"},"locale":"en"}}}})");
  // The title change also renames the file. This has to hold before the manifest is searched for
  // the new name.
  ASSERT_NE(reply.find("worldviews/North/Zeta.md"), std::string::npos) << reply;
  const std::string manifest = read("worldviews/North/.map.yaml");
  ASSERT_NE(manifest.find("Zeta.md"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("Alpha.md"), std::string::npos) << manifest;
  // Compares positions in the manifest text: the renamed entry must still stand before Beta.
  EXPECT_LT(manifest.find("Zeta.md"), manifest.find("Beta.md")) << manifest;
}

// Adds folder renaming and a direct look into the cache table, to check that files, manifests and
// cache agree after a move.
class WorldviewRename : public WorldviewCreate {
 protected:
  // Only the last path segment is replaced, so the folder keeps its parent. The answer follows the
  // convention of create, with failures as "error:" strings.
  json::Value rename(const std::string& from, const std::string& to) {
    std::string reply = run_raw(
        R"({"operation":"source","action":{"operation":"documentStructure","input":{"operation":"renameFolder","input":)"
        R"({"section":"worldview","folderPath":")" + from + R"(","newLastSegment":")" + to +
        R"(","reserved":[],"locale":"en"}}}})");
    auto value = json::parse(reply);
    if (!value) return json::Value("unparsed:" + reply);
    if (value->get("ok") && *value->get("ok") == json::Value(true)) return *value->get("value");
    const json::Value* code = value->get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply));
  }
  std::string cached_file(const std::string& id) {
    sqlite3* db = nullptr;
    sqlite3_open((project.root / "project.sqlite").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, "SELECT filename FROM worldview_cache WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // The column text belongs to the statement, so it is copied into out before the statement is
      // finalized.
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // Finalizing comes first, because sqlite3_close refuses to close a connection with an open
    // statement. A null statement is accepted here.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(WorldviewRename, TheMapDocumentFollowsItsFolder) {
  // The title equals the folder name, which gives North/North.md. This document must be renamed
  // together with its folder, unlike Harbour, which only moves.
  json::Value map_doc = create(R"(,"title":"North","defaultBody":"Cold.","initial":{"meta":{"mapId":"north"}})");
  json::Value entry = create(R"(,"title":"Harbour","folderPath":"North/Cities","initial":{"pin":{"mapId":"north","x":0.5,"y":0.5}})");
  ASSERT_EQ(*map_doc.get("relativePath"), json::Value("worldviews/North/North.md")) << map_doc.dump();
  ASSERT_TRUE(entry.get("chapter")) << entry.dump();
  const std::string map_id = *map_doc.get("chapter")->get("id")->as_string();
  const std::string entry_id = *entry.get("chapter")->get("id")->as_string();
  // A key the writer added by hand survives the rewrite of the map document.
  {
    std::string original = read("worldviews/North/North.md");
    // The search starts at 3 to pass the opening "---", so it finds the closing one. Inserting at
    // end + 1 puts the new key on a line of its own just before it.
    size_t end = original.find("\n---", 3);
    ASSERT_NE(end, std::string::npos) << original;
    std::ofstream(project.root / "worldviews/North/North.md", std::ios::binary | std::ios::trunc)
        << original.insert(end + 1, "climate: cold\n");
  }

  json::Value renamed = rename("North", "Boreal");
  // The command's value carries its own ok member, apart from the ok of the reply that rename has
  // already unwrapped.
  ASSERT_TRUE(renamed.get("ok")) << renamed.dump();
  EXPECT_EQ(*renamed.get("name"), json::Value("Boreal"));
  EXPECT_FALSE(fs::exists(project.root / "worldviews/North"));
  const std::string text = read("worldviews/Boreal/Boreal.md");
  EXPECT_NE(text.find("id: " + map_id), std::string::npos) << text;
  // The heading follows the new name, while the body below it stays.
  EXPECT_NE(text.find("# Boreal\n\nCold."), std::string::npos) << text;
  EXPECT_NE(text.find("\nclimate: cold\n---"), std::string::npos) << text;
  EXPECT_EQ(cached_file(map_id), "worldviews/Boreal/Boreal.md");
  // The cached path of an entry deeper in the folder has to change as well, although its own file
  // name stays the same.
  EXPECT_EQ(cached_file(entry_id), "worldviews/Boreal/Cities/Harbour.md");
  EXPECT_NE(read("worldviews/Boreal/.map.yaml").find("Boreal.md"), std::string::npos);
  // The map keeps its id and its pins under the new folder.
  json::Value after = config();
  const json::Value& north = after.get("maps")->as_array()->front();
  EXPECT_EQ(*north.get("id"), json::Value("north"));
  EXPECT_EQ(*north.get("folderPath"), json::Value("Boreal"));
  // The two are the pin "old" from SetUp and the one created with Harbour.
  EXPECT_EQ(north.get("pins")->as_array()->size(), 2u);
}

TEST_F(WorldviewRename, ANameTakenInTheFolderRefusesTheMoveBeforeAnyChange) {
  ASSERT_TRUE(create(R"(,"title":"North","initial":{"meta":{"mapId":"north"}})").get("chapter"));
  // Boreal.md now lies in North. Renaming the folder to Boreal would turn North.md into Boreal.md
  // as well, and that name is taken.
  ASSERT_TRUE(create(R"(,"title":"Boreal","initial":{"meta":{"mapId":"north"}})").get("chapter"));
  json::Value refused = rename("North", "Boreal");
  // The refusal is a normal value with ok false, not a failed command, so it arrives here without
  // the "error:" prefix.
  EXPECT_EQ(refused.dump(), R"({"ok":false,"errorCode":"exists"})");
  EXPECT_TRUE(fs::exists(project.root / "worldviews/North/North.md"));
  // The target folder must not exist even in part: the clash is found before the folder is moved.
  EXPECT_FALSE(fs::exists(project.root / "worldviews/Boreal"));
}

}  // namespace
}  // namespace data::worldview
