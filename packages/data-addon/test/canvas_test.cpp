// The character and scene canvas files (canonical reads with repair, staged saves with their
// revision and conflict guards), the character canvas edits, the removal of scenes from a
// scene canvas, and the purge of deleted documents from the canvases, each on a project folder
// made for the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "base/utf8.h"
#include "canvas/canvas_files.h"
#include "canvas/character_canvas.h"
#include "canvas/deleted_entry_purge.h"
#include "canvas/scene_canvas.h"
#include "formats/text.h"
#include "publication/publication.h"
#include "test_json.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using publication::Publication;
using test::parse_json;

// Both texts are compared with dump(), which follows member order, so the order of the members
// here is part of what the tests check. They stand for an absent file and for one whose text
// cannot be parsed, with revision 0, so the first save over either one stores revision 1.
constexpr std::string_view kEmptyCharacters = R"({"schemaVersion":1,"revision":0,"nodes":{},"relationships":{}})";
constexpr std::string_view kEmptyScenes = R"({"data":{"revision":0,"updatedAt":0,"scenes":[]}})";

// GoogleTest builds a new fixture object for each test, so every test starts on a project folder
// of its own and no canvas file carries over. Within one test the files do persist, and several
// tests depend on that by overwriting the same path case after case.
class Canvas : public ::testing::Test {
 protected:
  test::TestTmpDir tmp;
  std::string root() const { return tmp.path(); }
  // Writes the bytes directly, past the canvas code with its repair and its revision guard, which
  // is how a test plants damaged, stale or non-canonical files. The parent folder is made first
  // because a new project has no characters or scenes folder.
  void put(std::string_view rel, std::string_view text) {
    fs::path path = fs::path(tmp.path()) / std::string(rel);
    fs::create_directories(path.parent_path());
    test::write_text(path.string(), text);
  }
  // An absent file gives the marker text instead of a failed read, so a comparison with the
  // expected bytes fails with a readable message.
  std::string get(std::string_view rel) const {
    return fs::exists(tmp / rel) ? test::read_text(tmp / rel) : std::string("<missing>");
  }
  // Folds a result of any value type into one string, so one comparison covers success and the
  // exact error code. A refusal for the wrong reason therefore fails the test too.
  static std::string code(const auto& result) { return result ? std::string("ok") : result.error().error_code; }

  // Runs `stage` in a publication of its own and commits it when it succeeds, else undoes it.
  template <class Stage>
  std::string in_publication(Stage stage) {
    // The stage only borrows the publication; it is moved away afterwards, into abort when the
    // stage failed and into commit when it succeeded. The returned code is the stage's own error
    // first, then the commit's, so "ok" means that the change was both staged and committed.
    auto pub = Publication::open(root());
    EXPECT_TRUE(pub.has_value());
    auto staged = stage(*pub);
    if (!staged) {
      EXPECT_TRUE(Publication::abort(std::move(*pub)).has_value());
      return staged.error().error_code;
    }
    auto committed = Publication::commit(std::move(*pub));
    return committed ? "ok" : committed.error().error_code;
  }
};

// ---- character canvas file ----------------------------------------------------------------

