/*
 * Feeds damaged JSON to the plotline and canvas readers and compares what they make of it as text,
 * so member order and number form count as well. Unreadable text gives an empty sidecar instead of
 * an error; in readable text a bad optional field falls back or disappears, and an item without
 * its needed fields is dropped. Two shortcuts that return a config only when it is already clean
 * are then run on seeded random configs: the first is held against the full reader, the second
 * against the first. The numbering of taken plotline paths is tested last.
 */
#include "sidecar/sidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/json_equal.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/shared_names.h"
#include "publication/publication.h"

namespace data::sidecar {
namespace {

// The plotline result is wrapped in a "config" member; the canvas result below has no wrapper and
// carries a schema version.
constexpr std::string_view kEmptyPlotline = R"({"config":{"lanes":[],"beats":[],"revision":0,"updatedAt":0}})";
constexpr std::string_view kEmptyCanvas = R"({"schemaVersion":1,"revision":0,"nodes":{},"relationships":{}})";

std::string plotline(std::string_view text) { return json::to_string(parse_plotline_sidecar(text)); }
std::string canvas(std::string_view text) { return json::to_string(read_canvas_sidecar(text)); }

// The config member of a plotline built from lanes and beats given as JSON texts.
json::Value config_of(std::string_view text) { return *parse_plotline_sidecar(text).get("config"); }

// n counts copies, not bytes or characters: one copy of an emoji is four bytes and two UTF-16
// units.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A damaged plotline file with every kind of fault, and its normalised form byte for byte.
TEST(PlotlineSidecar, GoldenNormalisation) {
  // One unit over the 64 that an id may have.
  const std::string long_id = repeat("x", 65);
  // Of the lanes, main, side, " late" and later survive. The others fall to a repeated id, a
  // folder name already held by main, a slash, dots, a blank id (U+3000 counts as white space), an
  // overlong id, a missing folder name, or not being an object.
  const std::string input = R"({
  "lanes": [
    {"id": "main", "name": "Main line", "folderName": "Main", "color": "#ABCDEF", "createdAt": 1700000000000,
     "updatedAt": 1700000000500.0, "parentLaneId": "main", "forkAtBeatId": "b2", "mergeAtBeatId": "gone"},
    {"id": "side", "name": "   ", "folderName": "Side", "color": "3b82f6", "parentLaneId": "main", "forkAtBeatId": "b1"},
    {"id": "side", "folderName": "Other"},
    {"id": "x", "folderName": "Main"},
    {"id": "a/b", "folderName": "Slash"},
    {"id": "..", "folderName": "Dots"},
    {"id": " \u3000 ", "folderName": "Blank"},
    {"id": ")" + long_id + R"(", "folderName": "Long"},
    {"id": "nofolder"},
    "not an object",
    {"id": " late", "folderName": "Late", "parentLaneId": "later", "color": "#fff", "createdAt": "5"},
    {"id": "later", "folderName": "Later", "color": "#12345678", "mergeAtBeatId": "b7"}
  ],
  "beats": [
    {"id": "b1", "laneId": "main", "fileName": "Opening.md", "createdAt": -1, "updatedAt": 3.5},
    {"id": "b2", "laneId": "side", "title": "Turn", "fileName": "turn.md", "createdAt": 12},
    {"id": "b3", "laneId": "main", "fileName": "Opening.md"},
    {"id": "b1", "laneId": "side", "fileName": "x.md"},
    {"id": "b4", "laneId": "x", "fileName": "y.md"},
    {"id": "b5", "laneId": "a/b", "fileName": "z.md"},
    {"id": "b6", "laneId": "main", "fileName": "a.md.md", "title": " "},
    {"id": "b7", "laneId": "later", "fileName": ".md"},
    {"id": "b8", "laneId": "main", "fileName": "../up.md"},
    {"id": "b9", "laneId": "main"},
    [1, 2]
  ],
  "revision": 9007199254740991,
  "updatedAt": "1700000000000"
}
)";
  // References are settled against the surviving lists: main may not be its own parent and "gone"
  // names no beat, so both become null, while " late" may name a lane listed after it. Beats b4
  // and b5 go with their dropped lanes, b3 repeats a file name within main, and the second b1
  // repeats an id. A blank title is taken from the file name with every trailing ".md" removed, so
  // "a.md.md" gives "a" and ".md" gives an empty title.
  const std::string expected =
      R"({"config":{"lanes":[)"
      R"({"id":"main","name":"Main line","folderName":"Main","color":"#ABCDEF","createdAt":1700000000000,)"
      R"("updatedAt":1700000000500,"parentLaneId":null,"forkAtBeatId":"b2","mergeAtBeatId":null},)"
      R"({"id":"side","name":"Side","folderName":"Side","color":"#3b82f6","createdAt":0,"updatedAt":0,)"
      R"("parentLaneId":"main","forkAtBeatId":"b1","mergeAtBeatId":null},)"
      R"({"id":" late","name":"Late","folderName":"Late","color":"#fff","createdAt":0,"updatedAt":0,)"
      R"("parentLaneId":"later","forkAtBeatId":null,"mergeAtBeatId":null},)"
      R"({"id":"later","name":"Later","folderName":"Later","color":"#12345678","createdAt":0,"updatedAt":0,)"
      R"("parentLaneId":null,"forkAtBeatId":null,"mergeAtBeatId":"b7"}],)"
      R"("beats":[)"
      R"({"id":"b1","laneId":"main","title":"Opening","fileName":"Opening.md","createdAt":0,"updatedAt":0},)"
      R"({"id":"b2","laneId":"side","title":"Turn","fileName":"turn.md","createdAt":12,"updatedAt":0},)"
      R"({"id":"b6","laneId":"main","title":"a","fileName":"a.md.md","createdAt":0,"updatedAt":0},)"
      R"({"id":"b7","laneId":"later","title":"","fileName":".md","createdAt":0,"updatedAt":0}],)"
      R"("revision":9007199254740991,"updatedAt":0}})";
  EXPECT_EQ(plotline(input), expected);
  // Normalising is idempotent: the normalised config read back gives itself.
  const std::string config_text = json::to_string(config_of(input));
  // The text read back is the bare config without its wrapper, which is the form the reader takes.
  // The empty title of b7 survives because it is derived again from ".md".
  EXPECT_EQ(json::to_string(config_of(config_text)), config_text);
}

