// Web capture on small pages built in the test: chrome removed around an article, protected
// footnotes and quotes, the content root choice, and the verdicts for pages whose text is
// drawn into a canvas or written in private-use codes, with the region selector and hash
// checked against a fresh parse of the page.
#include "formats/web_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/web_text.h"
#include "base/shared_names.h"
#include "formats/text.h"

namespace data {
namespace {

using namespace web_source;

// Joins n numbered words with single spaces and none at the ends: words(3, "note") gives "note0
// note1 note2". Each item adds one to the unit count, which the sums below rely on.
std::string words(int n, std::string_view stem = "word") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += std::string(stem) + std::to_string(i);
  }
  return out;
}

std::string private_use(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEE\x80\x81";  // U+E001
  return out;
}

// Uses EXPECT because a gtest ASSERT can only stand in a function that returns void. After a
// failed capture the caller goes on with a default Value.
json::Value capture(const std::string& html) {
  auto r = capture_page(html);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_code);
  return r ? *r : json::Value();
}

// A missing key or a value that is no string reads as "<absent>", so the comparison fails with a
// readable message.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? *m->as_string() : std::string("<absent>");
}

// Pruned page text after prune_page.
std::string pruned_text(const std::string& html) {
  auto page = html::parse_document(html);
  EXPECT_TRUE(page.has_value());
  prune_page(*page);
  return element_text(*page->root());
}

TEST(WebCapture, ArticleIsKeptAndChromeRemoved) {
  const std::string html =
      "<html><head><title>Site</title></head><body>"
      "<header><a href='/'>Home</a> <a href='/about'>About</a></header>"
      "<nav><ul><li><a href='/a'>Menu A</a></li><li><a href='/b'>Menu B</a></li></ul></nav>"
      "<div class='share'><button>Share</button><button>Tweet</button></div>"
      "<article><h1>The Chapter</h1>"
      "<p>" + words(70, "first") + " <span><i class='icon'></i>12</span></p>"
      "<p>" + words(60, "second") + "<sup><a href='#fn1'>1</a></sup></p>"
      "<ol><li id='fn1'>" + words(3, "note") + " <a href='/n1'>x</a> <a href='/n2'>y</a> <a href='/n3'>z</a></li></ol>"
      "</article>"
      "<div class='ads'><a href='/x1'>Buy one</a> <a href='/x2'>Buy two</a> <a href='/x3'>Buy three</a></div>"
      "<div class='gallery'><a href='/g1'><img src='1.jpg'></a><a href='/g2'><img src='2.jpg'></a>"
      "<a href='/g3'><img src='3.jpg'></a></div>"
      "<footer>Comments (42) " + words(50, "comment") + "</footer>"
      "<script>var x = 1;</script>"
      "</body></html>";
  json::Value record = capture(html);
  // A single member means that "extracted" stands alone: a readable page carries no verdict,
  // selector or hash.
  ASSERT_EQ(record.as_object()->size(), 1u) << record.dump();
  const json::Value& ex = *record.get("extracted");
  EXPECT_EQ(str(ex, "title"), "The Chapter");
  EXPECT_EQ(str(ex, "extractor"), "dom");
  EXPECT_EQ(str(ex, "confidence"), "medium");
  // 2 heading words, 70, 60 (the footnote marker joins the last word), 3 notes and x, y, z.
  EXPECT_EQ(ex.get("textUnitCount")->dump(), "138");
  std::string md = str(ex, "markdown");
  // "first69 12" would appear if the icon counter after the first paragraph were left in. The kept
  // probe "first69" plus a newline checks the same spot: not even the separating space remains.
  for (const char* gone : {"Home", "Menu", "Share", "Buy", "comment0", "first69 12", "var x"})
    EXPECT_EQ(md.find(gone), std::string::npos) << gone << "\n" << md;
  // "note2" lies in a list with three links, a shape that is otherwise pruned after the text. It
  // stays because the marker's href "#fn1" points to the list item's id.
  for (const char* kept : {"The Chapter", "first0", "first69\n", "second59", "note2"})
    EXPECT_NE(md.find(kept), std::string::npos) << kept << "\n" << md;
  EXPECT_EQ(str(ex, "contentSample"), text::truncate_utf16(str(ex, "text"), 200));
  std::vector<std::string> keys;
  for (const auto& m : *ex.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "text", "markdown", "extractor", "textUnitCount",
                                             "contentSample", "confidence"}));
}

