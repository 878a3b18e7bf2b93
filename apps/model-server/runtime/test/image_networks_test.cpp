// The three image networks on a tiny generated folder of the published layout: blocks
// against a straightforward composition of naive layers, the text encoder's context and
// input rules, and tiled against whole decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "image/test_image_folders.h"
#include "image/text_encoder.h"
#include "image/transformer.h"
#include "image/vae.h"
#include "model_runtime/runtime.h"
#include "image_test_folder.h"
#include "test_util.h"
#include "weights/safetensors.h"

using namespace fw::runtime;
using namespace fw::runtime::image;

namespace {

// One folder for the suite (16-bit weights keep the comparisons tight; the quantised
// kernels have their own tests).
const fw::runtime::testing::ImageTestFolder& folder() { return fw::runtime::testing::image_test_folder<16>(); }

std::mt19937 rng(11);
Array random_array(std::vector<int64_t> shape, float scale = 1.0f) {
  Array a(std::move(shape));
  std::normal_distribution<float> n(0.f, scale);
  for (int64_t i = 0; i < a.numel(); ++i) a[i] = n(rng);
  return a;
}

// Naive pieces in double.
using Vec = std::vector<double>;
struct T3 {
  int64_t B, N, D;
  Vec v;
  double& at(int64_t b, int64_t n, int64_t d) { return v[static_cast<size_t>((b * N + n) * D + d)]; }
};
T3 from(const Array& a) {
  T3 t{a.dim(0), a.dim(1), a.dim(2), Vec(static_cast<size_t>(a.numel()))};
  for (int64_t i = 0; i < a.numel(); ++i) t.v[static_cast<size_t>(i)] = a[i];
  return t;
}
T3 lin(const Linear& l, const T3& x) {
  T3 y{x.B, x.N, l.out(), Vec(static_cast<size_t>(x.B * x.N * l.out()))};
  std::vector<float> row(static_cast<size_t>(l.in()));
  for (int64_t o = 0; o < l.out(); ++o) {
    dequantize_row(l.m, o, row.data());
    for (int64_t t = 0; t < x.B * x.N; ++t) {
      double s = l.bias.empty() ? 0 : l.bias[static_cast<size_t>(o)];
      for (int64_t i = 0; i < l.in(); ++i) s += row[static_cast<size_t>(i)] * x.v[static_cast<size_t>(t * x.D + i)];
      y.v[static_cast<size_t>(t * l.out() + o)] = s;
    }
  }
  return y;
}
T3 lnorm(const T3& x) {
  T3 y = x;
  for (int64_t t = 0; t < x.B * x.N; ++t) {
    double s = 0, q = 0;
    for (int64_t i = 0; i < x.D; ++i) s += x.v[static_cast<size_t>(t * x.D + i)];
    for (int64_t i = 0; i < x.D; ++i) q += std::pow(x.v[static_cast<size_t>(t * x.D + i)] - s / x.D, 2);
    for (int64_t i = 0; i < x.D; ++i) y.v[static_cast<size_t>(t * x.D + i)] = (x.v[static_cast<size_t>(t * x.D + i)] - s / x.D) / std::sqrt(q / x.D + 1e-6);
  }
  return y;
}
// Per-head RMS norm over head_dim.
void head_rms(T3& x, const std::vector<float>& w) {
  const int64_t hd = static_cast<int64_t>(w.size());
  for (size_t s = 0; s < x.v.size(); s += static_cast<size_t>(hd)) {
    double q = 0;
    for (int64_t i = 0; i < hd; ++i) q += x.v[s + static_cast<size_t>(i)] * x.v[s + static_cast<size_t>(i)];
    const double inv = 1 / std::sqrt(q / hd + 1e-5);
    for (int64_t i = 0; i < hd; ++i) x.v[s + static_cast<size_t>(i)] *= inv * w[static_cast<size_t>(i)];
  }
}
// Interleaved rotation of token n (row `row` of the tables) in every head.
void rotate(T3& x, const RotaryTables& t, int64_t row0) {
  const int64_t D = t.cos.dim(1);
  for (int64_t b = 0; b < x.B; ++b)
    for (int64_t n = 0; n < x.N; ++n)
      for (int64_t i = 0; i < x.D; i += 2) {
        const int64_t e = i % D, r = (row0 + n) * D + e;
        const double a = x.at(b, n, i), c = x.at(b, n, i + 1);
        x.at(b, n, i) = a * t.cos[r] - c * t.sin[r];
        x.at(b, n, i + 1) = c * t.cos[r] + a * t.sin[r];
      }
}
T3 join(const T3& a, const T3& b) {
  T3 y{a.B, a.N + b.N, a.D, {}};
  for (int64_t i = 0; i < a.B; ++i) {
    y.v.insert(y.v.end(), a.v.begin() + i * a.N * a.D, a.v.begin() + (i + 1) * a.N * a.D);
    y.v.insert(y.v.end(), b.v.begin() + i * b.N * b.D, b.v.begin() + (i + 1) * b.N * b.D);
  }
  return y;
}
T3 sdpa(const T3& q, const T3& k, const T3& v, int64_t heads) {
  const int64_t hd = q.D / heads;
  T3 o{q.B, q.N, q.D, Vec(q.v.size())};
  for (int64_t b = 0; b < q.B; ++b)
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < q.N; ++i) {
        Vec s(static_cast<size_t>(k.N));
        double m = -1e300, z = 0;
        for (int64_t j = 0; j < k.N; ++j) {
          double d = 0;
          for (int64_t e = 0; e < hd; ++e) d += const_cast<T3&>(q).at(b, i, h * hd + e) * const_cast<T3&>(k).at(b, j, h * hd + e);
          s[static_cast<size_t>(j)] = d / std::sqrt(static_cast<double>(hd));
          m = std::max(m, s[static_cast<size_t>(j)]);
        }
        for (auto& x : s) z += (x = std::exp(x - m));
        for (int64_t j = 0; j < k.N; ++j)
          for (int64_t e = 0; e < hd; ++e) o.at(b, i, h * hd + e) += s[static_cast<size_t>(j)] / z * const_cast<T3&>(v).at(b, j, h * hd + e);
      }
  return o;
}
T3 part(const T3& x, int64_t n0, int64_t n1) {
  T3 y{x.B, n1 - n0, x.D, {}};
  for (int64_t b = 0; b < x.B; ++b) y.v.insert(y.v.end(), x.v.begin() + (b * x.N + n0) * x.D, x.v.begin() + (b * x.N + n1) * x.D);
  return y;
}
T3 cols(const T3& x, int64_t c0, int64_t w) {
  T3 y{x.B, x.N, w, {}};
  for (int64_t t = 0; t < x.B * x.N; ++t) y.v.insert(y.v.end(), x.v.begin() + t * x.D + c0, x.v.begin() + t * x.D + c0 + w);
  return y;
}
void modulate(T3& x, const ModulationParams& p) {
  for (int64_t b = 0; b < x.B; ++b)
    for (int64_t n = 0; n < x.N; ++n)
      for (int64_t d = 0; d < x.D; ++d) x.at(b, n, d) = x.at(b, n, d) * (1 + p.scale[b * x.D + d]) + p.shift[b * x.D + d];
}
void add_gated(T3& x, const T3& y, const Array* gate) {
  for (int64_t b = 0; b < x.B; ++b)
    for (int64_t n = 0; n < x.N; ++n)
      for (int64_t d = 0; d < x.D; ++d) x.at(b, n, d) += const_cast<T3&>(y).at(b, n, d) * (gate ? (*gate)[b * x.D + d] : 1.0);
}
T3 swiglu_ff(const FeedForward& f, const T3& x) {
  T3 h = lin(f.proj, x), a = cols(h, 0, f.inner), g = cols(h, f.inner, f.inner);
  for (size_t i = 0; i < a.v.size(); ++i) a.v[i] = a.v[i] / (1 + std::exp(-a.v[i])) * g.v[i];
  return lin(f.out, a);
}