TEST(PlotlineSidecar, UnreadableTextGivesTheEmptyPlotline) {
  // A byte order mark and anything after the first value make the text unreadable. The last text
  // is a valid object whose lists have the wrong type, which counts as having no lists.
  for (std::string_view text : {"", "not json", "{\"lanes\": [", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[]", "null", "42",
                                "\"text\"", "{\"lanes\": {}, \"beats\": \"b\"}"})
    EXPECT_EQ(plotline(text), kEmptyPlotline) << text;
  // JSON white space around the value is fine.
  EXPECT_EQ(plotline(" \t\r\n{\"revision\": 4}\n "), R"({"config":{"lanes":[],"beats":[],"revision":4,"updatedAt":0}})");
}

TEST(PlotlineSidecar, SafeIntegers) {
  struct Case {
    const char* json;
    std::optional<uint64_t> expected;
  };
  // The largest accepted value is 2^53 - 1, the last integer a double holds without a neighbour
  // sharing its rounding. A float is accepted when it is whole and in range, so 3.0 gives 3 and
  // 3.5 gives nothing.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"3.0", 3},
      {"-0.0", 0},
      {"9007199254740991", 9007199254740991ULL},
      {"9007199254740991.0", 9007199254740991ULL},
      {"9007199254740992", std::nullopt},
      {"9007199254740992.0", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"3.5", std::nullopt},
      {"-1", std::nullopt},
      {"-1.0", std::nullopt},
      {"1e300", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value v = *json::parse(c.json);
    EXPECT_EQ(safe_integer(&v), c.expected) << c.json;
    const std::string text = std::string(R"({"revision": )") + c.json + "}";
    // The reader turns a refused revision into 0, so the expected value falls back the same way.
    EXPECT_EQ(*config_of(text).get("revision")->as_u64(), c.expected.value_or(0)) << c.json;
  }
  // A null pointer stands for a missing member.
  EXPECT_EQ(safe_integer(nullptr), std::nullopt);
}

