// The outline: its marker lines and volume texts, the normalisation of node lists, the
// content hash, and the outlineStructure operations through the whole request path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "outline/outline_files.h"
#include "outline/outline_operations.h"
#include "outline/outline_store.h"
#include "test_json.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::parse_json;
using test::TestTmpDir;

// Checks the outline from its smallest parts up to whole requests. Marker lines and volume texts
// are parsed directly, node lists go through normalisation, tree repair and hashing, and the
// fixture at the end sends save, read, locate, historyAssert and parseVolumes as JSON to a project
// in a temporary directory. The layers meet in the save tests, where files written by a request
// are read back with the same parser the earlier tests cover. File contents are read and written
// in binary, so line ends and invalid bytes stay as given.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folder first, because a project without volumes has no outlines folder yet.
// The stream is a temporary that closes at the end of its statement, so the text is in the file
// when this returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

json::Value payload(std::string_view text) { return parse_json(text); }

// The rendered line is dereferenced without a check, so pass only payloads that can be rendered.
std::string marker(std::string_view kind, std::string_view json) {
  return *outline::render_marker_line(kind, payload(json));
}

// A volume file as a writer would put it down by hand.
std::string volume_text() {
  // The label stands twice, in the marker's number field and at the start of the heading; the
  // parser needs both to split "Volume 1: The Road" into label and title. The last chapter has
  // neither a number nor a summary, which covers the absent values.
  return marker(outline::kVolumeKind,
                R"({"id":"v1","parentId":null,"linkedChapterId":null,"sortOrder":0,"source":"manual","createdAt":1,"updatedAt":1,"number":"Volume 1"})") +
         "\n\n# Volume 1: The Road\n\nThey leave.\n\n" +
         marker(outline::kNodeKind,
                R"({"id":"c1","parentId":"v1","linkedChapterId":"ch-9","sortOrder":0,"source":"manual","createdAt":2,"updatedAt":2,"number":"Chapter 1"})") +
         "\n\n## Chapter 1: Departure\n\nA storm.\n\n" +
         marker(outline::kNodeKind,
                R"({"id":"c2","parentId":"v1","linkedChapterId":null,"sortOrder":1,"source":"manual","createdAt":3,"updatedAt":3})") +
         "\n\n## Arrival\n\n\n";
}

TEST(OutlineMarkers, RoundTripAndRefusals) {
  // The payload mixes a whole number, a fraction and a non-ASCII letter, and must come back as the
  // same JSON text.
  std::string line = marker(outline::kNodeKind, R"({"a":[1,2.5,"é"]})");
  auto back = outline::parse_marker_line(line, outline::kNodeKind);
  ASSERT_TRUE(back) << back.error().error_code;
  EXPECT_EQ(back->dump(), R"({"a":[1,2.5,"é"]})");

  struct Case {
    std::string line;
    // Separates two kinds of refusal under one error code. A line that does not have the form of
    // the wanted marker gives no message; a line with the right form whose payload cannot be
    // decoded or parsed gives one.
    bool has_message;
  };
  // Three base64url characters carry 18 bits, of which two bytes take 16, so the two bits left
  // over must be zero. A single character carries 6 bits, too few for a byte. The last payload
  // decodes well but is not JSON.
  const Case cases[] = {
      {"<!-- fable-wick:outline-node  -->", false},            // empty payload
      {"<!-- fable-wick:outline-node e30= -->", false},        // padding is no payload character
      {"<!-- fable-wick:outline-volume e30 -->", false},       // other kind
      {"<!-- fable-wick:outline-node e31 -->", true},          // non-zero trailing bits
      {"<!-- fable-wick:outline-node e -->", true},            // impossible length
      {"<!-- fable-wick:outline-node " + outline::base64url_encode("{nope") + " -->", true},
  };
  for (const Case& c : cases) {
    auto r = outline::parse_marker_line(c.line, outline::kNodeKind);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().error_code, "outline_marker_invalid") << c.line;
    EXPECT_EQ(r.error().message.has_value(), c.has_message) << c.line;
  }
  // The bits of fb ff split into 62, 63 and 60, written as "-", "_" and "8". That covers both
  // characters in which this alphabet differs from ordinary base64, and shows that no padding is
  // added.
  EXPECT_EQ(outline::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*outline::base64url_decode("-_8"), "\xfb\xff");
}

