// Text search, replace and host-reported file changes: the matcher and its excerpts on
// their own, then whole requests through execute on small fixture projects scanned into
// their caches and full-text index.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/cancel.h"
#include "base/sha256.h"
#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "publication/publication_recovery.h"
#include "search/matcher.h"
#include "outline/outline_files.h"
#include "search/search.h"
#include "manifest/manifest_files.h"
#include "search/watch.h"
#include "sqlite/sqlite.h"
#include <sqlite3.h>
#include "scanner/scanner.h"
#include "session/project_context.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using test::parse_json;
using test::TestTmpDir;

std::vector<std::pair<size_t, size_t>> matches(std::string_view query, std::string_view text, bool case_sensitive,
                                               bool whole_word) {
  auto matcher = search::build_matcher(query, case_sensitive, whole_word);
  EXPECT_TRUE(matcher);
  auto found = search::find_matches(*matcher, text);
  EXPECT_TRUE(found);
  return *found;
}

TEST(SearchMatcherTest, CountsFollowCaseFoldingOverlapAndWholeWordRules) {
  struct Case {
    std::string_view query, text;
    bool case_sensitive, whole_word;
    size_t count;
  } cases[] = {
      {"ß", "STRASSE SS", false, false, 0},
      {"k", "k K \u212A", false, false, 3},
      {"k", "k K \u212A", true, false, 1},
      {"aa", "aaa", false, false, 1},
      {"aa", "aaaa", false, false, 2},
      {"cat", "the cat.", false, true, 1},
      {"cat", "(cat)", false, true, 1},
      {"cat", "cat", false, true, 1},
      {"cat", "cats bobcat cat_x cat\u00e9gorie cat2", false, true, 0},
      {"a-a", "xa-a-a", false, true, 0},
      {"\u732b", "\u5927\u732b\u732b", false, true, 2},
      {"a.b", "axb a.b", false, false, 1},
      {"(x", "(x (X", false, false, 2},
      {" ", "a b c", false, false, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches(c.query, c.text, c.case_sensitive, c.whole_word).size(), c.count)
        << c.query << " in " << c.text;
}

TEST(SearchMatcherTest, AQueryBeyondTheEngineLimitIsAnInvalidPattern) {
  auto matcher = search::build_matcher(std::string(200000, 'q'), false, false);
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().error_code, "search_pattern_invalid");
  EXPECT_TRUE(matcher.error().message.has_value());
}

TEST(SearchMatcherTest, ReplaceIsLiteralAndHonoursWholeWord) {
  auto matcher = search::build_matcher("cat", false, true);
  ASSERT_TRUE(matcher);
  auto replaced = search::replace_matches(*matcher, "Cat cats bobcat cat.", "$1dog");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->text, "$1dog cats bobcat $1dog.");
  EXPECT_EQ(replaced->count, 2u);
}

TEST(SearchMatcherTest, SnippetsCountUtf16UnitsAndCutLongLines) {
  std::string line30 = std::string(10, 'a') + "xyz" + std::string(17, 'b');
  search::Snippet s = search::make_snippet(line30, {10, 13});
  EXPECT_EQ(s.text, line30);
  EXPECT_EQ(s.start, 10u);
  EXPECT_EQ(s.end, 13u);

  std::string line300 = std::string(100, 'a') + "xyz" + std::string(197, 'b');
  s = search::make_snippet("t\n\n" + line300, {103, 106});
  EXPECT_EQ(s.line_number, 3u);
  EXPECT_EQ(s.text, "\u2026" + line300.substr(75, 68) + "\u2026");
  EXPECT_EQ(s.start, 26u);
  EXPECT_EQ(s.end, 29u);

  // An astral character counts two units; the cut falls inside one pair.
  std::string astral = "\U0001F600";
  std::string text = astral + std::string(24, 'a') + "xyz";  // p = 26: the cut at unit 1 splits the pair
  size_t at = text.find("xyz");
  s = search::make_snippet(text, {at, at + 3});
  EXPECT_EQ(s.text, "\u2026\uFFFD" + std::string(24, 'a') + "xyz");
  EXPECT_EQ(s.start, 26u);
  EXPECT_EQ(s.end, 29u);
}

std::string doc(std::string_view id, std::string_view title, std::string_view body) {
  return "---\nid: " + std::string(id) + "\n---\n# " + std::string(title) + "\n\n" + std::string(body) + "\n";
}

class SearchRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_module_table();
    scope_ = test::project_scope(tmp_ / "novel.sqlite");
    json::Value opened = parse_json(execute_with_retry(
        session_.state(), R"({"scope":)" + scope_ + R"(,"command":{"operation":"open","createIfMissing":true}})",
        std::nullopt));
    ASSERT_EQ(opened.dump(), R"({"ok":true,"value":null})");
  }
  void TearDown() override { install_module_table(); }

  void write(const std::string& rel, std::string_view text) {
    fs::create_directories(fs::path(tmp_ / rel).parent_path());
    test::write_text(tmp_ / rel, text);
  }
  std::string read(const std::string& rel) {
    std::ifstream in(tmp_ / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json::Value source(std::string_view operation, std::string_view action) {
    std::string text = R"({"scope":)" + scope_ + R"(,"command":{"operation":"source","action":{"operation":")" +
                       std::string(operation) + R"(","input":)" + std::string(action) + "}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  json::Value scan() {
    return source("scanner",
                  R"({"locale":"en","action":{"operation":"indexJob","input":{"job":{"operation":"full_scan",)"
                  R"("sections":["chapters","characters"]}}}})");
  }
  json::Value search(std::string_view query, std::string_view options) {
    return source("search", R"({"operation":"search","input":{"query":)" + test::quoted(query) +
                                R"(,"options":)" + std::string(options) + R"(,"locale":"en"}})");
  }
  ProjectContext& context() { return *session_.state().project_contexts.begin()->second; }
  void exec(const std::string& sql) {
    // The session's own connection may be left query-only by a shared read.
    auto db = sqlite::Connection::open(tmp_ / "novel.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << DataError(done.error()).to_value().dump();
  }

  TestTmpDir tmp_;
  test::FamilySession session_;
  std::string scope_;
};