TEST(PlotlineSidecar, LaneColours) {
  struct Case {
    std::string colour_json;
    std::string expected;
  };
  // A hash sign with 3, 4, 6 or 8 hex digits is kept with its letter case. The rest get the
  // default colour, including one with a leading space, as lane colours are not trimmed.
  const Case cases[] = {
      {R"("#abc")", "#abc"},           {R"("#abcd")", "#abcd"},       {R"("#AbCdEf")", "#AbCdEf"},
      {R"("#12345678")", "#12345678"}, {R"("#a1")", "#3b82f6"},       {R"("#ggg")", "#3b82f6"},
      {R"("abcd")", "#3b82f6"},        {R"("#123456789")", "#3b82f6"}, {R"(" #abc")", "#3b82f6"},
      {R"("#")", "#3b82f6"},           {"123", "#3b82f6"},            {"null", "#3b82f6"},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"lanes": [{"id": "l", "folderName": "L", "color": )" + c.colour_json + "}]}";
    const json::Value config = config_of(text);
    // A bad colour costs the lane its colour but not its place in the list.
    ASSERT_EQ(config.get("lanes")->as_array()->size(), 1u) << c.colour_json;
    EXPECT_EQ(*(*config.get("lanes")->as_array())[0].get("color")->as_string(), c.expected) << c.colour_json;
  }
}

// Length limits count UTF-16 units on the untrimmed text: 32 emoji are 64 units, 33 are 66.
TEST(PlotlineSidecar, LengthLimitsInUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string id;
    bool kept;
  };
  // The accented letter takes two bytes, so 64 copies are 128 bytes yet 64 units, and are kept.
  // The last id has 63 letters and two spaces: 65 units before trimming, so it is refused.
  const Case cases[] = {
      {repeat("a", 64), true},   {repeat("a", 65), false},  {repeat(emoji, 32), true},
      {repeat(emoji, 33), false}, {repeat("\xC3\xA9", 64), true}, {" " + repeat("a", 63) + " ", false},
  };
  for (const Case& c : cases) {
    // The beat names the same lane id, so a refused lane must take its beat along.
    const std::string text = R"({"lanes": [{"id": ")" + c.id + R"(", "folderName": "L"}],
      "beats": [{"id": "b", "laneId": ")" + c.id + R"(", "fileName": "b.md"}]})";
    const json::Value config = config_of(text);
    EXPECT_EQ(config.get("lanes")->as_array()->size(), c.kept ? 1u : 0u) << c.id;
    EXPECT_EQ(config.get("beats")->as_array()->size(), c.kept ? 1u : 0u) << c.id;
  }
  // A name of 81 units falls back to the folder name; a title of 201 units to the file name.
  const std::string text = R"({"lanes": [{"id": "l", "folderName": "Folder", "name": ")" + repeat("n", 81) + R"("}],
    "beats": [{"id": "b", "laneId": "l", "fileName": "Scene.md", "title": ")" + repeat("t", 201) + R"("}]})";
  const json::Value config = config_of(text);
  EXPECT_EQ(*(*config.get("lanes")->as_array())[0].get("name")->as_string(), "Folder");
  // The fallback title is the file name without its ".md".
  EXPECT_EQ(*(*config.get("beats")->as_array())[0].get("title")->as_string(), "Scene");
}

TEST(PlotlineSidecar, TextFieldKeepsTheTextUntrimmed) {
  const json::Value v = *json::parse(R"({"a": " x ", "b": " \u00a0", "c": 5, "d": "\u0085"})");
  const json::Object& o = *v.as_object();
  EXPECT_EQ(text_field(o, "a", 3), " x ");
  // The text has three units with its spaces; over the limit it is refused, not cut short.
  EXPECT_EQ(text_field(o, "a", 2), std::nullopt);
  // A no-break space counts as white space, so this text is blank and gives nothing.
  EXPECT_EQ(text_field(o, "b", 10), std::nullopt);
  EXPECT_EQ(text_field(o, "c", 10), std::nullopt);
  EXPECT_EQ(text_field(o, "missing", 10), std::nullopt);
  // U+0085 is not white space, so it is a non-blank text.
  EXPECT_EQ(text_field(o, "d", 10), "\xC2\x85");
}

TEST(CanvasSidecar, DefaultsAndSchemaVersion) {
  for (std::string_view text : {"", "nope", "[]", "null", "\xEF\xBB\xBF{}", "{} 1"}) EXPECT_EQ(canvas(text), kEmptyCanvas) << text;
  // Another schema version is not refused: the revision is kept and the version is written as 1.
  EXPECT_EQ(canvas(R"({"schemaVersion": 2, "revision": 7})"),
            R"({"schemaVersion":1,"revision":7,"nodes":{},"relationships":{}})");
  // The parser for an already read value treats a non-object like unreadable text.
  EXPECT_EQ(json::to_string(parse_canvas_sidecar(json::Value(true))), kEmptyCanvas);
}