TEST(OutlineVolumeText, ParsesLabelsSummariesAndLinks) {
  auto parsed = outline::parse_volume_text(volume_text());
  // Two layers are checked: the outer result is an error or a success, and the inner value is
  // empty when the text is not a volume file.
  ASSERT_TRUE(parsed && *parsed);
  const auto& entries = **parsed;
  ASSERT_EQ(entries.size(), 3u);
  // The heading reads "Volume 1: The Road"; the label named in the marker and its separator are
  // cut off, and the number is kept apart from the title.
  EXPECT_EQ(entries[0].node.title, "The Road");
  EXPECT_EQ(entries[0].node.summary, "They leave.");
  EXPECT_EQ(entries[0].number, "Volume 1");
  EXPECT_EQ(entries[1].node.title, "Departure");
  EXPECT_EQ(entries[1].node.parent_id, "v1");
  EXPECT_EQ(entries[1].node.linked_chapter_id, "ch-9");
  // Without a number in the marker the whole heading is the title. Blank lines after it count as
  // no summary, not as an empty one.
  EXPECT_EQ(entries[2].node.title, "Arrival");
  EXPECT_FALSE(entries[2].node.summary);
  EXPECT_FALSE(entries[2].number);
}

TEST(OutlineVolumeText, NotAVolumeAndFailures) {
  std::string volume = marker(outline::kVolumeKind, R"({"id":"v","number":"Volume 1"})");
  std::string node = marker(outline::kNodeKind, R"({"id":"n"})");
  struct Case {
    std::string text;
    std::string code;  // empty: not a volume file
  };
  // A heading needs a space after its # signs and at most six of them, so "#Title" and the
  // seven-sign line both fail to count. Payloads that are no object, or whose id is blank, make an
  // invalid node, while a null finalVolume has a different code. A text counts as a volume file
  // only if its first marker is a volume marker.
  const Case cases[] = {
      {"# Just notes\n", ""},
      {node + "\n# A\n" + volume + "\n# B\n", ""},                       // first marker is a node
      {volume + "\r\n\r\n# Volume 1: T\r\n", ""},                        // CRLF keeps markers from matching
      {volume + "\n\n#Title\n####### Seven\nbody\n", "outline_volume_heading_missing"},
      {marker(outline::kVolumeKind, "[1]") + "\n# T\n", "outline_volume_node_invalid"},
      {marker(outline::kVolumeKind, R"({"id":"  "})") + "\n# T\n", "outline_volume_node_invalid"},
      {marker(outline::kVolumeKind, R"({"id":"v","finalVolume":null})") + "\n# T\n", "outline_structure_invalid"},
  };
  for (const Case& c : cases) {
    auto r = outline::parse_volume_text(c.text);
    // A text that is no volume file is a success with an empty value, so a writer's own notes are
    // not reported as damage.
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_FALSE(*r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().error_code, c.code) << c.text;
    }
  }
  // Text before the heading is dropped; what follows it, headings included, is the summary.
  auto r = outline::parse_volume_text(volume + "\nstray\n# Volume 1\n## Inner\r\nline\n");
  ASSERT_TRUE(r && *r);
  // The heading holds the label and nothing else, so it is kept as the title instead of leaving
  // the title empty.
  EXPECT_EQ((**r)[0].node.title, "Volume 1");
  // The CRLF inside the body becomes a plain line feed, though a CRLF right after a marker keeps
  // that marker from being recognised.
  EXPECT_EQ((**r)[0].node.summary, "## Inner\nline");
}