void expect_close(const Array& a, const T3& ref, double tol) {
  ASSERT_EQ(static_cast<size_t>(a.numel()), ref.v.size());
  double scale = 0;
  for (double v : ref.v) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < ref.v.size(); ++i) ASSERT_NEAR(a[static_cast<int64_t>(i)], ref.v[i], tol * (1 + scale)) << i;
}

TEST(ImageNetworks, DoubleBlockIsItsLayersComposed) {
  auto tr = Transformer::load(folder().dir.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  const auto& blk = (*tr)->double_blocks[0];
  const int64_t D = (*tr)->config().inner_dim(), H = (*tr)->config().num_attention_heads;
  const Array img = random_array({2, 6, D}), txt = random_array({2, 3, D}), temb = random_array({2, D});
  PositionIds ids = text_position_ids(3);
  auto im = image_position_ids(48, 32, 2);
  ids.v.insert(ids.v.end(), im->v.begin(), im->v.end());
  ids.rows = 9;
  const RotaryTables rope = multi_axis_rotary(ids.v.data(), 9, 4, (*tr)->config().axes_dims_rope, 2000.0f);
  const auto P = modulation((*tr)->mod_img, temb), Q = modulation((*tr)->mod_txt, temb);
  ASSERT_EQ(P.size(), 2u);
  for (int sets : {2, 1, 0}) {
    const std::vector<ModulationParams> p(P.begin(), P.begin() + sets), q(Q.begin(), Q.begin() + sets);
    auto [txt_out, img_out] = double_block(blk, img, txt, &rope, &p, &q);
    // The composition.
    T3 n = lnorm(from(img)), c = lnorm(from(txt));
    if (sets > 0) modulate(n, p[0]), modulate(c, q[0]);
    T3 iq = lin(blk.attn.to_q, n), ik = lin(blk.attn.to_k, n), iv = lin(blk.attn.to_v, n);
    T3 tq = lin(blk.attn.add_q, c), tk = lin(blk.attn.add_k, c), tv = lin(blk.attn.add_v, c);
    head_rms(iq, blk.attn.norm_q), head_rms(ik, blk.attn.norm_k), head_rms(tq, blk.attn.norm_added_q), head_rms(tk, blk.attn.norm_added_k);
    rotate(iq, rope, 3), rotate(ik, rope, 3), rotate(tq, rope, 0), rotate(tk, rope, 0);
    T3 A = sdpa(join(tq, iq), join(tk, ik), join(tv, iv), H);
    T3 ia = lin(blk.attn.to_out, part(A, 3, 9)), ta = lin(blk.attn.to_add_out, part(A, 0, 3));
    T3 image = from(img), text = from(txt);
    add_gated(image, ia, sets > 0 ? &p[0].gate : nullptr);
    add_gated(text, ta, sets > 0 ? &q[0].gate : nullptr);
    T3 f = lnorm(image), h = lnorm(text);
    if (sets > 1) modulate(f, p[1]), modulate(h, q[1]);
    add_gated(image, swiglu_ff(blk.ff, f), sets > 1 ? &p[1].gate : nullptr);
    add_gated(text, swiglu_ff(blk.ff_context, h), sets > 1 ? &q[1].gate : nullptr);
    expect_close(img_out, image, 2e-4);
    expect_close(txt_out, text, 2e-4);
  }
}

TEST(ImageNetworks, SingleBlockIsItsLayersComposed) {
  auto tr = Transformer::load(folder().dir.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  const auto& blk = (*tr)->single_blocks[1];
  const int64_t D = (*tr)->config().inner_dim(), H = (*tr)->config().num_attention_heads, mlp = blk.attn.mlp_hidden;
  const Array x = random_array({1, 7, D}), temb = random_array({1, D});
  std::vector<int32_t> ids;
  for (int i = 0; i < 7; ++i) ids.insert(ids.end(), {i % 2, i, 7 - i, i / 3});
  const RotaryTables rope = multi_axis_rotary(ids.data(), 7, 4, (*tr)->config().axes_dims_rope, 2000.0f);
  const auto S = modulation((*tr)->mod_single, temb);
  for (bool mod : {true, false}) {
    const Array out = single_block(blk, x, &rope, mod ? &S : nullptr);
    T3 n = lnorm(from(x));
    if (mod) modulate(n, S[0]);
    T3 P = lin(blk.attn.to_qkv_mlp, n);
    T3 q = cols(P, 0, D), k = cols(P, D, D), v = cols(P, 2 * D, D), g = cols(P, 3 * D, mlp), u = cols(P, 3 * D + mlp, mlp);
    head_rms(q, blk.attn.norm_q), head_rms(k, blk.attn.norm_k);
    rotate(q, rope, 0), rotate(k, rope, 0);
    T3 A = sdpa(q, k, v, H);
    for (size_t i = 0; i < g.v.size(); ++i) g.v[i] = g.v[i] / (1 + std::exp(-g.v[i])) * u.v[i];
    T3 cat{1, 7, D + mlp, {}};
    for (int64_t t = 0; t < 7; ++t) {
      cat.v.insert(cat.v.end(), A.v.begin() + t * D, A.v.begin() + (t + 1) * D);
      cat.v.insert(cat.v.end(), g.v.begin() + t * mlp, g.v.begin() + (t + 1) * mlp);
    }
    T3 y = from(x);
    add_gated(y, lin(blk.attn.to_out, cat), mod ? &S[0].gate : nullptr);
    expect_close(out, y, 2e-4);
  }
}

TEST(ImageNetworks, TransformerKeepsImageTokensInOrder) {
  auto tr = Transformer::load(folder().dir.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  const auto& c = (*tr)->config();
  auto ids = combine_position_ids(5, 32, 48, 2);
  ASSERT_TRUE(ids);
  const Array hidden = random_array({1, 6, c.in_channels}), ctx = random_array({1, 5, c.joint_attention_dim});
  auto out = (*tr)->forward(hidden, ctx, {0.7f}, std::nullopt, ids->image, ids->text);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->shape, (std::vector<int64_t>{1, 6, c.out_channels}));
  // Guidance without a guidance embedder changes nothing; the memory settings neither.
  (*tr)->memory_optimization = {1, true, false};
  auto again = (*tr)->forward(hidden, ctx, {0.7f}, std::vector<float>{4.f}, ids->image, ids->text);
  ASSERT_TRUE(again);
  for (int64_t i = 0; i < out->numel(); ++i) ASSERT_EQ((*out)[i], (*again)[i]);
  // Streams that do not match the ids are refused.
  EXPECT_FALSE((*tr)->forward(hidden, ctx, {0.7f}, std::nullopt, ids->text, ids->text));
  EXPECT_FALSE((*tr)->forward(ctx, ctx, {0.7f}, std::nullopt, ids->image, ids->text));
}

TEST(ImageNetworks, ImageTokensTravelWithTheirPositionsAndTextNeverReachesTheOutput) {
  auto tr = Transformer::load(folder().dir.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  const auto& c = (*tr)->config();
  auto ids = combine_position_ids(4, 48, 32, 2);
  ASSERT_TRUE(ids);
  const int64_t S = 6, C = c.in_channels;
  const Array hidden = random_array({1, S, C}), ctx = random_array({1, 4, c.joint_attention_dim});
  auto out = (*tr)->forward(hidden, ctx, {0.4f}, std::nullopt, ids->image, ids->text);
  ASSERT_TRUE(out);
  // Reversing the image tokens together with their position rows reverses the output rows.
  Array rev({1, S, C});
  PositionIds rev_ids = ids->image;
  for (int64_t t = 0; t < S; ++t) {
    for (int64_t i = 0; i < C; ++i) rev[t * C + i] = hidden[(S - 1 - t) * C + i];
    for (int a = 0; a < 4; ++a) rev_ids.v[static_cast<size_t>(t * 4 + a)] = ids->image.v[static_cast<size_t>((S - 1 - t) * 4 + a)];
  }
  auto rout = (*tr)->forward(rev, ctx, {0.4f}, std::nullopt, rev_ids, ids->text);
  ASSERT_TRUE(rout);
  const int64_t O = c.out_channels;
  for (int64_t t = 0; t < S; ++t)
    for (int64_t i = 0; i < O; ++i) ASSERT_NEAR((*rout)[t * O + i], (*out)[(S - 1 - t) * O + i], 1e-4) << t;
  // A different timestep changes the result (the conditioning reaches every row).
  auto other = (*tr)->forward(hidden, ctx, {0.9f}, std::nullopt, ids->image, ids->text);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)[0], (*out)[0]);
}

TEST(ImageNetworks, OutputNormScalesThenShifts) {
  auto tr = Transformer::load(folder().dir.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  const int64_t D = (*tr)->config().inner_dim();
  const Array x = random_array({2, 3, D}), cond = random_array({2, D});
  const Array y = ada_layer_norm_continuous((*tr)->norm_out_linear, x, cond, 1e-6f);
  T3 c{2, 1, D, Vec(static_cast<size_t>(2 * D))};
  for (int64_t i = 0; i < cond.numel(); ++i) c.v[static_cast<size_t>(i)] = cond[i] / (1 + std::exp(-static_cast<double>(cond[i])));
  const T3 e = lin((*tr)->norm_out_linear, c);
  T3 n = lnorm(from(x));
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t t = 0; t < 3; ++t)
      for (int64_t d = 0; d < D; ++d) n.at(b, t, d) = n.at(b, t, d) * (1 + e.v[static_cast<size_t>(b * 2 * D + d)]) + e.v[static_cast<size_t>(b * 2 * D + D + d)];
  expect_close(y, n, 2e-4);
}

TokenTensor tokens(std::vector<int64_t> values) { return {{1, static_cast<int64_t>(values.size())}, true, std::move(values)}; }

TEST(ImageNetworks, TextEncoderContextIsThreeLayersSideBySide) {
  auto enc = TextEncoder::load(folder().dir.path / "text_encoder");
  ASSERT_TRUE(enc) << enc.error().message;
  const int64_t D = (*enc)->config().hidden;
  std::vector<int64_t> ids(512, 151643), mask(512, 0);
  for (int i = 0; i < 20; ++i) ids[static_cast<size_t>(i)] = 100 + 37 * i, mask[static_cast<size_t>(i)] = 1;
  auto states = (*enc)->hidden_states(tokens(ids), tokens(mask));
  ASSERT_TRUE(states) << states.error().message;
  ASSERT_EQ(states->size(), 3u);
  auto ctx = (*enc)->encode(tokens(ids), tokens(mask));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->shape, (std::vector<int64_t>{1, 512, 3 * D}));
  for (int64_t t : {0, 19, 20, 511})
    for (int k = 0; k < 3; ++k)
      for (int64_t d = 0; d < D; d += 7)
        ASSERT_EQ((*ctx)[t * 3 * D + k * D + d], states->at(kContextLayers[k])[t * D + d]);
  // Pad positions are never attended: with a masked position inside the prompt, changing its
  // id changes no other position's state (later real positions would otherwise read it).
  std::vector<int64_t> holed = mask;
  holed[12] = 0;
  std::vector<int64_t> other = ids;
  other[12] = 5;
  auto a = (*enc)->encode(tokens(ids), tokens(holed)), b = (*enc)->encode(tokens(other), tokens(holed));
  ASSERT_TRUE(a && b);
  bool own_row_differs = false;
  for (int64_t t = 0; t < 512; ++t)
    for (int64_t i = 0; i < 3 * D; ++i) {
      if (t == 12) own_row_differs = own_row_differs || (*a)[t * 3 * D + i] != (*b)[t * 3 * D + i];
      else ASSERT_EQ((*a)[t * 3 * D + i], (*b)[t * 3 * D + i]) << t;
    }
  EXPECT_TRUE(own_row_differs);
  // Padding in front: the leading pad rows attend to nothing and stay finite.
  std::vector<int64_t> left(512, 1), lids(512, 151643);
  for (int i = 0; i < 500; ++i) left[static_cast<size_t>(i)] = 0;
  for (int i = 500; i < 512; ++i) lids[static_cast<size_t>(i)] = 9 + i;
  auto lctx = (*enc)->encode(tokens(lids), tokens(left));
  ASSERT_TRUE(lctx);
  for (int64_t i = 0; i < lctx->numel(); ++i) ASSERT_TRUE(std::isfinite((*lctx)[i])) << i;
}

