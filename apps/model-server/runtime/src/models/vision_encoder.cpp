// The image encoder of models/vision_encoder.h: its config read and checked, the weights
// bound from the folder's store, and the encoding (patch embedding, interpolated positions,
// the blocks with 2-D rotary positions, the mergers) over the image layers.
#include "models/vision_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "models/vision_fma.h"
#include "models/vision_tiles.h"

namespace fw::runtime::vision {

using image::Array;

namespace {

Result<int64_t> need_int(const fw::json::Value& cfg, const char* key, int64_t lo, int64_t hi,
                         std::optional<int64_t> fallback = std::nullopt) {
  const auto* v = cfg.get(key);
  // An absent key and an explicit null are treated alike. The fallback never rescues a value that
  // is present but outside lo to hi, both of which are allowed themselves.
  if (!v || v->is_null()) {
    if (fallback) return *fallback;
    return fail(kErrBadConfig, std::string("vision_config lacks ") + key);
  }
  auto n = v->as_i64();
  if (!n || *n < lo || *n > hi) return fail(kErrBadConfig, std::string("unsupported vision_config.") + key);
  return *n;
}

// Integer types give nullopt, so packed U32 words cannot be read as floats by mistake.
std::optional<FloatType> float_of(DType d) {
  if (d == DType::F32) return FloatType::F32;
  if (d == DType::F16) return FloatType::F16;
  if (d == DType::BF16) return FloatType::BF16;
  return std::nullopt;
}

// Layer normalisation over the last axis with scale and offset.
Array affine_layer_norm(const Array& x, const std::vector<float>& w, const std::vector<float>& b) {
  // The epsilon must equal the 1e-6f that encode hands to the tile and FMA paths, or the paths
  // would normalise differently. The last axis of x has to be as long as w and b, since D is taken
  // from w.
  Array y = image::layer_norm(x, 1e-6f);
  const int64_t D = static_cast<int64_t>(w.size());
  image::parallel_each(y.numel() / D, 64, [&](int64_t r) {
    float* row = y.ptr() + r * D;
    for (int64_t i = 0; i < D; ++i) row[i] = row[i] * w[static_cast<size_t>(i)] + b[static_cast<size_t>(i)];
  });
  return y;
}

// Elements may be handled concurrently and in no fixed order, so fn has to depend on its argument
// alone.
void apply_inplace(Array& x, float (*fn)(float)) {
  image::parallel_each(x.numel(), 4096, [&](int64_t i) { x[i] = fn(x[i]); });
}

// The pointer is borrowed from l and is good only while l lives and its bias is not resized.
const float* bias_of(const image::Linear& l) { return l.bias.empty() ? nullptr : l.bias.data(); }

// y = x W^T + b with the epilogue's activation: on the matrix tiles when they are on, else
// on the FMA path, else through the runtime's matrix products.
Array dense(const image::Linear& l, const Array& x, tiles::Epilogue e) {
  // This path acts on the two GELU epilogues only. Add belongs to dense_add, which is handed the
  // array to add to.
  if (!tiles::enabled() && !fma::enabled()) {
    Array y = image::linear(l, x);
    if (e == tiles::Epilogue::GeluTanh) apply_inplace(y, gelu_tanh);
    if (e == tiles::Epilogue::GeluErf) apply_inplace(y, image::gelu);
    return y;
  }
  // All axes but the last are kept and treated as one run of rows, so the row count is the element
  // count over l.in().
  std::vector<int64_t> shape = x.shape;
  shape.back() = l.out();
  Array y(shape);
  if (tiles::enabled()) tiles::dense(l.m, bias_of(l), x.ptr(), x.numel() / l.in(), y.ptr(), e);
  else fma::dense(l.m, bias_of(l), x.ptr(), x.numel() / l.in(), y.ptr(), e);
  return y;
}

// y += x W^T + b (the residual branches).
void dense_add(const image::Linear& l, const Array& x, Array& y) {
  // y must already hold the branch's input, with one row of l.out() values per row of x. Tiles
  // take priority over FMA, the same order as in dense.
  if (fma::enabled() && !tiles::enabled()) return fma::dense(l.m, bias_of(l), x.ptr(), x.numel() / l.in(), y.ptr(), tiles::Epilogue::Add);
  if (!tiles::enabled()) {
    // The runtime product has no adding form, so this path needs a temporary as large as y.
    Array r = image::linear(l, x);
    image::parallel_each(y.numel(), 4096, [&](int64_t i) { y[i] += r[i]; });
    return;
  }
  tiles::dense(l.m, bias_of(l), x.ptr(), x.numel() / l.in(), y.ptr(), tiles::Epilogue::Add);
}

Array run_merger(const Merger& m, const Array& x, int64_t hidden, int64_t unit) {
  // One token joins the unit patches of a merge block: 16 patches with unit 4 give 4 tokens, each
  // hidden * 4 wide. This works by reshaping alone because the patches of a block lie next to each
  // other.
  const int64_t tokens = x.numel() / (hidden * unit);
  Array h;
  // The two forms differ in what is normalised: the joined token of hidden * unit values, or each
  // patch of hidden values before joining. The lengths of norm_w and norm_b follow that choice in
  // load_vision_encoder.
  if (m.postshuffle) {
    // Reshaping consumes its array, while x is the running state that the next blocks still need,
    // so a copy is reshaped instead.
    Array flat = Array(x.shape);
    std::memcpy(flat.ptr(), x.ptr(), static_cast<size_t>(x.numel()) * sizeof(float));
    flat = std::move(flat).reshaped({tokens, hidden * unit});
    h = affine_layer_norm(flat, m.norm_w, m.norm_b);
  } else {
    h = std::move(affine_layer_norm(x, m.norm_w, m.norm_b)).reshaped({tokens, hidden * unit});
  }
  if (!tiles::enabled() && fma::enabled()) {
    Array y({tokens, m.fc2.out()});
    fma::mlp(m.fc1.m, bias_of(m.fc1), m.fc2.m, bias_of(m.fc2), h.ptr(), tokens, tiles::Epilogue::GeluErf, y.ptr());
    return y;
  }
  return dense(m.fc2, dense(m.fc1, h, tiles::Epilogue::GeluErf), tiles::Epilogue::Store);
}

// Non-interleaved rotation: the first half of each head pairs with the second half.
void rotate_half_inplace(Array& x, const std::vector<float>& cos, const std::vector<float>& sin, int64_t half) {
  // Axis 1 is the heads and axis 2 the positions. Taking t modulo L gives every head the same
  // angles: with 10 positions, t = 23 is head 2, position 3.
  const int64_t H = x.dim(1), L = x.dim(2), d = x.dim(3);
  image::parallel_each(H * L, 64, [&](int64_t t) {
    const int64_t l = t % L;
    float* row = x.ptr() + t * d;
    const float* c = cos.data() + l * half;
    const float* s = sin.data() + l * half;
    for (int64_t i = 0; i < half; ++i) {
      // Both values are read before either is written, as each result needs the two old ones. With
      // cosine 0 and sine 1, the pair (a, b) becomes (-b, a).
      const float a = row[i], b = row[i + half];
      row[i] = a * c[i] - b * s[i];
      row[i + half] = b * c[i] + a * s[i];
    }
  });
}

}  // namespace

// The tanh approximation of GELU, used by dense when neither the tiles nor the FMA path is on.
float gelu_tanh(float x) {
  return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
}

int64_t VisionConfig::grid_side() const {
  // Rounding means the result is exact only for a perfect square, which parse_vision_config checks
  // by squaring it again: 2304 gives 48 and passes, 2300 also gives 48 and is refused.
  return static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(position_embeddings))));
}

