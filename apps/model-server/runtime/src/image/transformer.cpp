// The diffusion transformer of image/transformer.h: the modulation sets, joint attention of
// the dual-stream blocks, parallel attention of the single-stream blocks, and the loader
// that reads every size from config.json.
#include "image/transformer.h"

#include <cmath>
#include <cstring>

#include "image/binder.h"
#include "model_runtime/tensor.h"

namespace fw::runtime::image {
namespace {

// Columns [off, off + w) of the last axis.
Array slice_last(const Array& x, int64_t off, int64_t w) {
  const int64_t D = x.dim(-1), rows = x.numel() / std::max<int64_t>(1, D);
  std::vector<int64_t> shape = x.shape;
  shape.back() = w;
  Array y(shape);
  parallel_each(rows, 64, [&](int64_t r) {
    std::memcpy(y.ptr() + r * w, x.ptr() + r * D + off, static_cast<size_t>(w) * sizeof(float));
  });
  return y;
}

void add_inplace(Array& x, const Array& y) {
  parallel_each(x.numel(), 8192, [&](int64_t i) { x[i] += y[i]; });
}

// SiLU(a) * b of the column ranges [ga, ga + w) and [ub, ub + w) of P's rows.
Array gated(const Array& P, int64_t ga, int64_t ub, int64_t w) {
  const int64_t D = P.dim(-1), rows = P.numel() / std::max<int64_t>(1, D);
  std::vector<int64_t> shape = P.shape;
  shape.back() = w;
  Array y(shape);
  parallel_each(rows, 16, [&](int64_t r) {
    const float* a = P.ptr() + r * D + ga;
    const float* b = P.ptr() + r * D + ub;
    float* o = y.ptr() + r * w;
    for (int64_t i = 0; i < w; ++i) o[i] = silu(a[i]) * b[i];
  });
  return y;
}

// Token axis joined: a (B, Ta, D) then b (B, Tb, D).
Array concat_tokens(const Array& a, const Array& b) {
  const int64_t B = a.dim(0), Ta = a.dim(1), Tb = b.dim(1), D = a.dim(2);
  Array y({B, Ta + Tb, D});
  for (int64_t i = 0; i < B; ++i) {
    std::memcpy(y.ptr() + i * (Ta + Tb) * D, a.ptr() + i * Ta * D, static_cast<size_t>(Ta * D) * sizeof(float));
    std::memcpy(y.ptr() + (i * (Ta + Tb) + Ta) * D, b.ptr() + i * Tb * D, static_cast<size_t>(Tb * D) * sizeof(float));
  }
  return y;
}

// Same, along axis 2 of (B, H, L, d).
Array concat_heads_tokens(const Array& a, const Array& b) {
  const int64_t B = a.dim(0), H = a.dim(1), La = a.dim(2), Lb = b.dim(2), d = a.dim(3);
  Array y({B, H, La + Lb, d});
  for (int64_t i = 0; i < B * H; ++i) {
    std::memcpy(y.ptr() + i * (La + Lb) * d, a.ptr() + i * La * d, static_cast<size_t>(La * d) * sizeof(float));
    std::memcpy(y.ptr() + (i * (La + Lb) + La) * d, b.ptr() + i * Lb * d, static_cast<size_t>(Lb * d) * sizeof(float));
  }
  return y;
}

Array slice_heads_tokens(const Array& x, int64_t l0, int64_t l1) {
  const int64_t B = x.dim(0), H = x.dim(1), L = x.dim(2), d = x.dim(3), n = l1 - l0;
  Array y({B, H, n, d});
  for (int64_t i = 0; i < B * H; ++i)
    std::memcpy(y.ptr() + i * n * d, x.ptr() + (i * L + l0) * d, static_cast<size_t>(n * d) * sizeof(float));
  return y;
}

Array project_heads(const Linear& l, const Array& x, int64_t heads, const std::vector<float>* norm) {
  Array h = to_heads(linear(l, x), heads);
  if (norm) rms_norm_rows(h, *norm, 1e-5f);
  return h;
}

}  // namespace

std::vector<ModulationParams> modulation(const Modulation& m, const Array& temb) {
  std::vector<ModulationParams> out;
  if (m.sets == 0) return out;
  Array e = linear(m.linear, silu_of(temb));
  for (int64_t c = 0; c < m.sets; ++c) {
    const int64_t base = 3 * m.dim * c;
    out.push_back({slice_last(e, base, m.dim), slice_last(e, base + m.dim, m.dim), slice_last(e, base + 2 * m.dim, m.dim)});
  }
  return out;
}

void apply_modulation(Array& x, const Array& shift, const Array& scale) {
  const int64_t N = x.dim(1), D = x.dim(2);
  parallel_each(x.dim(0) * N, 64, [&](int64_t t) {
    float* row = x.ptr() + t * D;
    const float* sh = shift.ptr() + t / N * D;
    const float* sc = scale.ptr() + t / N * D;
    for (int64_t i = 0; i < D; ++i) row[i] = row[i] * (1.0f + sc[i]) + sh[i];
  });
}

void apply_gate(Array& x, const Array& gate) {
  const int64_t N = x.dim(1), D = x.dim(2);
  parallel_each(x.dim(0) * N, 64, [&](int64_t t) {
    float* row = x.ptr() + t * D;
    const float* g = gate.ptr() + t / N * D;
    for (int64_t i = 0; i < D; ++i) row[i] *= g[i];
  });
}

std::pair<Array, Array> joint_attention(const JointAttention& a, const Array& img, const Array& txt, const RotaryTables* rope) {
  const int64_t T = txt.dim(1), S = img.dim(1);
  Array q = project_heads(a.to_q, img, a.heads, &a.norm_q);
  Array k = project_heads(a.to_k, img, a.heads, &a.norm_k);
  Array v = project_heads(a.to_v, img, a.heads, nullptr);
  Array tq = project_heads(a.add_q, txt, a.heads, &a.norm_added_q);
  Array tk = project_heads(a.add_k, txt, a.heads, &a.norm_added_k);
  Array tv = project_heads(a.add_v, txt, a.heads, nullptr);
  if (rope) {
    apply_interleaved_rotary(q, *rope, T);
    apply_interleaved_rotary(k, *rope, T);
    apply_interleaved_rotary(tq, *rope, 0);
    apply_interleaved_rotary(tk, *rope, 0);
  }
  Array Q = concat_heads_tokens(tq, q), K = concat_heads_tokens(tk, k), V = concat_heads_tokens(tv, v);
  Array A = attention(Q, K, V, 1.0f / std::sqrt(static_cast<float>(a.head_dim)));
  Array text_part = from_heads(slice_heads_tokens(A, 0, T));
  Array image_part = from_heads(slice_heads_tokens(A, T, T + S));
  return {linear(a.to_out, image_part), linear(a.to_add_out, text_part)};
}

Array parallel_attention(const ParallelAttention& a, const Array& x, const RotaryTables* rope) {
  const int64_t inner = a.heads * a.head_dim;
  Array P = linear(a.to_qkv_mlp, x);
  Array q = to_heads(P, a.heads, 0, inner);
  Array k = to_heads(P, a.heads, inner, inner);
  Array v = to_heads(P, a.heads, 2 * inner, inner);
  Array gate = gated(P, 3 * inner, 3 * inner + a.mlp_hidden, a.mlp_hidden);
  P = Array();
  rms_norm_rows(q, a.norm_q, 1e-5f);
  rms_norm_rows(k, a.norm_k, 1e-5f);
  if (rope) {
    apply_interleaved_rotary(q, *rope, 0);
    apply_interleaved_rotary(k, *rope, 0);
  }
  Array A = from_heads(attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(a.head_dim))));
  return linear(a.to_out, concat_last({&A, &gate}));
}

