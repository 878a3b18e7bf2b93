// The capture's text, escaping and address helpers: tables of inputs whose outputs a Markdown
// reader or the host relies on (the source line of a captured page, normalised text).
#include "formats/web_text.h"

#include <gtest/gtest.h>

#include <string>

namespace data {
namespace {

using namespace web_source;

TEST(WebText, MarkdownEscapingOfTitles) {
  // Runs of white space, U+3000 included, shrink to one space and are trimmed at the ends, but
  // U+0085 is not treated as such and stays. A dot, hyphen, plus or tilde is left alone, so "1.
  // a-b" passes unescaped.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  A \t\n  title\xE3\x80\x80here  ", "A title here"},
      {"*bold* _u_ `c`", "\\*bold\\* \\_u\\_ \\`c\\`"},
      {"[x](y) {z} <t>", "\\[x\\]\\(y\\) \\{z\\} \\<t\\>"},
      {"#1! a|b \\ end", "\\#1\\! a\\|b \\\\ end"},
      {"1. a-b+c~d", "1. a-b+c~d"},
      {"\xC2\xA0\xE2\x80\x83", ""},
      {"\xEF\xBB\xBFkeep\xC2\x85", "keep\xC2\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markdown_text(c.in), c.out) << c.in;
}

TEST(WebText, PercentEncodingOfUnsafeAddressCharacters) {
  EXPECT_EQ(percent_encode_unsafe("a b\tc<d>e\\f"), "a%20b%09c%3Cd%3Ee%5Cf");
  // White space beyond ASCII is encoded byte by byte, so U+00A0 becomes "%C2%A0". The next check
  // shows that a "%41" already present is neither decoded nor encoded twice.
  EXPECT_EQ(percent_encode_unsafe("\xC2\xA0|\xE3\x80\x80|\xEF\xBB\xBF"), "%C2%A0|%E3%80%80|%EF%BB%BF");
  EXPECT_EQ(percent_encode_unsafe("\xC2\x85%41Zz"), "\xC2\x85%41Zz");
}

TEST(WebText, NormalizeText) {
  // Three CRLF pairs shrink to one blank line, spaces beside a newline go, and a lone carriage
  // return becomes a newline. Between letters U+FEFF is kept.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  one \r\n\r\n\r\n two\t\tthree  ", "one\n\ntwo three"},
      {" \t\r\n ", ""},
      {"\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b\xEF\xBB\xBF", "a\xEF\xBB\xBF" "b"},
      {"a\xC2\xA0" "b", "a b"},
      {"a \n b\n\n\n\nc", "a\nb\n\nc"},
      {"x\ry", "x\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
  // U+FEFF at the ends is no white space to the normaliser, but trimming removes it.
  EXPECT_EQ(normalize_text("\xEF\xBB\xBFx"), "x");
}

TEST(WebText, WebAddresses) {
  struct Case {
    const char* in;
    // Refused are addresses with a user name or password, the schemes other than http and https,
    // and a relative path. Accepted ones come back normalised: lower-case host, "/" for an empty
    // path, Punycode for a non-ASCII host.
    const char* href;  // nullptr: refused
  } cases[] = {
      {"HTTPS://Example.COM/a", "https://example.com/a"},
      {"http://example.com", "http://example.com/"},
      {"https://user@example.com/", nullptr},
      {"https://:pw@example.com/", nullptr},
      {"ftp://example.com/", nullptr},
      {"mailto:a@b.c", nullptr},
      {"data:text/plain,x", nullptr},
      {"/relative/path", nullptr},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.in);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.in;
    } else {
      ASSERT_TRUE(url.has_value()) << c.in;
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(WebText, SizesAndCounts) {
  // Counted in UTF-16 units without white space: a and b give 2, and the emoji, a surrogate pair,
  // gives 2 more.
  EXPECT_EQ(visible_length("a b\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(visible_length(" \xC2\xA0\xE3\x80\x80"), 0u);
  EXPECT_EQ(private_use_count("\xEE\x80\x80x\xF3\xB0\x80\x80\xEF\xA3\xBF"), 3u);
  EXPECT_EQ(strip_whitespace(" a\tb\xC2\xA0" "c "), "abc");

  std::string limit(kMaxCaptureUtf16, 'a');
  EXPECT_TRUE(check_text_size(limit).has_value());
  limit += 'a';
  EXPECT_EQ(check_text_size(limit).error().error_code, "document_text_too_large");
  std::string astral;
  // Each character takes two UTF-16 units, so 10,000,001 characters make 20,000,002 units.
  for (int i = 0; i < 10'000'001; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(check_text_size(astral).has_value());
}

TEST(WebText, CssStringsParseBackToTheSameValue) {
  EXPECT_EQ(css_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The space after each hex escape ends it; without one, a hex digit that follows would be read
  // as part of the escape.
  EXPECT_EQ(css_string("x\ny\x1f"), "\"x\\a y\\1f \"");
  for (std::string value : {std::string("a\"b"), std::string("tab\there"), std::string("new\nline\\")}) {
    // The node is built by hand, so the value reaches the attribute without passing through the
    // HTML parser.
    html::Document page;
    html::Node* body = page.create(html::NodeKind::Element, "div");
    html::Document::append_child(page.root(), body);
    body->attributes.push_back({"id", value});
    auto found = select_all(page, nullptr, "[id=" + css_string(value) + "]");
    ASSERT_EQ(found.size(), 1u) << value;
    EXPECT_EQ(found[0], body);
  }
}

TEST(WebText, UnwrapKeepsChildrenInOrder) {
  auto page = html::parse_document("<p>a<span>b<i>c</i>d</span>e</p>");
  ASSERT_TRUE(page.has_value());
  auto spans = select_all(*page, nullptr, "span");
  ASSERT_EQ(spans.size(), 1u);
  unwrap_element(spans[0]);
  auto p = select_all(*page, nullptr, "p");
  // The children take the span's place, so "b", the i element and "d" stay between "a" and "e".
  EXPECT_EQ(html::serialize(*p[0], true), "<p>ab<i>c</i>de</p>");
  EXPECT_TRUE(select_all(*page, nullptr, "span").empty());
  // A scope never selects itself.
  EXPECT_TRUE(select_all(*page, p[0], "p").empty());
}

}  // namespace
}  // namespace data