TEST(OutlineNodes, NormalisationOfOneValue) {
  struct Case {
    std::string json;
    int64_t sort_order;
  };
  // A negative number, a fraction and 2^53, one past the largest safe integer, fall back to 0
  // without an error. 7.0 has a whole value and is taken as 7.
  const Case cases[] = {{R"({"id":"a","title":"t","sortOrder":-3})", 0},
                        {R"({"id":"a","title":"t","sortOrder":2.5})", 0},
                        {R"({"id":"a","title":"t","sortOrder":9007199254740992})", 0},
                        {R"({"id":"a","title":"t","sortOrder":7.0})", 7}};
  for (const Case& c : cases) {
    auto n = outline::node_from_json(payload(c.json));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->sort_order, c.sort_order) << c.json;
  }
  // The title is trimmed first, which leaves 199 letters and one astral character. That character
  // takes two UTF-16 units, so the length is 201 against a limit of 200. Cutting between its
  // halves would break it, so it is dropped whole.
  auto cut = outline::node_from_json(payload(R"({"id":")" + std::string(100, 'x') + R"(","title":" )" +
                                             std::string(199, 'y') + "\xF0\x9F\x98\x80" + R"( ","source":"AI","createdAt":1.5})"));
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->id.size(), 80u);
  EXPECT_EQ((*cut)->title, std::string(199, 'y'));  // the astral character would cross 200 units
  // An unknown source falls back to "manual", while the fractional createdAt is kept as it is.
  EXPECT_EQ((*cut)->source, "manual");
  EXPECT_EQ((*cut)->created_at.dump(), "1.5");
  // An empty id makes no node, whatever else is wrong with the value.
  auto none = outline::node_from_json(payload(R"({"id":"","title":"t","finalVolume":3})"));
  // The result is a success with no node in it, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// For input that is expected to be accepted. A refusal is recorded as a test failure and answered
// with an empty list, so the caller's comparison still runs; tests that expect a refusal call
// validate_structure themselves.
std::vector<outline::OutlineNode> validate(std::string_view json_array, bool strict = false) {
  json::Value v = parse_json(json_array);
  auto r = outline::validate_structure(std::vector<json::Value>(v.as_array()->begin(), v.as_array()->end()), "en",
                                       strict);
  EXPECT_TRUE(r) << (r ? "" : r.error().error_code);
  return r ? *r : std::vector<outline::OutlineNode>{};
}

// Writes a node as id<parent>order and a space, so chapter b as first child of a reads "b<a>0 ".
// The space also follows the last node, which is why the expected texts end in one.
std::string shape(const std::vector<outline::OutlineNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += n.id + "<" + n.parent_id.value_or("") + ">" + std::to_string(n.sort_order) + " ";
  return out;
}

// In the first list a and b name each other as parent, so a becomes a volume and b stays its
// child. c becomes the second volume because zz does not exist, and the second a is dropped as a
// duplicate id. Volumes a and c come ahead of chapter b in the result.
TEST(OutlineNodes, TreeRepairFlatteningAndOrder) {
  // A missing parent makes a volume; of a two-node cycle the first becomes a volume.
  EXPECT_EQ(shape(validate(R"([{"id":"a","title":"A","parentId":"b"},{"id":"b","title":"B","parentId":"a"},
                               {"id":"c","title":"C","parentId":"zz"},{"id":"a","title":"dup"}])")),
            "a<>0 c<>1 b<a>0 ");
  // Grandchildren move under their volume in pre-order, after their parent.
  std::string deep = R"([{"id":"v","title":"V"},{"id":"c1","title":"1","parentId":"v","sortOrder":0},
                         {"id":"c2","title":"2","parentId":"v","sortOrder":1},
                         {"id":"g","title":"g","parentId":"c1"}])";
  // g hangs under chapter c1, so it moves up to volume v right behind c1. It takes order 1 there,
  // and c2 shifts from 1 to 2.
  EXPECT_EQ(shape(validate(deep)), "v<>0 c1<v>0 g<v>1 c2<v>2 ");
  json::Value v = parse_json(deep);
  auto strict = outline::validate_structure(std::vector<json::Value>(v.as_array()->begin(), v.as_array()->end()),
                                            "en", true);
  // Strict mode refuses the very list that was flattened above.
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().error_code, "outline_parent_not_volume");
  // Siblings by sortOrder, then createdAt; renumbered from 0.
  EXPECT_EQ(shape(validate(R"([{"id":"x","title":"X","sortOrder":5,"createdAt":2},
                               {"id":"y","title":"Y","sortOrder":5,"createdAt":1},
                               {"id":"z","title":"Z","sortOrder":1}])")),
            "z<>0 y<>1 x<>2 ");
  // At most one node may be the final volume, and it must be a volume: the first list marks two,
  // the second marks a chapter.
  for (std::string_view bad : {R"([{"id":"a","title":"A","finalVolume":true},{"id":"b","title":"B","finalVolume":true}])",
                               R"([{"id":"a","title":"A"},{"id":"b","title":"B","parentId":"a","finalVolume":true}])"}) {
    json::Value b = parse_json(bad);
    auto r = outline::validate_structure(std::vector<json::Value>(b.as_array()->begin(), b.as_array()->end()), "en",
                                         false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code, "outline_structure_invalid");
  }
}