TEST(CanvasSidecar, Nodes) {
  const std::string text = R"({"nodes": {
    "a": {"color": "  #A1b2C3 "},
    "b": {"color": "#abc"},
    "c": {"color": null},
    "d": {"position": {"x": 1}},
    "e": {"position": {"x": 1, "y": 2.5, "z": "3"}, "color": "#zzzzzz"},
    "f": {"position": {"x": -4, "y": 0, "z": 9}, "color": "#000000"},
    " ": {"color": "#111111"},
    "g": "not an object",
    " h ": {"color": "#222222"},
    "h": {"position": {"x": 5, "y": 6}, "color": "#333333"},
    ")" + repeat("k", 65) + R"(": {"color": "#444444"}
  }})";
  // Node colours are trimmed, but the short form "#abc" is refused here although lanes accept it.
  // A node left with neither a colour nor a position is dropped, as b and d are; an explicit null
  // colour is enough to keep c. A position needs x and y, while a bad z is left out alone, as in
  // e. The keys " h " and "h" trim to the same name, and the later one wins.
  EXPECT_EQ(canvas(text),
            R"({"schemaVersion":1,"revision":0,"nodes":{)"
            R"("a":{"color":"#A1b2C3"},)"
            R"("c":{"color":null},)"
            R"("e":{"position":{"x":1,"y":2.5}},)"
            R"("f":{"position":{"x":-4,"y":0,"z":9},"color":"#000000"},)"
            R"("h":{"position":{"x":5,"y":6},"color":"#333333"}},)"
            R"("relationships":{}})");
}

// Returns a copy, made before the temporary sidecar that get() points into is destroyed.
json::Value relationships_of(const std::string& text) { return *read_canvas_sidecar(text).get("relationships"); }

TEST(CanvasSidecar, RelationshipFields) {
  const std::string label50 = repeat("l", 50);
  const std::string emoji = "\xF0\x9F\x98\x80";
  // Labels are cut at 40 units, not refused. Carol's label is 39 letters and an emoji, 41 units in
  // all; a cut at 40 would split the emoji's surrogate pair, so the whole emoji goes and 39
  // letters stay.
  const std::string text = R"({"relationships": {
    " alice ": [
      {"target": " bob ", "label": ")" + label50 + R"(", "note": "  a note ", "periodStart": " spring ",
       "periodEnd": "   ", "startBeatId": "b1", "endBeatId": ")" + repeat("e", 65) + R"(", "source": "mapPin"},
      {"target": "carol", "label": ")" + repeat("m", 39) + emoji + R"(", "source": "MapPin"},
      {"target": "dave", "label": "   "},
      {"target": "", "label": "x"},
      {"label": "x"},
      7
    ],
    "nobody": [{"target": "x"}],
    "empty": [],
    "notlist": {"target": "x", "label": "y"}
  }})";
  // Blank or overlong optional fields are left out, and "MapPin" is not a known source because
  // letter case counts there. A relationship needs both a target and a label, and a key whose list
  // ends up empty, or is no list, disappears.
  EXPECT_EQ(json::to_string(relationships_of(text)),
            R"({"alice":[)"
            R"({"target":"bob","label":")" + repeat("l", 40) + R"(","note":"a note","periodStart":"spring",)"
            R"("startBeatId":"b1","source":"mapPin"},)"
            R"({"target":"carol","label":")" + repeat("m", 39) + R"("}]})");
}