TEST(ImageNetworks, TextEncoderInputRules) {
  auto enc = TextEncoder::load(folder().dir.path / "text_encoder");
  ASSERT_TRUE(enc) << enc.error().message;
  const std::vector<int64_t> ones(512, 1);
  auto with = [](int64_t at, int64_t v) {
    std::vector<int64_t> x(512, 0);
    x[static_cast<size_t>(at)] = v;
    return x;
  };
  struct Case {
    TokenTensor ids, mask;
    const char* reason;
  } cases[] = {
      {tokens(with(3, 151935)), tokens(ones), nullptr},
      {tokens(with(3, 151936)), tokens(ones), "qwen3_input_values"},
      {tokens(with(0, -1)), tokens(ones), "qwen3_input_values"},
      {tokens(with(0, 1)), tokens(with(9, 2)), "qwen3_input_values"},
      {{{1, 512}, false, with(0, 1)}, tokens(ones), "qwen3_input_shape"},
      {{{512}, true, with(0, 1)}, tokens(ones), "qwen3_input_shape"},
      {tokens(std::vector<int64_t>(511, 0)), tokens(std::vector<int64_t>(511, 1)), "qwen3_input_shape"},
      {tokens(with(0, 1)), {{1, 512}, false, ones}, "qwen3_input_shape"},
  };
  for (const auto& c : cases) {
    auto r = (*enc)->hidden_states(c.ids, c.mask);
    if (!c.reason) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().code, kErrImageTensorInvalid);
    EXPECT_EQ(r.error().message, c.reason);
  }
  std::atomic<bool> stop{true};
  auto r = (*enc)->encode(tokens(with(0, 1)), tokens(ones), &stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrCancelled);
}

