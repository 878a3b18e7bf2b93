// The eight format operations through the whole request path (request text in, reply text
// out, no scope), with their decoding refusals, limits and the examples of each operation.
#include "formats/format_actions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "command/execute.h"
#include "family_requests.h"
#include "modules.h"
#include "test_tmp_dir.h"

namespace data {
namespace {

using test::parse_json;
using namespace web_source;

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

std::string js(std::string_view s) { return json::Value(std::string(s)).dump(); }

class FormatActions : public ::testing::Test {
 protected:
  void SetUp() override { install_modules(); }

  json::Value run(std::string_view operation, std::string_view input) {
    std::string text = R"({"scope":null,"command":{"operation":"source","action":{"operation":"format","input":{"operation":)" +
                       js(operation) + R"(,"input":)" + std::string(input) + "}}}}";
    return parse_json(execute_with_retry(session_.state(), text, std::nullopt));
  }
  json::Value value(std::string_view operation, std::string_view input) {
    json::Value reply = run(operation, input);
    EXPECT_EQ(reply.get("ok")->dump(), "true") << reply.dump();
    const json::Value* v = reply.get("value");
    return v ? *v : json::Value();
  }
  std::string code(std::string_view operation, std::string_view input) {
    json::Value reply = run(operation, input);
    const json::Value* c = reply.get("errorCode");
    return c && c->as_string() ? *c->as_string() : reply.dump();
  }

