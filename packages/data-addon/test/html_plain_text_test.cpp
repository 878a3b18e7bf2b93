// The one-pass plain text against the plain text through the parsed tree: on a corpus of
// Markdown bodies rendered as saves render them, on hand-written HTML that the tree
// construction reshapes, and on random tag soup. Wherever the one pass answers, it must
// answer exactly what the tree gives; it must answer for ordinary saved bodies.
#include "formats/html_plain_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/text.h"

namespace data::html_markdown {
namespace {

std::string through_tree(std::string_view html) {
  auto text = html_to_plain_text_through_tree(html);
  EXPECT_TRUE(text.has_value()) << html;
  return text ? *text : std::string("<error>");
}

// Checks equality where the one pass answers; returns whether it answered.
bool agrees(std::string_view html) {
  auto quick = plain_text_in_one_pass(html);
  if (!quick) return false;
  EXPECT_EQ(*quick, through_tree(html)) << "HTML: " << html;
  return true;
}

std::string rendered(std::string_view markdown) {
  auto html = markdown::render_html(markdown);
  EXPECT_TRUE(html.has_value());
  return html ? *html : std::string();
}

// Bodies as writers save them: each must be read in one pass and read alike.
const std::vector<std::string>& ordinary_bodies() {
  static const std::vector<std::string> bodies = {
      "",
      "Plain paragraph.",
      "# Heading one\n\nText under it.\n\n## Two\n\n### Three\n\n#### Four\n\n##### Five\n\n###### Six\n",
      "Setext\n======\n\nAnd two\n-------\n",
      "Line one\nline two  \nline three\\\nline four",
      "She said, \"Don't go\" -- and 'quoted' <3 things & more > less.",
      "*em* **strong** ***both*** _u_ __s__ ~~struck~~ `code & <tag>` x*y*z",
      "Nested *em with **strong and `code`** inside* and [a *link*](http://x.org/a?b=1&c=2 \"T & 'q'\").",
      "- one\n- two\n  - nested *em*\n  - more\n- three\n\n1. first\n2. second\n\n7. seven\n8. eight",
      "- loose\n\n- list\n\n  with paragraphs\n",
      "- [ ] task open\n- [x] task done\n",
      "> quoted\n> lines\n>\n> > nested quote\n\nafter",
      "```\ncode block\n  indented <b>\n\n```\n\n    indented code\n    block\n\n~~~js\nlet x = 1 && 2;\n~~~",
      "| a | b |\n|:--|--:|\n| c *d* | e |\n| f | `g` |\n\nafter table",
      "| h |\n|---|\n",
      "---\n\n***\n\ntext\n\n___",
      "Entities: &amp; &lt; &gt; &quot; &apos; &nbsp; &mdash; &ndash; &hellip; &copy; &#169; &#x1F600; &#39;",
      "CJK 漢字かなカナ한글 mixed with English, 「引用」。",
      "Emoji 😀 👩‍👩‍👧 🏳️‍🌈 and flags 🇯🇵.",
      "CRLF line\r\nnext line\r\n\r\nNew paragraph\r\n```\r\ncode\r\nline\r\n```\r\n",
      "Lone CR\rline and\ttabs\t here   \n",
      "Autolinks https://example.org/x and www.example.com and <https://y.org> and a@b.co",
      "![alt *text*](img.png \"title\") and ![](x.png)",
      "Non\xC2\xA0" "breaking\xC2\xA0" "spaces and trailing   \n\n\n\n\ntoo many blank lines",
      "\\*escaped\\* \\# not heading \\[x\\]",
      "[ref link][r]\n\n[r]: http://ref.org \"Ref\"",
      "Text with <u>underline</u>, <mark>marked</mark>, <span data-mention-section=\"characters\" "
      "data-mention-id=\"01H\">@Ann</span> and a<br>break.",
      "<u>raw *inline* start</u>",
  };
  return bodies;
}

// Bodies with references the one pass may leave to the parse: compared where it reads them.
const std::vector<std::string>& unusual_bodies() {
  static const std::vector<std::string> bodies = {
      "Unknown &bogus; &notin; &notit; AT&T &copy 2020 &#0; &#x110000; &#128; &#xD800; &",
      "Raw blocks:\n\n<div class=\"x\">\n<p>inner</p>\n</div>\n\n<table><tr><td>raw</td></tr></table>\n\nafter",
      "<!-- a comment -->\n\ntext <b>bold <i>both</b> italic</i>",
      "<script>alert(1)</script>\n\n<style>p{}</style>\n\nvisible",
      "Inline <img src=x> and <br/> and <p>para inside</p> text",
      "&#10;&#13;&#9; spaced &#x20; refs",
  };
  return bodies;
}

TEST(PlainTextOnePass, OrdinaryBodiesAreReadInOnePassAndAlike) {
  for (const std::string& body : ordinary_bodies()) {
    std::string html = rendered(body);
    EXPECT_TRUE(agrees(html)) << "not read in one pass: " << body << "\nHTML: " << html;
  }
}

TEST(PlainTextOnePass, GeneratedChaptersAgree) {
  // Chapters assembled from the bodies above, in random order and repetition.
  std::mt19937 rng(20240611);
  const auto& bodies = ordinary_bodies();
  for (int doc = 0; doc < 300; ++doc) {
    std::string md;
    int parts = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) md += bodies[rng() % bodies.size()] + (rng() % 2 ? "\n\n" : "\n");
    std::string html = rendered(md);
    EXPECT_TRUE(agrees(html)) << md;
  }
  // With unusual bodies mixed in, the one pass may decline, never differ.
  const auto& unusual = unusual_bodies();
  for (int doc = 0; doc < 300; ++doc) {
    std::string md;
    int parts = 1 + static_cast<int>(rng() % 8);
    for (int p = 0; p < parts; ++p)
      md += (rng() % 3 == 0 ? unusual[rng() % unusual.size()] : bodies[rng() % bodies.size()]) + "\n\n";
    (void)agrees(rendered(md));
  }
}

TEST(PlainTextOnePass, StructuredRandomHtmlAgreesWheneverRead) {
  // Mostly well-nested HTML built with a stack, with an occasional stray piece, so that
  // deep and varied structures reach the comparison.
  const std::vector<std::string> elements = {"p", "em", "strong", "b", "i", "u", "s", "del", "code", "span",
                                             "mark", "a", "div", "blockquote", "pre", "h2", "h5", "ul", "ol",
                                             "li", "sup", "table", "tbody", "thead", "tr", "td", "th"};
  const std::vector<std::string> texts = {"word", " ", "\n", "two words ", "&amp;", "&#39;", "&nbsp;", "\xC2\xA0",
                                          "\r\n", "漢字", "😀", "&mdash;", "<br>", "<hr />", "  \t", "&copy;"};
  const std::vector<std::string> strays = {"</p>", "<p>", "</li>", "<li>", "<td>", "<a href=y>", "&notin;",
                                           "<!--x-->", "<tr>", "</table>"};
  std::mt19937 rng(4242);
  int read = 0;
  const int total = 5000;
  for (int doc = 0; doc < total && !HasFailure(); ++doc) {
    std::string html;
    std::vector<std::string> open;
    int steps = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < steps; ++k) {
      unsigned r = rng() % 100;
      if (r < 30 && !open.empty()) {
        html += "</" + open.back() + ">";
        open.pop_back();
      } else if (r < 60) {
        const std::string& e = elements[rng() % elements.size()];
        html += "<" + e + (e == "a" ? " href=\"u\"" : "") + ">";
        open.push_back(e);
      } else if (r < 97) {
        html += texts[rng() % texts.size()];
      } else {
        html += strays[rng() % strays.size()];
      }
    }
    if (rng() % 2)
      while (!open.empty()) {
        html += "</" + open.back() + ">\n";
        open.pop_back();
      }
    if (agrees(html)) ++read;
  }
  EXPECT_GT(read, total / 10);
}

