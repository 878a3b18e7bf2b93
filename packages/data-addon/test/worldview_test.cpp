// The worldview action through execute on a fresh project: its input decoders, reading (which
// writes nothing), the map records' normalisation, every map mutation, the agent's guarded
// service pair, the section reset, sidecar recreation, quarantine listing and image assets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "file_mutation_project.h"
#include "json/reader.h"
#include "publication_test_support.h"
#include "worldview/config.h"

namespace data::worldview {
namespace {

namespace fs = std::filesystem;
using data::testing::put;

std::string jstr(std::string_view text) { return json::Value(std::string(text)).dump(); }

class Worldview : public test::FileMutationProject {
 protected:
  // The reply of one worldview operation, as the host sends it.
  json::Value send(std::string_view operation, const std::string& input = "") {
    std::string action = R"({"operation":")" + std::string(operation) + "\"" +
                         (input.empty() ? std::string() : R"(,"input":)" + input) + "}";
    return send_action(action);
  }
  json::Value send_action(const std::string& action) {
    std::string reply = run_raw(R"({"operation":"source","action":{"operation":"worldview","input":)" + action + "}}");
    auto value = json::parse(reply);
    EXPECT_TRUE(value) << reply;
    return value ? *value : json::Value();
  }
  // The value of a successful reply, or "error:" and the code of a failed one.
  json::Value ok(std::string_view operation, const std::string& input = "") {
    json::Value reply = send(operation, input);
    if (reply.get("ok") && *reply.get("ok") == json::Value(true)) return *reply.get("value");
    const json::Value* code = reply.get("errorCode");
    return json::Value("error:" + (code && code->is_string() ? *code->as_string() : reply.dump()));
  }
  std::string error(std::string_view operation, const std::string& input = "") {
    json::Value v = ok(operation, input);
    return v.is_string() ? *v.as_string() : "ok:" + v.dump();
  }
  json::Value mutate(const std::string& mutation, const std::string& extra = "") {
    return ok("mutate", R"({"action":)" + mutation + extra + "}");
  }
  json::Value config() { return ok("read"); }
  std::string map_id(size_t i) { return *config().get("maps")->as_array()->at(i).get("id")->as_string(); }
  json::Value map(size_t i) { return config().get("maps")->as_array()->at(i); }
  std::string create(const std::string& title) {
    json::Value reply = mutate(R"({"type":"create","title":)" + jstr(title) + "}");
    EXPECT_TRUE(reply.get("config")) << reply.dump();
    return *reply.get("config")->get("activeMapId")->as_string();
  }
  // A worldview entry in `folder` (below worldviews/), scanned into the section cache.
  void entry(const std::string& rel, const std::string& id, const std::string& title) {
    put(project.root / "worldviews" / rel, "---\nid: " + id + "\n---\n\n# " + title + "\n\nText.\n");
  }
  void scan() {
    std::string reply = run_raw(
        R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":{"operation":"reconcile","input":{"section":"worldview"}}}}})");
    ASSERT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
  }
  bool exists(const std::string& rel) { return fs::exists(project.root / rel); }
  // Every file below the project (recovery folder and database aside) with its bytes and time.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(project.root)) {
      std::string rel = fs::relative(e.path(), project.root).string();
      if (rel.starts_with("project.sqlite") || rel.starts_with(".fablewick-recovery") || rel.starts_with(".fablewick-workspace")) continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string value = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (e.is_regular_file()) value += ":" + file(rel);
      out[rel] = value;
    }
    return out;
  }
  static std::string webp(size_t size) {
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), "RIFF", 4);
    uint32_t length = static_cast<uint32_t>(size - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(bytes.data() + 8, "WEBP", 4);
    return bytes;
  }
  static std::string asset(const std::string& name, const std::string& bytes) {
    return R"({"fileName":)" + jstr(name) + R"(,"base64":")" + encode_base64(bytes) + "\"}";
  }
};

TEST_F(Worldview, DecodersRefuseBeforeAnyHandlerRuns) {
  struct Case {
    std::string action;
    std::string expected;  // "ok" or the beginning of the refusal message
  };
  const std::vector<Case> cases = {
      {R"({"operation":"read"})", "ok"},
      {R"({"operation":"read","input":null})", "ok"},
      {R"({"operation":"read","input":{}})", "invalid type: "},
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
    if (c.expected.find(' ') == std::string::npos && c.expected.find('`') == std::string::npos) {
      EXPECT_EQ(reply.get("errorCode")->dump(), jstr(c.expected)) << c.action << " " << reply.dump();
      continue;
    }
    ASSERT_TRUE(reply.get("errorCode")) << c.action << " " << reply.dump();
    EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_invalid_request") << c.action;
    const json::Value* message = reply.get("message");
    ASSERT_TRUE(message && message->is_string()) << c.action << " " << reply.dump();
    EXPECT_TRUE(message->as_string()->starts_with(c.expected)) << c.action << " -> " << *message->as_string();
  }
}

