// chapterOrganization: the records a caller passes back, and moves computed against a
// listing, through the whole request path.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "base/folder_watch.h"
#include "child_process.h"
#include "command/execute.h"
#include "documents/document_reader.h"
#include "documents/document_times.h"
#include "documents_support.h"
#include "family_requests.h"
#include "modules.h"
#include "outline/chapter_catalog.h"
#include "outline/chapter_move.h"
#include "test_json.h"

namespace data {
namespace {

using test::parse_json;

// V holds a and b; c at the top; W holds W/X (which holds d) and e.
constexpr std::string_view kListing = R"({"structureHash":"sha256:x","itemTotal":9,"items":[
  {"kind":"volume","volumePath":"V"},{"kind":"chapter","chapterId":"a","volumePath":"V"},
  {"kind":"chapter","chapterId":"b","volumePath":"V"},{"kind":"chapter","chapterId":"c"},
  {"kind":"volume","volumePath":"W"},{"kind":"volume","volumePath":"W/X"},
  {"kind":"chapter","chapterId":"d","volumePath":"W/X"},{"kind":"chapter","chapterId":"e","volumePath":"W"}],
  "chapters":[{"id":"a","path":"p","title":"t","contentHash":"h","updatedAt":1,"extra":[]},
              {"id":"b","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"d","path":"p","title":"t","contentHash":"h","updatedAt":1},
              {"id":"e","path":"p","title":"t","contentHash":"h","updatedAt":1}]})";

class ChapterMoves : public ::testing::Test {
 protected:
  void SetUp() override { install_modules(); }
  json::Value run(std::string_view snapshot, std::string_view move) {
    std::string text = R"({"command":{"operation":"source","action":{"operation":"chapterOrganization","input":{"operation":"move","input":{"snapshot":)" +
                       std::string(snapshot) + R"(,"input":)" + std::string(move) + "}}}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  // The tree written compactly: V(a,b) c.
  std::string tree(std::string_view move, std::string_view snapshot = kListing) {
    json::Value reply = run(snapshot, move);
    if (reply.get("ok")->dump() != "true") return *reply.get("errorCode")->as_string();
    std::string out;
    std::function<void(const json::Value&)> walk = [&](const json::Value& nodes) {
      bool first = true;
      for (const json::Value& n : *nodes.as_array()) {
        if (!first) out += " ";
        first = false;
        if (*n.get("kind")->as_string() == "volume") {
          out += *n.get("name")->as_string() + "(";
          walk(*n.get("items"));
          out += ")";
        } else {
          out += *n.get("chapterId")->as_string();
        }
      }
    };
    walk(*reply.get("value"));
    return out;
  }
  test::FamilySession session_;
};

TEST_F(ChapterMoves, TreesAfterMoves) {
  struct Case {
    std::string move;
    std::string tree;
  };
  const Case cases[] = {
      {R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"start"},"targetVolumePath":"V"})",
       "V(c a b) W(X(d) e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"a"}],"position":{"type":"after","item":{"kind":"chapter","chapterId":"c"}}})",
       "V(b) c a W(X(d) e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"c"},{"kind":"chapter","chapterId":"a"}],"position":{"type":"end","item":7},"targetVolumePath":"W"})",
       "V(b) W(X(d) e c a)"},
      // The only other child of the target is a volume: "end" goes after it, not into it.
      {R"({"items":[{"kind":"chapter","chapterId":"a"}],"position":{"type":3,"item":{"kind":1,"volumePath":"W/X"}},"targetVolumePath":"W"})",
       "V(b) c W(X(d) a e)"},
      {R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":["start"],"targetVolumePath":"W/X"})",
       "V(a b) W(X(c d) e)"},
      // A volume keeps its contents; a chapter selected with it leaves it.
      {R"({"items":[{"kind":"volume","volumePath":"W"},{"kind":"chapter","chapterId":"e"}],"position":{"type":"start"}})",
       "W(X(d)) e V(a b) c"},
      {R"({"items":[{"kind":"volume","volumePath":"W/X"}],"position":{"type":"end"},"targetVolumePath":"W"})",
       "V(a b) c W(e X(d))"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.move), c.tree) << c.move;
}

TEST_F(ChapterMoves, Refusals) {
  struct Case {
    std::string move;
    std::string code;
  };
  const std::string a = R"({"kind":"chapter","chapterId":"a"})";
  const Case cases[] = {
      {R"({"items":[],"position":{"type":"start"}})", "chapter_selection_invalid"},
      {R"({"items":[)" + a + "," + a + R"(],"position":{"type":"start"}})", "chapter_selection_invalid"},
      {R"({"items":[{"kind":"chapter","chapterId":"zz"}],"position":{"type":"start"}})", "chapter_not_found"},
      {R"({"items":[{"kind":"volume","volumePath":"Q"}],"position":{"type":"start"}})", "volume_not_found"},
      {R"({"items":[)" + a + R"(],"position":{"type":"start"},"targetVolumePath":"Q"})", "volume_not_found"},
      {R"({"items":[{"kind":"volume","volumePath":"W/X"}],"position":{"type":"start"}})", "volume_parent_change_not_supported"},
      {R"({"items":[{"kind":"volume","volumePath":"V"}],"position":{"type":"start"},"targetVolumePath":"W"})", "volume_parent_change_not_supported"},
      {R"({"items":[)" + a + R"(],"position":{"type":"before","item":)" + a + "}}", "chapter_position_invalid"},
      {R"({"items":[)" + a + R"(],"position":{"type":"after","item":{"kind":"chapter","chapterId":"d"}}})", "chapter_position_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.move), c.code) << c.move;

  const std::string move_a = R"({"items":[)" + a + R"(],"position":{"type":"end"}})";
  struct Listing {
    std::string snapshot;
    std::string code;
  };
  const std::string chapter = R"({"id":"a","path":"p","title":"t","contentHash":"h","updatedAt":1})";
  const std::string other = R"({"id":"b","path":"p","title":"t","contentHash":"h","updatedAt":1})";
  const Listing listings[] = {
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "," + other + "]}",
       "chapter_catalog_incomplete"},
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"},{"kind":"chapter","chapterId":"b"}],"chapters":[)" + chapter + "]}",
       "chapter_not_found"},
      // A page whose chapter's volume lies outside the slice.
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"a"},{"kind":"chapter","chapterId":"b","volumePath":"V"}],"chapters":[)" + chapter + "," + other + "]}",
       "volume_not_found"},
      {R"({"structureHash":"","items":[{"kind":"volume","volumePath":"V"},{"kind":"volume","volumePath":"V"},{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "]}",
       "chapter_catalog_duplicate_volume"},
      {R"({"structureHash":"","items":[{"kind":"volume","volumePath":"V/W"},{"kind":"chapter","chapterId":"a"}],"chapters":[)" + chapter + "]}",
       "volume_parent_not_found"},
  };
  for (const Listing& l : listings) EXPECT_EQ(tree(move_a, l.snapshot), l.code) << l.snapshot;
}

