// The image encoder of the vision-language models against a naive double-precision reference
// written from the layer definitions, on random weights written to a safetensors file and
// loaded back, with images of several grids (one frame and two, square and not) in one call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "models/vision_encoder.h"
#include "models/vision_fma.h"
#include "models/vision_tiles.h"
#include "test_util.h"

using namespace fw::runtime;
using namespace fw::runtime::vision;

namespace {

using Vec = std::vector<double>;

// Tensors by full name, values in one map and dimensions in the other. Every name in t needs an
// entry in shape, because store_of looks it up there; a spare shape entry does no harm.
struct Weights {
  std::map<std::string, std::vector<float>> t;
  std::map<std::string, std::vector<int64_t>> shape;
  // The seed is fixed and draws follow the order of the add calls, so two sets built from the same
  // config are equal.
  std::mt19937 rng{11};
  // Draws as many values as the dimensions multiply to. The scale is the standard deviation;
  // normalization weights pass a mean of 1 so that they stay near the identity.
  void add(const std::string& name, std::vector<int64_t> s, float scale, float mean = 0.f) {
    int64_t n = 1;
    for (auto d : s) n *= d;
    std::normal_distribution<float> d(mean, scale);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& f : v) f = d(rng);
    t["model.visual." + name] = v;
    shape["model.visual." + name] = std::move(s);
  }
  // Takes the name without its prefix. A name that was never added throws, so a misspelt one
  // cannot pass as zeros.
  const std::vector<float>& operator()(const std::string& name) const { return t.at("model.visual." + name); }
};

// Small enough for the slow reference, yet no step drops out: heads are 32 / 2 = 16 wide, a patch
// holds 3 * 2 * 4 * 4 = 96 values, the 16 positions form a 4 by 4 table, and a merged block is 32
// * 2 * 2 = 128 wide. Deepstack features are taken after the first of the two blocks.
VisionConfig small_config() {
  VisionConfig c;
  c.depth = 2;
  c.hidden = 32;
  c.intermediate = 48;
  c.heads = 2;
  c.in_channels = 3;
  c.patch = 4;
  c.temporal_patch = 2;
  c.merge = 2;
  c.out_hidden = 24;
  c.position_embeddings = 16;
  c.deepstack_layers = {0};
  return c;
}

Weights random_weights(const VisionConfig& c) {
  Weights w;
  // M is the width of one merge block, its four patches laid end to end.
  const int64_t D = c.hidden, M = D * c.merge * c.merge;
  w.add("patch_embed.proj.weight", {D, c.in_channels, c.temporal_patch, c.patch, c.patch}, 0.1f);
  w.add("patch_embed.proj.bias", {D}, 0.1f);
  w.add("pos_embed.weight", {c.position_embeddings, D}, 0.5f);
  for (int64_t i = 0; i < c.depth; ++i) {
    const std::string p = "blocks." + std::to_string(i) + ".";
    w.add(p + "norm1.weight", {D}, 0.1f, 1.f);
    w.add(p + "norm1.bias", {D}, 0.1f);
    w.add(p + "norm2.weight", {D}, 0.1f, 1.f);
    w.add(p + "norm2.bias", {D}, 0.1f);
    // Weights are stored as {outputs, inputs}. The 3 * D outputs are query, key and value one
    // after another, which the reference relies on when it slices them.
    w.add(p + "attn.qkv.weight", {3 * D, D}, 0.3f);
    w.add(p + "attn.qkv.bias", {3 * D}, 0.1f);
    w.add(p + "attn.proj.weight", {D, D}, 0.2f);
    w.add(p + "attn.proj.bias", {D}, 0.1f);
    w.add(p + "mlp.linear_fc1.weight", {c.intermediate, D}, 0.2f);
    w.add(p + "mlp.linear_fc1.bias", {c.intermediate}, 0.1f);
    w.add(p + "mlp.linear_fc2.weight", {D, c.intermediate}, 0.2f);
    w.add(p + "mlp.linear_fc2.bias", {D}, 0.1f);
  }
  // The mergers differ only in the width of their norm: the final one normalizes each patch (D =
  // 32), the deepstack ones the joined block (M = 128).
  auto merger = [&](const std::string& p, int64_t norm) {
    w.add(p + "norm.weight", {norm}, 0.1f, 1.f);
    w.add(p + "norm.bias", {norm}, 0.1f);
    w.add(p + "linear_fc1.weight", {M, M}, 0.1f);
    w.add(p + "linear_fc1.bias", {M}, 0.1f);
    w.add(p + "linear_fc2.weight", {c.out_hidden, M}, 0.1f);
    w.add(p + "linear_fc2.bias", {c.out_hidden}, 0.1f);
  };
  merger("merger.", D);
  for (size_t i = 0; i < c.deepstack_layers.size(); ++i) merger("deepstack_merger_list." + std::to_string(i) + ".", M);
  return w;
}

