/*
 * Tests the project health audit from its JSON request to its JSON reply. The first tests decode
 * requests and pin the exact refusal messages, and the next ones check how the result of one
 * section is wrapped as ok or error, or ends the whole audit. The remaining tests run the audit on
 * a real temporary project folder, with the readers replaced by fakes that append to a shared call
 * log. The reply shows what each section reported, while the log shows which readers ran and in
 * what order, so a refusal made before reading can be told from a failure of the reader. Tests
 * change single fakes or put symbolic links in the project before they start the audit.
 */
#include "project_health/project_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_write/probe.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "result_code.h"
#include "sidecar/sidecar.h"
#include "test_tmp_dir.h"

namespace data::project_health {
namespace {

using test::TestTmpDir;
using test::write_text;

// Keeps repeated keys in the parsed value so that the decoder is the one to meet them and answer
// "duplicate field". The expectation cannot be an ASSERT, which returns without a value, so bad
// JSON is reported and an empty value handed back.
json::Value parse_keep_all(std::string_view text) {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto v = json::parse(text, options);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// ---- Input ----------------------------------------------------------------------------

constexpr std::string_view kFullInput = R"({
  "locale": "en", "manuscripts": [{"relativePath": "chapters/a.md", "section": "chapters"}],
  "sectionManifests": ["chapters"], "worldviewManifest": true, "plotline": false, "audioManifest": true,
  "audioIndex": false, "audioBlocks": true, "characterCanvas": false, "sceneCanvas": true,
  "documentTimes": ["chapters/.documents.json"], "worldviewMapVisuals": false})";

// Folds both outcomes into one string for the refusal table. Input that is wrongly accepted gives
// "ok", which matches none of the expected messages and so fails the row.
std::string decode_error(std::string_view text) {
  Inspect out;
  auto r = decode::decode_value(parse_keep_all(text), out);
  return r ? std::string("ok") : r.error().message;
}

// kFullInput with one key's value replaced, or the key removed when value is empty.
std::string with_key(std::string_view key, std::string_view value) {
  // The unchecked dereference relies on kFullInput being valid JSON. The members are copied in
  // their old order with a replacement put in the same place, so the other fields stay as they
  // were. The replacement is JSON text: a string needs its own quotes, and an empty argument
  // removes the key. A key that kFullInput lacks changes nothing.
  json::Value v = *json::parse(kFullInput);
  json::Object out;
  for (const auto& m : *v.as_object()) {
    if (m.key != key)
      out.insert(m.key, m.value);
    else if (!value.empty())
      out.insert(m.key, *json::parse(value));
  }
  return json::to_string(json::Value(std::move(out)));
}

// The eight flags in kFullInput alternate between true and false in declaration order, so two
// neighbouring flags that were swapped while decoding would show.
TEST(ProjectHealthInput, DecodesAllTwelveKeys) {
  Inspect in;
  ASSERT_TRUE(decode::decode_value(parse_keep_all(kFullInput), in));
  EXPECT_EQ(in.locale, "en");
  ASSERT_EQ(in.manuscripts.size(), 1u);
  EXPECT_EQ(in.manuscripts[0].relative_path, "chapters/a.md");
  EXPECT_EQ(in.manuscripts[0].section, "chapters");
  EXPECT_EQ(in.section_manifests, std::vector<std::string>{"chapters"});
  EXPECT_TRUE(in.worldview_manifest);
  EXPECT_FALSE(in.plotline);
  EXPECT_TRUE(in.audio_manifest);
  EXPECT_FALSE(in.audio_index);
  EXPECT_TRUE(in.audio_blocks);
  EXPECT_FALSE(in.character_canvas);
  EXPECT_TRUE(in.scene_canvas);
  EXPECT_EQ(in.document_times, std::vector<std::string>{"chapters/.documents.json"});
  EXPECT_FALSE(in.worldview_map_visuals);

  // The positional form lists the members in declaration order.
  Inspect positional;
  // Counting from 0, the array sets position 4 (plotline), 8 (characterCanvas) and 11
  // (worldviewMapVisuals) to true. Moving a member of Inspect would shift these meanings.
  ASSERT_TRUE(decode::decode_value(
      parse_keep_all(R"(["fr", [], [], false, true, false, false, false, true, false, [], true])"), positional));
  EXPECT_EQ(positional.locale, "fr");
  EXPECT_TRUE(positional.plotline);
  EXPECT_TRUE(positional.character_canvas);
  EXPECT_TRUE(positional.worldview_map_visuals);
}

// Messages are compared in full, including the quoting and the list of expected names, so a
// renamed, added or reordered field has to be changed here as well.
TEST(ProjectHealthInput, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Rows with a surplus key cut the closing brace from kFullInput and append the key with a new
  // brace, because with_key can replace or remove a key but not add one. The appended "plotline"
  // is therefore its second occurrence. In the row with two manuscripts the first is valid, so the
  // error must come from the second. The row that repeats relativePath leaves out most other
  // fields, yet the duplicate is reported, since it is met before missing fields are looked for.
  const Case cases[] = {
      {with_key("documentTimes", ""), "missing field `documentTimes`"},
      {with_key("locale", ""), "missing field `locale`"},
      {std::string(kFullInput.substr(0, kFullInput.size() - 1)) + R"(, "extra": 1})",
       "unknown field `extra`, expected one of `locale`, `manuscripts`, `sectionManifests`, `worldviewManifest`, "
       "`plotline`, `audioManifest`, `audioIndex`, `audioBlocks`, `characterCanvas`, `sceneCanvas`, `documentTimes`, "
       "`worldviewMapVisuals`"},
      {std::string(kFullInput.substr(0, kFullInput.size() - 1)) + R"(, "plotline": true})",
       "duplicate field `plotline`"},
      {with_key("plotline", R"("yes")"), "invalid type: string \"yes\", expected a boolean"},
      {with_key("plotline", "1"), "invalid type: integer `1`, expected a boolean"},
      {with_key("locale", "5"), "invalid type: integer `5`, expected a string"},
      {with_key("sectionManifests", R"("chapters")"), "invalid type: string \"chapters\", expected a sequence"},
      {with_key("sectionManifests", "[1]"), "invalid type: integer `1`, expected a string"},
      {with_key("documentTimes", "{}"), "invalid type: map, expected a sequence"},
      {with_key("manuscripts", "null"), "invalid type: null, expected a sequence"},
      {with_key("manuscripts", R"([{"relativePath": "chapters/a.md"}])"), "missing field `section`"},
      {with_key("manuscripts", R"([{"relativePath": "a", "section": "chapters"}, {"relativePath": "a", "section": "chapters", "extra": 1}])"),
       "unknown field `extra`, expected `relativePath` or `section`"},
      {R"({"locale": "en", "manuscripts": [{"relativePath": "a", "relativePath": "b", "section": "chapters"}]})",
       "duplicate field `relativePath`"},
      {with_key("manuscripts", R"([{"relativePath": 3, "section": "chapters"}])"),
       "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(ProjectHealthInput, ActionAndOperationNames) {
  const std::string input(kFullInput);
  Action action;
  ASSERT_TRUE(decode::decode_value(parse_keep_all(R"({"operation": "inspect", "input": )" + input + "}"), action));
  EXPECT_EQ(std::get<Inspect>(action.value).locale, "en");

  // Operation names are case-sensitive, so a capital letter makes an unknown variant.
  auto refused = decode::decode_value(parse_keep_all(R"({"operation": "Inspect", "input": )" + input + "}"), action);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown variant `Inspect`, expected `inspect`");

  // A visitor turns a name into its position in the declaration, and "inspect" as the sole
  // operation is 0.
  EXPECT_EQ(*visit_project_health_operation("inspect"), 0u);
  EXPECT_EQ(visit_project_health_operation("inspects").error().message,
            "unknown variant `inspects`, expected `inspect`");
  // The array has seven bytes and no terminating NUL, so the byte form has to go by the length it
  // is given.
  const unsigned char bytes[] = {'i', 'n', 's', 'p', 'e', 'c', 't'};
  EXPECT_EQ(*visit_project_health_operation_bytes(bytes), 0u);
  EXPECT_EQ(*deserialize_project_health_operation(*json::parse(R"("inspect")")), 0u);
  // An operation may also come as an object with the name as its key and null as its value. It
  // gives the same index as the plain string, and an unknown key gets the same message as an
  // unknown string.
  EXPECT_EQ(*deserialize_project_health_operation(*json::parse(R"({"inspect": null})")), 0u);
  EXPECT_EQ(deserialize_project_health_operation(*json::parse(R"({"other": null})")).error().message,
            "unknown variant `other`, expected `inspect`");

  // Decoding can also go in two steps, with the index of the operation found first and the input
  // decoded for that index. Errors in the input come through with the same text as in a direct
  // decode.
  auto decoded = decode_project_health_action(0, parse_keep_all(input));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<Inspect>(decoded->value).document_times.size(), 1u);
  EXPECT_EQ(decode_project_health_action(0, parse_keep_all(with_key("documentTimes", ""))).error().message,
            "missing field `documentTimes`");

  // The indexes follow the declaration order that the positional form uses: locale is 0, plotline
  // 4 and worldviewMapVisuals, the last of twelve, 11.
  EXPECT_EQ(*visit_inspect_field("worldviewMapVisuals"), 11u);
  EXPECT_EQ(*visit_inspect_field("locale"), 0u);
  EXPECT_TRUE(visit_inspect_field("Locale").error().message.starts_with("unknown field `Locale`, expected one of"));
  const unsigned char key[] = {'p', 'l', 'o', 't', 'l', 'i', 'n', 'e'};
  EXPECT_EQ(*visit_inspect_field_bytes(key), 4u);
  EXPECT_EQ(*source::visit_document_locator_field("section"), 1u);
  EXPECT_EQ(source::visit_document_locator_field("path").error().message,
            "unknown field `path`, expected `relativePath` or `section`");
}

// ---- Section results ------------------------------------------------------------------

DataError sqlite_error(json::Value code) {
  // The code is taken as a JSON value rather than an integer so that tests can also pass doubles,
  // strings and numbers out of range. Message and error code stay the same, which leaves
  // sqliteCode as the one thing that differs between two such errors.
  json::Object details;
  details.insert("sqliteCode", std::move(code));
  return DataError(std::string("local_data_sqlite_failed"), std::string("attempt to write a readonly database"),
                   json::Value(std::move(details)));
}

// A section result has two levels of failure: a wrapped error stays inside the reply as ok false,
// while an error handed back as the result itself ends the audit.
TEST(SectionResult, WrapsOrHandsBack) {
  EXPECT_EQ(json::to_string(*section_result(json::Value(3))), R"({"ok":true,"value":3})");
  // An error without details is written without a "details" key, rather than with a null.
  EXPECT_EQ(json::to_string(*section_result(std::unexpected(DataError("x_failed", "why")))),
            R"({"ok":false,"error":{"errorCode":"x_failed","message":"why"}})");

  struct Case {
    DataError error;
    bool aborts;
  };
  // An extended SQLite code carries its primary code in the low eight bits, and primary code 8
  // means read-only: 264 is 256 + 8, 1032 is 4 * 256 + 8 and -248 is -256 + 8. Code 5 has other
  // low bits. A double or a string is not taken as a code, even when its value looks right. The
  // unsigned number is 2^64 - 248, whose low bits are also 8, but it does not fit a signed 64-bit
  // integer and so does not count.
  const Case cases[] = {
      {DataError("local_data_shared_read_write_refused"), true},
      {sqlite_error(json::Value(8)), true},
      {sqlite_error(json::Value(264)), true},  // SQLITE_READONLY_RECOVERY
      {sqlite_error(json::Value(1032)), true},
      {sqlite_error(json::Value(5)), false},  // busy
      {sqlite_error(json::Value(-248)), true},  // low eight bits of -248 are 8
      {sqlite_error(json::Value(264.0)), false},
      {sqlite_error(json::Value("8")), false},
      {sqlite_error(json::Value(uint64_t{18446744073709551368ULL})), false},  // beyond i64
      {DataError("local_data_io_failed", "x"), false},
  };
  for (const Case& c : cases) {
    auto r = section_result(std::unexpected(c.error));
    EXPECT_EQ(!r.has_value(), c.aborts) << json::to_string(c.error.to_value());
    // In either case the error must arrive unchanged, handed back as it is or wrapped under
    // "error".
    if (!r) EXPECT_EQ(r.error(), c.error);
    else EXPECT_EQ(*r->get("error"), c.error.to_value());
  }
}

TEST(CountTreeNodes, CountsEveryItemAndChild) {
  struct Item {
    std::vector<Item> children;
  };
  // Three items at the top, two children under the second, and two more under the last of those: 3
  // + 2 + 2 = 7.
  const std::vector<Item> tree = {Item{}, Item{{Item{}, Item{{Item{}, Item{}}}}}, Item{}};
  // The return type is spelled out because the lambda would otherwise return a copy of the vector,
  // and a view of the children would then refer to a temporary.
  auto children = [](const Item& i) -> const std::vector<Item>& { return i.children; };
  EXPECT_EQ(count_tree_nodes<Item>(std::span<const Item>(tree), children), 7u);
  EXPECT_EQ(count_tree_nodes<Item>(std::span<const Item>(), children), 0u);
}

// ---- The audit ------------------------------------------------------------------------

class AuditTest : public ::testing::Test {
 protected:
  // The section folders exist as real folders from the start, so a test that wants a link in place
  // of one has to remove the folder first. The "outside" folder lies next to the project, where
  // "../outside" from the root reaches it.
  void SetUp() override {
    root = tmp / "project";
    for (const char* dir : {"chapters", "characters", "scenes", "worldviews", "settings", "plotlines", "audiobooks",
                            "references"})
      std::filesystem::create_directories(root + "/" + dir);
    std::filesystem::create_directories(tmp / "outside");
    reads = fake_reads();
  }

  // Reads that succeed with a value naming themselves and record that they ran.
  AuditReads fake_reads() {
    // The fakes capture this, so they use the root and the log as they are at the time of the
    // call. The log is not cleared when a new set is made.
    AuditReads r;
    auto named = [this](std::string name) {
      // The name is captured by value because the returned function outlives this call and its
      // parameter.
      return [this, name]() -> Result<json::Value> {
        calls.push_back(name);
        return json::Value(name);
      };
    };
    // Answers with the number of locators it received. The limit of 100000 belongs to this fake,
    // so a test can show that a refusal by the reader stays within its section.
    r.inspect_manuscripts = [this](std::span<const source::DocumentLocator> list) -> Result<json::Value> {
      calls.push_back("manuscripts");
      if (list.size() > 100000) return std::unexpected(DataError("local_data_invalid_request"));
      return json::Value(static_cast<uint64_t>(list.size()));
    };
    r.reference_health = named("referenceHealth");
    // The section name selects the outcome: "chapters" is ok with 7 items, "characters" is
    // missing, "scene" is damaged, and any other name is an error of the read itself. The key is
    // "scene" although the folder is called "scenes".
    r.read_section_state = [this](std::string_view section) -> Result<SectionManifestState> {
      calls.push_back("section:" + std::string(section));
      if (section == "chapters") return SectionManifestState{SectionManifestState::Kind::Ok, "", 7};
      if (section == "characters") return SectionManifestState{SectionManifestState::Kind::Missing, "", 0};
      if (section == "scene") return SectionManifestState{SectionManifestState::Kind::Damaged, "bad yaml", 0};
      return std::unexpected(DataError("invalid_project_section"));
    };
    // The locale goes into the log entry so that a test can see the one from the request arrive
    // here.
    r.worldview_damage = [this](std::string_view locale) -> Result<json::Value> {
      calls.push_back("worldviewDamage:" + std::string(locale));
      return *json::parse(R"([{"path":"worldviews/a.md","message":"broken"}])");
    };
    r.read_worldview_manifest = [this]() -> Result<WorldviewManifestState> {
      calls.push_back("worldviewIndex");
      return WorldviewManifestState{WorldviewManifestState::Kind::Ok, *json::parse(R"({"maps":[1,2,3]})")};
    };
    // Unlike the other fakes this one reads a real file, so the plotline test covers the sidecar
    // parser too. A missing file is not an error: the inner optional is empty, and the parser gets
    // an empty string.
    r.load_plotline = [this]() -> Result<json::Value> {
      calls.push_back("plotline");
      auto file = file_write::read_file_limited(root + "/plotlines/.plotline.json", std::nullopt);
      if (!file) return std::unexpected(file.error());
      const json::Value normalised = sidecar::parse_plotline_sidecar(*file ? (*file)->bytes : std::string());
      return *normalised.get("config");
    };
    r.audio_manifest = named("audioManifest");
    r.read_character_canvas = named("characterCanvas");
    r.read_scene_canvas = named("sceneCanvas");
    r.audio_index = named("audioIndex");
    r.audio_blocks = named("audioBlocks");
    r.worldview_map_visuals = named("worldviewMapVisuals");
    // The text goes into the log as received, which lets a test check how invalid bytes were
    // converted before parsing. Text that begins with "{" passes, whatever follows.
    r.parse_document_times = [this](std::string_view text) -> Result<void> {
      calls.push_back("times:" + std::string(text));
      if (text.starts_with("{")) return {};
      return std::unexpected(DataError("project_file_damaged", "not an object"));
    };
    return r;
  }

  // Turns on the eight flags and leaves the three lists empty, so a test adds just the
  // manuscripts, sections or time files it needs.
  Inspect all_on() {
    Inspect in;
    in.locale = "de";
    in.worldview_manifest = in.plotline = in.audio_manifest = in.audio_index = in.audio_blocks = true;
    in.character_canvas = in.scene_canvas = in.worldview_map_visuals = true;
    return in;
  }

  // For audits that are expected to complete, even when sections inside them fail. Tests of an
  // audit that ends early call run_audit directly, because a failure here is reported as a test
  // failure.
  json::Value audit(const Inspect& in) {
    auto r = run_audit(root, in, reads);
    EXPECT_TRUE(r.has_value()) << (r ? "" : json::to_string(r.error().to_value()));
    return r ? *r : json::Value();
  }

  // Lists the keys in the order they are stored, so comparing the result also checks the order of
  // the reply.
  static std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : *v.as_object()) out.push_back(m.key);
    return out;
  }

