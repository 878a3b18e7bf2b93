// The HTML parse: tree shape, selectors, serialisation, scripting-on noscript, and the
// nesting and memory guards on hostile pages.
#include "formats/html.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <atomic>
#include <string>

#include "base/cancel.h"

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

TEST(HtmlParse, ForeignContentKeepsItsNames) {
  Document doc = parse_ok("<body><svg viewbox='0 0 1 1' xlink:href='#a' xml:lang=en><foreignobject><p>x</p>"
                          "</foreignobject><lineargradient/></svg><math definitionurl=x><mi>y</mi></math>");
  EXPECT_EQ(serialize(*first(doc, "body"), false),
            "<svg viewBox=\"0 0 1 1\" xlink:href=\"#a\" xml:lang=\"en\"><foreignObject><p>x</p></foreignObject>"
            "<linearGradient></linearGradient></svg><math definitionURL=\"x\"><mi>y</mi></math>");
  EXPECT_EQ(first(doc, "svg")->ns, Namespace::Svg);
  EXPECT_EQ(first(doc, "p")->ns, Namespace::Html);
  EXPECT_NE(first(doc, "lineargradient"), nullptr);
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
  // In svg the same tag is an ordinary element whose content is markup.
  Document svg = parse_ok("<body><svg><noscript><g></g></noscript><style><g/></style></svg>");
  EXPECT_EQ(serialize(*first(svg, "svg"), false), "<noscript><g></g></noscript><style><g></g></style>");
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

TEST(HtmlNesting, AgreesWithTheTreeBuilderOnRandomTagSoup) {
  // Random mixtures of the constructs the pre-scan models, grown to depths around the
  // limit. Whatever the pre-scan estimates, the verdict must be the tree builder's.
  const char* pieces[] = {
      "<div>", "</div>", "<p>", "</p>", "<li>", "<ul>", "</ul>", "<ol>", "<dd>", "<dt>", "<dl>", "<b>", "</b>",
      "<i>", "<em>", "</em>", "<a href=x>", "</a>", "<span>", "</span>", "<table>", "</table>", "<tr>", "<td>",
      "<th>", "</td>", "<tbody>", "<caption>", "<select>", "<option>", "</select>", "<br>", "<img>", "<hr>",
      "<input>", "x", " ", "<!--c-->", "<svg>", "<g>", "</svg>", "<math>", "<mi>", "<template>", "</template>",
      "<form>", "</form>", "<button>", "<h1>", "<h3>", "</h3>", "<nobr>", "<pre>", "<textarea>t</textarea>",
      "<script>s</script>", "<noscript><p>n</p></noscript>", "<section>", "<blockquote>", "</blockquote>",
      "<font color=red>", "<u>", "</p><p>", "<head>", "<body>", "</body>", "<frameset>", "<colgroup><col>",
      "<iframe>i</iframe>", "<object>", "</object>", "<marquee>",
  };
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  int refused = 0, accepted = 0;
  for (int round = 0; round < 160; ++round) {
    std::string text = "<body>";
    // Mostly containers, so the depth climbs toward the limit and past it.
    static const char* openers[] = {"<div>", "<span>", "<b>", "<section>", "<em>", "<blockquote>", "<font color=red>"};
    size_t length = 1000 + round * 25;
    for (size_t k = 0; k < length; ++k) text += k % 4 != 0 ? openers[pick(rng) % std::size(openers)] : pieces[pick(rng)];
    size_t expected = reference_depth(text);
    auto parsed = parse_document(text);
    if (expected <= MAX_HTML_NESTING_DEPTH) {
      EXPECT_TRUE(parsed.has_value()) << "round " << round << " depth " << expected;
      ++accepted;
    } else {
      EXPECT_FALSE(parsed.has_value()) << "round " << round << " depth " << expected;
      ++refused;
    }
  }
  // Both sides of the limit were exercised.
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 10);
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

std::string attributes(size_t count, bool distinct = true) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += " data-a" + (distinct ? std::to_string(i) : std::string()) + "=v";
  return s;
}

