// The worldview action through execute on a fresh project: its input decoders, reading (which
// writes nothing), the map records' normalisation, every map mutation, the agent's guarded
// service pair, the section reset, sidecar recreation, quarantine listing and image assets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "file_mutation_project.h"
#include "json/reader.h"
#include "publication_test_support.h"
#include "routing/source_rules.h"
#include "worldview/action.h"
#include "worldview/config.h"

namespace data::worldview {
namespace {

namespace fs = std::filesystem;
using data::testing::put;

// Quotes and escapes the text as a JSON string, so a title or path with a backslash can be spliced
// into a request: a\b.webp becomes "a\\b.webp" with its quotes.
std::string jstr(std::string_view text) { return json::Value(std::string(text)).dump(); }

// The helpers build requests as text and send them through run_raw. config, map and map_id issue a
// new read on each call, so they show what was stored and not what an earlier reply claimed.
class WorldviewAction : public test::FileMutationProject {
 protected:
  // The reply of one worldview operation, as the host sends it.
  json::Value send(std::string_view operation, const std::string& input = "") {
    // An empty input leaves the "input" key out altogether, which the decoders treat differently
    // from an empty object: read accepts the first and refuses {}.
    std::string action = R"({"operation":")" + std::string(operation) + "\"" +
                         (input.empty() ? std::string() : R"(,"input":)" + input) + "}";
    return send_action(action);
  }
  // Takes the whole action as text, so a test can send what send could not build, such as a
  // repeated key or "input" before "operation".
  json::Value send_action(const std::string& action) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":"worldview","input":)" + action + "}}");
    auto value = json::parse(reply);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in functions returning void.
    EXPECT_TRUE(value) << reply;
    return value ? *value : json::Value();
  }
  // The value of a successful reply, or "error:" and the code of a failed one.
  json::Value ok(std::string_view operation, const std::string& input = "") {
    json::Value reply = send(operation, input);
    // Success hands back the bare value. A failure becomes a JSON string, so its dump carries
    // quotes: "error:invalid_image". Without a string errorCode the whole reply follows the
    // prefix, which keeps the cause visible in the test output.
    if (reply.get("ok") && *reply.get("ok") == json::Value(true)) return *reply.get("value");
    const json::Value* code = reply.get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply.dump()));
  }
  std::string error(std::string_view operation, const std::string& input = "") {
    json::Value v = ok(operation, input);
    // A failure comes back as plain text without JSON quotes, such as error:invalid_image. Another
    // value gets the prefix "ok:", which the service tests look for; a successful string value
    // would come back without it.
    return v.is_string() ? *v.as_string() : "ok:" + v.dump();
  }
  // The extra text is appended after the action object, so it has to begin with a comma, as in
  // ,"asset":{...}.
  json::Value mutate(const std::string& mutation, const std::string& extra = "") {
    return ok("mutate", R"({"action":)" + mutation + extra + "}");
  }
  json::Value config() { return ok("read"); }
  // The config is a temporary that lives until the end of this expression, so the id is copied out
  // before it goes. An index past the last map throws from at().
  std::string map_id(size_t i) { return *config().get("maps")->as_array()->at(i).get("id")->as_string(); }
  json::Value map(size_t i) { return config().get("maps")->as_array()->at(i); }
  std::string create(const std::string& title) {
    json::Value reply = mutate(R"({"type":"create","title":)" + jstr(title) + "}");
    EXPECT_TRUE(reply.get("config")) << reply.dump();
    // Relies on a new map becoming the active one, so its id can be taken from activeMapId.
    return *reply.get("config")->get("activeMapId")->as_string();
  }
  // A worldview entry in `folder` (below worldviews/), scanned into the section cache.
  void entry(const std::string& rel, const std::string& id, const std::string& title) {
    // Writes the file alone. The database learns of the entry when scan runs, so tests that look
    // at rows or document ids call scan after their last entry.
    put(project.root / "worldviews" / rel, "---\nid: " + id + "\n---\n\n# " + title + "\n\nText.\n");
  }
  void scan() {
    std::string reply = run_raw(
        R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"worldview"}}}}})");
    // The ASSERT leaves this helper and not the calling test, which goes on after recording the
    // failure.
    ASSERT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
  }
  bool exists(const std::string& rel) { return fs::exists(project.root / rel); }
  // Every file below the project (recovery folder and database aside) with its bytes and time.
  std::map<std::string, std::string> snapshot() {
    // Keyed by the path relative to the root. Two equal snapshots mean that no file was rewritten,
    // even with the same bytes, and that no name was added or removed.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(project.root)) {
      std::string rel = fs::relative(e.path(), project.root).string();
      // A prefix match, so names that continue project.sqlite are left out too. Changes to the
      // quarantine do not show in a snapshot; tests that care about them use listQuarantines or
      // the audit text.
      if (rel.starts_with("project.sqlite") || rel.starts_with(".fablewick-recovery") || rel.starts_with(".fablewick-workspace")) continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // Nanoseconds are kept, since a rewrite within the same second would otherwise look like no
      // write. Directories have this time as their whole value.
      std::string value = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (e.is_regular_file()) value += ":" + file(rel);
      out[rel] = value;
    }
    return out;
  }
  // Gives a RIFF header with the WEBP tag and zero bytes after it. The size must be at least 12,
  // the bytes the header takes; below that the copies would run past the string.
  static std::string webp(size_t size) {
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), "RIFF", 4);
    // The length field counts what follows the first eight bytes and is stored lowest byte first:
    // webp(64) has length 56, written as 38 00 00 00 in hex.
    uint32_t length = static_cast<uint32_t>(size - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(bytes.data() + 8, "WEBP", 4);
    return bytes;
  }
  static std::string asset(const std::string& name, const std::string& bytes) {
    return R"({"fileName":)" + jstr(name) + R"(,"base64":")" + encode_base64(bytes) + "\"}";
  }
};