TEST_F(Canvas, CharacterCanvasReadsInCanonicalFormAndRepairsOnlyJson) {
  // Absent: the empty canvas, and no file is made.
  EXPECT_EQ(read_character_canvas(root())->dump(), kEmptyCharacters);
  // Checks the folder and not just the file: a read of a project without a canvas must leave no
  // trace on disk.
  EXPECT_FALSE(fs::exists(tmp / "characters"));

  // The flag tells whether the read is expected to replace the stored text. When it is false the
  // file must keep its exact bytes, although the value returned has its members in canonical
  // order.
  struct Case {
    std::string stored, read;
    bool rewritten;
  };
  // In the fourth case the id " a " is trimmed to "a", the revision 3.0 becomes 3, and node b
  // disappears because its y is the string "2", which leaves it no usable position. The last case
  // holds the same values in another member order, and that alone is no reason to write.
  const std::vector<Case> cases = {
      {"[]", std::string(kEmptyCharacters), true},
      {"null", std::string(kEmptyCharacters), true},
      {R"("x")", std::string(kEmptyCharacters), true},
      {R"({"revision":3.0,"nodes":{" a ":{"color":"#ABCDEF"},"b":{"position":{"x":1,"y":"2"}}}})",
       R"({"schemaVersion":1,"revision":3,"nodes":{"a":{"color":"#ABCDEF"}},"relationships":{}})", true},
      // Member order and white space of a canonical canvas are left alone.
      {R"({"relationships":{},"nodes":{"a":{"color":null}},"revision":2,"schemaVersion":1})",
       R"({"schemaVersion":1,"revision":2,"nodes":{"a":{"color":null}},"relationships":{}})", false},
  };
  for (const Case& c : cases) {
    put("characters/.canvas.json", c.stored);
    auto read = read_character_canvas(root());
    ASSERT_TRUE(read) << c.stored << " " << read.error().error_code;
    EXPECT_EQ(read->dump(), c.read) << c.stored;
    // A rewritten file is parsed before it is compared, since its layout differs from the compact
    // dump. The final newline is checked apart because parsing would hide its absence.
    const std::string after = get("characters/.canvas.json");
    if (c.rewritten) {
      EXPECT_EQ(parse_json(after).dump(), c.read) << after;
      EXPECT_EQ(after.back(), '\n');
    } else {
      EXPECT_EQ(after, c.stored);
    }
  }

  // Text that is not JSON (or not UTF-8) reads as the empty canvas and is left as it is.
  for (const std::string& damaged : {std::string("{\"nodes\": {"), std::string("{\"a\":\"\xff\"}")}) {
    // The first text is cut off in the middle of an object, and the second holds the byte 0xff,
    // which cannot occur in UTF-8. Both reads succeed with the empty canvas, so only the bytes on
    // disk show that the user's text was not overwritten by that empty value.
    put("characters/.canvas.json", damaged);
    auto read = read_character_canvas(root());
    ASSERT_TRUE(read) << read.error().error_code;
    EXPECT_EQ(read->dump(), kEmptyCharacters);
    EXPECT_EQ(get("characters/.canvas.json"), damaged);
  }
}

// Every repair or replacement of a stored canvas keeps the stored bytes first, with an audit
// line; a canvas that is not UTF-8 is never replaced by a save.
TEST_F(Canvas, StoredCanvasBytesAreKeptBeforeTheyAreReplaced) {
  // Gives the contents of the kept files and not their names, so the tests do not depend on how
  // the files are named. A missing folder counts as nothing kept. Directory order is unspecified,
  // which does no harm here because no expectation has more than one entry.
  auto kept = [&] {
    std::vector<std::string> out;
    if (fs::exists(tmp / ".fablewick-recovery/canvases"))
      for (const auto& e : fs::directory_iterator(tmp / ".fablewick-recovery/canvases"))
        out.push_back(test::read_text(e.path()));
    return out;
  };
  // A read that repairs JSON keeps it once; the second read finds it canonical.
  put("characters/.canvas.json", "[]");
  // The first read replaces "[]" with canonical text and keeps the old bytes. Had the second read
  // repaired again, that canonical text would have been kept as well and the list would have two
  // entries.
  ASSERT_TRUE(read_character_canvas(root()));
  ASSERT_TRUE(read_character_canvas(root()));
  EXPECT_EQ(kept(), std::vector<std::string>{"[]"});
  EXPECT_NE(get(".fablewick-recovery/project-health-audit.jsonl").find("preserve_canvas_before_rewrite"),
            std::string::npos);
  // Clears the kept copies so that the next part counts only its own.
  fs::remove_all(tmp / ".fablewick-recovery");

  // Text that is not JSON stays through the read and is kept by the save that replaces it.
  put("scenes/.canvas.json", "{\"data\":");
  // Unlike "[]", this text does not parse, so the read may not rewrite it and there is nothing to
  // keep yet. Keeping falls to the save below, the first step that really replaces the bytes.
  ASSERT_TRUE(scene::read_scene_canvas(root()));
  EXPECT_TRUE(kept().empty());
  ASSERT_TRUE(scene::save_scene_canvas(root(), parse_json(R"({"data":{"scenes":[{"id":"s"}]}})"), std::nullopt));
  EXPECT_EQ(kept(), std::vector<std::string>{"{\"data\":"});
  // The unparseable text counted as the empty canvas with revision 0, so the save that replaced it
  // stored 0 + 1 = 1.
  EXPECT_EQ(scene::read_scene_canvas(root())->get("data")->get("revision")->dump(), "1");
  fs::remove_all(tmp / ".fablewick-recovery");

  // Not UTF-8: the save fails and the bytes stay.
  put("characters/.canvas.json", "{\"a\":\"\xff\"}");
  // Passing on exactly what the read returned makes the expected canvas agree with the file, so
  // the refusal below can come only from the encoding and not from a conflict.
  const json::Value current = *read_character_canvas(root());
  EXPECT_EQ(code(write_character_canvas(root(), current, parse_json(R"({"nodes":{"a":{"color":null}}})"))),
            "document_encoding_invalid");
  EXPECT_EQ(get("characters/.canvas.json"), "{\"a\":\"\xff\"}");
  // A refused save replaces nothing, so it must not leave a kept copy either.
  EXPECT_TRUE(kept().empty());
}

// The arguments are the canvas the caller believes is stored, then the new one. The first one's
// revision is checked for form, then against the file, and then raised by one; the new canvas
// contributes its nodes and relationships but not its revision.
TEST_F(Canvas, CharacterCanvasSavesRaiseTheRevisionOfTheExpectedCanvas) {
  const json::Value empty = parse_json(kEmptyCharacters);
  const json::Value next = parse_json(R"({"revision":40,"nodes":{"a":{"color":"#112233"}}})");
  struct Case {
    std::string expected, code;
  };
  // The expected revision must be a non-negative integer in integer form. Here 3.0 is refused,
  // although a read of a stored file repairs it to 3, because this value comes from the caller.
  // The last row is well formed, but 9007199254740991 is 2^53 - 1, the last integer before doubles
  // stop telling neighbours apart, so it has no successor.
  for (const Case& c : std::vector<Case>{
           {R"({"revision":3.0})", "invalid_character_relationships_revision"},
           {R"({"revision":-1})", "invalid_character_relationships_revision"},
           {R"({"revision":"1"})", "invalid_character_relationships_revision"},
           {R"({})", "invalid_character_relationships_revision"},
           {R"({"revision":9007199254740991})", "character_relationships_revision_exhausted"},
       }) {
    EXPECT_EQ(code(write_character_canvas(root(), parse_json(c.expected), next)), c.code) << c.expected;
    // The file must still be absent after every refused row, which also keeps the rows independent
    // and lets the save below be the first one.
    EXPECT_FALSE(fs::exists(tmp / "characters/.canvas.json")) << c.expected;
  }

  // The first save creates the file with revision 1, whatever the new canvas said.
  auto saved = write_character_canvas(root(), empty, next);
  ASSERT_TRUE(saved) << saved.error().error_code;
  EXPECT_EQ(saved->dump(), R"({"schemaVersion":1,"revision":1,"nodes":{"a":{"color":"#112233"}},"relationships":{}})");
  // Compares raw bytes, which fixes the stored layout: two spaces of indent, a space after each
  // colon, canonical member order and one newline at the end. A change of the writer that keeps
  // the values but alters the layout fails here.
  EXPECT_EQ(get("characters/.canvas.json"),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"nodes\": {\n    \"a\": {\n      \"color\": "
            "\"#112233\"\n    }\n  },\n  \"relationships\": {}\n}\n");

  // A caller whose canvas is older than the stored one is refused and changes nothing.
  const std::string stored = get("characters/.canvas.json");
  // The caller still holds revision 0 while the file is at 1. The comparison of the bytes
  // afterwards shows that the refusal comes before any write.
  EXPECT_EQ(code(write_character_canvas(root(), empty, next)), "save_conflict");
  EXPECT_EQ(get("characters/.canvas.json"), stored);
  // Handing back the canvas that the last save returned is how a caller goes on saving: its
  // revision 1 matches the file, and the result is 2.
  auto again = write_character_canvas(root(), *saved, next);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->get("revision"), json::Value(uint64_t{2}));

  // Staged in a publication that is undone, the save leaves the file as it was.
  const std::string before = get("characters/.canvas.json");
  // This save takes the caller's publication, where the calls above take none. The staged text is
  // already in the file before any commit, which the inequality below shows, and abort then has to
  // bring back the earlier bytes.
  auto pub = Publication::open(root());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(character::write_character_canvas(root(), *again, empty, *pub));
  EXPECT_NE(get("characters/.canvas.json"), before);
  ASSERT_TRUE(Publication::abort(std::move(*pub)));
  EXPECT_EQ(get("characters/.canvas.json"), before);
}

TEST_F(Canvas, CharacterCanvasEdits) {
  // The relationships run a to b, a to c and c to b. So b is a target of two sources, of which c
  // has no other, and a is a source that no one targets. The removal cases rest on this shape.
  const json::Value canvas = parse_json(R"({"schemaVersion":1,"revision":5,
    "nodes":{"a":{"color":"#111111"},"b":{"position":{"x":1,"y":2}},"c":{"color":"#333333"}},
    "relationships":{"a":[{"target":"b","label":"sister"},{"target":"c","label":"rival"}],
                     "c":[{"target":"b","label":"friend"}]}})");
  // An empty nodes or relationships string means that this part must equal the input canvas, so a
  // case spells out only what its edit changes.
  struct Case {
    std::string name;
    character::Update update;
    std::string nodes, relationships;
  };
  // Some outcomes are easy to miss. Removing b empties c's list, so c leaves the relationships but
  // stays a node. Index 2 in a's list of two entries is past the end and changes nothing. The
  // labels "x" and "X" for one target count as duplicates, and the first is kept. Replacing a
  // source's entries for one target puts the new ones at the end of the list, so "twin" comes
  // after "rival".
  const std::vector<Case> cases = {
      {"remove a target that is another source's only one",
       character::RemoveCharacter{"b"}, R"({"a":{"color":"#111111"},"c":{"color":"#333333"}})",
       R"({"a":[{"target":"c","label":"rival"}]})"},
      {"remove a source", character::RemoveCharacter{"a"}, R"({"b":{"position":{"x":1,"y":2}},"c":{"color":"#333333"}})",
       R"({"c":[{"target":"b","label":"friend"}]})"},
      {"ids are not trimmed", character::RemoveCharacter{" a"}, "", ""},
      {"a null colour is kept", character::SetNode{"a", parse_json(R"({"color":null})")},
       R"({"a":{"color":null},"b":{"position":{"x":1,"y":2}},"c":{"color":"#333333"}})", ""},
      {"a colour name empties the node", character::SetNode{"c", parse_json(R"({"color":"red"})")},
       R"({"a":{"color":"#111111"},"b":{"position":{"x":1,"y":2}}})", ""},
      {"an empty list removes its source", character::Merge{std::nullopt, parse_json(R"({"a":[]})")}, "",
       R"({"c":[{"target":"b","label":"friend"}]})"},
      {"an index at the end changes nothing", character::ReplaceEntryAtIndex{"a", 2, {}}, "", ""},
      {"replace one entry by two", character::ReplaceEntryAtIndex{"c", 0, {parse_json(R"({"target":"a","label":"x"})"),
                                                                            parse_json(R"({"target":"a","label":"X"})")}},
       "", R"({"a":[{"target":"b","label":"sister"},{"target":"c","label":"rival"}],"c":[{"target":"a","label":"x"}]})"},
      {"remove an entry", character::RemoveEntryAtIndex{"c", 0}, "",
       R"({"a":[{"target":"b","label":"sister"},{"target":"c","label":"rival"}]})"},
      {"replace what one source says of one target",
       character::ReplaceSourceTarget{"a", "b", {parse_json(R"({"target":"b","label":"twin"})")}}, "",
       R"({"a":[{"target":"c","label":"rival"},{"target":"b","label":"twin"}],"c":[{"target":"b","label":"friend"}]})"},
      {"replace everything but the cards",
       character::ReplaceAll{parse_json(R"({"nodes":{},"relationships":{"z":[{"target":"a","label":"fan"}]}})"), true},
       "", R"({"z":[{"target":"a","label":"fan"}]})"},
  };
  // Each edit starts from the same constant canvas, so the cases do not build on each other and
  // their order does not matter.
  for (const Case& c : cases) {
    auto applied = character::apply_canvas_update(canvas, c.update);
    ASSERT_TRUE(applied) << c.name;
    EXPECT_EQ(applied->get("nodes")->dump(), c.nodes.empty() ? canvas.get("nodes")->dump() : c.nodes) << c.name;
    EXPECT_EQ(applied->get("relationships")->dump(),
              c.relationships.empty() ? canvas.get("relationships")->dump() : c.relationships)
        << c.name;
    // Only a replacement brings its own revision (none here: 0).
    EXPECT_EQ(*applied->get("revision"), json::Value(uint64_t{std::holds_alternative<character::ReplaceAll>(c.update) ? 0u : 5u}))
        << c.name;
  }
  // Values of the wrong JSON type are refused outright, unlike an object with an unusable member:
  // the colour "red" above is accepted as an edit and merely empties the node.
  EXPECT_EQ(code(character::apply_canvas_update(canvas, character::Merge{json::Value(1), std::nullopt})),
            "local_data_invalid_request");
  EXPECT_EQ(code(character::apply_canvas_update(canvas, character::SetNode{"a", json::Value("x")})),
            "local_data_invalid_request");
  EXPECT_EQ(code(character::apply_canvas_update(canvas, character::ReplaceAll{json::Value(3), true})),
            "local_data_invalid_request");
  // A node that normalises away is refused when it is the one being added.
  EXPECT_EQ(code(character::parse_character_canvas(canvas, "d", parse_json(R"({"color":"blue"})"))),
            "local_data_invalid_request");
  // The third argument is the node to add under the id in the second. A valid one arrives in the
  // canvas, which shows that the refusal just above is due to the colour "blue" and not to the new
  // id.
  auto added = character::parse_character_canvas(canvas, "d", parse_json(R"({"color":"#444444"})"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->get("nodes")->get("d")->dump(), R"({"color":"#444444"})");
}

// ---- scene canvas file --------------------------------------------------------------------

TEST_F(Canvas, SceneCanvasNormalisation) {
  // Each is one unit over its limit, 128 for an id and 200 for a title, and the two are treated
  // differently: a bad id costs the whole scene with its children, a bad title only becomes the
  // empty string.
  const std::string long_id(129, 'i');
  const std::string long_title(201, 't');
  const json::Value canvas = scene::normalize_scene_canvas(parse_json(R"({"data":{"revision":2.0,"updatedAt":-1,"extra":1,
    "scenes":[{"id":")" + long_id + R"(","children":[{"id":"lost"}]},
              {"id":"a","title":")" + long_title + R"(","parentId":"","position":{"x":"3","y":4.5},"more":true,
               "links":[{"id":"l1","targetSceneId":"b","name":"   "},{"id":"l2"},{"id":"l3","targetSceneId":"c","name":" Road "}],
               "children":[{"id":"b","title":"B","parentId":"a","position":{"x":-2}}, 7]}]}})"));
  // The scene with the long id takes "lost" down with it. Link l2 goes because it has no target,
  // while l1 stays and loses only its blank name, and " Road " is trimmed. The x given as "3"
  // becomes 0, the child 7 is dropped, and unknown members vanish. The revision stays 2.0, since
  // the number form is kept here, unlike in the character canvas.
  EXPECT_EQ(canvas.dump(),
            R"({"data":{"revision":2.0,"updatedAt":0,"scenes":[{"id":"a","title":"","parentId":null,)"
            R"("position":{"x":0,"y":4.5},"links":[{"id":"l1","targetSceneId":"b"},)"
            R"({"id":"l3","targetSceneId":"c","name":"Road"}],"children":[{"id":"b","title":"B","parentId":"a",)"
            R"("position":{"x":-2,"y":0},"links":[],"children":[]}]}]}})");
  EXPECT_EQ(scene::parse_scene_canvas("not json").dump(), kEmptyScenes);
  // Only the first 5000 top-level elements are looked at, valid or not.
  json::Array scenes;
  // The first ten elements are numbers and not scenes. The limit takes elements 0 to 4999 and then
  // ten of them are dropped, leaving 4990; a limit on the scenes kept would leave 5000.
  for (int i = 0; i < 6000; ++i)
    scenes.push_back(i < 10 ? json::Value(1) : parse_json(R"({"id":"s)" + std::to_string(i) + "\"}"));
  json::Object data;
  data.insert("scenes", json::Value(std::move(scenes)));
  json::Object big;
  big.insert("data", json::Value(std::move(data)));
  EXPECT_EQ(scene::normalize_scene_canvas(json::Value(std::move(big))).get("data")->get("scenes")->as_array()->size(),
            4990u);
}

TEST_F(Canvas, SceneCanvasSavesAndTheirGuards) {
  EXPECT_EQ(scene::read_scene_canvas(root())->dump(), kEmptyScenes);
  EXPECT_FALSE(fs::exists(tmp / "scenes"));
  // The revision 77 and the time 5 are there to be ignored. The save counts on from the stored
  // revision, here 0 for an absent file, and sets updatedAt itself, which is why only a lower
  // bound can be checked below.
  const json::Value next = parse_json(R"({"data":{"revision":77,"updatedAt":5,"scenes":[{"id":"a"}]}})");
  // Without an expected hash the save is not guarded against changes by others, which suits a
  // first save where there is nothing to compare with.
  auto saved = scene::save_scene_canvas(root(), next, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().error_code;
  EXPECT_EQ(*saved->canvas->get("data")->get("revision"), json::Value(uint64_t{1}));
  EXPECT_GT(saved->canvas->get("data")->get("updatedAt")->as_u64().value_or(0), 1700000000000u);
  EXPECT_EQ(parse_json(get("scenes/.canvas.json")).dump(), saved->canvas->dump());
  // The hash belongs to the JSON value and not to the file's bytes, so parsing the stored text and
  // hashing that must give the same result.
  EXPECT_EQ(saved->content_hash, *content_hash_of_json(parse_json(get("scenes/.canvas.json"))));

  // A stale expected hash is refused and the file stays as it was.
  const std::string stored = get("scenes/.canvas.json");
  // This is the hash a caller would hold who had read the project before the first save, so it was
  // right once and is now out of date.
  const std::string stale = *content_hash_of_json(parse_json(kEmptyScenes));
  EXPECT_EQ(code(scene::save_scene_canvas(root(), next, stale)), "save_conflict");
  EXPECT_EQ(get("scenes/.canvas.json"), stored);
  EXPECT_EQ(code(scene::save_scene_canvas(root(), json::Value(3), std::nullopt)), "local_data_invalid_request");
  // The same call with the hash of the canvas now stored goes through, so the conflict above was
  // caused by the hash alone.
  EXPECT_EQ(code(scene::save_scene_canvas(root(), next, *content_hash_of_json(*saved->canvas))), "ok");

  // A fractional stored revision is read as it is and followed by the next integer.
  put("scenes/.canvas.json", R"({"data":{"revision":2.0,"updatedAt":0,"scenes":[]}})");
  EXPECT_EQ(scene::read_scene_canvas(root())->get("data")->get("revision")->dump(), "2.0");
  // A null canvas is accepted and saved as an empty one, whereas the number 3 was refused above.
  // The stored 2.0 counts as 2, and the save writes the integer 3 and not 3.0.
  EXPECT_EQ(scene::save_scene_canvas(root(), json::Value(), std::nullopt)->canvas->get("data")->get("revision")->dump(),
            "3");
  // The stored revision is already the largest one allowed, so a further save is refused instead
  // of leaving the range in which each integer is exact.
  put("scenes/.canvas.json", R"({"data":{"revision":9007199254740991,"updatedAt":0,"scenes":[]}})");
  EXPECT_EQ(code(scene::save_scene_canvas(root(), json::Value(), std::nullopt)), "scene_graph_revision_exhausted");

  // Text that is not JSON reads as the empty canvas and is left for repair.
  put("scenes/.canvas.json", "{oops");
  EXPECT_EQ(scene::read_scene_canvas(root())->dump(), kEmptyScenes);
  EXPECT_EQ(get("scenes/.canvas.json"), "{oops");
}

// The scene canvas normalisation as it was written first, copying every kept value out of its
// input: the one in the tree takes its input apart instead, and must answer the same.
namespace copying {
// Missing, of another type, too short and too long all give the same answer, so a caller cannot
// tell them apart and does not need to. Lengths are UTF-16 units and not bytes: an emoji of four
// bytes counts as two. A minimum of 1 refuses the empty string, a minimum of 0 lets it through.
std::optional<std::string> text_field(const json::Value* value, size_t min, size_t max) {
  const std::string* text = value ? value->as_string() : nullptr;
  if (!text) return std::nullopt;
  const size_t units = utf8::utf16_length(*text);
  if (units < min || units > max) return std::nullopt;
  return *text;
}
// Returns the value itself and not the double it was tested with, so 2.0 stays 2.0 and a large
// integer keeps its form. Negative, fractional and too large numbers give 0: -1, 2.5 and
// 9007199254740992.0 are refused, while 9007199254740991 is kept.
json::Value counter(const json::Value* value) {
  if (value && value->is_number()) {
    const double d = value->as_f64().value_or(-1);
    if (std::isfinite(d) && d >= 0 && std::trunc(d) == d && d <= 9007199254740991.0) return *value;
  }
  return json::Value(uint64_t{0});
}
// A position that is missing or not an object is treated like one without the member, so both
// coordinates become 0. Finite numbers pass unchanged however large, so 1e300 is kept; the
// fallback NAN sends a number that does not convert to a double to 0 as well.
json::Value coordinate(const json::Value* position, std::string_view key) {
  const json::Value* value = position && position->is_object() ? position->get(key) : nullptr;
  if (value && value->is_number() && std::isfinite(value->as_f64().value_or(NAN))) return *value;
  return json::Value(uint64_t{0});
}
// The id and the target are required, and without either the link is dropped. The name is optional
// and is trimmed before it is measured, so padding does not count towards the 100 units; a name
// that is blank or still too long is left out and the link stays.
std::optional<json::Value> link(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = text_field(value.get("id"), 1, 80);
  auto target = text_field(value.get("targetSceneId"), 1, 128);
  if (!id || !target) return std::nullopt;
  json::Object out;
  out.insert("id", json::Value(*id));
  out.insert("targetSceneId", json::Value(*target));
  if (const std::string* name = value.get("name") ? value.get("name")->as_string() : nullptr) {
    const std::string_view trimmed = text::trim(*name);
    const size_t units = utf8::utf16_length(trimmed);
    if (units >= 1 && units <= 100) out.insert("name", json::Value(std::string(trimmed)));
  }
  return json::Value(std::move(out));
}
// The limit counts the elements looked at and not those kept, so refused entries use up places.
// Anything other than an array gives an empty list, which is how a missing member and one of the
// wrong type come out alike.
template <class Normalise>
json::Array list(const json::Value* value, size_t limit, Normalise normalise) {
  json::Array out;
  const json::Array* items = value ? value->as_array() : nullptr;
  if (!items) return out;
  for (size_t i = 0; i < std::min(items->size(), limit); ++i)
    if (auto kept = normalise((*items)[i])) out.push_back(std::move(*kept));
  return out;
}
// Only the id decides whether the scene survives; every other member falls back to a default.
// Members are inserted in the canonical order because the tests compare dumps. The parentId is
// taken as given and not checked against the scene that holds this one. Children go through this
// same function, so a refused scene loses its whole subtree.
std::optional<json::Value> scene(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = text_field(value.get("id"), 1, 128);
  if (!id) return std::nullopt;
  json::Object out;
  out.insert("id", json::Value(*id));
  out.insert("title", json::Value(text_field(value.get("title"), 0, 200).value_or("")));
  auto parent = text_field(value.get("parentId"), 1, 128);
  out.insert("parentId", parent ? json::Value(*parent) : json::Value());
  json::Object position;
  position.insert("x", coordinate(value.get("position"), "x"));
  position.insert("y", coordinate(value.get("position"), "y"));
  out.insert("position", json::Value(std::move(position)));
  out.insert("links", json::Value(list(value.get("links"), 2000, link)));
  out.insert("children", json::Value(list(value.get("children"), 2000, scene)));
  return json::Value(std::move(out));
}
// A data member that is not an object is handled as if it were absent, so any input at all gives a
// complete canvas with both counters and a scene list. The top level takes 5000 elements where the
// lists inside a scene take 2000.
json::Value canvas(const json::Value& value) {
  const json::Value* data = value.is_object() ? value.get("data") : nullptr;
  if (data && !data->is_object()) data = nullptr;
  json::Object out;
  out.insert("revision", counter(data ? data->get("revision") : nullptr));
  out.insert("updatedAt", counter(data ? data->get("updatedAt") : nullptr));
  out.insert("scenes", json::Value(list(data ? data->get("scenes") : nullptr, 5000, scene)));
  json::Object result;
  result.insert("data", json::Value(std::move(out)));
  return json::Value(std::move(result));
}
}  // namespace copying

// Seeded messy canvases: every member sometimes missing, of the wrong type, too long, repeated
// under another member, with links and children nested, numbers in every form.
TEST_F(Canvas, SceneCanvasNormalisationMatchesTheCopyingOneOnASeededCorpus) {
  // The fixed seed gives the same corpus on every run, so a failure can be repeated. All the
  // generators below draw from this one sequence, so an added or removed draw changes every canvas
  // after it.
  std::mt19937 rng(20261219);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The argument bounds the number of pieces, and the emoji counts two UTF-16 units, so a text can
  // be longer than its argument. With two-byte and four-byte pieces in the mix, a length measured
  // in bytes would give other answers than one measured in units.
  auto text = [&](size_t max_units) {
    static const char* kPieces[] = {"a", "B", " ", "\t", "\xc3\xa9", "\xf0\x9f\x98\x80", "x", "\n"};
    std::string out;
    const size_t n = pick(max_units + 1);
    for (size_t i = 0; i < n; ++i) out += kPieces[pick(8)];
    return json::Value(std::move(out));
  };
  // The large values straddle the counter limit: the integer 9007199254740991 is the last one
  // allowed as a revision, and 9007199254740992.0 is one past it. As a coordinate both are fine,
  // and so is 1e300, so the same number is kept in one place and replaced by 0 in another.
  auto number = [&]() -> json::Value {
    switch (pick(7)) {
      case 0: return json::Value(uint64_t{pick(1000)});
      case 1: return json::Value(-static_cast<int64_t>(pick(1000)));
      case 2: return json::Value(pick(100) / 8.0);
      case 3: return json::Value(2.0);
      case 4: return json::Value(9007199254740992.0);
      case 5: return json::Value(1e300);
      default: return json::Value(uint64_t{9007199254740991});
    }
  };
  // Picks a value without looking at the member it is for, so it can happen to be of the right
  // type, such as a number used as a revision. That does no harm, because the expected answer is
  // computed from the same input.
  auto odd = [&]() -> json::Value {
    switch (pick(5)) {
      case 0: return json::Value();
      case 1: return json::Value(true);
      case 2: return number();
      case 3: return json::Value::array();
      default: return json::Value::object();
    }
  };
  // A std::function gives the lambda a name it can call itself by for the children. It is captured
  // by reference, so it must outlive every call, which it does as a local of the test.
  std::function<json::Value(int)> scene_value = [&](int depth) -> json::Value {
    if (pick(12) == 0) return odd();
    json::Object out;
    // Leaves the member out once in six times and gives an odd value once in eight of the rest.
    // The value is made only when it is needed, so the number of random draws depends on the
    // earlier ones.
    auto maybe = [&](const char* key, auto make) {
      if (pick(6) != 0) out.insert(key, pick(8) == 0 ? odd() : make());
    };
    // The long variants reach past the limit without always exceeding it: up to 140 pieces for an
    // id limited to 128 units, so the corpus has texts on both sides.
    maybe("id", [&] { return text(pick(4) == 0 ? 140 : 6); });
    maybe("title", [&] { return text(pick(4) == 0 ? 220 : 10); });
    maybe("parentId", [&] { return text(pick(5) == 0 ? 130 : 4); });
    maybe("position", [&] {
      json::Object position;
      if (pick(4) != 0) position.insert("x", pick(5) == 0 ? odd() : number());
      if (pick(4) != 0) position.insert("y", pick(5) == 0 ? odd() : number());
      if (pick(3) == 0) position.insert("z", number());
      return json::Value(std::move(position));
    });
    maybe("links", [&] {
      json::Array links;
      for (size_t i = pick(4); i > 0; --i) {
        json::Object l;
        if (pick(5) != 0) l.insert("id", pick(6) == 0 ? odd() : text(pick(5) == 0 ? 90 : 5));
        if (pick(5) != 0) l.insert("targetSceneId", pick(6) == 0 ? odd() : text(pick(5) == 0 ? 130 : 5));
        if (pick(2) == 0) l.insert("name", pick(6) == 0 ? odd() : text(pick(5) == 0 ? 110 : 8));
        if (pick(4) == 0) l.insert("extra", text(3));
        links.push_back(pick(8) == 0 ? odd() : json::Value(std::move(l)));
      }
      return json::Value(std::move(links));
    });
    // Top-level scenes have depth 0, so the last scenes with children have depth 2 and nesting
    // ends at four levels. Without a bound the recursion could run on by chance.
    if (depth < 3) maybe("children", [&] {
      json::Array children;
      for (size_t i = pick(4); i > 0; --i) children.push_back(scene_value(depth + 1));
      return json::Value(std::move(children));
    });
    if (pick(4) == 0) out.insert("unknown", text(4));
    return json::Value(std::move(out));
  };
  size_t kept = 0;  // scenes kept at the top, so the corpus is not all refused
  for (int round = 0; round < 400; ++round) {
    json::Value input;
    if (pick(10) != 0) {
      json::Object data;
      if (pick(4) != 0) data.insert("revision", pick(5) == 0 ? odd() : number());
      if (pick(4) != 0) data.insert("updatedAt", pick(5) == 0 ? odd() : number());
      json::Array scenes;
      for (size_t i = pick(8); i > 0; --i) scenes.push_back(scene_value(0));
      if (pick(10) != 0) data.insert("scenes", json::Value(std::move(scenes)));
      json::Object canvas;
      canvas.insert("data", pick(12) == 0 ? odd() : json::Value(std::move(data)));
      input = json::Value(std::move(canvas));
    } else {
      input = odd();
    }
    // Taken before any normalisation, this text serves three ends: it labels failures, it is the
    // input of the parsing variant, and it shows at the end that the input was not altered.
    const std::string before = input.dump();
    const json::Value reference = copying::canvas(input);
    kept += reference.get("data")->get("scenes")->as_array()->size();
    const std::string expected = reference.dump();
    EXPECT_EQ(scene::normalize_scene_canvas(input).dump(), expected) << before;
    EXPECT_EQ(scene::parse_scene_canvas(before).dump(), expected) << before;
    EXPECT_EQ(input.dump(), before);  // the caller's value is left as it was
    // Normalises the top-level entries one by one as well, where a refused entry is visible as
    // "none"; in the whole canvas it would only be missing from the list.
    if (const json::Value* data = input.get("data"))
      if (const json::Value* scenes = data->get("scenes"); scenes && scenes->is_array())
        for (const json::Value& entry : *scenes->as_array()) {
          auto a = scene::normalize_scene(entry);
          auto b = copying::scene(entry);
          EXPECT_EQ(a ? a->dump() : "none", b ? b->dump() : "none") << entry.dump();
        }
  }
  // Two normalisations that refuse everything would agree in each round, so the test also asks
  // that a good number of scenes came through.
  EXPECT_GT(kept, 500u);
}

// A canvas that is canonical but for a few members (the usual case of a save: a tree built from
// stored entries with one position changed) keeps its canonical scenes in place; whatever the
// change, the outcome must be the rebuilding normalisation's and the copying one's, byte for byte.
TEST_F(Canvas, SceneCanvasNormalisationInPlaceMatchesTheRebuildingOne) {
  std::mt19937 rng(44044);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Each step adds exactly one UTF-16 unit, since the two-byte letter counts as one, so the result
  // has the length asked for. It contains no white space, so trimming leaves a link name made from
  // it unchanged.
  auto word = [&](size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) out += "ab\xc3\xa9z"[pick(4)] == '\xc3' ? std::string("\xc3\xa9") : std::string(1, "abz"[pick(3)]);
    return out;
  };
  // A canonical tree with ids, titles, parents, positions in several number forms and links.
  int next_id = 0;
  // Must yield what the normalisation would leave alone: all six members in canonical order, texts
  // within their limits and link names already trimmed. If the canonical form changes, this
  // generator has to follow, or the rounds without a change stop exercising the canvas kept in
  // place.
  std::function<json::Value(const json::Value&, int)> canonical = [&](const json::Value& parent, int depth) {
    json::Object scene;
    scene.insert("id", json::Value("s" + std::to_string(next_id++)));
    scene.insert("title", json::Value(word(pick(12))));
    scene.insert("parentId", parent);
    json::Object position;
    position.insert("x", pick(3) == 0 ? json::Value(pick(50) / 4.0) : json::Value(uint64_t{pick(900)}));
    position.insert("y", pick(4) == 0 ? json::Value(-static_cast<int64_t>(pick(90))) : json::Value(2.0));
    scene.insert("position", json::Value(std::move(position)));
    json::Array links;
    for (size_t i = pick(3); i > 0; --i) {
      json::Object link;
      link.insert("id", json::Value("link_" + std::to_string(pick(1000))));
      link.insert("targetSceneId", json::Value("s" + std::to_string(pick(40))));
      if (pick(2) == 0) link.insert("name", json::Value(word(1 + pick(8))));
      links.push_back(json::Value(std::move(link)));
    }
    scene.insert("links", json::Value(std::move(links)));
    json::Array children;
    // The children get the real id of this scene as their parentId, so the tree agrees with its
    // own nesting. Top-level scenes get the null passed in by the caller.
    const json::Value id = *scene.find("id");
    if (depth < 3)
      for (size_t i = pick(4); i > 0; --i) children.push_back(canonical(id, depth + 1));
    scene.insert("children", json::Value(std::move(children)));
    return json::Value(std::move(scene));
  };
  // Every scene of the tree, to change one in place.
  std::function<void(json::Value&, std::vector<json::Value*>&)> scenes_of = [&](json::Value& v,
                                                                               std::vector<json::Value*>& out) {
    if (!v.is_object()) return;
    // Collects pointers into the tree itself and not copies, so a change made through one lands in
    // the canvas under test. A scene is listed before its children, down to the deepest level.
    out.push_back(&v);
    if (json::Value* c = v.as_object()->find("children"); c && c->is_array())
      for (json::Value& child : *c->as_array()) scenes_of(child, out);
  };
  // Each entry spoils a canonical scene in one way. Some sit right at a limit, such as titles of
  // 200 and 201 units or ids of 128 and 129. Others have the right values in the wrong order, such
  // as y before x or a title moved to the end, which must still be put right because the outcome
  // is compared byte for byte.
  const std::vector<std::function<void(json::Object&)>> changes = {
      [&](json::Object& s) { *s.find("title") = json::Value(std::string(201, 't')); },
      [&](json::Object& s) { *s.find("title") = json::Value(std::string(200, 't')); },
      [&](json::Object& s) { *s.find("title") = json::Value(); },
      [&](json::Object& s) { *s.find("id") = json::Value(std::string(129, 'i')); },
      [&](json::Object& s) { *s.find("id") = json::Value(std::string(128, 'i')); },
      [&](json::Object& s) { *s.find("id") = json::Value(""); },
      [&](json::Object& s) { s.shift_remove("id"); },
      [&](json::Object& s) { *s.find("parentId") = json::Value(""); },
      [&](json::Object& s) { *s.find("parentId") = json::Value(false); },
      [&](json::Object& s) { s.shift_remove("title"); s.insert("title", json::Value("late")); },
      [&](json::Object& s) { s.insert("extra", json::Value(1)); },
      [&](json::Object& s) { s.shift_remove("links"); },
      [&](json::Object& s) { *s.find("children") = json::Value(3); },
      [&](json::Object& s) { s.find("children")->as_array()->push_back(json::Value(7)); },
      [&](json::Object& s) { s.find("children")->as_array()->push_back(parse_json(R"({"id":"bare"})")); },
      [&](json::Object& s) { *s.find("position") = parse_json(R"({"x":"3","y":4.5})"); },
      [&](json::Object& s) { *s.find("position") = parse_json(R"({"y":1,"x":2})"); },
      [&](json::Object& s) { *s.find("position") = parse_json(R"({"x":1e300,"y":-0.5,"z":1})"); },
      [&](json::Object& s) { *s.find("position") = parse_json(R"({"x":1})"); },
      [&](json::Object& s) { *s.find("position") = json::Value(); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(parse_json(R"({"id":"l","targetSceneId":"t","name":" Road "})")); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(parse_json(R"({"id":"l","targetSceneId":"t","name":"   "})")); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(parse_json(R"({"targetSceneId":"t","id":"l"})")); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(parse_json(R"({"id":"l","targetSceneId":"t","more":1})")); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(json::Value("link")); },
      [&](json::Object& s) { s.find("links")->as_array()->push_back(json::Value::object()); },
      [&](json::Object& s) {
        // A link id of 81 units is one over the limit of 80, so the whole link is dropped.
        json::Value link = parse_json(R"({"id":")" + std::string(81, 'l') + R"(","targetSceneId":"t"})");
        s.find("links")->as_array()->push_back(std::move(link));
      },
      [&](json::Object& s) {
        // Filled up to 2001 well-formed links, one over the limit, so the list has to be cut
        // although no single entry is wrong.
        json::Array& links = *s.find("links")->as_array();
        while (links.size() < 2001) links.push_back(parse_json(R"({"id":"l","targetSceneId":"t"})"));
      },
      [&](json::Object& s) {
        // The same for children. The added scenes are canonical in themselves, so only their
        // number can force a change.
        json::Array& children = *s.find("children")->as_array();
        while (children.size() < 2001)
          children.push_back(parse_json(R"({"id":"c","title":"","parentId":null,"position":{"x":0,"y":0},)"
                                        R"("links":[],"children":[]})"));
      },
  };
  size_t changed = 0;
  for (int round = 0; round < 300; ++round) {
    json::Array top;
    for (size_t i = 1 + pick(6); i > 0; --i) top.push_back(canonical(json::Value(), 0));
    json::Object data;
    // The top level in the order a save builds it (scenes first), or canonical.
    if (pick(2) == 0) data.insert("scenes", json::Value(std::move(top)));
    data.insert("revision", pick(3) == 0 ? json::Value(3.0) : json::Value(uint64_t{pick(9)}));
    data.insert("updatedAt", json::Value(uint64_t{1766000000000 + pick(1000)}));
    // The list was moved into data already when scenes came first, so it is inserted here only if
    // it is not there yet. A second insert would put the emptied array in its place.
    if (!data.contains("scenes")) data.insert("scenes", json::Value(std::move(top)));
    json::Object object;
    object.insert("data", json::Value(std::move(data)));
    json::Value input(std::move(object));
    std::vector<json::Value*> all;
    // Collected only now that the tree is complete and in its final place, since the pointers lead
    // into it.
    for (json::Value& scene : *input.as_object()->find("data")->as_object()->find("scenes")->as_array())
      scenes_of(scene, all);
    // One change at most per round (the pointers of `all` hold only until the tree changes).
    if (pick(4) != 0) {
      changes[pick(changes.size())](*all[pick(all.size())]->as_object());
      ++changed;
    }
    const std::string before = input.dump();
    // The rebuilding variant gives the expected text and the copying one confirms it, so the
    // variant that keeps scenes in place is measured against two independent answers. Parsing the
    // dumped text must lead to the same result.
    const std::string expected = scene::normalize_scene_canvas_by_rebuilding(input).dump();
    EXPECT_EQ(copying::canvas(input).dump(), expected) << before;
    EXPECT_EQ(scene::normalize_scene_canvas(input).dump(), expected) << before;
    EXPECT_EQ(scene::parse_scene_canvas(before).dump(), expected) << before;
    EXPECT_EQ(input.dump(), before);
  }
  // About three rounds in four make a change, so some 225 of the 300 are expected. The bound makes
  // sure that the comparison did not run mainly on untouched canvases.
  EXPECT_GT(changed, 100u);
  // Past the top-level limit, canonical scenes or not.
  json::Array many;
  // Of 5003 elements the first 5000 are looked at, and number 7 is not a scene, which leaves 4999.
  // The other scenes are canonical, so the limit must hold even where nothing else asks for a
  // rebuild.
  for (int i = 0; i < 5003; ++i)
    many.push_back(i == 7 ? json::Value(1)
                          : parse_json(R"({"id":"s)" + std::to_string(i) +
                                       R"(","title":"","parentId":null,"position":{"x":0,"y":0},"links":[],"children":[]})"));
  json::Object data;
  data.insert("scenes", json::Value(std::move(many)));
  json::Object big;
  big.insert("data", json::Value(std::move(data)));
  const json::Value canvas(std::move(big));
  EXPECT_EQ(scene::normalize_scene_canvas(canvas).dump(), scene::normalize_scene_canvas_by_rebuilding(canvas).dump());
  EXPECT_EQ(scene::normalize_scene_canvas(canvas).get("data")->get("scenes")->as_array()->size(), 4999u);
}

// A canvas read or saved before is remembered by its exact bytes: a read of those bytes answers
// what a fresh parse answers, value, number forms and content hash alike, also for the text a
// save has just written (whose numbers, names and trimmed links must read back unchanged).
TEST_F(Canvas, RememberedCanvasesReadAsFreshOnes) {
  // Values that a trip through text could alter: a negative zero, 2.0 beside integers, 1e300, 0.1
  // and an integer of 18 digits that a double cannot hold exactly. Escaped characters, a name to
  // be trimmed and a link to be dropped make the saved canvas differ from the text given.
  const char* configs[] = {
      R"({"data":{"scenes":[]}})",
      R"({"data":{"revision":2.0,"scenes":[{"id":"a","title":"A \"q\" \u00e9\ud83d\ude00","position":{"x":-0.0,"y":1e300},)"
      R"("links":[{"id":"l","targetSceneId":"b","name":"  Road  "},{"id":"x"}],"children":[{"id":"b","position":)"
      R"({"x":4.5,"y":2.0}},{"id":"c","parentId":"a","position":{"x":-7,"y":0.1}}]}]}})",
      R"({"data":{"scenes":[{"id":"a","position":{"x":123456789012345678,"y":1.5e-7}},{"id":"b","title":"\n\t"}]}})",
  };
  // Joins the dump and the hash, so one comparison covers both, and a failed read shows its error
  // code instead.
  auto shown = [](const Result<json::Value>& read) {
    return read ? read->dump() + " " + *content_hash_of_json(*read) : "error " + read.error().error_code;
  };
  for (const char* config : configs) {
    // Starts each config with nothing remembered, so what the next read finds can only come from
    // the save just made.
    canvas::forget_canvases();
    auto saved = scene::save_scene_canvas(root(), parse_json(config), std::nullopt);
    ASSERT_TRUE(saved) << config;
    // The save remembered its text: the read takes it from there, then from a fresh parse.
    auto remembered = scene::read_scene_canvas_with_bytes(root());
    ASSERT_TRUE(remembered) << config;
    // Computed while the canvas is still remembered, so that it can be compared with the hash of
    // the freshly parsed one after the memory is cleared.
    const std::string remembered_hash = *scene::scene_canvas_content_hash(*remembered);
    canvas::forget_canvases();
    auto fresh = scene::read_scene_canvas_with_bytes(root());
    ASSERT_TRUE(fresh) << config;
    EXPECT_EQ(remembered->canvas->dump(), fresh->canvas->dump()) << config;
    EXPECT_EQ(saved->canvas->dump(), fresh->canvas->dump()) << config;
    EXPECT_EQ(saved->content_hash, *content_hash_of_json(*fresh->canvas)) << config;
    EXPECT_EQ(remembered->bytes, fresh->bytes) << config;
    // Two reads without any bytes would compare equal too, so their presence is checked on its
    // own.
    EXPECT_TRUE(fresh->bytes) << config;
    EXPECT_EQ(remembered_hash, *content_hash_of_json(*fresh->canvas)) << config;
    EXPECT_EQ(shown(scene::read_scene_canvas(root())), shown(Result<json::Value>(*fresh->canvas))) << config;
    // Other bytes are never taken for the remembered ones, and the hash follows the bytes.
    const std::string stored = get("scenes/.canvas.json");
    // Swaps the file for another canvas and back again. An answer chosen by path alone would
    // return the earlier canvas here, and after the return of the old bytes the hash has to be the
    // old one again.
    put("scenes/.canvas.json", R"({"data":{"revision":1,"updatedAt":0,"scenes":[]}})");
    EXPECT_EQ(scene::read_scene_canvas(root())->dump(), R"({"data":{"revision":1,"updatedAt":0,"scenes":[]}})");
    put("scenes/.canvas.json", stored);
    auto again = scene::read_scene_canvas_with_bytes(root());
    EXPECT_EQ(*scene::scene_canvas_content_hash(*again), remembered_hash) << config;
  }
}

// A save that hands on the read of its own request takes that read's canvas only while the file
// still holds exactly the bytes read; any other file is read and guarded again.
TEST_F(Canvas, SceneCanvasSaveAfterAReadOfTheSameRequest) {
  // The scene has only an id, so this text is not canonical and the first read in each case
  // rewrites it. The second read then returns the bytes that are really in the file, as a save of
  // the same request needs them.
  const std::string first = R"({"data":{"revision":4,"updatedAt":0,"scenes":[{"id":"a"}]}})";
  const json::Value next = parse_json(R"({"data":{"scenes":[{"id":"b"}]}})");
  struct Case {
    const char* name;
    std::optional<std::string> between;  // the file written after the read, or none to leave it
    const char* expected;
    const char* revision;  // of the stored canvas afterwards
  };
  // What counts is the canvas and not its bytes. In the fourth row the members are only in another
  // order, so the hash still matches and the save goes from 4 to 5. In the third row the scenes
  // are the same, but the revision is part of the hashed value, so the save is refused. The broken
  // text reads as the empty canvas, whose hash differs too.
  const Case cases[] = {
      {"unchanged", std::nullopt, "ok", "5"},
      {"other scenes", R"({"data":{"revision":4,"updatedAt":0,"scenes":[{"id":"c"}]}})", "save_conflict", "4"},
      {"a later revision", R"({"data":{"revision":6,"updatedAt":0,"scenes":[{"id":"a"}]}})", "save_conflict", "6"},
      {"the same canvas in other bytes", R"({"data":{"updatedAt":0,"revision":4,"scenes":[{"id":"a"}]}})", "ok",
       "5"},
      {"not JSON", "{oops", "save_conflict", "<none>"},
  };
  for (const Case& c : cases) {
    put("scenes/.canvas.json", first);
    auto canonical = scene::read_scene_canvas(root());  // stores the canonical form
    ASSERT_TRUE(canonical) << c.name;
    auto read = scene::read_scene_canvas_with_bytes(root());
    ASSERT_TRUE(read) << c.name;
    ASSERT_TRUE(read->bytes) << c.name;
    EXPECT_EQ(*read->bytes, get("scenes/.canvas.json")) << c.name;
    if (c.between) put("scenes/.canvas.json", *c.between);
    const std::string before = get("scenes/.canvas.json");
    // The hash says which canvas the caller expects, and the read offers that canvas for reuse.
    // Offering it must not weaken the guard: the rows with a changed file have to give the same
    // answer as a save without it.
    auto saved = scene::save_scene_canvas(root(), next, *content_hash_of_json(*read->canvas), &*read);
    EXPECT_EQ(code(saved), c.expected) << c.name;
    if (!saved) {
      // Refused with the file's canvas as it was (the read may have stored it in canonical form).
      EXPECT_EQ(scene::parse_scene_canvas(get("scenes/.canvas.json")).dump(), scene::parse_scene_canvas(before).dump())
          << c.name;
      continue;
    }
    const json::Value stored = parse_json(get("scenes/.canvas.json"));
    EXPECT_EQ(stored.get("data")->get("revision")->dump(), c.revision) << c.name;
    EXPECT_EQ(stored.dump(), saved->canvas->dump()) << c.name;
  }
}

TEST_F(Canvas, RemovingScenesLiftsTheirChildrenAndDropsLinksToThem) {
  const json::Value canvas = scene::normalize_scene_canvas(parse_json(R"({"data":{"revision":4,"updatedAt":9,"scenes":[
    {"id":"A","links":[{"id":"l","targetSceneId":"B"},{"id":"m","targetSceneId":"D"}],
     "children":[{"id":"B","parentId":"A","children":[{"id":"C","parentId":"B"}]}]},
    {"id":"D","links":[{"id":"n","targetSceneId":"A"}]}]}})"));
  // B goes and its child C moves up into A, with its parentId changed from B to A. A loses link l,
  // which pointed to B, and keeps m to D; the link n from D to A is untouched.
  auto removed = canvas::remove_scenes_from_config(canvas, {"B"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get("data")->get("scenes")->dump(),
            R"([{"id":"A","title":"","parentId":null,"position":{"x":0,"y":0},"links":[{"id":"m","targetSceneId":"D"}],)"
            R"("children":[{"id":"C","title":"","parentId":"A","position":{"x":0,"y":0},"links":[],"children":[]}]},)"
            R"({"id":"D","title":"","parentId":null,"position":{"x":0,"y":0},"links":[{"id":"n","targetSceneId":"A"}],)"
            R"("children":[]}])");
  // The removal leaves the revision at 4. It only computes a new canvas, and raising the revision
  // belongs to the save.
  EXPECT_EQ(*removed->get("data")->get("revision"), json::Value(uint64_t{4}));
  // The list itself having the wrong type gives its own error code. A bad entry inside a proper
  // list, as in the cases below, gives the general code and carries scene_config_invalid as its
  // message, so the two are told apart by the code.
  EXPECT_EQ(code(canvas::remove_scenes_from_config(parse_json(R"({"data":{"scenes":{}}})"), {"B"})),
            "scene_config_invalid");
  // A malformed entry anywhere in the tree is refused, not skipped.
  for (std::string_view scenes : {R"([{"id":"A"},7])", R"([{"title":"no id"}])", R"([{"id":3}])",
                                  R"([{"id":"A","children":[{"id":"B","links":{}}]}])",
                                  R"([{"id":"A","children":{"id":"B"}}])", R"([{"id":"A","children":[null]}])"}) {
    // These inputs are passed in raw. The normalisation would quietly drop or replace such
    // entries, and the removal must not do so, because the user would lose scenes that were not
    // named for removal.
    auto refused = canvas::remove_scenes_from_config(
        parse_json(R"({"data":{"revision":1,"scenes":)" + std::string(scenes) + "}}"), {"B"});
    ASSERT_FALSE(refused) << scenes;
    EXPECT_EQ(refused.error().error_code, "local_data_invalid_request") << scenes;
    EXPECT_EQ(refused.error().message, "scene_config_invalid") << scenes;
  }
}

