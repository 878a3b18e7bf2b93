// HTML to plain text and to Markdown, the title split, and both conversions in a round
// trip with the Markdown renderer. Outputs are frozen as golden texts.
#include "formats/html_markdown.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "formats/markdown.h"

namespace data::html_markdown {
namespace {

std::string plain(std::string_view html) {
  auto text = html_to_plain_text(html);
  EXPECT_TRUE(text.has_value()) << html;
  return text ? *text : std::string("<error>");
}

std::string to_markdown(std::string_view html) {
  auto md = html_to_markdown(html);
  EXPECT_TRUE(md.has_value()) << html << " -> " << (md ? "" : md.error().error_code);
  return md ? *md : std::string("<error>");
}

std::string nested_divs(int levels, std::string_view inner) {
  std::string s = "<body>";
  for (int i = 0; i < levels; ++i) s += "<div>";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "</div>";
  return s;
}

TEST(PlainText, Golden) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"", ""},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"a<br>b", "a\nb"},
      {"<h1>T</h1>u", "T\n\nu"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\n\nc"},
      {"x&nbsp;y", "x y"},
      {"<p>x&nbsp;&nbsp;</p><p>z</p>", "x\n\nz"},
      {"<p>a</p><!--fable-wick:outline-node--><p>b</p>", "a\n\nb"},
      {"<script>s</script><style>t</style><noscript>n</noscript><template>p</template>ok", "ok"},
      {" \n\t ", ""},
      {"<ul><li>one</li><li>two <b>bold</b></li></ul>", "one\n\ntwo bold"},
      {"<div>a<div>b</div>c</div>", "a\nb\n\nc"},
      {"<p>a</p>\n  \n<p>b</p>", "a\n\n\nb"},  // a line of spaces between blocks survives the collapse
      {"<pre>x  \n  y</pre>", "x\n  y"},
      {"<head><title>T</title></head><body>b</body>", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain(c.html), c.text) << c.html;
}

TEST(PlainText, NestingLimitCountsTextNodes) {
  EXPECT_TRUE(html_to_plain_text(nested_divs(1022, "")).has_value());
  EXPECT_EQ(html_to_plain_text(nested_divs(1023, "")).error().error_code, "document_nesting_too_deep");
  EXPECT_EQ(html_to_plain_text(nested_divs(1022, "x")).error().error_code, "document_nesting_too_deep");
  EXPECT_EQ(plain(nested_divs(1021, "x")), "x");
}

