// Text-format inputs whose cost used to grow faster than their size, each at 1x, 10x and
// 100x: a long ordered list to Markdown, one element with very many attributes (refused),
// a capture of a page nested a level deeper per step, and Markdown made of quotes or one
// long narrow table (accepted while small, refused past the parse's memory budget). Time
// should grow about tenfold per decade; "peak_MB" is the most heap the call held beyond
// what was live before it (malloc is counted by this binary), and stays a small multiple
// of the input ("input_MB").
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "formats/html.h"
#include "formats/html_markdown.h"
#include "formats/markdown.h"
#include "formats/web_capture.h"

// ---- Heap accounting: every malloc-family call of the process, by usable size -----------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace heap {
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void grow(int64_t n) {
  int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
void shrink(int64_t n) { live.fetch_sub(n, std::memory_order_relaxed); }
int64_t usable(void* p) { return p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0; }
}  // namespace heap

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  heap::grow(heap::usable(p));
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  heap::grow(heap::usable(p));
  return p;
}
void* realloc(void* old, size_t n) {
  int64_t before = heap::usable(old);
  void* p = __libc_realloc(old, n);
  if (p != nullptr || n == 0) {
    heap::shrink(before);
    heap::grow(heap::usable(p));
  }
  return p;
}
void free(void* p) {
  heap::shrink(heap::usable(p));
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  heap::grow(heap::usable(p));
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// Runs `op` under the benchmark loop and reports the peak heap it needed.
template <typename Op>
void measure(benchmark::State& state, const std::string& input, Op op) {
  int64_t base = heap::live.load();
  heap::peak.store(base);
  for (auto _ : state) op();
  state.counters["peak_MB"] = static_cast<double>(heap::peak.load() - base) / 1e6;
  state.counters["input_MB"] = static_cast<double>(input.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// "refused" is 1 when the call failed (the expected outcome of the hostile cases).
void note_outcome(benchmark::State& state, bool accepted) { state.counters["refused"] = accepted ? 0 : 1; }

// 500 items per step, each a short sentence.
void BM_HtmlToMarkdownOrderedList(benchmark::State& state) {
  std::string html = "<body><ol>";
  for (int64_t i = 0; i < 500 * state.range(0); ++i)
    html += "<li>Item " + std::to_string(i) + " of the list, with a few words</li>\n";
  html += "</ol></body>";
  measure(state, html, [&] {
    auto r = data::html_markdown::html_to_markdown(html);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HtmlToMarkdownOrderedList)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One element with 2,000 distinct attributes per step: refused before the parse.
void BM_RefuseManyAttributes(benchmark::State& state) {
  std::string html = "<body><div";
  for (int64_t i = 0; i < 2000 * state.range(0); ++i) html += " data-a" + std::to_string(i) + "=\"v\"";
  html += ">text</div></body>";
  measure(state, html, [&] {
    auto r = data::html::parse_document(html);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RefuseManyAttributes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Ten nested levels per step (1,000 at 100x, near the nesting limit), each a div holding a
// paragraph of about 2.6 KB with a link, and the next level.
void BM_CaptureNestedPage(benchmark::State& state) {
  std::string words;
  while (words.size() < 2600) words += "Rain fell on the quiet harbour town all night long. ";
  std::string html = "<html><head><title>Deep</title></head><body>";
  const int64_t depth = 10 * state.range(0);
  for (int64_t i = 0; i < depth; ++i) html += "<div><p>" + words + "<a href=\"/n" + std::to_string(i) + "\">next</a></p>";
  for (int64_t i = 0; i < depth; ++i) html += "</div>";
  html += "</body></html>";
  measure(state, html, [&] {
    auto r = data::web_source::capture_page(html);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_CaptureNestedPage)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// 50,000 double quotes per step, one paragraph: each quote is a node of the parse.
void BM_RenderMarkdownQuotes(benchmark::State& state) {
  const std::string text(static_cast<size_t>(50'000 * state.range(0)), '"');
  measure(state, text, [&] {
    auto r = data::markdown::render_html(text);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RenderMarkdownQuotes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// A table of one-letter cells, 24 KB per step (2.4 MB at 100x).
void BM_RenderMarkdownNarrowTable(benchmark::State& state) {
  std::string text = "|a|b|c|\n|-|-|-|\n";
  while (text.size() < static_cast<size_t>(24'000 * state.range(0))) text += "|d|e|f|\n";
  measure(state, text, [&] {
    auto r = data::markdown::render_html(text);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RenderMarkdownNarrowTable)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Chapter prose with dialogue, emphasis and links, 100 KB per step: accepted at every size.
void BM_RenderMarkdownProse(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(100'000 * state.range(0)))
    text += "\"Stay,\" she said. The rain didn't stop; *well-known* sailors called it the worst in years, "
            "and the [harbour log](https://example.org/log) agreed.\nThe lamps burned low.\n\n";
  measure(state, text, [&] {
    auto r = data::markdown::render_html(text);
    note_outcome(state, r.has_value());
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RenderMarkdownProse)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