TEST(CanvasSidecar, RelationshipDuplicatesAndLimit) {
  // Differing only in "source", or in label text beyond the 40th unit: duplicates.
  const std::string label = repeat("q", 40);
  // The keys "a" and " a" trim to the same name, so the later list replaces the earlier one whole;
  // the lists are not joined. The next text repeats the first two entries alone to show the
  // duplicates.
  std::string text = R"({"relationships": {"a": [
    {"target": "t", "label": ")" + label + R"(A", "source": "backlink"},
    {"target": "t", "label": ")" + label + R"(B", "source": "bodyMention"},
    {"target": " t ", "label": ")" + label + R"("}
  ], " a": [{"target": "u", "label": "later list"}]}})";
  EXPECT_EQ(json::to_string(relationships_of(text)), R"({"a":[{"target":"u","label":"later list"}]})");
  text = R"({"relationships": {"a": [
    {"target": "t", "label": ")" + label + R"(A", "source": "backlink"},
    {"target": "t", "label": ")" + label + R"(B", "source": "bodyMention"}]}})";
  EXPECT_EQ(json::to_string(relationships_of(text)),
            R"({"a":[{"target":"t","label":")" + label + R"(","source":"backlink"}]})");

  // Letter case does not make two relationships differ; the first one stays.
  text = R"({"relationships": {"a": [
    {"target": "T", "label": "Ärger", "note": "N"},
    {"target": "t", "label": "ärger", "note": "n"},
    {"target": "T", "label": "ÄRGER", "note": "N", "source": "backlink"}]}})";
  // The match covers letters beyond ASCII such as Ä and ä. The kept relationship does not take
  // over the source of the dropped one.
  EXPECT_EQ(json::to_string(relationships_of(text)),
            R"({"a":[{"target":"T","label":"Ärger","note":"N"}]})");

  // 201 distinct relationships: the 201st is dropped; duplicates do not count to the limit.
  std::string many = R"({"relationships": {"s": [{"target": "dup", "label": "x"}, {"target": "dup", "label": "x"})";
  // With "dup" this makes 201 distinct relationships.
  for (int i = 1; i <= 200; ++i) many += R"(, {"target": "t)" + std::to_string(i) + R"(", "label": "x"})";
  many += "]}}";
  const json::Value all = relationships_of(many);
  const json::Array& kept = *all.get("s")->as_array();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(*kept[0].get("target")->as_string(), "dup");
  // The last place goes to t199, after dup and t1 to t198, and t200 falls away. Had the second dup
  // used up a place, 199 relationships would be left instead of 200.
  EXPECT_EQ(*kept[199].get("target")->as_string(), "t199");
}

// A text holding a line feed must not pass for two fields: these relationships differ and
// both stay.
TEST(CanvasSidecar, DuplicateKeyIsNotFooledByLineFeeds) {
  const std::string text = R"({"relationships": {"a": [
    {"target": "t", "label": "l", "note": "x\ny"},
    {"target": "t", "label": "l", "note": "x", "periodStart": "y"},
    {"target": "t", "label": "l\nx", "periodStart": "y"}
  ]}})";
  // Joined by bare line feeds with absent fields skipped, all three would read t, l, x, y and
  // collapse into one.
  EXPECT_EQ(relationships_of(text).get("a")->as_array()->size(), 3u);
}