// ---- purge of deleted documents -------------------------------------------------------------

TEST_F(Canvas, PurgeWritesOnlyWhenAReferenceGoes) {
  put("characters/.canvas.json", R"({"schemaVersion":1,"revision":3,"nodes":{"a":{"color":"#111111"},"b":{"color":null}},
    "relationships":{"a":[{"target":"b","label":"sister"}]}})");
  put("scenes/.canvas.json", R"({"data":{"revision":6,"updatedAt":1,"scenes":[{"id":"s1"},{"id":"s2"}]}})");
  // Reads repair the stored files first, so what follows compares canonical text.
  ASSERT_TRUE(read_character_canvas(root()));
  ASSERT_TRUE(scene::read_scene_canvas(root()));
  const std::string characters = get("characters/.canvas.json");
  const std::string scenes = get("scenes/.canvas.json");
  // Each call opens and commits a publication of its own, so the purges take effect one after the
  // other and each result includes the commit.
  auto purge = [&](std::string section, std::vector<std::string> ids) {
    return in_publication([&](Publication& pub) { return canvas::purge_deleted_entries(root(), section, ids, pub); });
  };
  struct Case {
    std::string section;
    std::vector<std::string> ids;
  };
  // The ids in the chapters row do exist in the two canvases, so that row shows that the section
  // decides which canvas is searched. The other rows name an unknown id, no id at all, or a
  // section without a canvas here.
  for (const Case& c : std::vector<Case>{{"characters", {"nobody"}},
                                         {"characters", {}},
                                         {"scene", {"s9"}},
                                         {"chapters", {"a", "s1"}},
                                         {"settings", {"a"}}})
    EXPECT_EQ(purge(c.section, c.ids), "ok") << c.section;
  // Equal bytes also mean that the revision was not raised, so a purge that finds nothing does not
  // cause a conflict for someone holding the canvas.
  EXPECT_EQ(get("characters/.canvas.json"), characters);
  EXPECT_EQ(get("scenes/.canvas.json"), scenes);

  // The only target of a's only relationship: a's list goes with b.
  EXPECT_EQ(purge("characters", {"b"}), "ok");
  // Both the node b and a's list are gone in one write, so the revision goes up by one, from 3 to
  // 4, and not once for each thing removed.
  EXPECT_EQ(parse_json(get("characters/.canvas.json")).dump(),
            R"({"schemaVersion":1,"revision":4,"nodes":{"a":{"color":"#111111"}},"relationships":{}})");
  EXPECT_EQ(purge("scene", {"s1"}), "ok");
  const json::Value after = parse_json(get("scenes/.canvas.json"));
  EXPECT_EQ(after.get("data")->get("revision")->dump(), "7");
  EXPECT_EQ(after.get("data")->get("scenes")->dump(),
            R"([{"id":"s2","title":"","parentId":null,"position":{"x":0,"y":0},"links":[],"children":[]}])");
  // Worldview pins cannot be purged until their owner is installed: refused, never skipped.
  EXPECT_EQ(purge("worldview", {"w1"}), "local_data_unsupported_operation");
  // With no ids there is nothing that could be left behind, so the missing owner is no obstacle.
  EXPECT_EQ(purge("worldview", {}), "ok");
}