TEST(PlainTextOnePass, HtmlTheTreeReshapesIsReadAlikeOrLeftToTheParse) {
  // Each of these needs the tree construction (or is on its edge); where the one pass still
  // answers, it must agree.
  const char* cases[] = {
      "",
      "   \n  ",
      "  <p>lead</p>",
      "text only",
      "<p>a<p>b",                      // implied end
      "<p>a<div>b</div>c</p>",          // block closes the paragraph
      "<b>a<i>b</b>c</i>",              // misnested formatting
      "<a href=x>one<a href=y>two</a></a>",
      "<table><tr><td>a</td></tr>stray<tr><td>b</td></tr></table>",  // foster parenting
      "<table>\n<tr>\n<td>a</td>\n</tr>\n</table>",                    // implied tbody
      "<table>\n<tbody>\n<tr>\n<td>a</td>\n<td>b</td>\n</tr>\n</tbody>\n</table>",
      "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>c</td></tr></tbody></table>",
      "<ul><li>a<li>b</ul>",
      "<ul>\n<li>a</li>\n<li>b<ul>\n<li>c</li>\n</ul>\n</li>\n</ul>",
      "<h1>a<h2>b</h2></h1>",
      "<pre>\nfirst line kept?</pre>",
      "<pre>\r\nfirst</pre>",
      "<pre>&#10;x</pre>",
      "<pre><code>\nx</code></pre>",
      "a</p>b",
      "a</br>b",
      "<br/>x<br />y<hr>z<hr/>",
      "<span/>inside?</span>",
      "<p class=\"x\" id='y' data-z=w hidden>attrs</p>",
      "<p title=\"a>b\">gt in value</p>",
      "<p a=\"x\"b=\"y\">no space</p>",
      "<P>Upper</P><EM>e</Em>",
      "<p>unclosed <em>em",
      "<div><p>x</div>",
      "<!-- comment --><p>c</p>",
      "<!doctype html><p>d</p>",
      "<?pi x?>t",
      "a < b and c <3 d <",
      "</>x",
      "</ x>",
      "<p>AT&T &amp &ampx &#39 &#x27; &#X27; &#00039; &#99999999999;</p>",
      "<p>&notin; &not; &nbsp&nbsp; &Eacute; &eacute;</p>",
      "<p>ctrl \x01 del \x7f c1 \xC2\x85 nonchar \xEF\xBF\xBE bom \xEF\xBB\xBF</p>",
      "<p>bad utf8 \xC3\x28 \xFF</p>",
      "<p>form\ffeed</p>",
      "<html><body><p>x</p></body></html>",
      "<head><title>T</title></head>b",
      "<script>s</script>ok",
      "<textarea>t</textarea>",
      "<svg><p>x</p></svg>",
      "<li>no list</li>",
      "<td>no table</td>",
      "<table><td>x</td></table>",
      "<table><tr><td><table><tr><td>in</td></tr></table></td></tr></table>",
      "<p><table><tr><td>q</td></tr></table></p>",
      "<blockquote>q<p>r</p></blockquote>s",
      "<p>\xC2\xA0</p><p>x\xC2\xA0\xC2\xA0</p>",
      "<p>a</p>\n  \n<p>b</p>",
      "<div>a<div>b</div>c</div>",
      "<input type=checkbox checked> task",
      "<img src=x alt=y>text",
      "<p>a</p\n>b",
      "<p\n>a</p>",
      "<p a=>x</p>",
      "<p a = \"1\" / >y</p>",
      "<p =x>z</p>",
      "<p \"q>z</p>",
  };
  for (const char* html : cases) {
    SCOPED_TRACE(html);
    (void)agrees(html);
  }
  // Tables as the Markdown writer lays them out are read in one pass.
  EXPECT_TRUE(agrees("<table>\n<thead>\n<tr>\n<th>h</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>c</td>\n</tr>\n</tbody>\n"
                     "</table>\n"));
}

