#include "formats/format_write.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "base/shared_names.h"
#include "test_json.h"
#include "formats/document_file.h"

namespace data::format_write {
namespace {

json::Value J(std::string_view text) { return test::parse_json(text); }

// render_document that must succeed with a text.
std::string rendered(std::string_view text, std::string_view id,
                     std::optional<std::string_view> title = std::nullopt,
                     const char* patch = nullptr) {
  json::Value p = patch ? J(patch) : json::Value();
  auto r = render_document(text, id, title, patch ? &p : nullptr);
  EXPECT_TRUE(r.has_value()) << text;
  if (!r) return "<error " + r.error().error_code + ">";
  EXPECT_TRUE(r->has_value()) << "nothing for: " << text;
  return r->value_or("<nothing>");
}

// render_document that must yield nothing (no error).
void expect_nothing(std::string_view text, std::string_view id,
                    std::optional<std::string_view> title = std::nullopt,
                    const char* patch = nullptr) {
  json::Value p = patch ? J(patch) : json::Value();
  auto r = render_document(text, id, title, patch ? &p : nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().error_code;
  EXPECT_FALSE(r->has_value()) << "got: " << **r;
}

TEST(Layout, SplitsAndJoinsExactly) {
  for (const char* text : {"---\na: 1\n---\nBody", "\xEF\xBB\xBF---  \r\na: 1\r\n---\r\n\r\nx",
                           "---\n---\n", "---\nid: a\n---"}) {
    auto layout = split_front_matter_layout(text);
    ASSERT_TRUE(layout.has_value()) << text;
    EXPECT_EQ(join_front_matter_layout(*layout), text);
  }
  auto crlf = split_front_matter_layout("---\r\na: 1\r\n---\r\nB");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->newline, "\r\n");
  ASSERT_EQ(crlf->lines.size(), 1u);
  EXPECT_EQ(crlf->lines[0], "a: 1\r\n");
  EXPECT_EQ(crlf->rest, "B");
  // Everything after the closing fence is the rest, fence-like lines and a last line without
  // its line end included.
  auto later_fence = split_front_matter_layout("---\na: 1\n---  \nx\n---\n\ny");
  ASSERT_TRUE(later_fence);
  ASSERT_EQ(later_fence->lines.size(), 1u);
  EXPECT_EQ(later_fence->closing_fence, "---  \n");
  EXPECT_EQ(later_fence->rest, "x\n---\n\ny");
  EXPECT_EQ(join_front_matter_layout(*later_fence), "---\na: 1\n---  \nx\n---\n\ny");
  for (const char* text : {"Body", "---", "---\n", "--- yaml\na: 1\n---\n", "---json\n{}\n---\n",
                           "---\na: 1\n", "----\n---\n"}) {
    EXPECT_FALSE(split_front_matter_layout(text).has_value()) << text;
  }
}

TEST(Layout, KeyLinesMatchBareAndQuotedKeysInColumnZero) {
  EXPECT_TRUE(key_line_matches("id: x\n", "id"));
  EXPECT_TRUE(key_line_matches("id \t: x\n", "id"));
  EXPECT_TRUE(key_line_matches("'id': x\n", "id"));
  EXPECT_TRUE(key_line_matches("\"id\": x\n", "id"));
  EXPECT_TRUE(key_line_matches("id:\n", "id"));
  EXPECT_FALSE(key_line_matches(" id: x\n", "id"));
  EXPECT_FALSE(key_line_matches("idx: x\n", "id"));
  EXPECT_FALSE(key_line_matches("'id\": x\n", "id"));
  EXPECT_TRUE(key_line_matches("a.b: x\n", "a.b"));
  EXPECT_FALSE(key_line_matches("axb: x\n", "a.b"));
}

struct IdCase {
  std::string text;
  std::string id;
  std::string expected;
};

TEST(RenderFrontMatter, SetsTheIdLineOnly) {
  const IdCase cases[] = {
      {"Body\n", "01ABC", "---\nid: 01ABC\n---\n\nBody\n"},
      {"Body\r\nMore", "01ABC", "---\r\nid: 01ABC\r\n---\r\n\r\nBody\r\nMore"},
      {"\xEF\xBB\xBF" "Body", "x", "\xEF\xBB\xBF---\nid: x\n---\n\nBody"},
      {"---\ntitle: x\nid: old\nsummary: y\n---\n", "new", "---\ntitle: x\nid: new\nsummary: y\n---\n"},
      {"---\ntitle: x\n---\nB", "new", "---\nid: new\ntitle: x\n---\nB"},
      {"---\r\ntitle: x\r\n---\r\nB", "new", "---\r\nid: new\r\ntitle: x\r\n---\r\nB"},
      {"---\nid:\n  nested: 1\n  more: 2\ntitle: t\n---\n", "n", "---\nid: n\ntitle: t\n---\n"},
      {"---\n'id': old # comment\n---\n", "n", "---\nid: n\n---\n"},
      {"Body", "123", "---\nid: '123'\n---\n\nBody"},
      {"Body", "true", "---\nid: 'true'\n---\n\nBody"},
      {"Body", "null", "---\nid: 'null'\n---\n\nBody"},
      {"Body", "", "---\nid: ''\n---\n\nBody"},
      {"Body", "a: b", "---\nid: 'a: b'\n---\n\nBody"},
      {"Body", "a #b", "---\nid: 'a #b'\n---\n\nBody"},
      {"Body", "#a", "---\nid: '#a'\n---\n\nBody"},
      {"Body", "O'Brien-1", "---\nid: O'Brien-1\n---\n\nBody"},
      {"Body", "'q: x", "---\nid: '''q: x'\n---\n\nBody"},
      // An empty text gets no trailing line end.
      {"", "a", "---\nid: a\n---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.id);
    auto got = render_front_matter(c.text, c.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
  // A line break in the id cannot read back.
  EXPECT_FALSE(render_front_matter("Body", "a\nb").has_value());
  // A "--- yaml" block has no layout; a new block in front would change the body.
  EXPECT_FALSE(render_front_matter("--- yaml\nid: a\n---\nB", "b").has_value());
}

TEST(RenderDocument, FieldPatches) {
  const std::string doc = "---\nid: d1\nstatus: draft\nsummary: |\n  line one\n  line two\n---\n# T\n\nText\n";
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"status":"draft"})"), doc);
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"status":null})"),
            "---\nid: d1\nsummary: |\n  line one\n  line two\n---\n# T\n\nText\n");
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"summary":null})"),
            "---\nid: d1\nstatus: draft\n---\n# T\n\nText\n");
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"size":120})"),
            "---\nid: d1\nstatus: draft\nsummary: |\n  line one\n  line two\nsize: 120\n---\n# T\n\nText\n");
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"summary":"it's"})"),
            "---\nid: d1\nstatus: draft\nsummary: 'it''s'\n---\n# T\n\nText\n");
  EXPECT_EQ(rendered(doc, "d1", std::nullopt, R"({"status":"active","size":-3,"gone":null})"),
            "---\nid: d1\nstatus: 'active'\nsummary: |\n  line one\n  line two\nsize: -3\n---\n# T\n\nText\n");
  EXPECT_EQ(rendered("---\r\nid: d1\r\n---\r\nB", "d1", std::nullopt, R"({"a":"x"})"),
            "---\r\nid: d1\r\na: 'x'\r\n---\r\nB");
  // Values that cannot be written.
  for (const char* patch : {R"({"pinX":0.5})", R"({"tags":["a"]})", R"({"flag":true})",
                            R"({"o":{}})", R"({"big":18446744073709551615})"}) {
    json::Value p = J(patch);
    auto r = render_document(doc, "d1", std::nullopt, &p);
    ASSERT_FALSE(r.has_value()) << patch;
    EXPECT_EQ(r.error().error_code, "document_fields_invalid");
    EXPECT_FALSE(r.error().message.has_value());
  }
  // A text holding a line break does not read back.
  expect_nothing(doc, "d1", std::nullopt, R"({"summary":"a\nb"})");
  // Keys that no line shows.
  expect_nothing("---\nid: d1\nbase: &b {status: draft}\n<<: *b\n---\nB", "d1", std::nullopt,
                 R"({"status":"active"})");
  expect_nothing("---\n{id: d1, status: draft}\n---\nB", "d1", std::nullopt, R"({"status":"x"})");
  // Blocks that are not ours to rewrite.
  expect_nothing("--- yaml\nid: d1\n---\nB", "d1", std::nullopt, R"({"status":"x"})");
  expect_nothing("---json\n{\"id\": \"d1\"}\n---\nB", "d1", std::nullopt, R"({"status":"x"})");
  // A patch on the id itself would lose the id.
  expect_nothing(doc, "d1", std::nullopt, R"({"id":"other"})");
}