  // The target is stored as given and need not exist yet. Callers pass paths built from the
  // temporary folder or the root, because a relative target would be resolved from the folder that
  // holds the link. ASSERT leaves this helper but not the test that called it.
  void link(const std::string& target, std::string_view rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + std::string(rel)).c_str()), 0) << rel;
  }

  TestTmpDir tmp;
  std::string root;
  AuditReads reads;
  // The log shared by the fakes. It starts empty in each test, since the framework builds a new
  // fixture object for every one.
  std::vector<std::string> calls;
};

// Manuscripts and reference health are read even for an empty request, and the two maps are
// present but empty. Sections whose flag is off leave no key at all, rather than a null.
TEST_F(AuditTest, EverythingOffGivesTheFourFixedKeys) {
  const json::Value reply = audit(Inspect{});
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"manuscripts", "referenceHealth", "sectionManifests", "documentTimes"}));
  EXPECT_EQ(json::to_string(reply),
            R"({"manuscripts":{"ok":true,"value":0},"referenceHealth":{"ok":true,"value":"referenceHealth"},)"
            R"("sectionManifests":{},"documentTimes":{}})");
}

TEST_F(AuditTest, EverythingOnRunsInOrder) {
  // Two lanes and one beat give the plotline itemCount of 3 expected below.
  write_text(root + "/plotlines/.plotline.json",
             R"({"lanes":[{"id":"l","folderName":"L"},{"id":"m","folderName":"M"}],)"
             R"("beats":[{"id":"b","laneId":"l","fileName":"b.md"}]})");
  write_text(root + "/chapters/.documents.json", "{}");
  Inspect in = all_on();
  // The section "nowhere" gets an error in the reply but has no entry in the log, so it is refused
  // before the section reader is called.
  in.section_manifests = {"chapters", "characters", "scene", "nowhere"};
  in.document_times = {"chapters/.documents.json"};
  const json::Value reply = audit(in);
  // The order of the reply is not the order of the reads: the section manifests are read third but
  // come second to last in the reply, and the document times are parsed before the map visuals but
  // stand at the very end.
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"manuscripts", "referenceHealth", "worldviewDamage",
                                                   "worldviewIndex", "plotline", "audioManifest", "characterCanvas",
                                                   "sceneCanvas", "audioIndex", "audioBlocks", "worldviewMapVisuals",
                                                   "sectionManifests", "documentTimes"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"manuscripts", "referenceHealth", "section:chapters", "section:characters",
                                             "section:scene", "worldviewDamage:de", "worldviewIndex",
                                             "plotline", "audioManifest", "characterCanvas", "sceneCanvas",
                                             "audioIndex", "audioBlocks", "times:{}", "worldviewMapVisuals"}));
  EXPECT_EQ(json::to_string(*reply.get("worldviewDamage")),
            R"({"ok":true,"value":[{"path":"worldviews/a.md","message":"broken"}]})");
  EXPECT_EQ(json::to_string(*reply.get("worldviewIndex")), R"({"ok":true,"value":{"status":"ok","mapCount":3}})");
  EXPECT_EQ(json::to_string(*reply.get("plotline")), R"({"ok":true,"value":{"itemCount":3}})");
  // For the two canvases the reply says only whether the read worked, so the value of the reader
  // is replaced by null. For audioBlocks the value is passed on.
  EXPECT_EQ(json::to_string(*reply.get("characterCanvas")), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::to_string(*reply.get("sceneCanvas")), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::to_string(*reply.get("audioBlocks")), R"({"ok":true,"value":"audioBlocks"})");
  // Missing and damaged are findings about a manifest and come back with ok true. Only a failure
  // of the check itself gives ok false.
  EXPECT_EQ(json::to_string(*reply.get("sectionManifests")),
            R"({"chapters":{"ok":true,"value":{"status":"ok","itemCount":7}},)"
            R"("characters":{"ok":true,"value":{"status":"missing"}},)"
            R"("scene":{"ok":true,"value":{"status":"damaged","message":"bad yaml"}},)"
            R"("nowhere":{"ok":false,"error":{"errorCode":"invalid_project_section"}}})");
  EXPECT_EQ(json::to_string(*reply.get("documentTimes")), R"({"chapters/.documents.json":{"ok":true,"value":null}})");
}