Array feed_forward(const FeedForward& f, const Array& x) {
  return linear(f.out, gated(linear(f.proj, x), 0, f.inner, f.inner));
}

std::pair<Array, Array> double_block(const DoubleBlock& blk, const Array& img_in, const Array& txt_in,
                                     const RotaryTables* rope, const std::vector<ModulationParams>* P,
                                     const std::vector<ModulationParams>* Q) {
  auto has = [](const std::vector<ModulationParams>* s, size_t i) { return s && s->size() > i; };
  Array img = layer_norm(img_in, 1e-6f), txt = layer_norm(txt_in, 1e-6f);
  if (has(P, 0)) apply_modulation(img, (*P)[0].shift, (*P)[0].scale);
  if (has(Q, 0)) apply_modulation(txt, (*Q)[0].shift, (*Q)[0].scale);
  auto [ia, ta] = joint_attention(blk.attn, img, txt, rope);
  if (has(P, 0)) apply_gate(ia, (*P)[0].gate);
  if (has(Q, 0)) apply_gate(ta, (*Q)[0].gate);
  Array image = std::move(ia), text = std::move(ta);
  add_inplace(image, img_in);
  add_inplace(text, txt_in);
  Array f = layer_norm(image, 1e-6f), h = layer_norm(text, 1e-6f);
  if (has(P, 1)) apply_modulation(f, (*P)[1].shift, (*P)[1].scale);
  if (has(Q, 1)) apply_modulation(h, (*Q)[1].shift, (*Q)[1].scale);
  Array ff = feed_forward(blk.ff, f), fc = feed_forward(blk.ff_context, h);
  if (has(P, 1)) apply_gate(ff, (*P)[1].gate);
  if (has(Q, 1)) apply_gate(fc, (*Q)[1].gate);
  add_inplace(image, ff);
  add_inplace(text, fc);
  return {std::move(text), std::move(image)};
}