Result<VisionConfig> parse_vision_config(const fw::json::Value& v) {
  if (!v.is_object()) return fail(kErrBadConfig, "vision_config is not an object");
  VisionConfig c;
  // The bounds keep later size products small. The widest merged token, hidden times merge
  // squared, is at most 2^20 * 64 = 2^26.
  constexpr int64_t kBig = int64_t{1} << 20;
  auto depth = need_int(v, "depth", 1, 256);
  auto hidden = need_int(v, "hidden_size", 1, kBig);
  auto inter = need_int(v, "intermediate_size", 1, kBig);
  auto heads = need_int(v, "num_heads", 1, 1024);
  auto chans = need_int(v, "in_channels", 1, 4, 3);
  auto patch = need_int(v, "patch_size", 1, 64);
  auto temporal = need_int(v, "temporal_patch_size", 1, 8);
  auto merge = need_int(v, "spatial_merge_size", 1, 8);
  auto out = need_int(v, "out_hidden_size", 1, kBig);
  auto pos = need_int(v, "num_position_embeddings", 1, kBig);
  // No result may be dereferenced before this loop. When several keys are bad, the first in this
  // order is the one reported.
  for (auto* r : {&depth, &hidden, &inter, &heads, &chans, &patch, &temporal, &merge, &out, &pos})
    if (!*r) return std::unexpected(r->error());
  c.depth = *depth;
  c.hidden = *hidden;
  c.intermediate = *inter;
  c.heads = *heads;
  c.in_channels = *chans;
  c.patch = *patch;
  c.temporal_patch = *temporal;
  c.merge = *merge;
  c.out_hidden = *out;
  c.position_embeddings = *pos;
  // The head size must divide by 4 because rows and columns each take a quarter of it and both are
  // then repeated. Hidden 1152 over 16 heads gives 72, so a quarter is 18.
  if (c.hidden % c.heads || c.head_dim() % 4) return fail(kErrBadConfig, "unsupported vision_config.num_heads");
  if (c.grid_side() * c.grid_side() != c.position_embeddings)
    return fail(kErrBadConfig, "unsupported vision_config.num_position_embeddings");
  if (const auto* act = v.get("hidden_act"); act && !act->is_null()) {
    const auto* s = act->as_string();
    if (!s || (*s != "gelu_pytorch_tanh" && *s != "gelu")) return fail(kErrBadConfig, "unsupported vision_config.hidden_act");
    c.tanh_gelu = *s == "gelu_pytorch_tanh";
  }
  if (const auto* ds = v.get("deepstack_visual_indexes"); ds && !ds->is_null()) {
    const auto* a = ds->as_array();
    if (!a || a->size() > 16) return fail(kErrBadConfig, "unsupported vision_config.deepstack_visual_indexes");
    for (const auto& e : *a) {
      auto n = e.as_i64();
      // Indexes must rise strictly and stay below depth. encode can then add features in layer
      // order, and no merger is paired with the same layer twice: [8, 16, 24] passes, [8, 8] does
      // not.
      if (!n || *n < 0 || *n >= c.depth || (!c.deepstack_layers.empty() && *n <= c.deepstack_layers.back()))
        return fail(kErrBadConfig, "unsupported vision_config.deepstack_visual_indexes");
      c.deepstack_layers.push_back(*n);
    }
  }
  return c;
}