// Calls the check directly, without run_audit, so the result is the bare state with no ok wrapper
// around it. The last two rows show that maps is counted when it is an array: an object with one
// member and an absent key both give 0.
TEST_F(AuditTest, WorldviewIndexStates) {
  struct Case {
    WorldviewManifestState state;
    std::string expected;
  };
  const Case cases[] = {
      {{WorldviewManifestState::Kind::Missing, {}}, R"({"status":"missing"})"},
      {{WorldviewManifestState::Kind::Damaged, {}}, R"({"status":"damaged"})"},
      {{WorldviewManifestState::Kind::Ok, *json::parse(R"({"maps":{"a":1}})")}, R"({"status":"ok","mapCount":0})"},
      {{WorldviewManifestState::Kind::Ok, *json::parse(R"({})")}, R"({"status":"ok","mapCount":0})"},
  };
  for (const Case& c : cases) {
    reads.read_worldview_manifest = [&]() -> Result<WorldviewManifestState> { return c.state; };
    EXPECT_EQ(json::to_string(*check_worldview_index(root, reads)), c.expected);
  }
}

// A load that succeeds can still fail its section, because both lanes and beats have to be arrays:
// the first case lacks beats and the second has an object there. When the loader itself fails, as
// in the last case, its own error code is kept.
TEST_F(AuditTest, PlotlineShape) {
  Inspect in;
  in.plotline = true;
  reads.load_plotline = []() -> Result<json::Value> { return *json::parse(R"({"lanes":[]})"); };
  EXPECT_EQ(json::to_string(*audit(in).get("plotline")),
            R"({"ok":false,"error":{"errorCode":"local_data_source_shape_invalid"}})");
  reads.load_plotline = []() -> Result<json::Value> { return *json::parse(R"({"lanes":[],"beats":{}})"); };
  EXPECT_EQ(json::to_string(*audit(in).get("plotline")),
            R"({"ok":false,"error":{"errorCode":"local_data_source_shape_invalid"}})");
  reads.load_plotline = []() -> Result<json::Value> { return std::unexpected(DataError("project_file_damaged")); };
  EXPECT_EQ(json::to_string(*audit(in).get("plotline")), R"({"ok":false,"error":{"errorCode":"project_file_damaged"}})");
}