Array single_block(const SingleBlock& b, const Array& x, const RotaryTables* rope, const std::vector<ModulationParams>* sets) {
  const bool mod = sets && !sets->empty();
  Array n = layer_norm(x, 1e-6f);
  if (mod) apply_modulation(n, (*sets)[0].shift, (*sets)[0].scale);
  Array a = parallel_attention(b.attn, n, rope);
  if (mod) apply_gate(a, (*sets)[0].gate);
  add_inplace(a, x);
  return a;
}

Array ada_layer_norm_continuous(const Linear& l, const Array& x, const Array& cond, float eps) {
  const int64_t D = x.dim(-1);
  Array e = linear(l, silu_of(cond));
  Array scale = slice_last(e, 0, D), shift = slice_last(e, D, D);
  Array n = layer_norm(x, eps);
  apply_modulation(n, shift, scale);
  return n;
}

Array Transformer::time_embedding(const std::vector<float>& t, const std::optional<std::vector<float>>& g) const {
  auto embed = [&](const Linear& l1, const Linear& l2, const std::vector<float>& v) {
    Array h = linear(l1, timestep_projection(v, cfg_.timestep_channels, true, 0.0f, 1.0f));
    activate_inplace(h, activation_for_name("silu"));
    return linear(l2, h);
  };
  Array temb = embed(time_linear1, time_linear2, t);
  if (cfg_.guidance_embeds && g) add_inplace(temb, embed(guidance_linear1, guidance_linear2, *g));
  return temb;
}

Result<Array> Transformer::forward(const Array& hidden, const Array& context, const std::vector<float>& timestep,
                                   const std::optional<std::vector<float>>& guidance, const PositionIds& img_ids,
                                   const PositionIds& txt_ids) const {
  const int64_t axes = static_cast<int64_t>(cfg_.axes_dims_rope.size());
  if (hidden.rank() != 3 || context.rank() != 3 || hidden.dim(0) != context.dim(0) ||
      hidden.dim(2) != cfg_.in_channels || context.dim(2) != cfg_.joint_attention_dim ||
      static_cast<int64_t>(timestep.size()) != hidden.dim(0) || (guidance && guidance->size() != timestep.size()))
    return fail(kErrInvalidInput, "transformer inputs do not match the configuration");
  if (axes != 4 || img_ids.rows != hidden.dim(1) || txt_ids.rows != context.dim(1))
    return fail(kErrInvalidInput, "position ids do not match the token streams");
  Array img = linear(x_embedder, hidden), txt = linear(context_embedder, context);
  std::vector<float> t(timestep), g;
  for (auto& v : t) v *= 1000.0f;
  std::optional<std::vector<float>> gs;
  if (guidance) {
    g = *guidance;
    for (auto& v : g) v *= 1000.0f;
    gs = g;
  }
  const Array temb = time_embedding(t, gs);
  PositionIds ids;
  ids.rows = txt_ids.rows + img_ids.rows;
  ids.v = txt_ids.v;
  ids.v.insert(ids.v.end(), img_ids.v.begin(), img_ids.v.end());
  const RotaryTables rope = multi_axis_rotary(ids.v.data(), ids.rows, 4, cfg_.axes_dims_rope, cfg_.rope_theta);
  const auto img_sets = modulation(mod_img, temb), txt_sets = modulation(mod_txt, temb);
  // Arrays here are evaluated as they are made; what the memory settings still decide is when
  // the allocator's cache is returned.
  const MemoryOptimization& mo = memory_optimization;
  auto after_block = [&](size_t k) {
    if (mo.eval_frequency >= 1 && k % static_cast<size_t>(mo.eval_frequency) == 0 && mo.clear_cache_on_eval) clear_cache();
  };
  for (size_t k = 0; k < double_blocks.size(); ++k) {
    auto [nt, ni] = double_block(double_blocks[k], img, txt, &rope, &img_sets, &txt_sets);
    txt = std::move(nt);
    img = std::move(ni);
    after_block(k + 1);
  }
  if (mo.eval_between_phases && mo.clear_cache_on_eval) clear_cache();
  const int64_t T = txt.dim(1);
  Array joint = concat_tokens(txt, img);
  txt = Array();
  img = Array();
  const auto single_sets = modulation(mod_single, temb);
  for (size_t k = 0; k < single_blocks.size(); ++k) {
    joint = single_block(single_blocks[k], joint, &rope, &single_sets);
    after_block(k + 1);
  }
  Array out = slice_axis1(joint, T, joint.dim(1));
  joint = Array();
  return linear(proj_out, ada_layer_norm_continuous(norm_out_linear, out, temb, 1e-6f));
}

