// The prompt encoder of image/text_encoder.h: loading its layers through the binder, the
// padding mask, and the forward pass that stops after the last layer whose hidden states
// the context takes, checking for cancellation between layers.
#include "image/text_encoder.h"

#include <cmath>
#include <limits>

#include "image/binder.h"
#include "model_runtime/tensor.h"
#include "tensor/threads.h"

namespace fw::runtime::image {
namespace {

// Turns a fixed-length row of token ids into the context the image transformer reads. load checks
// the config and binds the weights; encode then calls hidden_states, which embeds the ids, builds
// one mask for all layers and runs them in turn, keeping a few intermediate states that encode
// joins by width. The forward methods are const and keep their working arrays local. Cancellation
// is polled through a relaxed flag, which is enough because no other data is handed over with it.
Result<void> cancelled(const std::atomic<bool>* c) {
  if (c && c->load(std::memory_order_relaxed)) return fail(kErrCancelled, "request cancelled");
  return {};
}

}  // namespace

// Row i belongs to the token that looks, column j to the one looked at; the values are added to
// the attention scores, so minus infinity removes a pair. For the mask 1, 1, 0 row 0 sees column
// 0, and rows 1 and 2 see columns 0 and 1.
std::vector<float> TextEncoder::attention_mask(const std::vector<int64_t>& mask) {
  const int64_t L = static_cast<int64_t>(mask.size());
  std::vector<float> m(static_cast<size_t>(L * L), 0.f);
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = 0; j < L; ++j)
      if (j > i || mask[static_cast<size_t>(j)] == 0) m[static_cast<size_t>(i * L + j)] = -INFINITY;
  return m;
}

// Normalisation comes before each half, and the unnormalised input is added back after it: h after
// attention, h1 after the feed-forward part. That is why x and y are separate arrays that can be
// changed in place.
Array TextEncoder::layer_forward(const EncoderLayer& l, const Array& h, const float* mask) const {
  const int64_t L = h.dim(1), H = cfg_.heads, KV = cfg_.kv_heads, hd = cfg_.head_dim;
  Array x = h;
  rms_norm_rows(x, l.input_norm, cfg_.eps);
  Array q = linear(l.q, x), k = linear(l.k, x), v = linear(l.v, x);
  rms_norm_rows(q, l.q_norm, cfg_.eps);
  rms_norm_rows(k, l.k_norm, cfg_.eps);
  // The rotation runs before to_heads, while all heads of one position still lie side by side.
  // Each position touches its own slice alone, so the threads need no lock. The angle follows the
  // index in the padded row, so padding on the left shifts the prompt's positions.
  parallel_for(static_cast<size_t>(L), 16, [&](size_t b, size_t e, int) {
    for (size_t p = b; p < e; ++p) {
      const int64_t pos = static_cast<int64_t>(p);
      rope(q.ptr() + pos * H * hd, H, hd, hd, pos, cfg_.rope_theta);
      rope(k.ptr() + pos * KV * hd, KV, hd, hd, pos, cfg_.rope_theta);
    }
  });
  Array a = from_heads(attention(to_heads(q, H), to_heads(k, KV), to_heads(v, KV),
                                 1.0f / std::sqrt(static_cast<float>(hd)), mask));
  Array h1 = linear(l.o, a);
  parallel_each(h1.numel(), 16384, [&](int64_t i) { h1[i] += h[i]; });
  Array y = h1;
  rms_norm_rows(y, l.post_norm, cfg_.eps);
  Array g = linear(l.gate, y), u = linear(l.up, y);
  // The gate's output is overwritten with the product, which is then the input of the down
  // projection.
  parallel_each(g.numel(), 16384, [&](int64_t i) { g[i] = silu(g[i]) * u[i]; });
  Array d = linear(l.down, g);
  parallel_each(h1.numel(), 16384, [&](int64_t i) { h1[i] += d[i]; });
  return h1;
}

Result<std::map<int, Array>> TextEncoder::hidden_states(const TokenTensor& ids, const TokenTensor& mask,
                                                        const std::atomic<bool>* cancel) const {
  const std::vector<int64_t> want{1, kTextPositions};
  if (ids.shape != want || mask.shape != want || !ids.int32 || !mask.int32 ||
      ids.values.size() != static_cast<size_t>(kTextPositions) || mask.values.size() != static_cast<size_t>(kTextPositions))
    return fail(kErrImageTensorInvalid, "qwen3_input_shape");
  for (int64_t i = 0; i < kTextPositions; ++i) {
    const int64_t id = ids.values[static_cast<size_t>(i)], m = mask.values[static_cast<size_t>(i)];
    // The id is used below as a row number in the embedding table, so one outside the vocabulary
    // must be stopped here.
    if (id < 0 || id >= cfg_.vocab || (m != 0 && m != 1)) return fail(kErrImageTensorInvalid, "qwen3_input_values");
  }
  if (auto r = cancelled(cancel); !r) return std::unexpected(r.error());
  const int64_t D = cfg_.hidden;
  Array h({1, kTextPositions, D});
  for (int64_t i = 0; i < kTextPositions; ++i) dequantize_row(embed.m, ids.values[static_cast<size_t>(i)], h.ptr() + i * D);
  const std::vector<float> m = attention_mask(mask.values);
  std::map<int, Array> out;
  // The last entry of kContextLayers has to be the largest, or a later state would never be
  // reached and encode would fail. States are taken as the layer leaves them, with no final norm.
  for (int i = 0; i < kContextLayers[2]; ++i) {
    if (auto r = cancelled(cancel); !r) return std::unexpected(r.error());
    h = layer_forward(layers[static_cast<size_t>(i)], h, m.data());
    // Entries count finished layers from 1, so the state for 27 is stored when i is 26.
    for (int keep : kContextLayers)
      if (i + 1 == keep) {
        out.emplace(keep, h);
      }
    clear_cache();
  }
  // Catches a cancellation that came in during the last layer.
  if (auto r = cancelled(cancel); !r) return std::unexpected(r.error());
  return out;
}

