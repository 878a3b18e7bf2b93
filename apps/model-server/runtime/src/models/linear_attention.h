// The linear-attention layers of the Qwen3.5 family (gated delta-net): the causal
// convolution, the per-head norms and the recurrence, as phases of a parallel region for one
// token (TextModel::LinearStep) or as loops for a prompt (TextModel::linear_attention).
// Included by models/text_model.cpp only (see models/text_model.h).
#pragma once

#include <atomic>
#include <thread>

#include "models/text_model.h"

namespace fw::runtime::text_models {
namespace {

// A linear-attention layer over n tokens: its buffers (scratch of scratch_floats), the
// causal convolution, the per-head norms and the recurrence as loop bodies over channels,
// tasks and heads. One token with its MLP runs as the five phases of a parallel region
// (see phases); a prompt runs the same bodies as separate loops. The step stays in place
// while its loops run.
struct TextModel::LinearStep {
  const TextModel* m = nullptr;
  Layer* L = nullptr;
  StateCache* st = nullptr;
  int64_t n = 1;
  float *qkv = nullptr, *z = nullptr, *bb = nullptr, *aa = nullptr, *o = nullptr, *conv_out = nullptr;
  std::atomic<int32_t>* left = nullptr;  // one token: q and k rows still to come per key head
  XNorm in_norm, post_norm;
  const Matrix* ws[4] = {};
  float* ys[4] = {};
  ProductLoop in, out, up, down;
  uint64_t laid_model = 0;
  const Layer* laid_for = nullptr;
  const float* laid_s = nullptr;

  static size_t scratch_floats(const Config& c, int64_t n) {
    const int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim, C = 2 * kd + vd;
    return static_cast<size_t>(n * (2 * C + 2 * vd + 2 * c.lin_v_heads));
  }
  void bind(const TextModel& model, Layer& layer, StateCache& cache, int64_t tokens, float* s) {
    m = &model;
    L = &layer;
    st = &cache;
    n = tokens;
    const Config& c = m->cfg;
    const int64_t kd = c.lin_k_heads * c.lin_k_dim, vd = c.lin_v_heads * c.lin_v_dim, C = 2 * kd + vd;
    qkv = s;
    z = qkv + n * C;
    bb = z + n * vd;
    aa = bb + n * c.lin_v_heads;
    o = aa + n * c.lin_v_heads;
    conv_out = o + n * vd;
    ws[0] = &L->lin.qkv;
    ws[1] = &L->lin.z;
    ws[2] = &L->lin.b;
    ws[3] = &L->lin.a;
    ys[0] = qkv;
    ys[1] = z;
    ys[2] = bb;
    ys[3] = aa;
  }
  // One token (x = h, normalised by the layer's input norm) with its MLP into g and h;
  // counts: lin_k_heads words.
  void init(const TextModel& model, Layer& layer, StateCache& cache, float* h, float* g, float* s,
            std::atomic<int32_t>* counts) {
    bind(model, layer, cache, 1, s);
    const Config& c = m->cfg;
    in_norm = XNorm{L->in_norm.data(), c.eps};
    post_norm = XNorm{L->post_norm.data(), c.eps};
    left = counts;
    for (int64_t i = 0; i < c.lin_k_heads; ++i) left[i].store(static_cast<int32_t>(2 * c.lin_k_dim), std::memory_order_relaxed);
    // The product loops stay from token to token while the step serves the same layer of
    // the same model over the same scratch, only renewed (as FullStep keeps its own).
    if (laid_model == m->serial && laid_for == L && laid_s == s) {
      // (h and g, which the loops read and write, may have moved.)
      renew(in, h, nullptr);
      renew(out, o, h);
      renew(up, h, g);
      renew(down, g, h);
      return;
    }
    laid_model = m->serial;
    laid_for = L;
    laid_s = s;
    in = product_loop(4, ws, h, ys, &in_norm);
    out = product_add_loop(L->lin.out, o, h);
    up = product_gated_loop(L->gate, L->up, h, g, &post_norm);
    down = product_add_loop(L->down, g, h);
  }