TEST_F(WorldviewAction, DecodersRefuseBeforeAnyHandlerRuns) {
  struct Case {
    std::string action;
    std::string expected;  // "ok" or the beginning of the refusal message
  };
  // The cases run in order on one project. An asset given as the array ["a.webp","AAAA"] passes
  // the decoder, which shows in the refusal being the handler's worldview_map_not_found. A stray
  // mapId is let through for deleteAll, while a stray title is refused for delete.
  const std::vector<Case> cases = {
      {R"({"operation":"read"})", "ok"},
      {R"({"operation":"read","input":null})", "ok"},
      {R"({"operation":"read","input":{}})", "invalid type: "},
      {R"({"input":{"locale":"en"},"operation":"clear"})", "ok"},
      {R"({"input":{"locale":"en"},"operation":"listQuarantines"})", "unknown field `locale`"},
      {R"({"input":{"limit":3},"operation":"listQuarantines"})", "ok"},
      {R"({"operation":"clear"})", "missing field `input`"},
      {R"({"operation":"clear","input":{}})", "missing field `locale`"},
      {R"({"operation":"clear","input":{"locale":"en","extra":1})", "unknown field `extra`"},
      {R"({"operation":"clear","input":["en"]})", "invalid type: "},
      {R"({"operation":"listQuarantines","input":{}})", "ok"},
      {R"({"operation":"listQuarantines","input":{"limit":null}})", "ok"},
      {R"({"operation":"listQuarantines","input":{"limit":2.0}})", "invalid type: "},
      {R"({"operation":"listQuarantines","input":{"limit":-1}})", "invalid value: "},
      {R"({"operation":"mutate","input":{"action":{"type":"delete","mapId":"m1","title":"x"}}})", "unknown field `title`"},
      {R"({"operation":"mutate","input":{"action":{"type":"clearImage"}}})", "ok"},
      {R"({"operation":"mutate","input":{"action":{"type":"deleteAll","mapId":"m1"}}})", "ok"},
      {R"({"operation":"mutate","input":{"action":{"type":"removePins","documentIds":["a",1]}}})", "invalid type: "},
      {R"({"operation":"mutate","input":{"action":{"type":"fly"}}})", "unknown variant `fly`"},
      {R"({"operation":"mutate","input":{"action":{"type":"setImage","mapId":"m"},"asset":["a.webp","AAAA"]}})",
       "worldview_map_not_found"},
      {R"({"operation":"mutate","input":{"action":{"type":"create","title":"North"},"asset":null}})", "ok"},
      {R"({"operation":"installAsset","input":{"asset":null}})", "invalid type: "},
      {R"({"operation":"installAsset","input":{"asset":{"fileName":"a.webp"}}})", "missing field `base64`"},
      {R"({"operation":"clear","operation":"read"})", "duplicate field `operation`"},
      {R"({"operation":"Read"})", "unknown variant `Read`"},
  };
  for (const Case& c : cases) {
    json::Value reply = send_action(c.action);
    if (c.expected == "ok") {
      EXPECT_EQ(*reply.get("ok"), json::Value(true)) << c.action << " " << reply.dump();
      continue;
    }
    // An expectation without a space or a backtick is an error code, such as
    // worldview_map_not_found. The decoder messages contain one of the two: "invalid type: " has
    // spaces and "unknown field `title`" has both.
    if (c.expected.find(' ') == std::string::npos && c.expected.find('`') == std::string::npos) {
      EXPECT_EQ(reply.get("errorCode")->dump(), jstr(c.expected)) << c.action << " " << reply.dump();
      continue;
    }
    // Every decoder refusal shares one error code, so the message is what tells the cases apart.
    ASSERT_TRUE(reply.get("errorCode")) << c.action << " " << reply.dump();
    EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_invalid_request") << c.action;
    const json::Value* message = reply.get("message");
    ASSERT_TRUE(message && message->is_string()) << c.action << " " << reply.dump();
    // Compared by its beginning, because the message may go on after the expected part; "invalid
    // type: " leaves the details open.
    EXPECT_TRUE(message->as_string()->starts_with(c.expected)) << c.action << " -> " << *message->as_string();
  }
}

