// The image encoder next to the language model's prefill, in one run on 16 threads: one
// 1-megapixel image (1000 x 1000, sized to 992 x 992: 3,844 patches, 961 language-model
// tokens) through an encoder of the smallest published vision-language shape (Qwen3.5-0.8B's:
// 12 blocks, width 768, 12 heads, MLP 3,072, merger to 1,024; bf16 weights), and a prefill of
// the same 961 tokens through a generated model of that folder's language model (the hybrid
// form, 4-bit). Counters: ms_per_token (per language-model token), tokens. Goal: the encoder
// costs no more per token than prefill.
// The encoder runs on the matrix tiles (path argument 1), the FMA vectors (2) or the
// portable path (0); the alternated run takes a thread count too (16 and 8) and
// VISION_BENCH_ROUNDS rounds (5 unless set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "model_runtime/runtime.h"
#include "models/vision_encoder.h"
#include "models/vision_fma.h"
#include "models/vision_processor.h"
#include "models/vision_tiles.h"
#include "tensor/threads.h"
#include "weights/test_weights.h"

using namespace fw::runtime;

namespace {

constexpr int kThreads = 16;
// The encoder's shape where the parts' benchmarks need it.
constexpr int64_t kDepth = 12, kWidth = 768, kHeads = 12;

// The parts' benchmarks take VISION_BENCH_THREADS threads (16 unless set).
int part_threads() {
  const char* v = std::getenv("VISION_BENCH_THREADS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kThreads;
}

struct EncoderFixture {
  vision::VisionEncoder enc;
  std::vector<std::vector<uint16_t>> storage;  // bf16 weights the matrices view
  std::mt19937 rng{3};

  std::vector<float> normal(int64_t n, float scale, float mean = 0.f) {
    std::normal_distribution<float> d(mean, scale);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& f : v) f = d(rng);
    return v;
  }
  image::Linear linear(int64_t out, int64_t in) {
    const auto w = normal(out * in, 1.0f / std::sqrt(static_cast<float>(in)));
    std::vector<uint16_t> b(w.size());
    for (size_t i = 0; i < w.size(); ++i) b[i] = float_to_bf16(w[i]);
    storage.push_back(std::move(b));
    image::Linear l;
    l.m.rows = out;
    l.m.cols = in;
    l.m.w = storage.back().data();
    l.m.w_type = FloatType::BF16;
    l.bias = normal(out, 0.02f);
    return l;
  }
  EncoderFixture() {
    auto& c = enc.config;
    c.depth = kDepth;
    c.hidden = kWidth;
    c.intermediate = 3072;
    c.heads = kHeads;
    c.out_hidden = 1024;
    c.position_embeddings = 2304;
    const int64_t D = c.hidden, M = D * 4;
    storage.reserve(static_cast<size_t>(4 * c.depth + 4));
    enc.patch_embed = image::make_linear(D, c.patch_values(), normal(D * c.patch_values(), 0.02f), normal(D, 0.02f));
    enc.pos_embed = normal(c.position_embeddings * D, 0.5f);
    for (int64_t i = 0; i < c.depth; ++i) {
      vision::VisionBlock b;
      b.norm1_w = normal(D, 0.05f, 1.f);
      b.norm1_b = normal(D, 0.05f);
      b.norm2_w = normal(D, 0.05f, 1.f);
      b.norm2_b = normal(D, 0.05f);
      b.qkv = linear(3 * D, D);
      b.proj = linear(D, D);
      b.fc1 = linear(c.intermediate, D);
      b.fc2 = linear(D, c.intermediate);
      enc.blocks.push_back(std::move(b));
    }
    enc.merger.norm_w = normal(D, 0.05f, 1.f);
    enc.merger.norm_b = normal(D, 0.05f);
    enc.merger.fc1 = linear(M, M);
    enc.merger.fc2 = linear(c.out_hidden, M);
  }
};

EncoderFixture& encoder() {
  static EncoderFixture f;
  return f;
}

std::vector<uint8_t> megapixel() {
  std::vector<uint8_t> px(1000 * 1000 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 13 + i / 3000) % 256);
  return px;
}