TEST(OutlineNodes, ContentHashText) {
  // The hash is taken over the JSON text of the node list, so an empty outline hashes "[]".
  EXPECT_EQ(*outline::content_hash({}), "sha256:" + sha256_hex("[]"));
  // Because text is hashed, spelling matters. Members have a fixed order, absent values are
  // written as null, the quote is escaped but é and the slash are not, and 1e16 and 100.0 keep
  // their form. A change in any of these would change the hash of an outline nobody edited.
  auto nodes = validate(R"([{"id":"v","title":"T\"é/","finalVolume":true,"createdAt":1e16,"updatedAt":100.0}])");
  EXPECT_EQ(*outline::content_hash(nodes),
            "sha256:" + sha256_hex(R"([{"id":"v","parentId":null,"title":"T\"é/","summary":null,"linkedChapterId":null,"sortOrder":0,"source":"manual","finalVolume":true,"createdAt":1e16,"updatedAt":100.0}])"));
}

// Opens a new project for each test and sends outline actions through the same entry point as
// other commands. Tests then compare the replies with the files in the outlines folder.
class OutlineThroughExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    install_modules();
    scope_ = test::project_scope((tmp_.path() / fs::path("novel.sqlite")).string());
    json::Value opened = parse_json(execute_with_retry(
        session_.state(), R"({"scope":)" + scope_ + R"(,"command":{"operation":"open","createIfMissing":true}})",
        std::nullopt));
    // Comparing the whole reply, and not just its ok flag, prints the error when opening fails.
    ASSERT_EQ(opened.dump(), R"({"ok":true,"value":null})");
  }
  // The action is spliced in as raw JSON. Leaving out the scope gives a request that names no
  // project, as parseVolumes allows.
  json::Value run(std::string_view action, bool with_scope = true) {
    std::string text = std::string(R"({)") + (with_scope ? R"("scope":)" + scope_ + "," : std::string()) +
                       R"("command":{"operation":"source","action":{"operation":"outlineStructure","input":)" +
                       std::string(action) + "}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  json::Value value(std::string_view action) {
    json::Value reply = run(action);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    // A reply without a value becomes a default json::Value, so a failed request is reported above
    // and not followed by a null dereference.
    return reply.get("value") ? *reply.get("value") : json::Value();
  }
  std::string code(std::string_view action) {
    json::Value reply = run(action);
    const json::Value* c = reply.get("errorCode");
    // When a request unexpectedly succeeds there is no error code, so the whole reply is returned
    // and appears in the failed comparison.
    return c ? *c->as_string() : reply.dump();
  }
  fs::path outlines() const { return tmp_.path() / fs::path("outlines"); }

  // Shows both forms a node may take in a request. The array form has ten places: id, parent,
  // title, summary, linked chapter, sort order, source, final volume, created and updated.
  static constexpr std::string_view kTwoNodes =
      R"({"operation":"save","input":{"locale":"en","nodes":[
          {"id":"v1","title":"The Road","summary":"They leave.","sortOrder":0,"source":"manual","createdAt":0,"updatedAt":0},
          ["c1","v1","Departure","A storm.",null,0,"manual",false,5,0]]}})";

  // Members are destroyed in reverse order, so the session is gone before the temporary directory
  // that holds its database.
  TestTmpDir tmp_;
  test::FamilySession session_;
  std::string scope_;
};