TEST_F(WorldviewAction, ReadOfAFreshProjectIsTheDefaultConfigAndWritesNothing) {
  auto before = snapshot();
  // The comparison is on the dumped text, so the order of the keys is fixed along with the values.
  EXPECT_EQ(config().dump(), R"({"schemaVersion":2,"revision":0,"activeMapId":"","hiddenAssets":[],"maps":[],"updatedAt":0})");
  EXPECT_EQ(ok("assert").dump(), "null");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WorldviewAction, CreateActivateAndPinsKeepTheRevisionRule) {
  std::string north = create("  North  ");
  json::Value state = config();
  // Revision 0 is the state before anything was stored; the first create makes it 1. The title and
  // the folder name both lose their outer spaces.
  EXPECT_EQ(state.get("revision")->dump(), "1");
  EXPECT_EQ(state.get("activeMapId")->dump(), jstr(north));
  EXPECT_EQ(map(0).get("title")->dump(), R"("North")");
  EXPECT_EQ(map(0).get("folderPath")->dump(), R"("North")");
  EXPECT_TRUE(exists("worldviews/North/.map.json"));
  EXPECT_TRUE(exists("worldviews/North/.map.yaml"));
  std::string second = create("South");
  // Orders count from 0, so the second map has order 1. Creating it also moves activeMapId away
  // from the first map.
  EXPECT_EQ(map(1).get("order")->dump(), "1");
  EXPECT_EQ(config().get("activeMapId")->dump(), jstr(second));
  // A title that gives no folder name: "Map " and the number of maps plus one.
  create("   ");
  EXPECT_EQ(map(2).get("folderPath")->dump(), R"("Map 3")");
  // Three creates have taken the revision from 0 to 3, one step for each stored change.
  EXPECT_EQ(config().get("revision")->dump(), "3");

  // Activating the active map writes nothing.
  std::string sidecar = file("worldviews/North/.map.json");
  // South and then the untitled map became active after North, so this first activate is a real
  // change and takes the revision to 4. The second one below is the repeat that must leave the
  // files alone.
  mutate(R"({"type":"activate","mapId":")" + north + "\"}");
  EXPECT_EQ(config().get("activeMapId")->dump(), jstr(north));
  EXPECT_EQ(config().get("revision")->dump(), "4");
  auto before = snapshot();
  mutate(R"({"type":"activate","mapId":")" + north + "\"}");
  EXPECT_EQ(snapshot(), before);

  // Pins in their normal form: floats, four decimals, the later pin of an entry replacing it.
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":1,"y":0.123456}})");
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d2","pin":{"x":0.99996,"y":0}})");
  // 0.123456 is stored as 0.1235 and 0.99996 rounds up to 1.0. Whole numbers come back as floats,
  // so 1 reads as 1.0 and 0 as 0.0.
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":1.0,"y":0.1235,"entryId":"d1"},{"x":1.0,"y":0.0,"entryId":"d2"}])");
  // The sidecar keeps pins as an object keyed by document id, while the config lists them as an
  // array with entryId. The key makes a second pin of one entry on the same map impossible.
  EXPECT_NE(file("worldviews/North/.map.json").find(R"("d1": {)"), std::string::npos);
  // Out of range only removes; removePins removes on every map.
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":1.00001,"y":0.5}})");
  // 1.00001 would round to 1.0, so the range is tested before the rounding. The pin of d1 goes and
  // d2 stays.
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":1.0,"y":0.0,"entryId":"d2"}])");
  mutate(R"({"type":"removePins","documentIds":["d2","zz"]})");
  // The list given to removePins may hold ids without a pin: zz is passed over and d2 is still
  // removed.
  EXPECT_EQ(map(0).get("pins")->dump(), "[]");
  // A pin on a missing map changes nothing.
  before = snapshot();
  mutate(R"({"type":"setPin","mapId":"nope","documentId":"d1","pin":{"x":0.5,"y":0.5}})");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WorldviewAction, ImagesAssetsAndHiddenPaths) {
  std::string north = create("North");
  // A create with an asset installs it and makes it the new map's image.
  json::Value made = mutate(R"({"type":"create","title":"South"})", R"(,"asset":)" + asset("Sea.WEBP", webp(64)));
  // Stops the test here when the create failed, since the checks below read the second map by its
  // index.
  ASSERT_TRUE(made.get("config")) << made.dump();
  EXPECT_EQ(map(1).get("image")->dump(), R"("_assets/Sea.WEBP")");
  EXPECT_EQ(file("worldviews/_assets/Sea.WEBP"), webp(64));
  std::string south = map_id(1);
  // clearImage of an "_assets/...WEBP" image hides the path.
  mutate(R"({"type":"clearImage","mapId":")" + south + "\"}");
  // Clearing detaches the image from the map and puts its path on the hidden list. The ending is
  // matched whatever its case, as .WEBP shows.
  EXPECT_EQ(map(1).get("image")->dump(), "null");
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP"])");
  // setImage with an asset installs it in the same publication and takes "image".
  mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":"_assets/land.webp"})",
         R"(,"asset":)" + asset("land.webp", webp(32)));
  EXPECT_EQ(map(0).get("image")->dump(), R"("_assets/land.webp")");
  // hideAsset twice lists it once and clears it from the map; forgetAsset removes it.
  mutate(R"({"type":"hideAsset","relativePath":"_assets/land.webp"})");
  mutate(R"({"type":"hideAsset","relativePath":"_assets/land.webp"})");
  // The list keeps the order in which paths were hidden: Sea from the clearImage above, then land,
  // which appears once despite two calls.
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP","_assets/land.webp"])");
  EXPECT_EQ(map(0).get("image")->dump(), "null");
  mutate(R"({"type":"forgetAsset","relativePath":"_assets/land.webp"})");
  // forgetAsset takes out the path it names and leaves the other hidden path in place.
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP"])");
  // setImage of a missing map.
  EXPECT_EQ(mutate(R"({"type":"setImage","mapId":"nope"})").dump(), R"("error:worldview_map_not_found")");
  // setImage takes only a path a sidecar keeps as an image; others change nothing.
  const std::string before = file("worldviews/.worldview.yaml");
  // The paths are refused for different reasons: a place outside _assets, another ending, an empty
  // segment, a step up with .., a backslash and an empty file name. Folders below _assets are
  // allowed, as the Deep path after the loop shows.
  for (const char* image : {"North/land.webp", "_assets/land.png", "_assets//land.webp", "_assets/../land.webp",
                            "_assets/a\\b.webp", "_assets/", "land.webp"})
    EXPECT_EQ(mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":)" + jstr(image) + "}").dump(),
              R"("error:invalid_image")") << image;
  EXPECT_EQ(file("worldviews/.worldview.yaml"), before);
  mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":"_assets/Deep/Sea.WEBP"})");
  // _assets/Sea.WEBP was put on the hidden list by the clearImage above. Being hidden does not
  // stop a path from becoming an image again, and the reply has to agree with the next read.
  EXPECT_EQ(mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":"_assets/Sea.WEBP"})")
                .get("config")->get("maps")->as_array()->at(0).get("image")->dump(),
            R"("_assets/Sea.WEBP")");
  EXPECT_EQ(map(0).get("image")->dump(), R"("_assets/Sea.WEBP")");

  // installAsset: the size bound and the name kept; the bytes are not examined.
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // The bound includes its limit: 10,485,760 bytes are stored and one byte more is refused. A name
  // must end in a dot and webp, so .webp alone passes while webp does not, and empty content is
  // refused.
  const std::vector<Case> cases = {
      {"max.webp", webp(10'485'760), R"("_assets/max.webp")"},
      {"over.webp", webp(10'485'761), R"("error:invalid_image")"},
      {"Kept.WEBP", webp(20), R"("_assets/Kept.WEBP")"},
      {"png.webp", "\x89PNG\r\n\x1a\n" + std::string(40, 'x'), R"("_assets/png.webp")"},
      {"one.webp", "x", R"("_assets/one.webp")"},
      {".webp", "x", R"("_assets/.webp")"},
      {"webp", webp(20), R"("error:invalid_image")"},
      {"a.webp/", webp(20), R"("error:invalid_image")"},
      {"a\\b.webp", webp(20), R"("error:invalid_image")"},
      {"a.png", webp(20), R"("error:invalid_image")"},
      {"..", webp(20), R"("error:invalid_image")"},
      {"empty.webp", "", R"("error:invalid_image")"},
  };
  // The loop leaves its accepted files in place. The reinstall check at the end of the test
  // depends on Kept.WEBP holding the 20 bytes written here.
  for (const Case& c : cases)
    EXPECT_EQ(ok("installAsset", R"({"asset":)" + asset(c.name, c.bytes) + "}").dump(), c.expected) << c.name;
  EXPECT_FALSE(exists("worldviews/_assets/over.webp"));
  EXPECT_EQ(file("worldviews/_assets/png.webp"), "\x89PNG\r\n\x1a\n" + std::string(40, 'x'));
  // Text longer than the largest asset's base64 is refused by its length, before decoding:
  // no decoder message about the symbols it holds.
  for (size_t length : {size_t{13'981'020}, size_t{13'981'016}}) {
    // Base64 takes 4 symbols for each 3 bytes begun, so 10,485,760 bytes need 3,495,254 groups or
    // 13,981,016 symbols. That length still reaches the decoder, which stumbles over the
    // exclamation marks; 13,981,020 is one group more and stops at the length check.
    json::Value reply = send("installAsset", R"({"asset":{"fileName":"big.webp","base64":")" + std::string(length, '!') + "\"}}");
    EXPECT_EQ(reply.get("errorCode")->dump(), R"("invalid_image")") << reply.dump().substr(0, 300);
    // Both lengths give the same error code, so the message is the one sign of whether decoding
    // was tried.
    const bool decoded = reply.dump().find("Invalid symbol") != std::string::npos;
    EXPECT_EQ(decoded, length == 13'981'016) << length;
  }
  // Installing the same name again keeps the file.
  EXPECT_EQ(ok("installAsset", R"({"asset":)" + asset("Kept.WEBP", webp(30)) + "}").dump(), R"("_assets/Kept.WEBP")");
  // The second install replied with success and the same path, yet the 20 bytes of the first one
  // remain and the 30 new bytes are dropped.
  EXPECT_EQ(file("worldviews/_assets/Kept.WEBP"), webp(20));
}