  // Causal depthwise convolution over the last Kc inputs, then SiLU, for every token: each
  // worker takes a run of channels through all n tokens (a channel depends only on its own
  // earlier inputs) and leaves that channel's last Kc - 1 inputs in the cache.
  void conv(size_t cb, size_t ce) const {
    const Config& c = m->cfg;
    const int64_t C = 2 * c.lin_k_heads * c.lin_k_dim + c.lin_v_heads * c.lin_v_dim, Kc = c.conv_kernel;
    float* cs = st->conv();
    const int64_t back = Kc - 1;
    if (n == 1) {
      // One token: each channel's taps over its cached inputs and the new one, then the
      // cache moves up by one, channel by channel across the whole run.
      const float* __restrict x = qkv;
      const float* __restrict wt = L->lin.conv_wt.data();
      float* __restrict out = conv_out;
      const int64_t b = static_cast<int64_t>(cb), e = static_cast<int64_t>(ce);
      for (int64_t ch = b; ch < e; ++ch) out[ch] = 0.f;
      for (int64_t j = 0; j < Kc; ++j) {
        const float* __restrict in = j < back ? cs + j * C : x;
        const float* __restrict w = wt + j * C;
        for (int64_t ch = b; ch < e; ++ch) out[ch] += w[ch] * in[ch];
      }
      for (int64_t j = 0; j + 1 < back; ++j) {
        float* __restrict to = cs + j * C;
        const float* __restrict from = cs + (j + 1) * C;
        for (int64_t ch = b; ch < e; ++ch) to[ch] = from[ch];
      }
      if (back > 0) std::copy(x + b, x + e, cs + (back - 1) * C + b);
      silu_times(out + b, nullptr, out + b, e - b);
      return;
    }
    // Input row of token p (negative p: the cache's rows, oldest first).
    auto row = [&](int64_t p) { return p >= 0 ? qkv + p * C : cs + (p + back) * C; };
    // Runs of 64 channels: the tokens' rows are read a short contiguous piece at a time.
    for (int64_t c0 = static_cast<int64_t>(cb); c0 < static_cast<int64_t>(ce); c0 += 64) {
      const int64_t c1 = std::min<int64_t>(c0 + 64, static_cast<int64_t>(ce));
      float last[16][64];  // the run's last Kc - 1 inputs, read before the cache changes
      for (int64_t j = 0; j < back; ++j)
        for (int64_t ch = c0; ch < c1; ++ch) last[j][ch - c0] = row(n - back + j)[ch];
      for (int64_t t = 0; t < n; ++t) {
        // Each channel's sum in the order of its taps, the channels side by side (over the
        // weights by tap, conv_wt), then SiLU.
        float sum[64];
        for (int64_t ch = c0; ch < c1; ++ch) sum[ch - c0] = 0.f;
        for (int64_t j = 0; j < Kc; ++j) {
          const float* in = (j < back ? row(t - back + j) : qkv + t * C) + c0;
          const float* w = L->lin.conv_wt.data() + j * C + c0;
          for (int64_t i = 0; i < c1 - c0; ++i) sum[i] += w[i] * in[i];
        }
        silu_times(sum, nullptr, conv_out + t * C + c0, c1 - c0);
      }
      for (int64_t j = 0; j < back; ++j)
        for (int64_t ch = c0; ch < c1; ++ch) cs[j * C + ch] = last[j][ch - c0];
    }
  }
  // Asks for what conv(cb, ce) of one token reads besides the new rows: its channels'
  // weights by tap and cached inputs (a few lines each, far apart), which would otherwise
  // each come from memory while the convolution waits.
  void prefetch_conv(int64_t cb, int64_t ce) const {
    const Config& c = m->cfg;
    const int64_t C = 2 * c.lin_k_heads * c.lin_k_dim + c.lin_v_heads * c.lin_v_dim, Kc = c.conv_kernel;
    const float* cs = st->conv();
    for (int64_t j = 0; j < Kc; ++j) {
      const float* w = L->lin.conv_wt.data() + j * C;
      for (int64_t ch = cb; ch < ce; ch += 16) __builtin_prefetch(w + ch, 0, 3);
      if (j < Kc - 1)
        for (int64_t ch = cb; ch < ce; ch += 16) __builtin_prefetch(cs + j * C + ch, 1, 3);
    }
  }
  // Per-head norms of q and k (q also scaled): task t * nk + head.
  void norms(size_t b, size_t e) const {
    const Config& c = m->cfg;
    const int64_t nk = c.lin_k_heads, dk = c.lin_k_dim, kd = nk * dk, C = 2 * kd + c.lin_v_heads * c.lin_v_dim;
    const float qscale = 1.0f / std::sqrt(static_cast<float>(dk));
    for (size_t task = b; task < e; ++task) {
      const int64_t t = static_cast<int64_t>(task) / nk, hh = static_cast<int64_t>(task) % nk;
      float* qv = conv_out + t * C;
      float* kv = qv + kd;
      for (float* p : {qv + hh * dk, kv + hh * dk}) {
        double ss = 0;
        for (int64_t i = 0; i < dk; ++i) ss += static_cast<double>(p[i]) * p[i];
        float inv = 1.0f / std::sqrt(static_cast<float>(ss) + 1e-6f);
        for (int64_t i = 0; i < dk; ++i) p[i] *= inv;
      }
      for (int64_t i = 0; i < dk; ++i) qv[hh * dk + i] *= qscale;
    }
  }
  // The recurrence: each head runs through the tokens in order on one worker.
  void recur(size_t b, size_t e) const {
    const Config& c = m->cfg;
    const int64_t nk = c.lin_k_heads, nv = c.lin_v_heads, dk = c.lin_k_dim, dv = c.lin_v_dim;
    const int64_t kd = nk * dk, vd = nv * dv, C = 2 * kd + vd;
    for (size_t hi = b; hi < e; ++hi) {
      const int64_t hh = static_cast<int64_t>(hi);
      const int64_t kh = hh / (nv / nk);
      float* S = st->state() + hh * dk * dv;  // dk x dv
      thread_local std::vector<float> rates;
      rates.resize(static_cast<size_t>(2 * n));
      float* const betas = rates.data();
      float* const decays = betas + n;
      for (int64_t t = 0; t < n; ++t) {
        betas[t] = 1.0f / (1.0f + std::exp(-bb[t * nv + hh]));
        float av = aa[t * nv + hh] + L->lin.dt_bias[hh];
        float softplus = av > 20.f ? av : std::log1p(std::exp(av));
        decays[t] = std::exp(-std::exp(L->lin.a_log[hh]) * softplus);
      }
      // The head's tokens in order through the state, then each output's gated RMS norm.
      gated_delta_steps(S, conv_out + kh * dk, conv_out + kd + kh * dk, conv_out + 2 * kd + hh * dv, C, decays, betas, n,
                        dk, dv, o + hh * dv, vd);
      for (int64_t t = 0; t < n; ++t) {
        float* oo = o + t * vd + hh * dv;
        rms_norm(oo, L->lin.norm.data(), dv, c.eps, oo);
        silu_times(z + t * vd + hh * dv, oo, oo, dv);
      }
    }
  }
  static void conv_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->conv(b, e); }
  static void norms_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->norms(b, e); }
  static void recur_body(const void* ctx, size_t b, size_t e, int) { static_cast<const LinearStep*>(ctx)->recur(b, e); }