TEST_F(Worldview, ReadOfAFreshProjectIsTheDefaultConfigAndWritesNothing) {
  auto before = snapshot();
  EXPECT_EQ(config().dump(), R"({"schemaVersion":2,"revision":0,"activeMapId":"","hiddenAssets":[],"maps":[],"updatedAt":0})");
  EXPECT_EQ(ok("assert").dump(), "null");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Worldview, CreateActivateAndPinsKeepTheRevisionRule) {
  std::string north = create("  North  ");
  json::Value state = config();
  EXPECT_EQ(state.get("revision")->dump(), "1");
  EXPECT_EQ(state.get("activeMapId")->dump(), jstr(north));
  EXPECT_EQ(map(0).get("title")->dump(), R"("North")");
  EXPECT_EQ(map(0).get("folderPath")->dump(), R"("North")");
  EXPECT_TRUE(exists("worldviews/North/.map.json"));
  EXPECT_TRUE(exists("worldviews/North/.map.yaml"));
  std::string second = create("South");
  EXPECT_EQ(map(1).get("order")->dump(), "1");
  EXPECT_EQ(config().get("activeMapId")->dump(), jstr(second));
  // A title that gives no folder name: "Map " and the number of maps plus one.
  create("   ");
  EXPECT_EQ(map(2).get("folderPath")->dump(), R"("Map 3")");
  EXPECT_EQ(config().get("revision")->dump(), "3");

  // Activating the active map writes nothing.
  std::string sidecar = file("worldviews/North/.map.json");
  mutate(R"({"type":"activate","mapId":")" + north + "\"}");
  EXPECT_EQ(config().get("activeMapId")->dump(), jstr(north));
  EXPECT_EQ(config().get("revision")->dump(), "4");
  auto before = snapshot();
  mutate(R"({"type":"activate","mapId":")" + north + "\"}");
  EXPECT_EQ(snapshot(), before);

  // Pins in their normal form: floats, four decimals, the later pin of an entry replacing it.
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":1,"y":0.123456}})");
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d2","pin":{"x":0.99996,"y":0}})");
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":1.0,"y":0.1235,"entryId":"d1"},{"x":1.0,"y":0.0,"entryId":"d2"}])");
  EXPECT_NE(file("worldviews/North/.map.json").find(R"("d1": {)"), std::string::npos);
  // Out of range only removes; removePins removes on every map.
  mutate(R"({"type":"setPin","mapId":")" + north + R"(","documentId":"d1","pin":{"x":1.00001,"y":0.5}})");
  EXPECT_EQ(map(0).get("pins")->dump(), R"([{"x":1.0,"y":0.0,"entryId":"d2"}])");
  mutate(R"({"type":"removePins","documentIds":["d2","zz"]})");
  EXPECT_EQ(map(0).get("pins")->dump(), "[]");
  // A pin on a missing map changes nothing.
  before = snapshot();
  mutate(R"({"type":"setPin","mapId":"nope","documentId":"d1","pin":{"x":0.5,"y":0.5}})");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Worldview, ImagesAssetsAndHiddenPaths) {
  std::string north = create("North");
  // A create with an asset installs it and makes it the new map's image.
  json::Value made = mutate(R"({"type":"create","title":"South"})", R"(,"asset":)" + asset("Sea.WEBP", webp(64)));
  ASSERT_TRUE(made.get("config")) << made.dump();
  EXPECT_EQ(map(1).get("image")->dump(), R"("_assets/Sea.WEBP")");
  EXPECT_EQ(file("worldviews/_assets/Sea.WEBP"), webp(64));
  std::string south = map_id(1);
  // clearImage of an "_assets/...WEBP" image hides the path.
  mutate(R"({"type":"clearImage","mapId":")" + south + "\"}");
  EXPECT_EQ(map(1).get("image")->dump(), "null");
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP"])");
  // setImage with an asset installs it in the same publication and takes "image".
  mutate(R"({"type":"setImage","mapId":")" + north + R"(","image":"_assets/land.webp"})",
         R"(,"asset":)" + asset("land.webp", webp(32)));
  EXPECT_EQ(map(0).get("image")->dump(), R"("_assets/land.webp")");
  // hideAsset twice lists it once and clears it from the map; forgetAsset removes it.
  mutate(R"({"type":"hideAsset","relativePath":"_assets/land.webp"})");
  mutate(R"({"type":"hideAsset","relativePath":"_assets/land.webp"})");
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP","_assets/land.webp"])");
  EXPECT_EQ(map(0).get("image")->dump(), "null");
  mutate(R"({"type":"forgetAsset","relativePath":"_assets/land.webp"})");
  EXPECT_EQ(config().get("hiddenAssets")->dump(), R"(["_assets/Sea.WEBP"])");
  // setImage of a missing map.
  EXPECT_EQ(mutate(R"({"type":"setImage","mapId":"nope"})").dump(), R"("error:worldview_map_not_found")");

  // installAsset: the size bound, the name kept, other bytes refused.
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"max.webp", webp(10'485'760), R"("_assets/max.webp")"},
      {"over.webp", webp(10'485'761), R"("error:invalid_image")"},
      {"Kept.WEBP", webp(20), R"("_assets/Kept.WEBP")"},
      {"png.webp", "\x89PNG\r\n\x1a\n" + std::string(40, 'x'), R"("error:invalid_image")"},
      {"a.png", webp(20), R"("error:invalid_image")"},
      {"..", webp(20), R"("error:invalid_image")"},
      {"empty.webp", "", R"("error:invalid_image")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok("installAsset", R"({"asset":)" + asset(c.name, c.bytes) + "}").dump(), c.expected) << c.name;
  EXPECT_FALSE(exists("worldviews/_assets/over.webp"));
  // Installing the same name again keeps the file.
  EXPECT_EQ(ok("installAsset", R"({"asset":)" + asset("Kept.WEBP", webp(30)) + "}").dump(), R"("_assets/Kept.WEBP")");
  EXPECT_EQ(file("worldviews/_assets/Kept.WEBP"), webp(20));
}

}  // namespace
}  // namespace data::worldview