// Gives seven entries with one path twice. The repeated path appears once in the reply, at its
// first position, so six keys remain. Three files reach the parser: one is accepted, one refused
// by it and one accepted after conversion. The missing file, the path that leaves the project and
// the linked file fail before that.
TEST_F(AuditTest, DocumentTimesEntries) {
  write_text(root + "/chapters/.documents.json", "{\"a\":1}");
  write_text(root + "/scenes/.documents.json", "[bad");
  // Neither byte is valid UTF-8 here: 0xFF never occurs in it, and 0xC3 needs a continuation byte
  // but is followed by "}". Each turns into one replacement character, and the entry still
  // succeeds.
  write_text(root + "/settings/.documents.json", "{\xFF\xC3}");
  write_text(tmp / "outside/.documents.json", "{}");
  link(tmp / "outside/.documents.json", "worldviews/.documents.json");
  Inspect in;
  in.document_times = {"chapters/missing.json", "chapters/.documents.json", "scenes/.documents.json",
                       "../outside/.documents.json", "worldviews/.documents.json", "settings/.documents.json",
                       "chapters/missing.json"};
  const json::Value times = *audit(in).get("documentTimes");
  EXPECT_EQ(keys(times), (std::vector<std::string>{"chapters/missing.json", "chapters/.documents.json",
                                                   "scenes/.documents.json", "../outside/.documents.json",
                                                   "worldviews/.documents.json", "settings/.documents.json"}));
  // The text of a failed read contains the system's error number, where 2 is ENOENT.
  EXPECT_EQ(json::to_string(*times.get("chapters/missing.json")),
            R"x({"ok":false,"error":{"errorCode":"local_data_io_failed","message":"No such file or directory (os error 2)"}})x");
  EXPECT_EQ(json::to_string(*times.get("chapters/.documents.json")), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::to_string(*times.get("scenes/.documents.json")),
            R"({"ok":false,"error":{"errorCode":"project_file_damaged","message":"not an object"}})");
  // The refusals in this map carry no details with a path, unlike those of the other sections,
  // since the key of the entry already names it.
  EXPECT_EQ(json::to_string(*times.get("../outside/.documents.json")),
            R"({"ok":false,"error":{"errorCode":"invalid_project_relative_path"}})");
  EXPECT_EQ(json::to_string(*times.get("worldviews/.documents.json")),
            R"({"ok":false,"error":{"errorCode":"project_path_symlink_escape"}})");
  EXPECT_EQ(json::to_string(*times.get("settings/.documents.json")), R"({"ok":true,"value":null})");
  // Invalid UTF-8 reaches the parser as replacement characters.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "times:{\xEF\xBF\xBD\xEF\xBF\xBD}"), calls.end());
  // The linked file outside the project was never read.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("times:"); }), 3);
}