TEST(RenderDocument, ReadingErrorsPassThrough) {
  auto r = render_document("---\na: [\n---\nB", "d1", std::nullopt, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code, "document_frontmatter_invalid");
}

TEST(RenderDocument, TitleHeading) {
  const std::string fm = "---\nid: d1\n---\n";
  EXPECT_EQ(rendered(fm + "# Old\n\nText", "d1", "New"), fm + "# New\n\nText");
  EXPECT_EQ(rendered(fm + "Text", "d1", "New"), fm + "# New\n\nText");
  EXPECT_EQ(rendered(fm + "# Old\r\n\r\nText\r\n# Second\r\n", "d1", "New"),
            fm + "# New\r\n\r\nText\r\n# Second\r\n");
  EXPECT_EQ(rendered("---\r\nid: d1\r\n---\r\nText", "d1", "New"),
            "---\r\nid: d1\r\n---\r\n# New\r\n\r\nText");
  expect_nothing(fm + "# Old\n\nText", "d1", "New\nLine");
  // The id is added first, then the title.
  EXPECT_EQ(rendered("# Old\n\nText\n", "n1", "New"), "---\nid: n1\n---\n\n# New\n\nText\n");
}

TEST(RenderDocument, NumberedChapterTitleChangeKeepsTheLayout) {
  const std::string doc =
      "---\nid: c2\nnumber: Chapter 2\n# kept comment\nstatus: 'draft'\n---\n# Chapter 2: Old\n\nText\n";
  // The heading carries the label; the parsed title does not. Both sides are compared
  // without it.
  EXPECT_EQ(rendered(doc, "c2", "Chapter 2: New"),
            "---\nid: c2\nnumber: Chapter 2\n# kept comment\nstatus: 'draft'\n---\n# Chapter 2: New\n\nText\n");
  // A title passed without the label is written as it is.
  EXPECT_EQ(rendered(doc, "c2", "New"),
            "---\nid: c2\nnumber: Chapter 2\n# kept comment\nstatus: 'draft'\n---\n# New\n\nText\n");
  // The label of another chapter is not stripped and the title reads back as written.
  EXPECT_EQ(rendered(doc, "c2", "Chapter 3: New"),
            "---\nid: c2\nnumber: Chapter 2\n# kept comment\nstatus: 'draft'\n---\n# Chapter 3: New\n\nText\n");
  // Together with a patch of the number itself.
  EXPECT_EQ(rendered(doc, "c2", "Chapter 5: New", R"({"number":"Chapter 5"})"),
            "---\nid: c2\nnumber: 'Chapter 5'\n# kept comment\nstatus: 'draft'\n---\n# Chapter 5: New\n\nText\n");
}