std::vector<float> interpolated_positions(const VisionEncoder& enc, const std::vector<Grid>& grids) {
  const auto& c = enc.config;
  // The result has one row of D values per patch, in the order of the patches themselves, with the
  // grids one after another.
  const int64_t S = c.grid_side(), D = c.hidden, m = c.merge;
  int64_t total = 0;
  for (const auto& g : grids) total += g.patches();
  std::vector<float> out(static_cast<size_t>(total * D));
  int64_t row = 0;
  for (const auto& g : grids) {
    // Evenly spaced sample points over the learned grid (both ends included), mixed from the
    // four surrounding entries.
    auto axis = [&](int64_t n, int64_t i, int64_t& lo, int64_t& hi, float& frac) {
      // A single row or column samples entry 0, which also avoids dividing by zero. With S = 48
      // and n = 24, step 1 lands at 47/23, about 2.043, so entries 2 and 3 are mixed with about
      // 0.043 on the second.
      const double p = n == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(S - 1) / static_cast<double>(n - 1);
      const float pf = static_cast<float>(p);
      // lo and frac come from the same float value, which keeps frac at or above 0 and below 1.
      lo = static_cast<int64_t>(pf);
      // At the far edge lo is already S - 1, so hi is held there and the read stays within the
      // table.
      hi = std::min(lo + 1, S - 1);
      frac = pf - static_cast<float>(lo);
    };
    // Computed once per image in plain row order; each of its g.t frames copies the same
    // positions.
    std::vector<float> frame(static_cast<size_t>(g.h * g.w * D));
    image::parallel_each(g.h * g.w, 16, [&](int64_t k) {
      const int64_t i = k / g.w, j = k % g.w;
      int64_t h0, h1, w0, w1;
      float dh, dw;
      axis(g.h, i, h0, h1, dh);
      axis(g.w, j, w0, w1, dw);
      // The four weights sum to 1, and their order must match idx below: the row choice changes
      // slowest.
      const float wt[4] = {(1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw};
      const int64_t idx[4] = {h0 * S + w0, h0 * S + w1, h1 * S + w0, h1 * S + w1};
      float* dst = frame.data() + k * D;
      for (int64_t e = 0; e < D; ++e) {
        float s = 0;
        for (int q = 0; q < 4; ++q) s += wt[q] * enc.pos_embed[static_cast<size_t>(idx[q] * D + e)];
        dst[e] = s;
      }
    });
    // Reorder to the processor's patch order (merge blocks, then the patches of a block).
    for (int64_t t = 0; t < g.t; ++t)
      for (int64_t br = 0; br < g.h / m; ++br)
        for (int64_t bc = 0; bc < g.w / m; ++bc)
          for (int64_t ir = 0; ir < m; ++ir)
            for (int64_t ic = 0; ic < m; ++ic) {
              // With m = 2 the (row, column) order starts (0,0), (0,1), (1,0), (1,1), then (0,2),
              // (0,3), so each block fills consecutive rows of out.
              const int64_t r = br * m + ir, col = bc * m + ic;
              std::memcpy(out.data() + row * D, frame.data() + (r * g.w + col) * D, static_cast<size_t>(D) * sizeof(float));
              ++row;
            }
  }
  return out;
}

// Gives a row and a column for each patch. The loop nest must stay the same as in
// interpolated_positions, or a patch would get the angles of another one. Frames of one image
// repeat the same coordinates.
std::vector<int32_t> rotary_coordinates(const VisionConfig& c, const std::vector<Grid>& grids) {
  std::vector<int32_t> ids;
  const int64_t m = c.merge;
  for (const auto& g : grids)
    for (int64_t t = 0; t < g.t; ++t)
      for (int64_t br = 0; br < g.h / m; ++br)
        for (int64_t bc = 0; bc < g.w / m; ++bc)
          for (int64_t ir = 0; ir < m; ++ir)
            for (int64_t ic = 0; ic < m; ++ic) {
              ids.push_back(static_cast<int32_t>(br * m + ir));
              ids.push_back(static_cast<int32_t>(bc * m + ic));
            }
  return ids;
}

Result<VisionFeatures> encode(const VisionEncoder& enc, const Array& patches, const std::vector<Grid>& grids) {
  const auto& c = enc.config;
  const int64_t D = c.hidden, unit = c.merge * c.merge, hd = c.head_dim(), half = hd / 2, quarter = hd / 4;
  int64_t total = 0;
  for (const auto& g : grids) {
    // The position and coordinate loops count whole blocks, so a leftover row or column would be
    // dropped there and the arrays would come out shorter than total.
    if (g.t < 1 || g.h < 1 || g.w < 1 || g.h % c.merge || g.w % c.merge)
      return fail(kErrInvalidInput, "image grid is not a whole number of merge blocks");
    total += g.patches();
  }
  if (patches.rank() != 2 || patches.dim(0) != total || patches.dim(1) != c.patch_values())
    return fail(kErrInvalidInput, "image patches do not match their grids");

  // The patches' embeddings added to their positions by the product itself.
  Array x({total, D});
  {
    const auto pos = interpolated_positions(enc, grids);
    // The positions have to be in x before dense_add runs, because it adds to what it finds there.
    std::memcpy(x.ptr(), pos.data(), pos.size() * sizeof(float));
  }
  dense_add(enc.patch_embed, patches, x);
  // Rotary angles per patch: row * inv_freq then column * inv_freq (a quarter of the head
  // each), both repeated for the second half of the head.
  std::vector<float> cos(static_cast<size_t>(total * half)), sin(cos.size());
  {
    const auto ids = rotary_coordinates(c, grids);
    std::vector<float> inv(static_cast<size_t>(quarter));
    for (int64_t i = 0; i < quarter; ++i)
      inv[static_cast<size_t>(i)] = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / static_cast<float>(half));
    // A coordinate is a row or column of the grid, so the angles repeat: each value's cosines
    // and sines are taken once and copied to every patch that has it.
    const int32_t span = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end()) + 1;
    // One table row per coordinate value. A 4 by 6 grid has values 0 to 5, so 6 rows serve all 24
    // patches and both of their axes.
    std::vector<float> cos_of(static_cast<size_t>(span * quarter)), sin_of(cos_of.size());
    for (int32_t id = 0; id < span; ++id)
      for (int64_t i = 0; i < quarter; ++i) {
        const float ang = static_cast<float>(id) * inv[static_cast<size_t>(i)];
        cos_of[static_cast<size_t>(id * quarter + i)] = std::cos(ang);
        sin_of[static_cast<size_t>(id * quarter + i)] = std::sin(ang);
      }
    for (int64_t p = 0; p < total; ++p)
      for (int64_t a = 0; a < 2; ++a) {
        // Axis 0, the row, fills the first quarter of the patch's angles and axis 1, the column,
        // the second. With half 36, the column angles of patch 5 start at 5 * 36 + 18 = 198.
        const auto from = static_cast<size_t>(ids[static_cast<size_t>(p * 2 + a)] * quarter);
        const auto to = static_cast<size_t>(p * half + a * quarter);
        std::copy_n(cos_of.begin() + static_cast<std::ptrdiff_t>(from), quarter, cos.begin() + static_cast<std::ptrdiff_t>(to));
        std::copy_n(sin_of.begin() + static_cast<std::ptrdiff_t>(from), quarter, sin.begin() + static_cast<std::ptrdiff_t>(to));
      }
  }
  // Attention stays within one frame of one image.
  std::vector<std::pair<int64_t, int64_t>> spans;
  // The offset runs on across grids, so the spans cover all patches without gaps. A grid of 2
  // frames of 4 by 6 followed by one of 2 by 2 gives (0, 24), (24, 24), (48, 4).
  for (int64_t at = 0; const auto& g : grids)
    for (int64_t t = 0; t < g.t; ++t, at += g.h * g.w) spans.emplace_back(at, g.h * g.w);

  VisionFeatures out;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The FMA branch moves layer forward itself, so one pass may cover several blocks.
  for (int64_t layer = 0; layer < c.depth; ++layer) {
    const auto& b = enc.blocks[static_cast<size_t>(layer)];
    const auto act = c.tanh_gelu ? tiles::Epilogue::GeluTanh : tiles::Epilogue::GeluErf;
    if (!tiles::enabled() && fma::enabled()) {
      // The blocks up to the next one whose features are taken, run together: each step
      // prepares the next one's packed rows and weights in its own loop.
      size_t last = static_cast<size_t>(layer);
      // A run must end at a deepstack layer, since its features are taken from x right after that
      // layer. With depth 6 and deepstack layer 2, the runs are 0 to 2 and 3 to 5.
      while (last + 1 < static_cast<size_t>(c.depth) &&
             std::find(c.deepstack_layers.begin(), c.deepstack_layers.end(), static_cast<int64_t>(last)) == c.deepstack_layers.end())
        ++last;
      std::vector<fma::Block> run;
      for (size_t i = static_cast<size_t>(layer); i <= last; ++i) {
        const auto& bi = enc.blocks[i];
        // The entries only point at weights owned by enc; nothing is copied.
        run.push_back({&bi.qkv.m, bias_of(bi.qkv), &bi.proj.m, bias_of(bi.proj), &bi.fc1.m, bias_of(bi.fc1), &bi.fc2.m, bias_of(bi.fc2),
                       {bi.norm1_w.data(), bi.norm1_b.data(), 1e-6f}, {bi.norm2_w.data(), bi.norm2_b.data(), 1e-6f}});
      }
      fma::blocks(run.data(), run.size(), act, x.ptr(), total, c.heads, spans, cos.data(), sin.data(), scale);
      // Set to the last block done, so that the deepstack check below sees that layer and the
      // loop's increment moves on to the next run.
      layer = static_cast<int64_t>(last);
    } else {
      Array qkv;
      if (tiles::enabled()) {
        // Each norm hands its rows to the product that follows already split.
        qkv = Array({1, total, 3 * D});
        tiles::dense(b.qkv.m, bias_of(b.qkv), tiles::layer_norm_split(x.ptr(), total, D, b.norm1_w.data(), b.norm1_b.data(), 1e-6f),
                     qkv.ptr(), tiles::Epilogue::Store);
      } else {
        // The leading axis of 1 is there for slice_axis1, which cuts the patches of one frame out
        // of axis 1.
        qkv = std::move(dense(b.qkv, affine_layer_norm(x, b.norm1_w, b.norm1_b), tiles::Epilogue::Store)).reshaped({1, total, 3 * D});
      }
      Array attn({total, D});
      if (tiles::enabled()) {
        tiles::frame_attention(qkv.ptr(), D, c.heads, spans, cos.data(), sin.data(), scale, attn.ptr());
      } else {
        for (const auto& [s0, n] : spans) {
          Array part = image::slice_axis1(qkv, s0, s0 + n);
          // Each row holds query, key and value side by side, D values each, hence the offsets 0,
          // D and 2 * D.
          Array q = image::to_heads(part, c.heads, 0, D), k = image::to_heads(part, c.heads, D, D),
                v = image::to_heads(part, c.heads, 2 * D, D);
          // rotate_half_inplace counts positions from 0, so it is given the frame's own part of
          // the angles.
          std::vector<float> pc(cos.begin() + s0 * half, cos.begin() + (s0 + n) * half),
              ps(sin.begin() + s0 * half, sin.begin() + (s0 + n) * half);
          // Only queries and keys are rotated; the values keep no position of their own.
          rotate_half_inplace(q, pc, ps, half);
          rotate_half_inplace(k, pc, ps, half);
          Array o = image::from_heads(image::attention(q, k, v, scale));
          std::memcpy(attn.ptr() + s0 * D, o.ptr(), static_cast<size_t>(n * D) * sizeof(float));
        }
      }
      // The attention branch must be in x before the second norm reads it, as the MLP works on the
      // updated state.
      dense_add(b.proj, attn, x);
      if (tiles::enabled()) {
        // The MLP's wide middle goes from one product to the next already split.
        const auto h2 = tiles::layer_norm_split(x.ptr(), total, D, b.norm2_w.data(), b.norm2_b.data(), 1e-6f);
        // The normalised rows are taken from x before this product adds its result back into x.
        tiles::dense(b.fc2.m, bias_of(b.fc2), tiles::dense_split(b.fc1.m, bias_of(b.fc1), h2, act), x.ptr(), tiles::Epilogue::Add);
      } else {
        dense_add(b.fc2, dense(b.fc1, affine_layer_norm(x, b.norm2_w, b.norm2_b), act), x);
      }
    }
    for (size_t d = 0; d < c.deepstack_layers.size(); ++d)
      if (c.deepstack_layers[d] == layer) out.deepstack.push_back(run_merger(enc.deepstack[d], x, D, unit));
  }
  // The main merger reads x after the last block, and the deepstack features were collected on the
  // way, in rising layer order.
  out.embeddings = run_merger(enc.merger, x, D, unit);
  return out;
}