std::shared_ptr<WeightStore> store_of(const Weights& w, const std::filesystem::path& dir,
                                      const std::vector<TensorToWrite>& extra = {}) {
  std::vector<TensorToWrite> out = extra;
  for (const auto& [name, v] : w.t) {
    TensorToWrite t{name, DType::F32, w.shape.at(name), {}};
    t.bytes.resize(v.size() * sizeof(float));
    std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    out.push_back(std::move(t));
  }
  EXPECT_TRUE(write_safetensors(dir / "model.safetensors", out));
  auto s = WeightStore::open(dir);
  EXPECT_TRUE(s) << s.error().message;
  // Ownership moves out of the result into the shared pointer that the encoder loader takes.
  return std::shared_ptr<WeightStore>(std::move(*s));
}

// ---- the reference, in double, straight from the definitions ----

Vec layer_norm(const Vec& x, int64_t D, const std::vector<float>& w, const std::vector<float>& b) {
  // Works on each row of D values. The variance divides by D, not D - 1, and 1e-6 is added under
  // the root, so a row of equal values gives the bias instead of a division by zero.
  Vec y(x.size());
  for (size_t r = 0; r < x.size() / static_cast<size_t>(D); ++r) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < D; ++i) mean += x[r * D + i];
    mean /= static_cast<double>(D);
    for (int64_t i = 0; i < D; ++i) var += (x[r * D + i] - mean) * (x[r * D + i] - mean);
    var /= static_cast<double>(D);
    for (int64_t i = 0; i < D; ++i) y[r * D + i] = (x[r * D + i] - mean) / std::sqrt(var + 1e-6) * w[i] + b[i];
  }
  return y;
}

// The output width comes from the bias and the row count from the length of x, so the caller picks
// the grouping through in. With in = 128, 24 patches of 32 values are read as 768 / 128 = 6 rows
// of four joined patches.
Vec dense(const Vec& x, int64_t in, const std::vector<float>& w, const std::vector<float>& b) {
  const int64_t out = static_cast<int64_t>(b.size()), n = static_cast<int64_t>(x.size()) / in;
  Vec y(static_cast<size_t>(n * out));
  for (int64_t r = 0; r < n; ++r)
    for (int64_t o = 0; o < out; ++o) {
      double s = b[o];
      for (int64_t i = 0; i < in; ++i) s += static_cast<double>(w[o * in + i]) * x[r * in + i];
      y[r * out + o] = s;
    }
  return y;
}

// The mergers use this exact form and the blocks the tanh approximation below; swapping them would
// shift the reference away from the encoder.
double gelu_exact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }
double gelu_approx(double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }

// With post set, the norm runs over whole merge blocks; otherwise over single patches. Either way
// the first dense layer reads M values at a time, which joins the right four patches only because
// patches arrive block by block.
Vec merger(const Weights& w, const std::string& p, const Vec& x, const VisionConfig& c, bool post) {
  const int64_t D = c.hidden, M = D * c.merge * c.merge;
  Vec h = post ? layer_norm(x, M, w(p + "norm.weight"), w(p + "norm.bias")) : layer_norm(x, D, w(p + "norm.weight"), w(p + "norm.bias"));
  Vec a = dense(h, M, w(p + "linear_fc1.weight"), w(p + "linear_fc1.bias"));
  for (auto& v : a) v = gelu_exact(v);
  return dense(a, M, w(p + "linear_fc2.weight"), w(p + "linear_fc2.bias"));
}