// The encoder's product path for one run: 1 the matrix tiles, 2 the FMA vectors (tiles
// off), 0 the runtime's portable matrix products. Restores the previous switches on exit.
struct PathChoice {
  bool tiles_before, fma_before, missing;
  explicit PathChoice(int64_t path)
      : tiles_before(vision::tiles::set_enabled(path == 1)),
        fma_before(vision::fma::set_enabled(path == 2)),
        missing((path == 1 && !vision::tiles::available()) || (path == 2 && !vision::fma::available())) {}
  ~PathChoice() {
    vision::tiles::set_enabled(tiles_before);
    vision::fma::set_enabled(fma_before);
  }
};

const char* path_name(int64_t path) { return path == 1 ? "tiles" : path == 2 ? "fma" : "portable"; }

void BM_EncodeMegapixelImage(benchmark::State& state) {
  set_num_threads(kThreads);
  auto& f = encoder();
  const auto px = megapixel();
  const vision::ProcessorConfig proc;  // the published budget: 65,536 to 16,777,216 pixels
  PathChoice path(state.range(0));
  state.SetLabel(path_name(state.range(0)));
  if (path.missing) return state.SkipWithError("this machine lacks the path");
  int64_t tokens = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto img = vision::process_image(px.data(), 1000, 1000, proc);
    auto out = vision::encode(f.enc, img->patches, {img->grid});
    if (!out) state.SkipWithError(out.error().message.c_str());
    tokens = img->tokens();
    benchmark::DoNotOptimize(out->embeddings.ptr());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["ms_per_token"] = ms / static_cast<double>(state.iterations()) / static_cast<double>(tokens);
}

struct TextFixture {
  std::filesystem::path dir;
  std::unique_ptr<LanguageModel> model;
  TextFixture() {
    const char* base = std::getenv("FABLEWICK_TEST_TMP");
    std::filesystem::path root = base && *base ? base : "/tmp";
    dir = root / ("vision-bench-" + std::to_string(::getpid()));
    TestModelOptions o;
    o.shape = TestModelShape::Qwen35_0_8B;
    o.arch = Architecture::Qwen35Text;
    o.bits = 4;
    o.tokenizer_dir = default_tokenizer_dir();
    if (auto r = write_test_model(dir, o); !r) std::exit(1);
    model = std::move(*load_language_model(dir));
  }
  ~TextFixture() {
    model.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_PrefillSameTokenCount(benchmark::State& state) {
  set_num_threads(kThreads);
  static TextFixture f;
  const int64_t n = 961;  // the megapixel image's language-model tokens
  std::vector<int32_t> tokens(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) tokens[static_cast<size_t>(i)] = static_cast<int32_t>(1000 + (i * 37) % 50000);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto cache = f.model->make_cache();
    auto out = f.model->forward(tokens, cache);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out->values.data());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["tokens"] = static_cast<double>(n);
  state.counters["ms_per_token"] = ms / static_cast<double>(state.iterations()) / static_cast<double>(n);
}

// The same two, alternated for several rounds (a busy machine's load changes between two
// separate runs): medians of the encoder's and the prefill's time per language-model token and
// of each round's ratio of the two, the share of rounds where the encoder cost no more per
// token, and the machine's one-minute load average before and after (other programs' work
// slows both sides, not always alike).
// Arguments: threads, the encoder's path (as above).
void BM_EncoderAndPrefillAlternated(benchmark::State& state) {
  set_num_threads(static_cast<int>(state.range(0)));
  PathChoice path(state.range(1));
  state.SetLabel(path_name(state.range(1)));
  if (path.missing) return state.SkipWithError("this machine lacks the path");
  const char* rounds_env = std::getenv("VISION_BENCH_ROUNDS");
  const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 5;
  auto& f = encoder();
  static TextFixture text;
  const auto px = megapixel();
  const vision::ProcessorConfig proc;
  const int64_t n = 961;
  std::vector<int32_t> tokens(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) tokens[static_cast<size_t>(i)] = static_cast<int32_t>(1000 + (i * 37) % 50000);
  std::vector<double> enc_ms, pre_ms, ratio;
  double load_before = -1, load_after = -1;
  getloadavg(&load_before, 1);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto img = vision::process_image(px.data(), 1000, 1000, proc);
      auto out = vision::encode(f.enc, img->patches, {img->grid});
      if (!out || img->tokens() != n) return state.SkipWithError("encoding failed");
      auto t1 = std::chrono::steady_clock::now();
      auto cache = text.model->make_cache();
      auto logits = text.model->forward(tokens, cache);
      if (!logits) return state.SkipWithError(logits.error().message.c_str());
      auto t2 = std::chrono::steady_clock::now();
      enc_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / static_cast<double>(n));
      pre_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / static_cast<double>(n));
      ratio.push_back(enc_ms.back() / pre_ms.back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["encoder_ms_per_token"] = median(enc_ms);
  state.counters["prefill_ms_per_token"] = median(pre_ms);
  state.counters["ratio"] = median(ratio);
  state.counters["rounds_at_most_1"] =
      static_cast<double>(std::count_if(ratio.begin(), ratio.end(), [](double r) { return r <= 1.0; })) / static_cast<double>(ratio.size());
  getloadavg(&load_after, 1);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_after;
}

