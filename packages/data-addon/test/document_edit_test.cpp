// documentEdit: the edit engine on its own (occurrences, limits, the order of the checks) and
// whole requests through execute on a project made for the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "documents/document_edit.h"
#include "documents_support.h"

namespace data {
namespace {

using document_edit::Edit;

// Flattens an engine result to one string, "ok" or the error code, so that a limit case fits in a
// single comparison. It is for direct apply_edits calls; the fixture tests further down pass an
// action string to code_of instead.
std::string code_of(const Result<document_edit::EditResult>& r) { return r ? "ok" : r.error().error_code; }

// Runs apply_edits directly, with no project. In the first row the search takes "aa" at the start
// of "aaa" and goes on behind it, where only "a" is left. That makes one occurrence, so the edit
// passes as unique without replaceAll and gives "ba".
TEST(DocumentEditEngine, OccurrencesAndReplaceAll) {
  // text_or_code holds the expected text when the edits succeed and the expected error code when
  // they fail.
  struct Case {
    std::string body;
    std::vector<Edit> edits;
    std::string text_or_code;
    uint64_t replacements;
  };
  // The order of the checks shows in two rows. A body of white space alone reports the empty text,
  // not the missing "z". When the first edit turns "abc" into nothing, the result is again the
  // empty-text code and not a failed match for the second edit.
  const std::vector<Case> cases = {
      // Occurrences never overlap and are taken leftmost first.
      {"aaa", {{"aa", "b", std::nullopt}}, "ba", 1},
      {"aaaa", {{"aa", "b", true}}, "bb", 2},
      {"x a y", {{"a", "b", true}}, "x b y", 1},
      {"a a", {{"a", "b", std::nullopt}}, "fablewick_agent.document_text_match_not_unique", 0},
      {"a a", {{"a", "b", false}}, "fablewick_agent.document_text_match_not_unique", 0},
      // Two edits that cancel out: the text is the body again, both counted.
      {"one a", {{"a", "b", std::nullopt}, {"b", "a", std::nullopt}}, "one a", 2},
      // An identical replacement is passed over, uncounted.
      {"one a", {{"a", "a", std::nullopt}}, "one a", 0},
      // Later edits see the text that earlier ones inserted.
      {"cat", {{"cat", "dog", std::nullopt}, {"og", "ig", std::nullopt}}, "dig", 2},
      {"abc", {{"", "x", std::nullopt}}, "fablewick_agent.document_text_empty_match", 0},
      {"abc", {{"z", "x", std::nullopt}}, "fablewick_agent.document_text_match_not_found", 0},
      {" \n\t", {{"z", "x", std::nullopt}}, "fablewick_agent.document_text_empty", 0},
      {"abc", {{"abc", "", std::nullopt}, {"a", "b", std::nullopt}}, "fablewick_agent.document_text_empty", 0},
      // Case-sensitive, no normalisation.
      {"Abc", {{"abc", "x", std::nullopt}}, "fablewick_agent.document_text_match_not_found", 0},
  };
  // Both branches compare with the same column, so a row that expects an error but gets a text
  // fails too. The replacement count is compared on success alone; the 0 in the error rows plays
  // no part.
  for (const Case& c : cases) {
    // The limit of 1000 units is far above every body in the table, so size does not decide any
    // row.
    auto r = document_edit::apply_edits(c.body, c.edits, 1000);
    if (r) {
      EXPECT_EQ(r->text, c.text_or_code) << c.body;
      EXPECT_EQ(r->replacements, c.replacements) << c.body;
    } else {
      EXPECT_EQ(r.error().error_code, c.text_or_code) << c.body;
    }
  }
}

// Two separate limits are measured in UTF-16 units: the size of the resulting text, passed as the
// last argument, and the size of a single oldText or newText. They fail with different codes.
TEST(DocumentEditEngine, LimitsCountUtf16UnitsAtOneOver) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units
  // Growth to exactly the limit passes; one unit more fails before the text is built.
  EXPECT_EQ(code_of(document_edit::apply_edits("ab", {{{"a", emoji, std::nullopt}}}, 3)), "ok");
  // "ab" has 2 units; taking out "a" and putting in the emoji and "c" gives 2 - 1 + 3 = 4, one
  // over the limit of 3. The line above ends at 2 - 1 + 2 = 3 and passes.
  EXPECT_EQ(code_of(document_edit::apply_edits("ab", {{{"a", emoji + "c", std::nullopt}}}, 3)),
            "fablewick_agent.document_text_too_large");
  // An edit text of 200,000 units is accepted, 200,001 refused as a bad request; an emoji
  // counts two.
  std::string at_limit(200'000, 'a');
  // 199,999 letters and one emoji are 200,000 characters but 200,001 units, so a count by
  // characters would let this text through.
  std::string over_limit = std::string(199'999, 'a') + emoji;
  // The text limit of 2,000,000 leaves ample room, so only the limit on a single edit text can
  // refuse the next two calls.
  EXPECT_EQ(code_of(document_edit::apply_edits(at_limit, {{{at_limit, "b", std::nullopt}}}, 2'000'000)), "ok");
  EXPECT_EQ(code_of(document_edit::apply_edits(over_limit, {{{over_limit, "b", std::nullopt}}}, 2'000'000)),
            "local_data_invalid_request");
  // The same limit holds for newText. Here oldText is one letter, so the refusal can come only
  // from the replacement.
  EXPECT_EQ(code_of(document_edit::apply_edits("a", {{{"a", over_limit, std::nullopt}}}, 2'000'000)),
            "local_data_invalid_request");
}

// Covers the clean-up of a text that repeats its document's title as a heading, along with the
// helpers for hash prefixes and leading white space.
TEST(DocumentEditEngine, TitleHeadingAndPrefixes) {
  struct Case {
    std::string text, title, body;
  };
  // Each row gives the text, the document title and the body expected. In the rows with a leading
  // BOM or space the heading stays, yet the BOM or space itself is gone from the result, so the
  // trimming happens even when no heading was removed.
  const std::vector<Case> cases = {
      {"# Story\n\nBody.", "Story", "Body."},
      // Only at the very first byte: a leading BOM or space keeps the heading in the body.
      {"\xEF\xBB\xBF# Story\n\nBody.", "Story", "# Story\n\nBody."},
      {" # Story\n\nBody.", "Story", "# Story\n\nBody."},
      // A plain prefix: the rest of a longer heading line starts the body.
      {"# Story core\n\nBody.", "Story", "core\n\nBody."},
      {"Body only.", "Story", "Body only."},
  };
  for (const Case& c : cases) EXPECT_EQ(document_edit::strip_title_heading(c.text, c.title), c.body) << c.text;
  // The prefix is taken off as often as it is repeated, not just once.
  EXPECT_EQ(document_edit::strip_sha256_prefix("sha256:sha256:ab"), "ab");
  // The two bytes are the UTF-8 form of U+0085. Unicode counts that character as white space, but
  // the trim must leave it alone.
  EXPECT_EQ(document_edit::trim_leading_whitespace("\xC2\x85x"), "\xC2\x85x");  // U+0085 stays
}

// Decoding is strict: a target or edit with an unknown key, a missing key or a value of the wrong
// type is refused as a whole.
TEST(DocumentEditDecode, TargetsAndEdits) {
  // The input names documentId before section, and the dump below has section first. The JSON form
  // therefore has its own key order and does not echo the request.
  auto settings = document_edit::decode_target(test::parse_json(R"({"documentId":"storyCore","section":"settings"})"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(document_edit::target_to_json(*settings).dump(), R"({"section":"settings","documentId":"storyCore"})");
  auto reference =
      document_edit::decode_target(test::parse_json(R"({"section":"reference","sourceWorkId":"w","fileName":"w/1.md"})"));
  ASSERT_TRUE(reference);
  EXPECT_EQ(document_edit::target_to_json(*reference).dump(),
            R"({"section":"reference","sourceWorkId":"w","fileName":"w/1.md"})");
  // In turn: a section name in the wrong case, no section, an unknown key, a reference without its
  // fileName, and a documentId that is a number.
  for (const char* bad : {R"({"section":"Chapters","documentId":"a"})", R"({"documentId":"a"})",
                          R"({"section":"chapters","documentId":"a","extra":1})",
                          R"({"section":"reference","sourceWorkId":"w"})", R"({"section":"chapters","documentId":1})"})
    EXPECT_FALSE(document_edit::decode_target(test::parse_json(bad))) << bad;

  // An empty newText is valid and deletes the match. A null replaceAll decodes like one that was
  // left out, which is why replace_all must hold no value.
  auto edits = document_edit::decode_edits(test::parse_json(R"([{"oldText":"a","newText":"","replaceAll":null}])"));
  ASSERT_TRUE(edits);
  EXPECT_FALSE((*edits)[0].replace_all.has_value());
  // newText cannot be left out, an unknown key inside an edit is refused, and the outer value has
  // to be an array.
  for (const char* bad : {R"([{"oldText":"a"}])", R"([{"oldText":"a","newText":"b","all":true}])", R"({})"})
    EXPECT_FALSE(document_edit::decode_edits(test::parse_json(bad))) << bad;
}

// Sends whole documentEdit requests against a temporary project, so target decoding, loading,
// editing and saving are tested together.
class DocumentEditExecute : public test::SourceProject {
 protected:
  // The project is opened here, before the test body runs, so the files a test puts are added to a
  // project that is already open.
  void SetUp() override {
    SourceProject::SetUp();
    open_project();
  }
  // Adds a chapter row straight to the project database over a connection of its own, which is
  // closed again before the request runs. The id and file name are pasted into the SQL as they
  // are, so they must not contain a single quote.
  void cache_chapter(std::string_view id, std::string_view filename) {
    sqlite3* db = nullptr;
    // A fatal assertion in a helper leaves only the helper, so the test body would still go on
    // after a failed open.
    ASSERT_EQ(sqlite3_open((tmp_ / "novel.sqlite").c_str(), &db), SQLITE_OK);
    std::string sql =
        "INSERT INTO chapter_cache(id, filename, title, word_count, sort_order, volume_name, file_mtime, "
        "content_hash, created_at, updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(filename) + "', 'T', 3, 1, NULL, 1, 'h', 5, 6)";
    // SQLite sets this only when the statement fails and hands over the memory, which has to go
    // back through sqlite3_free. That call accepts null, so success needs no separate branch.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Builds the request from raw JSON pieces. extra is pasted in just before the closing brace and
  // so must begin with its own comma, as in ,"preview":true. max_units sets maxCodeUnits only;
  // savedBodyMaxCodeUnits stays at 1000, so a test of that limit writes its action out in full.
  std::string edit(std::string_view target, std::string_view edits, std::string_view extra = "",
                   uint64_t max_units = 1000) {
    return test::action("documentEdit", R"({"target":)" + std::string(target) + R"(,"edits":)" + std::string(edits) +
                                            R"(,"maxCodeUnits":)" + std::to_string(max_units) +
                                            R"(,"savedBodyMaxCodeUnits":1000,"locale":"en")" + std::string(extra) +
                                            "}");
  }
  // The key order matters: tests compare the target in a reply with this text byte for byte.
  static constexpr std::string_view kStory = R"({"section":"settings","documentId":"storyCore"})";
  static constexpr std::string_view kChapter = R"({"section":"chapters","documentId":"c1"})";
};

TEST_F(DocumentEditExecute, SettingsEditSavesWithoutTouchingTheTitle) {
  put("settings/story.md", "---\nid: s1\n---\n\n# Story\n\nThe Story begins. The end.\n");
  // replaceAll over the body: the heading's "Story" is not part of it.
  json::Value reply =
      value_of(edit(kStory, R"([{"oldText":"Story","newText":"Tale","replaceAll":true}])", R"(,"includeBodyChange":true)"));
  // The members are collected in reply order, so the comparison fixes their order as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& m : *reply.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"warnings", "invalidatedChapters", "lostEvidence", "bodyChange", "result"}));
  std::string saved = get("settings/story.md");
  // Only the body sentence differs. The front matter, the heading and the blank lines between them
  // come back unchanged.
  EXPECT_EQ(saved, "---\nid: s1\n---\n\n# Story\n\nThe Tale begins. The end.\n");
  const json::Value& result = *reply.get("result");
  EXPECT_EQ(result.get("target")->dump(), kStory);
  EXPECT_EQ(result.get("changed")->dump(), "true");
  // The hash covers the complete saved file, front matter and heading included, not just the
  // edited body.
  EXPECT_EQ(*result.get("contentHash"), json::Value("sha256:" + sha256_hex(saved)));
  EXPECT_EQ(result.get("replacements")->dump(), "1");
  // Both texts are the bare body, without the heading and without the newline that ends the file.
  EXPECT_EQ(reply.get("bodyChange")->dump(),
            R"({"before":"The Story begins. The end.","after":"The Tale begins. The end."})");
}

TEST_F(DocumentEditExecute, PreviewAndNoOpWriteNothing) {
  const std::string story = "# Story\n\nOne a here.\n";
  put("settings/story.md", story);
  // A preview answers with the edited body alone; there is no result, hash or warning list.
  EXPECT_EQ(value_of(edit(kStory, R"([{"oldText":"a","newText":"b"}])", R"(,"preview":true)")).dump(),
            R"({"markdown":"One b here."})");
  // "a" becomes "b" and then "a" again. Both replacements are counted, but changed is false, the
  // hash is that of the untouched file, and bodyChange is missing although the request asked for
  // it.
  json::Value reply = value_of(edit(kStory, R"([{"oldText":"a","newText":"b"},{"oldText":"b","newText":"a"}])",
                                    R"(,"includeBodyChange":true)"));
  EXPECT_EQ(reply.dump(), R"({"warnings":[],"invalidatedChapters":[],"lostEvidence":[],"result":{"target":)" +
                              std::string(kStory) + R"(,"changed":false,"contentHash":"sha256:)" + sha256_hex(story) +
                              R"(","replacements":2}})");
  EXPECT_EQ(get("settings/story.md"), story);
}

TEST_F(DocumentEditExecute, SectionDocumentsLoadThroughTheCache) {
  put("chapters/one.md", "---\nid: c1\n---\n# One\n\nA cat sat.\n");
  // The hash 'h' and the time 1 in this row do not describe the file just written. The edit must
  // still work on the text that is on disk.
  cache_chapter("c1", "chapters/one.md");
  EXPECT_EQ(value_of(edit(kChapter, R"([{"oldText":"cat","newText":"dog"}])", R"(,"preview":true)")).dump(),
            R"({"markdown":"A dog sat."})");
  // An edit that changes nothing makes no save and reports the hash read.
  json::Value same = value_of(edit(kChapter, R"([{"oldText":"cat","newText":"cat"}])"));
  // Replacing "cat" with "cat" is skipped as identical, hence a count of 0 although the text does
  // occur.
  EXPECT_EQ(same.get("result")->get("replacements")->dump(), "0");
  EXPECT_EQ(same.get("write"), nullptr);
  // A change goes through the document writer of the file mutations, once.
  json::Value changed = value_of(edit(kChapter, R"([{"oldText":"cat","newText":"dog"}])"));
  EXPECT_EQ(changed.get("result")->get("replacements")->dump(), "1");
  EXPECT_EQ(changed.get("result")->get("changed")->dump(), "true");
  EXPECT_NE(get("chapters/one.md").find("A dog sat."), std::string::npos);
  EXPECT_EQ(get("chapters/one.md").find("cat"), std::string::npos);
}

TEST_F(DocumentEditExecute, AudiobookScriptsThroughTheAudioOperations) {
  // The index is written as JSON, which a YAML reader accepts as flow style.
  put("audiobooks/.audio.yaml", R"({"items":[{"id":"s1","title":"Night","file":"Night.md"}]})");
  put("audiobooks/Night.md", "# Night\n\n[Alice] A cat sat.\n\n[SFX] Door\n");
  const std::string target = R"({"section":"audio","documentId":"s1"})";
  // The speaker tag comes back as [ALICE] although the file has [Alice], so the edit works on the
  // script in its normal form. Unlike the settings body, this one keeps its final newline.
  EXPECT_EQ(value_of(edit(target, R"([{"oldText":"cat","newText":"dog"}])", R"(,"preview":true)")).dump(),
            R"({"markdown":"[ALICE] A dog sat.\n\n[SFX] Door\n"})");
  json::Value changed = value_of(edit(target, R"([{"oldText":"cat","newText":"dog"}])"));
  EXPECT_EQ(changed.get("result")->get("changed")->dump(), "true") << changed.dump();
  std::string saved = get("audiobooks/Night.md");
  EXPECT_EQ(saved, "# Night\n\n[ALICE] A dog sat.\n\n[SFX] Door\n");
  EXPECT_EQ(*changed.get("result")->get("contentHash"), json::Value(sha256_tagged_hex(saved)));
  // The title stays the script's own; a second-level heading is ordinary text.
  EXPECT_EQ(code_of(edit(target, R"([{"oldText":"[SFX] Door","newText":"# Day"}])")),
            "fablewick_agent.document_text_title_change_forbidden");
  // The refused edit would have put a first-level heading into the script; the file must be the
  // same as after the last good save.
  EXPECT_EQ(get("audiobooks/Night.md"), saved);
}

TEST_F(DocumentEditExecute, RefusalsAndTheirOrder) {
  // The body is "abcd", 4 units. The size limits in the table are chosen around that number.
  put("settings/story.md", "# Story\n\nabcd\n");
  put("plotlines/Main/b1.md", "a beat body\n");
  struct Case {
    std::string action, code;
  };
  // A malformed target is refused before the load: the last row names the same missing chapter as
  // the first, but its extra key gives a bad request. For a document that exists, an empty edit
  // list is a bad request. With a limit of 4, turning "a" into "bb" makes 5 units and fails; the
  // saved-body limit of 4 does the same to "xy" even though maxCodeUnits is 100.
  const std::vector<Case> cases = {
      // The load comes first: a missing document even without edits.
      {edit(kChapter, "[]"), "fablewick_agent.document_not_found"},
      {edit(R"({"section":"settings","documentId":"writingGuidelines"})", "[]"), "fablewick_agent.document_not_found"},
      {edit(kStory, "[]"), "local_data_invalid_request"},
      {edit(kStory, R"([{"oldText":"a","newText":"b"}])", "", 0), "local_data_invalid_request"},
      {edit(kStory, R"([{"oldText":"a","newText":"b"}])", "", 2'000'001), "local_data_invalid_request"},
      // The body is 4 units: a limit of 3 fails before any edit is tried.
      {edit(kStory, R"([{"oldText":"zz","newText":"b"}])", "", 3), "fablewick_agent.document_text_too_large"},
      {edit(kStory, R"([{"oldText":"a","newText":"bb"}])", "", 4), "fablewick_agent.document_text_too_large"},
      // The saved-body limit holds for a preview too.
      {test::action("documentEdit",
                    R"({"target":{"section":"settings","documentId":"storyCore"},"edits":[{"oldText":"a","newText":"xy"}],)"
                    R"("maxCodeUnits":100,"savedBodyMaxCodeUnits":4,"locale":"en","preview":true})"),
       "fablewick_agent.document_text_too_large"},
      // A body file on disk does not make a beat: the plotline has none.
      {edit(R"({"section":"plotline","documentId":"b1"})", "[]"), "fablewick_agent.plotline_beat_not_found"},
      {edit(R"({"section":"audio","documentId":"s1"})", "[]"), "fablewick_agent.not_found"},
      // A reference chapter of no listed work.
      {edit(R"({"section":"reference","sourceWorkId":"w","fileName":"w/1.md"})", "[]"), "reference_work_not_found"},
      {edit(R"({"section":"chapters","documentId":"c1","x":1})", "[]"), "local_data_invalid_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.action), c.code) << c.action;
  // Checked once after the whole table, so a write by any of the refused requests would show here.
  EXPECT_EQ(get("settings/story.md"), "# Story\n\nabcd\n");
}

// The accepting side of the limit rows above: 4 units before the edit, 4 after it, with a limit of
// 4. The front matter and the heading make the file much longer, so they cannot be part of the
// count.
TEST_F(DocumentEditExecute, BodyAtTheLimitIsAccepted) {
  put("settings/story.md", "---\nid: s1\n---\n\n# Story\n\nabcd\n");
  value_of(edit(kStory, R"([{"oldText":"a","newText":"b"}])", "", 4));
  EXPECT_EQ(get("settings/story.md"), "---\nid: s1\n---\n\n# Story\n\nbbcd\n");
}

}  // namespace
}  // namespace data