  test::FamilySession session_;
  test::TestTmpDir dir_;
};

TEST_F(FormatActions, DecodingRefusals) {
  struct Case {
    const char* operation;
    const char* input;
  } cases[] = {
      {"inspectChapter", R"({"html":"<p>x</p>","url":"https://a.b/"})"},
      {"browserMarkdown", R"({"html":"","url":"https://a.b/","title":"","scope":"page","sourceLabel":"","timeLabel":""})"},
      {"browserMarkdown", R"({"html":"","url":"https://a.b/","title":"","scope":"Page","sourceLabel":"","timeLabel":"","collectedAtText":""})"},
      {"importMarkdown", R"({"filePath":"/a.md","maxInputBytes":-1,"maxOutputCharacters":1})"},
      {"importMarkdown", R"({"filePath":"/a.md","maxInputBytes":1.5,"maxOutputCharacters":1})"},
      {"FormatMarkdown", R"({})"},
      {"inspectOcrChapter", R"({"title":null,"text":"x"})"},
      {"convertMarkdown", R"({"markdown":[1]})"},
      {"importHtml", R"({"html":"a","html":"b"})"},
      {"matchCleaningRules", R"({"rules":[["a"]]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.operation, c.input), "local_data_invalid_request") << c.input;
  // The positional form of a record is accepted.
  EXPECT_EQ(value("convertMarkdown", R"([["*a*"],null])").dump(), R"({"texts":["<p><em>a</em></p>\n"]})");
}

TEST_F(FormatActions, ConvertMarkdown) {
  EXPECT_EQ(value("convertMarkdown", R"({"markdown":["a\nb","&copy; it's"]})").dump(),
            R"({"texts":["<p>a<br>b</p>\n","<p>&copy; it&#39;s</p>\n"]})");
  EXPECT_EQ(value("convertMarkdown", R"({"html":["<p><strong>b</strong></p>  "]})").dump(), R"({"texts":["**b**"]})");
  EXPECT_EQ(value("convertMarkdown", R"({"markdown":[]})").dump(), R"({"texts":[]})");
  EXPECT_EQ(code("convertMarkdown", R"({})"), "local_data_invalid_request");
  EXPECT_EQ(code("convertMarkdown", R"({"markdown":[],"html":[]})"), "local_data_invalid_request");
}

TEST_F(FormatActions, FormatMarkdown) {
  json::Value md = value("formatMarkdown", R"({"markdown":"---\ntitle: X\n---\n* a   b\n* c"})");
  EXPECT_EQ(md.dump(), R"({"ok":true,"markdown":"---\ntitle: X\n---\n- a b\n- c\n","html":"<ul>\n<li>a b</li>\n<li>c</li>\n</ul>\n"})");
  json::Value html = value("formatMarkdown", R"({"markdown":null,"html":"<p>Hello   <em>there</em></p>"})");
  EXPECT_EQ(*html.get("markdown")->as_string(), "Hello *there*\n");
  EXPECT_EQ(code("formatMarkdown", R"({})"), "local_data_invalid_request");
  EXPECT_EQ(code("formatMarkdown", R"({"markdown":"a","html":"b"})"), "local_data_invalid_request");
}

TEST_F(FormatActions, ImportHtml) {
  auto confidence = [&](int n) {
    return *value("importHtml", R"({"html":)" + js("<p>" + words(n) + "</p>") + "}").get("confidence")->as_string();
  };
  EXPECT_EQ(confidence(99), "low");
  EXPECT_EQ(confidence(100), "medium");
  EXPECT_EQ(confidence(300), "high");
  json::Value v = value("importHtml", R"({"html":"<h1>T</h1><p>one\u00a0 two</p>"})");
  EXPECT_EQ(v.dump(), R"({"markdown":"# T\n\none  two","textUnitCount":3,"confidence":"low","contentSample":"T one two"})");
  EXPECT_EQ(code("importHtml", R"({"html":"<script>x</script>"})"), "extract_failed");

  std::string limit(kImportHtmlMaxUtf16 + 1, 'a');
  auto over = run_format_action(FormatAction{ImportHtml{limit}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code, "document_output_too_large");
}

TEST_F(FormatActions, InspectOcrChapter) {
  json::Value forty = value("inspectOcrChapter", R"({"title":" T ","text":)" + js(words(40)) + "}");
  EXPECT_EQ(*forty.get("confidence")->as_string(), "medium");
  EXPECT_EQ(*forty.get("title")->as_string(), " T ");
  EXPECT_EQ(*forty.get("extractor")->as_string(), "ocr");
  EXPECT_EQ(forty.get("textUnitCount")->dump(), "40");
  EXPECT_EQ(code("inspectOcrChapter", R"({"title":"","text":)" + js(words(39)) + "}"),
            "browser_capture_ocr_quality_low");
  EXPECT_EQ(code("inspectOcrChapter", R"({"title":"","text":)" + js(words(40) + " \xEE\x80\x80") + "}"),
            "browser_capture_ocr_quality_low");
  EXPECT_EQ(code("inspectOcrChapter", R"({"title":"","text":)" + js(words(40) + " \xEF\xBF\xBD") + "}"),
            "browser_capture_ocr_quality_low");

  json::Value paras = value("inspectOcrChapter", R"({"title":"","text":)" +
                                                     js("<b>" + words(20) + "\n\n\n\nlast\nline " + words(20)) + "}");
  std::string text = *paras.get("text")->as_string();
  EXPECT_NE(text.find("w19\n\nlast\nline"), std::string::npos);
  std::string md = *paras.get("markdown")->as_string();
  EXPECT_EQ(md.find("**"), std::string::npos) << md;
  EXPECT_NE(md.find("&lt;b>"), std::string::npos) << md;  // shown as text
}

TEST_F(FormatActions, MatchCleaningRules) {
  EXPECT_EQ(value("matchCleaningRules", R"({"rules":[{"pattern":"a","texts":["a","ab"]}]})").dump(), "[[0]]");
  EXPECT_EQ(value("matchCleaningRules",
                  R"({"rules":[{"pattern":"(","texts":["("]},{"pattern":"a)|(b","texts":["a"]},{"pattern":"\\d+","texts":["12","x","3"]}]})")
                .dump(),
            "[null,null,[0,2]]");
  EXPECT_EQ(value("matchCleaningRules", R"({"rules":[]})").dump(), "[]");
  // Realistic chapter-heading patterns fit the compiled-size limit.
  EXPECT_EQ(value("matchCleaningRules",
                  R"({"rules":[{"pattern":"第[\\p{Han}0-9]+章.*","texts":["第十二章 归来","第12章","序章"]},)"
                  R"({"pattern":"(?i)chapter\\s+\\d+","texts":["Chapter 12","chapter12"]}]})")
                .dump(),
            "[[0,1],[0]]");
  EXPECT_EQ(value("matchCleaningRules", R"({"rules":[{"pattern":)" + js(std::string(2049, 'a')) + R"(,"texts":[]}]})")
                .dump(),
            "[null]");
  // Perl classes are Unicode classes: a full-width space, Arabic-Indic digits, Han letters.
  EXPECT_EQ(value("matchCleaningRules",
                  R"({"rules":[{"pattern":"a\\sb","texts":["a　b","a b","ab"]},)"
                  R"({"pattern":"\\d+","texts":["١٢","12","x"]},)"
                  R"({"pattern":"[\\w-]+","texts":["汉字-x","a b"]},)"
                  R"({"pattern":"\\S+\\Q\\d\\E","texts":["x\\d","x1"]}]})")
                .dump(),
            "[[0,1],[0,1],[0],[0]]");
  EXPECT_EQ(value("matchCleaningRules", R"({"rules":[{"pattern":"a.b","texts":["a\nb","axb"]}]})").dump(), "[[1]]");
  std::string many = R"({"rules":[)";
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + R"({"pattern":"a","texts":[]})";
  EXPECT_EQ(code("matchCleaningRules", many + "]}"), "local_data_invalid_request");
}

TEST_F(FormatActions, ImportMarkdown) {
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << content;
    return dir_.path() + "/" + name;
  };
  auto input = [](const std::string& path, uint64_t in = 1000, uint64_t out = 1000) {
    return R"({"filePath":)" + js(path) + R"(,"maxInputBytes":)" + std::to_string(in) +
           R"(,"maxOutputCharacters":)" + std::to_string(out) + "}";
  };
  std::string doc = write("Doc.MD", "---\ntitle: T\n---\nHello *x*\n");
  EXPECT_EQ(value("importMarkdown", input(doc)).dump(), R"({"html":"<p>Hello <em>x</em></p>\n","warnings":[]})");
  EXPECT_EQ(value("importMarkdown", input(dir_.path() + "/./Doc.MD", 1000, 24)).dump(),
            R"({"html":"<p>Hello <em>x</em></p>\n","warnings":[]})");
  EXPECT_EQ(code("importMarkdown", input(doc, 1000, 23)), "document_output_too_large");
  EXPECT_EQ(code("importMarkdown", input(doc, 10)), "document_input_too_large");
  std::string bad = write("bad.markdown", "ok \xFF");
  auto refused = run("importMarkdown", input(bad));
  EXPECT_EQ(*refused.get("errorCode")->as_string(), "document_encoding_invalid");
  EXPECT_NE(refused.get("message"), nullptr);
  write("note.txt", "x");
  write(".md", "x");
  for (std::string path : {dir_.path() + "/note.txt", std::string("relative/a.md"), dir_.path() + "/../x/a.md",
                           dir_.path() + "/.md", dir_.path() + "/missing.md"})
    EXPECT_EQ(code("importMarkdown", input(path)), "document_input_invalid") << path;
  EXPECT_EQ(code("importMarkdown", input(doc, 0)), "document_input_invalid");
  EXPECT_EQ(code("importMarkdown", input(doc, 10, 0)), "document_input_invalid");
}

TEST_F(FormatActions, InspectChapter) {
  std::string page = "<html><body><nav><a href='/'>Home</a></nav><article><h1>Ch 1</h1><p>" + words(120) +
                     "</p></article></body></html>";
  json::Value record = value("inspectChapter", R"({"html":)" + js(page) + "}");
  const json::Value* ex = record.get("extracted");
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(*ex->get("title")->as_string(), "Ch 1");
  EXPECT_EQ(*ex->get("confidence")->as_string(), "medium");
  EXPECT_EQ(record.get("unreadable"), nullptr);
}

TEST_F(FormatActions, BrowserMarkdown) {
  auto input = [](const std::string& html, const std::string& title, const char* scope,
                  const std::string& url = "https://ex.com/dir/page.html") {
    return R"({"html":)" + js(html) + R"(,"url":)" + js(url) + R"(,"title":)" + js(title) +
           R"(,"scope":")" + scope + R"(","sourceLabel":"Source","timeLabel":"Captured","collectedAtText":"today"})";
  };
  std::string body = "<p>Read <a href='next.html'>on</a> <img src='ftp://ex.com/i.png' alt='i'> <span "
                     "data-mention-section='c' data-mention-id='1'>Anna</span></p>";
  std::string doc = *value("browserMarkdown", input(body, "A *title*", "selection")).as_string();
  EXPECT_EQ(doc,
            "> Source: [A \\*title\\*](<https://ex.com/dir/page.html>) \xC2\xB7 Captured: today\n\n"
            "Read [on](https://ex.com/dir/next.html) Anna\n")
      << doc;

  // A base element decides where relative links point; a title of white space gives way to the url.
  std::string based = "<html><head><base href='https://other.org/x/'></head><body><p>See <a href='y'>y</a></p></body></html>";
  std::string d2 = *value("browserMarkdown", input(based, " \xC2\xA0 ", "selection", "https://ex.com/a b")).as_string();
  EXPECT_EQ(d2, "> Source: [https://ex.com/a b](<https://ex.com/a%20b>) \xC2\xB7 Captured: today\n\n"
                "See [y](https://other.org/x/y)\n") << d2;
  std::string unresolvable = "<html><head><base href='http://[bad'></head><body><p><a href='z'>z</a></p></body></html>";
  EXPECT_NE(value("browserMarkdown", input(unresolvable, "t", "selection")).as_string()->find("https://ex.com/dir/z"),
            std::string::npos);

  // Page scope: the article is extracted, the menu left out; without an extraction the whole body.
  std::string page = "<nav><a href='/'>Menu</a></nav><article><p>" + words(120) + "</p></article>";
  std::string d3 = *value("browserMarkdown", input(page, "t", "page")).as_string();
  EXPECT_EQ(d3.find("Menu"), std::string::npos);
  std::string small = "<div>short text</div>";
  EXPECT_NE(value("browserMarkdown", input(small, "t", "page")).as_string()->find("short text"), std::string::npos);

  EXPECT_EQ(code("browserMarkdown", input(body, "t", "page", "ftp://ex.com/")), "browser_command_failed");
  EXPECT_EQ(code("browserMarkdown", input(body, "t", "page", "https://u@ex.com/")), "browser_command_failed");
  EXPECT_EQ(code("browserMarkdown", input("<script>x</script>", "t", "selection")), "browser_command_failed");
  EXPECT_EQ(code("browserMarkdown", input(body, std::string(8001, 't'), "selection")), "document_text_too_large");
  EXPECT_EQ(value("browserMarkdown", input(body, std::string(8000, 't'), "selection")).is_string(), true);

  BrowserText big{std::string(kBrowserHtmlMaxUtf16 + 1, 'a'), "https://ex.com/", "t", CaptureScope::Selection,
                  "s", "t", "c"};
  auto over = run_format_action(FormatAction{big});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code, "document_text_too_large");
}

}  // namespace
}  // namespace data