// setImage with a valid asset path whose file is not there yet (the host installs it later, or
// copies it in): the reply, the stored sidecar and every later read agree on the path.
TEST_F(WorldviewAction, AnImageWhoseFileIsNotThereYetReadsAsTheReplyShowedIt) {
  std::string north = create("North");
  // The second map is there to show that the image set on North does not appear on another map.
  create("South");
  for (const char* image : {"_assets/map.webp", "_assets/Deep/Map.WEBP"}) {
    SCOPED_TRACE(image);
    json::Value reply = mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":)" + jstr(image) + "}");
    ASSERT_TRUE(reply.get("config")) << reply.dump();
    EXPECT_EQ(reply.get("config")->get("maps")->as_array()->at(0).get("image")->dump(), jstr(image));
    // The sidecar wraps the path in an object with assetPath, while the config shows the bare
    // string, so the two are compared separately.
    EXPECT_EQ(json::parse(file("worldviews/North/.map.json"))->get("image")->dump(), R"({"assetPath":)" + jstr(image) + "}");
    // Setting the path does not create the file, so the reads below run while it is still absent.
    EXPECT_FALSE(exists(std::string("worldviews/") + image));
    EXPECT_EQ(map(0).get("image")->dump(), jstr(image));
    EXPECT_EQ(map(1).get("image")->dump(), "null");
  }
}

// The assets folder is never a map's folder: a map titled like it gets the next free name,
// and an index that names it as a map's folder (written before this rule) does not make it a
// map, so no removal or rename of a map reaches the images of the others.
TEST_F(WorldviewAction, NoMapOwnsTheAssetsFolder) {
  // The reserved name is matched without regard to case, and both titles get the number 2. The
  // second keeps it although "_assets 2" exists, because the names of two maps are told apart by
  // case here.
  for (const char* title : {"_assets", "_ASSETS"}) {
    std::string id = create(title);
    // A new map has the highest order, so it is the last one in the list.
    EXPECT_EQ(map(config().get("maps")->as_array()->size() - 1).get("folderPath")->dump(),
              jstr(std::string(title) + " 2")) << title;
  }
  // Kept for the rename and delete below: this is the map titled _assets, which lives in the
  // folder "_assets 2".
  std::string first = map_id(0);
  std::string north = create("North");
  mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":"_assets/land.webp"})",
         R"(,"asset":)" + asset("land.webp", webp(32)));
  // A rename to the reserved name, then removals of both of those maps: the image stays.
  mutate(R"({"type":"rename","mapId":")" + first + R"(","title":"_Assets"})");
  EXPECT_NE(map(0).get("folderPath")->dump(), R"("_Assets")");
  mutate(R"({"type":"delete","mapId":")" + first + "\"}");
  // With the first map gone, index 0 is now the map titled _ASSETS. After this second removal
  // North is the one map left and moves to index 0.
  mutate(R"({"type":"delete","mapId":")" + map_id(0) + "\"}");
  EXPECT_EQ(file("worldviews/_assets/land.webp"), webp(32));
  EXPECT_EQ(map(0).get("image")->dump(), R"("_assets/land.webp")");

  // An index whose map lives in the assets folder (or below it, in any case) lists no such map.
  for (const char* folder : {"_assets", "_Assets/Inner"}) {
    std::string vault = create("Vault");
    // Read from the config and not assumed to be Vault: the loop creates a map with this title
    // twice, and the second may get another free name.
    const std::string made = *map(1).get("folderPath")->as_string();
    std::string index = file("worldviews/.worldview.yaml");
    // Despite its name the index is written as JSON with a space after the colon, and the search
    // text relies on that. The ASSERT stops the test if the text is absent, since replace would
    // throw on a position that was not found.
    const std::string from = R"("path": )" + jstr(made);
    ASSERT_NE(index.find(from), std::string::npos) << index;
    index.replace(index.find(from), from.size(), R"("path": ")" + std::string(folder) + "\"");
    put(project.root / "worldviews/.worldview.yaml", index);
    fs::create_directories(project.root / "worldviews" / folder);
    // The sidecar moves along with the changed path, so the map is dropped for where its folder
    // lies and not for a sidecar that could not be found there.
    fs::rename(project.root / "worldviews" / made / ".map.json", project.root / "worldviews" / folder / ".map.json");
    json::Value maps = *config().get("maps");
    EXPECT_EQ(maps.as_array()->size(), 1u) << maps.dump();
    EXPECT_EQ(maps.as_array()->at(0).get("id")->dump(), jstr(north)) << folder;
    // The dropped map counts as unknown: its removal reports no documents. Together with the
    // rename of North this makes two changes on the altered index, and the image has to survive
    // both.
    EXPECT_EQ(mutate(R"({"type":"delete","mapId":")" + vault + "\"}").get("deletedDocIds")->dump(), "[]");
    mutate(R"({"type":"rename","mapId":")" + north + R"(","title":"North"})");
    EXPECT_EQ(file("worldviews/_assets/land.webp"), webp(32)) << folder;
  }
  mutate(R"({"type":"deleteAll"})");
  EXPECT_EQ(file("worldviews/_assets/land.webp"), webp(32));
}

