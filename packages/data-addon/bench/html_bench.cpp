// HTML parse and conversions on a ~1 MB page, against gumbo's own parse of the same bytes
// (the reference: our guards and tree copy should cost a fraction of it), plus the hostile
// shapes the guards exist for: 1 MB of nested div and re-opened formatting elements must
// be refused quickly and without large memory.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "formats/html.h"
#include "formats/html_markdown.h"
#include "formats/html_plain_text.h"
#include "formats/markdown.h"

namespace {

const std::string& page() {
  static const std::string text = [] {
    std::string s = "<!doctype html><html><head><title>t</title></head><body>";
    for (int i = 0; s.size() < (1u << 20); ++i)
      s += "<div class=\"c" + std::to_string(i) + "\"><h2>Part " + std::to_string(i) +
           "</h2><p>Some <b>bold</b> and <em>em</em> text with <a href=\"/x/" + std::to_string(i) +
           "\">a link</a> &amp; more words, AT&amp;T.<br>Next line</p><ul><li>one</li><li>two "
           "<span data-mention-section=\"c\" data-mention-id=\"" +
           std::to_string(i) + "\">@x</span></li></ul></div>\n";
    return s + "</body></html>";
  }();
  return text;
}

const std::string& markdown_text() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i)
      s += "## Part " + std::to_string(i) + "\n\nSome **bold** and *em* text &amp; AT&T \\& more,\nnext line with "
           "[a link](https://x.org/" + std::to_string(i) + ").\n\n- one\n- [x] two &copy;\n  - nested\n\n"
           "| a | b |\n|---|---|\n| c | d |\n\n";
    return s;
  }();
  return text;
}

void BM_GumboReference(benchmark::State& state) {
  const std::string& s = page();
  for (auto _ : state) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, s.data(), s.size());
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_GumboReference)->Unit(benchmark::kMillisecond);

void BM_ParseDocument(benchmark::State& state) {
  const std::string& s = page();
  for (auto _ : state) benchmark::DoNotOptimize(data::html::parse_document(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

void BM_HtmlToMarkdown(benchmark::State& state) {
  const std::string& s = page();
  for (auto _ : state) benchmark::DoNotOptimize(data::html_markdown::html_to_markdown(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_HtmlToMarkdown)->Unit(benchmark::kMillisecond);

void BM_HtmlToPlainText(benchmark::State& state) {
  const std::string& s = page();
  for (auto _ : state) benchmark::DoNotOptimize(data::html_markdown::html_to_plain_text(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_HtmlToPlainText)->Unit(benchmark::kMillisecond);

// The plain text of a rendered Markdown chapter (what a save derives from its body), read in
// one pass, next to the same text through the parsed tree: the ratio is what the one pass
// saves.
const std::string& rendered_chapter() {
  static const std::string html = *data::markdown::render_html(markdown_text());
  return html;
}

void BM_PlainTextOfRenderedChapterInOnePass(benchmark::State& state) {
  const std::string& s = rendered_chapter();
  if (!data::html_markdown::plain_text_in_one_pass(s)) state.SkipWithError("not read in one pass");
  for (auto _ : state) benchmark::DoNotOptimize(data::html_markdown::html_to_plain_text(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_PlainTextOfRenderedChapterInOnePass)->Unit(benchmark::kMillisecond);

void BM_PlainTextOfRenderedChapterThroughTree(benchmark::State& state) {
  const std::string& s = rendered_chapter();
  for (auto _ : state) benchmark::DoNotOptimize(data::html_markdown::html_to_plain_text_through_tree(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_PlainTextOfRenderedChapterThroughTree)->Unit(benchmark::kMillisecond);

void BM_RenderMarkdown(benchmark::State& state) {
  const std::string& s = markdown_text();
  for (auto _ : state) benchmark::DoNotOptimize(data::markdown::render_html(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond);

// A table of 128 columns (the widest parsed as a table) filling 1 MB: the library's
// per-row cost is quadratic in the cells, so this is the slowest table input.
void BM_RenderWidestTables(benchmark::State& state) {
  std::string row = "|";
  for (int i = 0; i < 127; ++i) row += "a|";
  std::string delimiter = "|";
  for (int i = 0; i < 127; ++i) delimiter += "-|";
  std::string s = row + "\n" + delimiter + "\n";
  while (s.size() < (1u << 20)) s += row + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(data::markdown::render_html(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_RenderWidestTables)->Unit(benchmark::kMillisecond);

void BM_RefuseMegabyteOfNestedDivs(benchmark::State& state) {
  std::string s;
  while (s.size() < (1u << 20)) s += "<div>";
  for (auto _ : state) {
    auto r = data::html::parse_document(s);
    if (r) state.SkipWithError("accepted");
  }
}
BENCHMARK(BM_RefuseMegabyteOfNestedDivs)->Unit(benchmark::kMillisecond);

// 1000 distinct formatting elements, then paragraphs that each re-create all of them.
void BM_ReopenedFormattingElements(benchmark::State& state) {
  std::string s = "<body><p>";
  for (int i = 0; i < 1000; ++i) s += "<b id=" + std::to_string(i) + ">";
  while (s.size() < 18 * 1024 + 9000) s += "</p><p>x";
  for (auto _ : state) {
    auto r = data::html::parse_document(s);
    if (r) state.SkipWithError("accepted");
  }
}
BENCHMARK(BM_ReopenedFormattingElements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