  // The first phase prefetches as its product would.
  static void prefetch_in(const void* ctx, size_t ub, size_t ue, int w) {
    const LinearStep& S = *static_cast<const LinearStep*>(ctx);
    const Phase rows = S.in.phase();
    rows.prefetch(rows.ctx, ub, ue, w);
  }
  // The input products' phase carries the convolution and the key heads' norms as their
  // inputs complete: a chunk convolves the channels of its own qkv rows (a channel needs
  // only its own row), and the thread that completes a key head's q and k rows normalises
  // them (counting down with acquire-release makes the rows other threads wrote visible to
  // the thread that takes a count to zero). The recurrence keeps its own phase: the b and a
  // rows every head needs come last, so one thread would run them all.
  static void produce(const void* ctx, size_t ub, size_t ue, int w) {
    const LinearStep& S = *static_cast<const LinearStep*>(ctx);
    const Phase rows = S.in.phase();
    const Config& c = S.m->cfg;
    const int64_t nk = c.lin_k_heads, dk = c.lin_k_dim, kd = nk * dk, nv = c.lin_v_heads, vd = nv * c.lin_v_dim;
    const int64_t C = 2 * kd + vd, total = C + vd + 2 * nv;
    const int64_t r0 = static_cast<int64_t>(ub) * S.in.step, r1 = std::min<int64_t>(total, static_cast<int64_t>(ue) * S.in.step);
    // (asked before the rows' products, whose stream then hides the wait)
    if (r0 < C) S.prefetch_conv(r0, std::min(r1, C));
    rows.body(rows.ctx, ub, ue, w);
    if (r0 >= C) return;
    S.conv(static_cast<size_t>(r0), static_cast<size_t>(std::min(r1, C)));
    auto got = [&](int64_t a, int64_t b) { return static_cast<int32_t>(std::max<int64_t>(0, std::min(b, r1) - std::max(a, r0))); };
    for (int64_t i = 0; i < nk; ++i) {
      const int32_t g = got(i * dk, (i + 1) * dk) + got(kd + i * dk, kd + (i + 1) * dk);
      if (g && S.left[i].fetch_sub(g, std::memory_order_acq_rel) == g) S.norms(static_cast<size_t>(i), static_cast<size_t>(i + 1));
    }
  }
  // One token: the input products (with the convolution and norms), the recurrence, the
  // output product adding into h, the gated pair, the down product adding into h.
  int phases(Phase* ph) const {
    const Phase rows = in.phase();
    ph[0] = Phase{rows.n, rows.grain, produce, this, prefetch_in};
    ph[1] = Phase{static_cast<size_t>(m->cfg.lin_v_heads), 1, recur_body, this};
    ph[2] = out.phase();
    ph[3] = up.phase();
    ph[4] = down.phase();
    return 5;
  }
};