TEST_F(ChapterMoves, RecordDecoding) {
  const std::string ok_spec = R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"start"}})";
  struct Case {
    std::string snapshot;
    std::string move;
    std::string message;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"c","title":"x"}],"chapters":[]})", ok_spec,
       "unknown field `title`"},
      {R"({"structureHash":"","items":[{"kind":"chapter","chapterId":"c","volumePath":null}],"chapters":[{"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":-1}]})",
       ok_spec, "invalid value"},
      {R"({"structureHash":"","items":[],"chapters":[{"id":"c","path":"p","title":"t","contentHash":"h","updatedAt":1.5}]})",
       ok_spec, "invalid type"},
      {R"({"structureHash":"","items":[["chapter","c"]],"chapters":[]})", ok_spec,
       "struct variant Item::Chapter with 2 elements"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":2,"chapterId":"c"}],"position":{"type":"start"}})", "invalid value"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"volume","volumePath":"V","chapterId":"c"}],"position":{"type":"start"}})",
       "unknown field `chapterId`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"type":"before"}})", "missing field `item`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[{"kind":"chapter","chapterId":"c"}],"position":{"kind":"start"}})", "missing field `type`"},
      {R"({"structureHash":"","items":[],"chapters":[]})",
       R"({"items":[],"position":{"type":"start"},"targetVolumePath":null,"more":1})", "unknown field `more`"},
      {R"(["h",[],[]])", R"([[],["end"],null])", ""},
      {R"({"structureHash":"","items":[],"chapters":[]})", R"({"items":[],"position":"end"})",
       "expected internally tagged enum Position"},
      {R"(["h",[]])", ok_spec, "struct Snapshot with 3 elements"},
  };
  for (const Case& c : cases) {
    json::Value reply = run(c.snapshot, c.move);
    if (c.message.empty()) {
      EXPECT_NE(reply.dump().find("chapter_selection_invalid"), std::string::npos) << reply.dump();
      continue;
    }
    EXPECT_EQ(*reply.get("errorCode")->as_string(), "local_data_invalid_request") << c.snapshot << c.move;
    EXPECT_NE(reply.dump().find(c.message), std::string::npos) << reply.dump();
  }
}

class ChapterListing : public test::SourceProject {
 protected:
  void chapter(std::string_view relative, std::string_view id, std::string_view title, std::string_view body = "Text.") {
    put(relative, "---\nid: " + std::string(id) + "\n---\n# " + std::string(title) + "\n\n" + std::string(body) + "\n");
  }
  json::Value listing() { return value_of(test::nested("chapterOrganization", "read", R"({"locale":"en"})")); }
  std::string hash_of(std::string_view text) { return "sha256:" + sha256_hex(text); }

  // The read and a page of four from the second item of the project in the folder `name`
  // under the root, each through the request path as a host sends it, as their reply's text.
  std::string call_in(const std::string& name, std::string_view operation, std::string_view input) {
    const std::string scope = test::project_scope((std::filesystem::path(root()) / name / "novel.sqlite").string());
    const std::string text = R"({"scope":)" + scope + R"(,"command":{"operation":"source","action":)" +
                             test::nested("chapterOrganization", operation, input) + "}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt)).dump();
  }
  std::string read_of(const std::string& name) { return call_in(name, "read", R"({"locale":"en"})"); }
  std::string page_of(const std::string& name) { return call_in(name, "page", R"({"locale":"en","offset":1,"limit":4})"); }
};

