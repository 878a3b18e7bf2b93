// The document content record: title and fields from the reader, the trimmed body, and
// HTML, plain text and word count derived from the untrimmed body.
#include "formats/document_content.h"

#include <gtest/gtest.h>

#include "formats/document_file.h"
#include "formats/markdown.h"

namespace data::markdown {
namespace {

TEST(DocumentContent, AllFormsOfOneDocument) {
  auto content = parse_document_with_text(
      "---\nstatus: draft\n---\n# Chapter One\n\n  Tom &amp; *Jerry* said \\&copy;\nthen left.\n\n- [x] done\n\n");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->title, "Chapter One");
  EXPECT_EQ(content->markdown, "Tom &amp; *Jerry* said \\&copy;\nthen left.\n\n- [x] done");
  EXPECT_EQ(content->html,
            "<p>Tom &amp; <em>Jerry</em> said &amp;copy;<br>then left.</p>\n"
            "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n</ul>\n");
  // The space after the checkbox starts the item's text line; only trailing spaces go.
  EXPECT_EQ(content->plain_text, "Tom & Jerry said &copy;\nthen left.\n\n done");
  EXPECT_EQ(content->word_count, 7u);
  ASSERT_TRUE(content->fields.is_object());
  const json::Value* status = content->fields.get("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, json::Value("draft"));
  // The reply form keeps the members in order.
  json::Value v = content->to_value();
  std::vector<std::string> keys;
  for (const auto& m : *v.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "markdown", "html", "plainText", "fields", "wordCount"}));
  EXPECT_EQ(*v.get("wordCount"), json::Value(7u));
}

TEST(DocumentContent, WithoutHeadingOrBody) {
  auto untitled = parse_document_with_text("Just *text* here.\n");
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ(untitled->title, "Untitled");
  EXPECT_EQ(untitled->html, "<p>Just <em>text</em> here.</p>\n");
  EXPECT_EQ(untitled->plain_text, "Just text here.");
  EXPECT_EQ(untitled->word_count, 3u);

  auto empty = parse_document_with_text("# Only a title\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->title, "Only a title");
  EXPECT_EQ(empty->markdown, "");
  EXPECT_EQ(empty->html, "");
  EXPECT_EQ(empty->plain_text, "");
  EXPECT_EQ(empty->word_count, 0u);
}

TEST(DocumentContent, HtmlComesFromTheUntrimmedBody) {
  // Four leading spaces make an indented code block in the body as it stands; trimming
  // first would have made it a paragraph.
  auto content = parse_document_with_text("# T\n    code line\n");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->markdown, "code line");
  EXPECT_EQ(content->html, "<pre><code>code line\n</code></pre>\n");
}

TEST(DocumentContent, KnownRenderingIsTakenOnlyForTheSameHtml) {
  const std::string text = "# T\n\nOne two three.\n";
  auto fresh = parse_document_with_text(text);
  ASSERT_TRUE(fresh.has_value());

  // The writer's rendering of its body, matching the file's HTML: taken as it stands, so a
  // marked plain text shows that the conversion was not run again.
  auto rendered = render_text("One two three.");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->html, fresh->html);
  EXPECT_EQ(rendered->plain_text, fresh->plain_text);
  EXPECT_EQ(rendered->word_count, fresh->word_count);
  RenderedText marked = *rendered;
  marked.plain_text = "taken";
  marked.word_count = 99;
  auto reused = parse_document_with_text(text, &marked);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->plain_text, "taken");
  EXPECT_EQ(reused->word_count, 99u);

  // A rendering of other HTML (the file changed after the writer rendered it) is ignored.
  RenderedText stale{"<p>One two.</p>\n", "One two.", 2};
  auto converted = parse_document_with_text(text, &stale);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->to_value(), fresh->to_value());
}

TEST(DocumentContent, KnownRenderingOfTheSameBodyIsTakenWhole) {
  const std::string text = "---\nid: x\n---\n# T\n\nOne *two* three.\r\n\n| a |\n|---|\n| b |\n";
  auto fresh = parse_document_with_text(text);
  ASSERT_TRUE(fresh.has_value());
  std::string body = [&] {
    auto parsed = parse_document(text);
    return parsed ? parsed->body : std::string();
  }();
  auto rendered = render_text(body);
  ASSERT_TRUE(rendered.has_value());
  ASSERT_EQ(rendered->body, std::optional<std::string>(body));

  // The same body: nothing is rendered again, so marked forms come back as they are.
  RenderedText marked = *rendered;
  marked.html = "marked html";
  marked.plain_text = "marked text";
  marked.word_count = 77;
  auto reused = parse_document_with_text(text, &marked);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->html, "marked html");
  EXPECT_EQ(reused->plain_text, "marked text");
  EXPECT_EQ(reused->word_count, 77u);
  EXPECT_EQ(reused->markdown, fresh->markdown);

  // A body that differs by one character is rendered and converted from the file.
  RenderedText other = marked;
  other.body = body + " ";
  auto converted = parse_document_with_text(text, &other);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->to_value(), fresh->to_value());
}

TEST(DocumentContent, AFinalLineEndingIsTakenAsNeutralOnlyWhereItRendersAlike) {
  // Each body bare, with one line ending and with two: wherever the renderer says one more
  // line ending cannot matter, it must not.
  const char* bodies[] = {
      "Plain", "Two\nlines", "# Heading", "Setext\n===", "- a\n- b", "- a\n  - nested", "1. x\n2. y",
      "> quote", "> - in quote", "- [ ] task", "| a |\n|---|\n| b |", "| a |\n|---|\n| b", "---",
      "hard break  ", "back\\", "[r]: /url", "[r]: /url\n'open title", "text *em*", "```\nopen fence",
      "```\nclosed\n```", "~~~\nopen tilde", "    indented code", "<div>\nopen html", "<!-- open comment",
      "<pre>\nopen pre", "> ```\n> fence in quote", "- ```\n  fence in item", "- <div>\n  html in item",
      "para\n\n    code after", "crlf\r", "crlf\r\nline", ""};
  for (std::string base : bodies) {
    for (std::string body : {base, base + "\n", base + "\n\n"}) {
      auto noted = render_html_noting_ending(body);
      auto longer = render_html(body + "\n");
      ASSERT_TRUE(noted.has_value() && longer.has_value());
      if (!noted->final_line_ending_matters) {
        EXPECT_EQ(*longer, noted->html) << "body: " << body;
      }
    }
  }
  // The blocks that take a final line ending in are noted as such.
  for (std::string_view body : {"```\nopen fence\n", "    indented", "<div>\nopen html", "- ```\n  x\n"}) {
    auto noted = render_html_noting_ending(body);
    ASSERT_TRUE(noted.has_value());
    EXPECT_TRUE(noted->final_line_ending_matters) << body;
  }
}

TEST(DocumentContent, ErrorsPassThrough) {
  EXPECT_EQ(parse_document_with_text("---\nstatus: [\n---\n# T\n").error().error_code, "document_frontmatter_invalid");
  std::string deep = "# T\n\n";
  for (int i = 0; i < 1100; ++i) deep += "<div>";
  EXPECT_EQ(parse_document_with_text(deep).error().error_code, "document_nesting_too_deep");
}

}  // namespace
}  // namespace data::markdown