// Both are flat, row after row, with one row of out_hidden values per merge block.
struct Ref {
  Vec embeddings;
  std::vector<Vec> deepstack;
};

// Follows the layers in order: patch embedding, learned positions, then blocks of attention and
// MLP, and the final merger. x holds all patches of all images as N rows of D values, and only the
// frame numbers keep the images apart.
Ref reference(const Weights& w, const VisionConfig& c, const Vec& patches, const std::vector<Grid>& grids) {
  const int64_t D = c.hidden, P = c.patch, T = c.temporal_patch, C = c.in_channels, m = c.merge;
  // S is the side of the learned position table and must match position_embeddings: 4 * 4 = 16.
  const int64_t hd = D / c.heads, S = 4;
  int64_t N = 0;
  for (auto g : grids) N += g.patches();
  // Patch embedding as the 3-D convolution over (channel, time, row, column).
  Vec x(static_cast<size_t>(N * D));
  const auto& pw = w("patch_embed.proj.weight");
  const auto& pb = w("patch_embed.proj.bias");
  for (int64_t n = 0; n < N; ++n)
    for (int64_t o = 0; o < D; ++o) {
      double s = pb[o];
      for (int64_t ch = 0; ch < C; ++ch)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t y = 0; y < P; ++y)
            for (int64_t xx = 0; xx < P; ++xx) {
              // Flat index in the order channel, time, row, column. The last value of a patch is
              // ((2 * 2 + 1) * 4 + 3) * 4 + 3 = 95 of 96.
              const int64_t k = ((ch * T + t) * P + y) * P + xx;
              s += static_cast<double>(pw[o * C * T * P * P + k]) * patches[n * C * T * P * P + k];
            }
      x[n * D + o] = s;
    }
  // Each patch's (row, column) and frame span.
  std::vector<int64_t> rows, cols, frame;
  // The frame number runs on across the images instead of starting again, so two images never
  // share one and the attention below can separate them by this number alone.
  int64_t f = 0;
  for (auto g : grids)
    for (int64_t t = 0; t < g.t; ++t, ++f)
      for (int64_t k = 0; k < g.h * g.w; ++k) {
        // Patches are listed by merge block, then inside the block. In a 4 by 6 grid, k = 14 is
        // entry 2 of block 3; with three blocks to a row that is row 3 / 3 * 2 + 2 / 2 = 3 and
        // column 0.
        const int64_t block = k / (m * m), in = k % (m * m);
        rows.push_back(block / (g.w / m) * m + in / m);
        cols.push_back(block % (g.w / m) * m + in % m);
        frame.push_back(f);
      }
  // Bilinear learned positions.
  const auto& pe = w("pos_embed.weight");
  for (int64_t n = 0, at = 0; const auto& g : grids)
    for (int64_t k = 0; k < g.patches(); ++k, ++n) {
      (void)at;
      // Stretches the grid over the table so that the corners meet. In a row of 6, column 2 falls
      // at 2 * 3 / 5 = 1.2, which takes 0.8 of entry 1 and 0.2 of entry 2. A length of 1 is placed
      // at 0, as the division would be by zero.
      auto coord = [&](int64_t i, int64_t len) { return len == 1 ? 0.0 : static_cast<double>(i) * (S - 1) / static_cast<double>(len - 1); };
      const double fy = coord(rows[n], g.h), fx = coord(cols[n], g.w);
      const int64_t y0 = static_cast<int64_t>(fy), x0 = static_cast<int64_t>(fx);
      // At the far edge the coordinate is exactly 3, so the next entry would lie outside the
      // table; it is held at 3, where its weight is 0 anyway.
      const int64_t y1 = std::min(y0 + 1, S - 1), x1 = std::min(x0 + 1, S - 1);
      const double dy = fy - y0, dx = fx - x0;
      for (int64_t e = 0; e < D; ++e)
        x[n * D + e] += (1 - dy) * (1 - dx) * pe[(y0 * S + x0) * D + e] + (1 - dy) * dx * pe[(y0 * S + x1) * D + e] +
                        dy * (1 - dx) * pe[(y1 * S + x0) * D + e] + dy * dx * pe[(y1 * S + x1) * D + e];
    }
  // Turns one head's vector by the patch position. With 16 values, 0 to 3 use the row and 4 to 7
  // the column, at the rates 1, 0.1, 0.01 and 0.001; 8 to 15 repeat those angles.
  auto rotate = [&](const double* v, int64_t n, double* out) {
    const int64_t half = hd / 2, quarter = hd / 4;
    for (int64_t j = 0; j < hd; ++j) {
      const int64_t jj = j % half, i = jj % quarter;
      const double pos = jj < quarter ? static_cast<double>(rows[n]) : static_cast<double>(cols[n]);
      const double ang = pos * std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(half));
      // Value j is paired with the one half a head away, and each pair turns as a point in the
      // plane. Both old values are needed for both results, so out must not be the same buffer as
      // v.
      const double partner = j < half ? -v[j + half] : v[j - half];
      out[j] = v[j] * std::cos(ang) + partner * std::sin(ang);
    }
  };
  Ref ref;
  for (int64_t layer = 0; layer < c.depth; ++layer) {
    const std::string p = "blocks." + std::to_string(layer) + ".";
    Vec h = layer_norm(x, D, w(p + "norm1.weight"), w(p + "norm1.bias"));
    Vec qkv = dense(h, D, w(p + "attn.qkv.weight"), w(p + "attn.qkv.bias"));
    Vec att(static_cast<size_t>(N * D));
    for (int64_t head = 0; head < c.heads; ++head) {
      std::vector<Vec> q(N, Vec(hd)), k(N, Vec(hd));
      for (int64_t n = 0; n < N; ++n) {
        // A row of qkv has 96 values: queries from 0, keys from 32, values from 64, each split by
        // head. The key of head 1 thus starts at 32 + 16 = 48.
        rotate(&qkv[n * 3 * D + head * hd], n, q[n].data());
        rotate(&qkv[n * 3 * D + D + head * hd], n, k[n].data());
      }
      for (int64_t i = 0; i < N; ++i) {
        Vec s;
        std::vector<int64_t> js;
        double mx = -1e300;
        for (int64_t j = 0; j < N; ++j) {
          // Attention stays within one frame: patches of other images, and of the other frame of
          // the same clip, are left out before the softmax.
          if (frame[j] != frame[i]) continue;
          double d = 0;
          for (int64_t e = 0; e < hd; ++e) d += q[i][e] * k[j][e];
          s.push_back(d / std::sqrt(static_cast<double>(hd)));
          js.push_back(j);
          mx = std::max(mx, s.back());
        }
        double sum = 0;
        // Taking off the largest score keeps each exponential at 1 or below, so none overflows,
        // and the ratios stay the same. The assignment inside the sum also stores the exponentials
        // back into s for the weights below.
        for (auto& v : s) sum += (v = std::exp(v - mx));
        for (int64_t e = 0; e < hd; ++e) {
          double o = 0;
          // Values are read straight from qkv, since only queries and keys are rotated.
          for (size_t a = 0; a < js.size(); ++a) o += s[a] / sum * qkv[js[a] * 3 * D + 2 * D + head * hd + e];
          att[i * D + head * hd + e] = o;
        }
      }
    }
    Vec pr = dense(att, D, w(p + "attn.proj.weight"), w(p + "attn.proj.bias"));
    // The attention result is added to the input from before the norm; the MLP then normalizes
    // this new sum, so the two steps cannot change places.
    for (size_t i = 0; i < x.size(); ++i) x[i] += pr[i];
    Vec h2 = layer_norm(x, D, w(p + "norm2.weight"), w(p + "norm2.bias"));
    Vec a = dense(h2, D, w(p + "mlp.linear_fc1.weight"), w(p + "mlp.linear_fc1.bias"));
    for (auto& v : a) v = gelu_approx(v);
    Vec f2 = dense(a, c.intermediate, w(p + "mlp.linear_fc2.weight"), w(p + "mlp.linear_fc2.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += f2[i];
    // Taken after both additions of the block. The merger works on a copy, so x goes on to the
    // next block unchanged.
    for (size_t d = 0; d < c.deepstack_layers.size(); ++d)
      if (c.deepstack_layers[d] == layer) ref.deepstack.push_back(merger(w, "deepstack_merger_list." + std::to_string(d) + ".", x, c, true));
  }
  ref.embeddings = merger(w, "merger.", x, c, false);
  return ref;
}

// The error is divided by 1 + |r|, which makes it absolute near zero and relative for large
// values: a tolerance of 2e-4 allows 2e-4 at r = 0 and 2e-3 at r = 9.
void expect_close(const image::Array& a, const Vec& r, double tol) {
  // On a size mismatch this leaves the helper before any element is read; the calling test itself
  // goes on.
  ASSERT_EQ(static_cast<size_t>(a.numel()), r.size());
  double worst = 0;
  for (size_t i = 0; i < r.size(); ++i) worst = std::max(worst, std::fabs(a[static_cast<int64_t>(i)] - r[i]) / (1 + std::fabs(r[i])));
  EXPECT_LT(worst, tol);
}

TEST(VisionEncoder, MatchesNaiveReferenceOverSeveralGrids) {
  fw::runtime::testing::TempDir dir;
  const auto c = small_config();
  const auto w = random_weights(c);
  auto store = store_of(w, dir.path);
  auto enc = load_vision_encoder(store, c);
  ASSERT_TRUE(enc) << enc.error().message;

  // A wide image, a tall two-frame clip and the smallest grid, encoded together: attention
  // must stay inside each frame, positions restart per image.
  const std::vector<Grid> grids{{1, 4, 6}, {2, 6, 2}, {1, 2, 2}};
  // The grids have 24, 24 and 4 patches, 52 in all, so the merged output checked below has 52 / 4
  // = 13 rows.
  int64_t N = 0;
  for (auto g : grids) N += g.patches();
  image::Array patches({N, c.patch_values()});
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.f, 1.f);
  Vec pd(static_cast<size_t>(patches.numel()));
  // Encoder and reference get the same float values, so the inputs add nothing to the difference
  // measured.
  for (int64_t i = 0; i < patches.numel(); ++i) pd[static_cast<size_t>(i)] = patches[i] = nd(rng);

  auto got = encode(*enc, patches, grids);
  ASSERT_TRUE(got) << got.error().message;
  const auto ref = reference(w, c, pd, grids);
  EXPECT_EQ(got->embeddings.dim(0), N / 4);
  EXPECT_EQ(got->embeddings.dim(1), c.out_hidden);
  expect_close(got->embeddings, ref.embeddings, 2e-4);
  ASSERT_EQ(got->deepstack.size(), 1u);
  expect_close(got->deepstack[0], ref.deepstack[0], 2e-4);

  // One image alone gives the same features as inside the batch.
  image::Array first({24, c.patch_values()});
  // The 24 patches of the first grid lie at the front of the batch, so one copy extracts that
  // image.
  std::memcpy(first.ptr(), patches.ptr(), static_cast<size_t>(first.numel()) * sizeof(float));
  auto alone = encode(*enc, first, {grids[0]});
  ASSERT_TRUE(alone);
  for (int64_t i = 0; i < alone->embeddings.numel(); ++i) ASSERT_NEAR(alone->embeddings[i], got->embeddings[i], 1e-5);

  // The converted layout (channels-last kernel under "vision_tower.") gives the same features.
  {
    fw::runtime::testing::TempDir dir2;
    // Filled through the maps directly, because add would put the other prefix before the names.
    Weights moved;
    const int64_t D = c.hidden, C = c.in_channels, T = c.temporal_patch, P = c.patch;
    for (const auto& [name, v] : w.t) {
      const std::string rest = name.substr(std::string("model.visual.").size());
      std::vector<float> val = v;
      std::vector<int64_t> shape = w.shape.at(name);
      if (rest == "patch_embed.proj.weight") {
        shape = {D, T, P, P, C};
        // Moves the channel from second place to last; k covers row and column together, as their
        // order does not change. For channel 1 with the other indices 0, the value goes from index
        // 32 to index 1.
        for (int64_t o = 0; o < D; ++o)
          for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t t = 0; t < T; ++t)
              for (int64_t k = 0; k < P * P; ++k)
                val[static_cast<size_t>(((o * T + t) * P * P + k) * C + ch)] = v[static_cast<size_t>(((o * C + ch) * T + t) * P * P + k)];
      }
      moved.t["vision_tower." + rest] = val;
      moved.shape["vision_tower." + rest] = shape;
    }
    auto enc2 = load_vision_encoder(store_of(moved, dir2.path), c);
    ASSERT_TRUE(enc2) << enc2.error().message;
    auto again = encode(*enc2, patches, grids);
    ASSERT_TRUE(again);
    // Only the layout in the file differs, so the results must agree to float rounding, far closer
    // than the tolerance used against the reference.
    for (int64_t i = 0; i < again->embeddings.numel(); ++i) ASSERT_FLOAT_EQ(again->embeddings[i], got->embeddings[i]);
  }

  // Grids that do not fit the patches or the merge blocks are refused.
  EXPECT_FALSE(encode(*enc, patches, {{1, 4, 6}}));
  // 1 * 3 * 8 gives the right 24 patches, so only the height of 3, which 2 does not divide, can
  // cause the refusal.
  EXPECT_FALSE(encode(*enc, first, {{1, 3, 8}}));
}