// Each location the audit reads is refused in its own section when it passes through a
// symbolic link, whether the link points inside or outside the project, and the reader of
// that section never runs; the other sections are unaffected.
TEST_F(AuditTest, SymbolicLinksAndEscapesAtEveryLocation) {
  // These are the link targets, one file and one folder outside the project and their counterparts
  // within it. They have to exist, so that a refusal is due to the link and not to a missing
  // target.
  write_text(tmp / "outside/file", "{}");
  write_text(root + "/chapters/inside.md", "x");
  std::filesystem::create_directories(tmp / "outside/dir");
  struct Case {
    std::string location;     // the link created in the project
    bool file;                // link to a file (else to a folder)
    std::string section;      // where the refusal shows
    std::string path;         // the location named by the refusal
    std::string reader;       // the read that must not run
  };
  const Case cases[] = {
      {"plotlines/.plotline.json", true, "plotline", "plotlines/.plotline.json", "plotline"},
      {"characters/.canvas.json", true, "characterCanvas", "characters/.canvas.json", "characterCanvas"},
      {"scenes/.canvas.json", true, "sceneCanvas", "scenes/.canvas.json", "sceneCanvas"},
      {"audiobooks/.audio.yaml", true, "audioManifest", "audiobooks/.audio.yaml", "audioManifest"},
      {"audiobooks/.audio-blocks.json", true, "audioBlocks", "audiobooks/.audio-blocks.json", "audioBlocks"},
      {"references", false, "referenceHealth", "references", "referenceHealth"},
      {"chapters/linked.md", true, "manuscripts", "chapters/linked.md", "manuscripts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // Readers that ran for an earlier case would otherwise still be in the log and break the count
    // of zero below. It is not cleared between the two targets, so the reader must stay silent for
    // both.
    calls.clear();
    const std::string at = root + "/" + c.location;
    // The "references" case starts from a real folder, which has to go before a link can take its
    // name. For the file cases there is nothing to remove, and that is not an error.
    std::filesystem::remove_all(at);
    for (const std::string& target : {tmp / (c.file ? "outside/file" : "outside/dir"),
                                     root + (c.file ? "/chapters/inside.md" : "/chapters")}) {
      // Removes the link from the previous target, not the file or folder it points to.
      std::filesystem::remove(at);
      link(target, c.location);
      Inspect in = all_on();
      // The linked manuscript is listed in every case but exists only in its own. In the others
      // its path is simply missing, and the section must still be ok, so a missing file is not
      // mistaken for a link.
      in.manuscripts = {{"chapters/inside.md", "chapters"}, {"chapters/linked.md", "chapters"}};
      const json::Value reply = audit(in);
      EXPECT_EQ(json::to_string(*reply.get(c.section)),
                R"({"ok":false,"error":{"errorCode":"project_path_symlink_escape","details":{"path":")" + c.path +
                    R"("}}})");
      EXPECT_EQ(std::count(calls.begin(), calls.end(), c.reader), 0);
      // Section manifests and document times are maps with one result per entry and have no ok of
      // their own, so they are skipped along with the refused section.
      for (const auto& m : *reply.as_object()) {
        if (m.key == c.section || m.key == "sectionManifests" || m.key == "documentTimes") continue;
        EXPECT_EQ(*m.value.get("ok"), json::Value(true)) << m.key;
      }
    }
    // Puts the project back as it was, including the real "references" folder, so that the next
    // case has a single link to refuse.
    std::filesystem::remove(at);
    if (!c.file) std::filesystem::create_directories(at);
  }
}