TEST_F(WorldviewAction, RenameMovesTheMapFolderWithTheDatabasePaths) {
  std::string north = create("North");
  entry("North/harbour.md", "w1", "Harbour");
  scan();
  // Fixes the starting path, so the check after the rename proves that the row changed.
  EXPECT_EQ(query("SELECT filename FROM worldview_cache WHERE id='w1'"), "worldviews/North/harbour.md");
  json::Value reply = mutate(R"({"type":"rename","mapId":")" + north + R"(","title":" Far North "})");
  ASSERT_TRUE(reply.get("config")) << reply.dump();
  EXPECT_EQ(map(0).get("title")->dump(), R"("Far North")");
  EXPECT_EQ(map(0).get("folderPath")->dump(), R"("Far North")");
  EXPECT_FALSE(exists("worldviews/North"));
  EXPECT_TRUE(exists("worldviews/Far North/harbour.md"));
  EXPECT_TRUE(exists("worldviews/Far North/.map.json"));
  // No scan ran after the rename, so the rename itself has to carry the new folder into the row.
  // Otherwise the cache would point at a file that is gone.
  EXPECT_EQ(query("SELECT filename FROM worldview_cache WHERE id='w1'"), "worldviews/Far North/harbour.md");
  // A rename that keeps the folder moves nothing.
  mutate(R"({"type":"rename","mapId":")" + north + R"(","title":"Far North"})");
  EXPECT_TRUE(exists("worldviews/Far North/harbour.md"));
}

TEST_F(WorldviewAction, DeleteStagesEntriesQuarantinesSidecarsAndPrunesPins) {
  // The entries cover a file directly in the map's folder, one in a folder below it and one on
  // another map that must stay.
  std::string north = create("North");
  std::string south = create("South");
  entry("North/a.md", "w1", "A");
  entry("North/b.md", "w2", "B");
  entry("North/Inner/c.md", "w3", "C");
  entry("South/d.md", "w4", "D");
  scan();
  // Both pins sit on South, one for an entry of North. Deleting North therefore has to reach into
  // the other map's pins and take out w1 while w4 remains.
  for (const char* id : {"w1", "w4"})
    mutate(R"({"type":"setPin","mapId":")" + south + R"(","documentId":")" + id + R"(","pin":{"x":0.5,"y":0.5}})");
  json::Value reply = mutate(R"({"type":"delete","mapId":")" + north + "\"}");
  ASSERT_TRUE(reply.get("deletedDocIds")) << reply.dump();
  std::vector<std::string> deleted;
  for (const json::Value& id : *reply.get("deletedDocIds")->as_array()) deleted.push_back(*id.as_string());
  // Sorted because this test asks which ids are reported and not in what order.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(reply.get("section")->dump(), R"("worldview")");
  // South has moved up to index 0 now that North is gone.
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":0.5,"y":0.5,"entryId":"w4"}])");
  EXPECT_EQ(config().get("maps")->as_array()->size(), 1u);
  EXPECT_FALSE(exists("worldviews/North"));
  EXPECT_EQ(query("SELECT count(*) FROM worldview_cache WHERE id IN ('w1','w2','w3')"), "0");
  // One audit line naming both sidecars; the quarantined files exist.
  std::string audit = file(".fablewick-recovery/worldview-map-sidecars/sidecar-quarantine-audit.jsonl");
  ASSERT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
  json::Value line = *json::parse(audit.substr(0, audit.size() - 1));
  EXPECT_EQ(line.get("mapId")->dump(), jstr(north));
  // The paths are relative to the project root, and the .json sidecar comes before the .yaml one.
  EXPECT_EQ(line.get("sourceRelativePaths")->dump(), R"(["worldviews/North/.map.json","worldviews/North/.map.yaml"])");
  for (const json::Value& q : *line.get("quarantineRelativePaths")->as_array()) EXPECT_TRUE(exists(*q.as_string()));
  json::Value listed = ok("listQuarantines", "{}");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.as_array()->size(), 1u);
  // A delete of an unknown id reports no documents.
  EXPECT_EQ(mutate(R"({"type":"delete","mapId":"nope"})").get("deletedDocIds")->dump(), "[]");
}

TEST_F(WorldviewAction, ListQuarantinesOrderSkipsAndLimits) {
  std::string dir = ".fablewick-recovery/worldview-map-sidecars/";
  put(project.root / (dir + "s/a.json"), "{}");
  // sources and quarantined are spliced in as JSON text, so a record can be given a wrong type on
  // purpose, as the [1] below. Each record ends with its own newline.
  auto record = [&](const std::string& id, uint64_t at, const std::string& sources, const std::string& quarantined) {
    return R"({"id":")" + id + R"(","createdAtMs":)" + std::to_string(at) + R"(,"mapId":"m","folderPath":"F",)"
           R"("sourceRelativePaths":)" + sources + R"(,"quarantineRelativePaths":)" + quarantined + ",\"errorCodes\":[]}\n";
  };
  const std::string kept = "[\"" + dir + "s/a.json\"]";
  // Three kinds of record are to be passed over: gone names a missing file, bad has a number among
  // its sources and outside names worldviews/x.json. They carry the latest times, so one that
  // slipped through would stand first in the list.
  std::string text = record("old", 5, "[]", kept) + "not json\n" + record("same1", 9, "[]", kept) +
                     record("gone", 20, "[]", "[\"" + dir + "s/missing.json\"]") + record("bad", 30, "[1]", kept) +
                     "\r\n" + record("same2", 9, "[]", kept) + record("outside", 40, "[]", "[\"worldviews/x.json\"]");
  put(project.root / (dir + "sidecar-quarantine-audit.jsonl"), text);
  // Joins the ids in reply order with a space after each. A reply that is not an array comes back
  // as its text, so a failed call shows in the comparison.
  auto ids = [&](const std::string& input) {
    std::string out;
    json::Value listed = ok("listQuarantines", input);
    if (!listed.is_array()) return listed.dump();
    for (const json::Value& r : *listed.as_array()) out += *r.get("id")->as_string() + " ";
    return out;
  };
  // Newest first; at equal times the later line wins, so same2 comes before same1. The broken line
  // and the blank one do not stop the lines after them from being read.
  EXPECT_EQ(ids("{}"), "same2 same1 old ");
  // A limit of 0 is raised to 1, which leaves the newest record.
  EXPECT_EQ(ids(R"({"limit":0})"), "same2 ");
  EXPECT_EQ(ids(R"({"limit":1000})"), "same2 same1 old ");
  // More records than the cap of 200.
  std::string many;
  for (int i = 0; i < 230; ++i) many += record("r" + std::to_string(i), 100 + i, "[]", kept);
  put(project.root / (dir + "sidecar-quarantine-audit.jsonl"), many);
  EXPECT_EQ(ok("listQuarantines", R"({"limit":1000})").as_array()->size(), 200u);
  // Without a limit the list stops at 50, although 230 valid records are there.
  EXPECT_EQ(ok("listQuarantines", "{}").as_array()->size(), 50u);
}