TEST(RenderDocument, NeverAddsATrailingLineEndTheFileDidNotHave) {
  // Text ending on the closing fence without a line end.
  EXPECT_EQ(rendered("---\nid: d1\n---", "d1", "New"), "---\nid: d1\n---\n# New");
  // Text ending on the closing fence with one: still exactly one.
  EXPECT_EQ(rendered("---\nid: d1\n---\n", "d1", "New"), "---\nid: d1\n---\n# New\n");
  EXPECT_EQ(rendered("---\r\nid: d1\r\n---\r\n", "d1", "New"), "---\r\nid: d1\r\n---\r\n# New\r\n");
  // A heading on the last line keeps the file's ending.
  EXPECT_EQ(rendered("---\nid: d1\n---\n# Old", "d1", "New"), "---\nid: d1\n---\n# New");
  EXPECT_EQ(rendered("Text", "n1"), "---\nid: n1\n---\n\nText");
  EXPECT_EQ(rendered("", "n1"), "---\nid: n1\n---");
  EXPECT_EQ(rendered("", "n1", "T"), "---\nid: n1\n---\n# T");
}

TEST(RenderDocument, UnchangedWriteIsByteIdentical) {
  const std::string docs[] = {
      "---\nid: d1\n---\n# Title\n\nText\n",
      "\xEF\xBB\xBF---\r\n# comment\r\nid: \"d1\"   # trailing\r\ntags: [a, b]\r\nstatus: draft\r\n"
      "summary: >\r\n  folded\r\n  text\r\n---\r\n#   Title  \r\n\r\n\r\nText\r\nno final newline",
      "---   \n'id': d1\nnumber: Chapter 7\nsize: 0x20\n---\n\n# Chapter 7: Storm\n## Sub\n",
      "---\nid: d1\nbase: &b {a: 1}\nmerged:\n  <<: *b\n---\nText only, no heading",
      "---\nid: d1\n---",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto parsed = markdown::parse_document(doc);
    ASSERT_TRUE(parsed.has_value());
    auto split = markdown::split_front_matter(doc);
    ASSERT_TRUE(split.has_value());
    // Write back the title as the heading shows it and every scalar field as read.
    auto heading = markdown::find_title_heading(split->body);
    std::optional<std::string> title;
    if (heading) title = heading->title;
    json::Object patch;
    for (const auto& e : *split->front_matter.as_mapping()) {
      if (const std::string* s = e.value.as_text()) patch.insert(e.key, json::Value(*s));
    }
    json::Value p(std::move(patch));
    auto r = render_document(doc, "d1", title, &p);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, doc);
  }
}