TEST_F(Canvas, PurgeNeverCreatesACharacterCanvas) {
  auto pub = Publication::open(root());
  ASSERT_TRUE(pub);
  // Both purges succeed without a file to work on, and the commit follows so that anything wrongly
  // staged would show up on disk. The folders are checked, since an empty one would be a trace as
  // well.
  EXPECT_TRUE(canvas::purge_deleted_entries(root(), "characters", {"a"}, *pub));
  EXPECT_TRUE(canvas::purge_deleted_entries(root(), "scene", {"a"}, *pub));
  ASSERT_TRUE(Publication::commit(std::move(*pub)));
  EXPECT_FALSE(fs::exists(tmp / "characters"));
  EXPECT_FALSE(fs::exists(tmp / "scenes"));
}

TEST_F(Canvas, WorldviewPurgeGoesToItsInstalledOwner) {
  std::vector<std::string> seen;
  // The owner is set through a free function and not on the publication, so it stays in force for
  // later calls until it is replaced. This one only records the ids, to show that they arrive
  // complete and in order.
  canvas::set_worldview_pin_purge([&](std::string_view, const std::vector<std::string>& ids, Publication&) {
    seen = ids;
    return Result<void>{};
  });
  auto pub = Publication::open(root());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(canvas::purge_deleted_entries(root(), "worldview", {"w1", "w2"}, *pub));
  // Must be taken out again before the test ends: the callback refers to the local list above, and
  // the purge test expects worldview ids to be refused when no owner is installed.
  canvas::set_worldview_pin_purge(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"w1", "w2"}));
  ASSERT_TRUE(Publication::commit(std::move(*pub)));
}

}  // namespace
}  // namespace data