Result<VisionEncoder> load_vision_encoder(const std::shared_ptr<WeightStore>& store, const VisionConfig& c) {
  std::string prefix;
  // The first prefix under which the patch embedding exists is used for every later name, and it
  // also decides the layout of that kernel.
  for (const char* p : {"model.visual.", "visual.", "vision_tower."})
    if (store->find(std::string(p) + "patch_embed.proj.weight")) {
      prefix = p;
      break;
    }
  if (prefix.empty()) return fail(kErrBadWeights, "missing weight model.visual.patch_embed.proj.weight");
  std::set<std::string> used;
  // Copies one tensor into floats and records its name in used. The shape must match exactly, so a
  // transposed tensor with the same element count is refused.
  auto tensor = [&](const std::string& name, std::vector<int64_t> shape) -> Result<std::vector<float>> {
    const auto* t = store->find(prefix + name);
    if (!t) return fail(kErrBadWeights, "missing weight " + prefix + name);
    used.insert(prefix + name);
    auto ft = float_of(t->dtype);
    if (!ft || t->shape != shape) return fail(kErrBadWeights, "model_weight_shape_" + prefix + name);
    std::vector<float> v(static_cast<size_t>(t->numel()));
    for (int64_t i = 0; i < t->numel(); ++i) v[static_cast<size_t>(i)] = load_float(*ft, t->data, i);
    return v;
  };
  // Linear layers view the mapped weights (float or grouped 4/8-bit, as the text model).
  auto linear = [&](const std::string& name, int64_t out, int64_t in) -> Result<image::Linear> {
    const std::string full = prefix + name;
    const auto* w = store->find(full + ".weight");
    if (!w) return fail(kErrBadWeights, "missing weight " + full + ".weight");
    used.insert(full + ".weight");
    image::Linear l;
    l.m.rows = out;
    l.m.cols = in;
    // The presence of scales decides that a layer is quantised; the configuration is not
    // consulted.
    if (const auto* s = store->find(full + ".scales")) {
      const auto* b = store->find(full + ".biases");
      used.insert(full + ".scales");
      used.insert(full + ".biases");
      // The null test on b and the rank tests come first because the later terms dereference b and
      // index the shapes.
      if (!b || w->dtype != DType::U32 || b->dtype != s->dtype || !float_of(s->dtype) || w->shape.size() != 2 ||
          s->shape.size() != 2 || b->shape != s->shape || w->shape[0] != out || s->shape[0] != out)
        return fail(kErrBadWeights, "quantized_shape_" + full);
      const int64_t words = w->shape[1], groups = s->shape[1];
      // Bit width and group size are worked out from the tensor widths. With in = 1152, 144 words
      // give 144 * 32 / 1152 = 4 bits, and 18 groups give 64 columns each.
      const int64_t bits = words * 32 / in, group = groups > 0 ? in / groups : 0;
      // Integer division may have dropped a remainder, so both results are multiplied back and
      // must give the original widths exactly.
      if ((bits != 4 && bits != 8) || words * 32 != bits * in || group <= 0 || group % 32 || groups * group != in)
        return fail(kErrBadWeights, "quantized_shape_" + full);
      l.m.bits = static_cast<int>(bits);
      l.m.group_size = static_cast<int>(group);
      l.m.q = static_cast<const uint32_t*>(w->data);
      l.m.scales = s->data;
      l.m.biases = b->data;
      l.m.sb_type = *float_of(s->dtype);
    } else {
      auto ft = float_of(w->dtype);
      if (!ft || w->shape != std::vector<int64_t>{out, in}) return fail(kErrBadWeights, "model_weight_shape_" + full + ".weight");
      l.m.w = w->data;
      l.m.w_type = *ft;
    }
    // Every linear layer needs a float bias of length out, also when its matrix is quantised.
    auto bias = tensor(name + ".bias", {out});
    if (!bias) return std::unexpected(bias.error());
    l.bias = std::move(*bias);
    return l;
  };
// Returns from whatever encloses it, which inside merger is the lambda and not the loader. dst is
// assigned only on success.
#define FW_TRY(dst, expr)                            \
  do {                                               \
    auto r_ = (expr);                                \
    if (!r_) return std::unexpected(r_.error());     \
    dst = std::move(*r_);                            \
  } while (0)

  VisionEncoder e;
  e.config = c;
  // The linear layers keep raw pointers into the store's data, so the encoder shares ownership of
  // it.
  e.store = store;
  const int64_t D = c.hidden, M = D * c.merge * c.merge;
  {
    // The 3-D convolution kernel [hidden, channels, temporal, patch, patch] read as a matrix
    // over the flattened patch.
    // Converted folders (the "vision_tower." names) keep it channels-last,
    // [hidden, temporal, patch, patch, channels]; it is reordered to the patch layout.
    const int64_t C = c.in_channels, T = c.temporal_patch, P = c.patch;
    std::vector<float> w;
    if (prefix == "vision_tower.") {
      std::vector<float> last;
      FW_TRY(last, tensor("patch_embed.proj.weight", {D, T, P, P, C}));
      // The target index runs channel, frame, row, column; the source has the channel last. With T
      // = 2 and P = 16, channel 1 of the first pixel moves from position 1 to 2 * 16 * 16 = 512.
      w.resize(last.size());
      for (int64_t o = 0; o < D; ++o)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t y = 0; y < P; ++y)
            for (int64_t x = 0; x < P; ++x)
              for (int64_t ch = 0; ch < C; ++ch)
                w[static_cast<size_t>((((o * C + ch) * T + t) * P + y) * P + x)] =
                    last[static_cast<size_t>((((o * T + t) * P + y) * P + x) * C + ch)];
    } else {
      FW_TRY(w, tensor("patch_embed.proj.weight", {D, C, T, P, P}));
    }
    std::vector<float> b;
    FW_TRY(b, tensor("patch_embed.proj.bias", {D}));
    e.patch_embed = image::make_linear(D, c.patch_values(), w, std::move(b));
  }
  // One learned row per grid entry, row by row, which is how interpolated_positions indexes it.
  FW_TRY(e.pos_embed, tensor("pos_embed.weight", {c.position_embeddings, D}));
  for (int64_t i = 0; i < c.depth; ++i) {
    const std::string p = "blocks." + std::to_string(i) + ".";
    VisionBlock b;
    FW_TRY(b.norm1_w, tensor(p + "norm1.weight", {D}));
    FW_TRY(b.norm1_b, tensor(p + "norm1.bias", {D}));
    FW_TRY(b.norm2_w, tensor(p + "norm2.weight", {D}));
    FW_TRY(b.norm2_b, tensor(p + "norm2.bias", {D}));
    // Three times D outputs, because one product yields query, key and value together.
    FW_TRY(b.qkv, linear(p + "attn.qkv", 3 * D, D));
    FW_TRY(b.proj, linear(p + "attn.proj", D, D));
    FW_TRY(b.fc1, linear(p + "mlp.linear_fc1", c.intermediate, D));
    FW_TRY(b.fc2, linear(p + "mlp.linear_fc2", D, c.intermediate));
    e.blocks.push_back(std::move(b));
  }
  auto merger = [&](const std::string& p, bool post, Merger& m) -> Result<void> {
    m.postshuffle = post;
    // The norm is as long as what run_merger normalises: M values after joining the patches, D
    // before.
    FW_TRY(m.norm_w, tensor(p + "norm.weight", {post ? M : D}));
    FW_TRY(m.norm_b, tensor(p + "norm.bias", {post ? M : D}));
    FW_TRY(m.fc1, linear(p + "linear_fc1", M, M));
    FW_TRY(m.fc2, linear(p + "linear_fc2", c.out_hidden, M));
    return {};
  };
  if (auto r = merger("merger.", false, e.merger); !r) return std::unexpected(r.error());
  // Sized first because merger fills its target in place. Entry i belongs to the layer at
  // deepstack_layers[i].
  e.deepstack.resize(c.deepstack_layers.size());
  for (size_t i = 0; i < e.deepstack.size(); ++i)
    if (auto r = merger("deepstack_merger_list." + std::to_string(i) + ".", true, e.deepstack[i]); !r)
      return std::unexpected(r.error());
#undef FW_TRY
  // A tensor under the prefix that nothing asked for means the configuration and weights disagree.
  // With a depth of 26, for example, tensors named blocks.26 would be caught here. Names outside
  // the prefix are ignored.
  for (const auto& [name, t] : store->tensors())
    if (name.starts_with(prefix) && !used.contains(name)) return fail(kErrBadWeights, "model_weight_keys unused=" + name);
  return e;
}

}  // namespace fw::runtime::vision