TEST_F(WorldviewAction, InitRecreateAndClear) {
  // clear on an empty section answers at once and writes nothing.
  auto before = snapshot();
  json::Value cleared = ok("clear", R"({"locale":"en"})");
  EXPECT_EQ(cleared.get("trashPath")->dump(), "null") << cleared.dump();
  EXPECT_EQ(snapshot(), before);

  json::Value made = ok("init");
  EXPECT_EQ(made.get("revision")->dump(), "1") << made.dump();
  before = snapshot();
  // A second init finds the index in place and leaves revision and files as they are.
  EXPECT_EQ(ok("init").get("revision")->dump(), "1");
  EXPECT_EQ(snapshot(), before);

  std::string north = create("North");
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":0.5,"y":0.5}})");
  // The path is one letter short of the real sidecar name. It has to match a sidecar of an indexed
  // map, and a near match is refused.
  EXPECT_EQ(error("recreate", R"({"relativePath":"worldviews/North/.map.jso"})"), "error:worldview_map_not_indexed");
  EXPECT_EQ(ok("recreate", R"({"relativePath":"worldviews/North/.map.json"})").dump(), "null");
  // Recreating puts the default sidecar in place of the old one, so the pin set above is gone.
  EXPECT_EQ(map(0).get("pins")->dump(), "[]");

  entry("North/a.md", "w1", "A");
  scan();
  // Kept from before the clear, so the check below asks for one step more and does not depend on
  // how many changes the test made earlier.
  json::Value revision = *config().get("revision");
  cleared = ok("clear", R"({"locale":"en"})");
  ASSERT_TRUE(cleared.get("trashPath")) << cleared.dump();
  EXPECT_TRUE(cleared.get("trashPath")->is_string());
  // The ids come from the scanned entries, so the scan above has to run before the clear.
  EXPECT_EQ(cleared.get("deletedDocIds")->dump(), R"(["w1"])");
  EXPECT_EQ(cleared.get("config")->get("revision")->dump(), std::to_string(*revision.as_u64() + 1));
  EXPECT_FALSE(exists("worldviews/North"));
  EXPECT_TRUE(exists("worldviews/.worldview.yaml"));
  // trashPath is relative to the project root and stands in for the worldviews folder, so a file
  // keeps its place below it: North/a.md is found at trashPath/North/a.md.
  EXPECT_TRUE(exists(*cleared.get("trashPath")->as_string() + "/North/a.md")) << cleared.dump();
  EXPECT_EQ(query("SELECT count(*) FROM worldview_cache"), "0");
  EXPECT_EQ(config().get("maps")->dump(), "[]");
}

TEST_F(WorldviewAction, ServicePairGuardsTheAgentsView) {
  std::string north = create("North");
  // The entries probe what counts as being on the map: w1 lies in its folder, w2 beside the folder
  // under the same name, w3 inside it but named like the folder, and w4 in a folder whose name
  // merely begins with North.
  entry("North/a.md", "w1", "A");
  entry("North.md", "w2", "North");
  entry("North/North.md", "w3", "North");
  entry("Northern/b.md", "w4", "B");
  scan();
  json::Value view = ok("serviceRead", R"({"locale":"en"})");
  ASSERT_TRUE(view.get("contentHash")) << view.dump();
  std::string hash = *view.get("contentHash")->as_string();
  EXPECT_TRUE(hash.starts_with("sha256:"));
  // Returns plain text, so refusals compare as error:code and successes begin with "ok:". The
  // extra guards start with a comma, as in mutate.
  auto update = [&](const std::string& mutation, const std::string& extra = "") {
    return error("serviceUpdate", R"({"action":)" + mutation + R"(,"locale":"en")" + extra + "}");
  };
  auto pin = [&](const std::string& doc, const std::string& at) {
    return R"({"type":"setPin","mapId":")" + north + R"(","documentId":")" + doc + R"(","pin":)" + at + "}";
  };
  EXPECT_EQ(update(R"({"type":"activate","mapId":"nope"})"), "error:fablewick_agent.worldview_map_not_found");
  EXPECT_EQ(update(pin("zz", R"({"x":0.5,"y":0.5})")), "error:fablewick_agent.document_not_found");
  // Northern starts with the letters of North, so the test has to be on whole folder names; a
  // plain prefix comparison would let w4 through.
  EXPECT_EQ(update(pin("w4", R"({"x":0.5,"y":0.5})")), "error:fablewick_agent.document_not_on_map");
  // w3 does lie in the map's folder, yet it is refused because its file name is that of the
  // folder.
  EXPECT_EQ(update(pin("w3", R"({"x":0.5,"y":0.5})")), "error:fablewick_agent.document_not_on_map");
  // A difference from the plain mutation: there an out-of-range pin removes the old one, while
  // here it is an error.
  EXPECT_EQ(update(pin("w1", R"({"x":2,"y":0.5})")), "error:invalid_worldview_pin");
  // expectedTitle is compared with the title the map has now, which is North, and not with the new
  // title X.
  EXPECT_EQ(update(R"({"type":"rename","mapId":")" + north + R"(","title":"X"})", R"(,"expectedTitle":"South")"),
            "error:fablewick_agent.canvas_content_conflict");
  // expectedPin with pin null: only while the entry has no pin there.
  EXPECT_TRUE(update(pin("w1", R"({"x":1,"y":0.5})"), R"(,"expectedPin":{"pin":null})").starts_with("ok:"));
  // The call before stored a pin for w1, so the same expectation of no pin now fails.
  EXPECT_EQ(update(pin("w1", R"({"x":0.5,"y":0.5})"), R"(,"expectedPin":{"pin":null})"),
            "error:fablewick_agent.canvas_content_conflict");
  // An expectedPin without a pin key does not switch the guard off: w1 has a pin and the call is
  // refused.
  EXPECT_EQ(update(pin("w1", R"({"x":0.5,"y":0.5})"), R"(,"expectedPin":{})"),
            "error:fablewick_agent.canvas_content_conflict");
  // An integer 1 does not match the stored 1.0.
  EXPECT_EQ(update(pin("w1", R"({"x":0.5,"y":0.5})"), R"(,"expectedPin":{"pin":{"x":1,"y":0.5}})"),
            "error:fablewick_agent.canvas_content_conflict");
  EXPECT_TRUE(update(pin("w1", R"({"x":0.5,"y":0.5})"), R"(,"expectedPin":{"pin":{"x":1.0,"y":0.5}})").starts_with("ok:"));
  // A stale content hash changes nothing.
  auto before = snapshot();
  // The hash was read before any pin was stored. Two accepted updates have changed the view since,
  // so this update works from an outdated one.
  EXPECT_EQ(update(pin("w1", R"({"x":0.25,"y":0.5})"), R"(,"expectedContentHash":")" + hash + "\""),
            "error:fablewick_agent.canvas_content_conflict");
  EXPECT_EQ(snapshot(), before);
  std::string fresh = *ok("serviceRead", R"({"locale":"en"})").get("contentHash")->as_string();
  EXPECT_NE(fresh, hash);
  // The same pin passes with the hash just read, so the refusal above came from the hash and not
  // from the pin.
  EXPECT_TRUE(update(pin("w1", R"({"x":0.25,"y":0.5})"), R"(,"expectedContentHash":")" + fresh + "\"").starts_with("ok:"));
}