TEST_F(OutlineThroughExecute, ParseVolumesWithoutAProject) {
  // Five texts give five answers in the same order: nodes, null for plain notes, or an error
  // object. The "!!" text is null and not an error, because those characters cannot belong to a
  // payload and the line is therefore no marker. One bad text does not fail the request.
  std::string raws = json::Value(json::Array{json::Value(volume_text()), json::Value("plain notes"),
                                             json::Value(marker(outline::kVolumeKind, R"({"id":"v"})") + "\nno heading\n"),
                                             json::Value("<!-- fable-wick:outline-volume !! -->\n# x"),
                                             json::Value("<!-- fable-wick:outline-volume " + outline::base64url_encode("{nope") + " -->\n# x")})
                         .dump();
  json::Value reply = run(R"({"operation":"parseVolumes","input":{"raws":)" + raws + "}}", false);
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  EXPECT_EQ(reply.get("value")->dump(),
            R"([{"nodes":[{"id":"v1","title":"The Road","summary":"They leave.","linkedChapterId":null,"number":"Volume 1"},)"
            R"({"id":"c1","title":"Departure","summary":"A storm.","linkedChapterId":"ch-9","number":"Chapter 1"},)"
            R"({"id":"c2","title":"Arrival","summary":null,"linkedChapterId":null,"number":null}]},)"
            R"(null,{"errorCode":"outline_volume_heading_missing"},null,{"errorCode":"outline_marker_invalid"}])");
  EXPECT_EQ(run(R"({"operation":"parseVolumes","input":{"raws":[]}})", false).get("value")->dump(), "[]");
}

TEST_F(OutlineThroughExecute, SaveWritesRevisionOneVolumeFileAndState) {
  json::Value saved = value(kTwoNodes);
  EXPECT_EQ(saved.get("changed")->dump(), "true");
  EXPECT_EQ(saved.get("warnings")->dump(), "[]");
  const json::Value& structure = *saved.get("structure");
  EXPECT_EQ(structure.get("revision")->dump(), "1");
  EXPECT_EQ(structure.get("numbering")->dump(), R"({"volume":"Volume {}","chapter":"Chapter {}","separator":": "})");
  const json::Value& nodes = *structure.get("nodes");
  ASSERT_EQ(nodes.as_array()->size(), 2u);
  const json::Value& chapter = (*nodes.as_array())[1];
  EXPECT_EQ(chapter.get("createdAt")->dump(), "5");
  // The created time 5 was given and stays; a node's zero updated time takes the structure's own.
  EXPECT_EQ(chapter.get("updatedAt")->dump(), structure.get("updatedAt")->dump());  // 0 became the save time

  std::string volume = read_text(outlines() / "Volume 1 The Road.md");
  // The written file goes through the parser again, so the chapter's label is checked in the
  // marker as well as in the heading below.
  auto parsed = outline::parse_volume_text(volume);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((**parsed)[1].number, "Chapter 1");
  EXPECT_NE(volume.find("\n\n# Volume 1: The Road\n\nThey leave.\n\n"), std::string::npos) << volume;
  EXPECT_NE(volume.find("\n\n## Chapter 1: Departure\n\nA storm.\n"), std::string::npos) << volume;
  auto state = outline::read_state_file(outlines().string());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->revision, 1u);

  // Reading answers the same structure; saving it again changes nothing.
  json::Value read = value(R"({"operation":"read","input":{"locale":"en"}})");
  EXPECT_EQ(read.get("structure")->dump(), structure.dump());
  // Sends back the nodes exactly as the reply gave them, with their content hash. The hash matches
  // and nothing differs, so the revision stays at 1.
  std::string same = R"({"operation":"save","input":{"locale":"en","nodes":)" + structure.get("nodes")->dump() +
                     R"(,"expectedContentHash":)" + structure.get("contentHash")->dump() + "}}";
  json::Value again = value(same);
  EXPECT_EQ(again.get("changed")->dump(), "false");
  EXPECT_EQ(again.get("structure")->get("revision")->dump(), "1");
  // This save would remove the volume. The wrong hash stops it, and the file is still there
  // afterwards.
  EXPECT_EQ(code(R"({"operation":"save","input":{"locale":"en","nodes":[],"expectedContentHash":"sha256:00"}})"),
            "save_conflict");
  EXPECT_TRUE(fs::exists(outlines() / "Volume 1 The Road.md"));
  EXPECT_EQ(value(R"({"operation":"locate","input":{"id":"v1"}})").dump(), R"({"fileName":"Volume 1 The Road.md"})");
  // A chapter is stored inside its volume's file and has none of its own, so the answer is null,
  // not an error.
  EXPECT_EQ(value(R"({"operation":"locate","input":{"id":"c1"}})").dump(), R"({"fileName":null})");
  // Removing the last volume deletes its file and keeps the state file.
  EXPECT_EQ(value(R"({"operation":"save","input":{"locale":"en","nodes":[]}})").get("structure")->get("revision")->dump(), "2");
  EXPECT_FALSE(fs::exists(outlines() / "Volume 1 The Road.md"));
  EXPECT_TRUE(fs::exists(outlines() / ".state.md"));
}