TEST(WebCapture, PruningRules) {
  // Filler that gives each fragment a reading text to stand before, after or within. Its indexes
  // end at 49, so the removed counters 77, 55 and 8086 cannot be matched by the filler.
  const std::string text = "<p>" + words(50) + "</p>";
  // Many rows differ from a neighbour in one detail, and that detail is the rule. The role is
  // matched with its case, so "Navigation" stays, while rel is matched without it, so "UP" counts
  // as pagination. A heading saves a header but not a footer. A counter's text is trimmed at its
  // ends, so " 80" and "86 " read as 8086 and go, but "4 6" keeps its inner space and stays.
  struct Case {
    std::string html;
    const char* probe;
    bool kept;
  } cases[] = {
      {"<blockquote><nav>quoted-nav</nav></blockquote>" + text, "quoted-nav", true},
      {"<nav role='doc-toc'>toc-nav</nav>" + text, "toc-nav", true},
      {"<div role='Navigation'>capital-role</div>" + text, "capital-role", true},
      {"<div role='navigation'>landmark-role</div>" + text, "landmark-role", false},
      {"<header><h2>kept-header</h2></header>" + text, "kept-header", true},
      {"<header><a href='/'>link-header</a></header>" + text, "link-header", false},
      {"<footer><h2>any-footer</h2></footer>" + text, "any-footer", false},
      {text + "<p>ends <span><i></i>77</span></p>", "77", false},
      {text + "<p>ends <sup><a href='#n'>3</a></sup></p>", "3", true},
      {text + "<p>in <b>1999</b></p>", "1999", true},
      {text + "<p>ends <span><i></i>55</span> tail</p>", "55", false},
      // A counter's digits may be spread over nested elements; a space between them is no counter.
      {text + "<p>ends <span><b> 80</b><b>86 </b><i></i></span></p>", "8086", false},
      {text + "<p>ends <span><b>4 </b><b>6</b><i></i></span></p>", "4 6", true},
      {text + "<p>ends <span><b><i></i></b>9<b>x</b></span></p>", "9x", true},
      // Pagination inside the reading text goes; a mixed list stays.
      {"<div>" + text + "<ul><li><a rel='next' href='/2'>Next</a></li><li><a rel='prev' href='/0'>Prev</a></li>"
       "<li><a rel='UP' href='/'>Up</a></li></ul>" + text + "</div>", "Next", false},
      {"<div>" + text + "<ul><li><a rel='next' href='/2'>Onward</a></li><li><a href='/x'>Other</a></li></ul>" + text +
       "</div>", "Onward", true},
      // After the text: three plain links go, two stay.
      {text + "<div><a href='/1'>L1</a> <a href='/2'>L2</a> <a href='/3'>L3</a></div>", "L1", false},
      {text + "<div><a href='/1'>M1</a> <a href='/2'>M2</a></div>", "M1", true},
      // A footnote list that in-page links point to survives whatever it holds.
      {text + "<p>see <a href='#f1'>1</a></p><ol><li id='f1'><a href='/a'>F1</a> <a href='/b'>F2</a> "
       "<a href='/c'>F3</a></li></ol>", "F3", true},
      {text + "<p>see <a href='#missing'>1</a></p><ol><li><a href='/a'>G1</a> <a href='/b'>G2</a> "
       "<a href='/c'>G3</a></li></ol>", "G3", false},
      // Button bars outside the text, unless they hold an image.
      {text + "<div><button>Like</button><button>Bar</button></div>", "Bar", false},
      {text + "<div><button>Like</button><button>Pic</button><img src='x'></div>", "Pic", true},
  };
  for (const auto& c : cases) {
    std::string html = "<html><body>" + c.html + "</body></html>";
    EXPECT_EQ(pruned_text(html).find(c.probe) != std::string::npos, c.kept) << c.html;
  }
}