TEST_F(ChapterListing, ReadWithoutAManifestListsFoldersBeforeFiles) {
  EXPECT_EQ(listing().dump(), R"({"structureHash":")" + hash_of(R"({"items":[],"chapters":[]})") +
                                  R"(","items":[],"chapters":[]})");
  chapter("chapters/a.md", "c-a", "Alpha");
  chapter("chapters/Z/B/z.md", "c-z", "Zed \"q\"");
  chapter("chapters/Z/y.md", "'42'", "Why");
  std::filesystem::create_directories(std::filesystem::path(root()) / "chapters/Empty");
  json::Value read = listing();
  EXPECT_EQ(read.get("items")->dump(),
            R"([{"kind":"volume","volumePath":"Empty"},{"kind":"volume","volumePath":"Z"},)"
            R"({"kind":"volume","volumePath":"Z/B"},{"kind":"chapter","chapterId":"c-z","volumePath":"Z/B"},)"
            R"({"kind":"chapter","chapterId":"42","volumePath":"Z"},{"kind":"chapter","chapterId":"c-a","volumePath":null}])");
  const json::Value& records = *read.get("chapters");
  ASSERT_EQ(records.as_array()->size(), 3u);
  const json::Value& first = (*records.as_array())[0];
  EXPECT_EQ(*first.get("path")->as_string(), "chapters/Z/B/z.md");
  EXPECT_EQ(*first.get("title")->as_string(), "Zed \"q\"");
  EXPECT_EQ(*first.get("contentHash")->as_string(), hash_of(get("chapters/Z/B/z.md")));
  EXPECT_TRUE(first.get("updatedAt")->is_integer());
  EXPECT_EQ(*read.get("structureHash")->as_string(),
            hash_of(R"({"items":[{"kind":"volume","volumePath":"Empty"},{"kind":"volume","volumePath":"Z"},)"
                    R"({"kind":"volume","volumePath":"Z/B"},{"kind":"chapter","chapterId":"c-z","volumePath":"Z/B"},)"
                    R"({"kind":"chapter","chapterId":"42","volumePath":"Z"},{"kind":"chapter","chapterId":"c-a","volumePath":null}],)"
                    R"("chapters":[{"id":"c-z","title":"Zed \"q\""},{"id":"42","title":"Why"},{"id":"c-a","title":"Alpha"}]})"));
  EXPECT_FALSE(exists("chapters/.chapters.yaml"));

  // The body changes the record's hash but not the structure hash; the title changes both.
  chapter("chapters/a.md", "c-a", "Alpha", "Other text.");
  json::Value body_changed = listing();
  EXPECT_EQ(body_changed.get("structureHash")->dump(), read.get("structureHash")->dump());
  EXPECT_NE(body_changed.get("chapters")->dump(), read.get("chapters")->dump());
  chapter("chapters/a.md", "c-a", "Beta");
  EXPECT_NE(listing().get("structureHash")->dump(), read.get("structureHash")->dump());

  // The listing passed back moves as any listing does.
  json::Value moved = *plain_source(R"({"operation":"chapterOrganization","input":{"operation":"move","input":{"snapshot":)" +
                               listing().dump() +
                               R"(,"input":{"items":[{"kind":"chapter","chapterId":"c-a"}],"position":{"type":"start"},"targetVolumePath":"Z"}}}})").get("value");
  EXPECT_EQ(moved.dump(), R"([{"kind":"volume","name":"Empty","items":[]},{"kind":"volume","name":"Z","items":[)"
                          R"({"kind":"chapter","chapterId":"c-a"},{"kind":"volume","name":"B","items":[{"kind":"chapter","chapterId":"c-z"}]},)"
                          R"({"kind":"chapter","chapterId":"42"}]}])");
}

// A chapter file or volume folder whose name is not UTF-8 cannot be read by any path: the
// listing passes it over and names it, and lists the rest.
TEST_F(ChapterListing, NamesThatAreNotUtf8AreSkippedAndReported) {
  chapter("chapters/a.md", "a", "A");
  chapter("chapters/b\xff.md", "b", "B");
  chapter("chapters/V\xfe/c.md", "c", "C");
  chapter("chapters/W/d.md", "d", "D");
  json::Value read = listing();
  ASSERT_TRUE(read.get("items")) << read.dump();
  EXPECT_EQ(read.get("items")->dump(),
            R"([{"kind":"volume","volumePath":"W"},{"kind":"chapter","chapterId":"d","volumePath":"W"},)"
            R"({"kind":"chapter","chapterId":"a","volumePath":null}])");
  ASSERT_TRUE(read.get("skippedFiles")) << read.dump();
  EXPECT_EQ(read.get("skippedFiles")->dump(),
            R"([{"relativePath":"chapters/V)" "\xEF\xBF\xBD" R"(","errorCode":"invalid_project_relative_path"},)"
            R"({"relativePath":"chapters/b)" "\xEF\xBF\xBD" R"(.md","errorCode":"invalid_project_relative_path"}])");
}

TEST_F(ChapterListing, Pages) {
  chapter("chapters/V/a.md", "a", "A");
  chapter("chapters/V/b.md", "b", "B");
  chapter("chapters/c.md", "c", "C");
  std::string hash = *listing().get("structureHash")->as_string();
  auto page = [&](std::string_view input) {
    return source(test::nested("chapterOrganization", "page", input));
  };
  json::Value first = page(R"({"locale":"en","offset":null,"limit":2})");
  EXPECT_EQ(first.get("value")->dump(),
            R"({"structureHash":")" + hash + R"(","itemTotal":4,"chapterTotal":3,)"
            R"("items":[{"kind":"volume","volumePath":"V"},{"kind":"chapter","chapterId":"a","volumePath":"V"}],)"
            R"("chapters":[)" + (*listing().get("chapters")->as_array())[0].dump() +
            R"(],"offset":0,"truncated":true,"nextOffset":2})");
  json::Value last = page(R"({"locale":"en","offset":2})");
  EXPECT_EQ(last.get("value")->get("items")->as_array()->size(), 2u);
  EXPECT_EQ(last.get("value")->get("truncated")->dump(), "false");
  EXPECT_EQ(last.get("value")->get("nextOffset"), nullptr);
  json::Value none = page(R"({"locale":"en","offset":1,"limit":0})");
  EXPECT_EQ(none.get("value")->get("nextOffset")->dump(), "1");
  EXPECT_EQ(page(R"({"locale":"en","offset":4})").get("value")->get("items")->dump(), "[]");
  EXPECT_EQ(*page(R"({"locale":"en","offset":5})").get("errorCode")->as_string(), "chapter_catalog_offset_invalid");
}