TEST(HtmlGuards, ElementAttributesAreCapped) {
  // gumbo checks each attribute against every earlier one of its element, so the parse is
  // refused before it starts once an element would carry more than the cap.
  const size_t cap = MAX_HTML_ELEMENT_ATTRIBUTES;
  struct Case {
    std::string name;
    std::string html;
    bool refused;
  };
  const Case cases[] = {
      {"at the cap", "<body><div" + attributes(cap) + ">x</div>", false},
      {"one over", "<body><div" + attributes(cap + 1) + ">x</div>", true},
      {"repeats count as written", "<body><p" + attributes(cap + 1, false) + ">x", true},
      {"a tag cut off by the end", "<body><div" + attributes(cap + 1), true},
      {"after a comment closed by --!>", "<body><!-- c --!><div" + attributes(cap + 1) + ">x</div>", true},
      {"two body tags merge into one element",
       "<body" + attributes(cap / 2 + 1) + "><p>x</p><body" + attributes(cap / 2 + 1) + ">", true},
      {"two html tags merge into one element", "<html" + attributes(cap) + "><body><html data-extra=1>", true},
      {"many elements each under the cap",
       "<body><div" + attributes(cap) + "></div><div" + attributes(cap) + "></div>", false},
      {"inside a comment", "<body><!-- <div" + attributes(cap + 1) + "> -->x", false},
      {"inside a script", "<body><script>var s = '<div" + attributes(cap + 1) + ">';</script>", false},
  };
  for (const Case& c : cases) {
    auto doc = parse_document(c.html);
    if (!c.refused) {
      EXPECT_TRUE(doc.has_value()) << c.name << ": " << (doc ? "" : doc.error().error_code);
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().error_code, "document_attributes_too_many") << c.name;
    EXPECT_NE(doc.error().message.value_or("").find(std::to_string(cap)), std::string::npos) << c.name;
  }
  // What is kept is every distinct attribute, in order.
  Document doc = parse_ok("<body><div" + attributes(cap) + ">x</div>");
  const Node* div = first(doc, "div");
  ASSERT_NE(div, nullptr);
  ASSERT_EQ(div->attributes.size(), cap);
  EXPECT_EQ(div->attributes.back().name, "data-a" + std::to_string(cap - 1));
}

TEST(HtmlGuards, ParseErrorsAreNotRecorded) {
  // Each parse error would copy the stack of open elements; thousands of them under deep
  // nesting would need gigabytes. With error recording off this stays an ordinary parse.
  std::string text = "<body>";
  for (int i = 0; i < 1000; ++i) text += "<div>";
  for (int i = 0; i < 60000; ++i) text += "</x>";
  EXPECT_TRUE(parse_document(text).has_value());
}

// Runs `body` on a thread with a small stack, so that any recursion over the tree shows.
void on_small_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(HtmlGuards, NothingRecursesOverTheTree) {
  // 128 KiB of stack: a walk recursing over 1024 levels, or gumbo's recursive destroy
  // over a deeper tree, would overflow it.
  std::string at_limit = nested(1021, "x");
  std::string deep;
  while (deep.size() < (1u << 20)) deep += "<div>";
  std::string reopened = "<body><p>";
  for (int i = 0; i < 1000; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  for (int i = 0; i < 300; ++i) reopened += "</p><p>x";
  bool ok = false;
  on_small_stack(128 * 1024, [&] {
    auto a = parse_document(at_limit);
    auto b = parse_document(deep);
    auto c = parse_document(reopened);
    ok = a.has_value() && !b.has_value() && !c.has_value();
    if (a) ok = ok && serialize(*a->root(), false).size() > 1021 * 11;
  });
  EXPECT_TRUE(ok);
}

TEST(HtmlParse, CancellationStopsTheParse) {
  auto flag = std::make_shared<cancel::CancellationFlag>();
  flag->cancel();
  cancel::ScopedCurrentCancellation scope(flag);
  EXPECT_EQ(parse_document("<p>x</p>").error().error_code, "local_data_canceled");
}

}  // namespace
}  // namespace data::html