// Adds the linear-attention output of the n tokens x (more than one) into h.
// x: the tokens' inputs before their norm xn.
inline void TextModel::linear_attention(Layer& L, StateCache& st, const float* x, const XNorm* xn, int64_t n, float* h) {
  Buffer<float> scratch(LinearStep::scratch_floats(cfg, n));
  LinearStep S;
  S.bind(*this, L, st, n, scratch.data());
  {
    // The four products in one pass over the normalised rows (quantised once).
    Buffer<float> normed(static_cast<size_t>(n * cfg.hidden));
    const Matrix* ws[4] = {&L.lin.qkv, &L.lin.z, &L.lin.b, &L.lin.a};
    float* ys[4] = {S.qkv, S.z, S.bb, S.aa};
    matmul_many(4, ws, x, n, ys, xn, normed.data());
  }
  parallel_for_raw(static_cast<size_t>(2 * cfg.lin_k_heads * cfg.lin_k_dim + cfg.lin_v_heads * cfg.lin_v_dim), 64,
                   LinearStep::conv_body, &S);
  parallel_for_raw(static_cast<size_t>(n * cfg.lin_k_heads), 4, LinearStep::norms_body, &S);
  parallel_for_raw(static_cast<size_t>(cfg.lin_v_heads), 1, LinearStep::recur_body, &S);
  st.advance(n);
  matmul_add(L.lin.out, S.o, n, h);
}

}  // namespace
}  // namespace fw::runtime::text_models
