// Front matter, document files and word counts. The YAML build is measured against libyaml's
// bare event scan of the same text (the reference: building values should cost a small
// multiple of scanning), and the hostile shapes the limits exist for (an alias bomb, 200,000
// nested brackets) must be refused in time proportional to their own size.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

#include "formats/document_file.h"
#include "formats/format_write.h"
#include "formats/text.h"
#include "formats/word_count.h"
#include "formats/yaml.h"

namespace {

// Built once on first call and kept for the whole run, so the scan and parse benchmarks read
// identical bytes and manuscript() can reuse them. The reference stays valid because the string is
// static.
const std::string& front_matter() {
  static const std::string text = [] {
    std::string s = "id: 01HZX3ABCDEF\nnumber: Chapter 12\nstatus: draft\nsize: 120\n"
                    "tags: [storm, sea, 'night watch']\nbase: &b {color: blue, icon: ship}\n";
    for (int i = 0; i < 200; ++i) {
      // Each of the 200 entries merges the mapping anchored as b above, so alias and merge
      // handling recurs throughout. The plain scalars take forms that YAML 1.1 gives types to: a
      // timestamp with an offset, 12:30 as base 60 (750), and a float with an underscore.
      s += "k" + std::to_string(i) + ":\n  <<: *b\n  when: 2001-12-14 21:59:43.10 -5\n"
           "  n: 12:30\n  f: 1_000.5\n  t: 'quoted " + std::to_string(i) + "'\n";
    }
    return s;
  }();
  return text;
}

void BM_LibyamlScanReference(benchmark::State& state) {
  const std::string& text = front_matter();
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    // libyaml keeps a pointer to this input without copying it, so the text must outlive the
    // parser.
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    size_t n = 0;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&p, &ev)) break;
      // Read the type first: yaml_event_delete clears the event.
      bool end = ev.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&ev);
      ++n;
      if (end) break;
    }
    yaml_parser_delete(&p);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlScanReference);

void BM_ParseFrontMatter(benchmark::State& state) {
  const std::string& text = front_matter();
  for (auto _ : state) benchmark::DoNotOptimize(data::yaml::parse_front_matter_yaml(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFrontMatter);

// Each level lists the previous one ten times, so a0 holds 10 scalars, a1 stands for 100 and a12
// for 10^13, from under 1 kB of text.
void BM_RefuseAliasBomb(benchmark::State& state) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(data::yaml::parse_front_matter_yaml(text));
}
BENCHMARK(BM_RefuseAliasBomb);

void BM_RefuseDeepNesting(benchmark::State& state) {
  // The brackets balance, so depth is what sets this input apart, not a missing close.
  const std::string text = std::string(200'000, '[') + std::string(200'000, ']');
  for (auto _ : state) benchmark::DoNotOptimize(data::yaml::parse_front_matter_yaml(text));
}
BENCHMARK(BM_RefuseDeepNesting);

// Fenced front matter followed by a body, shared by the word count, parse and render benchmarks.
// Size is tested before each append, so the text ends at 1 MiB or less than one paragraph beyond.
const std::string& manuscript() {
  static const std::string text = [] {
    std::string s = "---\n" + front_matter() + "---\n# Chapter 12: The Storm\n\n";
    while (s.size() < (1u << 20)) {
      // Mixes word boundary cases: straight and curly apostrophes, a hyphen, Chinese with
      // full-width punctuation, Hangul, an emoji family held together by zero-width joiners,
      // accents and digits.
      s += "The rain didn't stop; well-known sailors said it\u2019s the worst in years. "
           "\u4F60\u597D\uFF0C\u4E16\u754C\u3002\uD55C\uAD6D\uC5B4 \U0001F468\u200D\U0001F469\u200D\U0001F467 "
           "caf\u00E9 na\u00EFve 3.14 abc123\n\n";
    }
    return s;
  }();
  return text;
}

void BM_CountWords(benchmark::State& state) {
  const std::string& text = manuscript();
  for (auto _ : state) benchmark::DoNotOptimize(data::markdown::count_words(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountWords);

void BM_ParseDocument(benchmark::State& state) {
  const std::string& text = manuscript();
  for (auto _ : state) benchmark::DoNotOptimize(data::markdown::parse_document(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument);

// Every iteration patches the same unchanged manuscript, so edits never accumulate.
void BM_RenderDocumentPatch(benchmark::State& state) {
  const std::string& text = manuscript();
  fw::json::Object patch;
  patch.insert("status", fw::json::Value("active"));
  const fw::json::Value p(std::move(patch));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data::format_write::render_document(text, "01HZX3ABCDEF", "The Storm", &p));
  }
}
BENCHMARK(BM_RenderDocumentPatch);

void BM_SanitizeFileName(benchmark::State& state) {
  // 34 characters precede the 100 x's, so the title's 134 exceed the 80 passed below.
  const std::string title = "Chapter 12: The Storm <draft> \u00E9t\u00E9 " + std::string(100, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(data::text::sanitize_file_name(title, 80, "_"));
}
BENCHMARK(BM_SanitizeFileName);

}  // namespace

BENCHMARK_MAIN();
