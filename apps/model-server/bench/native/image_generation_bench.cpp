// One whole 512 x 512 generation through the image pipeline with the server's picture
// codecs, on a generated 4-bit folder a quarter of the published widths: the time of each
// stage, one transformer step run alone beside the steps inside the generation, and the
// share of the total spent outside the networks (loading, tokens, scheduling, PNG). The
// goal: that share at 10% or less.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "image/pipeline.h"
#include "image/test_image_folders.h"
#include "image/transformer.h"
#include "images/image_pixels.h"
#include "model_runtime/runtime.h"

namespace rt = fw::runtime;
namespace img = fw::runtime::image;

namespace {

struct Folder {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("image-gen-bench-" + std::to_string(::getpid()));
  bool ok = false;
  Folder() {
    img::ImageTestModelOptions o;
    o.shape = img::ImageTestShape::Quarter;
    o.bits = 4;
    o.tokenizer_dir = rt::default_tokenizer_dir();
    ok = img::write_image_test_model(dir, o).has_value();
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

img::PipelineHooks codecs() {
  img::PipelineHooks h;
  h.decode_reference = [](std::span<const uint8_t> bytes) -> rt::Result<img::Array> {
    auto p = fw::model_server::reference_pixels(bytes);
    if (!p) return rt::fail(img::kErrImageInvalidInput, "reference");
    img::Array a(p->shape);
    std::copy(p->values.begin(), p->values.end(), a.ptr());
    return a;
  };
  h.encode_png = [](const img::Array& a, int64_t w, int64_t hgt) -> rt::Result<std::vector<uint8_t>> {
    auto png = fw::model_server::png_bytes(a.shape, std::span<const float>(a.ptr(), static_cast<size_t>(a.numel())), w, hgt);
    if (!png) return rt::fail(img::kErrImageInvalidOutput, "png");
    return std::move(*png);
  };
  return h;
}

void BM_Generation512Quarter(benchmark::State& state) {
  static Folder folder;
  if (!folder.ok) return state.SkipWithError("cannot write the model folder");
  auto pipeline = img::FluxImagePipeline::open(folder.dir, codecs(), 1);
  if (!pipeline) return state.SkipWithError(pipeline.error().message.c_str());
  img::PipelineTimings t;
  for (auto _ : state) {
    auto png = (*pipeline)->generate("a lighthouse on a cliff at dusk, oil painting", 512, 512, std::nullopt,
                                     [](std::string_view) {});
    if (!png) return state.SkipWithError(png.error().message.c_str());
    t = (*pipeline)->last_timings();
  }
  double steps = 0;
  for (double s : t.steps) steps += s;
  const double networks = (t.text_encoding - t.text_encoder_load) + steps + (t.decoding - t.decoder_load);
  state.counters["total_ms"] = t.total;
  state.counters["tokens_ms"] = t.tokens;
  state.counters["text_encoder_load_ms"] = t.text_encoder_load;
  state.counters["text_encoding_ms"] = t.text_encoding - t.text_encoder_load;
  state.counters["transformer_load_ms"] = t.transformer_load;
  state.counters["step_ms"] = t.steps.empty() ? 0 : steps / static_cast<double>(t.steps.size());
  // The first step pages the freshly mapped weights in; the later ones find them resident.
  state.counters["first_step_ms"] = t.steps.empty() ? 0 : t.steps.front();
  state.counters["later_steps_ms"] =
      t.steps.size() < 2 ? 0 : (steps - t.steps.front()) / static_cast<double>(t.steps.size() - 1);
  state.counters["decoder_load_ms"] = t.decoder_load;
  state.counters["decoding_ms"] = t.decoding - t.decoder_load;
  state.counters["png_ms"] = t.png;
  state.counters["outside_networks_pct"] = 100.0 * (t.total - networks) / t.total;

  // One step of the same transformer run alone, as the transformer benchmark measures it.
  auto tr = img::Transformer::load(folder.dir / "transformer");
  if (!tr) return state.SkipWithError(tr.error().message.c_str());
  img::NoiseGenerator g(3);
  img::Array hidden({1, 1024, 128}), context({1, 512, (*tr)->config().joint_attention_dim});
  g.fill(hidden);
  g.fill(context);
  auto ids = img::combine_position_ids(512, 512, 512, 2);
  const auto start = std::chrono::steady_clock::now();
  auto out = (*tr)->forward(hidden, context, {0.5f}, std::nullopt, ids->image, ids->text);
  state.counters["step_alone_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out) state.SkipWithError(out.error().message.c_str());
}
BENCHMARK(BM_Generation512Quarter)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