namespace {

Result<TransformerConfig> read_config(Binder& b) {
  TransformerConfig c;
  auto get = [&](const char* key, int64_t& field, std::optional<int64_t> fb) -> Result<void> {
    auto v = b.config_int(key, fb);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };
  if (auto r = get("in_channels", c.in_channels, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("out_channels", c.out_channels, c.in_channels); !r) return std::unexpected(r.error());
  if (auto r = get("num_layers", c.num_layers, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("num_single_layers", c.num_single_layers, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("attention_head_dim", c.attention_head_dim, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("num_attention_heads", c.num_attention_heads, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("joint_attention_dim", c.joint_attention_dim, std::nullopt); !r) return std::unexpected(r.error());
  if (auto r = get("timestep_guidance_channels", c.timestep_channels, 256); !r) return std::unexpected(r.error());
  auto g = b.config_bool("guidance_embeds", false);
  auto axes = b.config_ints("axes_dims_rope", std::vector<int64_t>{32, 32, 32, 32});
  auto theta = b.config_number("rope_theta", 2000.0);
  auto ratio = b.config_number("mlp_ratio", 3.0);
  if (!g || !axes || !theta || !ratio) return fail(kErrBadConfig, "unsupported transformer configuration");
  c.guidance_embeds = *g;
  c.axes_dims_rope = *axes;
  c.rope_theta = static_cast<float>(*theta);
  c.mlp_ratio = static_cast<float>(*ratio);
  int64_t rot = 0;
  bool even = true;
  for (auto d : c.axes_dims_rope) rot += d, even = even && d % 2 == 0;
  if (c.axes_dims_rope.size() != 4 || !even || rot != c.attention_head_dim || c.in_channels < 1 || c.out_channels < 1 ||
      c.num_attention_heads < 1 || c.attention_head_dim < 2 || c.joint_attention_dim < 1 || c.timestep_channels < 2 ||
      !(c.mlp_ratio > 0.0f) || c.mlp_ratio > 64.0f || c.inner_dim() > (int64_t{1} << 20) || c.mlp_hidden() < 1)
    return fail(kErrBadConfig, "unsupported transformer configuration: four even rotary axes must cover the head");
  return c;
}

}  // namespace

Result<std::unique_ptr<Transformer>> Transformer::load(const std::filesystem::path& dir, const std::atomic<bool>* cancel) {
  auto binder = Binder::open(dir, KeyRewrite::transformer, cancel);
  if (!binder) return std::unexpected(binder.error());
  Binder& b = *binder;
  auto cfg = read_config(b);
  if (!cfg) return std::unexpected(cfg.error());
  return declare_then_bind(b, cancel, &Transformer::weights_, [&]() -> Result<std::unique_ptr<Transformer>> {
    auto m = std::unique_ptr<Transformer>(new Transformer());
    m->cfg_ = *cfg;
    const TransformerConfig& c = m->cfg_;
    const int64_t D = c.inner_dim(), mlp = c.mlp_hidden(), hd = c.attention_head_dim;
    BindSteps steps(b);
    auto lin = [&](Linear& dst, const std::string& name, int64_t out, int64_t in) { steps.linear(dst, name, out, in); };
    auto vec = [&](std::vector<float>& dst, const std::string& name, int64_t n) { steps.vec(dst, name, n); };
    const int64_t tc = 2 * (c.timestep_channels / 2);
    lin(m->x_embedder, "xEmbedder", D, c.in_channels);
    lin(m->context_embedder, "contextEmbedder", D, c.joint_attention_dim);
    lin(m->time_linear1, "timeGuidanceEmbed.timestepEmbedder.linear1", D, tc);
    lin(m->time_linear2, "timeGuidanceEmbed.timestepEmbedder.linear2", D, D);
    if (c.guidance_embeds) {
      lin(m->guidance_linear1, "timeGuidanceEmbed.guidanceEmbedder.linear1", D, tc);
      lin(m->guidance_linear2, "timeGuidanceEmbed.guidanceEmbedder.linear2", D, D);
    }
    m->mod_img = {D, 2, {}};
    m->mod_txt = {D, 2, {}};
    m->mod_single = {D, 1, {}};
    lin(m->mod_img.linear, "doubleStreamModulationImg.linear", 6 * D, D);
    lin(m->mod_txt.linear, "doubleStreamModulationTxt.linear", 6 * D, D);
    lin(m->mod_single.linear, "singleStreamModulation.linear", 3 * D, D);
    m->double_blocks.resize(static_cast<size_t>(c.num_layers));
    for (int64_t i = 0; i < c.num_layers && steps.ok(); ++i) {
      DoubleBlock& blk = m->double_blocks[static_cast<size_t>(i)];
      const std::string p = "transformerBlocks." + std::to_string(i) + ".";
      blk.attn.heads = c.num_attention_heads;
      blk.attn.head_dim = hd;
      lin(blk.attn.to_q, p + "attn.toQ", D, D);
      lin(blk.attn.to_k, p + "attn.toK", D, D);
      lin(blk.attn.to_v, p + "attn.toV", D, D);
      lin(blk.attn.add_q, p + "attn.addQProj", D, D);
      lin(blk.attn.add_k, p + "attn.addKProj", D, D);
      lin(blk.attn.add_v, p + "attn.addVProj", D, D);
      lin(blk.attn.to_out, p + "attn.toOut", D, D);
      lin(blk.attn.to_add_out, p + "attn.toAddOut", D, D);
      vec(blk.attn.norm_q, p + "attn.normQ.weight", hd);
      vec(blk.attn.norm_k, p + "attn.normK.weight", hd);
      vec(blk.attn.norm_added_q, p + "attn.normAddedQ.weight", hd);
      vec(blk.attn.norm_added_k, p + "attn.normAddedK.weight", hd);
      blk.ff.inner = blk.ff_context.inner = mlp;
      lin(blk.ff.proj, p + "ff.activation.proj", 2 * mlp, D);
      lin(blk.ff.out, p + "ff.linearOut", D, mlp);
      lin(blk.ff_context.proj, p + "ffContext.activation.proj", 2 * mlp, D);
      lin(blk.ff_context.out, p + "ffContext.linearOut", D, mlp);
    }
    m->single_blocks.resize(static_cast<size_t>(c.num_single_layers));
    for (int64_t i = 0; i < c.num_single_layers && steps.ok(); ++i) {
      SingleBlock& blk = m->single_blocks[static_cast<size_t>(i)];
      const std::string p = "singleTransformerBlocks." + std::to_string(i) + ".";
      blk.attn.heads = c.num_attention_heads;
      blk.attn.head_dim = hd;
      blk.attn.mlp_hidden = mlp;
      lin(blk.attn.to_qkv_mlp, p + "attn.toQkvMlp", 3 * D + 2 * mlp, D);
      lin(blk.attn.to_out, p + "attn.toOut", D, D + mlp);
      vec(blk.attn.norm_q, p + "attn.normQ.weight", hd);
      vec(blk.attn.norm_k, p + "attn.normK.weight", hd);
    }
    lin(m->norm_out_linear, "normOut.linear", 2 * D, D);
    lin(m->proj_out, "projOut", c.out_channels, D);
    if (!steps.ok()) return std::unexpected(steps.error());
    return m;
  });
}

}  // namespace fw::runtime::image
