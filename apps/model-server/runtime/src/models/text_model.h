// The trunk of the text models: the layers of either kind, and TextModel, which loads them
// from a folder and runs tokens through them (a prompt as whole products per layer, one
// decoding token as phases of parallel regions). Full-attention layers are in
// models/full_attention.h, the linear-attention layers of the Qwen3.5 family in
// models/linear_attention.h. These headers are included by models/text_model.cpp only, and
// their code keeps internal linkage, so the optimiser sees the whole decoding path in one
// unit.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "model_runtime/models.h"
#include "models/layer_caches.h"
#include "models/text_model_config.h"
#include "models/text_weight_binder.h"
#include "tensor/kernels.h"
#include "tensor/memory.h"
#include "tensor/threads.h"

namespace fw::runtime::text_models {
namespace {

struct Attention {
  Matrix q, k, v, o;
  Buffer<float> q_norm, k_norm;
  bool gated = false;
};

struct Linear {
  Matrix qkv, z, b, a, out;
  Buffer<float> conv_w;   // conv_dim x kernel
  Buffer<float> conv_wt;  // the same by tap: kernel x conv_dim
  Buffer<float> dt_bias, a_log, norm;
};

struct Layer {
  bool full = true;
  Buffer<float> in_norm, post_norm;
  Attention attn;
  Linear lin;
  Matrix gate, up, down;
};

// Image features for the placeholder tokens of a prompt and its three-axis positions.
struct ImageRows {
  const float* rows = nullptr;
  int32_t image_token = -1;
  const int32_t* positions[3] = {nullptr, nullptr, nullptr};
  int64_t next_position = 0;
};

class TextModel {
 public:
  Config cfg;
  ModelInfo info;
  std::unique_ptr<WeightStore> store;
  Matrix embed, lm_head;
  std::vector<PackedRun> packed;  // the repacked matrices (their blocks never move)
  Buffer<float> final_norm;
  std::vector<Layer> layers;
  int64_t rot_dims = 0;
  size_t mapped = 0;
  // Unique per loaded model, so that what a decoding step keeps from token to token (see
  // FullStep) is never taken for another model's whose layers sit at the same addresses.
  const uint64_t serial = [] {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }();

  ~TextModel() { account_mapped(-static_cast<int64_t>(mapped)); }