TEST_F(WorldviewAction, ReadsBuildSidecarsInMemoryAndWriteNothing) {
  std::string north = create("North");
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":0.5,"y":0.5}})");
  // Not in normal form: another map id, a placement out of range, a pin at six decimals.
  put(project.root / "worldviews/North/.map.json",
      R"({"mapId":"other","placements":{"d1":{"x":0.123456,"y":1},"d2":{"x":1.2,"y":0},"":{"x":0,"y":0}},"image":{"assetPath":"x.png"}})");
  auto before = snapshot();
  // The foreign map id does not discard the sidecar. d1 is rounded to 0.1235, while d2 at 1.2 and
  // the placement with the empty key are left out of the view.
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":0.1235,"y":1.0,"entryId":"d1"}])");
  EXPECT_EQ(ok("assert").dump(), "null");
  EXPECT_TRUE(ok("serviceRead", R"({"locale":"en"})").get("contentHash"));
  EXPECT_EQ(snapshot(), before);
  // Damaged bytes read as the default sidecar, and assert refuses them; nothing is written.
  put(project.root / "worldviews/North/.map.json", "{not json");
  // Taken again, because the test itself has just changed the sidecar.
  before = snapshot();
  EXPECT_EQ(map(0).get("pins")->dump(), "[]");
  // A plain read hides the damage behind an empty pin list; assert is the call that reports it.
  EXPECT_EQ(error("assert"), "error:project_file_damaged");
  EXPECT_EQ(snapshot(), before);
  // A writer's sidecar pass keeps the bytes it would drop, listed with the quarantines.
  const std::string hand = R"({"mapId":")" + north + R"(","placements":{"d1":{"x":0.5,"y":0.5},"d2":{"x":1.2,"y":0}}})";
  put(project.root / "worldviews/North/.map.json", hand);
  // No map has a pin for zz. The mutation is sent to make a writer go over the sidecars, which
  // rewrites them in normal form and drops d2 for its x of 1.2.
  mutate(R"({"type":"removePins","documentIds":["zz"]})");
  EXPECT_EQ(file("worldviews/North/.map.json").find(R"("d2")"), std::string::npos);
  json::Value listed = ok("listQuarantines", "{}");
  ASSERT_EQ(listed.as_array()->size(), 1u) << listed.dump();
  const json::Value& kept = listed.as_array()->at(0);
  EXPECT_EQ(kept.get("sourceRelativePaths")->dump(), R"(["worldviews/North/.map.json"])");
  // The copy is compared byte by byte with the text written by hand, so nothing was normalised on
  // the way into the quarantine.
  EXPECT_EQ(file(*kept.get("quarantineRelativePaths")->as_array()->at(0).as_string()), hand);
  // A pass that drops nothing keeps no copy.
  mutate(R"({"type":"removePins","documentIds":["zz"]})");
  // Still one record after a second pass, because the sidecar was already in normal form.
  EXPECT_EQ(ok("listQuarantines", "{}").as_array()->size(), 1u);
}

TEST_F(WorldviewAction, ACommitReplacesAnActiveMapThatNormalisationDropped) {
  put(project.root / "worldviews/.worldview.yaml",
      R"({"schemaVersion":2,"kind":"worldview-index","revision":2,"activeMapId":"gone","hiddenAssets":[],)"
      R"("maps":[{"id":"m2","title":"South","path":"South","order":0}],"updatedAt":0})");
  mutate(R"({"type":"hideAsset","relativePath":"_assets/a.webp"})");
  // The stored active id "gone" matches no map. The commit picks m2, the one map there is, and
  // counts as a single change, from revision 2 to 3.
  EXPECT_EQ(config().get("activeMapId")->dump(), R"("m2")");
  EXPECT_EQ(config().get("revision")->dump(), "3");
}