// A linked section folder is refused for every section that reads inside it.
TEST_F(AuditTest, LinkedSectionFolders) {
  std::filesystem::remove_all(root + "/worldviews");
  // The link is made before its target, which is created two lines further down. Making a symbolic
  // link does not check the target.
  link(tmp / "outside/dir", "worldviews");
  std::filesystem::remove_all(root + "/audiobooks");
  std::filesystem::create_directories(tmp / "outside/dir");
  // This link stays within the project and must be refused just like the two that lead out of it.
  link(root + "/settings", "audiobooks");
  std::filesystem::remove_all(root + "/chapters");
  link(tmp / "outside/dir", "chapters");
  Inspect in = all_on();
  in.section_manifests = {"chapters", "characters"};
  in.document_times = {"chapters/.documents.json"};
  in.manuscripts = {{"chapters/a.md", "chapters"}};
  const json::Value reply = audit(in);
  auto refused = [](std::string_view path) {
    return R"({"ok":false,"error":{"errorCode":"project_path_symlink_escape","details":{"path":")" + std::string(path) +
           R"("}}})";
  };
  // The three worldview sections depend on the folder as a whole, so their refusals name the
  // folder rather than a file in it.
  for (const char* key : {"worldviewDamage", "worldviewIndex", "worldviewMapVisuals"})
    EXPECT_EQ(json::to_string(*reply.get(key)), refused("worldviews")) << key;
  // The path in a refusal is the location the section wanted to read, not the link that was met on
  // the way. With the same linked folder, the manifest and the blocks name their files, while the
  // index names the folder.
  EXPECT_EQ(json::to_string(*reply.get("audioManifest")), refused("audiobooks/.audio.yaml"));
  EXPECT_EQ(json::to_string(*reply.get("audioBlocks")), refused("audiobooks/.audio-blocks.json"));
  EXPECT_EQ(json::to_string(*reply.get("audioIndex")), refused("audiobooks"));
  EXPECT_EQ(json::to_string(*reply.get("manuscripts")), refused("chapters/a.md"));
  EXPECT_EQ(json::to_string(*reply.get("sectionManifests")->get("chapters")), refused("chapters"));
  // The check is made for each section separately, so a neighbour with a real folder is still
  // read.
  EXPECT_EQ(*reply.get("sectionManifests")->get("characters")->get("ok"), json::Value(true));
  EXPECT_EQ(json::to_string(*reply.get("documentTimes")->get("chapters/.documents.json")),
            R"({"ok":false,"error":{"errorCode":"project_path_symlink_escape"}})");
  EXPECT_EQ(*reply.get("plotline")->get("ok"), json::Value(true));
  // The prefix covers all three worldview readers, whose log entries start with that word.
  // Together with the comparisons below it, this shows that the refusals came before any read
  // through these links.
  for (const std::string& call : calls) {
    EXPECT_FALSE(call.starts_with("worldview")) << call;
    EXPECT_NE(call, "audioManifest");
    EXPECT_NE(call, "manuscripts");
    EXPECT_NE(call, "section:chapters");
  }
}