// A page is the slice of the whole listing: its items, the records of its chapters in listing
// order, and the totals and structure hash of the whole book, whether the files are read
// afresh or answered from what the listing kept of them.
TEST_F(ChapterListing, APageIsTheSliceOfTheListing) {
  document::forget_kept_listing_facts();
  for (int v = 0; v < 3; ++v)
    for (int c = 0; c < 4; ++c)
      chapter("chapters/V" + std::to_string(v) + "/c" + std::to_string(c) + ".md", "v" + std::to_string(v) + "c" +
              std::to_string(c), "Chapter " + std::to_string(v * 4 + c), "Body " + std::to_string(c) + ".");
  chapter("chapters/V1/Inner/deep.md", "deep", "Deep");
  chapter("chapters/top.md", "top", "Top");
  std::filesystem::create_directories(std::filesystem::path(root()) / "chapters/Empty");
  struct Case {
    std::optional<uint64_t> offset, limit;
  };
  // 19 items: 5 volumes (one empty, one nested), 14 chapters.
  const Case cases[] = {{0, 0},  {0, 1},  {0, 3},   {3, 5},   {6, 1},  {18, 1}, {18, 5}, {19, 1},
                        {19, 0}, {0, 19}, {0, 25},  {10, {}}, {{}, {}}, {{}, 7}, {1, 17}, {20, 1}};
  auto check_pages = [&](std::string_view when) {
    const json::Value whole = listing();
    const json::Array& items = *whole.get("items")->as_array();
    const json::Array& records = *whole.get("chapters")->as_array();
    ASSERT_EQ(items.size(), 19u) << whole.dump();
    for (const Case& c : cases) {
      std::string input = R"({"locale":"en")";
      if (c.offset) input += ",\"offset\":" + std::to_string(*c.offset);
      if (c.limit) input += ",\"limit\":" + std::to_string(*c.limit);
      input += "}";
      const json::Value reply = source(test::nested("chapterOrganization", "page", input));
      const uint64_t offset = c.offset.value_or(0);
      if (offset > items.size()) {
        EXPECT_EQ(*reply.get("errorCode")->as_string(), "chapter_catalog_offset_invalid") << input;
        continue;
      }
      const uint64_t end = std::min<uint64_t>(items.size(), offset + c.limit.value_or(100));
      json::Array slice(items.begin() + static_cast<std::ptrdiff_t>(offset),
                        items.begin() + static_cast<std::ptrdiff_t>(end));
      std::set<std::string> ids;
      for (const json::Value& item : slice)
        if (const json::Value* id = item.get("chapterId")) ids.insert(*id->as_string());
      json::Array shown;
      for (const json::Value& record : records)
        if (ids.contains(*record.get("id")->as_string())) shown.push_back(record);
      std::string expected = R"({"structureHash":)" + whole.get("structureHash")->dump() +
                             R"(,"itemTotal":19,"chapterTotal":14,"items":)" + json::Value(slice).dump() +
                             R"(,"chapters":)" + json::Value(shown).dump() + R"(,"offset":)" +
                             std::to_string(offset) + R"(,"truncated":)" + (end < items.size() ? "true" : "false");
      if (end < items.size()) expected += R"(,"nextOffset":)" + std::to_string(end);
      expected += "}";
      ASSERT_TRUE(reply.get("value")) << input << " " << reply.dump();
      EXPECT_EQ(reply.get("value")->dump(), expected) << when << " " << input;
    }
  };
  check_pages("read afresh");
  // Kept once settled: pages answer from the kept facts (their own chapters whole, the others
  // by id and title), a fresh process's page reads every file.
  ::usleep(3'000'000);
  EXPECT_EQ(listing().dump(), listing().dump());
  EXPECT_EQ(document::kept_listing_facts_count(), 14u);
  check_pages("kept");
  document::forget_kept_listing_facts();
  const json::Value first_page = value_of(test::nested("chapterOrganization", "page", R"({"locale":"en","limit":4})"));
  EXPECT_EQ(document::kept_listing_facts_count(), 14u);
  EXPECT_EQ(first_page.dump(),
            value_of(test::nested("chapterOrganization", "page", R"({"locale":"en","limit":4})")).dump());
  check_pages("kept after a page");
}

