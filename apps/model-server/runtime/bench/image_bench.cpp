// One denoising step of the image transformer at 512 x 512 (1024 image tokens, 512 text
// tokens) on generated 4-bit folders, tiny and a quarter of the published width, with its
// FLOP rate (linear layers and attention counted analytically) beside the matrix product's
// own rate on 4-bit matrices of the tiny and the quarter model's widths over as many tokens,
// in the same run. The goal: the network at 70% or more of the matrix kernel's rate. Also the
// autoencoder decoding 64 x 64 latents into a 512 x 512 picture.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "image/latents.h"
#include "image/test_image_folders.h"
#include "image/transformer.h"
#include "image/vae.h"
#include "model_runtime/runtime.h"
#include "tensor/kernels.h"

using namespace fw::runtime;
using namespace fw::runtime::image;

namespace {

struct Loaded {
  std::filesystem::path dir;
  std::unique_ptr<Transformer> model;
  std::unique_ptr<Autoencoder> vae;
  ~Loaded() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Loaded* load(ImageTestShape shape) {
  static std::map<int, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[static_cast<int>(shape)];
  if (slot) return slot.get();
  auto l = std::make_unique<Loaded>();
  l->dir = std::filesystem::temp_directory_path() / ("image-bench-" + std::to_string(static_cast<int>(shape)) + "-" + std::to_string(::getpid()));
  ImageTestModelOptions o;
  o.shape = shape;
  o.bits = 4;
  o.tokenizer_dir = default_tokenizer_dir();
  if (!write_image_test_model(l->dir, o)) return nullptr;
  auto m = Transformer::load(l->dir / "transformer");
  if (!m) return nullptr;
  l->model = std::move(*m);
  auto v = Autoencoder::load(l->dir / "vae");
  if (!v) return nullptr;
  l->vae = std::move(*v);
  slot = std::move(l);
  return slot.get();
}

double linear_flops(const Linear& l, int64_t tokens) { return 2.0 * static_cast<double>(tokens) * l.in() * l.out(); }

// Multiply-adds of one forward pass over S image and T text tokens.
double step_flops(const Transformer& m, int64_t S, int64_t T) {
  const auto& c = m.config();
  const double L = static_cast<double>(S + T), D = static_cast<double>(c.inner_dim());
  double f = linear_flops(m.x_embedder, S) + linear_flops(m.context_embedder, T) + linear_flops(m.proj_out, S);
  for (const auto& b : m.double_blocks) {
    for (const Linear* l : {&b.attn.to_q, &b.attn.to_k, &b.attn.to_v, &b.attn.to_out, &b.ff.proj, &b.ff.out}) f += linear_flops(*l, S);
    for (const Linear* l : {&b.attn.add_q, &b.attn.add_k, &b.attn.add_v, &b.attn.to_add_out, &b.ff_context.proj, &b.ff_context.out})
      f += linear_flops(*l, T);
    f += 4.0 * L * L * D;
  }
  for (const auto& b : m.single_blocks) f += linear_flops(b.attn.to_qkv_mlp, S + T) + linear_flops(b.attn.to_out, S + T) + 4.0 * L * L * D;
  return f;
}

void BM_TransformerStep512(benchmark::State& state) {
  Loaded* l = load(state.range(0) == 0 ? ImageTestShape::Tiny : ImageTestShape::Quarter);
  if (!l) {
    state.SkipWithError("cannot generate the model folder");
    return;
  }
  const Transformer& m = *l->model;
  const int64_t S = 1024, T = 512;
  auto ids = combine_position_ids(T, 512, 512, 2);
  Array hidden({1, S, m.config().in_channels}), ctx({1, T, m.config().joint_attention_dim});
  NoiseGenerator g(1);
  g.fill(hidden);
  g.fill(ctx);
  for (auto _ : state) {
    auto out = m.forward(hidden, ctx, {0.9f}, std::nullopt, ids->image, ids->text);
    benchmark::DoNotOptimize(out);
  }
  state.counters["GFLOP_s"] = benchmark::Counter(step_flops(m, S, T) * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

// The matrix product alone over the 1536 tokens of a step: 4-bit weights of the tiny model's
// fused single-block projection (576 x 64) and of the quarter model's width (768 x 768,
// 4608 x 768).
void BM_MatmulReference(benchmark::State& state) {
  const int64_t rows = state.range(0), cols = state.range(1), n = 1536, group = 64;
  std::mt19937 rng(1);
  std::vector<uint32_t> q(static_cast<size_t>(rows * cols / 8));
  for (auto& w : q) w = static_cast<uint32_t>(rng());
  std::vector<uint16_t> sb(static_cast<size_t>(rows * cols / group), float_to_bf16(0.01f));
  Matrix mtx;
  mtx.rows = rows;
  mtx.cols = cols;
  mtx.bits = 4;
  mtx.group_size = group;
  mtx.q = q.data();
  mtx.scales = sb.data();
  mtx.biases = sb.data();
  std::vector<float> x(static_cast<size_t>(n * cols)), y(static_cast<size_t>(n * rows));
  std::normal_distribution<float> gx(0.f, 1.f);
  for (auto& f : x) f = gx(rng);
  for (auto _ : state) {
    matmul(mtx, x.data(), n, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP_s"] = benchmark::Counter(2.0 * n * rows * cols * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

// Decoding 64 x 64 latents into a 512 x 512 picture (whole, as the pipeline does up to 64
// latent pixels a side), with the convolutions' multiply-adds as the FLOP count.
void BM_DecodeLatents512(benchmark::State& state) {
  Loaded* l = load(state.range(0) == 0 ? ImageTestShape::Tiny : ImageTestShape::Quarter);
  if (!l) {
    state.SkipWithError("cannot generate the model folder");
    return;
  }
  const Autoencoder& vae = *l->vae;
  Array z({1, vae.config().latent_channels, 64, 64});
  NoiseGenerator g(2);
  g.fill(z);
  double flops = 0;
  auto conv = [&](const Conv2d& c, int64_t side) { flops += 2.0 * side * side * c.patch() * c.out; };
  int64_t side = 64;
  conv(vae.post_quant_conv, side);
  conv(vae.decoder.conv_in, side);
  for (const ResnetBlock* r : {&vae.decoder.mid.resnet1, &vae.decoder.mid.resnet2}) conv(r->conv1, side), conv(r->conv2, side);
  for (const auto& level : vae.decoder.levels) {
    for (const auto& r : level.blocks) {
      conv(r.conv1, side), conv(r.conv2, side);
      if (r.shortcut) conv(*r.shortcut, side);
    }
    if (level.resample) side *= 2, conv(*level.resample, side);
  }
  conv(vae.decoder.conv_out, side);
  for (auto _ : state) {
    auto out = vae.decode(z);
    benchmark::DoNotOptimize(out);
  }
  state.counters["GFLOP_s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DecodeLatents512)->Arg(0)->Arg(1)->ArgNames({"quarter"})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatmulReference)->Args({576, 64})->Args({768, 768})->Args({4608, 768})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformerStep512)->Arg(0)->Arg(1)->ArgNames({"quarter"})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