// One bad path refuses the whole list, even after a good one, and the details name the offending
// path. The code differs from the one for links, because this path leaves the project by its own
// text.
TEST_F(AuditTest, EscapingManuscriptPath) {
  Inspect in;
  in.manuscripts = {{"chapters/a.md", "chapters"}, {"../x.md", "chapters"}};
  EXPECT_EQ(json::to_string(*audit(in).get("manuscripts")),
            R"({"ok":false,"error":{"errorCode":"invalid_project_relative_path","details":{"path":"../x.md"}}})");
}

TEST_F(AuditTest, TooManyManuscriptsIsTheSectionsFailure) {
  Inspect in = all_on();
  // One more than the limit in the fake reader. Repeating the same locator is enough, since the
  // fake looks only at the length of the list.
  in.manuscripts.assign(100001, source::DocumentLocator{"chapters/a.md", "chapters"});
  const json::Value reply = audit(in);
  EXPECT_EQ(json::to_string(*reply.get("manuscripts")),
            R"({"ok":false,"error":{"errorCode":"local_data_invalid_request"}})");
  EXPECT_EQ(*reply.get("audioBlocks")->get("ok"), json::Value(true));
  // The reply still has its thirteen keys, eight for the flags and five others, so the failure has
  // not removed any section.
  EXPECT_EQ(reply.as_object()->size(), 13u);
}