// The encoder runs on the matrix tiles where the machine has them, on the FMA path where it
// has AVX2, and on the runtime's matrix products elsewhere: every path the machine offers
// against the reference, on the same images.
TEST(VisionEncoder, EveryProductPathMatchesTheReference) {
  fw::runtime::testing::TempDir dir;
  const auto c = small_config();
  const auto w = random_weights(c);
  auto enc = load_vision_encoder(store_of(w, dir.path), c);
  ASSERT_TRUE(enc) << enc.error().message;
  const std::vector<Grid> grids{{1, 6, 4}, {1, 2, 8}};
  // 24 patches of the first grid and 16 of the second.
  image::Array patches({40, c.patch_values()});
  std::mt19937 rng(8);
  std::normal_distribution<float> nd(0.f, 1.f);
  Vec pd(static_cast<size_t>(patches.numel()));
  for (int64_t i = 0; i < patches.numel(); ++i) pd[static_cast<size_t>(i)] = patches[i] = nd(rng);
  const auto ref = reference(w, c, pd, grids);
  struct Path {
    const char* name;
    bool tiles, fma;
  };
  for (const Path path : {Path{"tiles", true, false}, Path{"fma", false, true}, Path{"portable", false, false}}) {
    // Skips a path the machine lacks. The portable one asks for neither feature, so at least one
    // path always runs.
    if ((path.tiles && !tiles::available()) || (path.fma && !fma::available())) continue;
    // The switches outlive this test, so their old settings are kept and put back right after the
    // encode, before an assertion can leave the function early.
    const bool tiles_before = tiles::set_enabled(path.tiles);
    const bool fma_before = fma::set_enabled(path.fma);
    auto got = encode(*enc, patches, grids);
    tiles::set_enabled(tiles_before);
    fma::set_enabled(fma_before);
    ASSERT_TRUE(got) << got.error().message;
    // Adds the name of the path to any failure reported further down in this round.
    SCOPED_TRACE(path.name);
    expect_close(got->embeddings, ref.embeddings, 2e-4);
    ASSERT_EQ(got->deepstack.size(), 1u);
    expect_close(got->deepstack[0], ref.deepstack[0], 2e-4);
  }
}