TEST(HtmlToMarkdown, Golden) {
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      // Inline styles hug their text; white space moves outside the markers.
      {"<p>a<em> b </em>c</p>", "a *b* c"},
      {"<p><u>x</u> <mark>y</mark> <s>z</s> <del>w</del> <i>i</i></p>", "<u>x</u> <mark>y</mark> ~~z~~ ~~w~~ *i*"},
      {"<p><i></i>|<em>  </em>|</p>", "**|** |"},
      {"<p><strong> s </strong><b>b</b><b> </b></p>", "**s** **b**"},
      {"<p>a<br>b</p>", "a<br>b"},
      // Mentions.
      {"<p><span data-mention-section=\"\xC2\xA7\" data-mention-id=\"c1\" class=\"m\">Ann</span></p>",
       "<span data-mention-section=\"\xC2\xA7\" data-mention-id=\"c1\" data-mention-label=\"\">Ann</span>"},
      {"<span data-mention-section=\"s\" data-mention-id=\"i\" data-mention-label='L \"x\" &amp; &lt;'"
       " data-mention-color=\"#f00\"><b>B</b></span>",
       "<span data-mention-section=\"s\" data-mention-id=\"i\" data-mention-label=\"L &quot;x&quot; &amp; &lt;\""
       " data-mention-color=\"#f00\">**B**</span>"},
      {"<span data-mention-section=\"s\" data-mention-id=\"i\" data-mention-color=\"\">c</span>",
       "<span data-mention-section=\"s\" data-mention-id=\"i\" data-mention-label=\"\">c</span>"},
      {"<span data-mention-section=\"s\">no id</span>", "no id"},
      // Links: raw anchors only when the address or title holds a reference.
      {"<a href=\"https://x.org/?a=1&amp;amp;b=2\">t</a>", "<a href=\"https://x.org/?a=1&amp;amp;b=2\">t</a>"},
      {"<a href=\"https://x.org/p\" title=\"&amp;copy;\">u</a>",
       "<a href=\"https://x.org/p\" title=\"&amp;copy;\">u</a>"},
      {"<a href=\"https://x.org/&amp;#38;\" title=\"\">v</a>", "<a href=\"https://x.org/&amp;#38;\" title=\"\">v</a>"},
      {"<a href=\"https://ex.com/a_b\" title=\"T\">plain</a>", "[plain](https://ex.com/a_b \"T\")"},
      {"<a href=\"https://ex.com/a(b) c\">p</a>", "[p](https://ex.com/a\\(b\\)%20c)"},
      {"<a>none</a> <a href=\"\">empty</a>", "none empty"},
      // Ampersands: escaped in text, kept inside code and pre.
      {"<p>AT&amp;T <code>AT&amp;T</code></p><pre>AT&amp;T &lt;x&gt;</pre>", "AT&amp;T `AT&T`\n\n```\nAT&T <x>\n```"},
      {"<p>&amp;lt; shown</p>", "&amp;lt; shown"},
      // Text escapes.
      {"<p>*Note* 1. &gt; x</p>", "\\*Note\\* 1. > x"},
      {"<p>1. Start</p><p>- item</p><p>## Part</p><p>-item a &gt; b</p>",
       "1\\. Start\n\n\\- item\n\n\\## Part\n\n-item a > b"},
      {"<p>1.5 x</p><p>+ plus</p><p>=== eq</p><p>~ t</p><p>&gt; q</p><p>#hash</p><p>\xD9\xA3. arabic</p><p>1\xD9\xA3. mixed</p>",
       "1.5 x\n\n\\+ plus\n\n\\=== eq\n\n\\~ t\n\n\\> q\n\n#hash\n\n\xD9\xA3. arabic\n\n1\xD9\xA3\\. mixed"},
      {"<p>snake_case [x] `tick` back\\slash</p>", "snake\\_case \\[x\\] \\`tick\\` back\\\\slash"},
      {"<p>&lt;script&gt;alert(1)&lt;/script&gt; 3 &lt; 4</p>", "&lt;script>alert(1)&lt;/script> 3 < 4"},
      {"<p>a\n   b\t\tc</p>", "a b c"},
      // Blocks.
      {"<h1>Title</h1><h2>  Sub <em>t</em> </h2><p>x</p>", "# Title\n\n## Sub *t*\n\nx"},
      {"<blockquote><p>a</p><blockquote><p>b</p></blockquote></blockquote>", "> a\n> \n> > b"},
      {"<p>x</p><hr><p>y</p>", "x\n\n* * *\n\ny"},
      {"<pre><code class=\"language-rust\">fn main() {\n  a &amp;&amp; b\n}\n</code></pre>",
       "```rust\nfn main() {\n  a && b\n}\n```"},
      {"<pre><code>```\ninner\n```</code></pre>", "````\n```\ninner\n```\n````"},
      {"<p><code>a`b</code> <code> x </code></p>", "``a`b`` `  x  `"},
      {"<img src=\"i.png\" alt=\"a [b]\" title=\"t\">", "![a \\[b\\]](i.png \"t\")"},
      // Lists.
      {"<ul><li>a</li><li>b<ul><li>c<ol><li>d</li><li>e</li></ol></li></ul></li></ul><p>after</p>",
       "-   a\n-   b\n    -   c\n        1.  d\n        2.  e\n\nafter"},
      {"<ol start=\"9\"><li>nine</li><li><p>ten</p><p>more</p></li></ol>", "9.  nine\n10.  ten\n\n     more"},
      {"<ul>\n  <li>one</li>\n  <li>two</li>\n</ul>", "-   one\n-   two"},
      {"<ul><li><input type=\"checkbox\" disabled> open</li><li><input type=\"checkbox\" checked> done</li>"
       "<li>x <input type=\"checkbox\"></li></ul>",
       "-   [ ] open\n-   [x] done\n-   x"},
      // Tables.
      {"<table><tr><th>H1</th><th>H2</th></tr><tr><td>a &amp; b</td><td>x|y</td></tr><tr><td><em>e</em></td></tr>"
       "</table>",
       "| H1 | H2 |\n| --- | --- |\n| a &amp; b | x\\|y |\n| *e* |  |"},
      {"<table><tbody><tr><td>b</td></tr></tbody><thead><tr><th>h</th></tr></thead></table>",
       "| h |\n| --- |\n| b |"},
      {"<table><tr><td><ul><li>x</li></ul></td></tr></table>", "-   x"},
      // White space where nested blocks and wrappers meet: a space that opens a block's
      // content still counts as written before the blocks inside it.
      {"&gt; q<dd>\n<blockquote>  lead", "\\> q\n\n> lead"},
      {"<br><span data-mention-section='c' data-mention-id='1'><div> <section>&gt; q both  </section></div></span>",
       "<br><span data-mention-section=\"c\" data-mention-id=\"1\" data-mention-label=\"\">\n\n\\> q both\n\n</span>"},
      {"<div>a <div> <div>  b</div> </div> c</div><p> d <span> </span><div></div>e</p>", "a\n\nb\n\nc\n\nd\n\ne"},
      // Dropped content.
      {"<head><title>T</title><style>p{}</style></head><body><script>x()</script><noscript>n</noscript>"
       "<template>t</template>ok<!-- c --></body>",
       "ok"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_markdown(c.html), c.markdown) << c.html;
}