// Goes through run_audit directly because the audit itself must fail here, not just a section in
// its reply.
TEST_F(AuditTest, FailuresThatNeedExclusiveAccessEndTheAudit) {
  Inspect in = all_on();
  in.document_times = {"chapters/.documents.json"};
  reads.audio_manifest = [this]() -> Result<json::Value> {
    calls.push_back("audioManifest");
    return std::unexpected(DataError("local_data_shared_read_write_refused"));
  };
  auto r = run_audit(root, in, reads);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code, "local_data_shared_read_write_refused");
  // With everything switched on, the canvases, the audio index and further reads would normally
  // follow the audio manifest, so a last entry of "audioManifest" proves that the audit stopped
  // there.
  EXPECT_EQ(calls.back(), "audioManifest");  // nothing ran after it

  // Restores the working audio manifest, so that the next failure can come only from the section
  // reader replaced below.
  reads = fake_reads();
  in.section_manifests = {"chapters"};
  reads.read_section_state = [](std::string_view) -> Result<SectionManifestState> {
    // The same rule holds inside the per-section map: 264 has 8 in its low eight bits, so the
    // error leaves the map and ends the audit.
    return std::unexpected(sqlite_error(json::Value(264)));
  };
  r = run_audit(root, in, reads);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sqlite_error(json::Value(264)));

  // Same place and same kind of error, but with code 5 the failure stays in the entry for
  // "chapters" and the audit completes.
  reads.read_section_state = [](std::string_view) -> Result<SectionManifestState> {
    return std::unexpected(sqlite_error(json::Value(5)));
  };
  r = run_audit(root, in, reads);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get("sectionManifests")->get("chapters")->get("error"), sqlite_error(json::Value(5)).to_value());
}

// An empty read is answered with an error for its section instead of being called. The same holds
// for the parser of document times, whose error appears at the entry.
TEST_F(AuditTest, AReadThatIsNotProvidedFailsItsSectionOnly) {
  reads.audio_index = nullptr;
  reads.parse_document_times = nullptr;
  // The file has to exist. Without it the entry would fail on reading, before the absent parser
  // came into play.
  write_text(root + "/chapters/.documents.json", "{}");
  Inspect in = all_on();
  in.document_times = {"chapters/.documents.json"};
  const json::Value reply = audit(in);
  EXPECT_EQ(json::to_string(*reply.get("audioIndex")),
            R"({"ok":false,"error":{"errorCode":"local_data_invalid_operation"}})");
  EXPECT_EQ(json::to_string(*reply.get("documentTimes")->get("chapters/.documents.json")),
            R"({"ok":false,"error":{"errorCode":"local_data_invalid_operation"}})");
  EXPECT_EQ(*reply.get("audioBlocks")->get("ok"), json::Value(true));
}

}  // namespace
}  // namespace data::project_health