  static Result<std::unique_ptr<TextModel>> load(const std::filesystem::path& dir, bool need_head) {
    auto m = std::make_unique<TextModel>();
    TRY_ASSIGN(m->cfg, read_config(dir));
    TRY_ASSIGN(m->store, WeightStore::open(dir));
    const Config& c = m->cfg;
    Binder bind(*m->store, c);
    bind.packs = &m->packed;
    // Published converted folders store the Qwen3.5 norms already shifted by one and the
    // convolution as [channels, kernel, 1]; raw checkpoints keep zero-centred norms and
    // [channels, 1, kernel]. The convolution layout tells the two apart.
    float norm_add = 0.f;
    if (is_qwen35_family(c.arch)) {
      for (int64_t i = 0; i < c.layers; ++i) {
        if (c.full_attention[static_cast<size_t>(i)]) continue;
        const auto* cw = bind.find("layers." + std::to_string(i) + ".linear_attn.conv1d.weight");
        if (cw && cw->shape.size() == 3 && cw->shape[2] != 1) norm_add = 1.f;
        break;
      }
    }
    // The embedding table is read a row at a time (row-major); only its use as the head is packed.
    TRY_ASSIGN(m->embed, bind.matrix("embed_tokens", c.vocab, c.hidden, false));
    if (need_head) {
      if (c.tie || !bind.find("lm_head.weight")) {
        if (!c.tie) return fail(kErrBadWeights, "missing weight lm_head.weight");
        m->lm_head = m->embed;
        bind.pack(m->lm_head);
      } else {
        TRY_ASSIGN(m->lm_head, bind.matrix("lm_head", c.vocab, c.hidden));
      }
    }
    TRY_ASSIGN(m->final_norm, bind.vec("norm.weight", c.hidden, norm_add));
    m->rot_dims = static_cast<int64_t>(static_cast<float>(c.head_dim) * c.partial_rotary);
    m->rot_dims -= m->rot_dims % 2;
    if (!c.mrope_section.empty() &&
        2 * (c.mrope_section[0] + c.mrope_section[1] + c.mrope_section[2]) != m->rot_dims)
      return fail(kErrBadConfig, "config.json: mrope_section does not cover the rotary dimensions");
    for (int64_t i = 0; i < c.layers; ++i) {
      Layer L;
      std::string p = "layers." + std::to_string(i) + ".";
      L.full = c.full_attention[static_cast<size_t>(i)];
      TRY_ASSIGN(L.in_norm, bind.vec(p + "input_layernorm.weight", c.hidden, norm_add));
      TRY_ASSIGN(L.post_norm, bind.vec(p + "post_attention_layernorm.weight", c.hidden, norm_add));
      if (L.full) {
        L.attn.gated = is_qwen35_family(c.arch);
        int64_t qrows = c.heads * c.head_dim * (L.attn.gated ? 2 : 1);
        TRY_ASSIGN(L.attn.q, bind.matrix(p + "self_attn.q_proj", qrows, c.hidden));
        TRY_ASSIGN(L.attn.k, bind.matrix(p + "self_attn.k_proj", c.kv_heads * c.head_dim, c.hidden));
        TRY_ASSIGN(L.attn.v, bind.matrix(p + "self_attn.v_proj", c.kv_heads * c.head_dim, c.hidden));
        TRY_ASSIGN(L.attn.o, bind.matrix(p + "self_attn.o_proj", c.hidden, c.heads * c.head_dim));
        TRY_ASSIGN(L.attn.q_norm, bind.vec(p + "self_attn.q_norm.weight", c.head_dim, norm_add));
        TRY_ASSIGN(L.attn.k_norm, bind.vec(p + "self_attn.k_norm.weight", c.head_dim, norm_add));
      } else {
        int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim;
        int64_t conv_dim = 2 * kd + vd;
        std::string a = p + "linear_attn.";
        TRY_ASSIGN(L.lin.qkv, bind.matrix(a + "in_proj_qkv", conv_dim, c.hidden));
        TRY_ASSIGN(L.lin.z, bind.matrix(a + "in_proj_z", vd, c.hidden));
        TRY_ASSIGN(L.lin.b, bind.matrix(a + "in_proj_b", c.lin_v_heads, c.hidden));
        TRY_ASSIGN(L.lin.a, bind.matrix(a + "in_proj_a", c.lin_v_heads, c.hidden));
        TRY_ASSIGN(L.lin.out, bind.matrix(a + "out_proj", c.hidden, vd));
        TRY_ASSIGN(L.lin.conv_w, bind.vec(a + "conv1d.weight", conv_dim * c.conv_kernel));
        L.lin.conv_wt = Buffer<float>(static_cast<size_t>(conv_dim * c.conv_kernel));
        for (int64_t ch = 0; ch < conv_dim; ++ch)
          for (int64_t j = 0; j < c.conv_kernel; ++j) L.lin.conv_wt[j * conv_dim + ch] = L.lin.conv_w[ch * c.conv_kernel + j];
        TRY_ASSIGN(L.lin.dt_bias, bind.vec(a + "dt_bias", c.lin_v_heads));
        TRY_ASSIGN(L.lin.a_log, bind.vec(a + "A_log", c.lin_v_heads));
        TRY_ASSIGN(L.lin.norm, bind.vec(a + "norm.weight", c.lin_v_dim));
      }
      TRY_ASSIGN(L.gate, bind.matrix(p + "mlp.gate_proj", c.inter, c.hidden));
      TRY_ASSIGN(L.up, bind.matrix(p + "mlp.up_proj", c.inter, c.hidden));
      TRY_ASSIGN(L.down, bind.matrix(p + "mlp.down_proj", c.hidden, c.inter));
      m->layers.push_back(std::move(L));
    }
    ModelInfo& info = m->info;
    info.model_type = c.model_type;
    info.architecture = c.arch;
    info.vocab_size = static_cast<int32_t>(c.vocab);
    info.hidden_size = static_cast<int32_t>(c.hidden);
    info.num_layers = static_cast<int32_t>(c.layers);
    info.bits = m->embed.bits ? m->embed.bits : 16;
    info.group_size = m->embed.group_size;
    info.weight_bytes = bind.bytes_bound;
    info.eos_token_ids = c.eos;
    size_t per_token = need_head ? m->lm_head.nbytes() : 0;
    for (const auto& L : m->layers) {
      if (L.full)
        per_token += L.attn.q.nbytes() + L.attn.k.nbytes() + L.attn.v.nbytes() + L.attn.o.nbytes();
      else
        per_token += L.lin.qkv.nbytes() + L.lin.z.nbytes() + L.lin.a.nbytes() + L.lin.b.nbytes() + L.lin.out.nbytes();
      per_token += L.gate.nbytes() + L.up.nbytes() + L.down.nbytes();
    }
    info.decode_bytes_per_token = per_token;
    for (const auto& L : m->layers) {
      if (L.full) {
        info.kv_bytes_per_position += static_cast<size_t>(2 * c.kv_heads * c.head_dim) * sizeof(float);
      } else {
        const int64_t conv_dim = 2 * c.lin_k_heads * c.lin_k_dim + c.lin_v_heads * c.lin_v_dim;
        info.state_bytes += static_cast<size_t>((c.conv_kernel - 1) * conv_dim + c.lin_v_heads * c.lin_k_dim * c.lin_v_dim) * sizeof(float);
      }
    }
    m->mapped = m->store->total_bytes();
    account_mapped(static_cast<int64_t>(m->mapped));
    return m;
  }

