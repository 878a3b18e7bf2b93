// Decoding of a source request that carries a large document (a saveDocument with a body of
// the given size), against reading the same text as plain JSON. The ratio is the cost the
// source decoding adds on top of the reader: its copies of the second-level input and of
// the framing form that the routing tables read.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "base/shared_names.h"
#include "request/request.h"
#include "request/source_action.h"

namespace data::source {
namespace {

std::string save_request(size_t body_bytes) {
  std::string body(body_bytes, 'a');
  for (size_t i = 80; i < body.size(); i += 81) body[i] = ' ';
  return R"({"scope":{"kind":"project","databasePath":"/p/project.sqlite"},"command":{"operation":"source","action":{"operation":"fileMutation","input":{"operation":"saveDocument","input":{"section":"chapters","relativePath":"chapters/a.md","title":"A","markdown":")" +
         body + R"(","expectedUpdatedAt":1}}}}})";
}

void BM_PlainJsonRead(benchmark::State& state) {
  std::string text = save_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SourceRequestDecode(benchmark::State& state) {
  install_source_decoder();
  std::string text = save_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(request::decode_request(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_PlainJsonRead)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_SourceRequestDecode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace data::source

BENCHMARK_MAIN();