TEST_F(SearchRequestTest, IndexModeWhenCoveredFileModeOtherwise) {
  write("chapters/01.md", doc("c1", "Ann", "Ann met ann. ANN, Ann! Ann ann"));
  write("chapters/02.md", doc("c2", "Other", "line one\r\nsecond Ann\r\nthird\rAnn"));
  write("characters/k.md", doc("k1", "Kim", "no match here"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");

  json::Value reply = search("ann", R"({"scope":["chapter","characters"]})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  EXPECT_EQ(value.get("totalMatches")->dump(), "9");
  EXPECT_EQ(value.get("totalDocs")->dump(), "2");
  EXPECT_EQ(value.get("skippedFiles"), nullptr);
  const json::Value& first = (*value.get("hits")->as_array())[0];
  EXPECT_EQ(first.get("docId")->dump(), R"("c1")");
  EXPECT_EQ(first.get("matchCount")->dump(), "7");
  EXPECT_EQ(first.get("titleHit")->dump(), "true");
  ASSERT_EQ(first.get("snippets")->as_array()->size(), 5u);
  EXPECT_EQ((*first.get("snippets")->as_array())[0].dump(),
            R"({"lineNumber":1,"text":"Ann","highlight":{"start":0,"end":3}})");
  EXPECT_EQ((*first.get("snippets")->as_array())[1].get("lineNumber")->dump(), "3");
  // CR LF is one line end; a lone CR stays inside its line.
  EXPECT_EQ((*value.get("hits")->as_array())[1].get("snippets")->dump(),
            R"([{"lineNumber":4,"text":"second Ann","highlight":{"start":7,"end":10}},)"
            R"({"lineNumber":5,"text":"third\rAnn","highlight":{"start":6,"end":9}}])");

  // Index mode reads the index rows, not the files: a file gone bad is still found.
  write("chapters/01.md", "\xff\xfe broken");
  reply = search("Ann", R"({"scope":["chapter"],"caseSensitive":true})");
  EXPECT_EQ(reply.get("value")->get("totalDocs")->dump(), "2") << reply.dump();

  // Without full coverage the files are read, and the undecodable one is silently left out.
  exec("DELETE FROM search_index_fts WHERE doc_id = 'c2'");
  reply = search("ann", R"({"scope":["chapter"]})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  EXPECT_EQ(reply.get("value")->get("totalDocs")->dump(), "1");
  EXPECT_EQ(reply.get("value")->get("skippedFiles"), nullptr);
  EXPECT_EQ((*reply.get("value")->get("hits")->as_array())[0].get("docId")->dump(), R"("c2")");
}

// In index mode the searched texts are the index rows' own, narrowed by the needle across
// every requested section; only a candidate whose stored title or body is not text fails
// the search.
TEST_F(SearchRequestTest, IndexModeTakesTheStoredTextsOfTheCandidates) {
  write("chapters/01.md", doc("c1", "One", "plain"));
  write("chapters/02.md", doc("c2", "Two", "plain"));
  write("characters/k.md", doc("k1", "Kim", "plain"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  exec("UPDATE search_index_fts SET body='a Quill here' WHERE doc_id IN ('c2','k1')");
  exec("UPDATE search_index_fts SET title=NULL WHERE doc_id='c1'");

  for (const char* options : {R"({"scope":["characters","chapter"],"caseSensitive":true})",
                              R"({"scope":["chapter","characters"],"caseSensitive":true})"}) {
    SCOPED_TRACE(options);
    json::Value reply = search("Quill", options);
    ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    std::string ids;
    for (const json::Value& hit : *reply.get("value")->get("hits")->as_array()) ids += hit.get("docId")->dump();
    EXPECT_EQ(ids, std::string(options).find(R"(["chapter")") != std::string::npos ? R"("c2""k1")" : R"("k1""c2")");
  }
  // Without a needle every row is a candidate, so the unreadable title is read and fails.
  json::Value reply = search("quill", R"({"scope":["chapter","characters"]})");
  EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_sqlite_failed")") << reply.dump();
  // With one it fails only when that row holds the needle.
  exec("UPDATE search_index_fts SET body='Quill' WHERE doc_id='c1'");
  reply = search("Quill", R"({"scope":["characters","chapter"],"caseSensitive":true})");
  EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_sqlite_failed")") << reply.dump();
}

// The texts collected by the coverage read are the prefilter's candidates, for stored
// values of every kind and needles inside and across multi-byte characters.
TEST_F(SearchRequestTest, CoverageReadCollectsThePrefilterCandidates) {
  write("chapters/01.md", doc("c1", "One", "plain"));
  write("chapters/02.md", doc("c2", "Two", "plain"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  struct Case {
    const char* body;  // SQL expression stored as c2's body
    const char* needle;
  };
  const std::vector<Case> cases = {
      {"'caf\xc3\xa9 au lait'", "\xc3\xa9 au"},  {"'caf\xc3\xa9'", "caf"},
      {"'caf\xc3\xa9'", "cafe"},                  {"'50% off_x'", "% off_"},
      {"'50 percent'", "%"},                      {"CAST(X'FF41FE42' AS TEXT)", "A\xef\xbf\xbd"},
      {"CAST(X'FF41FE42' AS TEXT)", "B"},         {"CAST(X'C3A941' AS BLOB)", "A"},
      {"CAST(X'C3A941' AS BLOB)", "Z"},           {"1234", "23"},
      {"NULL", "Tw"},                             {"NULL", "plain"},
      {"'Two'", "wo"},                            {"'ab'", "abc"},
      {"'\xe4\xb8\xad\xe6\x96\x87'", "\xe6\x96\x87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + c.needle);
    exec(std::string("UPDATE search_index_fts SET body=") + c.body + " WHERE doc_id='c2'");
    search::fts::PrefilterQuery query;
    query.sections = std::vector<scanner::IndexSection>{scanner::IndexSection::Chapter};
    query.text = c.needle;
    auto expected = search::fts::prefilter_candidates(context().connection, query);

    auto cached = scanner::load_section_cache(context().connection, "chapters");
    ASSERT_TRUE(cached);
    scanner::fts::SectionTexts texts;
    texts.needle = c.needle;
    auto covered = scanner::fts::index_matches_cache(context().connection, scanner::IndexSection::Chapter, *cached,
                                                     &texts);
    ASSERT_TRUE(covered);
    ASSERT_TRUE(*covered);
    EXPECT_EQ(texts.unreadable, !expected.has_value());
    if (!expected) continue;
    std::vector<std::string> want, got;
    for (const json::Value& v : *expected) want.push_back(v.get("docId")->dump() + v.get("body")->dump());
    for (const scanner::fts::IndexedText& t : texts.found)
      got.push_back(json::Value(t.doc_id).dump() + json::Value(t.body).dump());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(SearchRequestTest, WholeWordEmptyQueriesSettingsAndUnbuiltScopes) {
  write("chapters/01.md", doc("c1", "One", "the cat sat; cats and bobcat, \u5927\u732b\u732b"));
  write("settings/story.md", "# Story\n\nA cat story.\n");
  ASSERT_EQ(scan().get("ok")->dump(), "true");

  EXPECT_EQ(search("cat", R"({"wholeWord":true,"scope":["chapter"]})").get("value")->get("totalMatches")->dump(), "1");
  EXPECT_EQ(search("\u732b", R"({"wholeWord":true,"scope":["chapter"]})").get("value")->get("totalMatches")->dump(),
            "2");
  for (std::string_view q : {"", "a\nb", "cat\r"})
    EXPECT_EQ(search(q, "{}").dump(), R"({"ok":true,"value":{"totalMatches":0,"totalDocs":0,"hits":[]}})");

  json::Value reply = search("cat", R"({"wholeWord":true})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Array& hits = *reply.get("value")->get("hits")->as_array();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].get("kind")->dump(), R"("storyCore")");
  EXPECT_EQ(hits[1].get("relativePath")->dump(), R"("settings/story.md")");
  // A project without plotline, reference, audiobook or custom files has nothing there to
  // skip, and a replace over those scopes reports nothing either.
  EXPECT_EQ(reply.get("value")->get("skippedFiles"), nullptr) << reply.dump();
  json::Value replaced = source("search", R"({"operation":"replace","input":{"query":"zebra","replacement":"x",)"
                                          R"("options":{},"locale":"en"}})");
  EXPECT_EQ(replaced.get("value")->get("result")->dump(), R"({"replaced":0,"touched":0,"errors":[]})")
      << replaced.dump();

  // Files of scopes whose documents this build cannot read are reported, never silently
  // dropped. Notes inside a section's own folder or under "_assets" are no custom notes.
  write("chapters/_assets/notes.md", "# Notes\n");
  write("Research/_assets/x.md", "# X\n");
  reply = search("cat", R"({"wholeWord":true})");
  EXPECT_EQ(reply.get("value")->get("skippedFiles"), nullptr) << reply.dump();
  write("Ideas/Places/harbour.md", "# Harbour\n\na cat\n");
  write("plotlines/.plotline.json", "{}");
  write("references/work-1/01.md", "# One\n");
  write("audiobooks/.audio.yaml", "scripts: []\n");
  reply = search("cat", R"({"wholeWord":true})");
  // A folder without a work record is no reference work, and the audiobook scripts are read:
  // nothing is skipped.
  EXPECT_EQ(reply.get("value")->get("skippedFiles"),
            nullptr) << reply.dump();
  // Reference chapters are read through the work listing, only of the works asked for.
  write("references/work-1/.reference-work.json",
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"W","createdAt":1,"order":1})");
  write("references/work-1/002-Two.md", "a cat here\n");
  auto reference_hits = [&](const std::string& extra) {
    json::Value r = source("search", R"({"operation":"search","input":{"query":"cat","options":{"scope":["reference"]},)"
                                     R"("locale":"en")" + extra + "}}");
    std::vector<std::string> paths;
    for (const json::Value& hit : *r.get("value")->get("hits")->as_array())
      paths.push_back(*hit.get("relativePath")->as_string());
    return paths;
  };
  EXPECT_EQ(reference_hits(""), std::vector<std::string>{"references/work-1/002-Two.md"});
  EXPECT_EQ(reference_hits(R"(,"referenceSourceWorkIds":[])"), std::vector<std::string>{});
  EXPECT_EQ(reference_hits(R"(,"referenceSourceWorkIds":["7c9e6679-7425-40de-944b-e07fc1f90ae7"])"),
            std::vector<std::string>{});
  fs::remove_all(tmp_ / "references/work-1");
  reply = search("cat", R"({"wholeWord":true})");
  // Custom notes load through their tree walk: the note is searched, a note that is not
  // UTF-8 is a skipped file.
  bool found = false;
  for (const json::Value& hit : *reply.get("value")->get("hits")->as_array())
    found = found || hit.get("relativePath")->dump() == R"("Ideas/Places/harbour.md")";
  EXPECT_TRUE(found) << reply.dump();
  write("Ideas/broken.md", "a cat \xff\n");
  reply = search("cat", R"({"scope":["customFile"]})");
  EXPECT_EQ(reply.get("value")->get("skippedFiles")->dump(),
            R"([{"section":"customFile","relativePath":"Ideas/broken.md","errorCode":"document_encoding_invalid"}])");

  write("settings/agents.md", "# Rules\n\n\xff cat\n");
  reply = search("cat", R"({"scope":["writingGuidelines"]})");
  EXPECT_EQ(reply.get("value")->get("skippedFiles")->dump(),
            R"([{"section":"writingGuidelines","relativePath":"settings/agents.md","errorCode":"document_encoding_invalid"}])");
}

// The outline scope: one document per volume file, its text the volume's summary and every
// further node's title and summary; a volume file that cannot be parsed is a skipped file.
TEST_F(SearchRequestTest, OutlineScopeSearchesTheVolumeFiles) {
  auto marker = [](std::string_view kind, std::string_view json) {
    return *outline::render_marker_line(kind, parse_json(json));
  };
  write("outlines/Volume 1.md",
        marker(outline::kVolumeKind, R"({"id":"v1","parentId":null,"linkedChapterId":null,"sortOrder":0,)"
                                     R"("source":"manual","createdAt":1,"updatedAt":1})") +
            "\n\n# The Road\n\n" +
            marker(outline::kNodeKind, R"({"id":"n1","parentId":"v1","linkedChapterId":null,"sortOrder":0,)"
                                       R"("source":"manual","createdAt":2,"updatedAt":2})") +
            "\n\n## Harbour\n\nThe lighthouse keeper waits.\n\n" +
            marker(outline::kNodeKind, R"({"id":"n2","parentId":"v1","linkedChapterId":null,"sortOrder":1,)"
                                       R"("source":"manual","createdAt":3,"updatedAt":3})") +
            "\n\n## Lighthouse\n");
  write("outlines/broken.md", std::string(outline::kVolumeMarkerText) + "x -->\n\xff");
  json::Value reply = search("lighthouse", R"({"scope":["outline"]})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  EXPECT_EQ(value.get("totalMatches")->dump(), "2");
  ASSERT_EQ(value.get("hits")->as_array()->size(), 1u);
  const json::Value& hit = value.get("hits")->as_array()->at(0);
  EXPECT_EQ(hit.get("kind")->dump(), R"("outline")");
  EXPECT_EQ(hit.get("docId")->dump(), R"("v1")");
  EXPECT_EQ(hit.get("relativePath")->dump(), R"("outlines/Volume 1.md")");
  EXPECT_EQ(hit.get("title")->dump(), R"("The Road")");
  EXPECT_EQ(value.get("skippedFiles")->dump(),
            R"([{"section":"outline","relativePath":"outlines/broken.md","errorCode":"project_file_damaged"}])");

  std::vector<outline::OutlineNode> nodes(3);
  nodes[0].id = "v";
  nodes[0].title = "Volume";
  nodes[1].title = "A";
  nodes[2].title = "B";
  EXPECT_EQ(search::outline_to_search_document("outlines/v.md", nodes)->get("markdown")->dump(), R"("A\n\nB")");
  EXPECT_FALSE(search::outline_to_search_document("outlines/v.md", {}));
}

// A document with very many matches reports all of them and five snippets; the matches past
// the fifth are counted, not kept.
TEST_F(SearchRequestTest, ManyMatchesAreCountedWithFiveSnippets) {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += "cat ";
  write("chapters/01.md", doc("c1", "Cats", body));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  json::Value reply = search("cat", R"({"scope":["chapter"]})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& hit = reply.get("value")->get("hits")->as_array()->at(0);
  EXPECT_EQ(hit.get("matchCount")->dump(), "50001");
  EXPECT_EQ(reply.get("value")->get("totalMatches")->dump(), "50001");
  EXPECT_EQ(hit.get("snippets")->as_array()->size(), 5u);

  auto matcher = search::build_matcher("cat", false, false);
  ASSERT_TRUE(matcher);
  std::vector<search::Match> first;
  auto counted = search::count_matches(*matcher, "Cat cat xcat", 2, first);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 3u);
  EXPECT_EQ(first, (std::vector<search::Match>{{0, 3}, {4, 7}}));
}

TEST_F(SearchRequestTest, MalformedSearchActionsAreRefused) {
  struct Case {
    std::string_view action, message;
  } cases[] = {
      {R"({"operation":"search","input":{"query":"a","options":{}}})", "missing field `locale`"},
      {R"({"operation":"search","input":{"query":"a","locale":"en"}})", "missing field `options`"},
      {R"({"operation":"search","input":{"query":"a","options":{},"locale":"en","referenceSourceWorkId":"w"}})",
       "unknown field `referenceSourceWorkId`, expected one of `query`, `options`, `locale`, `referenceSourceWorkIds`"},
      {R"({"operation":"replace","input":{"query":"a","options":{},"locale":"en"}})", "missing field `replacement`"},
      {R"({"operation":"search","input":{"query":"a","options":{"scope":["chapters"]},"locale":"en"}})",
       "unknown variant `chapters`, expected one of `chapter`, `worldview`, `characters`, `scene`, `plotline`, "
       "`reference`, `audioDrama`, `customFile`, `outline`, `writingGuidelines`, `storyCore`"},
      {R"({"operation":"search","input":{"query":"a","options":{"wholeWord":"yes"},"locale":"en"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"operation":"find","input":{}})", "unknown variant `find`, expected `search` or `replace`"},
  };
  for (const Case& c : cases) {
    json::Value reply = source("search", c.action);
    EXPECT_EQ(reply.get("errorCode")->dump(), R"("local_data_invalid_request")") << c.action;
    ASSERT_NE(reply.get("message"), nullptr) << reply.dump();
    EXPECT_TRUE(reply.get("message")->as_string()->starts_with(c.message)) << reply.dump();
  }
  EXPECT_EQ(search("x", R"({"caseSensitive":null,"wholeWord":null,"scope":null})").get("ok")->dump(), "true");
}

TEST_F(SearchRequestTest, CancelingFailsTheSearchWithoutPartialResult) {
  write("chapters/01.md", doc("c1", "One", "needle"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  auto prepared = search::search_project(context(), "needle", search::Options{}, "en", std::nullopt);
  ASSERT_TRUE(prepared);
  auto flag = std::make_shared<cancel::CancellationFlag>();
  flag->cancel();
  cancel::ScopedCurrentCancellation current(flag);
  auto rendered = search::write_search_results(std::move(*prepared));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().error_code, "local_data_canceled");
  auto again = search::search_project(context(), "needle", search::Options{}, "en", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code, "local_data_canceled");
}

// The replace engine with a writer standing in for the file mutation's: it writes the file
// the way the real writer would (same path) and refuses one path with a save conflict.
TEST_F(SearchRequestTest, ReplaceCountsDocumentsAndKeepsGoingPastFailures) {
  write("chapters/01.md", doc("c1", "Ann", "Ann and Anna met Ann."));
  write("chapters/02.md", doc("c2", "Two", "Ann again"));
  write("chapters/03.md", doc("c3", "Three", "Ann thrice"));
  write("chapters/04.md", doc("c4", "Gone", "Ann"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  fs::remove(tmp_ / "chapters/04.md");

  std::vector<json::Value> inputs;
  search::DocumentWriter writer = [&](ProjectContext&, const json::Value& in) -> Result<json::Value> {
    inputs.push_back(in);
    std::string path = *in.get("oldRelativePath")->as_string();
    if (path == "chapters/02.md") return fail(std::string("save_conflict"));
    json::Object out;
    out.insert("filename", json::Value(path));
    out.insert("contentHash", json::Value("h"));
    return json::Value(std::move(out));
  };
  search::ReplaceInput input;
  input.query = "Ann";
  input.replacement = "Anna";
  input.options.whole_word = true;
  input.options.scope = std::vector<search::SearchScope>{search::SearchScope::Chapter};
  input.locale = "en";
  auto result = search::replace_in_project(context(), tmp_.path(), input, writer);
  ASSERT_TRUE(result) << result.error().to_value().dump();
  EXPECT_EQ(result->dump(),
            R"({"result":{"replaced":4,"touched":2,"errors":[{"kind":"chapter","errorCode":"save_conflict","title":"Two"},)"
            R"({"kind":"chapter","errorCode":"not_found","title":"Gone"}]},"changed":[)"
            R"({"kind":"chapter","section":"chapters","docId":"c1","oldRelativePath":"chapters/01.md",)"
            R"("relativePath":"chapters/01.md","contentHash":"h","bodyChanged":null},)"
            R"({"kind":"chapter","section":"chapters","docId":"c3","oldRelativePath":"chapters/03.md",)"
            R"("relativePath":"chapters/03.md","contentHash":"h","bodyChanged":null}]})");
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].get("title")->dump(), R"("Anna")");
  EXPECT_EQ(inputs[0].get("markdown")->dump(), R"("Anna and Anna met Anna.")");
  EXPECT_EQ(inputs[0].get("frontmatter")->get("id")->dump(), R"("c1")");
  EXPECT_EQ(inputs[0].get("expectedHash")->as_string()->size(), 64u);

  // A cancellation stops after what was written and says so.
  auto flag = std::make_shared<cancel::CancellationFlag>();
  search::DocumentWriter canceling = [&](ProjectContext& c, const json::Value& in) -> Result<json::Value> {
    flag->cancel();
    return writer(c, in);
  };
  {
    cancel::ScopedCurrentCancellation current(flag);
    result = search::replace_in_project(context(), tmp_.path(), input, canceling);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get("result")->get("touched")->dump(), "1");
  EXPECT_EQ(result->get("canceled")->dump(), "true");

  // Through execute, with the file mutation's own writer.
  json::Value reply = source("search", R"({"operation":"replace","input":{"query":"Ann","replacement":"Anna",)"
                                       R"("options":{"scope":["chapter"],"wholeWord":true},"locale":"en"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  EXPECT_EQ(value.get("result")->dump(),
            R"({"replaced":5,"touched":3,"errors":[{"kind":"chapter","errorCode":"not_found","title":"Gone"}]})");
  const json::Value& first = (*value.get("changed")->as_array())[0];
  EXPECT_EQ(first.get("oldRelativePath")->dump(), R"("chapters/01.md")");
  std::string renamed = *first.get("relativePath")->as_string();
  EXPECT_NE(read(renamed).find("Anna and Anna met Anna."), std::string::npos) << read(renamed);

  // The real writer's guard: a file edited between the read and the write is a save
  // conflict for that document only.
  search::DocumentWriter racing = [&](ProjectContext& c, const json::Value& in) -> Result<json::Value> {
    if (*in.get("oldRelativePath")->as_string() == "chapters/02.md")
      write("chapters/02.md", doc("c2", "Two", "Anna edited elsewhere"));
    return search::write_document_through_file_mutation(c, in);
  };
  input.query = "Anna";
  input.replacement = "Ann";
  result = search::replace_in_project(context(), tmp_.path(), input, racing);
  ASSERT_TRUE(result) << result.error().to_value().dump();
  EXPECT_EQ(result->get("result")->dump(),
            R"({"replaced":5,"touched":2,"errors":[{"kind":"chapter","errorCode":"save_conflict","title":"Two"},)"
            R"({"kind":"chapter","errorCode":"not_found","title":"Gone"}]})");
  EXPECT_EQ(read("chapters/02.md"), doc("c2", "Two", "Anna edited elsewhere"));
  EXPECT_NE(read("chapters/03.md").find("Ann thrice"), std::string::npos);
  // The writes were projected: the index finds the new text under the new path.
  reply = search("Ann and Ann met", R"({"scope":["chapter"],"caseSensitive":true})");
  ASSERT_EQ(reply.get("value")->get("totalDocs")->dump(), "1") << reply.dump();
  EXPECT_EQ((*reply.get("value")->get("hits")->as_array())[0].get("relativePath")->dump(), R"("chapters/Ann.md")");
  // A reference chapter without the text adds nothing; the settings and note scopes are never
  // rewritten. A plotline without beats has nothing to rewrite.
  reply = source("search", R"({"operation":"replace","input":{"query":"zzz","replacement":"y","options":{},"locale":"en"}})");
  EXPECT_EQ(reply.get("value")->get("result")->get("errors")->dump(),
            R"([{"kind":"chapter","errorCode":"not_found","title":"Gone"}])");
  write("plotlines/.plotline.json", "{}");
  write("references/work-1/.reference-work.json",
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"W","createdAt":1,"order":1})");
  write("references/work-1/01.md", "# One\n");
  write("audiobooks/.audio.yaml", "scripts: []\n");
  reply = source("search", R"({"operation":"replace","input":{"query":"zzz","replacement":"y","options":{},"locale":"en"}})");
  EXPECT_EQ(reply.get("value")->get("result")->get("errors")->dump(),
            R"([{"kind":"chapter","errorCode":"not_found","title":"Gone"}])");
  EXPECT_EQ(source("search", R"({"operation":"replace","input":{"query":"","replacement":"x","options":{},"locale":"en"}})")
                .get("value")
                ->dump(),
            R"({"result":{"replaced":0,"touched":0,"errors":[]},"changed":[]})");
}

// Through execute: the chapters whose file names stay are written together, a chapter whose
// new title renames its file goes through the writer, and the reply lists them all in cache
// order, each projected into the index and the times file as a save would.
TEST_F(SearchRequestTest, ReplaceWritesTheChaptersOfASectionTogetherAndListsThemInCacheOrder) {
  write("chapters/01.md", doc("c1", "Ann", "Ann one"));
  write("chapters/02.md", doc("c2", "Two", "Ann two"));
  write("chapters/03.md", doc("c3", "Three", "nobody"));
  write("chapters/04.md", doc("c4", "Four", "Ann four, Ann"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  // The texts the writer makes on its own, one document at a time (a writer that is not the
  // file mutation's own is never batched), there and back again.
  search::ReplaceInput input;
  input.query = "Ann";
  input.replacement = "Bea";
  input.options.whole_word = true;
  input.options.scope = std::vector<search::SearchScope>{search::SearchScope::Chapter};
  input.locale = "en";
  search::DocumentWriter one_by_one = [](ProjectContext& c, const json::Value& in) {
    return search::write_document_through_file_mutation(c, in);
  };
  ASSERT_TRUE(search::replace_in_project(context(), tmp_.path(), input, one_by_one));
  std::map<std::string, std::string> by_writer;
  for (const char* path : {"chapters/Bea.md", "chapters/02.md", "chapters/03.md", "chapters/04.md"})
    by_writer[path] = read(path);
  std::swap(input.query, input.replacement);
  ASSERT_TRUE(search::replace_in_project(context(), tmp_.path(), input, one_by_one));
  ASSERT_TRUE(fs::exists(tmp_ / "chapters/Ann.md"));

  json::Value reply = source("search", R"({"operation":"replace","input":{"query":"Ann","replacement":"Bea",)"
                                       R"("options":{"scope":["chapter"],"wholeWord":true},"locale":"en"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& value = *reply.get("value");
  EXPECT_EQ(value.get("result")->dump(), R"({"replaced":5,"touched":3,"errors":[]})");
  const json::Array& changed = *value.get("changed")->as_array();
  ASSERT_EQ(changed.size(), 3u) << value.dump();
  const char* expected[][3] = {{"c1", "chapters/Ann.md", "chapters/Bea.md"},
                               {"c2", "chapters/02.md", "chapters/02.md"},
                               {"c4", "chapters/04.md", "chapters/04.md"}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(*changed[k].get("docId")->as_string(), expected[k][0]);
    EXPECT_EQ(*changed[k].get("oldRelativePath")->as_string(), expected[k][1]);
    EXPECT_EQ(*changed[k].get("relativePath")->as_string(), expected[k][2]);
    EXPECT_EQ(changed[k].get("bodyChanged")->dump(), "true");
    std::string text = read(expected[k][2]);
    EXPECT_EQ(*changed[k].get("contentHash")->as_string(), sha256_hex(text)) << text;
  }
  for (const auto& [path, text] : by_writer) EXPECT_EQ(read(path), text) << path;
  EXPECT_EQ(read("chapters/03.md"), doc("c3", "Three", "nobody"));
  const std::string times = read("chapters/.documents.json");
  for (const char* body : {"Bea\nBea one", "Two\nBea two", "Four\nBea four, Bea"})
    EXPECT_NE(times.find(sha256_hex(std::string(body))), std::string::npos) << body << "\n" << times;
  EXPECT_EQ(search("Bea", R"({"scope":["chapter"],"wholeWord":true})").get("value")->get("totalDocs")->dump(), "3");
  EXPECT_EQ(search("Ann", R"({"scope":["chapter"],"wholeWord":true})").get("value")->get("totalDocs")->dump(), "0");
  EXPECT_TRUE(publication::inspect_pending_publications(tmp_.path()).value_or(std::vector<std::string>{"?"}).empty());

  // Canceled before the first chapter is read: nothing is written, and the reply says so.
  input.query = "Bea";
  input.replacement = "Cy";
  auto flag = std::make_shared<cancel::CancellationFlag>();
  flag->cancel();
  Result<json::Value> canceled = fail(std::string("not run"));
  {
    cancel::ScopedCurrentCancellation current(flag);
    canceled = search::replace_in_project(context(), tmp_.path(), input);
  }
  ASSERT_TRUE(canceled) << canceled.error().to_value().dump();
  EXPECT_EQ(canceled->dump(), R"({"result":{"replaced":0,"touched":0,"errors":[]},"changed":[],"canceled":true})");
  EXPECT_EQ(read("chapters/02.md"), by_writer["chapters/02.md"]);
}

// The chapters a replace writes together take one modification time, and these four also one
// size, and the index sync takes each one's text and hashes as written: each chapter's cache
// row, full-text row and recorded body hash are its own, as a full scan finds them.
TEST_F(SearchRequestTest, ChaptersReplacedTogetherEachKeepTheirOwnTextInTheIndex) {
  const std::vector<std::pair<std::string, std::string>> chapters{
      {"c1", "Ann rows east"}, {"c2", "Ann rows west"}, {"c3", "Ann sows east"}, {"c4", "Ann sows west"}};
  for (size_t k = 0; k < chapters.size(); ++k)
    write("chapters/0" + std::to_string(k + 1) + ".md", doc(chapters[k].first, "Title", chapters[k].second));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  json::Value reply = source("search", R"({"operation":"replace","input":{"query":"Ann","replacement":"Bea",)"
                                       R"("options":{"scope":["chapter"]},"locale":"en"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  ASSERT_EQ(reply.get("value")->get("result")->dump(), R"({"replaced":4,"touched":4,"errors":[]})");

  auto indexed = [&] {
    auto db = sqlite::Connection::open(tmp_ / "novel.sqlite", SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    std::map<std::string, std::string> out;
    auto st = db->prepare(
        "SELECT c.id, c.content_hash || '|' || c.title || '|' || c.word_count || '|' || c.file_mtime || '|' || "
        "c.created_at || '|' || c.updated_at || '|' || coalesce(c.body_excerpt, '') || '|' || f.c3 || '|' || f.c5 "
        "FROM chapter_cache c JOIN search_index_fts_content f ON f.c1 = c.id ORDER BY c.id");
    EXPECT_TRUE(st);
    while (st && *st->step()) out[*st->column_text(0)] = *st->column_text(1);
    return out;
  };
  const std::map<std::string, std::string> after_replace = indexed();
  ASSERT_EQ(after_replace.size(), chapters.size());
  const std::string times = read("chapters/.documents.json");
  for (size_t k = 0; k < chapters.size(); ++k) {
    const std::string text = read("chapters/0" + std::to_string(k + 1) + ".md");
    std::string body = chapters[k].second;
    body.replace(0, 3, "Bea");
    const std::string& row = after_replace.at(chapters[k].first);
    EXPECT_TRUE(row.starts_with(sha256_hex(text) + "|Title|")) << row;
    EXPECT_NE(row.find("|" + sha256_hex(text) + "|" + body), std::string::npos) << row;
    EXPECT_NE(times.find(sha256_hex("Title\n" + body)), std::string::npos) << body << "\n" << times;
  }
  exec("DELETE FROM chapter_cache");
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  EXPECT_EQ(indexed(), after_replace);
}

// Many chapters replaced together are rendered side by side, away from the index sync: each
// chapter's cache row (word count, excerpt), full-text row and mentions must be those of its
// own new body, as a full scan finds them, and the changes are listed in the chapters' order.
// The bodies differ in length, strikethrough, autolinks, tables and mentions, so that a
// rendering that lost an extension to a parse on another thread, or one taken for the wrong
// chapter, shows in its words, excerpt or mentions.
TEST_F(SearchRequestTest, ChaptersReplacedTogetherEachTakeTheRenderingOfTheirOwnBody) {
  constexpr int kChapters = 24;
  auto name = [](int k) { return std::string(k < 10 ? "0" : "") + std::to_string(k); };
  for (int k = 1; k <= kChapters; ++k) {
    std::string body;
    for (int p = 0; p < k % 5 + 1; ++p)
      body += "Ann walks " + std::to_string(p) + " ~~miles " + std::to_string(k) + "~~ to www.town" +
              std::to_string(k) + ".org today.\n\n";
    if (k % 3 == 0)
      body += "Ann meets <span data-mention-section=\"characters\" data-mention-id=\"m" + std::to_string(k) +
              "\">Mo</span> twice.\n\n";
    if (k % 4 == 0) body += "| Ann | ~~b~~ |\n|---|---|\n| www.c.org | " + std::string(static_cast<size_t>(k), 'x') + " |\n";
    write("chapters/" + name(k) + ".md", doc("c" + name(k), "Title " + name(k), body));
  }
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  json::Value reply = source("search", R"({"operation":"replace","input":{"query":"Ann","replacement":"Bea Lu",)"
                                       R"("options":{"scope":["chapter"],"caseSensitive":true},"locale":"en"}})");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value* result = reply.get("value")->get("result");
  EXPECT_EQ(result->get("touched")->dump(), std::to_string(kChapters));
  EXPECT_EQ(result->get("errors")->dump(), "[]");
  const json::Array& changed = *reply.get("value")->get("changed")->as_array();
  ASSERT_EQ(changed.size(), static_cast<size_t>(kChapters));
  for (int k = 1; k <= kChapters; ++k)
    EXPECT_EQ(*changed[static_cast<size_t>(k - 1)].get("relativePath")->as_string(), "chapters/" + name(k) + ".md");

  auto rows = [&](const char* sql) {
    auto db = sqlite::Connection::open(tmp_ / "novel.sqlite", SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    std::vector<std::string> out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    while (st && *st->step()) out.push_back(*st->column_text(0));
    return out;
  };
  auto indexed = [&] {
    return rows(
        "SELECT c.id || '|' || c.content_hash || '|' || c.title || '|' || c.word_count || '|' || c.file_mtime || "
        "'|' || c.updated_at || '|' || coalesce(c.body_excerpt, '') || '|' || f.c2 || '|' || f.c3 || '|' || "
        "f.c4 || '|' || f.c5 || '|' || coalesce(f.c6, '') FROM chapter_cache c "
        "JOIN search_index_fts_content f ON f.c1 = c.id ORDER BY c.id");
  };
  const std::vector<std::string> after_replace = indexed();
  ASSERT_EQ(after_replace.size(), static_cast<size_t>(kChapters));
  for (int k = 1; k <= kChapters; ++k) {
    const std::string& row = after_replace[static_cast<size_t>(k - 1)];
    EXPECT_NE(row.find("Bea Lu walks 0 ~~miles " + std::to_string(k) + "~~"), std::string::npos) << row;
    EXPECT_NE(row.find("|" + sha256_hex(read("chapters/" + name(k) + ".md")) + "|"), std::string::npos) << row;
  }
  // The mentions come from each chapter's own rendering.
  std::vector<std::string> mentions;
  for (int k = 3; k <= kChapters; k += 3)
    mentions.push_back("c" + name(k) + ">characters/m" + std::to_string(k) + "x1");
  EXPECT_EQ(rows("SELECT source_doc_id || '>' || target_section || '/' || target_doc_id || 'x' || count "
                 "FROM mentions WHERE source_section = 'chapters' ORDER BY source_doc_id"),
            mentions);
  exec("DELETE FROM chapter_cache");
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  EXPECT_EQ(indexed(), after_replace);
}

TEST_F(SearchRequestTest, AudiobookScriptsAreSearchedAndRewrittenThroughTheAudioOperations) {
  // A manifest out of normal form (integer times) is written back once, by the first search.
  write("audiobooks/.audio.yaml", R"({"items":[{"id":"s1","title":"Harbour","file":"Harbour.md","createdAt":1},)"
                                  R"({"id":"s2","title":"Gone","file":"Gone.md"},)"
                                  R"({"id":"s3","title":"Quay","file":"Quay.md"}]})");
  write("audiobooks/Harbour.md", "---\nx: 1\n---\n# Old heading\n\nAlice: The gull cried.\n\n[SFX] gull wings\n");
  write("audiobooks/Quay.md", "# Quay\n\n[Bob] No birds here.\n");
  json::Value reply = search("gull", R"({"scope":["audioDrama"]})");
  ASSERT_EQ(reply.get("value")->get("totalDocs")->dump(), "1") << reply.dump();
  const json::Value& hit = (*reply.get("value")->get("hits")->as_array())[0];
  EXPECT_EQ(hit.get("relativePath")->dump(), R"("audiobooks/Harbour.md")") << hit.dump();
  std::string manifest = read("audiobooks/.audio.yaml");
  EXPECT_NE(manifest.find("1.0"), std::string::npos) << manifest;
  search("gull", R"({"scope":["audioDrama"]})");
  EXPECT_EQ(read("audiobooks/.audio.yaml"), manifest);

  json::Value replaced = source("search", R"({"operation":"replace","input":{"query":"gull","replacement":"tern",)"
                                          R"("options":{"scope":["audioDrama"]},"locale":"en"}})");
  EXPECT_EQ(replaced.get("value")->get("result")->dump(), R"({"replaced":2,"touched":1,"errors":[]})")
      << replaced.dump();
  EXPECT_EQ(replaced.get("value")->get("changed")->dump(), R"([{"kind":"audioDrama"}])");
  // The script is written in its rendered form under its manifest title.
  // One tagged line makes the whole script tagged: the speaker line stays narration text.
  EXPECT_EQ(read("audiobooks/Harbour.md"), "# Harbour\n\n[NARRATOR] Alice: The tern cried.\n\n[SFX] tern wings\n");
  EXPECT_EQ(read("audiobooks/Quay.md"), "# Quay\n\n[Bob] No birds here.\n");
}

TEST_F(SearchRequestTest, WatchDefersRemovalsSkipsEchoesAndPairsRenames) {
  write("chapters/new.md", doc("A", "Moved", "text"));
  write("chapters/kept.md", doc("K", "Kept", "text"));
  ASSERT_EQ(scan().get("ok")->dump(), "true");
  auto changed = [&](std::string_view path, std::string_view hash, std::string_view pending) {
    return source("watch", R"({"operation":"fileChanged","input":{"section":"chapters","relativePath":)" +
                               test::quoted(path) + R"(,"internalPath":"new.md","expectedWriteHash":)" +
                               std::string(hash) + R"(,"pending":)" + std::string(pending) +
                               R"(,"scannerLocale":"en","manifestLocale":"en"}})");
  };
  auto removed = [&](std::string_view path, bool defer) {
    return source("watch", R"({"operation":"fileRemoved","input":{"section":"chapters","relativePath":)" +
                               test::quoted(path) + R"(,"keepMissing":["x.md"],"deferIfCached":)" +
                               (defer ? "true" : "false") + R"(,"scannerLocale":"en","manifestLocale":"en"}})");
  };
  // With the manifest module, a changed file reconciles the section manifest for real.
  json::Value real = changed("chapters/new.md", "null", "[]");
  ASSERT_EQ(real.get("ok")->dump(), "true") << real.dump();
  EXPECT_EQ(real.get("value")->get("outcome")->dump(), R"("synced")") << real.dump();
  EXPECT_TRUE(std::filesystem::exists(manifest::section_manifest_path(tmp_.path(), "chapters").value()));

  std::vector<search::ManifestReconcileOptions> seen;
  search::set_manifest_reconciler([&](const std::string&, std::string_view section,
                                      const search::ManifestReconcileOptions& options,
                                      std::string_view) -> Result<std::vector<std::string>> {
    EXPECT_EQ(section, "chapters");
    seen.push_back(options);
    return std::vector<std::string>{"w"};
  });

  EXPECT_EQ(changed("chapters/none.md", "null", "[]").get("value")->dump(), R"({"outcome":"missing"})");
  std::string hash = "\"" + sha256_hex(read("chapters/new.md")) + "\"";
  EXPECT_EQ(changed("chapters/new.md", hash, "[]").get("value")->dump(), R"({"outcome":"echo"})");

  // The cached path answers its id and nothing changes.
  EXPECT_EQ(removed("chapters/kept.md", true).get("value")->dump(), R"({"cachedId":"K"})");
  EXPECT_TRUE(seen.empty());

  json::Value reply = changed("chapters/new.md", "null",
                              R"([{"id":"A","path":"old.md"},["B","x.md"],{"id":"A","path":"again.md"}])");
  ASSERT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
  const json::Value& v = *reply.get("value");
  EXPECT_EQ(v.get("documentId")->dump(), R"("A")");
  EXPECT_EQ(v.get("pairedId")->dump(), R"("A")");
  EXPECT_EQ(v.get("outcome")->dump(), R"("synced")");
  EXPECT_EQ(v.get("manifestWarnings")->dump(), R"(["w"])");
  ASSERT_NE(v.get("sync"), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].renames, (std::vector<std::pair<std::string, std::string>>{{"old.md", "new.md"}}));
  EXPECT_EQ(seen[0].keep, (std::set<std::string>{"x.md"}));

  reply = changed("chapters/new.md", "\"0000\"", R"([{"id":"C","path":"old.md"}])");
  EXPECT_EQ(reply.get("value")->get("pairedId")->dump(), "null");
  EXPECT_TRUE(seen.back().renames.empty());
  EXPECT_EQ(seen.back().keep, (std::set<std::string>{"old.md"}));

  // A removal that is not deferred reconciles, then drops the cache row.
  fs::remove(tmp_ / "chapters/kept.md");
  EXPECT_EQ(removed("chapters/kept.md", false).get("value")->dump(), R"({"cachedId":null,"manifestWarnings":["w"]})");
  EXPECT_EQ(seen.back().keep, (std::set<std::string>{"x.md"}));
  EXPECT_EQ(removed("chapters/kept.md", true).get("value")->dump(), R"({"cachedId":null,"manifestWarnings":["w"]})");

  // A failing reconcile after the identity sync answers "failed" with the error.
  search::set_manifest_reconciler([](const std::string&, std::string_view, const search::ManifestReconcileOptions&,
                                     std::string_view) -> Result<std::vector<std::string>> {
    return fail(std::string("manifest_write_failed"));
  });
  reply = changed("chapters/new.md", "null", "[]");
  EXPECT_EQ(reply.get("value")->get("outcome")->dump(), R"("failed")");
  EXPECT_EQ(reply.get("value")->get("error")->dump(), R"({"errorCode":"manifest_write_failed"})");
  EXPECT_EQ(reply.get("value")->get("manifestWarnings"), nullptr);

  for (std::string_view bad : {R"({"operation":"fileRemoved","input":{"section":"chapters","relativePath":"a.md",)"
                               R"("keepMissing":[],"scannerLocale":"en","manifestLocale":"en"}})",
                               R"({"operation":"fileRemoved","input":{"section":"chapters","relativePath":"a.md",)"
                               R"("keepMissing":[],"deferIfCached":"true","scannerLocale":"en","manifestLocale":"en"}})",
                               R"({"operation":"fileChanged","input":{"section":"chapters","relativePath":"a.md",)"
                               R"("internalPath":"a.md","pending":[{"id":"A","path":"a.md","reason":"x"}],)"
                               R"("scannerLocale":"en","manifestLocale":"en"}})",
                               R"({"operation":"moved","input":{}})"})
    EXPECT_EQ(source("watch", bad).get("errorCode")->dump(), R"("local_data_invalid_request")") << bad;
}

}  // namespace
}  // namespace data