TEST(VisionEncoder, LoaderRefusesMissingSurplusAndMisshapenTensors) {
  const auto c = small_config();
  struct Case {
    const char* what;
    // Changes one thing in a full set of weights. The misshapen kernel keeps its 3072 values (32 *
    // 3 * 1 * 8 * 4 as well as 32 * 3 * 2 * 4 * 4), so the file stays consistent and only the
    // shape can be refused.
    std::function<void(Weights&)> edit;
    std::vector<TensorToWrite> extra;
  } cases[] = {
      {"missing block tensor", [](Weights& w) { w.t.erase("model.visual.blocks.1.attn.qkv.bias"); }, {}},
      {"misshapen patch kernel", [](Weights& w) { w.shape["model.visual.patch_embed.proj.weight"] = {32, 3, 1, 8, 4}; }, {}},
      {"surplus vision tensor", [](Weights&) {}, {TensorToWrite{"model.visual.blocks.7.norm1.weight", DType::F32, {1}, std::vector<uint8_t>(4)}}},
      {"missing deepstack merger", [](Weights& w) {
         // Erasing from a map ends the iterator to that entry, so the loop goes on from the one
         // erase returns.
         for (auto it = w.t.begin(); it != w.t.end();) it = it->first.find("deepstack") != std::string::npos ? w.t.erase(it) : std::next(it);
       }, {}},
  };
  for (auto& cs : cases) {
    fw::runtime::testing::TempDir dir;
    // Fresh weights for each case, so that edits do not add up.
    auto w = random_weights(c);
    cs.edit(w);
    auto enc = load_vision_encoder(store_of(w, dir.path, cs.extra), c);
    EXPECT_FALSE(enc) << cs.what;
  }
}