TEST(PlainTextOnePass, RandomTagSoupAgreesWheneverRead) {
  const std::vector<std::string> pieces = {
      "<p>", "</p>", "<em>", "</em>", "<strong>", "</strong>", "<b>", "</b>", "<i>", "</i>", "<a href=\"x\">", "</a>",
      "<ul>", "</ul>", "<ol>", "</ol>", "<li>", "</li>", "<h1>", "</h1>", "<h3>", "</h3>", "<div>", "</div>",
      "<blockquote>", "</blockquote>", "<pre>", "</pre>", "<code>", "</code>", "<table>", "</table>", "<thead>",
      "</thead>", "<tbody>", "</tbody>", "<tr>", "</tr>", "<td>", "</td>", "<th>", "</th>", "<br>", "<hr />",
      "<span>", "</span>", "<u>", "</u>", "<del>", "</del>", "<img src=\"i\" alt=\"a\" />",
      "<input type=\"checkbox\" disabled=\"\" /> ", "word", "two words", " ", "  ", "\n", "\r\n", "\r", "\t",
      "&amp;", "&#39;", "&lt;b&gt;", "&nbsp;", "\xC2\xA0", "&mdash;", "&notin;", "&copy", "AT&T", "&#x1F600;",
      "<", "<3", "漢字", "😀", "<!-- c -->", "</br>", "<span/>", "<sub>", "</sub>"};
  std::mt19937 rng(77);
  int read = 0;
  const int total = 20000;
  for (int doc = 0; doc < total; ++doc) {
    std::string html;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) html += pieces[rng() % pieces.size()];
    if (agrees(html)) ++read;
    if (HasFailure()) break;
  }
  // The soup is mostly misnested; a fair share still passes the checks and is compared.
  EXPECT_GT(read, total / 40);
}