TEST(ImageNetworks, AutoencoderShapesAndTiledDecoding) {
  auto vae = Autoencoder::load(folder().dir.path / "vae");
  ASSERT_TRUE(vae) << vae.error().message;
  EXPECT_EQ((*vae)->running_mean().size(), 128u);
  const Array image = random_array({1, 3, 32, 48}, 0.5f);
  auto z = (*vae)->encode(image);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->shape, (std::vector<int64_t>{1, 32, 4, 6}));
  auto z2 = (*vae)->encode(image);
  NoiseGenerator g(1);
  auto zs = (*vae)->encode(image, &g);
  ASSERT_TRUE(z2 && zs);
  bool differs = false;
  for (int64_t i = 0; i < z->numel(); ++i) {
    ASSERT_EQ((*z)[i], (*z2)[i]);
    differs = differs || (*z)[i] != (*zs)[i];
  }
  EXPECT_TRUE(differs);

  // Without overlap a single tile covering the latents is the untiled decode (to 1e-5: the
  // same arithmetic on a copied input).
  const Array lat = random_array({1, 32, 12, 10});
  auto whole = (*vae)->decode(lat);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->shape, (std::vector<int64_t>{1, 3, 96, 80}));
  auto one_tile = (*vae)->decode_tiled(lat, 12, 0);
  ASSERT_TRUE(one_tile);
  for (int64_t i = 0; i < whole->numel(); ++i) ASSERT_NEAR((*one_tile)[i], (*whole)[i], 1e-5);
  // Overlapping tiles: each output pixel is the decoded pixel of the tile that keeps it.
  auto tiled = (*vae)->decode_tiled(lat, 8, 3);
  ASSERT_TRUE(tiled);
  ASSERT_EQ(tiled->shape, whole->shape);
  auto rows = tile_regions(12, 8, 3), colsr = tile_regions(10, 8, 3);
  for (const auto& r : *rows)
    for (const auto& c : *colsr) {
      Array piece({1, 32, r.end - r.start, c.end - c.start});
      for (int64_t ch = 0; ch < 32; ++ch)
        for (int64_t y = r.start; y < r.end; ++y)
          for (int64_t x = c.start; x < c.end; ++x)
            piece[(ch * (r.end - r.start) + y - r.start) * (c.end - c.start) + x - c.start] = lat[(ch * 12 + y) * 10 + x];
      auto d = (*vae)->decode(piece);
      ASSERT_TRUE(d);
      const int64_t th = 8 * (r.end - r.start), tw = 8 * (c.end - c.start);
      for (int64_t ch = 0; ch < 3; ++ch)
        for (int64_t y = 8 * r.crop_start; y < th - 8 * r.crop_end; ++y)
          for (int64_t x = 8 * c.crop_start; x < tw - 8 * c.crop_end; ++x)
            ASSERT_NEAR((*tiled)[(ch * 96 + 8 * r.start + y) * 80 + 8 * c.start + x], (*d)[(ch * th + y) * tw + x], 1e-5);
    }
  // Above the threshold the tiled path is taken, else the whole one; both keep 8x the size.
  auto auto_small = (*vae)->decode_with_tiling(lat, {8, 3, 12});
  auto auto_big = (*vae)->decode_with_tiling(lat, {8, 3, 11});
  ASSERT_TRUE(auto_small && auto_big);
  for (int64_t i = 0; i < whole->numel(); i += 17) {
    EXPECT_EQ((*auto_small)[i], (*whole)[i]);
    EXPECT_EQ((*auto_big)[i], (*tiled)[i]);
  }
}