TEST_F(OutlineThroughExecute, RevisionRunsOutAtTheLargestSafeInteger) {
  // The state file starts one below 2^53 - 1, the largest integer a double holds safely. One
  // changing save can still use that last number, and the next must be refused.
  write_file(outlines() / ".state.md", *outline::state_file_text(9007199254740990ULL, json::Value(uint64_t{7})));
  json::Value saved = value(kTwoNodes);
  EXPECT_EQ(saved.get("structure")->get("revision")->dump(), "9007199254740991");
  std::string before = read_text(outlines() / "Volume 1 The Road.md");
  // An empty list would delete the volume file, so the unchanged text and revision below show that
  // the refusal came before any file was touched.
  EXPECT_EQ(code(R"({"operation":"save","input":{"locale":"en","nodes":[]}})"), "outline_structure_revision_exhausted");
  EXPECT_EQ(read_text(outlines() / "Volume 1 The Road.md"), before);
  EXPECT_EQ((*outline::read_state_file(outlines().string()))->revision, 9007199254740991ULL);
  // Reads and unchanged saves still work; historyAssert refuses.
  json::Value read = value(R"({"operation":"read","input":{"locale":"en"}})");
  std::string nodes = read.get("structure")->get("nodes")->dump();
  EXPECT_EQ(value(R"({"operation":"save","input":{"locale":"en","nodes":)" + nodes + "}}").get("changed")->dump(), "false");
  EXPECT_EQ(code(R"({"operation":"historyAssert","input":{"locale":"en","nodes":)" + nodes + "}}"),
            "outline_structure_revision_exhausted");
}

TEST_F(OutlineThroughExecute, AFailedSaveLeavesTheOutlineAsItWas) {
  json::Value saved = value(kTwoNodes);
  std::string volume = read_text(outlines() / "Volume 1 The Road.md");
  std::string state = read_text(outlines() / ".state.md");
  // The publication's row cannot be written: the save fails after staging its files.
  ProjectContext* context = *session_.open(scope_);
  // The table is renamed through the session's own connection. Requests use the same session, so
  // the next save meets the missing table.
  ASSERT_TRUE(context->connection.exec("ALTER TABLE file_publications RENAME TO gone"));
  // Replacing v1 by v9 would delete one volume file, create another and rewrite the state file, so
  // three places can show a half-finished save.
  json::Value reply = run(R"({"operation":"save","input":{"locale":"en","nodes":[
      {"id":"v9","title":"Other","sortOrder":0,"source":"manual","createdAt":1,"updatedAt":1}]}})");
  EXPECT_EQ(reply.get("errorCode")->dump(), "\"local_data_sqlite_failed\"") << reply.dump();
  EXPECT_EQ(read_text(outlines() / "Volume 1 The Road.md"), volume);
  EXPECT_EQ(read_text(outlines() / ".state.md"), state);
  EXPECT_FALSE(fs::exists(outlines() / "Volume 1 Other.md"));
  // The table gets its name back before the read, which must then answer the first save's
  // structure, revision and hash included.
  ASSERT_TRUE(context->connection.exec("ALTER TABLE gone RENAME TO file_publications"));
  EXPECT_EQ(value(R"({"operation":"read","input":{"locale":"en"}})").get("structure")->dump(),
            saved.get("structure")->dump());
}

