/*
 * Checks how a document file is taken apart into front matter, title and body. split_front_matter
 * separates the fenced block from the rest, parse_document then takes the title from the heading,
 * and parse_document_fields goes on to give normalised fields and a trimmed body. The tests run
 * over tables of small texts that cover fences, line endings, headings and refusals. One test
 * reads many texts repeatedly, because a result must depend on its own text and not on what was
 * read before.
 */
#include "formats/document_file.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "base/shared_names.h"
#include "test_json.h"

namespace data::markdown {
namespace {

json::Value J(std::string_view text) { return test::parse_json(text); }

// front_matter holds the expected mapping as JSON, or "<error>" when the text must be refused;
// body is not looked at in that case.
struct SplitCase {
  std::string text;
  const char* front_matter;  // JSON form
  std::string body;
};

TEST(SplitFrontMatter, FencesFormatWordsAndBodies) {
  // A fence counts only at the very start, after at most one BOM. With two BOMs the first is
  // dropped and the second hides the fence, so everything else is body. "----" is not a fence
  // either, and "--- x" does not pass as a closing one. The body keeps its bytes, including CRLF
  // and a blank line straight after the fence.
  const SplitCase cases[] = {
      {"", "{}", ""},
      {"--", "{}", "--"},
      {"---", "{}", "---"},
      {"--- id: a", "{}", "--- id: a"},
      {"----\nx", "{}", "----\nx"},
      {"\xEF\xBB\xBF" "Body", "{}", "Body"},
      {"--- yaml\nid: a\n---\nBody", R"({"id":"a"})", "Body"},
      {"---yml\nid: a\n---\nBody", R"({"id":"a"})", "Body"},
      {"---json\n{\"id\": \"a\"}\n---\nBody", R"({"id":"a"})", "Body"},
      {"---\n---\nBody", "{}", "Body"},
      {"---\nid: a\n---  \r\nBody", R"({"id":"a"})", "Body"},
      {"---\nid: a\n--- x\nb: 1\n---\nBody", "<error>", ""},
      {"---\n# note\n  # other\n\n---\nBody", "{}", "Body"},
      {"---json\n# note\n---\nBody", "{}", "Body"},
      {"---\nid: a\n---", R"({"id":"a"})", ""},
      {"---\nid: a\n---\n\nBody\n", R"({"id":"a"})", "\nBody\n"},
      {"\xEF\xBB\xBF---\nid: a\n---\nBody", R"({"id":"a"})", "Body"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nid: a\n---\nBody", "{}",
       "\xEF\xBB\xBF---\nid: a\n---\nBody"},
      {"---\r\nid: a\r\ntags: [x]\r\n---\r\nBody\r\nmore\r\n", R"({"id":"a","tags":["x"]})",
       "Body\r\nmore\r\n"},
      {"---\nid: ~\n---\nB", R"({"id":null})", "B"},
      // Blanks after a plain opening fence: a tab reads like a space.
      {"--- \nid: a\n---\nBody", R"({"id":"a"})", "Body"},
      {"---\t\nid: a\n---\nBody", R"({"id":"a"})", "Body"},
      {"--- \t \r\nid: a\r\n---\r\nBody", R"({"id":"a"})", "Body"},
      {"---\tyaml\t\nid: a\n---\nBody", R"({"id":"a"})", "Body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = split_front_matter(c.text);
    // The error rows are settled first, because the lines below dereference the result.
    if (std::string_view(c.front_matter) == "<error>") {
      ASSERT_FALSE(split.has_value());
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error().error_code;
    EXPECT_EQ(yaml::to_json_value(split->front_matter), J(c.front_matter));
    EXPECT_EQ(split->body, c.body);
  }
}

TEST(SplitFrontMatter, RefusalsAreFrontMatterInvalid) {
  // In turn: an unknown format word, a known one in upper case, a block that is not closed, "..."
  // in place of the closing fence, extra text after the JSON value, and broken YAML.
  for (const char* text : {"--- toml\na = 1\n---\n", "--- YAML\nid: a\n---\n", "---\nid: a\n",
                           "---\nid: a\n...\n", "---json\n{\"id\": 1} 2\n---\n",
                           "---\na: [1\n---\n"}) {
    SCOPED_TRACE(text);
    auto split = split_front_matter(text);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().error_code, "document_frontmatter_invalid");
  }
  // Broken JSON carries a message with the error, while an unknown format word gives the code
  // alone.
  auto json_error = split_front_matter("---json\n{\"id\": }\n---\n");
  ASSERT_FALSE(json_error.has_value());
  EXPECT_TRUE(json_error.error().message.has_value());
  auto bad_word = split_front_matter("--- toml\n---\n");
  ASSERT_FALSE(bad_word.has_value());
  EXPECT_FALSE(bad_word.error().message.has_value());
}

TEST(SplitFrontMatter, CrlfReadsLikeLf) {
  // Only the front matter is compared here, since the split leaves CRLF in the body and the two
  // bodies differ.
  auto lf = split_front_matter("---\na: 1\nb:\n  - x\n---\n# T\n\nText");
  auto crlf = split_front_matter("---\r\na: 1\r\nb:\r\n  - x\r\n---\r\n# T\r\n\r\nText");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(lf->front_matter, crlf->front_matter);
  // After parse_document the bodies match too: the blank line behind the heading is dropped, and
  // "Text" has no line break of its own.
  auto a = parse_document("---\na: 1\n---\n# T\n\nText");
  auto b = parse_document("---\r\na: 1\r\n---\r\n# T\r\n\r\nText");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->title, b->title);
  EXPECT_EQ(a->body, b->body);
}

struct TitleCase {
  std::string text;
  std::string title;
  std::string body;
};

TEST(ParseDocument, TitleHeadingAndBody) {
  // The first line that starts with "#" and white space gives the title, and any text before it is
  // dropped. Without one the title is "Untitled" and the body stays whole. The number is cut from
  // the title only when a separator and more text follow: "Chapter 3: The Storm" gives "The
  // Storm", but "Chapter 30" and "Chapter 3:" are kept.
  const TitleCase cases[] = {
      {"# Title\n\nBody", "Title", "Body"},
      {"# Title\n\n  Body", "Title", "  Body"},
      {"# Title", "Title", ""},
      {"#   Title  \n\n\nBody", "Title", "Body"},
      {"##  Sub\n# Real\nText", "Real", "Text"},
      {"Intro\n# Real\nText", "Real", "Text"},
      {"#\nNext", "Next", ""},
      {"#Title", "Untitled", "#Title"},
      {" # Title", "Untitled", " # Title"},
      {"\n\nNo heading\n", "Untitled", "\n\nNo heading\n"},
      {"# A\n## B\ntext", "A", "## B\ntext"},
      {"# T\u3000\nBody", "T", "Body"},
      {"---\nnumber: Chapter 3\n---\n# Chapter 3: The Storm\nX", "The Storm", "X"},
      {"---\nnumber: Chapter 3\n---\n# Chapter 3\nX", "Chapter 3", "X"},
      {"---\nnumber: Chapter 3\n---\n# Chapter 30\nX", "Chapter 30", "X"},
      {"---\nnumber: 第3章\n---\n# 第3章\u3000嵐\nX", "嵐", "X"},
      {"---\nnumber: Chapter 3\n---\n# Chapter 3:  \nX", "Chapter 3:", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->title, c.title);
    EXPECT_EQ(doc->body, c.body);
  }
}

TEST(ParseDocument, FieldsVariantTrimsTheBody) {
  // Here white space goes from both ends of the body, whereas parse_document keeps the indent of "
  // Body".
  auto doc = parse_document_fields("---\nid: ' x '\n---\n# T\n\n  Body  \n\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->body, "Body");
  EXPECT_EQ(*doc->fields.get("id"), json::Value("x"));
  auto err = parse_document_fields("---\nid: [\n---\n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().error_code, "document_frontmatter_invalid");
}

// Front matter read again (kept from an earlier parse) gives what its own text gives, in any
// order of many texts, and a text that fails still fails after a text that parsed.
TEST(ParseDocument, FrontMatterReadAgainFollowsItsText) {
  // Puts the id, a missing id and an error into one string, so good and failing texts can be
  // compared in the same way.
  auto id_of = [](const std::string& text) -> std::string {
    auto doc = parse_document_fields(text);
    if (!doc) return "error " + doc.error().error_code;
    const json::Value* id = doc->fields.get("id");
    return id && id->as_string() ? *id->as_string() : "<none>";
  };
  // The texts differ only in the id, so a result taken from another text shows up as a wrong id.
  auto text_of = [](int n) { return "---\nid: d" + std::to_string(n) + "\ntags: [a, b]\n---\n# T\n\nBody\n"; };
  for (int round = 0; round < 3; ++round)
    for (int n : {1, 2, 1, 3, 2, 9000, 1})
      EXPECT_EQ(id_of(text_of(n)), "d" + std::to_string(n)) << n << " round " << round;
  // Reads 1,286 different texts, from 0 to 8995 in steps of 7.
  for (int n = 0; n < 9000; n += 7) ASSERT_EQ(id_of(text_of(n)), "d" + std::to_string(n)) << n;
  EXPECT_EQ(id_of("---\nid: [\n---\n# T\n"), "error document_frontmatter_invalid");
  EXPECT_EQ(id_of("---\nid: [\n---\n# T\n"), "error document_frontmatter_invalid");
  // Differs from the failing text above only by the quotes around the bracket and a blank, and
  // must parse although that text has just failed twice.
  EXPECT_EQ(id_of("---\nid: '[' \n---\n# T\n"), "[");
  // Neither loop used 5, so this text is new after all the others, and its tags must be complete.
  auto doc = parse_document_fields(text_of(5));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->fields.get("tags")->dump(), R"(["a","b"])");
}

TEST(JsonToYaml, KeepsKindsAndOrder) {
  auto v = json_to_yaml_value(J(R"({"b":1,"a":[true,null,"x",1.5]})"));
  EXPECT_EQ(yaml::to_json_value(v), J(R"({"b":1,"a":[true,null,"x",1.5]})"));
  ASSERT_NE(v.as_mapping(), nullptr);
  // "b" comes first in the source, so the mapping follows the source and is not sorted by key.
  EXPECT_EQ(v.as_mapping()->front().key, "b");
}

}  // namespace
}  // namespace data::markdown