// The shortcut that tells a config the clean would leave as it is agrees with the clean on a
// seeded corpus: configs made of good and bad field values, their cleaned forms, and those
// with one or two members changed, removed, added or reordered. Where the clean keeps a config
// (members in any order, integers apart from floats) the shortcut gives the clean's value
// member for member; elsewhere nothing.
TEST(PlotlineSidecar, CleanShortcutAgreesWithTheClean) {
  // The standard fixes the output of mt19937 for a given seed, and the remainder is used in place
  // of a library distribution, whose results may differ between implementations.
  std::mt19937 rng(41);
  auto pick = [&](const std::vector<json::Value>& options) { return options[rng() % options.size()]; };
  const std::string long_text = repeat("y", 81), longer_text = repeat("z", 201), long_id = repeat("i", 65);
  // Mostly good values, so that many configs survive the clean with several beats per lane.
  const std::vector<json::Value> ids = {"a", "b", "c", "d", "a", "b", "\u00fc", "a/b", " ", "", json::Value(long_id),
                                        "..", 7};
  const std::vector<json::Value> folders = {"A", "B", "C", "D", "E", "A", json::Value(long_text), ".md", "x/y", "",
                                            nullptr};
  const std::vector<json::Value> names = {"Main", " ", "", json::Value(long_text), nullptr, 5, "A"};
  const std::vector<json::Value> colours = {"#fff", "#3b82f6", "red", "#12345678", "#1234567890", 3, nullptr};
  // Holds both sides of the safe integer bound. The whole float 3.0 is a good value that the clean
  // rewrites as 3, so a config holding it is not clean yet.
  const std::vector<json::Value> numbers = {0, 5, -1, 3.0, uint64_t{9007199254740991}, uint64_t{9007199254740992},
                                            "5", nullptr, 0.5};
  const std::vector<json::Value> references = {nullptr, "a", "b", "b1", "b2", "zz", "", 3, " ", "a/b", ".."};
  const std::vector<json::Value> beat_ids = {"b1", "b2", "b3", "b4", "b5", "b6", "b1", "b/1", "", json::Value(long_id), 4};
  const std::vector<json::Value> lane_refs = {"a", "b", "a", "b", "c", "zz", nullptr};
  const std::vector<json::Value> files = {"x.md", "y.md", "z.md", "w.md", "x.md", "a.md.md", ".md", "A", "../u.md", ""};
  const std::vector<json::Value> titles = {"T", "", " ", json::Value(longer_text), nullptr, "x", "a", "y", "x/y.md"};
  auto random_lane = [&] {
    json::Object lane;
    lane.insert("id", pick(ids));
    lane.insert("name", pick(names));
    lane.insert("folderName", pick(folders));
    lane.insert("color", pick(colours));
    lane.insert("createdAt", pick(numbers));
    lane.insert("updatedAt", pick(numbers));
    lane.insert("parentLaneId", pick(references));
    lane.insert("forkAtBeatId", pick(references));
    lane.insert("mergeAtBeatId", pick(references));
    return json::Value(std::move(lane));
  };
  auto random_beat = [&] {
    json::Object beat;
    beat.insert("id", pick(beat_ids));
    beat.insert("laneId", pick(lane_refs));
    beat.insert("title", pick(titles));
    beat.insert("fileName", pick(files));
    beat.insert("createdAt", pick(numbers));
    beat.insert("updatedAt", pick(numbers));
    return json::Value(std::move(beat));
  };
  // One change somewhere in the config: a member set to another value, removed, added, or
  // copied from another lane or beat (duplicates), or the members of an object rotated.
  auto disturb = [&](json::Value& config) {
    // One disturbance in three copies a member between two items of a list, which is how duplicate
    // ids and file names arise in otherwise clean configs.
    if (rng() % 3 == 0) {
      json::Value* list = config.as_object()->find(rng() % 2 ? "lanes" : "beats");
      // An earlier disturbance of the same config may have removed the list or put a scalar in its
      // place.
      if (list == nullptr || !list->is_array() || list->as_array()->size() < 2) return;
      json::Array& items = *list->as_array();
      const json::Value& from = items[rng() % items.size()];
      json::Value& to = items[rng() % items.size()];
      if (!from.is_object() || !to.is_object() || from.as_object()->empty()) return;
      const auto& member = *(from.as_object()->begin() + static_cast<std::ptrdiff_t>(rng() % from.as_object()->size()));
      // Copied first because the source and the target may be the same object, where the insert
      // could disturb the member being read.
      json::Value copied = member.value;
      to.as_object()->insert(member.key, std::move(copied));
      return;
    }
    // Gathers the root and each lane and beat, so one draw picks among all of them. The pointers
    // lead into config and hold because just one object is changed afterwards.
    std::vector<json::Object*> objects{config.as_object()};
    for (std::string_view key : {"lanes", "beats"})
      if (json::Value* list = config.as_object()->find(key); list && list->is_array())
        for (json::Value& item : *list->as_array())
          if (item.is_object()) objects.push_back(item.as_object());
    json::Object& target = *objects[rng() % objects.size()];
    if (target.empty()) return;
    auto member = target.begin() + static_cast<std::ptrdiff_t>(rng() % target.size());
    switch (rng() % 6) {
      // The key is copied since it belongs to the member about to be removed.
      case 0: target.swap_remove(std::string(member->key)); break;
      // The clean does not carry unknown members over, so this makes the config one that the
      // shortcut must refuse.
      case 1: target.insert("extra", 1); break;
      case 2: {
        json::Object rotated;
        // Moves the first member to the end. The content stays the same, so the shortcut must
        // still accept a clean config and give back the usual order.
        for (auto it = target.begin() + 1; it != target.end(); ++it) rotated.insert(it->key, it->value);
        rotated.insert(target.begin()->key, target.begin()->value);
        target = std::move(rotated);
        break;
      }
      case 3: member->value = pick(numbers); break;
      case 4: member->value = pick(references); break;
      default: member->value = pick(titles); break;
    }
  };
  int kept = 0, refused = 0;
  auto check = [&](const json::Value& config) {
    // The reference answer goes through text and the full reader, a path apart from the shortcut's
    // own.
    const json::Value cleaned = config_of(config.dump());
    // This comparison ignores member order, while the == on the result below does not: input order
    // is free, output order is fixed.
    const bool same = json_equal(config, cleaned);
    std::optional<json::Value> shortcut = plotline_config_if_clean(config);
    // A failed ASSERT leaves just this lambda, so the round loop has to ask for fatal failures
    // itself.
    ASSERT_EQ(shortcut.has_value(), same) << config.dump() << "\n" << cleaned.dump();
    if (shortcut) {
      EXPECT_EQ(*shortcut, cleaned) << config.dump();  // member order included
      ++kept;
    } else {
      ++refused;
    }
  };
  // Each round makes eight checks: the raw config, its cleaned form and six disturbed copies,
  // 24000 in all. The counts required after the loop are small parts of that.
  for (int round = 0; round < 3000; ++round) {
    json::Array lanes, beats;
    // Draws 0 to 3 lanes, and below 0 to 8 beats, so empty lists come up too.
    for (size_t n = rng() % 4; n > 0; --n) lanes.push_back(random_lane());
    for (size_t n = rng() % 9; n > 0; --n) beats.push_back(random_beat());
    json::Object raw;
    raw.insert("lanes", json::Value(std::move(lanes)));
    raw.insert("beats", json::Value(std::move(beats)));
    raw.insert("revision", pick(numbers));
    raw.insert("updatedAt", pick(numbers));
    json::Value config(std::move(raw));
    check(config);
    // The cleaned form, as the file stores it (updatedAt and revision first).
    json::Value cleaned = config_of(config.dump());
    json::Object stored;
    stored.insert("updatedAt", *cleaned.get("updatedAt"));
    stored.insert("revision", *cleaned.get("revision"));
    stored.insert("lanes", *cleaned.get("lanes"));
    stored.insert("beats", *cleaned.get("beats"));
    const json::Value kept_form(std::move(stored));
    // Cleaning is idempotent, so this form should be accepted in spite of its different root
    // order.
    check(kept_form);
    for (int variant = 0; variant < 6; ++variant) {
      // Every variant starts again from the clean form, so faults do not pile up from one to the
      // next.
      json::Value disturbed = kept_form;
      for (size_t n = 1 + rng() % 2; n > 0; --n) disturb(disturbed);
      check(disturbed);
    }
    if (HasFatalFailure()) return;
  }
  // Both answers are common enough for the comparison to mean something.
  EXPECT_GT(kept, 4000);
  EXPECT_GT(refused, 4000);
}