Result<Array> TextEncoder::encode(const TokenTensor& ids, const TokenTensor& mask, const std::atomic<bool>* cancel) const {
  auto states = hidden_states(ids, mask, cancel);
  if (!states) return std::unexpected(states.error());
  std::vector<const Array*> parts;
  // Parts are joined in the order of kContextLayers, which fixes where each layer's values sit in
  // the context. The pointers refer into states, which must live until concat_last returns. A
  // hidden width of 64 gives 192 values for each token.
  for (int keep : kContextLayers) {
    auto it = states->find(keep);
    if (it == states->end()) return fail(kErrImageTensorInvalid, "qwen3_hidden_states");
    parts.push_back(&it->second);
  }
  return concat_last(parts);
}

Result<std::unique_ptr<TextEncoder>> TextEncoder::load(const std::filesystem::path& dir, const std::atomic<bool>* cancel) {
  auto binder = Binder::open(dir, KeyRewrite::none, cancel);
  if (!binder) return std::unexpected(binder.error());
  Binder& b = *binder;
  TextEncoderConfig c;
  // These six keys have no fallback: a missing one ends the load with the binder's own error.
  for (auto [key, field] : {std::pair<const char*, int64_t*>{"hidden_size", &c.hidden},
                            {"num_hidden_layers", &c.layers},
                            {"num_attention_heads", &c.heads},
                            {"num_key_value_heads", &c.kv_heads},
                            {"intermediate_size", &c.intermediate},
                            {"vocab_size", &c.vocab}}) {
    auto v = b.config_int(key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // Without head_dim the width is split evenly, 64 over 2 heads giving 32. The test for zero heads
  // guards the division; the check further down then refuses such a config.
  auto hd = b.config_int("head_dim", c.heads ? c.hidden / c.heads : 0);
  auto eps = b.config_number("rms_norm_eps", 1e-6);
  auto theta = b.config_number("rope_theta", 1000000.0);
  if (!hd || !eps || !theta) return fail(kErrBadConfig, "unsupported text encoder configuration");
  c.head_dim = *hd;
  c.eps = static_cast<float>(*eps);
  c.rope_theta = static_cast<float>(*theta);
  // The head width must be even because the rotary embedding turns values in pairs, and the heads
  // must divide evenly among the key/value heads that they share.
  if (c.layers < kContextLayers[2] || c.heads < 1 || c.kv_heads < 1 || c.heads % c.kv_heads || c.head_dim < 2 ||
      c.head_dim % 2 || c.head_dim > 512 || c.hidden < 1 || c.vocab < 1 || c.intermediate < 1)
    return fail(kErrBadConfig, "unsupported text encoder configuration (27 layers at least, whole key/value groups)");
  // The rotary frequencies are derived, not learned: a stored copy is accepted and unused.
  b.allow("rotary_emb.inv_freq");
  return declare_then_bind(b, cancel, &TextEncoder::weights_, [&]() -> Result<std::unique_ptr<TextEncoder>> {
    auto m = std::unique_ptr<TextEncoder>(new TextEncoder());
    m->cfg_ = c;
    BindSteps steps(b);
    auto lin = [&](Linear& dst, const std::string& name, int64_t out, int64_t in) { steps.linear(dst, name, out, in); };
    auto vec = [&](std::vector<float>& dst, const std::string& name, int64_t n) { steps.vec(dst, name, n); };
    const int64_t D = c.hidden, qd = c.heads * c.head_dim, kvd = c.kv_heads * c.head_dim;
    lin(m->embed, "embed_tokens", c.vocab, D);
    // The list gets its full size before binding, so the references handed to the steps are not
    // moved by later growth.
    m->layers.resize(static_cast<size_t>(c.layers));
    // The loop ends early once a step has failed, and the check after the last bind reports that
    // error.
    for (int64_t i = 0; i < c.layers && steps.ok(); ++i) {
      EncoderLayer& l = m->layers[static_cast<size_t>(i)];
      const std::string p = "layers." + std::to_string(i) + ".";
      lin(l.q, p + "self_attn.q_proj", qd, D);
      lin(l.k, p + "self_attn.k_proj", kvd, D);
      lin(l.v, p + "self_attn.v_proj", kvd, D);
      lin(l.o, p + "self_attn.o_proj", D, qd);
      vec(l.q_norm, p + "self_attn.q_norm.weight", c.head_dim);
      vec(l.k_norm, p + "self_attn.k_norm.weight", c.head_dim);
      lin(l.gate, p + "mlp.gate_proj", c.intermediate, D);
      lin(l.up, p + "mlp.up_proj", c.intermediate, D);
      lin(l.down, p + "mlp.down_proj", D, c.intermediate);
      vec(l.input_norm, p + "input_layernorm.weight", D);
      vec(l.post_norm, p + "post_attention_layernorm.weight", D);
    }
    vec(m->final_norm, "norm.weight", D);
    if (!steps.ok()) return std::unexpected(steps.error());
    return m;
  });
}

}  // namespace fw::runtime::image