// A caller that asks for the rendering's reading of its text gets what the document reader
// makes of that text: title, untrimmed body and fields alike.
TEST(RenderDocument, ReadBackIsTheReadersOwnReading) {
  struct Case {
    const char* text;
    const char* title;  // nullptr: the heading is left alone
    const char* patch;
  };
  const Case cases[] = {
      {"---\nid: d1\nnumber: Chapter 1\n---\n# Chapter 1 Dawn\n\nBody.\n\n", "Chapter 2 Dawn",
       R"({"number": "Chapter 2"})"},
      {"\xEF\xBB\xBF---\r\nid: d1\r\ntags: [a, b]\r\n---\r\n# Old\r\n\r\n  Indented.\r\n", "New", nullptr},
      {"---\nstatus: draft\n---\nNo heading here.", "Titled", R"({"status": "active"})"},
      {"Plain body only.\n", nullptr, R"({"number": "Chapter 9"})"},
      {"---\nid: other\n---\n# T\nB", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    json::Value patch = c.patch ? J(c.patch) : json::Value();
    std::optional<std::string_view> title;
    if (c.title) title = c.title;
    markdown::ParsedDocument read_back;
    auto r = render_document(c.text, "d1", title, c.patch ? &patch : nullptr, &read_back);
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.text;
    auto expected = markdown::parse_document(**r);
    ASSERT_TRUE(expected.has_value()) << **r;
    EXPECT_EQ(read_back.title, expected->title) << c.text;
    EXPECT_EQ(read_back.body, expected->body) << c.text;
    EXPECT_EQ(read_back.fields.dump(), expected->fields.dump()) << c.text;
  }
}

TEST(Describe, TypedDescriptionOfValues) {
  auto fm = yaml::parse_front_matter_yaml(
      "a: [1, x]\nb: ~\nc: true\nd: 2001-12-14\ne: !!binary QUI=\nf: <<\ng: 0.5\n");
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ(describe_yaml_value(*fm), J(R"({"kind":"mapping","value":[
      ["a",{"kind":"sequence","value":[{"kind":"number","value":"1"},{"kind":"string","value":"x"}]}],
      ["b",{"kind":"null"}],
      ["c",{"kind":"boolean","value":true}],
      ["d",{"kind":"date","value":1008288000000}],
      ["e",{"kind":"binary","value":[65,66]}],
      ["f",{"kind":"string","value":"<<"}],
      ["g",{"kind":"number","value":"0.5"}]]})"));
}

}  // namespace
}  // namespace data::format_write