  CacheList make_cache() const {
    CacheList out;
    for (const auto& L : layers) {
      if (L.full) {
        out.push_back(std::make_shared<KVCache>(cfg.kv_heads, cfg.head_dim));
      } else {
        int64_t conv_dim = 2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim;
        out.push_back(std::make_shared<StateCache>(cfg.conv_kernel - 1, conv_dim, cfg.lin_v_heads * cfg.lin_k_dim * cfg.lin_v_dim));
      }
    }
    return out;
  }

  Result<void> check_cache(const CacheList& cache) const {
    if (cache.size() != layers.size()) return fail(kErrInvalidInput, "cache has the wrong number of layers");
    int64_t conv_dim = 2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim;
    for (size_t i = 0; i < layers.size(); ++i) {
      if (layers[i].full) {
        auto* kv = dynamic_cast<KVCache*>(cache[i].get());
        if (!kv || kv->heads() != cfg.kv_heads || kv->head_dim() != cfg.head_dim) return fail(kErrInvalidInput, "cache does not belong to this model");
      } else {
        auto* st = dynamic_cast<StateCache*>(cache[i].get());
        if (!st || st->conv_dim() != conv_dim || st->conv_len() != cfg.conv_kernel - 1) return fail(kErrInvalidInput, "cache does not belong to this model");
      }
    }
    return {};
  }

  // Where one token's logits go when the trunk computes them itself (see trunk).
  struct HeadOut {
    float* logits = nullptr;  // vocab values
    bool done = false;
  };