TEST_F(OutlineThroughExecute, FileNamesNumberingAndForeignFiles) {
  // Saving nothing into an empty outline is no change: the revision stays 0 and the folder is not
  // created.
  EXPECT_EQ(value(R"({"operation":"save","input":{"locale":"en","nodes":[]}})").get("structure")->get("revision")->dump(), "0");
  EXPECT_FALSE(fs::exists(outlines()));
  // Differs from the wanted name "Volume 1 Notes.md" in letter case alone and has no marker. It
  // must keep its content, so the volume takes the name with "-2" instead.
  write_file(outlines() / "volume 1 notes.md", "my own notes\n");
  fs::create_directories(outlines() / "dir.md");
  json::Value saved = value(R"({"operation":"save","input":{"locale":"en","nodes":[
      {"id":"v1","title":"Notes","sortOrder":0,"source":"manual","createdAt":1,"updatedAt":1},
      {"id":"v2","title":"Second: Part","sortOrder":1,"source":"manual","createdAt":1,"updatedAt":1},
      {"id":"a","parentId":"v1","title":"A","sortOrder":0,"source":"manual","createdAt":1,"updatedAt":1},
      {"id":"b","parentId":"v1","title":"B","sortOrder":1,"source":"manual","createdAt":1,"updatedAt":1},
      {"id":"c","parentId":"v1","title":"C","sortOrder":2,"source":"manual","createdAt":1,"updatedAt":1},
      {"id":"d","parentId":"v2","title":"D","sortOrder":0,"source":"manual","createdAt":1,"updatedAt":1}]}})");
  EXPECT_EQ(saved.get("changed")->dump(), "true");
  EXPECT_EQ(read_text(outlines() / "volume 1 notes.md"), "my own notes\n");
  std::string first = read_text(outlines() / "Volume 1 Notes-2.md");
  // Chapters are counted across volumes: A, B and C are 1 to 3, so D in the second volume is
  // chapter 4, not 1.
  EXPECT_NE(first.find("## Chapter 3: C"), std::string::npos) << first;
  // The colon of the title becomes an underscore in the file name.
  std::string second = read_text(outlines() / "Volume 2 Second_ Part.md");
  EXPECT_NE(second.find("## Chapter 4: D"), std::string::npos) << second;

  // Renaming a volume renames its file in the same save; the state file is rewritten.
  std::string nodes = saved.get("structure")->get("nodes")->dump();
  // The search text includes the quotes, seven characters in all, so it matches the whole title
  // and not a part of a longer string.
  nodes.replace(nodes.find("\"Notes\""), 7, "\"Road\"");
  EXPECT_EQ(value(R"({"operation":"save","input":{"locale":"en","nodes":)" + nodes + "}}").get("changed")->dump(), "true");
  EXPECT_FALSE(fs::exists(outlines() / "Volume 1 Notes-2.md"));
  // The other volume's file must stay the same byte for byte, as its number and chapters did not
  // change.
  EXPECT_EQ(read_text(outlines() / "Volume 2 Second_ Part.md"), second);
  EXPECT_TRUE(fs::exists(outlines() / "Volume 1 Road.md"));

  auto listing = outline::read_outline_file(tmp_.path());
  ASSERT_TRUE(listing);
  // The folder also holds the writer's notes, the state file and a directory whose name ends in
  // .md; none of them adds to the count.
  EXPECT_EQ(listing->files.size(), 2u);
  EXPECT_TRUE(listing->damaged.empty());
  // The volume marker text is followed by a byte that is not valid UTF-8. The file is then named
  // as damaged, with its path relative to the project.
  write_file(outlines() / "bad.md", std::string(outline::kVolumeMarkerText) + "x -->\n\xff");
  listing = outline::read_outline_file(tmp_.path());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->damaged, std::vector<std::string>{"outlines/bad.md"});
  // Removed so that the refusals below can come only from the link.
  fs::remove(outlines() / "bad.md");

  // Even a link to a harmless note inside the same folder stops both read and save.
  fs::create_symlink(outlines() / "volume 1 notes.md", outlines() / "x.md");
  EXPECT_EQ(code(R"({"operation":"read","input":{"locale":"en"}})"), "outline_structure_symlink");
  EXPECT_EQ(code(R"({"operation":"save","input":{"locale":"en","nodes":[]}})"), "outline_structure_symlink");
}