// The shortcut for a config changed in a few beats only agrees with the whole shortcut: clean
// configs of several lanes, each with one to three beats given new titles, file names or
// times (good values, blank, too long, a name another beat of the lane holds, a path, a float)
// and the root's revision and times changed; where the whole shortcut keeps the config, the
// one after the change gives the same value member for member, and nothing elsewhere.
TEST(PlotlineSidecar, TheShortcutAfterABeatChangeAgreesWithTheWholeOne) {
  std::mt19937 rng(4141);
  auto pick = [&](const std::vector<json::Value>& options) { return options[rng() % options.size()]; };
  const std::vector<json::Value> titles = {"T", "Fight", "", " ", json::Value(repeat("t", 201)), json::Value(repeat("t", 200)),
                                           "x.md", nullptr, 3, "\u00e9"};
  const std::vector<json::Value> files = {"a.md", "b.md", "c.md", "n.md", "n (1).md", "", " ", "x/y.md", "..",
                                          json::Value(repeat("f", 81)), json::Value(repeat("f", 80)), 5};
  const std::vector<json::Value> numbers = {0, 7, uint64_t{9007199254740991}, uint64_t{9007199254740992}, -1, 2.0,
                                            "1", nullptr};
  int kept = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    json::Array lanes, beats;
    const size_t lane_count = 1 + rng() % 3;
    // Lane ids run from a to c with folder names Fa to Fc, so no lane clashes with another.
    for (size_t l = 0; l < lane_count; ++l) {
      std::string id(1, static_cast<char>('a' + l));
      lanes.push_back(*json::parse(R"({"id":")" + id + R"(","name":"L)" + id + R"(","folderName":"F)" + id +
                                   R"(","color":"#fff","createdAt":1,"updatedAt":2,"parentLaneId":null,)"
                                   R"("forkAtBeatId":null,"mergeAtBeatId":null})"));
    }
    const size_t beat_count = 1 + rng() % 8;
    // Ids and file names are numbered and each beat names an existing lane, which keeps the
    // starting config clean.
    for (size_t b = 0; b < beat_count; ++b) {
      std::string lane(1, static_cast<char>('a' + rng() % lane_count));
      std::string id = "b" + std::to_string(b);
      beats.push_back(*json::parse(R"({"id":")" + id + R"(","laneId":")" + lane + R"(","title":"B)" + id +
                                   R"(","fileName":")" + id + R"(.md","createdAt":1,"updatedAt":2})"));
    }
    json::Object root;
    root.insert("lanes", json::Value(std::move(lanes)));
    root.insert("beats", json::Value(std::move(beats)));
    root.insert("revision", uint64_t{3});
    root.insert("updatedAt", uint64_t{4});
    std::optional<json::Value> clean = plotline_config_if_clean(json::Value(std::move(root)));
    // The second shortcut is tried on changes to a clean config, so a start that is not clean
    // would make the round meaningless.
    ASSERT_TRUE(clean);
    // The change: one to three beats' members set, the root's revision and times raised.
    json::Value changed = *clean;
    json::Array& list = *changed.as_object()->find("beats")->as_array();
    std::vector<size_t> touched;
    for (size_t n = 1 + rng() % 3; n > 0; --n) {
      // The same beat may be drawn more than once; its later change then comes on top of the
      // earlier one.
      const size_t at = rng() % list.size();
      json::Object& beat = *list[at].as_object();
      switch (rng() % 4) {
        case 0: beat["title"] = pick(titles); break;
        case 1: beat["fileName"] = pick(files); break;
        case 2: beat["updatedAt"] = pick(numbers); break;
        // Takes the file name of a random beat. When that beat shares the lane, the clash is with
        // a beat that may not be in touched, so checking the touched beats by themselves would
        // miss it.
        default:
          beat["fileName"] = *list[rng() % list.size()].get("fileName");
          beat["title"] = pick(titles);
          break;
      }
      if (std::find(touched.begin(), touched.end(), at) == touched.end()) touched.push_back(at);
    }
    // The shortcut is given the positions in ascending order and without repeats.
    std::sort(touched.begin(), touched.end());
    (*changed.as_object())["revision"] = rng() % 4 ? json::Value(uint64_t{5}) : pick(numbers);
    (*changed.as_object())["updatedAt"] = uint64_t{9};
    // As normalisation leaves it: the lists last.
    json::Object& object = *changed.as_object();
    // Taking the lists out and adding them again puts lanes and then beats at the end. The
    // positions in touched still hold, since the order inside the beat list is unchanged, but the
    // references taken above must not be used after this.
    json::Value moved_lanes = *object.swap_remove("lanes");
    json::Value moved_beats = *object.swap_remove("beats");
    object.insert("lanes", std::move(moved_lanes));
    object.insert("beats", std::move(moved_beats));
    std::optional<json::Value> whole = plotline_config_if_clean(changed);
    std::optional<json::Value> after = plotline_config_if_clean_after(changed, touched);
    // Both must agree on refusal as well, or a fault brought in by the change would slip past the
    // shorter check.
    ASSERT_EQ(after.has_value(), whole.has_value()) << changed.dump();
    if (whole) {
      // Compares text, so a different member order would also fail.
      EXPECT_EQ(after->dump(), whole->dump());
      ++kept;
    } else {
      ++refused;
    }
  }
  // Of 4000 rounds, one comparison each, at least a fifth must fall on either side.
  EXPECT_GT(kept, 800);
  EXPECT_GT(refused, 800);
}