// A fresh read takes the files across the pool: its answer is the one of a walk file by file,
// and of its failures the first in walk order is the one given.
TEST_F(ChapterListing, AFreshReadAnswersAsAWalkFileByFile) {
  document::forget_kept_listing_facts();
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "chapters/%s/c%02d.md", i < 30 ? "A" : "B", i);
    chapter(name, "id" + std::to_string(i), "Title " + std::to_string(i), std::string(2000, 'a' + i % 26));
  }
  const json::Value fresh = listing();
  const json::Array& records = *fresh.get("chapters")->as_array();
  ASSERT_EQ(records.size(), 60u) << fresh.dump().substr(0, 400);
  for (int i = 0; i < 60; ++i) {
    const json::Value& r = records[static_cast<size_t>(i)];
    EXPECT_EQ(*r.get("id")->as_string(), "id" + std::to_string(i));
    EXPECT_EQ(*r.get("contentHash")->as_string(), hash_of(get(*r.get("path")->as_string())));
  }
  document::forget_kept_listing_facts();
  EXPECT_EQ(listing().dump(), fresh.dump());

  struct Failure {
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::string code;
  };
  const Failure failures[] = {
      {{{"chapters/A/c03.md", "---\nid: 3\n---\n# Number\n"}, {"chapters/B/c50.md", "---\nid: id2\n---\n# D\n"}},
       "chapter_catalog_missing_id"},
      {{{"chapters/A/c29.md", "---\nid: id1\n---\n# D\n"}, {"chapters/B/c31.md", "# none\n"}},
       "chapter_catalog_duplicate_id"},
      {{{"chapters/A/c10.md", "---\nid: id10\n---\n# Bad \xff\n"}, {"chapters/A/c11.md", "# none\n"}},
       "document_encoding_invalid"},
      {{{"chapters/B/c40.md", "# none\n"}, {"chapters/B/c45.md", "---\nid: id10\n---\n# Bad \xfe\n"}},
       "chapter_catalog_missing_id"},
  };
  for (const Failure& f : failures) {
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& [path, text] : f.files) {
      before.emplace_back(path, get(path));
      put(path, text);
    }
    document::forget_kept_listing_facts();
    const json::Value reply = source(test::nested("chapterOrganization", "read", R"({"locale":"en"})"));
    ASSERT_TRUE(reply.get("errorCode")) << reply.dump().substr(0, 300);
    EXPECT_EQ(*reply.get("errorCode")->as_string(), f.code) << f.files[0].first;
    if (f.code == "document_encoding_invalid") {
      EXPECT_NE(reply.dump().find("chapters/A/c10.md"), std::string::npos) << reply.dump();
    }
    for (const auto& [path, text] : before) put(path, text);
  }
  document::forget_kept_listing_facts();
  const json::Value restored = listing();
  EXPECT_EQ(restored.get("structureHash")->dump(), fresh.get("structureHash")->dump());
  for (const json::Value& r : *restored.get("chapters")->as_array())
    EXPECT_EQ(*r.get("contentHash")->as_string(), hash_of(get(*r.get("path")->as_string())));
}

TEST(ChapterCatalog, TenThousandItemsAtMost) {
  manifest::Entries entries(chapter_organization::kMaxItems, manifest::Node::volume("v", {}));
  chapter_organization::CatalogBuild build;
  EXPECT_TRUE(chapter_organization::walk_catalog_tree("/nowhere", entries, std::nullopt, {}, build));
  entries.back().children.push_back(manifest::Node::volume("w", {}));
  build = {};
  auto r = chapter_organization::walk_catalog_tree("/nowhere", entries, std::nullopt, {}, build);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code, "chapter_catalog_too_large");
}