TEST(WebCapture, ContentRootChoice) {
  // Reports the chosen node as its name, plus "#id" when it has one. The string is built here
  // because the node belongs to the page, which is destroyed on return.
  auto root_of = [](const std::string& html) {
    auto page = html::parse_document(html);
    EXPECT_TRUE(page.has_value());
    html::Node* body = html::select_first(page->root(), *html::Selector::parse("body"));
    ContentRoot r = choose_content_root(*page, body);
    std::string name = r.root->name;
    if (const std::string* id = r.root->attribute("id")) name += "#" + *id;
    return name;
  };
  std::string p = "<p>" + words(45) + "</p>";
  // Two paragraphs in one article make it the root. With one paragraph in each of two articles the
  // body is chosen, as either article alone would lose half of the text.
  EXPECT_EQ(root_of("<body><div>x</div><article id='a'>" + p + p + "</article></body>"), "article#a");
  EXPECT_EQ(root_of("<body><article>" + p + "</article><article>" + p + "</article></body>"), "body");
  EXPECT_EQ(root_of("<body><section id='s'><div>" + words(45) + "</div></section></body>"), "section#s");
}

TEST(WebCapture, DeepPageIsCapturedWhole) {
  // A page nested near the limit, text at every level, a word split over elements at the
  // bottom: every level's words are counted once and reach the Markdown.
  std::string html = "<html><head><title>Deep</title></head><body>";
  const int depth = 1000;
  // Each level leaves its div open, so the next one nests inside it. Level 3 gives "L3w0 L3w1 L3w2
  // L3w3", four words, since letters and digits together count as one.
  for (int i = 0; i < depth; ++i) html += "<div><p>" + words(4, "L" + std::to_string(i) + "w") + "</p>";
  html += "<p>spl<b>it</b><i>ted</i> end</p>";
  for (int i = 0; i < depth; ++i) html += "</div>";
  html += "</body></html>";
  json::Value record = capture(html);
  const json::Value& ex = *record.get("extracted");
  ASSERT_FALSE(ex.is_null());
  // 4 * 1000 + 2 = 4002: "spl", "it" and "ted" touch across the bold and italic tags and count as
  // one word, and "end" is the other.
  EXPECT_EQ(ex.get("textUnitCount")->dump(), std::to_string(4 * depth + 2));
  std::string md = str(ex, "markdown");
  EXPECT_EQ(md.rfind("L0w0 L0w1", 0), 0u) << md.substr(0, 80);
  EXPECT_NE(md.find("L999w3\n\nspl**it***ted* end"), std::string::npos) << md.substr(md.size() - 80);
  EXPECT_EQ(str(ex, "confidence"), "high");
}

TEST(WebCapture, CanvasOnlyPageIsNotRendered) {
  json::Value record = capture("<body><canvas id='stage' width='1200' height='800'></canvas></body>");
  EXPECT_TRUE(record.get("extracted")->is_null());
  EXPECT_EQ(str(record, "unreadable"), "content_not_rendered");
  EXPECT_EQ(str(record, "captureSelector"), "[id=\"stage\"]");
  // The hash covers the element's serialised form, tag included, where attribute values stand in
  // double quotes although the page was written with single ones.
  EXPECT_EQ(str(record, "captureContentHash"),
            sha256_hex("<canvas id=\"stage\" width=\"1200\" height=\"800\"></canvas>"));

  EXPECT_EQ(str(capture("<body><canvas width='500' height='500'></canvas></body>"), "captureSelector"), "canvas");
  EXPECT_EQ(str(capture("<body><canvas id='a\"b' width='500' height='500'></canvas></body>"), "captureSelector"),
            "[id=\"a\\\"b\"]");
  // The id is shared, so a class (in byte order) names the region instead.
  EXPECT_EQ(str(capture("<body><div id='c'></div><canvas id='c' class='zz big' width='500' height='500'></canvas>"
                        "</body>"),
                "captureSelector"),
            "[class~=\"big\"]");
}

TEST(WebCapture, CanvasBesideTextDependsOnConfidence) {
  // The same canvas stands in both pages, so the word count alone changes the outcome. At 320
  // words the canvas is ignored; at 150 the record carries the text together with the verdict.
  std::string canvas = "<canvas width='800' height='600'></canvas>";
  json::Value high = capture("<body>" + canvas + "<article><p>" + words(320) + "</p></article></body>");
  EXPECT_EQ(str(*high.get("extracted"), "confidence"), "high");
  EXPECT_EQ(high.get("unreadable"), nullptr);
  json::Value medium = capture("<body>" + canvas + "<article><p>" + words(150) + "</p></article></body>");
  EXPECT_EQ(str(*medium.get("extracted"), "confidence"), "medium");
  EXPECT_EQ(str(medium, "unreadable"), "content_not_rendered");
}