TEST(FreePlotlinePath, NumberedVariants) {
  EXPECT_EQ(free_plotline_path("a.md", {}), "a.md");
  EXPECT_EQ(free_plotline_path("a.md", {"b.md"}), "a.md");
  // Numbers are tried upwards from 1, and the first free one is taken.
  EXPECT_EQ(free_plotline_path("a.md", {"a.md", "a (1).md"}), "a (2).md");
  EXPECT_EQ(free_plotline_path("Lane", {"Lane"}), "Lane (1)");
  // The number goes before the last dot only, and at the end of a name without a dot. For ".md"
  // the part before the dot is empty, so the result starts with a space.
  EXPECT_EQ(free_plotline_path("notes.tar.gz", {"notes.tar.gz"}), "notes.tar (1).gz");
  EXPECT_EQ(free_plotline_path(".md", {".md"}), " (1).md");
  // Every numbered name up to the count of taken names plus one may be needed.
  std::unordered_set<std::string> taken = {"x.md"};
  for (int i = 1; i <= 50; ++i) taken.insert("x (" + std::to_string(i) + ").md");
  // 51 names are taken, x.md and numbers 1 to 50, so 51 is the first free number. A search that
  // stopped at 50 would find none.
  EXPECT_EQ(free_plotline_path("x.md", taken), "x (51).md");
}

}  // namespace
}  // namespace data::sidecar