// The listing answers from what it learnt of an unchanged file, and answers as a fresh
// read of the whole folder after every kind of change behind the project's back: a rewrite
// of the same size with its modification time put back, a file of the same size and time
// renamed over another, two files swapped, an id made a number.
TEST_F(ChapterListing, UnchangedFilesAreNotReadAgainAndChangedOnesAre) {
  namespace fs = std::filesystem;
  document::forget_kept_listing_facts();
  chapter("chapters/V/a.md", "a", "Alpha");
  chapter("chapters/V/b.md", "b", "Bravo");
  chapter("chapters/c.md", "c", "Charlie");
  chapter("chapters/d.md", "d", "Delta");
  chapter("chapters/e.md", "e", "Echo");
  chapter("chapters/f.md", "f", "Foxtrot");
  // Only files changed long enough before a read are kept.
  ::usleep(3'000'000);
  const json::Value first = listing();
  EXPECT_EQ(document::kept_listing_facts_count(), 6u);
  EXPECT_EQ(listing().dump(), first.dump());

  auto file = [&](const std::string& relative) { return (fs::path(root()) / relative).string(); };
  auto same_size = [&](const std::string& relative, const std::string& to_path, const std::string& from,
                       const std::string& to) {
    struct stat st {};
    ASSERT_EQ(::stat(file(relative).c_str(), &st), 0);
    std::string text = get(relative);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << relative;
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test::write_text(file(to_path), text);
    test::set_mtime(file(to_path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  same_size("chapters/V/a.md", "chapters/V/a.md", "# Alpha", "# Alpho");
  same_size("chapters/V/b.md", "chapters/V/.b.md", "Text.", "Four.");
  fs::rename(file("chapters/V/.b.md"), file("chapters/V/b.md"));
  fs::rename(file("chapters/c.md"), file("chapters/.swap.md"));
  fs::rename(file("chapters/d.md"), file("chapters/c.md"));
  fs::rename(file("chapters/.swap.md"), file("chapters/d.md"));
  const json::Value changed = listing();
  document::forget_kept_listing_facts();
  EXPECT_EQ(changed.dump(), listing().dump());
  EXPECT_NE(changed.get("structureHash")->dump(), first.get("structureHash")->dump());
  EXPECT_NE(changed.dump().find("Alpho"), std::string::npos) << changed.dump();

  ::usleep(3'000'000);
  EXPECT_EQ(listing().dump(), changed.dump());  // kept again
  same_size("chapters/e.md", "chapters/e.md", "id: e", "id: 7");
  EXPECT_EQ(code_of(test::nested("chapterOrganization", "read", R"({"locale":"en"})")), "chapter_catalog_missing_id");
}

// A listing kept between calls answers again only while nothing it was made of changed: each
// change made behind the project's back after it was kept, and a second one right after it,
// is seen by the next read and page, which answer as a fresh listing; and no listing made
// while something was fresh is kept (on a file system with coarse times, a second change
// within the first one's clock tick may leave the status as it was). Each case has a project
// of its own, so that one wait lets them all be kept. All of it twice: with the folders
// watched, where the kept listing is vouched for by the absence of events, and without, where
// the statuses alone vouch for it.
TEST_F(ChapterListing, AKeptListingSeesEveryChangeMadeBehindTheProjectsBack) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    // The change of each round, on the project's root.
    std::function<void(const std::string& root, int round)> change;
  };
  auto file = [](const std::string& root, const std::string& relative) { return (fs::path(root) / relative).string(); };
  auto read_at = [&](const std::string& root, const std::string& relative) {
    return test::read_text(fs::path(file(root, relative)));
  };
  // Rewrites `from` as `to` (of the same size) in the file at `to_path`, its modification time
  // put back to that of `relative`.
  auto same_size = [&](const std::string& root, const std::string& relative, const std::string& to_path,
                       const std::string& from, const std::string& to) {
    struct stat st {};
    ASSERT_EQ(::stat(file(root, relative).c_str(), &st), 0);
    std::string text = read_at(root, relative);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << relative << ": " << from;
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test::write_text(file(root, to_path), text);
    test::set_mtime(file(root, to_path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const char* const titles[] = {"# Alpha", "# Alpho", "# Alphu"};
  const char* const bodies[] = {"Text.", "Four.", "Five."};
  const char* const names[] = {"Bravo", "Brava", "Bravi"};
  const char* const times[] = {"1111111111111", "1222222222222", "1333333333333"};
  const Case cases[] = {
      {"a title rewritten in place", [&](const std::string& r, int i) {
         same_size(r, "chapters/V/a.md", "chapters/V/a.md", titles[i], titles[i + 1]);
       }},
      {"a body rewritten in place", [&](const std::string& r, int i) {
         same_size(r, "chapters/c.md", "chapters/c.md", bodies[i], bodies[i + 1]);
       }},
      {"a chapter replaced by a rename, of the same size and time", [&](const std::string& r, int i) {
         same_size(r, "chapters/V/b.md", "chapters/V/.b.md", names[i], names[i + 1]);
         fs::rename(file(r, "chapters/V/.b.md"), file(r, "chapters/V/b.md"));
       }},
      {"the times file rewritten in place", [&](const std::string& r, int i) {
         same_size(r, "chapters/.documents.json", "chapters/.documents.json", times[i], times[i + 1]);
       }},
      {"the manifest rewritten in place", [&](const std::string& r, int) {
         const std::string text = read_at(r, "chapters/.chapters.yaml");
         std::string swapped = text;
         const size_t a = swapped.find("\"a.md\""), b = swapped.find("\"b.md\"");
         ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << text;
         swapped[a + 1] = 'b';
         swapped[b + 1] = 'a';
         same_size(r, "chapters/.chapters.yaml", "chapters/.chapters.yaml", text, swapped);
       }},
      {"a chapter added to a volume", [&](const std::string& r, int i) {
         test::write_text(file(r, "chapters/V/new" + std::to_string(i) + ".md"),
                          "---\nid: n" + std::to_string(i) + "\n---\n# New\n\nText.\n");
       }},
      {"a chapter removed", [&](const std::string& r, int i) {
         fs::remove(file(r, i == 0 ? "chapters/V/b.md" : "chapters/d.md"));
       }},
      {"the times file removed and put back", [&](const std::string& r, int i) {
         static std::string kept_text;
         if (i == 0) {
           kept_text = read_at(r, "chapters/.documents.json");
           fs::remove(file(r, "chapters/.documents.json"));
         } else {
           test::write_text(file(r, "chapters/.documents.json"), kept_text);
         }
       }},
  };
  auto make_book = [&](const std::string& name) {
    const std::string root = (fs::path(this->root()) / name).string();
    auto chapter_at = [&](const std::string& relative, const std::string& id, const std::string& title) {
      fs::create_directories(fs::path(file(root, relative)).parent_path());
      test::write_text(file(root, relative), "---\nid: " + id + "\n---\n# " + title + "\n\nText.\n");
    };
    chapter_at("chapters/V/a.md", "a", "Alpha");
    chapter_at("chapters/V/b.md", "b", "Bravo");
    chapter_at("chapters/c.md", "c", "Charlie");
    chapter_at("chapters/d.md", "d", "Delta");
    test::write_text(file(root, "chapters/.chapters.yaml"),
                     R"({"items":[{"file":"d.md"},{"volume":"V","items":[{"file":"b.md"},{"file":"a.md"}]},{"file":"c.md"}]})");
    // Stored times for a and b, which the listing shows while their body hashes match.
    document_times::TimesMap map;
    for (const std::string relative : {"chapters/V/a.md", "chapters/V/b.md"}) {
      auto document = document::read_document(root, relative, "chapters");
      ASSERT_TRUE(document && *document) << relative;
      const std::string id = *(*document)->parsed.frontmatter.get("id")->as_string();
      map.emplace(id, document_times::Entry{1, 1111111111111, (*document)->facts.body_hash});
    }
    test::write_text(file(root, "chapters/.documents.json"), *document_times::serialize(map));
    read_of(name);  // a manifest not in its written form is rewritten now, before the wait
  };
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "by status");
    folder_watch::set_enabled_for_tests(watched);
    const std::string mode = watched ? "watched" : "status";
    for (size_t batch = 0; batch < std::size(cases); batch += 4) {
      const size_t end = std::min(std::size(cases), batch + 4);
      for (size_t k = batch; k < end; ++k) make_book(mode + std::to_string(k));
      // Only what changed long enough before a listing is kept.
      ::usleep(3'000'000);
      for (size_t k = batch; k < end; ++k) {
        const std::string name = mode + std::to_string(k);
        const std::string kept = read_of(name);
        ASSERT_NE(kept.find(R"("id":"a","path":"chapters/V/a.md","title":"Alpha","contentHash")"), std::string::npos) << kept;
        ASSERT_NE(kept.find(R"("updatedAt":1111111111111)"), std::string::npos) << kept;
        EXPECT_EQ(read_of(name), kept);  // by the statuses, the folders then watched
        chapter_organization::wait_for_watches_for_tests();
        const uint64_t answers = chapter_organization::kept_listing_answers();
        const uint64_t by_watch = chapter_organization::kept_listing_watched_answers();
        EXPECT_EQ(read_of(name), kept);
        EXPECT_EQ(chapter_organization::kept_listing_answers(), answers + 1) << cases[k].name;
        EXPECT_EQ(chapter_organization::kept_listing_watched_answers(), by_watch + (watched ? 1 : 0)) << cases[k].name;
      }
      for (size_t k = batch; k < end; ++k) {
        const std::string name = mode + std::to_string(k);
        std::string before_read = read_of(name), before_page = page_of(name);
        for (int round = 0; round < 2; ++round) {
          const uint64_t answers = chapter_organization::kept_listing_answers();
          cases[k].change((fs::path(root()) / name).string(), round);
          // The read first for some cases and the page first for the others: either meets the
          // kept listing first.
          std::string after_read, after_page;
          if ((k + static_cast<size_t>(round)) % 2 == 0) {
            after_read = read_of(name);
            after_page = page_of(name);
          } else {
            after_page = page_of(name);
            after_read = read_of(name);
          }
          EXPECT_NE(after_read, before_read) << cases[k].name << " " << round;
          EXPECT_NE(after_page, before_page) << cases[k].name << " " << round;
          // What changed is fresh, so no listing made of it since was kept (a second change
          // within its clock tick could leave the status it had).
          EXPECT_EQ(chapter_organization::kept_listing_answers(), answers) << cases[k].name << " " << round;
          document::forget_kept_listing_facts();
          EXPECT_EQ(after_read, read_of(name)) << cases[k].name << " " << round;
          document::forget_kept_listing_facts();
          EXPECT_EQ(after_page, page_of(name)) << cases[k].name << " " << round;
          before_read = std::move(after_read);
          before_page = std::move(after_page);
        }
      }
    }
  }
  folder_watch::set_enabled_for_tests(true);
}

// What a watched listing could miss, each on a project of its own: a change made through a
// name in a folder no watch is on, folders replaced whole (their names alike, the files' times put back),
// an edit right after the listing was kept, and one made while the listing was being made.
// Each time the next read and page answer as a fresh listing does.
TEST_F(ChapterListing, AWatchedListingSeesChangesMadeAroundItsWatches) {
  namespace fs = std::filesystem;
  folder_watch::set_enabled_for_tests(true);
  auto file = [](const std::string& root, const std::string& relative) { return (fs::path(root) / relative).string(); };
  // `from` written as `to` (of the same size) into the file at `path`, its modification time
  // put back.
  auto rewrite = [](const std::string& path, const std::string& from, const std::string& to) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::string text = test::read_text(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << path << ": " << from;
    ASSERT_EQ(from.size(), to.size());
    text.replace(at, from.size(), to);
    test::write_text(path, text);
    test::set_mtime(path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  // The folder at `from` copied to `to` with every time put back, `a.md` of volume V retitled.
  auto copy_retitled = [&](const std::string& from, const std::string& to, const std::string& volume_a) {
    fs::copy(from, to, fs::copy_options::recursive);
    rewrite(volume_a, "# Alpha", "# Alpho");
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      test::set_mtime((fs::path(to) / fs::relative(entry.path(), from)).string(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> change;
    bool while_made = false;  // the change made while the first listing after the wait is made
  };
  const Case cases[] = {
      {"a title edited in place right after the listing was kept, its time put back",
       [&](const std::string& r) { rewrite(file(r, "chapters/V/a.md"), "# Alpha", "# Alpho"); }},
      // A project file with a second link is refused: the listing fails from then on.
      {"a second link made to a chapter outside the project, and the chapter written through it",
       [&](const std::string& r) {
         fs::create_hard_link(file(r, "chapters/c.md"), r + "-link.md");
         rewrite(r + "-link.md", "# Charlie", "# Charlio");
       }},
      {"a volume folder removed and made again, its files' times put back",
       [&](const std::string& r) {
         const std::string volume = file(r, "chapters/V");
         copy_retitled(volume, file(r, "V-copy"), file(r, "V-copy/a.md"));
         fs::remove_all(volume);
         fs::create_directory(volume);
         for (const char* name : {"a.md", "b.md"}) {
           fs::copy_file(file(r, std::string("V-copy/") + name), file(volume, name));
           struct stat st {};
           ASSERT_EQ(::stat(file(r, std::string("V-copy/") + name).c_str(), &st), 0);
           test::set_mtime(file(volume, name), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
         }
       }},
      {"the whole chapters folder swapped for a copy by renames",
       [&](const std::string& r) {
         copy_retitled(file(r, "chapters"), file(r, "chapters-new"), file(r, "chapters-new/V/a.md"));
         fs::rename(file(r, "chapters"), file(r, "chapters-old"));
         fs::rename(file(r, "chapters-new"), file(r, "chapters"));
       }},
      {"the project folder swapped for a copy by renames",
       [&](const std::string& r) {
         copy_retitled(r, r + "-new", r + "-new/chapters/V/a.md");
         fs::rename(r, r + "-old");
         fs::rename(r + "-new", r);
       }},
      {"a title edited in place while the listing is made",
       [&](const std::string& r) { rewrite(file(r, "chapters/c.md"), "# Charlie", "# Charlio"); }, true},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string root = file(this->root(), "case" + std::to_string(k));
    for (const auto& [relative, id, title] : {std::tuple{"chapters/V/a.md", "a", "Alpha"}, {"chapters/V/b.md", "b", "Bravo"},
                                              {"chapters/c.md", "c", "Charlie"}}) {
      fs::create_directories(fs::path(file(root, relative)).parent_path());
      test::write_text(file(root, relative), "---\nid: " + std::string(id) + "\n---\n# " + title + "\n\nText.\n");
    }
    read_of("case" + std::to_string(k));
  }
  ::usleep(3'000'000);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::string name = "case" + std::to_string(k), root = file(this->root(), name);
    std::string before_read;
    if (c.while_made) {
      document::forget_kept_listing_facts();  // the walk reads every file again
      chapter_organization::set_after_walk_for_tests([&] { c.change(root); });
      before_read = read_of(name);
      chapter_organization::set_after_walk_for_tests(nullptr);
      EXPECT_EQ(before_read.find("Charlio"), std::string::npos) << c.name;
    } else {
      before_read = read_of(name);
      EXPECT_EQ(read_of(name), before_read) << c.name;  // by the statuses, the folders then watched
      chapter_organization::wait_for_watches_for_tests();
      const uint64_t answers = chapter_organization::kept_listing_answers();
      const uint64_t by_watch = chapter_organization::kept_listing_watched_answers();
      EXPECT_EQ(read_of(name), before_read) << c.name;
      EXPECT_EQ(chapter_organization::kept_listing_answers(), answers + 1) << c.name;
      EXPECT_EQ(chapter_organization::kept_listing_watched_answers(), by_watch + 1) << c.name;
      c.change(root);
    }
    const std::string after_page = page_of(name), after_read = read_of(name);
    EXPECT_NE(after_read, before_read) << c.name;
    document::forget_kept_listing_facts();
    EXPECT_EQ(after_read, read_of(name)) << c.name;
    document::forget_kept_listing_facts();
    EXPECT_EQ(after_page, page_of(name)) << c.name;
  }
}

// A queue overflow, and a forked child, which shares its parent's watch queue: neither may let
// the watches vouch for a listing, the statuses decide and the folders are watched afresh. The
// child's reads take no event from its parent: a change the child makes is seen by both.
TEST_F(ChapterListing, AfterAnOverflowOrAForkTheStatusesDecideAndTheFoldersAreWatchedAfresh) {
  folder_watch::set_enabled_for_tests(true);
  chapter("chapters/V/a.md", "a", "Alpha");
  chapter("chapters/b.md", "b", "Bravo");
  const std::string page = test::nested("chapterOrganization", "page", R"({"locale":"en","limit":3})");
  source(page);
  ::usleep(3'000'000);
  // How the next page was vouched for: 'w' by the watches, 's' by the statuses, '-' made anew.
  auto next_page = [&](std::string* text = nullptr) {
    const uint64_t answers = chapter_organization::kept_listing_answers();
    const uint64_t by_watch = chapter_organization::kept_listing_watched_answers();
    const std::string reply = source(page).dump();
    if (text) *text = reply;
    if (chapter_organization::kept_listing_answers() == answers) return '-';
    return chapter_organization::kept_listing_watched_answers() == by_watch ? 's' : 'w';
  };
  std::string kept;
  EXPECT_EQ(next_page(&kept), '-');  // made now, of settled files, and kept
  EXPECT_EQ(next_page(), 's');       // the folders then watched
  chapter_organization::wait_for_watches_for_tests();
  EXPECT_EQ(next_page(), 'w');
  folder_watch::force_overflow_for_tests();
  EXPECT_EQ(next_page(), 's');
  chapter_organization::wait_for_watches_for_tests();
  EXPECT_EQ(next_page(), 'w');

  std::string seen;
  {
    test::ChildProcess child([&](test::ChildProcess& self) {
      std::string text;
      self.send(next_page(&text));
      self.send(text == kept ? '=' : '!');
      chapter_organization::wait_for_watches_for_tests();
      self.send(next_page());
      put("chapters/b.md", "---\nid: b\n---\n# Bravi\n\nText.\n");
      self.send(next_page(&text));
      self.send(text.find("Bravi") != std::string::npos ? '=' : '!');
    });
    for (const char expected : {'s', '=', 'w', '-', '='}) EXPECT_EQ(child.receive(), expected);
  }
  EXPECT_EQ(next_page(&seen), '-');
  EXPECT_NE(seen.find("Bravi"), std::string::npos) << seen;
}

TEST_F(ChapterListing, Failures) {
  struct Case {
    std::string relative;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"chapters/n.md", "---\nid: 7\n---\n# N\n", "chapter_catalog_missing_id"},
      {"chapters/m.md", "# No front matter\n", "chapter_catalog_missing_id"},
      {"chapters/W/dup.md", "---\nid: c-1\n---\n# D\n", "chapter_catalog_duplicate_id"},
  };
  chapter("chapters/V/one.md", "c-1", "One");
  for (const Case& c : cases) {
    put(c.relative, c.text);
    EXPECT_EQ(code_of(test::nested("chapterOrganization", "read", R"({"locale":"en"})")), c.code) << c.relative;
    std::filesystem::remove(std::filesystem::path(root()) / c.relative);
  }
  EXPECT_EQ(code_of(test::nested("chapterOrganization", "read", R"({"locale":""})")), "local_data_locale_invalid");
}

}  // namespace
}  // namespace data