TEST_F(OutlineThroughExecute, HistoryAssertDamageAndRequestRefusals) {
  EXPECT_EQ(value(R"({"operation":"historyAssert","input":{"locale":"en","nodes":[]}})").dump(), "null");
  json::Value saved = value(kTwoNodes);
  std::string nodes = saved.get("structure")->get("nodes")->dump();
  EXPECT_EQ(value(R"({"operation":"historyAssert","input":{"locale":"en","nodes":)" + nodes + "}}").dump(), "null");
  std::string padded = nodes;
  // Normalisation would trim the added space, so these nodes are not in the form it produces, and
  // historyAssert refuses them where save would tidy them.
  padded.replace(padded.find("\"Departure\""), 11, "\" Departure\"");
  EXPECT_EQ(code(R"({"operation":"historyAssert","input":{"locale":"en","nodes":)" + padded + "}}"),
            "project_file_damaged");

  // A damaged volume file is a warning for read, and stops save.
  write_file(outlines() / "broken.md", "<!-- fable-wick:outline-volume !! -->\n" + marker(outline::kVolumeKind, "[]") + "\n# x\n");
  // In broken.md the "!!" line is no marker and is passed over, so the second line counts as the
  // first marker. Its payload is an array and not an object, which gives the code below.
  json::Value read = value(R"({"operation":"read","input":{"locale":"en"}})");
  ASSERT_EQ(read.get("warnings")->as_array()->size(), 1u);
  EXPECT_EQ(*(*read.get("warnings")->as_array())[0].get("errorCode")->as_string(), "outline_volume_node_invalid");
  // The same damage that read reports as a warning is an error here, and the existing volume
  // survives a save that would have deleted it.
  EXPECT_EQ(code(R"({"operation":"save","input":{"locale":"en","nodes":[]}})"), "outline_volume_node_invalid");
  EXPECT_TRUE(fs::exists(outlines() / "Volume 1 The Road.md"));

  // Requests are held to stricter rules than node_from_json: 3.0 is refused as a sort order,
  // though 7.0 was accepted there. The array node has nine places instead of ten, and the
  // remaining requests have an unknown member, an input that is no object and an unknown
  // operation.
  for (std::string_view bad : {
           R"({"operation":"save","input":{"locale":"en","nodes":[{"id":"a","title":"A","sortOrder":3.0,"source":"manual","createdAt":1,"updatedAt":1}]}})",
           R"({"operation":"save","input":{"locale":"en","nodes":[{"id":"a","title":"A","sortOrder":3,"source":"manual","finalVolume":null,"createdAt":1,"updatedAt":1}]}})",
           R"({"operation":"save","input":{"locale":"en","nodes":[["a",null,"A",null,null,0,"manual",false,1]]}})",
           R"({"operation":"read","input":{"locale":"en","extra":1}})",
           R"({"operation":"read","input":["en"]})",
           R"({"operation":"remove","input":{}})"}) {
    EXPECT_EQ(code(bad), "local_data_invalid_request") << bad;
  }
}

}  // namespace
}  // namespace data