TEST(HtmlToMarkdown, ListItemsAreNumberedAndPlacedAmongTheirSiblings) {
  // Numbers count only li siblings from the list's start; a list item is followed by a
  // line break when an element comes after it; a nested list that ends its item joins the
  // item's text, one with content after it stands apart.
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"<ol start=\"-2\"><li>a</li><li>b</li><li>c</li></ol>", "-2.  a\n-1.  b\n0.  c"},
      {"<ol start=\"x\"><li>a</li><li>b</li></ol><ol start=\"7th\"><li>c</li></ol>", "1.  a\n2.  b\n\n7.  c"},
      {"<ol><li>a</li><!-- c --><p>not an item</p><li>b</li>\n<li>c</li><!-- end --> </ol>",
       "1.  a\n\nnot an item\n\n2.  b\n3.  c"},
      {"<ol><li>a<ul><li>x</li></ul></li><li>b<ul><li>y</li></ul>tail</li><li>c<ul><li>z</li></ul><!-- c --> </li></ol>",
       "1.  a\n    -   x\n2.  b\n\n    -   y\n\n    tail\n3.  c\n    -   z"},
      {"<ol><li>only</li></ol><ol start=\"3\"><li>x</li><li>y</li></ol>", "1.  only\n\n3.  x\n4.  y"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_markdown(c.html), c.markdown) << c.html;
}

TEST(HtmlToMarkdown, RoundTripThroughTheRenderer) {
  // Markdown -> HTML -> Markdown keeps the document's meaning in the stored forms.
  struct Case {
    const char* markdown;
    const char* html;
    const char* back;
  } cases[] = {
      {"&copy; 2024 Tom &amp; Jerry \\&copy; AT&T", "<p>&copy; 2024 Tom &amp; Jerry &amp;copy; AT&amp;T</p>\n",
       "\xC2\xA9 2024 Tom &amp; Jerry &amp;copy; AT&amp;T"},
      {"- a\n- b\n  - c\n    1. d\n- [x] done\n- [ ] open",
       "<ul>\n<li>a</li>\n<li>b\n<ul>\n<li>c\n<ol>\n<li>d</li>\n</ol>\n</li>\n</ul>\n</li>\n"
       "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n",
       "-   a\n-   b\n    -   c\n        1.  d\n-   [x] done\n-   [ ] open"},
      {"| a | b |\n|---|---|\n| c & d | e\\|f |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>c &amp; d</td>\n"
       "<td>e|f</td>\n</tr>\n</tbody>\n</table>\n",
       "| a | b |\n| --- | --- |\n| c &amp; d | e\\|f |"},
      {"see <span data-mention-section=\"characters\" data-mention-id=\"c1\" data-mention-label=\"Ann\">@Ann</span>"
       " and [link](https://x.org/a_b \"T\") <u>u</u> <mark>m</mark> ~~s~~ *e* **b**",
       "<p>see <span data-mention-section=\"characters\" data-mention-id=\"c1\" data-mention-label=\"Ann\">@Ann</span>"
       " and <a href=\"https://x.org/a_b\" title=\"T\">link</a> <u>u</u> <mark>m</mark> <del>s</del> <em>e</em>"
       " <strong>b</strong></p>\n",
       "see <span data-mention-section=\"characters\" data-mention-id=\"c1\" data-mention-label=\"Ann\">@Ann</span>"
       " and [link](https://x.org/a_b \"T\") <u>u</u> <mark>m</mark> ~~s~~ *e* **b**"},
      {"line one\nline two", "<p>line one<br>line two</p>\n", "line one<br>line two"},
      {"\\*not em\\* 1\\. x `code & <b>`", "<p>*not em* 1. x <code>code &amp; &lt;b&gt;</code></p>\n",
       "\\*not em\\* 1. x `code & <b>`"},
      {"> quote\n>\n> more", "<blockquote>\n<p>quote</p>\n<p>more</p>\n</blockquote>\n", "> quote\n> \n> more"},
  };
  for (const Case& c : cases) {
    auto html = markdown::render_html(c.markdown);
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(*html, c.html) << c.markdown;
    EXPECT_EQ(to_markdown(*html), c.back) << c.markdown;
  }
}