// The encoder's parts on the matrix tiles, one block's MLP layers over the image's patches
// (0: fc1, 1: fc2; GMACs counts the f32 products per second) and its attention.
void BM_TilesDense(benchmark::State& state) {
  if (!vision::tiles::available()) return state.SkipWithError("no matrix tiles");
  set_num_threads(kThreads);
  auto& f = encoder();
  const int64_t n = 3844;
  const auto& l = state.range(0) == 0 ? f.enc.blocks[0].fc1 : f.enc.blocks[0].fc2;
  std::vector<float> x(static_cast<size_t>(n * l.in()), 0.5f), y(static_cast<size_t>(n * l.out()));
  for (auto _ : state) vision::tiles::dense(l.m, l.bias.data(), x.data(), n, y.data(), vision::tiles::Epilogue::Store);
  state.counters["GMACs"] = benchmark::Counter(static_cast<double>(n * l.in() * l.out()) * 1e-9 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void BM_TilesAttention(benchmark::State& state) {
  if (!vision::tiles::available()) return state.SkipWithError("no matrix tiles");
  set_num_threads(kThreads);
  const int64_t n = 3844, D = kWidth, hd = kWidth / kHeads;
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<float> qkv(static_cast<size_t>(n * 3 * D)), cs(static_cast<size_t>(n * hd / 2), 1.f), sn(cs.size(), 0.f),
      out(static_cast<size_t>(n * D));
  for (auto& v : qkv) v = nd(rng);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (auto _ : state) vision::tiles::frame_attention(qkv.data(), D, kHeads, {{0, n}}, cs.data(), sn.data(), scale, out.data());
}

// The same parts on the FMA vectors.
void BM_FmaDense(benchmark::State& state) {
  if (!vision::fma::available()) return state.SkipWithError("no AVX2 and FMA");
  set_num_threads(part_threads());
  auto& f = encoder();
  const int64_t n = 3844;
  const auto& l = state.range(0) == 0 ? f.enc.blocks[0].fc1 : f.enc.blocks[0].fc2;
  std::vector<float> x(static_cast<size_t>(n * l.in()), 0.5f), y(static_cast<size_t>(n * l.out()));
  for (auto _ : state) vision::fma::dense(l.m, l.bias.data(), x.data(), n, y.data(), vision::fma::Epilogue::Store);
  state.counters["GMACs"] = benchmark::Counter(static_cast<double>(n * l.in() * l.out()) * 1e-9 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void BM_FmaAttention(benchmark::State& state) {
  if (!vision::fma::available()) return state.SkipWithError("no AVX2 and FMA");
  set_num_threads(part_threads());
  const int64_t n = 3844, D = kWidth, hd = kWidth / kHeads;
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<float> qkv(static_cast<size_t>(n * 3 * D)), cs(static_cast<size_t>(n * hd / 2), 1.f), sn(cs.size(), 0.f),
      out(static_cast<size_t>(n * D));
  for (auto& v : qkv) v = nd(rng);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (auto _ : state) vision::fma::frame_attention(qkv.data(), D, kHeads, {{0, n}}, cs.data(), sn.data(), scale, out.data());
  // Both products: scores and weighted values, 2 x heads x n^2 x head size.
  state.counters["GMACs"] = benchmark::Counter(2.0 * kHeads * static_cast<double>(n) * static_cast<double>(n) * hd * 1e-9 *
                                                   static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TilesDense)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TilesAttention)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FmaDense)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FmaAttention)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeMegapixelImage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrefillSameTokenCount)->Unit(benchmark::kMillisecond)->Iterations(3);
// Both thread counts on the path this machine uses (tiles or FMA; an absent path is skipped).
BENCHMARK(BM_EncoderAndPrefillAlternated)
    ->Args({16, 1})->Args({16, 2})->Args({8, 1})->Args({8, 2})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncodeMegapixelImage)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncoderAndPrefillAlternated)->Args({16, 0})->Args({8, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
