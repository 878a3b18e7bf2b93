// The HTML parse: tree shape, selectors, serialisation, scripting-on noscript, and the
// nesting and memory guards on hostile pages.
#include "source/html.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <vector>

#include <atomic>
#include <string>

#include "cancel.h"

namespace data::html {
namespace {

Document parse_ok(std::string_view text) {
  auto doc = parse_document(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().error_code);
  return doc ? std::move(*doc) : Document();
}

Node* first(Document& doc, std::string_view selector) {
  auto sel = Selector::parse(selector);
  EXPECT_TRUE(sel.has_value()) << selector;
  return sel ? select_first(doc.root(), *sel) : nullptr;
}

std::string nested(int levels, std::string_view inner = "") {
  std::string s = "<body>";
  for (int i = 0; i < levels; ++i) s += "<div>";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "</div>";
  return s;
}

TEST(HtmlParse, EmptyInputHasHtmlHeadBody) {
  Document doc = parse_ok("");
  Node* html = doc.root()->first_child;
  ASSERT_NE(html, nullptr);
  EXPECT_TRUE(html->is_element("html"));
  ASSERT_NE(html->first_child, nullptr);
  EXPECT_TRUE(html->first_child->is_element("head"));
  EXPECT_TRUE(html->last_child->is_element("body"));
  EXPECT_EQ(html->last_child->first_child, nullptr);
}

TEST(HtmlParse, SerialisesInnerAndOuter) {
  Document doc = parse_ok(
      "\xEF\xBB\xBF<!doctype html><p class=\"a b\" title='x \"y\" &amp; z'>A&lt;b&gt; &amp;&nbsp;c<br>"
      "<img src=i.png></p><script>if (a < b && c) {}</script><!-- note -->");
  EXPECT_EQ(doc.root()->first_child->kind, NodeKind::Doctype);
  Node* p = first(doc, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(serialize(*p, true),
            "<p class=\"a b\" title=\"x &quot;y&quot; &amp; z\">A&lt;b&gt; &amp;&nbsp;c<br><img src=\"i.png\"></p>");
  EXPECT_EQ(serialize(*p, false), "A&lt;b&gt; &amp;&nbsp;c<br><img src=\"i.png\">");
  Node* body = first(doc, "body");
  EXPECT_EQ(serialize(*body, false).substr(serialize(*p, true).size()),
            "<script>if (a < b && c) {}</script><!-- note -->");
  EXPECT_EQ(text_content(*p), "A<b> &\xC2\xA0" "c");
}

TEST(HtmlParse, NoscriptIsRawTextAsWithScriptingOn) {
  Document doc = parse_ok("<head><noscript><img src=x.png></noscript></head><body><p>a</p>"
                          "<noscript><p>b &amp; c</p></noscript><p>d</p></body>");
  Node* head = first(doc, "head");
  ASSERT_NE(head, nullptr);
  // With scripting off the img would move the noscript out of head; here it stays.
  Node* ns = head->first_child;
  ASSERT_NE(ns, nullptr);
  EXPECT_TRUE(ns->is_element("noscript"));
  ASSERT_NE(ns->first_child, nullptr);
  EXPECT_EQ(ns->first_child->kind, NodeKind::Text);
  EXPECT_EQ(ns->first_child->data, "<img src=x.png>");
  auto sel = Selector::parse("body noscript");
  ASSERT_TRUE(sel);
  auto found = select_all(doc.root(), *sel);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(serialize(*found[0], true), "<noscript><p>b &amp; c</p></noscript>");
  EXPECT_EQ(select_all(doc.root(), *Selector::parse("p")).size(), 2u);
}

TEST(HtmlParse, TemplateContentsAreNotChildren) {
  Document doc = parse_ok("<body><template><p>t</p></template><p>x</p>");
  Node* t = first(doc, "template");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->first_child, nullptr);
  ASSERT_NE(t->template_contents, nullptr);
  EXPECT_EQ(serialize(*t, true), "<template><p>t</p></template>");
  EXPECT_EQ(select_all(doc.root(), *Selector::parse("p")).size(), 1u);
}

TEST(HtmlSelector, SubsetMatchesAsCss) {
  Document doc = parse_ok(
      "<body><div id=\"m\" class=\"x  yy\" role=main><a href=\"#n1\">1</a><a href=\"/p\">2</a>"
      "<span data-mention-section=\"c\" data-mention-id=\"7\">s</span><section><p hidden>h</p></section></div>"
      "<p aria-hidden=\"true\">q</p>");
  struct Case {
    const char* selector;
    size_t count;
  } cases[] = {
      {"a[href^=\"#\"]", 1},
      {"a[href]", 2},
      {"[id]", 1},
      {"[id=\"m\"]", 1},
      {"[id=m]", 1},
      {"[class~=\"yy\"]", 1},
      {"[class~=\"y\"]", 0},
      {"[class=\"x  yy\"]", 1},
      {"article,main,[role=\"main\"]", 1},
      {"div p", 1},
      {"body div section p", 1},
      {"section div p", 0},
      {"[hidden],[aria-hidden=\"true\"]", 2},
      {"u,mark,span[data-mention-section][data-mention-id]", 1},
      {"*", 10},
      {"DIV", 1},
      {"[id=\"\\6d\"]", 1},
  };
  for (const Case& c : cases) {
    auto sel = Selector::parse(c.selector);
    ASSERT_TRUE(sel.has_value()) << c.selector;
    EXPECT_EQ(select_all(doc.root(), *sel).size(), c.count) << c.selector;
  }
  for (const char* bad : {"", "[", "a[", "[x=]", "a,,b", "a > b", "p:first-child", "[id=\"x]", "1a"})
    EXPECT_FALSE(Selector::parse(bad).has_value()) << bad;
  // Scoped: descendants only, not the scope itself.
  Node* div = first(doc, "div");
  EXPECT_EQ(select_all(div, *Selector::parse("div,a")).size(), 2u);
}

TEST(HtmlTree, DetachAndMoveChildren) {
  Document doc = parse_ok("<body><div><b>1</b><i>2</i></div><p></p>");
  Node* div = first(doc, "div");
  Node* p = first(doc, "p");
  Document::move_children(div, p);
  EXPECT_EQ(serialize(*first(doc, "body"), false), "<div></div><p><b>1</b><i>2</i></p>");
  Document::detach(first(doc, "b"));
  Document::insert_before(p, first(doc, "i"));
  EXPECT_EQ(serialize(*first(doc, "body"), false), "<div></div><i>2</i><p></p>");
}

TEST(HtmlNesting, LimitIsExact) {
  // body is at depth 2, so 1022 divs put the innermost at 1024.
  EXPECT_TRUE(parse_document(nested(1022)).has_value());
  EXPECT_EQ(parse_document(nested(1023)).error().error_code, "document_nesting_too_deep");
  // The text inside the innermost div is a node one level further down.
  EXPECT_EQ(parse_document(nested(1022, "x")).error().error_code, "document_nesting_too_deep");
  EXPECT_TRUE(parse_document(nested(1021, "x")).has_value());
  // Comments are nodes too.
  EXPECT_EQ(parse_document(nested(1022, "<!--c-->")).error().error_code, "document_nesting_too_deep");
}

// Depth of the tree gumbo builds on its own (template contents count one level), the
// reference the guarded parse must agree with.
size_t reference_depth(const std::string& text) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack{{out->document, 0}};
  while (!stack.empty()) {
    auto [g, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const GumboVector* children = nullptr;
    if (g->type == GUMBO_NODE_DOCUMENT) children = &g->v.document.children;
    if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) children = &g->v.element.children;
    size_t step = g->type == GUMBO_NODE_TEMPLATE ? 2 : 1;
    if (children)
      for (unsigned k = 0; k < children->length; ++k)
        stack.emplace_back(static_cast<const GumboNode*>(children->data[k]), d + step);
  }
  gumbo_destroy_output(&options, out);
  return deepest;
}

TEST(HtmlNesting, AgreesWithTheTreeBuilderOnRepeatedShapes) {
  // Paragraphs, list items and cells close each other; void elements hold nothing;
  // a select drops most tags; anchors and buttons close their predecessor; content put
  // straight into a table goes in front of it. None of these may be refused for a depth
  // they do not reach, and all that do reach it must be refused.
  const char* units[] = {
      "<p>a",          "<li>b",        "<dd>c<dt>d",     "<p>a<li>b",        "<br><img><input><hr>x",
      "<option>x",     "<a href=x>y",  "<button>z",      "<tr><td>x<td>y",   "<h1>a<h2>b",
      "<div>",         "<b>",          "<span><p>",      "<ul><li>",         "<table><tr><td>",
      "<table><div>",  "<select><div>", "<p><table>",    "<form><div></form>", "<nobr>x",
      "</p>",          "<template>",   "<svg><g>",       "<math><mi>",       "<div><p>x</div>",
      "<!--c--><i>",   "<dl><dd>",     "<li><p>x",       "<textarea>x</textarea><em>",
  };
  for (const char* unit : units) {
    for (int repeat : {300, 1100, 2500}) {
      std::string text = "<body>";
      for (int i = 0; i < repeat; ++i) text += unit;
      size_t expected = reference_depth(text);
      auto parsed = parse_document(text);
      if (expected <= MAX_HTML_NESTING_DEPTH)
        EXPECT_TRUE(parsed.has_value()) << unit << " x" << repeat << " depth " << expected;
      else
        EXPECT_FALSE(parsed.has_value()) << unit << " x" << repeat << " depth " << expected;
    }
  }
}

TEST(HtmlNesting, DeepTemplatesAndTablesAreCaught) {
  std::string templates = "<body>";
  for (int i = 0; i < 600; ++i) templates += "<template>";
  EXPECT_EQ(parse_document(templates).error().error_code, "document_nesting_too_deep");
  std::string tables = "<body>";
  for (int i = 0; i < 300; ++i) tables += "<table><tr><td>";
  EXPECT_EQ(parse_document(tables).error().error_code, "document_nesting_too_deep");
  std::string svg = "<body><svg>";
  for (int i = 0; i < 1100; ++i) svg += "<g>";
  EXPECT_EQ(parse_document(svg).error().error_code, "document_nesting_too_deep");
}

TEST(HtmlNesting, MegabyteOfDivsIsRefusedBeforeParsing) {
  std::string text;
  while (text.size() < (1u << 20)) text += "<div>";
  EXPECT_EQ(parse_document(text).error().error_code, "document_nesting_too_deep");
  std::string formatting;
  while (formatting.size() < 18 * 1024) formatting += "<b><i><u><s><em>";
  EXPECT_EQ(parse_document(formatting).error().error_code, "document_nesting_too_deep");
}

TEST(HtmlNesting, ReopenedFormattingIsBounded) {
  // ~1000 distinct open formatting elements are re-created inside every later paragraph:
  // each 8 bytes of input would add a thousand nodes. The parse stays under its budget.
  std::string text = "<body><p>";
  for (int i = 0; i < 1000; ++i) text += "<b id=" + std::to_string(i) + ">";
  const std::string head = text;
  while (text.size() < 18 * 1024 + head.size()) text += "</p><p>x";
  auto doc = parse_document(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().error_code == "document_text_too_large" ||
              doc.error().error_code == "document_nesting_too_deep")
      << doc.error().error_code;
}

TEST(HtmlParse, CancellationStopsTheParse) {
  auto flag = std::make_shared<cancel::CancellationFlag>();
  flag->cancel();
  cancel::ScopedCurrentCancellation scope(flag);
  EXPECT_EQ(parse_document("<p>x</p>").error().error_code, "local_data_canceled");
}

}  // namespace
}  // namespace data::html