TEST(WebCapture, PrivateUseTextIsObfuscatedAndItsRegionConfirmed) {
  // By the sum used for the readable page below, 5% of 130 is 6.5, and 30 private-use characters
  // exceed it. The region is the paragraph itself, not the wrapper, although the wrapper has an
  // id. Of its classes "b" comes before "txt" in byte order.
  const std::string html = "<html><body><nav><a href='/'>Home</a></nav><div id='wrap'><p class='txt b'>" +
                           words(100) + " " + private_use(30) + "</p></div><p>short</p></body></html>";
  json::Value record = capture(html);
  ASSERT_FALSE(record.get("extracted")->is_null());
  EXPECT_EQ(str(record, "unreadable"), "content_obfuscated");
  std::string selector = str(record, "captureSelector");
  EXPECT_EQ(selector, "[class~=\"b\"]");
  // The capture prunes its own tree, so the selector is tried on a new parse that still holds the
  // nav. It must match one element there, and that element must give the reported hash.
  auto fresh = html::parse_document(html);
  ASSERT_TRUE(fresh.has_value());
  auto found = select_all(*fresh, nullptr, selector);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(str(record, "captureContentHash"), sha256_hex(html::serialize(*found[0], true)));

  // 500 words and 20 private-use characters are readable (5% of 520 is 26 > 20).
  json::Value readable = capture("<body><p>" + words(500) + " " + private_use(20) + "</p></body>");
  EXPECT_EQ(readable.get("unreadable"), nullptr);
}

TEST(WebCapture, PageWithoutExtractionCountsPrivateUseEverywhere) {
  // The body is empty, so there is no extracted text to measure and the characters in the script
  // count. The limit is 40: at 39 the record holds only the null extraction.
  auto page = [](int n) { return "<head><script>" + private_use(n) + "</script></head><body></body>"; };
  EXPECT_EQ(capture(page(39)).dump(), R"({"extracted":null})");
  json::Value forty = capture(page(40));
  EXPECT_EQ(str(forty, "unreadable"), "content_obfuscated");
  EXPECT_EQ(forty.get("captureSelector"), nullptr);  // the script is gone: no region to name
}

TEST(WebCapture, TextBlocksAndMentions) {
  // In the text a br tag and the end of a table row both make a blank line, cells of one row join
  // with nothing between them, and an inline mention stays in its sentence.
  json::Value record = capture(
      "<body><article><h1>T</h1><p>" + words(30) + "<br>after <span data-mention-section='c' data-mention-id='1'>"
      "Anna</span></p><table><tr><td>c1</td><td>c2</td></tr><tr><td>c3</td></tr></table><p>" + words(20, "x") +
      "</p></article></body>");
  const json::Value& ex = *record.get("extracted");
  std::string text = str(ex, "text");
  EXPECT_NE(text.find("word29\n\nafter Anna"), std::string::npos) << text;
  EXPECT_NE(text.find("c1c2\n\nc3"), std::string::npos) << text;
  EXPECT_EQ(str(ex, "markdown").find("data-mention"), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

TEST(WebCapture, DeclaredCanvasDimensions) {
  struct Case {
    const char* attrs;
    // Zero means that no size was declared or none could be read. The inline style beats the
    // attribute, so 800 wins over 300. Only the leading number counts: "100%" gives 100 and "
    // +12.5e3 " gives 12.5, with the exponent dropped. Without a semicolon, "1px width: 900px" is
    // all the value of height, hence 1 and no width.
    double width, height;
  } cases[] = {
      {"width='300' style='width: 800px; height:600px'", 800, 600},
      {"style='max-width: 900px'", 0, 0},
      {"width='100%'", 100, 0},
      {"style='WIDTH : 500PX;height:7.5px'", 500, 7.5},
      {"width=' +12.5e3 '", 12.5, 0},
      {"style='height: 1px width: 900px'", 0, 1},
      {"width='abc'", 0, 0},
  };
  for (const auto& c : cases) {
    auto page = html::parse_document(std::string("<body><canvas ") + c.attrs + "></canvas></body>");
    ASSERT_TRUE(page.has_value());
    auto canvas = select_all(*page, nullptr, "canvas");
    ASSERT_EQ(canvas.size(), 1u);
    EXPECT_EQ(declared_dimension(*canvas[0], "width"), c.width) << c.attrs;
    EXPECT_EQ(declared_dimension(*canvas[0], "height"), c.height) << c.attrs;
  }
}

}  // namespace
}  // namespace data