TEST(ImageNetworks, LoadersRefuseFoldersThatDoNotMatch) {
  // The transformer's weights are not an autoencoder, and a text encoder folder without
  // its weights fails by name.
  EXPECT_FALSE(Autoencoder::load(folder().dir.path / "transformer"));
  EXPECT_FALSE(Transformer::load(folder().dir.path / "vae"));
  fw::runtime::testing::TempDir q;
  ImageTestModelOptions o;
  o.bits = 4;
  o.tokenizer_dir = default_tokenizer_dir();
  ASSERT_TRUE(write_image_test_model(q.path, o));
  auto tr = Transformer::load(q.path / "transformer");
  ASSERT_TRUE(tr) << tr.error().message;
  EXPECT_EQ((*tr)->x_embedder.m.bits, 4);
  EXPECT_TRUE(TextEncoder::load(q.path / "text_encoder"));
  EXPECT_TRUE(Autoencoder::load(q.path / "vae"));

  // The shard rewritten with one tensor dropped, one added or one reshaped: each is refused
  // by name.
  std::vector<TensorToWrite> all;
  {
    auto store = WeightStore::open(q.path / "transformer");
    ASSERT_TRUE(store);
    for (const auto& [name, t] : (*store)->tensors()) {
      const auto* b = static_cast<const uint8_t*>(t.data);
      all.push_back({name, t.dtype, t.shape, std::vector<uint8_t>(b, b + t.nbytes)});
    }
  }
  struct Case {
    const char* what;
    std::function<void(std::vector<TensorToWrite>&)> edit;
    const char* message;
  } cases[] = {
      // The index still names every original key, so a shard that drops or adds one no
      // longer matches it.
      {"dropped", [](auto& v) { std::erase_if(v, [](const auto& t) { return t.name == "proj_out.scales"; }); },
       "weight_shard_index_mismatch"},
      {"surplus", [](auto& v) { v.push_back({"extra.weight", DType::F32, {1}, std::vector<uint8_t>(4)}); },
       "weight_shard_index_mismatch"},
      {"reshaped", [](auto& v) {
         for (auto& t : v)
           if (t.name == "single_transformer_blocks.1.attn.norm_q.weight") t.shape = {t.shape[0] / 2, 2};
       },
       "model_weight_shape_singleTransformerBlocks.1.attn.normQ.weight"},
  };
  for (const auto& c : cases) {
    auto edited = all;
    c.edit(edited);
    ASSERT_TRUE(write_safetensors(q.path / "transformer" / "0.safetensors", edited, {{"quantization_level", "4"}}));
    auto r = Transformer::load(q.path / "transformer");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, kErrImageAssetInvalid) << c.what;
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.what << ": " << r.error().message;
  }
}

}  // namespace