TEST_F(WorldviewAction, ARenameThatMovesTheFolderNeedsTheProjectStore) {
  std::string north = create("North");
  const std::string root = project.root.string();
  // Calls run_action directly with a null store, which a request through execute would not show.
  // The result is "ok" or the error code and message joined by a colon.
  auto rename = [&](const std::string& title) {
    MutateInput input;
    input.action.value = Mutation::Rename{north, title};
    auto reply = run_action(root, nullptr, Action(std::move(input)));
    return reply ? std::string("ok") : reply.error().error_code + ":" + reply.error().message.value_or("");
  };
  auto before = snapshot();
  EXPECT_EQ(rename("Far North"), "worldview_map_write_failed:local_data_project_scope_required");
  // The refusal comes before anything moves: the folder, the index and the sidecars keep their
  // bytes and times.
  EXPECT_EQ(snapshot(), before);
  // Keeping the folder needs no store.
  EXPECT_EQ(rename("North"), "ok");
}

// The plan reads the map kind from the decoded mutation ("action"): renames and removals
// travel with the store, removals also take the project's vector key; reads share.
TEST_F(WorldviewAction, PlansReadTheDecodedMutation) {
  struct Case {
    std::string action;
    // The fields stand for needs_context, shared_read and locks_project_vectors of the plan, in
    // that order.
    bool store, shared, vectors;
  };
  // A mutation may be an object with its keys in any order or an array with the type first. A type
  // that cannot be read, such as 3, is planned like a removal, with the store and the vector key,
  // while setPin needs neither.
  const std::vector<Case> cases = {
      {R"({"operation":"read"})", false, true, false},
      {R"({"operation":"assert"})", false, true, false},
      {R"({"operation":"serviceRead","input":{"locale":"en"}})", true, true, false},
      {R"({"operation":"clear","input":{"locale":"en"}})", true, false, true},
      {R"({"operation":"mutate","input":{"action":{"mapId":"m","type":"rename","title":"t"}}})", true, false, false},
      {R"({"operation":"mutate","input":{"action":["delete","m"]}})", true, false, true},
      {R"({"operation":"mutate","input":{"action":{"type":3}}})", true, false, true},
      {R"({"operation":"mutate","input":{"action":{"type":"setPin","mapId":"m","documentId":"d"}}})", false, false, false},
      {R"({"operation":"serviceUpdate","input":{"locale":"en","action":{"type":"deleteAll"}}})", true, false, true},
  };
  for (const Case& c : cases) {
    // KeepAll hands repeated keys on to the action decoder instead of settling them while parsing.
    auto value = json::parse(R"({"operation":"worldview","input":)" + c.action + "}",
                             json::ReadOptions{json::DuplicateKeys::KeepAll});
    auto decoded = source::deserialize_source_action(*value);
    ASSERT_TRUE(decoded) << c.action;
    CommandPlan plan = source::plan_of(*decoded);
    EXPECT_EQ(plan.needs_context, c.store) << c.action;
    EXPECT_EQ(plan.shared_read, c.shared) << c.action;
    EXPECT_EQ(plan.locks_project_vectors, c.vectors) << c.action;
  }
}

// Calls the normalising functions directly, without a project, so the expected values follow from
// the records in the text alone.
TEST(WorldviewActionMaps, RecordsNormaliseAsOneTable) {
  // The emoji is one character of four bytes in UTF-8 but two units in UTF-16. With a limit of 80
  // units just half of the pair would fit, so the whole character goes and 79 letters remain.
  const std::string long_title = std::string(79, 'a') + "\xF0\x9F\x98\x80";  // the pair would be units 80 and 81
  json::Value maps = *json::parse(R"([)"
                                  R"({"id":" m1 ","title":"P","folderPath":"P","order":5,"extra":1},)"
                                  R"({"id":"bad.id","title":"P"},)"
                                  R"({"id":"m2","title":"P"},)"
                                  R"({"id":"m3","title":)" + jstr(long_title) + R"(,"folderPath":"P","order":0.5},)"
                                  R"({"id":"m1","title":"dup","folderPath":"Q","order":0},)"
                                  R"({"id":"m4","title":"","folderPath":"/","order":9,)"
                                  R"("pins":[{"entryId":"e","x":0.99996,"y":0},{"entryId":"f","x":1.00001,"y":0},)"
                                  R"({"entryId":"g","x":"0.5","y":0},{"entryId":"e","x":0.25,"y":0.5}]}])");
  json::Value normal = normalize_maps(*maps.as_array());
  // bad.id and the second m1 are dropped, although that duplicate has the lowest order. The rest
  // are numbered 0 to 3 after sorting. m4 has neither title nor usable folder and is named by its
  // place in the input, counting the dropped records: sixth, so Map 6.
  std::string got;
  for (const json::Value& m : *normal.as_array())
    got += *m.get("id")->as_string() + "|" + *m.get("folderPath")->as_string() + "|" + m.get("order")->dump() + " ";
  // Orders 0.5, missing (position 2) and 5 sort first; the folder P is taken in that order.
  EXPECT_EQ(got, "m3|P|0 m2|P 2|1 m1|P 3|2 m4|Map 6|3 ");
  EXPECT_EQ(normal.as_array()->at(0).get("title")->dump(), jstr(std::string(79, 'a')));
  // The id was " m1 " and is stored trimmed. The unknown key "extra" is gone, and the missing
  // image and pins are filled in as null and an empty list.
  EXPECT_EQ(normal.as_array()->at(2).dump(),
            R"({"id":"m1","title":"P","folderPath":"P 3","image":null,"order":2,"pins":[]})");
  // The later pin of e replaces the one that would have rounded to 1.0. f is out of range before
  // rounding, and g has a string for x, which is not converted.
  EXPECT_EQ(normal.as_array()->at(3).get("pins")->dump(), R"([{"x":0.25,"y":0.5,"entryId":"e"}])");
  EXPECT_EQ(normalize_placement(*json::parse(R"({"x":0.99996,"y":1})"))->dump(), R"({"x":1.0,"y":1.0})");
  // Rounding first would turn 1.00001 into a valid 1.0; the placement is refused because the raw
  // number is tested.
  EXPECT_FALSE(normalize_placement(*json::parse(R"({"x":1.00001,"y":0})")));
  EXPECT_FALSE(normalize_placement(*json::parse(R"({"x":-0.1,"y":0})")));
}

}  // namespace
}  // namespace data::worldview
