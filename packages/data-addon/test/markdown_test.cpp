// Markdown to HTML: the writer's own forms (line breaks, text, references), agreement with
// the library's renderer everywhere else, and the positions it must not trust.
#include "formats/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace data::markdown {
namespace {

std::string render(std::string_view text) {
  auto html = render_html(text);
  EXPECT_TRUE(html.has_value());
  return html ? *html : std::string();
}

// The library's own HTML for the same option set.
std::string library_html(const std::string& text) {
  cmark_gfm_core_extensions_ensure_registered();
  const MarkdownOptions& options = markdown_options();
  cmark_parser* parser = cmark_parser_new(options.cmark_options);
  for (const char* name : options.extensions)
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, options.cmark_options, cmark_parser_get_syntax_extensions(parser));
  std::string out = html;
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

TEST(MarkdownRender, Golden) {
  struct Case {
    const char* markdown;
    const char* html;
  } cases[] = {
      // Line breaks, soft and hard, are "<br>".
      {"a\nb", "<p>a<br>b</p>\n"},
      {"a  \nb", "<p>a<br>b</p>\n"},
      {"a\\\nb", "<p>a<br>b</p>\n"},
      // References typed in the source reach the HTML as typed; escaped ones do not.
      {"&copy; 2024", "<p>&copy; 2024</p>\n"},
      {"\\&copy;", "<p>&amp;copy;</p>\n"},
      {"Tom & Jerry", "<p>Tom &amp; Jerry</p>\n"},
      {"Tom &amp; Jerry", "<p>Tom &amp; Jerry</p>\n"},
      {"x &amp;amp; y", "<p>x &amp;amp; y</p>\n"},
      {"a \\&copy; b &amp; c &#8212; &nbsp;x &foo; AT&T", "<p>a &amp;copy; b &amp; c &#8212; &nbsp;x &foo; AT&amp;T</p>\n"},
      {"*a &amp; b* **&lt;c&gt;**", "<p><em>a &amp; b</em> <strong>&lt;c&gt;</strong></p>\n"},
      {"\\\\&amp;", "<p>\\&amp;</p>\n"},
      {"`&amp;` and ```x<y```", "<p><code>&amp;amp;</code> and <code>x&lt;y</code></p>\n"},
      // Quotes and angle brackets in text.
      {"it's \"q\" a < b > c", "<p>it&#39;s &quot;q&quot; a &lt; b &gt; c</p>\n"},
      // Raw HTML passes through, inline and as a block.
      {"<b>bold</b> x", "<p><b>bold</b> x</p>\n"},
      {"<div>\nblock &amp; <i>x</i>\n</div>", "<div>\nblock &amp; <i>x</i>\n</div>\n"},
      // Extensions.
      {"~~gone~~", "<p><del>gone</del></p>\n"},
      {"- [x] done\n- [ ] open", "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
                                 "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
      {"| a | b |\n|:-|-:|\n| c & d | e |",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
       "<tbody>\n<tr>\n<td align=\"left\">c &amp; d</td>\n<td align=\"right\">e</td>\n</tr>\n</tbody>\n</table>\n"},
      {"see www.example.com", "<p>see <a href=\"http://www.example.com\">www.example.com</a></p>\n"},
      // Nested lists with continuation lines: positions there are not trusted blindly.
      {"- item\n  cont &copy; \\& x\n  - inner &amp; more",
       "<ul>\n<li>item<br>cont &copy; &amp; x\n<ul>\n<li>inner &amp; more</li>\n</ul>\n</li>\n</ul>\n"},
      {"1. one\n2. two &amp;\n\n   para", "<ol>\n<li>\n<p>one</p>\n</li>\n<li>\n<p>two &amp;</p>\n<p>para</p>\n</li>\n</ol>\n"},
      // Image descriptions: plain text with the standard escaping, breaks as spaces.
      {"![a \"q\" & **b** `c<`\nd](i.png \"t&\")", "<p><img src=\"i.png\" alt=\"a &quot;q&quot; &amp; b c&lt; d\" title=\"t&amp;\" /></p>\n"},
      // Mentions are raw HTML.
      {"<span data-mention-section=\"characters\" data-mention-id=\"c1\" data-mention-label=\"\">Ann</span>",
       "<p><span data-mention-section=\"characters\" data-mention-id=\"c1\" data-mention-label=\"\">Ann</span></p>\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.markdown;
}

TEST(MarkdownRender, LinksAndRawHtmlAreNotFiltered) {
  // The host sanitises what it displays; the renderer keeps the document as written.
  EXPECT_EQ(render("[x](javascript:alert(1))"), "<p><a href=\"javascript:alert(1)\">x</a></p>\n");
  EXPECT_EQ(render("<script>alert(1)</script>"), "<script>alert(1)</script>\n");
  EXPECT_EQ(render("[l](<a b> \"t\") [m](u?a=1&b='2')"),
            "<p><a href=\"a%20b\" title=\"t\">l</a> <a href=\"u?a=1&amp;b=&#x27;2&#x27;\">m</a></p>\n");
}

TEST(MarkdownRender, AgreesWithTheLibraryWhereItWritesStandardHtml) {
  // No text with quotes, ampersands or line breaks: there the two writers differ on purpose.
  const char* documents[] = {
      "- a\n\n- b\n\n1. x\n\n3) y\n> q\n\n# H\n\n***\n\nSetext\n===\n",
      "```rust x\nplain <&> \"q\"\n```\n\n    indented\n\n`a<b` ~~s~~ www.ex.com x@y.org *e* **s**\n",
      "![im **g** `c<` <b>x</b>](i.png \"T\") [l](<a b> \"t\") <span>x</span> ![](e.png)\n\n[r]: /u\n\n[r]\n",
      "| a | b |\n|:--|--:|\n| c | d |\n| e |\n\nafter\n",
      "- [ ] t\n- [x] u\n  - nested\n    1. deep\n\n> - q\n>   > deep\n",
      "<div>\n\n*md in html*\n\n</div>\n\n<!-- c -->\n",
  };
  for (const char* d : documents) EXPECT_EQ(render(d), library_html(d)) << d;
}

TEST(MarkdownRender, OverlyWideTableLinesTurnTablesOff) {
  // The library parses a table row in time quadratic in its cells; a line of more than
  // 128 pipes makes the document parse without tables instead.
  auto row = [](int pipes) {
    std::string r;
    for (int i = 0; i < pipes; ++i) r += "|a";
    return r + "\n";
  };
  std::string table = "| h |\n|---|\n| c |\n\n";
  EXPECT_NE(render(table + row(128)).find("<table>"), std::string::npos);
  EXPECT_EQ(render(table + row(129)).find("<table>"), std::string::npos);
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "|a";
  EXPECT_EQ(render(wide + "\n" + row(100000).replace(0, 2, "|-")).find("<table>"), std::string::npos);
}

TEST(MarkdownRender, NoSourcePositionAttributes) {
  EXPECT_EQ(render("# h\n\n- a\n\npara").find("data-sourcepos"), std::string::npos);
}

TEST(MarkdownRender, DeepAndHostileInputStaysBounded) {
  std::string quotes;
  for (int i = 0; i < 20000; ++i) quotes += "> ";
  quotes += "x &amp;";
  std::string html = render(quotes);
  EXPECT_NE(html.find("<p>x &amp;</p>"), std::string::npos);
  std::string brackets(20000, '[');
  for (int i = 0; i < 2000; ++i) brackets += "*a &amp; ";
  EXPECT_FALSE(render(brackets).empty());
}

TEST(MarkdownRender, InputIsCappedAndTheParseBudgeted) {
  // The size cap: a blank line makes no nodes, so the text at the limit is cheap to parse.
  std::string blank(MAX_MARKDOWN_PARSE_BYTES, ' ');
  EXPECT_EQ(render(blank), "");
  blank.push_back(' ');
  auto over = render_html(blank);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code, "document_text_too_large");
  blank = std::string();

  // The library spends a node on every quote and every table cell: a megabyte of such text
  // would hold far more memory than its size explains, and is refused while parsing.
  std::string narrow_table = "|a|b|c|\n|-|-|-|\n";
  while (narrow_table.size() < 2'400'000) narrow_table += "|d|e|f|\n";
  for (const std::string& hostile : {std::string(1'000'000, '"'), std::string(1'000'000, '<'), narrow_table}) {
    auto r = render_html(hostile);
    ASSERT_FALSE(r.has_value()) << hostile.substr(0, 20);
    EXPECT_EQ(r.error().error_code, "document_text_too_large");
    EXPECT_FALSE(parse_markdown(hostile).has_value());
  }
  // Ordinary documents of that size, and small hostile ones, render as before.
  std::string prose;
  while (prose.size() < 2'400'000)
    prose += "\"Stay,\" she said. *Rain* fell on the [harbour](https://x.org) all night.\n\n- a list\n- of items\n\n";
  std::string table = "| Name | Age | City |\n|---|---|---|\n";
  while (table.size() < 2'400'000) table += "| Alice Smith | 34 | Paris |\n";
  EXPECT_TRUE(render_html(prose).has_value());
  EXPECT_TRUE(render_html(table).has_value());
  EXPECT_EQ(render(std::string(20'000, '"')), "<p>" + [] {
    std::string q;
    for (int i = 0; i < 20'000; ++i) q += "&quot;";
    return q;
  }() + "</p>\n");
}

// Texts rendered on several threads at once render as they do alone. The extensions' inline
// characters (strikethrough's "~", the autolinks' ":" and "w") sit in one table the library
// shares between parsers and clears at the end of each parse: a parse ending on one thread
// must not take them from a parse still reading inlines on another.
TEST(MarkdownRender, TextsRenderedOnSeveralThreadsAtOnceRenderAsAlone) {
  std::vector<std::string> texts;
  for (int k = 0; k < 8; ++k) {
    std::string text;
    for (int p = 0; p < 60; ++p)
      text += "Para " + std::to_string(k) + "." + std::to_string(p) + " with ~~struck " + std::to_string(p) +
              "~~ words, a link www.example" + std::to_string(k) + ".org and https://x.test/" + std::to_string(p) +
              " and ~one~ tilde.\n\n";
    if (k % 2 == 1) text += "| a | b |\n|---|---|\n| ~~c~~ | www.d.org |\n";
    texts.push_back(std::move(text));
  }
  std::vector<std::string> alone;
  for (const std::string& text : texts) alone.push_back(render(text));
  for (const std::string& html : alone) {
    ASSERT_NE(html.find("<del>struck 59</del>"), std::string::npos);
    ASSERT_NE(html.find("<a href=\"http://www.example"), std::string::npos);
  }
  constexpr int kThreads = 8, kTurns = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int turn = 0; turn < kTurns; ++turn) {
        const size_t k = static_cast<size_t>(t + turn) % texts.size();
        auto html = render_html(texts[k]);
        if (!html || *html != alone[k]) mismatches.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(MarkdownRender, TextWithoutUsablePositionIsFullyEscaped) {
  // The node's text has its references decoded, so every "&" in it is a real ampersand.
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, "&copy; <x> 'q'");
  std::string out;
  write_text_html(out, text, SourceLines("&amp;copy; <x> 'q'"));
  EXPECT_EQ(out, "&amp;copy; &lt;x&gt; &#39;q&#39;");
  cmark_node_free(text);
}

TEST(SourceLines, SlicesByLineAndColumn) {
  SourceLines lines("ab\ncd\n");
  EXPECT_EQ(lines.slice(1, 1, 1, 2), "ab");
  EXPECT_EQ(lines.slice(2, 2, 2, 2), "d");
  EXPECT_EQ(lines.slice(1, 2, 2, 1), "b\nc");
  EXPECT_FALSE(lines.slice(3, 1, 3, 1));  // the text ends with a line feed: two lines
  EXPECT_FALSE(lines.slice(0, 1, 1, 1));
  SourceLines multibyte("\xC3\xA9x");
  EXPECT_FALSE(multibyte.slice(1, 2, 1, 2));  // would start inside a character
  EXPECT_FALSE(SourceLines("").slice(1, 1, 1, 1));
}

}  // namespace
}  // namespace data::markdown