  // Final-norm hidden states of the tokens (n x hidden), caches advanced. With `head` and one
  // token whose last layer runs as one parallel region, the final norm and the lm_head product
  // are that region's last phase (each thread normalising h itself, the rows the same kernel
  // a prompt's logits use); head->done then says so and the returned states are not filled.
  Result<Buffer<float>> trunk(std::span<const int32_t> tokens, CacheList& cache, const ImageRows* mm = nullptr,
                              HeadOut* head = nullptr) {
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0) return fail(kErrInvalidInput, "no tokens");
    for (auto t : tokens)
      if (t < 0 || t >= cfg.vocab) return fail(kErrInvalidInput, "token id " + std::to_string(t) + " is outside the vocabulary");
    if (auto r = check_cache(cache); !r) return std::unexpected(r.error());
    const int64_t H = cfg.hidden;
    Buffer<float> h(static_cast<size_t>(n * H)), x(static_cast<size_t>(n * H));
    thread_local RopeTable rope_tab;
    // Per-token work of a prompt is shared among the workers (one token runs inline).
    auto per_token = [&](auto&& fn) {
      parallel_for(static_cast<size_t>(n), 8, [&](size_t b, size_t e, int) {
        for (size_t t = b; t < e; ++t) fn(static_cast<int64_t>(t));
      });
    };
    per_token([&](int64_t t) { dequantize_row(embed, tokens[static_cast<size_t>(t)], h.data() + t * H); });
    if (mm) {
      // Image placeholders take the image features, in order.
      int64_t row = 0;
      for (int64_t t = 0; t < n; ++t)
        if (tokens[static_cast<size_t>(t)] == mm->image_token)
          std::memcpy(h.data() + t * H, mm->rows + (row++) * H, static_cast<size_t>(H) * sizeof(float));
    }
    Buffer<float> g(static_cast<size_t>(n * cfg.inter));
    const XNorm out_norm{final_norm.data(), cfg.eps};
    const Matrix* head_w = &lm_head;
    float* head_y = head ? head->logits : nullptr;
    const ProductLoop head_loop =
        head && n == 1 ? product_loop(1, &head_w, h.data(), &head_y, &out_norm) : ProductLoop{};
    const Phase head_phase = head_loop.phase();
    for (size_t li = 0; li < layers.size(); ++li) {
      Layer& L = layers[li];
      const Phase* tail = head && n == 1 && li + 1 == layers.size() ? &head_phase : nullptr;
      // The mixers and the MLP add their outputs into h inside their last product's loop. One
      // token's norms run inside the first products' loops (every thread normalises h itself).
      const XNorm in_norm{L.in_norm.data(), cfg.eps}, post_norm{L.post_norm.data(), cfg.eps};
      if (n == 1 && (!L.full || !mm)) {
        // A run of one token's layers shares one region: linear-attention layers, and
        // full-attention layers whose caches stand at the same position (one rotary table
        // serves them all; an image prompt's own positions take the general path).
        int64_t at = -1;
        size_t end = li;
        // (At most as many layers as one region's phases can hold.)
        const size_t most = static_cast<size_t>(kMaxPhases - 1) / kLayerPhases;
        while (end < layers.size() && end - li < most) {
          if (layers[end].full) {
            if (mm) break;
            const auto& kv = static_cast<const KVCache&>(*cache[end]);
            if (at >= 0 && kv.offset() + kv.position_shift() != at) break;
            at = kv.offset() + kv.position_shift();
          }
          ++end;
        }
        tail = head && end == layers.size() ? &head_phase : nullptr;
        decode_layers(li, end, cache, rope_tab, h.data(), g.data(), tail);
        if (tail) head->done = true;
        li = end - 1;
        continue;
      }
      // The mixers' first products normalise h themselves, in the loop that quantises it.
      if (L.full)
        attention(L, static_cast<KVCache&>(*cache[li]), h.data(), &in_norm, n, rope_tab, h.data(), mm);
      else
        linear_attention(L, static_cast<StateCache&>(*cache[li]), h.data(), &in_norm, n, h.data());
      if (n == 1) {
        // The MLP as one region: the gated pair, then the down product adding into h.
        const ProductLoop up = product_gated_loop(L.gate, L.up, h.data(), g.data(), &post_norm);
        const ProductLoop down = product_add_loop(L.down, g.data(), h.data());
        const Phase phases[2] = {up.phase(), down.phase()};
        parallel_phases(phases, 2);
        continue;
      } else {
        // The post norm, the gated pair and their product in two loops.
        matmul_gated(L.gate, L.up, h.data(), n, g.data(), &post_norm, x.data());
      }
      matmul_add(L.down, g.data(), n, h.data());
    }
    if (head && head->done) return x;
    per_token([&](int64_t t) { rms_norm(h.data() + t * H, final_norm.data(), H, cfg.eps, x.data() + t * H); });
    return x;
  }