TEST(VisionEncoder, ConfigIsCheckedStrictly) {
  const char* good =
      R"({"depth":2,"hidden_size":32,"intermediate_size":48,"num_heads":2,"in_channels":3,"patch_size":4,)"
      R"("temporal_patch_size":2,"spatial_merge_size":2,"out_hidden_size":24,"num_position_embeddings":16,)"
      R"("hidden_act":"gelu_pytorch_tanh","deepstack_visual_indexes":[0]})";
  auto ok = parse_vision_config(*fw::json::parse(good));
  ASSERT_TRUE(ok) << ok.error().message;
  // 32 / 2 heads = 16, and the 16 positions make a grid with a side of 4.
  EXPECT_EQ(ok->head_dim(), 16);
  EXPECT_EQ(ok->grid_side(), 4);
  EXPECT_EQ(ok->deepstack_layers, std::vector<int64_t>{0});
  struct Case {
    const char* from;
    const char* to;
  } bad[] = {
      {R"("depth":2,)", ""},                                              // missing key
      {R"("num_heads":2)", R"("num_heads":3)"},                           // heads do not divide the width
      {R"("num_position_embeddings":16)", R"("num_position_embeddings":15)"},  // not a square grid
      {R"("deepstack_visual_indexes":[0])", R"("deepstack_visual_indexes":[2])"},  // past the depth
      {R"("hidden_act":"gelu_pytorch_tanh")", R"("hidden_act":"swish")"},
      {R"("patch_size":4)", R"("patch_size":"4")"},
  };
  // The smallest published folder's vision_config, keys the encoder does not use included.
  auto published = parse_vision_config(*fw::json::parse(
      R"({"deepstack_visual_indexes":[],"depth":12,"hidden_act":"gelu_pytorch_tanh","hidden_size":768,)"
      R"("in_channels":3,"initializer_range":0.02,"intermediate_size":3072,"model_type":"qwen3_5_vision",)"
      R"("num_heads":12,"num_position_embeddings":2304,"out_hidden_size":1024,"patch_size":16,)"
      R"("spatial_merge_size":2,"temporal_patch_size":2})"));
  ASSERT_TRUE(published) << published.error().message;
  // 768 / 12 = 64, and 2304 = 48 * 48.
  EXPECT_EQ(published->head_dim(), 64);
  EXPECT_EQ(published->grid_side(), 48);
  EXPECT_TRUE(published->deepstack_layers.empty());
  EXPECT_TRUE(published->tanh_gelu);
  for (const auto& b : bad) {
    std::string text = good;
    // Each from text must appear in good exactly as written; if it did not, find would return npos
    // and replace would throw.
    text.replace(text.find(b.from), std::strlen(b.from), b.to);
    auto parsed = fw::json::parse(text);
    // The edited text must still be JSON, so that the refusal below comes from the config check
    // and not from the parser.
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(parse_vision_config(*parsed)) << text;
  }
}

}  // namespace
