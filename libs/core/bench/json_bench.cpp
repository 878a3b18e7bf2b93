// Parse and compact dump of a ~1 MB document shaped like stored records (objects of
// strings, integers, floats and small arrays), and the parse of one 5 MB manuscript string
// (paragraphs of words, a few accented letters, a newline escape pair between paragraphs).
// Reports bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

using fw::json::Array;
using fw::json::Object;
using fw::json::Value;

const std::string& document() {
  static const std::string text = [] {
    Array rows;
    for (int i = 0; rows.size() < 100000; ++i) {
      Object row;
      row.insert("id", "chunk-" + std::to_string(i));
      row.insert("index", i);
      row.insert("score", 0.5 + i * 1e-4);
      row.insert("text", "Le narrateur \"observe\" la mer,\n puis s'endort. \xc3\xa9t\xc3\xa9 " + std::to_string(i * 7));
      row.insert("tags", Value(Array{Value("a"), Value("b"), Value(i % 3 == 0)}));
      Object meta;
      meta.insert("updatedAt", 1700000000000LL + i);
      meta.insert("vector", Value(Array{Value(0.125), Value(-1.5e-7), Value(3.0)}));
      row.insert("metadata", Value(std::move(meta)));
      rows.push_back(Value(std::move(row)));
      if (i % 256 == 0 && Value(rows).dump().size() > (1 << 20)) break;
    }
    return Value(std::move(rows)).dump();
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = fw::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// `accented`: one word in eight is "été" (two two-byte sequences), as in a French text.
std::string manuscript_document(bool accented) {
  static const char* kWords[] = {"the", "lantern", "river", "quietly", "stone", "whisper", "harbor", "amber"};
  std::string body;
  uint32_t seed = 7;
  while (body.size() < (5u << 20)) {
    for (int w = 0; w < 120; ++w) {
      seed = seed * 1103515245u + 12345u;
      const size_t pick = (seed >> 16) % 8;
      body += accented && pick == 5 ? "\xc3\xa9t\xc3\xa9" : kWords[pick];
      body += w == 119 ? "." : " ";
    }
    body += "\n\n";
  }
  Object input;
  input.insert("markdown", Value(std::move(body)));
  return Value(std::move(input)).dump();
}

void BM_ParseManuscriptString(benchmark::State& state) {
  const std::string text = manuscript_document(state.range(0) != 0);
  for (auto _ : state) {
    auto v = fw::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManuscriptString)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Dump(benchmark::State& state) {
  const std::string& text = document();
  Value v = *fw::json::parse(text);
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    v.dump_to(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