// The clean-up as three separate passes over the whole text, the form it had before it
// became one pass: the reference the one pass must equal.
std::string finish_in_three_passes(const std::string& buffer) {
  std::string text;
  for (size_t i = 0;;) {
    size_t nbsp = buffer.find("\xC2\xA0", i);
    if (nbsp == std::string::npos) {
      text.append(buffer, i);
      break;
    }
    text.append(buffer, i, nbsp - i);
    text += ' ';
    i = nbsp + 2;
  }
  std::string collapsed;
  for (size_t i = 0; i < text.size();) {
    size_t lf = text.find('\n', i);
    if (lf == std::string::npos) lf = text.size();
    collapsed.append(text, i, lf - i);
    size_t j = lf;
    while (j < text.size() && text[j] == '\n') ++j;
    collapsed.append(j - lf >= 3 ? 2 : j - lf, '\n');
    i = j;
  }
  std::string out;
  for (size_t i = 0; i < collapsed.size();) {
    size_t blank = collapsed.find_first_of(" \t", i);
    if (blank == std::string::npos) blank = collapsed.size();
    out.append(collapsed, i, blank - i);
    size_t j = blank;
    while (j < collapsed.size() && (collapsed[j] == ' ' || collapsed[j] == '\t')) ++j;
    if (j < collapsed.size() && collapsed[j] != '\n') out.append(collapsed, blank, j - blank);
    i = j;
  }
  return std::string(text::trim(out));
}

TEST(PlainTextOnePass, CleanUpInOnePassEqualsTheThreePasses) {
  const std::vector<std::string> pieces = {"a", "word", " ", "\t", "\n", "\n\n\n", "\xC2\xA0", "\xC2",
                                           "\xA0", "\r", "\xE3\x80\x80", "\xEF\xBB\xBF", "\f", "\xC2\xA0\n"};
  std::mt19937 rng(99);
  for (int doc = 0; doc < 20000; ++doc) {
    std::string text;
    int n = static_cast<int>(rng() % 16);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(finish_plain_text(text), finish_in_three_passes(text)) << "[" << text << "]";
  }
}

TEST(PlainTextOnePass, EveryControlOrBadByteDeclinesWhereverItSitsInALongRun) {
  // One byte the parser reports or replaces, at every offset of a long printable run (the
  // run is checked eight bytes at a time), declines the one pass; white space and the
  // printable ends of ASCII there are read.
  const std::string run(40, 'w');
  const std::vector<std::string> declined = {"\x01", "\x08", "\x0B", "\x1F", "\x7F", "\x80", "\xC2\x85", "\xEF\xBF\xBE", "\xFF"};
  const std::vector<std::string> read = {" ", "\t", "\n", "\r", "\f", "~", "!", "\xC3\xA9"};
  for (size_t at = 0; at <= 24; ++at) {
    for (const std::string& b : declined) {
      std::string html = "<p>" + run.substr(0, at) + b + run.substr(at) + "</p>";
      EXPECT_FALSE(plain_text_in_one_pass(html).has_value()) << at << " " << static_cast<int>(b[0]);
    }
    for (const std::string& b : read) {
      std::string html = "<p>" + run.substr(0, at) + b + run.substr(at) + "</p>";
      EXPECT_TRUE(agrees(html)) << at << " " << static_cast<int>(b[0]);
    }
  }
}

TEST(PlainTextOnePass, PublicEntryGivesTheTreeAnswerEitherWay) {
  for (std::string_view html : {"<p>a<div>b</div>c</p>", "<p>a</p><p>b &amp; c</p>", "<b>a<i>b</b>c</i>"}) {
    auto text = html_to_plain_text(html);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, through_tree(html)) << html;
  }
}

}  // namespace
}  // namespace data::html_markdown