TEST(HtmlToMarkdown, SizeAndNestingLimits) {
  // Exactly the limit passes the size test: the refusal that follows is the nesting one,
  // which the parse gives as soon as it sees the deep prefix.
  std::string at_limit = nested_divs(1100, "");
  at_limit.resize(MAX_HTML_CONVERT_BYTES, ' ');
  EXPECT_EQ(html_to_markdown(at_limit).error().error_code, "document_nesting_too_deep");
  at_limit.push_back(' ');
  EXPECT_EQ(html_to_markdown(at_limit).error().error_code, "document_text_too_large");
  EXPECT_EQ(html_to_markdown(nested_divs(1023, "")).error().error_code, "document_nesting_too_deep");
  EXPECT_EQ(to_markdown(nested_divs(1021, "x")), "x");
  // Deep inline nesting at the limit converts without trouble.
  std::string spans = "<body>";
  for (int i = 0; i < 1021; ++i) spans += "<span>";
  EXPECT_EQ(to_markdown(spans + "x"), "x");
}

// The converter recurses once per level; at the nesting limit it must fit in a modest
// stack (a Node worker thread has 4 MiB; this allows 512 KiB).
TEST(HtmlToMarkdown, NestingAtTheLimitFitsASmallStack) {
  const char* units[] = {"<div>", "<em>", "<blockquote>", "<span>", "<b>", "<h2>",
                         "<span data-mention-section=\"a\" data-mention-id=\"b\">", "<a href=\"x&amp;amp;\">",
                         "<ul><li>", "<table><tr><td>"};
  std::vector<std::string> docs;
  for (const char* unit : units) {
    std::string d = "<body>";
    std::string_view u = unit;
    size_t per = u == "<ul><li>" ? 2 : u == "<table><tr><td>" ? 4 : 1;
    for (size_t depth = 3; depth + per <= 1024; depth += per) d += unit;
    docs.push_back(d + "x");
  }
  std::vector<int> ok(docs.size(), 0);
  std::function<void()> body = [&] {
    for (size_t i = 0; i < docs.size(); ++i) ok[i] = html_to_markdown(docs[i]).has_value() && html_to_plain_text(docs[i]).has_value();
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Unoptimised and sanitiser builds have much larger frames; the bound is for releases.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  pthread_attr_setstacksize(&attr, 512 * 1024);
#else
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
#endif
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  }, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(ok[i]) << units[i];
}

TEST(HtmlToMarkdown, CancellationEndsTheConversion) {
  auto flag = std::make_shared<cancel::CancellationFlag>();
  flag->cancel();
  cancel::ScopedCurrentCancellation scope(flag);
  EXPECT_EQ(html_to_markdown("<p>x</p>").error().error_code, "local_data_canceled");
  EXPECT_EQ(html_to_plain_text("<p>x</p>").error().error_code, "local_data_canceled");
}

TEST(ContentToMarkdown, EitherFormButNotBoth) {
  EXPECT_EQ(content_to_markdown(std::string("# md"), std::string("<p>h</p>")).error().error_code,
            "local_data_invalid_request");
  EXPECT_EQ(*content_to_markdown(std::string("# md *x*"), std::nullopt), "# md *x*");
  EXPECT_EQ(*content_to_markdown(std::nullopt, std::string("<p><em>h</em></p>")), "*h*");
  EXPECT_EQ(*content_to_markdown(std::nullopt, std::nullopt), "");
}

TEST(SplitH1Title, FirstHeadingBecomesTheTitle) {
  struct Case {
    const char* html;
    const char* title;
    const char* body;
  } cases[] = {
      {"  <p>no heading</p>\n", "Untitled", "<p>no heading</p>"},
      {"<H1 class=\"t\">The <em>Title</em>\n</H1 >\n<p>body</p><h1>Second</h1>", "The Title", "<p>body</p><h1>Second</h1>"},
      {"<p>pre</p><h1><img src=\"x.png\"></h1><p>post</p>", "Untitled", "<p>pre</p><p>post</p>"},
      {"<h1>a &amp; b</h1>", "a & b", ""},
      {"<h10>not</h10>", "Untitled", "<h10>not</h10>"},
  };
  for (const Case& c : cases) {
    auto split = split_h1_title(c.html, "Untitled");
    ASSERT_TRUE(split.has_value()) << c.html;
    EXPECT_EQ(split->first, c.title) << c.html;
    EXPECT_EQ(split->second, c.body) << c.html;
  }
  std::string deep = "<h1>";
  for (int i = 0; i < 1100; ++i) deep += "<span>";
  deep += "</h1>";
  EXPECT_EQ(split_h1_title(deep, "U").error().error_code, "document_nesting_too_deep");
}

TEST(EscapeHtmlAttribute, FourCharacters) {
  EXPECT_EQ(escape_html_attribute("a&b\"c<d>e'f"), "a&amp;b&quot;c&lt;d&gt;e'f");
  EXPECT_EQ(escape_html_attribute("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace data::html_markdown
