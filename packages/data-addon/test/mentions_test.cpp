// Mentions: the counting of inline mention elements the scanner stores, and the three
// queries over the stored counts through execute on a scanned fixture project.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/reader.h"
#include "mentions/mentions.h"
#include "modules.h"
#include "project_crash_harness.h"
#include "publication_test_support.h"

namespace data {
namespace {

namespace fs = std::filesystem;
using crash_harness::execute;
using testing::put;

// Pastes both values into the attributes unescaped, so a test value must not contain a double
// quote. An empty id still yields the attribute data-mention-id="", which is why the refused case
// with no id attribute at all is written out by hand below.
std::string span(std::string_view section, std::string_view id) {
  return "<span data-mention-section=\"" + std::string(section) + "\" data-mention-id=\"" + std::string(id) +
         "\">x</span>";
}

TEST(MentionExtraction, CountsQualifyingSpansInOrderOfFirstAppearance) {
  // The three mentions of k1 are interrupted by s1 and cross a paragraph boundary. They must still
  // end up in one entry with count 3, placed where k1 first appeared.
  std::string html = "<p>" + span("characters", "k1") + span("scene", "s1") + span("characters", "k1") + "</p><p>" +
                     span("characters", "k1") + "</p>";
  auto spans = mentions::extract_mention_spans(html);
  // Fatal on purpose: the lines below index entries 0 and 1 and would read past the end of a
  // shorter list.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].section + "/" + spans[0].id + "/" + std::to_string(spans[0].count), "characters/k1/3");
  EXPECT_EQ(spans[1].section + "/" + spans[1].id + "/" + std::to_string(spans[1].count), "scene/s1/1");
  // Not counted: a section outside the four or in another case, an empty id, a div.
  const std::string refused[] = {span("Characters", "k1"), span("settings", "k1"), span("characters", ""),
                                 "<div data-mention-section=\"characters\" data-mention-id=\"k1\">x</div>",
                                 "<span data-mention-section=\"characters\">x</span>", "plain text"};
  for (const std::string& text : refused) EXPECT_TRUE(mentions::extract_mention_spans(text).empty()) << text;
  // The id is taken as written.
  EXPECT_EQ(mentions::extract_mention_spans(span("worldview", " w "))[0].id, " w ");
}

// The higher count comes first, so "z" with 7 leads despite its title. The three entries with 3
// then follow the English collator: "alpha", "Alpha", "beta". Byte order would put "Alpha" before
// "alpha", and keeping the input order would put "beta" first, so either mistake changes the
// joined string.
TEST(MentionExtraction, SortBacklinksByCountThenTitle) {
  Collator en = *locale_collator("en");
  auto entry = [](int count, std::string title) {
    json::Object o;
    o.insert("title", json::Value(std::move(title)));
    o.insert("count", json::Value(count));
    return json::Value(std::move(o));
  };
  std::vector<json::Value> list = {entry(3, "beta"), entry(7, "z"), entry(3, "Alpha"), entry(3, "alpha")};
  mentions::sort_backlinks(list, en);
  std::string order;
  for (const json::Value& v : list) order += *v.get("title")->as_string() + ",";
  EXPECT_EQ(order, "z,alpha,Alpha,beta,");
}

// Each test gets a fresh fixture object with its own temporary project, so rows and files from one
// test are not seen by another. SetUp opens the project before the helpers are used.
class MentionQueries : public ::testing::Test {
 protected:
  testing::TempProject project;
  std::string run(const std::string& command) { return execute(project.root, command); }
  // Wraps the JSON text of one mentions action in the source request and returns the whole reply,
  // not only its value. Callers therefore read "value" on success or "errorCode" on refusal. A
  // reply that does not parse is recorded as a failure and an empty value is returned.
  json::Value query(const std::string& action) {
    auto parsed = json::parse(run(R"({"operation":"source","action":{"operation":"mentions","input":)" + action + "}}"));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }
  // Has to run after the files are put in place and before the queries that expect them, since
  // those read stored counts. The assertion leaves only this helper when it fails; the calling
  // test goes on.
  void scan() {
    std::string reply = run(
        R"({"operation":"source","action":{"operation":"scanner","input":{"locale":"en","action":)"
        R"({"operation":"indexJob","input":{"job":{"operation":"full_scan","sections":["chapters","characters","worldview","scene"]}}}}}})");
    ASSERT_TRUE(reply.starts_with(R"({"ok":true)")) << reply;
  }
  // Changes the database through a connection of its own, beside the one execute uses. The
  // statement is checked with EXPECT, not ASSERT, so the connection is still closed when the
  // statement fails.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((project.root / "project.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The modules are installed before the first request is run. If the open reply differs, the
  // fatal assertion makes gtest skip the test body.
  void SetUp() override {
    install_modules();
    ASSERT_EQ(run(R"({"operation":"open","createIfMissing":true})"), R"({"ok":true,"value":null})");
  }
};

// The id in the front matter becomes the docId in the replies and the heading becomes the title,
// so neither depends on the file name.
std::string chapter(std::string_view id, std::string_view title, const std::string& body) {
  return "---\nid: " + std::string(id) + "\n---\n# " + std::string(title) + "\n\n" + body + "\n";
}

TEST_F(MentionQueries, BacklinksCandidatesAndChapterCharacters) {
  // Before any scan both queries succeed with nothing in them, but the shapes differ: candidates
  // gives a list and chapterCharacters an object keyed by chapter. The second call also shows that
  // a null input is accepted like an absent one.
  EXPECT_EQ(query(R"({"operation":"candidates"})").dump(), R"({"ok":true,"value":[]})");
  EXPECT_EQ(query(R"({"operation":"chapterCharacters","input":null})").dump(), R"({"ok":true,"value":{}})");

  // The ids run against the titles: Kim is k1 and Ann is k2. Candidates expected in title order
  // thus cannot pass by being sorted on id. Only Kim has an avatar, so both the filled and the
  // null form appear in the reply.
  put(project.root / "characters/kim.md", "---\nid: k1\navatar: kim.png\n---\n# Kim\n\nA person.\n");
  put(project.root / "characters/ann.md", "---\nid: k2\n---\n# Ann\n\nAnother.\n");
  put(project.root / "chapters/b.md", chapter("c2", "Beta", span("characters", "k1") + span("characters", "k1")));
  // Mentions per chapter: c1 has Kim 2 and Ann 1, c2 has Kim 2, c3 has Kim 3 and Ann 4. So c1 and
  // c2 tie in Kim's backlinks, and the order of the two names is reversed between c1 and c3.
  put(project.root / "chapters/a.md",
      chapter("c1", "alpha", span("characters", "k1") + span("characters", "k1") + span("characters", "k2")));
  put(project.root / "chapters/c.md",
      chapter("c3", "Gamma", span("characters", "k1") + span("characters", "k1") + span("characters", "k1") +
                                 span("characters", "k2") + span("characters", "k2") + span("characters", "k2") +
                                 span("characters", "k2")));
  scan();
  // A mention from a chapter whose cache row is gone is left out.
  sql("DELETE FROM chapter_cache WHERE id='c3'");

  // With 3 mentions c3 would have led this list, so its absence comes from the deleted row. The
  // tie at 2 is broken by title without regard to case: "alpha" precedes "Beta", while byte order
  // would reverse them.
  EXPECT_EQ(query(R"({"operation":"backlinks","input":{"section":"characters","docId":"k1","locale":"en"}})").dump(),
            R"({"ok":true,"value":[{"section":"chapters","docId":"c1","title":"alpha","count":2},)"
            R"({"section":"chapters","docId":"c2","title":"Beta","count":2}]})");
  // A document nobody mentions, or that does not exist, gives an empty list and no error.
  EXPECT_EQ(query(R"({"operation":"backlinks","input":{"section":"characters","docId":"none","locale":"en"}})").dump(),
            R"({"ok":true,"value":[]})");
  json::Value refused = query(R"({"operation":"backlinks","input":{"section":"plotlines","docId":"k1","locale":"en"}})");
  EXPECT_EQ(refused.get("errorCode")->dump(), R"("invalid_project_section")");
  // The section is valid here, so the refusal comes from the empty locale and carries its own
  // code.
  refused = query(R"({"operation":"backlinks","input":{"section":"characters","docId":"k1","locale":""}})");
  EXPECT_EQ(refused.get("errorCode")->dump(), R"("local_data_locale_invalid")");

  // Only the two characters are offered, although chapters were scanned as well.
  json::Value candidates = query(R"({"operation":"candidates"})");
  EXPECT_EQ(candidates.get("value")->dump(),
            R"([{"section":"characters","docId":"k2","title":"Ann","avatar":null,"color":null},)"
            R"({"section":"characters","docId":"k1","title":"Kim","avatar":"kim.png","color":null}])")
      << candidates.dump();

  // Chapter ids in ascending order (the cache row of c3 is not needed: the characters' is);
  // within a chapter by descending count, ties by title.
  EXPECT_EQ(query(R"({"operation":"chapterCharacters"})").get("value")->dump(),
            R"({"c1":["Kim","Ann"],"c2":["Kim"],"c3":["Ann","Kim"]})");
}

// Each malformed action must give the general request code and also a message naming what was
// wrong. Both are searched for in the raw reply, so the exact layout of the error is left open.
TEST_F(MentionQueries, DecodingRefusals) {
  struct Case {
    std::string action, message;
  };
  // With an empty backlinks input three fields are missing and the message names `section`, the
  // first of them. The candidates case shows that an empty object does not count as no input,
  // though null does for chapterCharacters.
  const Case cases[] = {
      {R"({"operation":"candidates","input":{}})", "Action::Candidates"},
      {R"({"operation":"chapterCharacters","input":[]})", "Action::ChapterCharacters"},
      {R"({"operation":"backlinks","input":{"section":"characters","locale":"en"}})", "missing field `docId`"},
      {R"({"operation":"backlinks","input":{}})", "missing field `section`"},
      {R"({"operation":"backlinks","input":{"section":"characters","docId":5,"locale":"en"}})", "expected a string"},
      {R"({"operation":"backlinks","input":{"section":"a","docId":"b","locale":"en","x":1}})",
       "unknown field `x`, expected one of `section`, `docId`, `locale`"},
      {R"({"operation":"backlinks"})", "missing field `input`"},
  };
  for (const Case& c : cases) {
    std::string reply = run(R"({"operation":"source","action":{"operation":"mentions","input":)" + c.action + "}}");
    EXPECT_NE(reply.find("local_data_invalid_request"), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.message), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace data
