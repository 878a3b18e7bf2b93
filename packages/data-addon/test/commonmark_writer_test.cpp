// The CommonMark writer and format_markdown: the formatted text must parse back to the same
// document (same HTML) and be stable under a second formatting; the table below holds the
// constructs whose escaping or layout is easy to get wrong.
#include "formats/commonmark_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/markdown.h"

namespace data {
namespace {

std::string format(std::string_view text) {
  auto r = markdown_format::format_markdown(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

// The HTML of a text; the comment that keeps two adjacent lists apart is left out, and runs
// of spaces (which formatting collapses on purpose) count as one.
std::string html(std::string_view text) {
  std::string out = *markdown::render_html(text);
  for (size_t at; (at = out.find("<!-- end list -->\n")) != std::string::npos;) out.erase(at, 18);
  for (size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
  return out;
}

TEST(FormatMarkdown, NormalisesSpacingBulletsAndKeepsCode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello   world\t\tagain", "Hello world again\n"},
      {"`a   b`\n\n```\nx\t\ty   z\n```", "`a   b`\n\n```\nx\t\ty   z\n```\n"},
      {"* one\n* two", "- one\n- two\n"},
      {"a\nb", "a\nb\n"},
      {"a  \nb", "a\\\nb\n"},
      {"1) x\n2) y", "1) x\n2) y\n"},
      {"> quote\n> more", "> quote\n> more\n"},
      {"# Title #", "# Title\n"},
      {"- [x] done\n- [ ] todo", "- [x] done\n- [ ] todo\n"},
      {"~~gone~~ *em* **strong**", "~~gone~~ *em* **strong**\n"},
      {"<https://example.com/a>", "<https://example.com/a>\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.in), c.out) << c.in;
}

// Texts whose characters would start markup if written back unescaped.
TEST(FormatMarkdown, EscapedTextParsesBackToTheSameDocument) {
  const char* texts[] = {
      "\\*not em\\*",          "1\\. not a list",       "\\- not a list",        "\\# not a heading",
      "a\\_b\\_c and \\_x\\_", "\\[not\\](a link)",     "\\<b\\>not html",       "\\~~not struck~~",
      "a \\| b",               "&amp;copy; stays",      "Tom &amp; Jerry",       "&#32;indent",
      "text\n\\===",           "text\n\\---",           "\\> not quote",         "x\\!\\[y](z)",
      "`` a`b ``",             "` `` `",                "[a](<b c> \"t\\\"q\")", "[a](b(c)d)",
      "![alt *e*](u \"t\")",   "| a | b |\n|:-|-:|\n| 1 | 2 |", "- a\n\n- b",   "- a\n\n\n* b",
      "> - a\n>   b\n>\n> c",  "1. x\n   ```\n   code\n   ```\n2. y", "<div>\nhtml\n</div>\n\npara",
      "***\n\nafter",          "www.example.com and a@b.co", "2024\\. year", "C\\# and \\#tag",
      "line\\\nbreak",         "a\n\n    indented code",     "h1\n==\nh2\n--",     "+ plus\n+ list",
  };
  for (const char* t : texts) {
    std::string once = format(t);
    EXPECT_EQ(html(once), html(t)) << t << "\n---formatted---\n" << once;
    EXPECT_EQ(format(once), once) << t;
  }
}

// Documents stitched from fragments that stress the escaping and the container prefixes;
// single spaces only, so formatting must not change the HTML at all.
TEST(FormatMarkdown, GeneratedDocumentsKeepTheirHtml) {
  const char* lines[] = {"- item",  "* star",      "1. one",     "2) two",     "> quote",   "# head",   "text",
                         "a*b*c",   "_x_",         "`code`",     "[l](u)",     "![i](s)",   "<span>",   "&amp;",  "\\",        "\\*",      "---",        "===",       "+ plus",   "    ind",
                         "```",     "~~~",         "| a | b |",  "|-|-|",      "- [ ] t",   "  - nest", "www.x.org",
                         "a_b_c",   "**s**",       "~~d~~",      "1.5 n",      "#tag",      "<!-- c -->", "",
                         "x!",      "\\[y]",     "\\",       "<http://a.b>", "q@r.st", "  > q"};
  uint64_t state = 12345;
  auto next = [&](size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % n);
  };
  for (int doc = 0; doc < 2000; ++doc) {
    std::string text;
    size_t count = 1 + next(8);
    for (size_t i = 0; i < count; ++i) {
      text += lines[next(std::size(lines))];
      // A second fragment on the same line, unless it would add a run of spaces.
      const char* more = lines[next(std::size(lines))];
      if (next(3) == 0 && more[0] != ' ' && text.back() != ' ') text += std::string(" ") + more;
      if (next(9) == 0) text += "a  \nb";  // a hard line break
      text += "\n";
    }
    std::string once = format(text);
    EXPECT_EQ(html(once), html(text)) << text << "\n---formatted---\n" << once;
    EXPECT_EQ(format(once), once) << text;
  }
}

TEST(FormatMarkdownDocument, KeepsFrontMatterOnlyForMarkdown) {
  const std::string fm = "---\ntitle: \"A  B\"\n---\n";
  auto given = markdown_format::format_markdown_document(fm + "Some   text", true);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given->get("markdown")->as_string(), fm + "Some text\n");
  EXPECT_EQ(*given->get("html")->as_string(), "<p>Some text</p>\n");
  EXPECT_EQ(given->as_object()->begin()->key, "ok");

  auto converted = markdown_format::format_markdown_document("---\nnot: front\n---\nx", false);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted->get("markdown")->as_string(), "-----\n\n## not: front\n\nx\n");
}

TEST(FormatMarkdown, RefusesTextOverTheLimit) {
  std::string limit(markdown_format::kMaxFormatUtf16, 'a');
  EXPECT_TRUE(markdown_format::format_markdown(limit).has_value());
  limit += 'a';
  auto over = markdown_format::format_markdown(limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code, "document_text_too_large");
  // Within the limit but past the parse's memory budget: a node for every quote.
  auto quotes = markdown_format::format_markdown(std::string(1'000'000, '"'));
  ASSERT_FALSE(quotes.has_value());
  EXPECT_EQ(quotes.error().error_code, "document_text_too_large");
}

}  // namespace
}  // namespace data