  // The rotary angles of a run of positions [pos0, pos0 + n), computed once for every head
  // and layer, and kept by the calling thread from call to call for the model `model`: a
  // decoded token finds its position's row already there, the run having been computed with
  // the positions after it (a row is the same whichever run computes it).
  struct RopeTable {
    static constexpr int64_t kAhead = 64;
    uint64_t model = 0;
    int64_t pos0 = -1, n = 0, half = 0;
    Buffer<float> cs, sn;
    // Makes the rows of [p0, p0 + count) present.
    void ensure(uint64_t serial, int64_t p0, int64_t count, int64_t rot, float theta) {
      if (serial == model && n > 0 && p0 >= pos0 && p0 + count <= pos0 + n) return;
      model = serial;
      pos0 = p0;
      n = std::max(count, kAhead);
      half = rot / 2;
      cs = Buffer<float>(static_cast<size_t>(n * half));
      sn = Buffer<float>(static_cast<size_t>(n * half));
      parallel_for(static_cast<size_t>(n), 8, [&](size_t b, size_t e, int) {
        for (size_t t = b; t < e; ++t)
          rope_table(rot, p0 + static_cast<int64_t>(t), theta, cs.data() + t * half, sn.data() + t * half);
      });
    }
    const float* cos_at(int64_t p) const { return cs.data() + (p - pos0) * half; }
    const float* sin_at(int64_t p) const { return sn.data() + (p - pos0) * half; }
  };

  // Rotary embedding of one token's heads in an image prompt: three-axis positions pick time,
  // row or column per frequency. (Plain positions use the rotary table, continuing the cache
  // after any shift an image prompt left.)
  void rotate_multimodal(float* v, int64_t heads, const ImageRows* mm, int64_t t) const {
    const int64_t half = rot_dims / 2;
    const auto& sec = cfg.mrope_section;
    float cs[512], sn[512];
    for (int64_t i = 0; i < half && i < 512; ++i) {
      int axis = 0;
      if (sec.empty()) axis = 0;
      else if (cfg.mrope_interleaved) axis = (i % 3 == 1 && i < 3 * sec[1]) ? 1 : (i % 3 == 2 && i < 3 * sec[2]) ? 2 : 0;
      else axis = i < sec[0] ? 0 : i < sec[0] + sec[1] ? 1 : 2;
      const double freq = std::pow(static_cast<double>(cfg.rope_theta), -2.0 * static_cast<double>(i) / static_cast<double>(rot_dims));
      const double a = static_cast<double>(mm->positions[axis][t]) * freq;
      cs[i] = static_cast<float>(std::cos(a));
      sn[i] = static_cast<float>(std::sin(a));
    }
    for (int64_t h = 0; h < heads; ++h) {
      float* r = v + h * cfg.head_dim;
      for (int64_t i = 0; i < half; ++i) {
        const float a = r[i], b = r[i + half];
        r[i] = a * cs[i] - b * sn[i];
        r[i + half] = b * cs[i] + a * sn[i];
      }
    }
  }

  // Phases of one token's layer in a parallel region, of either kind.
  static constexpr int kLayerPhases = 5;

  // One token through a full-attention layer and its MLP as the phases of a parallel
  // region (models/full_attention.h).
  struct FullStep;

  // Layers [l0, l1) of one token in one parallel region, the `tail` phase, if any, after
  // them (the lm_head after the last layer): every cache gains the token.
  void decode_layers(size_t l0, size_t l1, CacheList& cache, RopeTable& rt, float* h, float* g,
                     const Phase* tail = nullptr);

  // Adds the attention output of the n tokens x into h.
  // x: the tokens' inputs before their norm xn.
  void attention(Layer& L, KVCache& kv, const float* x, const XNorm* xn, int64_t n, RopeTable& rt, float* h,
                 const ImageRows* mm);

  // A linear-attention layer over n tokens (models/linear_attention.h).
  struct LinearStep;

  // Adds the linear-attention output of the n tokens x (more than one, before their norm
  // xn) into h.
  void linear_attention(Layer& L, StateCache& st, const float* x, const XNorm* xn, int64_t n, float* h);
};

}  // namespace
}  // namespace fw::runtime::text_models
